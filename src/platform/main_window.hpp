#pragma once
// The one window `main`: a GTK window holding a WebKitGTK web view that shows the embedded
// interface (served from the "murlin" URI scheme), the page's command bridge, and the
// page-side plug-in commands (event, window, notification, clipboard-manager, dialog).
//
// Page contract:
//   commands: window.webkit.messageHandlers.murlin.postMessage(JSON.stringify({cmd, args}))
//             (an object is accepted too) returns a Promise that resolves with the answer as a
//             JavaScript value, object keys in their order, or rejects with the bare error text;
//   events:   window.__murlin_event(name, payload) is called for every event, when the page
//             has defined it; payload is the event's JSON value (null = none). The function is
//             called with the payload as an argument, never spliced into script text.
//   "plugin:event|listen" / "plugin:event|unlisten" answer a listener id / null; events are
//   broadcast whatever the page has listened to.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/app_config.hpp"
#include "seams/emitter.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace platform {

// Answers one command. Callable from any thread, exactly once; calling it again does
// nothing. A reply dropped without being called answers an error. The answer keeps its keys
// in their order.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// Receives every application command (names not starting with "plugin:"), on the main thread.
// Unknown names are answered by the handler itself (e.g. "Command {} not found").
using CommandHandler = std::function<void(std::string name, nlohmann::json args, Reply reply)>;

struct WindowOptions {
  // Folder of ".window-state.json" (size and place of the window across runs); empty = not kept.
  std::filesystem::path state_dir;
  // Query string appended to the start page, e.g. "demo" (empty = none).
  std::string start_query;
  // Lets a WebDriver session (WebKitWebDriver) drive the page; off unless asked for at start.
  bool automation = false;
  CommandHandler on_command;
  // Called on the main thread each time the page starts (re)loading.
  std::function<void()> on_page_load;
  // Called on the main thread when the page's web process has ended (a crash, out of memory);
  // the page is then loaded again, at most a few times a minute.
  std::function<void()> on_page_gone;
  // Called on the main thread once the window has been closed by the user (not called when
  // the MainWindow is destroyed by its owner).
  std::function<void()> on_closed;
};

class MainWindow {
 public:
  // Main thread only, after gtk_init. Creates the window (restoring the saved size and place,
  // else config.window's size), shows it and starts loading the page.
  static Result<std::unique_ptr<MainWindow>> create(const AppConfig& config, WindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Events to the page. Thread-safe; each emit is posted to the main thread. Stays valid (and
  // drops events) after the window is gone.
  std::shared_ptr<murlin::Emitter> emitter() const;

  // Show, unminimise, focus. Callable from any thread (posted; never waits).
  void show_unminimise_focus();

  // Main thread only.
  bool is_focused() const;
  bool is_visible() const;
  // Writes the window state now and waits for it. It is also written, off the main thread,
  // once the window has been still for a second after a change of size, place or state, and
  // when the window closes.
  void save_state();

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit MainWindow(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
