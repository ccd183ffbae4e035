// The window `main`: the GTK window holding the web view, created at its remembered size and
// place (or the configuration's size), the writing of that state as it moves and closes, the
// page's loads (again after its web process ended), and the WebDriver session's hold on the
// view. The scheme that serves the page is in app_scheme.cpp, the page's command bridge in
// page_bridge.cpp.
#include "platform/main_window.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "logging/logger.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window_parts.hpp"

namespace platform {

using window_parts::kImplKey;
using window_parts::kOrigin;
using window_parts::web_context;

// Size and place are read only while the window is in its normal state, so a maximized or
// fullscreen window keeps the values it would return to. A window maximized to 1920x1080 leaves a
// remembered 1000x700 untouched.
void MainWindow::Impl::remember_geometry() {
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

// schedule_save hands the writer the latest geometry first, and flush then has it to write. The
// other order would leave the newest change waiting.
void MainWindow::Impl::save_now() {
  schedule_save();
  if (state_writer) state_writer->flush();
}

void MainWindow::Impl::schedule_save() {
  // A width of 0 or less means no usable size is known, and it must not replace a saved one.
  if (!state_writer || geometry.width <= 0) return;
  state_writer->changed(geometry);
}

// Runs from on_destroy and again from the destructor, so each step checks for or tolerates what is
// already gone. It must run before the Impl dies, because the timer and the signal handlers hold
// it as a raw pointer.
void MainWindow::Impl::detach() {
  if (reload_timer != 0) {
    g_source_remove(reload_timer);
    reload_timer = 0;
  }
  window_parts::remove_page_bridge(*this);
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

void MainWindow::Impl::load_start_page() {
  if (view != nullptr) webkit_web_view_load_uri(view, start_uri.c_str());
}

void MainWindow::Impl::page_process_ended(WebKitWebProcessTerminationReason reason) {
  // The document is gone with its process: events wait for the next document's hello.
  page_ready = false;
  // Messages with the dead document's token stop matching at once, without waiting for the next
  // commit to clear it.
  bridge_token.clear();
  if (options.on_page_gone) options.on_page_gone();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  auto log = logging::get("murlin");
  // A reload is already waiting, so this ending takes no further turn from the limit and starts no
  // second timer.
  if (reload_timer != 0) {
    log->error("The page's web process {}; the page is loaded again shortly", why);
    return;
  }
  // Rounding up keeps the timer from firing before the limit allows: 1500.2 ms becomes 1501 ms,
  // which the log below shows as 2 s.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(reloads.next(ReloadLimit::Clock::now()));
  if (wait.count() <= 0) {
    log->error("The page's web process {}; loading the page again", why);
    load_start_page();
    return;
  }
  log->error("The page's web process {}; loading the page again in {} s", why,
             std::chrono::ceil<std::chrono::seconds>(wait).count());
  reload_timer = g_timeout_add(static_cast<guint>(wait.count()), [](gpointer data) -> gboolean {
    auto* impl = static_cast<MainWindow::Impl*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first. Otherwise
    // detach would remove an id that no longer exists, and page_process_ended would take a reload
    // to be still waiting.
    impl->reload_timer = 0;
    impl->load_start_page();
    return G_SOURCE_REMOVE;
  }, this);
}

namespace {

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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // The bridge state changes before the hook runs, so the hook already finds page_ready false and
  // events delivered from then on are held.
  impl->on_load(event);
  if (event == WEBKIT_LOAD_STARTED && impl->options.on_page_load) impl->options.on_page_load();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<MainWindow::Impl*>(data)->page_process_ended(reason);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  impl->remember_geometry();
  impl->schedule_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // remember_geometry relies on these two flags to skip the size of a maximized or fullscreen
  // window.
  impl->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  impl->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  impl->schedule_save();
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // The window still exists here. on_destroy saves nothing, so the last geometry has to be read
  // and flushed now.
  impl->remember_geometry();
  impl->save_now();
  return FALSE;  // the window closes
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<MainWindow::Impl*>(data);
  // The callback is copied out because it may destroy the MainWindow, and with it the Impl holding
  // the original. detach comes first, so that destructor finds window null and does not destroy
  // the widget again.
  auto on_closed = impl->options.on_closed;
  impl->detach();
  if (on_closed) on_closed();
}

// Builds an icon from tightly packed RGBA bytes, or returns null when their number does not fit
// the size: 32x32 needs 32 * 32 * 4 = 4096 bytes, in rows of 128. The caller owns the pixbuf.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels and the pixbuf takes its own reference, so neither depends on
  // the image afterwards.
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
  // Only a pointer is kept, so the configuration must outlive the window.
  impl->config = &config;
  impl->options = std::move(options);
  if (!impl->options.state_dir.empty()) {
    impl->state_file = impl->options.state_dir / kWindowStateFileName;
    // The writer's function has its own copies of path and label, so it needs neither the Impl nor
    // the configuration when it runs off the main thread.
    impl->state_writer = std::make_unique<WindowStateWriter>(
        [file = impl->state_file, label = config.window.label](const WindowGeometry& geometry) {
          return save_window_geometry(file, label, geometry);
        });
  }
  // The emitter gets a weak reference; a strong one would make a cycle, since the Impl owns the
  // emitter.
  impl->emitter = window_parts::make_page_emitter(impl);

  std::optional<WindowGeometry> saved;
  if (!impl->state_file.empty()) saved = load_window_geometry(impl->state_file, config.window.label);
  impl->geometry.width = saved ? saved->width : config.window.width;
  impl->geometry.height = saved ? saved->height : config.window.height;

  // The view takes its content manager at construction, so the bridge has to be there first. On
  // failure neither view nor window exists yet.
  if (auto bridge = window_parts::install_page_bridge(*impl); !bridge) return std::unexpected(bridge.error());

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
  window_parts::connect_navigation_policy(impl->view, impl.get());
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
  impl->start_uri = std::string(kOrigin) + "/" + config.window.content;
  if (!impl->options.start_query.empty()) impl->start_uri += "?" + impl->options.start_query;
  impl->load_start_page();
  gtk_widget_show_all(impl->window);
  gtk_window_present(window);

  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MainWindow::~MainWindow() {
  if (!impl_) return;
  // The pointer is copied because detach clears it. detach also disconnects "destroy" before the
  // widget is destroyed, which is why on_closed does not run when the owner ends the window. After
  // a close by the user, window is null and nothing is saved or destroyed again.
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
  // A weak reference lets the posted task outlive the window: if the Impl is gone or detached by
  // then, the task does nothing.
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
  // window is null once the user has closed it, which counts as not focused.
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
