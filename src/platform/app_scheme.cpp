// The app scheme "murlin": the web context that serves the embedded web assets under
// murlin://localhost (the start page's files from the prefetch, every other file from the
// asset table), and the navigation policy that keeps the window on that content.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"
#include "platform/main_window_parts.hpp"

namespace platform::window_parts {
namespace {

constexpr const char* kScheme = "murlin";

// Answers one request, finishing it exactly once on each path that returns. An exception leaves it
// unfinished, and serve_asset then finishes it with an error.
void serve_asset_or_throw(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The scheme is registered once for the shared context without user data, so the window is found
  // through the view that made the request.
  auto* impl = view != nullptr
                   ? static_cast<MainWindow::Impl*>(g_object_get_data(G_OBJECT(view), kImplKey))
                   : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The order matters: `impl` is tested before it is dereferenced, and `uri` before is_own_uri
  // reads it.
  if (impl == nullptr || impl->config->assets == nullptr || uri == nullptr || !is_own_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& table = *impl->config->assets;
  auto key = resolve_request_path(table, path != nullptr ? path : "");
  // The prefetch is asked first, and only for a resolved key; when it has nothing, the table
  // supplies the body.
  std::optional<std::string> prefetched = key && impl->prefetch ? impl->prefetch->take(*key) : std::nullopt;
  Result<std::string> body = prefetched ? Result<std::string>(std::move(*prefetched))
                             : key      ? table.get(*key)
                                        : Result<std::string>(fail("asset not found"));
  if (!body) {
    // A name that resolves to no asset is reported as not found, while a known asset that cannot
    // be read is a failure.
    GError* error = g_error_new_literal(G_IO_ERROR, key ? G_IO_ERROR_FAILED : G_IO_ERROR_NOT_FOUND,
                                        body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes points into this string instead of copying it. The string is therefore moved to the
  // heap before its data address is taken, and is deleted when the last reference to the bytes
  // goes.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference, so the data lives on until WebKit has finished with the
  // stream.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  // `key` is set here, because a body without a key was already answered with an error.
  const std::string content_type(assets::content_type_for(*key));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Keeps C++ exceptions from unwinding through WebKit's C callers.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  try {
    serve_asset_or_throw(request);
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// FALSE leaves the decision to WebKit's default handling, as for response decisions; TRUE says it
// was settled here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";
  // New windows are refused even for the app's own addresses; the two "about:" pages are allowed
  // only as navigations.
  const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       (is_own_uri(target) || target == "about:blank" || target == "about:srcdoc");
  if (allowed) return FALSE;
  logging::get("murlin")->warn("Navigation to {} refused", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so no default handler runs after the denial.
  return TRUE;
}

}  // namespace

bool is_own_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

WebKitWebContext* web_context() {
  // The static initialiser runs once, on the first call, so the scheme is not registered a second
  // time. The default context belongs to WebKit, and callers must not release it.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(c, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return c;
  }();
  return context;
}

// Connect before the first load, or that load bypasses the policy. Neither handler reads `data`.
void connect_navigation_policy(WebKitWebView* view, gpointer data) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), data);
}

}  // namespace platform::window_parts

namespace platform {

// False before the view has an address, and also on "about:blank", which the navigation policy
// lets through.
bool MainWindow::Impl::local_content() const {
  if (view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && window_parts::is_own_uri(uri);
}

}  // namespace platform
