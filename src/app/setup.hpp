#pragma once
// The set-up step, run once on the main thread after the window `main` exists, and the tray
// menu's handlers.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/result.hpp"
#include "hotkeys/registrar.hpp"

namespace app {

// The tray menu: id and label, in menu order.
struct MenuItem {
  const char* id;
  const char* label;
};
inline constexpr MenuItem kTrayMenu[] = {{"open", "Show Murlin"}, {"send-log", "Send Error Log"}, {"quit", "Quit"}};

// Builds the tray icon with the menu; an error ends the set-up step with its text.
using TrayBuilder = std::function<Status(const std::vector<MenuItem>& items)>;

// Removes the temporary files that a write killed before its rename left beside the kept files
// (settings.json, hotkey.json, the window state). Run at start by the only running instance,
// before anything of ours writes; answers the files removed.
std::vector<std::filesystem::path> remove_stale_temporary_files();

// The set-up step. Errors (which end the start): "Failed to get app data dir: {}",
// "Failed to initialize history store: {}", the tray builder's error, "Failed to initialize
// hotkey manager: {}", "Unable to resolve hotkey storage path", the shortcut runtime's
// error (no shortcut could be registered) and "Failed to start the hotkey thread: {}".
// A history database that cannot be opened is logged and named in app.setup_failure_file.
// Without a shortcut service (no X display) the start goes on and the shortcut's status says
// why.
Status setup_app(App& app, const TrayBuilder& build_tray, const hotkeys::HotkeyServiceFactory& make_hotkey_service);

// The menu's handler: "open" brings the window forward, "send-log" opens the error-report
// mail (a failure logs "Failed to open log report: {}"), "quit" ends with status 0.
void handle_tray_menu_event(App& app, std::string_view id);

// A later launch was handed over: bring the window forward (arguments are ignored).
void handle_second_launch(App& app);

// The text printed on standard error when the set-up step fails.
std::string setup_failure_report(std::string_view error);

}  // namespace app
