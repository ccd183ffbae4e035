#pragma once
// The private state of the window `main` and what its three parts offer one another; used only
// by those parts:
//   main_window.cpp  the GTK window, its web view and its remembered size and place;
//   app_scheme.cpp   the "murlin" scheme (asset serving) and the navigation policy;
//   page_bridge.cpp  the page's command bridge: token, hello, messages, replies, held events.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/result.hpp"
#include "platform/assets/prefetch.hpp"
#include "platform/main_window.hpp"
#include "platform/plugin_commands.hpp"
#include "platform/reload_limit.hpp"
#include "platform/window_state.hpp"

namespace platform {

// How many times within a minute the page is loaded again after its web process ended.
inline constexpr std::size_t kReloadsPerMinute = 3;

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
  // The start page's address (with the start query).
  std::string start_uri;
  // Loads of the page after its web process ended, and the one that waits for its turn.
  ReloadLimit reloads{kReloadsPerMinute};
  guint reload_timer = 0;
  // The token answered to the current document's hello; empty until then. Only messages
  // carrying it (the top frame of our own page) reach the commands.
  std::string bridge_token;
  // Events wait here until the current document's bridge script has said hello.
  bool page_ready = false;
  std::deque<std::pair<std::string, std::string>> held_events;

  // The window's state (main_window.cpp).
  void remember_geometry();
  // Writes the state now and waits for it (close, quit).
  void save_now();
  // The state is written off the main thread once the window has been still for a moment.
  void schedule_save();
  // Drops every tie between GTK and this object; the widgets may live on briefly.
  void detach();
  // The page's web process ended: the capture of events and the hook, then the page is loaded
  // again (at once, or when the reload limit allows).
  void page_process_ended(WebKitWebProcessTerminationReason reason);
  void load_start_page();

  // The view shows our own content (app_scheme.cpp).
  bool local_content() const;

  // The page bridge (page_bridge.cpp).
  void deliver_event(const std::string& name, const std::string& payload);
  // The page's document has its bridge: the token for its messages, and the held events.
  void answer_hello(Reply reply);
  // A new document is on its way: events wait for its hello; at commit the old token dies.
  void on_load(WebKitLoadEvent event);
  void on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply);
};

namespace window_parts {

// The view's data key under which its MainWindow::Impl is found (the scheme's requests).
inline constexpr const char* kImplKey = "murlin-main-window";

// app_scheme.cpp
inline constexpr std::string_view kOrigin = "murlin://localhost";
// A URI of our own content: the origin, alone or followed by a path, query or fragment.
bool is_own_uri(std::string_view uri);
// The web context shared by the window's views, with our scheme registered.
WebKitWebContext* web_context();
// Connects the navigation policy (only our own content; no other window) and the refusal of
// every permission request to the view.
void connect_navigation_policy(WebKitWebView* view, gpointer data);

// page_bridge.cpp
// Creates the content manager of the view: the message handler with replies, the bridge and
// notification scripts for our own page's top frame, and the message signal to `impl`.
Status install_page_bridge(MainWindow::Impl& impl);
// Unregisters the message handler and releases the content manager.
void remove_page_bridge(MainWindow::Impl& impl);
// The emitter of events to the page; posts each to the main thread.
std::shared_ptr<murlin::Emitter> make_page_emitter(std::weak_ptr<MainWindow::Impl> impl);

}  // namespace window_parts
}  // namespace platform
