/*
 * Keeps JSON files in memory as key-value stores, one shared store per path, and saves them by
 * replacing the file through a temporary one. The stored settings live under one key of such a
 * store. On top of that, the settings functions combine the stored flags with the desktop's own
 * launch-at-login state: an update is saved first, then switched on the desktop, then published in
 * the shared state, and the snapshot is built last.
 */
#include "settings/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/write_pause.hpp"
#include "logging/logger.hpp"

namespace settings_store {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `content` to `fd`.
bool write_all_now(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  // write() may take fewer bytes than asked, so the loop moves on by what was accepted and retries
  // a call that a signal interrupted.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all of `content` to `fd`, in two halves (a crash test may pause between them).
bool write_all(int fd, std::string_view content) {
  // Five bytes go out as two, then three. With empty content both calls write nothing and succeed.
  const std::size_t half = content.size() / 2;
  if (!write_all_now(fd, content.substr(0, half))) return false;
  murlin::pause_mid_write_for_tests();
  return write_all_now(fd, content.substr(half));
}

// The stores opened in this process, one per path.
struct Registry {
  // Guards the map; each store has its own mutex for its content.
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores;
};
Registry& registry() {
  static Registry instance;
  return instance;
}

bool is_temporary_suffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& folder,
                                                                std::span<const std::string_view> file_names) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // The error_code forms keep this from throwing: a missing or unreadable folder ends the loop and
  // gives what was removed so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view kept : file_names) {
      // ".NAME.XXXXXX" as mkstemp makes it beside NAME.
      if (name.size() != kept.size() + 8 || name[0] != '.' || name.compare(1, kept.size(), kept) != 0 ||
          name[1 + kept.size()] != '.' || !is_temporary_suffix(std::string_view(name).substr(kept.size() + 2)))
        continue;
      std::error_code type_error;
      // is_regular_file() follows links, so the separate symlink test is what spares a link to a
      // regular file.
      if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;  // only plain files of ours
      if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
    }
  }
  return removed;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  if (path.empty() || !path.has_filename()) return fail("no file name in path '{}'", path.string());
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent path; the temporary file then goes to the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Unable to create folder {}: {}", folder.string(), ec.message());

  // The temporary file sits beside the target because rename() replaces a file atomically only
  // within one file system. The name must keep the form that remove_stale_temporary_files() looks
  // for: for "settings.json" that is 1 + 13 + 1 + 6 = 21 characters.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp() writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // character.
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("Unable to create temporary file in {}: {}", folder.string(), errno_text(errno));
  const std::string temp_path(temp.data());
  // Callers build the message before this runs, so errno is read before close() and unlink() can
  // change it.
  auto abandon = [&](std::string why) -> Status {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(std::move(why));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(fmt::format("Unable to set permissions of {}: {}", temp_path, errno_text(errno)));
  if (!write_all(fd, content)) return abandon(fmt::format("Unable to write {}: {}", temp_path, errno_text(errno)));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return abandon(fmt::format("Unable to flush {}: {}", temp_path, errno_text(errno)));
  if (::close(fd) != 0) {
    // Saved first because unlink() may overwrite errno. The descriptor is not closed a second time
    // after a failed close().
    int err = errno;
    ::unlink(temp_path.c_str());
    return fail("Unable to close {}: {}", temp_path, errno_text(err));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    return fail("Unable to replace {}: {}", path.string(), errno_text(err));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

KeyValueStore::KeyValueStore(std::filesystem::path file, nlohmann::ordered_json content)
    : file_(std::move(file)), content_(std::move(content)) {}

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(const std::filesystem::path& file) {
  if (file.empty()) return fail("no settings file path");
  Registry& opened = registry();
  // Held through the read and the insertion, so two threads opening the same path get the same
  // store instead of two that overwrite each other's keys.
  std::lock_guard lock(opened.mutex);
  if (auto it = opened.stores.find(file); it != opened.stores.end()) return it->second;

  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // A file that does not exist yet is no error: the store starts as an empty object.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Unable to read {}: {}", file.string(), ec.message());
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_regular_file(status)) return fail("Unable to read {}: not a regular file", file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("Unable to read {}: {}", file.string(), errno_text(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("Unable to read {}: {}", file.string(), errno_text(errno));
    // With exceptions off, text that does not parse yields a discarded value, which is not an
    // object. The store then starts empty, as it does for valid JSON of another kind such as an
    // array, and the next save() replaces the file.
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) content = std::move(parsed);
  }
  auto store = std::make_shared<KeyValueStore>(file, std::move(content));
  opened.stores.emplace(file, store);
  return store;
}

void KeyValueStore::forget(const std::filesystem::path& file) {
  Registry& opened = registry();
  std::lock_guard lock(opened.mutex);
  // Drops the registry's reference only: holders of the store keep using it, while the next open()
  // reads the file again.
  opened.stores.erase(file);
}

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  // Returns a copy, so the caller can use it without the lock.
  return *it;
}

void KeyValueStore::set(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  // Changes memory only; the file follows at the next save().
  content_[std::string(key)] = std::move(value);
}

std::string KeyValueStore::serialized() const {
  std::lock_guard lock(mutex_);
  // Invalid UTF-8 is replaced, where the default handler would make dump() throw.
  return content_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// serialized() releases the lock before the file is written, so get() and set() do not wait for
// the disk.
Status KeyValueStore::save() const { return write_file_atomically(file_, serialized()); }

settings::StoredSettings load_settings(const std::filesystem::path& file) {
  auto store = KeyValueStore::open(file);
  if (!store) return {};
  auto value = (*store)->get(kSettingsKey);
  if (!value) return {};
  auto stored = settings::stored_from_json(*value);
  // The value is taken whole or not at all: if one of the three keys is missing or not a boolean,
  // all three settings fall back to false.
  return stored ? *stored : settings::StoredSettings{};
}

Status save_settings(const std::filesystem::path& file, const settings::StoredSettings& stored) {
  auto store = KeyValueStore::open(file);
  if (!store) return fail("Settings store init failed: {}", store.error());
  nlohmann::ordered_json value;
  try {
    value = settings::to_json(stored);
  } catch (const std::exception& e) {
    return fail("Settings encode failed: {}", e.what());
  }
  (*store)->set(kSettingsKey, std::move(value));
  if (auto saved = (*store)->save(); !saved) return fail("Settings save failed: {}", saved.error());
  return {};
}

}  // namespace settings_store

namespace settings {
namespace {

// What the page is shown for launch at login: the desktop's state, or the state last applied
// when that cannot be read (never a wish the desktop refused).
bool shown_autostart(const SettingsContext& context, bool autostart_applied) {
  auto system_state = context.autostart.is_enabled();
  return system_state ? *system_state : autostart_applied;
}

}  // namespace

Status apply_autostart(Autostart& autostart, bool enabled) {
  Status result = enabled ? autostart.enable() : autostart.disable();
  if (result) return {};
  auto error = fmt::format("Failed to update autostart setting: {}", result.error());
  logging::warn_log(error);
  return fail(std::move(error));
}

Status apply_autostart(Autostart& autostart, SettingsState& state, bool enabled) {
  Status result = apply_autostart(autostart, enabled);
  // Recorded only on success, so a refused switch leaves the last applied state as the fallback
  // for shown_autostart().
  if (result) state.set_applied_autostart(enabled);
  return result;
}

SettingsSnapshot settings_snapshot(const SettingsContext& context, const StoredSettings& stored, bool autostart_applied) {
  SettingsSnapshot snapshot;
  snapshot.log_path = context.log_path ? context.log_path() : std::nullopt;
  // Taken from the desktop rather than from stored.autostart_enabled, which may hold a wish that
  // was refused.
  snapshot.autostart_enabled = shown_autostart(context, autostart_applied);
  snapshot.notifications_silenced = stored.notifications_silenced;
  snapshot.onboarding_completed = stored.onboarding_completed;
  return snapshot;
}

SettingsSnapshot get_settings(const SettingsContext& context, SettingsState& state) {
  return settings_snapshot(context, state.get(), state.applied_autostart());
}

Result<SettingsSnapshot> update_settings(const SettingsContext& context, SettingsState& state,
                                         const SettingsUpdate& update) {
  const StoredSettings current = state.get();
  const StoredSettings merged = merge(current, update);
  // Saving comes first: when it fails, neither the desktop nor the shared state has been touched.
  if (auto saved = settings_store::save_settings(context.file, merged); !saved) return std::unexpected(saved.error());
  // The switch is applied when the request differs from the stored flag or from what the page
  // is shown (an entry removed or made outside the application, a switch refused before).
  Status switched;
  if (update.autostart_enabled) {
    const bool wanted = *update.autostart_enabled;
    // If the stored flag is true but the desktop entry was removed, a request for true equals the
    // flag yet differs from the shown false, so enable() runs again. When both are already true,
    // nothing is called.
    if (wanted != current.autostart_enabled || wanted != shown_autostart(context, state.applied_autostart()))
      switched = apply_autostart(context.autostart, state, wanted);
  }
  // Reached even when the switch was refused: the wish stays stored, and the refusal travels in
  // the snapshot instead of failing the update.
  state.set(merged);
  // Built after the switch, so it reads the resulting desktop state.
  SettingsSnapshot snapshot = settings_snapshot(context, merged, state.applied_autostart());
  if (!switched) snapshot.autostart_error = switched.error();
  return snapshot;
}

bool get_autostart_status(const SettingsContext& context, SettingsState& state) {
  return shown_autostart(context, state.applied_autostart());
}

}  // namespace settings
