// settings.json fed any bytes: loading never fails (defaults for anything unusable), and saving
// the settings back keeps the file's other keys, in order, and reads back as saved.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "settings/settings_store.hpp"

namespace fs = std::filesystem;

namespace {

// The store keeps one object per path until it is told to forget it: every input opens these
// two afresh and forgets them at its end, so nothing piles up from input to input.
fs::path settings_path() { return fuzz_support::work_dir() / "settings.json"; }
fs::path copy_path() { return fuzz_support::work_dir() / "copy.json"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const fs::path file = settings_path();
  fuzz_support::write_file(file, input);
  const settings::StoredSettings loaded = settings_store::load_settings(file);

  // Saving changes app_settings only; the other keys of an object stay, in their order.
  const settings::StoredSettings next{!loaded.autostart_enabled, loaded.notifications_silenced,
                                      !loaded.onboarding_completed};
  auto saved = settings_store::save_settings(file, next);
  FUZZ_CHECK(saved.has_value());

  const fs::path copy = copy_path();
  fuzz_support::write_file(copy, read_file(file));
  FUZZ_CHECK(settings_store::load_settings(copy) == next);

  const auto before = nlohmann::ordered_json::parse(input, nullptr, false);
  const auto after = nlohmann::ordered_json::parse(read_file(copy), nullptr, false);
  FUZZ_CHECK(after.is_object());
  if (before.is_object()) {
    auto expected = keys_of(before);
    if (!before.contains(settings_store::kSettingsKey)) expected.emplace_back(settings_store::kSettingsKey);
    FUZZ_CHECK(keys_of(after) == expected);
  }
  settings_store::KeyValueStore::forget(file);
  settings_store::KeyValueStore::forget(copy);
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(copy, ignored);
  return 0;
}
