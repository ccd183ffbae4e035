#pragma once
// The three user settings: the stored value, the page's partial update and the snapshot the
// page reads.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace settings {

// The value of "app_settings" in "settings.json".
struct StoredSettings {
  bool autostart_enabled = false;
  bool notifications_silenced = false;
  bool onboarding_completed = false;
  bool operator==(const StoredSettings&) const = default;
};

// The argument of update_settings: each setting optional; absent or null leaves it unchanged.
struct SettingsUpdate {
  std::optional<bool> autostart_enabled;
  std::optional<bool> notifications_silenced;
  std::optional<bool> onboarding_completed;
};

// What the page reads.
struct SettingsSnapshot {
  bool autostart_enabled = false;
  bool notifications_silenced = false;
  bool onboarding_completed = false;
  std::optional<std::string> log_path;
  // In the answer of an update whose launch-at-login switch the desktop refused: why.
  std::optional<std::string> autostart_error;
};

// {"autostartEnabled", "notificationsSilenced", "onboardingCompleted"}, in that order.
nlohmann::ordered_json to_json(const StoredSettings& stored);
// {"autostartEnabled", "notificationsSilenced", "onboardingCompleted", "logPath",
// "autostartError"}; "autostartError" is null unless the update's switch was refused.
nlohmann::ordered_json to_json(const SettingsSnapshot& snapshot);

// Reads a stored value: an object with all three keys, each a boolean; other keys ignored.
Result<StoredSettings> stored_from_json(const nlohmann::ordered_json& value);
// Reads an update: an object whose three keys are each absent, null or a boolean; other keys
// ignored. The error describes the first mismatch.
Result<SettingsUpdate> update_from_json(const nlohmann::json& value);

// The settings after applying an update.
StoredSettings merge(StoredSettings current, const SettingsUpdate& update);

}  // namespace settings
