/*
 * Converts the settings between their C++ structs and JSON, and lays a partial update over stored
 * values. Both readers walk a table that pairs a key with a pointer into the result, and stop at
 * the first mismatch. They differ in strictness: a stored value must be complete, while an update
 * may leave settings out.
 */
#include "settings/settings.hpp"

#include <array>
#include <string_view>

namespace settings {
namespace {

constexpr std::string_view kAutostart = "autostartEnabled";
constexpr std::string_view kSilenced = "notificationsSilenced";
constexpr std::string_view kOnboarding = "onboardingCompleted";

// A short description of a JSON value's kind, for mismatch messages.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    default: return "unknown";
  }
}

}  // namespace

nlohmann::ordered_json to_json(const StoredSettings& stored) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kAutostart] = stored.autostart_enabled;
  out[kSilenced] = stored.notifications_silenced;
  out[kOnboarding] = stored.onboarding_completed;
  return out;
}

nlohmann::ordered_json to_json(const SettingsSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kAutostart] = snapshot.autostart_enabled;
  out[kSilenced] = snapshot.notifications_silenced;
  out[kOnboarding] = snapshot.onboarding_completed;
  // An absent path is written as null, so the key is present in the output either way.
  out["logPath"] = snapshot.log_path ? nlohmann::ordered_json(*snapshot.log_path) : nlohmann::ordered_json(nullptr);
  out["autostartError"] =
      snapshot.autostart_error ? nlohmann::ordered_json(*snapshot.autostart_error) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<StoredSettings> stored_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected an object", describe(nlohmann::json(value)));
  StoredSettings out;
  // A new setting needs a row here, in the table of update_from_json, in both to_json functions
  // and in merge.
  const std::array<std::pair<std::string_view, bool*>, 3> fields{{
      {kAutostart, &out.autostart_enabled},
      {kSilenced, &out.notifications_silenced},
      {kOnboarding, &out.onboarding_completed},
  }};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    // Nothing is filled in for an absent key: {"autostartEnabled": true} fails with "missing field
    // `notificationsSilenced`". A null value fails too, at the type check below.
    if (it == value.end()) return fail("missing field `{}`", key);
    if (!it->is_boolean()) return fail("invalid type: {}, expected a boolean for `{}`", describe(nlohmann::json(*it)), key);
    *target = it->get<bool>();
  }
  return out;
}

Result<SettingsUpdate> update_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected struct SettingsUpdate", describe(value));
  SettingsUpdate out;
  const std::array<std::pair<std::string_view, std::optional<bool>*>, 3> fields{{
      {kAutostart, &out.autostart_enabled},
      {kSilenced, &out.notifications_silenced},
      {kOnboarding, &out.onboarding_completed},
  }};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    // Leaves the optional empty, which merge() reads as "keep the current value".
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_boolean()) return fail("invalid type: {}, expected a boolean for `{}`", describe(*it), key);
    *target = it->get<bool>();
  }
  return out;
}

StoredSettings merge(StoredSettings current, const SettingsUpdate& update) {
  // The test asks whether the optional holds a value, not whether that value is true, so an update
  // of false does switch a setting off. With current {true, false, true} and an update holding
  // only notifications_silenced = true, the result is {true, true, true}.
  if (update.autostart_enabled) current.autostart_enabled = *update.autostart_enabled;
  if (update.notifications_silenced) current.notifications_silenced = *update.notifications_silenced;
  if (update.onboarding_completed) current.onboarding_completed = *update.onboarding_completed;
  return current;
}

}  // namespace settings
