// The value a kept file (settings, shortcut, window state) holds, read with the app's own
// parsers: "" when the file does not parse. Settings are the three flags as bits
// (autostartEnabled 1, notificationsSilenced 2, onboardingCompleted 4).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "hotkeys/storage.hpp"
#include "platform/window_state.hpp"

namespace kept_files {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string read_settings(const std::filesystem::path& file) {
  auto json = nlohmann::json::parse(read_file(file), nullptr, false);
  if (!json.is_object() || !json.contains("app_settings")) return {};
  const auto& s = json["app_settings"];
  return std::to_string((s.value("autostartEnabled", false) ? 1 : 0) | (s.value("notificationsSilenced", false) ? 2 : 0) |
                        (s.value("onboardingCompleted", false) ? 4 : 0));
}

inline std::string read_hotkey(const std::filesystem::path& file) {
  auto config = hotkeys::read_hotkey_config(read_file(file));
  return config ? config->combo : std::string();
}

inline std::string read_window_state(const std::filesystem::path& file) {
  auto geometry = platform::load_window_geometry(file, "main");
  return geometry ? std::to_string(geometry->width) : std::string();
}

}  // namespace kept_files
