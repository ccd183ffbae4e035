// The floor of start-up for a GTK window showing a WebKitGTK page that talks to its process:
// a window of the application's default size, one web view set up as the application's (the
// default web context, hardware acceleration off, a script message handler with reply), a
// minimal page served by a custom URI scheme registered as the application registers its own,
// and an inline script making one round trip through the message handler. It links GTK and
// WebKitGTK only, so that its start pays for nothing but this architecture.
//
// Run by startup_bench, which gives it fresh XDG folders and the file descriptor
// MURLIN_BENCH_RESULT_FD: when the page's message has been answered it writes
// "answer <CLOCK_MONOTONIC nanoseconds>" there and ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kScheme = "bare";
constexpr const char* kHandlerName = "bare";
constexpr const char* kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title></head>"
    "<body><div id=\"root\"></div><script>"
    "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd:'ping',args:{}}))"
    ".then(function (answer) { document.getElementById('root').textContent = answer; });"
    "</script></body></html>";

int g_result_fd = -1;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const gsize length = std::strlen(kPage);
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(length), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "\"pong\"");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  const long long at = monotonic_ns();
  if (g_result_fd >= 0) dprintf(g_result_fd, "answer %lld\n", at);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = std::getenv("MURLIN_BENCH_RESULT_FD")) {
    g_result_fd = std::atoi(fd);
    fcntl(g_result_fd, F_SETFD, FD_CLOEXEC);  // not inherited by the web processes
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_webview: no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
