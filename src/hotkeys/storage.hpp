#pragma once
// "hotkey.json" in the application configuration folder: the shortcut text the user chose.
//
//   {
//     "combo": "CTRL+Space"
//   }
//
// (no line feed after the closing brace). Reading also accepts a one-element array holding
// the text; other keys of the object are ignored; "combo" given twice makes the file unusable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace hotkeys {

inline constexpr const char* kHotkeyFileName = "hotkey.json";

// The content of "hotkey.json".
struct HotkeyConfigFile {
  std::string combo;
};

// Reads the content of a shortcut file; nullopt when it is not a usable shortcut file. Takes
// any bytes (it is also the fuzzing entry point of the reader).
std::optional<HotkeyConfigFile> read_hotkey_config(std::string_view bytes);

// The file's content for a text, in the layout above. Fails only for text that is not UTF-8.
Result<std::string> serialize_hotkey_config(const HotkeyConfigFile& config);

// Where the shortcut is stored.
class HotkeyStorage {
 public:
  virtual ~HotkeyStorage() = default;
  virtual Status save(std::string_view text) = 0;
};

class FileHotkeyStorage final : public HotkeyStorage {
 public:
  explicit FileHotkeyStorage(std::filesystem::path file) : path_(std::move(file)) {}

  // The storage for "hotkey.json" in the application configuration folder; none when that
  // folder could not be resolved.
  static std::optional<FileHotkeyStorage> from_app_handle(const Result<std::filesystem::path>& config_dir);

  // Replaces the file atomically (temporary file in the same folder, flushed, renamed), so an
  // interrupted write leaves the previous file. Errors:
  //   "Failed to create hotkey config directory {folder}: {reason}"
  //   "Failed to serialize hotkey config: {reason}"
  //   "Failed to persist hotkey config {file}: {reason}"
  Status save(std::string_view text) override;

  // The stored text, trimmed of white space; nullopt when the file is missing, unreadable,
  // unusable or its text is blank.
  std::optional<std::string> load() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hotkeys
