#pragma once
// The application handle: the state objects and services that the set-up step creates and
// that commands, tray handlers and background tasks use. One per process, alive until exit.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "history/history_store.hpp"
#include "hotkeys/runtime.hpp"
#include "logging/logger.hpp"
#include "seams/clipboard.hpp"
#include "seams/emitter.hpp"
#include "seams/opener.hpp"
#include "settings/autostart.hpp"
#include "settings/settings_store.hpp"

namespace app {

// The application's folders, named after the application id:
//   data:   $XDG_DATA_HOME/<app id>   (default ~/.local/share/<app id>)
//   config: $XDG_CONFIG_HOME/<app id> (default ~/.config/<app id>)
// Relative XDG values are ignored. An error when no home folder is known.
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> app_config_dir();

// Creates `folder` and its missing parents for this user alone (0700); folders that exist
// are left as they are.
Status create_private_folders(const std::filesystem::path& folder);

struct App {
  // Services.
  std::shared_ptr<murlin::Emitter> emitter = std::make_shared<murlin::NullEmitter>();
  std::shared_ptr<murlin::Clipboard> clipboard;
  std::shared_ptr<murlin::Opener> opener;
  std::shared_ptr<settings::Autostart> autostart;
  logging::LogFolders log_folders;
  // Brings the window `main` forward (show, unminimise, focus); callable from any thread.
  std::function<void()> focus_main_window = [] {};
  // Ends the application with the given exit status (main thread).
  std::function<void(int)> exit = [](int) {};
  // The window is driven by a WebDriver session (`--automation`): the test hooks are honoured.
  bool automation = false;

  // Set while the page captures a new shortcut; cleared on every page (re)load and when the
  // page's web process ends, so that neither leaves the global shortcut ignoring presses.
  std::shared_ptr<std::atomic<bool>> hotkey_capture_active = std::make_shared<std::atomic<bool>>(false);

  // "settings.json" in the data folder (empty when the data folder is unknown).
  std::filesystem::path settings_file;
  // The user's file that a failed set-up step could not use (the history database), for the
  // error dialog; empty otherwise.
  std::filesystem::path setup_failure_file;

  // State objects, in the order the set-up step creates them.
  settings::SettingsState settings;                 // SettingsState
  std::shared_ptr<history::HistoryStore> history;   // HistoryState (null until the store is open)
  std::shared_ptr<hotkeys::HotkeyState> hotkeys;    // HotkeyState (null until the set-up step made it)

  settings::SettingsContext settings_context();
  // The log file's path for the settings snapshot: the chosen one, or a first attempt to
  // choose it; none when that fails.
  std::optional<std::string> log_path_text();
};

}  // namespace app
