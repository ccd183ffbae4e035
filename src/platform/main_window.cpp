#include "platform/main_window.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "logging/logger.hpp"
#include "platform/main_thread.hpp"
#include "platform/assets/prefetch.hpp"
#include "platform/page_scripts.hpp"
#include "platform/plugin_commands.hpp"
#include "platform/window_state.hpp"

namespace platform {
namespace {

constexpr const char* kScheme = "murlin";
constexpr std::string_view kOrigin = "murlin://localhost";
constexpr const char* kHandlerName = "murlin";
constexpr const char* kImplKey = "murlin-main-window";

bool is_own_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

// The web context shared by the window's views, with our scheme registered.
WebKitWebContext* web_context();

// A fresh 128-bit token, as hex.
std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One pending answer to the page. Touched only on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply != nullptr) {
      webkit_script_message_reply_return_error_message(reply, "The command ended without an answer");
    }
    release();
  }

  void answer(const Result<std::string>& json_text) {
    if (reply == nullptr) return;
    if (!json_text) {
      webkit_script_message_reply_return_error_message(reply, json_text.error().c_str());
    } else {
      JSCValue* value = jsc_value_new_string(context, json_text->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    release();
  }

  void release() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (context != nullptr) g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

struct DeleteOnMainThread {
  void operator()(PendingReply* pending) const {
    if (on_main_thread()) {
      delete pending;
    } else {
      post_to_main_thread([pending] { delete pending; });
    }
  }
};

struct ReplyCore {
  std::atomic<bool> used{false};
  std::unique_ptr<PendingReply, DeleteOnMainThread> pending;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto core = std::make_shared<ReplyCore>();
  core->pending.reset(new PendingReply(reply, context));
  return [core](Result<nlohmann::ordered_json> result) {
    if (core->used.exchange(true)) return;
    Result<std::string> text = result ? Result<std::string>(dump_json(*result))
                                      : Result<std::string>(std::unexpected(result.error()));
    PendingReply* pending = core->pending.release();
    auto run = [pending, text = std::move(text)] {
      pending->answer(text);
      delete pending;
    };
    if (on_main_thread()) {
      run();
    } else {
      post_to_main_thread(std::move(run));
    }
  };
}

}  // namespace

struct MainWindow::Impl {
  const AppConfig* config = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<PluginCommands> plugins;
  std::shared_ptr<assets::Prefetch> prefetch;  // the start page's files, decoded ahead
  std::filesystem::path state_file;
  WindowGeometry geometry;
  std::unique_ptr<WindowStateWriter> state_writer;  // none when the state is not kept
  std::shared_ptr<murlin::Emitter> emitter;
  // The token answered to the current document's hello; empty until then. Only messages
  // carrying it (the top frame of our own page) reach the commands.
  std::string bridge_token;
  // Events wait here until the current document's bridge script has said hello.
  bool page_ready = false;
  std::deque<std::pair<std::string, std::string>> held_events;

  bool local_content() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_own_uri(uri);
  }

  void remember_geometry() {
    if (window == nullptr || geometry.maximized || geometry.fullscreen) return;
    gint width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    if (width > 0 && height > 0) {
      geometry.width = width;
      geometry.height = height;
    }
    geometry.x = x;
    geometry.y = y;
  }

  // Writes the state now and waits for it (close, quit).
  void save_now() {
    schedule_save();
    if (state_writer) state_writer->flush();
  }

  // The state is written off the main thread once the window has been still for a moment.
  void schedule_save() {
    if (!state_writer || geometry.width <= 0) return;
    state_writer->changed(geometry);
  }

  void deliver_event(const std::string& name, const std::string& payload) {
    if (view == nullptr) return;
    if (!page_ready) {
      held_events.emplace_back(name, payload);
      if (held_events.size() > static_cast<std::size_t>(page_scripts::kHeldEventLimit)) held_events.pop_front();
      return;
    }
    if (!local_content()) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, page_scripts::kDeliverEvent, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            logging::get("murlin")->debug("Event delivery failed: {}", error->message);
            g_error_free(error);
          }
        },
        nullptr);
  }

  // The page's document has its bridge: the token for its messages, and the held events.
  void answer_hello(Reply reply) {
    if (!local_content() || !bridge_token.empty()) {
      return reply(fail("{} not allowed", page_scripts::kHelloCommand));
    }
    bridge_token = new_bridge_token();
    page_ready = true;
    reply(nlohmann::ordered_json(bridge_token));
    auto held = std::move(held_events);
    held_events.clear();
    for (auto& [name, payload] : held) deliver_event(name, payload);
  }

  // A new document is on its way: events wait for its hello; at commit the old token dies.
  void on_load(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) page_ready = false;
    if (event == WEBKIT_LOAD_COMMITTED) bridge_token.clear();
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
    std::string text;
    gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (raw != nullptr) {
      text = raw;
      g_free(raw);
    }
    auto message = nlohmann::json::parse(text, nullptr, false);
    // Our page's messages come in an envelope with this document's token; every other frame
    // (another origin, data:, blob:, a sandboxed or nested frame) posts without it.
    bool from_page = false;
    if (!message.is_discarded() && message.is_object() && message.contains("token") &&
        message.contains("message")) {
      const auto& token = message["token"];
      from_page = !bridge_token.empty() && token.is_string() && token.get<std::string>() == bridge_token;
      const auto& inner = message["message"];
      const std::string inner_text = inner.is_string() ? inner.get<std::string>() : std::string();
      message = nlohmann::json::parse(inner_text, nullptr, false);
    }
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string()) {
      return reply(fail("Invalid command message"));
    }
    std::string name = message["cmd"].get<std::string>();
    if (!from_page && name == page_scripts::kHelloCommand) return answer_hello(std::move(reply));
    if (!from_page) return reply(fail("{} not allowed", name));
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    const bool local = local_content();
    if (name.starts_with("plugin:")) {
      if (auto allowed = check_plugin_access(*config, name, config->window.label, local); !allowed) {
        return reply(std::unexpected(allowed.error()));
      }
      if (!is_supported_plugin_command(name) || !plugins) {
        return reply(fail("{} is not available", name));
      }
      return plugins->run(name, args, std::move(reply));
    }
    if (!local) return reply(fail("{} not allowed", name));
    if (!options.on_command) return reply(fail("Command {} not found", name));
    options.on_command(std::move(name), std::move(args), std::move(reply));
  }

  // Drops every tie between GTK and this object; the widgets may live on briefly.
  void detach() {
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      webkit_user_content_manager_unregister_script_message_handler(content, kHandlerName);
      g_object_unref(content);
      content = nullptr;
    }
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_object_set_data(G_OBJECT(view), kImplKey, nullptr);
      view = nullptr;
    }
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      window = nullptr;
    }
    if (options.automation) g_signal_handlers_disconnect_by_data(web_context(), this);
    plugins.reset();
  }
};

namespace {

class PageEmitter final : public murlin::Emitter {
 public:
  explicit PageEmitter(std::weak_ptr<MainWindow::Impl> impl) : impl_(std::move(impl)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    try {
      std::string name(event);
      if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
      std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      post_to_main_thread([impl = impl_, name = std::move(name), text = std::move(text)] {
        if (auto alive = impl.lock()) alive->deliver_event(name, text);
      });
    } catch (...) {
      // Emitting never fails the caller.
    }
  }

 private:
  std::weak_ptr<MainWindow::Impl> impl_;
};

void serve_asset_or_throw(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* impl = view != nullptr
                   ? static_cast<MainWindow::Impl*>(g_object_get_data(G_OBJECT(view), kImplKey))
                   : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (impl == nullptr || impl->config->assets == nullptr || uri == nullptr || !is_own_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& table = *impl->config->assets;
  auto key = resolve_request_path(table, path != nullptr ? path : "");
  std::optional<std::string> prefetched = key && impl->prefetch ? impl->prefetch->take(*key) : std::nullopt;
  Result<std::string> body = prefetched ? Result<std::string>(std::move(*prefetched))
                             : key      ? table.get(*key)
                                        : Result<std::string>(fail("asset not found"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, key ? G_IO_ERROR_FAILED : G_IO_ERROR_NOT_FOUND,
                                        body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  const std::string content_type(assets::content_type_for(*key));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  try {
    serve_asset_or_throw(request);
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

WebKitWebContext* web_context() {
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

// A WebDriver session drives the one main view.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<MainWindow::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config->product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // No exception may unwind into WebKit; a call whose reply is lost this way is answered
  // "The command ended without an answer".
  try {
    static_cast<MainWindow::Impl*>(data)->on_message(value, reply);
  } catch (const std::exception& e) {
    logging::get("murlin")->error("Command handling failed: {}", e.what());
  } catch (...) {
    logging::get("murlin")->error("Command handling failed: unknown exception");
  }
  return TRUE;
}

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
  const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       (is_own_uri(target) || target == "about:blank" || target == "about:srcdoc");
  if (allowed) return FALSE;
  logging::get("murlin")->warn("Navigation to {} refused", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->on_load(event);
  if (event == WEBKIT_LOAD_STARTED && impl->options.on_page_load) impl->options.on_page_load();
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
  logging::get("murlin")->error("The page's web process ended ({})", static_cast<int>(reason));
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->remember_geometry();
  impl->schedule_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  impl->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  impl->schedule_save();
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->remember_geometry();
  impl->save_now();
  return FALSE;  // the window closes
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  auto on_closed = impl->options.on_closed;
  impl->detach();
  if (on_closed) on_closed();
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Result<std::unique_ptr<MainWindow>> MainWindow::create(const AppConfig& config,
                                                       WindowOptions options) {
  if (config.assets == nullptr) return fail("Failed to create the window: no web assets");
  if (gdk_display_get_default() == nullptr) return fail("Failed to create the window: no display");

  auto impl = std::make_shared<Impl>();
  impl->config = &config;
  impl->options = std::move(options);
  if (!impl->options.state_dir.empty()) {
    impl->state_file = impl->options.state_dir / kWindowStateFileName;
    impl->state_writer = std::make_unique<WindowStateWriter>(
        [file = impl->state_file, label = config.window.label](const WindowGeometry& geometry) {
          return save_window_geometry(file, label, geometry);
        });
  }
  impl->emitter = std::make_shared<PageEmitter>(impl);

  std::optional<WindowGeometry> saved;
  if (!impl->state_file.empty()) saved = load_window_geometry(impl->state_file, config.window.label);
  impl->geometry.width = saved ? saved->width : config.window.width;
  impl->geometry.height = saved ? saved->height : config.window.height;

  impl->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          impl->content, kHandlerName, nullptr)) {
    g_object_unref(impl->content);
    impl->content = nullptr;
    return fail("Failed to create the window: the command bridge cannot be registered");
  }
  const gchar* allow_list[] = {"murlin://*/*", nullptr};
  WebKitUserScript* bridge_script = webkit_user_script_new(
      page_scripts::kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content, bridge_script);
  webkit_user_script_unref(bridge_script);
  WebKitUserScript* notification_script = webkit_user_script_new(
      page_scripts::kNotification, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content, notification_script);
  webkit_user_script_unref(notification_script);
  g_signal_connect(impl->content, "script-message-with-reply-received::murlin",
                   G_CALLBACK(on_script_message), impl.get());

  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(web_context(), TRUE);
    g_signal_connect(web_context(), "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", impl->content,
                                            "is-controlled-by-automation", impl->options.automation ? TRUE : FALSE,
                                            nullptr));
  // The page is small and paints quickly on the CPU; GL compositing costs about a third more
  // memory and, on software GL, seconds before the first paint of its translucent panels.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_set_data(G_OBJECT(impl->view), kImplKey, impl.get());
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   impl.get());

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, config.window.title.c_str());
  gtk_window_set_default_size(window, impl->geometry.width, impl->geometry.height);
  if (GdkPixbuf* icon = pixbuf_of(config.default_window_icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  if (saved && saved->x && saved->y) {
    gtk_window_move(window, *saved->x, *saved->y);
    impl->geometry.x = saved->x;
    impl->geometry.y = saved->y;
  }
  if (saved && saved->maximized) gtk_window_maximize(window);
  if (saved && saved->fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  impl->plugins = std::make_unique<PluginCommands>(config, window, impl->options.automation);

  g_signal_connect(impl->window, "configure-event", G_CALLBACK(on_configure), impl.get());
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(on_window_state), impl.get());
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl.get());

  impl->prefetch = assets::Prefetch::start(*config.assets, assets::start_page_keys(*config.assets, "/" + config.window.content));
  std::string start = std::string(kOrigin) + "/" + config.window.content;
  if (!impl->options.start_query.empty()) start += "?" + impl->options.start_query;
  webkit_web_view_load_uri(impl->view, start.c_str());
  gtk_widget_show_all(impl->window);
  gtk_window_present(window);

  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MainWindow::~MainWindow() {
  if (!impl_) return;
  GtkWidget* window = impl_->window;
  if (window != nullptr) {
    impl_->remember_geometry();
    impl_->save_now();
  }
  impl_->detach();
  if (window != nullptr) gtk_widget_destroy(window);
}

std::shared_ptr<murlin::Emitter> MainWindow::emitter() const { return impl_->emitter; }

void MainWindow::show_unminimise_focus() {
  std::weak_ptr<Impl> weak = impl_;
  post_to_main_thread([weak] {
    auto impl = weak.lock();
    if (!impl || impl->window == nullptr) return;
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_widget_show(impl->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
  });
}

bool MainWindow::is_focused() const {
  return impl_->window != nullptr && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

bool MainWindow::is_visible() const {
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
}

void MainWindow::save_state() {
  impl_->remember_geometry();
  impl_->save_now();
}

GtkWindow* MainWindow::gtk_window() const {
  return impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr;
}

WebKitWebView* MainWindow::web_view() const { return impl_->view; }

}  // namespace platform
