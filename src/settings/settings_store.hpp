#pragma once
// The settings file "settings.json" (a key-value store whose one key is "app_settings"), the
// in-memory settings state and the three settings commands.
//
// The file is one JSON object, written whole, pretty-printed with two spaces per level and no
// line feed after the last brace:
//   {
//     "app_settings": {
//       "autostartEnabled": false,
//       "notificationsSilenced": false,
//       "onboardingCompleted": false
//     }
//   }
// Writes go to a temporary file in the same folder that is then renamed over the old one, so
// a crash mid-write leaves the old or the new file, never a torn one.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "settings/autostart.hpp"
#include "settings/settings.hpp"

namespace settings_store {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kSettingsKey = "app_settings";

// Writes `content` to `path` through a temporary file in the same folder (flushed to disk,
// then renamed over `path`); creates missing parent folders. On failure `path` is untouched.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// A JSON object kept in one file. Opening the same path twice in a process gives the same
// object. A missing file, or one that is not a JSON object, opens as an empty store; a file
// that exists but cannot be read fails to open.
// Removes the temporary files a write killed before its rename leaves behind: regular files
// named ".NAME.XXXXXX" (six letters or digits) in `folder` for each NAME of `file_names`.
// Links and anything else are left alone. Answers the paths removed. Call it at start, before
// anything of ours writes into the folder.
std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& folder,
                                                                std::span<const std::string_view> file_names);

class KeyValueStore {
 public:
  static Result<std::shared_ptr<KeyValueStore>> open(const std::filesystem::path& file);
  // Drops the process's object for `file`, so the next open() reads the file again; objects
  // already handed out stay usable. The application keeps its one store for the whole run;
  // a program that goes through many files drops each one it is done with.
  static void forget(const std::filesystem::path& file);

  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::ordered_json value);
  // Writes the whole object to the file at once (see write_file_atomically).
  Status save() const;
  // The exact text save() writes.
  std::string serialized() const;

  explicit KeyValueStore(std::filesystem::path file, nlohmann::ordered_json content);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json content_;
};

// The stored settings, or the defaults when the file is missing, unreadable or invalid, or
// "app_settings" is absent or incomplete. Never fails and writes no log line.
settings::StoredSettings load_settings(const std::filesystem::path& file);
// Errors: "Settings store init failed: {}", "Settings encode failed: {}", "Settings save failed: {}".
Status save_settings(const std::filesystem::path& file, const settings::StoredSettings& stored);

}  // namespace settings_store

namespace settings {

// The current settings, shared by the commands; the mutex is taken only to copy or store.
struct SettingsState {
  mutable std::mutex mutex;
  StoredSettings value;
  // The launch-at-login state a switch last put the desktop in during this run; off until a
  // switch succeeds. It stands in for the desktop's state when that cannot be read, so a
  // refused switch, whose wish stays stored, is never shown as made.
  bool autostart_applied = false;

  StoredSettings get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(const StoredSettings& next) {
    std::lock_guard lock(mutex);
    value = next;
  }
  bool applied_autostart() const {
    std::lock_guard lock(mutex);
    return autostart_applied;
  }
  void set_applied_autostart(bool enabled) {
    std::lock_guard lock(mutex);
    autostart_applied = enabled;
  }
};

// The log file's path for the snapshot, or none when it cannot be resolved.
using LogPathSource = std::function<std::optional<std::string>()>;

// What the settings commands work with.
struct SettingsContext {
  std::filesystem::path file;  // the settings file; empty when the data folder is unknown
  Autostart& autostart;
  LogPathSource log_path;
};

// Switches launch at login on or off; a failure logs the Warn line
// "Failed to update autostart setting: {}" under murlin::logging and answers that same text.
Status apply_autostart(Autostart& autostart, bool enabled);
// The same, and when the switch succeeds records `enabled` in `state` as the state applied.
Status apply_autostart(Autostart& autostart, SettingsState& state, bool enabled);

// The snapshot of `stored`: launch at login as the system has it (`autostart_applied`, the
// state last applied, when that cannot be read), the two other flags as stored, and the log
// file's path.
SettingsSnapshot settings_snapshot(const SettingsContext& context, const StoredSettings& stored, bool autostart_applied);

// The commands get_settings, update_settings and get_autostart_status.
SettingsSnapshot get_settings(const SettingsContext& context, SettingsState& state);
// Saves the merged settings first; when the save fails nothing else changes. Launch at login
// is switched when the update names it and it differs from the stored flag or from what the
// page is shown (the desktop's state, or the state last applied when that cannot be read); a
// switch the desktop refuses leaves the update stored and puts its warning text in the
// answer's autostart_error.
Result<SettingsSnapshot> update_settings(const SettingsContext& context, SettingsState& state,
                                         const SettingsUpdate& update);
// The desktop's launch-at-login state, or the state last applied when that cannot be read.
bool get_autostart_status(const SettingsContext& context, SettingsState& state);

}  // namespace settings
