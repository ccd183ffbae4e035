/*
 * Reads and writes the file that holds the shortcut text. Saving builds the JSON in memory and
 * then swaps a finished temporary file into place. Loading reads the whole file, takes the text
 * out of its JSON and trims it; a failure there gives nullopt without a reason. Neither direction
 * checks that the text is a valid shortcut, so that is left to the caller.
 */
#include "hotkeys/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkeys/shortcut.hpp"

namespace hotkeys {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// write() may take just part of the content, so the loop goes on with the rest. On false, errno
// still holds the reason.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `content` to a temporary file beside `file`, flushes it and renames it over `file`.
// The error is the reason only.
Status replace_file(const std::filesystem::path& file, std::string_view content) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  // The temporary file sits in the same folder because rename() can't move a file across file
  // systems. For "hotkey.json" the pattern is ".hotkey.json.XXXXXX"; mkstemp() overwrites the six
  // X in place, so it needs a writable copy that ends in NUL.
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno_text(errno));
  const std::string temp_path(temp.data());
  // Takes the error as an argument because close() and unlink() may change errno.
  auto abandon = [&](int error) -> Status {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(errno_text(error));
  };
  if (!write_all(fd, content)) return abandon(errno);
  // Flushes the data before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno);
  // Not sent through abandon(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    return fail(errno_text(error));
  }
  if (::rename(temp_path.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    return fail(errno_text(error));
  }
  // Make the rename durable; a failure here still leaves a complete file.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::optional<HotkeyConfigFile> read_hotkey_config(std::string_view bytes) {
  using nlohmann::json;
  // nlohmann keeps the last of repeated keys silently: count "combo" at the top level.
  int combos = 0;
  json::parser_callback_t count_combo = [&combos](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() && parsed.get_ref<const std::string&>() == "combo")
      ++combos;
    return true;
  };
  const json document = json::parse(bytes.begin(), bytes.end(), count_combo, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    // Refuses an object without the key (count 0) as well as a repeated key (count 2), so at()
    // below finds it. A "combo" in a nested object lies deeper and is not counted.
    if (combos != 1) return std::nullopt;
    const auto& combo = document.at("combo");
    if (!combo.is_string()) return std::nullopt;
    return HotkeyConfigFile{combo.get<std::string>()};
  }
  if (document.is_array() && document.size() == 1 && document.front().is_string())
    return HotkeyConfigFile{document.front().get<std::string>()};
  return std::nullopt;
}

Result<std::string> serialize_hotkey_config(const HotkeyConfigFile& config) {
  try {
    nlohmann::ordered_json document;
    document["combo"] = config.combo;
    // dump() throws on text that is not valid UTF-8; the catch below turns that into an error
    // result.
    return document.dump(2);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

std::optional<FileHotkeyStorage> FileHotkeyStorage::from_app_handle(const Result<std::filesystem::path>& config_dir) {
  if (!config_dir || config_dir->empty()) return std::nullopt;
  return FileHotkeyStorage(*config_dir / kHotkeyFileName);
}

Status FileHotkeyStorage::save(std::string_view text) {
  const std::filesystem::path folder = path_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("Failed to create hotkey config directory {}: {}", folder.string(), error.message());
  // Done before the file is touched, so text that can't be serialized leaves the stored one in
  // place.
  auto content = serialize_hotkey_config(HotkeyConfigFile{std::string(text)});
  if (!content) return fail("Failed to serialize hotkey config: {}", content.error());
  if (auto written = replace_file(path_, *content); !written)
    return fail("Failed to persist hotkey config {}: {}", path_.string(), written.error());
  return {};
}

std::optional<std::string> FileHotkeyStorage::load() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // unreadable (a folder, for instance)
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto config = read_hotkey_config(bytes);
  if (!config) return std::nullopt;
  // A view into config->combo, hence the copy on return.
  const std::string_view trimmed = trim_unicode_space(config->combo);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hotkeys
