/*
 * Sends log records to standard output and to one size-limited file, chooses that file, and opens
 * a support mail that names it. get() makes a logger per target, and these loggers share the two
 * sinks from sinks(). Logging can therefore begin before init_from_app() runs: the file sink keeps
 * early records in memory until set_path() names the file. The chosen path is held in
 * log_path_state() under its own mutex, while the sink's copy is guarded by the sink's mutex.
 */
#include "logging/logger.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "build_config.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;

// Critical records have no word of their own and come out as "ERROR".
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC, one line per record.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_text(msg.level));
    // Line breaks inside the message are escaped so that one record stays one line.
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      if (c == '\n') dest.append(std::string_view("\\n"));
      else if (c == '\r') dest.append(std::string_view("\\r"));
      else dest.push_back(c);
    }
    dest.push_back('\n');
  }
  // spdlog clones a logger's formatter so that its sinks get separate ones; there is no state to
  // copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// O_APPEND puts each write at the current end, so writing starts at offset 0 again after a
// truncation. On failure the result is -1 with errno set.
int open_log_file(const fs::path& path) {
  // Never follows a symbolic link planted at the log path.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The log file: records are appended; a record that would take a non-empty file past
// kMaxLogFileBytes starts the file again. A file deleted from outside is re-created. Records
// logged before the file is chosen are kept (up to kMaxLogFileBytes) and written first once
// it is.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the mutex that base_sink holds around sink_it_(), so no new record can slip in before
  // the early ones. path_ must be set before the loop, because write_record() reopens the file by
  // it if the open here failed.
  void set_path(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    fd_ = open_log_file(path_);
    for (const auto& line : early_) write_record(line);
    early_.clear();
    early_bytes_ = 0;
  }

 protected:
  // Runs with the mutex already held by base_sink, so neither this nor write_record() may lock it
  // again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view line(formatted.data(), formatted.size());
    if (path_.empty()) {  // no log file chosen yet: keep the record for it
      // A record that doesn't fit is dropped, though a later, shorter one may still be kept.
      if (early_bytes_ + line.size() <= kMaxLogFileBytes) {
        early_.emplace_back(line);
        early_bytes_ += line.size();
      }
      return;
    }
    write_record(line);
  }
  // Nothing to do: write_record() hands the bytes to the system without a buffer of its own.
  void flush_() override {}

 private:
  void write_record(std::string_view line) {
    struct stat st {};
    // A link count of 0 means the file was deleted: writes to the descriptor would still succeed,
    // but into a file without a name. A renamed file keeps its link, so records go on into it.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
      ::close(fd_);
      fd_ = -1;
    }
    // Tried again on the next record after a failure, so logging resumes once the file can be
    // opened. The second fstat() refills st, whose size is used below.
    if (fd_ < 0) {
      fd_ = open_log_file(path_);
      if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;  // writing a record never fails the caller
    }
    auto size = static_cast<std::uintmax_t>(st.st_size);
    // With 10 bytes of room left, a 10-byte record is appended and an 11-byte one empties the file
    // first. A record longer than the limit is still written whole, into the emptied file.
    if (size > 0 && size + line.size() > kMaxLogFileBytes) {
      if (::ftruncate(fd_, 0) != 0) return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::vector<std::string> early_;
  std::size_t early_bytes_ = 0;
};

struct Sinks {
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::shared_ptr<LogFileSink> file = std::make_shared<LogFileSink>();
};

// One set for the whole process: separate file sinks would each hold their own descriptor and
// early records.
Sinks& sinks() {
  static Sinks shared;
  return shared;
}

// The chosen log file, held for the rest of the process once chosen.
struct LogPath {
  std::mutex mutex;
  std::optional<fs::path> path;
};

LogPath& log_path_state() {
  static LogPath state;
  return state;
}

// Accepts the root itself or a name below it: for the root "a", "a::b" passes while "ab" and "a::"
// do not.
bool is_under(std::string_view target, std::string_view root) {
  return target == root || (target.size() > root.size() + 2 && target.starts_with(root) &&
                            target.substr(root.size(), 2) == "::");
}

fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};  // relative values are ignored
  return fs::path(value);
}

fs::path home_folder() {
  if (auto home = absolute_env("HOME"); !home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means that the user has no entry. pw_dir points into
  // buffer, so the path must be copied out before the function ends.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return {};
}

fs::path xdg_folder(const char* variable, const fs::path& home, const char* default_under_home) {
  if (auto value = absolute_env(variable); !value.empty()) return value;
  if (home.empty()) return {};
  return home / default_under_home;
}

// Creates the last-resort folder for this user only; refuses one that is a symbolic link,
// not a folder, or owned by someone else (another user could otherwise plant links in it).
std::error_code make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  // An existing entry is accepted here and judged by the lstat() below, which looks at a link
  // itself and not at its target.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  // A folder of mode 0755 gives 0755 & 077 = 055, so it is narrowed to 0700. The owner was checked
  // first.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

// A dangling link counts as existing; a path that can't be examined counts as missing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

spdlog::level::level_enum min_level_for_target(std::string_view target) {
  if (is_under(target, clipboard_target)) return spdlog::level::err;
  if (is_under(target, http_target)) return spdlog::level::warn;
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  // Makes lookup and registration one step: register_logger() throws when the name is taken, which
  // two threads asking for the same new target could otherwise cause.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto make = [](const std::string& logger_name) {
    auto& shared = sinks();
    auto logger = std::make_shared<spdlog::logger>(logger_name, spdlog::sinks_init_list{shared.out, shared.file});
    logger->set_formatter(std::make_unique<LineFormatter>());
    logger->set_level(min_level_for_target(logger_name));
    return logger;
  };
  // spdlog's own free functions (spdlog::info, ...) write as the "murlin" target.
  static const bool default_installed = [&] {
    spdlog::set_default_logger(make("murlin"));
    return true;
  }();
  (void)default_installed;
  // Looked up again because installing the default logger has just registered "murlin"; a first
  // call for that very name would otherwise register it twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = make(name);
  spdlog::register_logger(logger);
  return logger;
}

// With a home of /home/u, the id "app", user 1000 and none of the variables set, this gives
// /home/u/.local/state/app/logs, /home/u/.local/share/app and /tmp/app-1000. The user id keeps
// users apart in the shared temporary folder.
LogFolders log_folders_from_environment() {
  const std::string app_id = build_config::app_id;
  fs::path home = home_folder();
  LogFolders folders;
  if (auto state = xdg_folder("XDG_STATE_HOME", home, ".local/state"); !state.empty())
    folders.log_dir = state / app_id / "logs";
  if (auto data = xdg_folder("XDG_DATA_HOME", home, ".local/share"); !data.empty()) folders.data_dir = data / app_id;
  fs::path temp = absolute_env("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  folders.private_temp_dir = temp / fmt::format("{}-{}", app_id, ::getuid());
  return folders;
}

Result<fs::path> init_from_app(const LogFolders& folders) {
  fs::path path;
  bool newly_chosen = false;
  {
    auto& state = log_path_state();
    std::lock_guard lock(state.mutex);
    if (state.path) {
      path = *state.path;
    } else {
      fs::path folder;
      std::error_code ec;
      // Takes the first folder that is named, not the first that works: if creating it fails, the
      // error is returned and the next one is not tried. The path then stays unset, so a later
      // call can choose again.
      if (!folders.log_dir.empty()) {
        folder = folders.log_dir;
        fs::create_directories(folder, ec);
      } else if (!folders.data_dir.empty()) {
        folder = folders.data_dir;
        fs::create_directories(folder, ec);
      } else if (!folders.private_temp_dir.empty()) {
        folder = folders.private_temp_dir;
        ec = make_private_folder(folder);
      } else {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      }
      if (ec) return fail("Unable to create log dir {}: {}", folder.string(), ec.message());
      path = folder / kLogFileName;
      state.path = path;
      newly_chosen = true;
    }
  }
  // Left to the call that chose the path, since set_path() closes and reopens the file.
  if (newly_chosen) sinks().file->set_path(path);
  // set_path() reports no failure, so a file it could not create is tried again here, where the
  // error can be returned. This also re-creates a file deleted since.
  if (!exists_no_follow(path)) {
    int fd = open_log_file(path);
    if (fd < 0) return fail("Unable to create log file {}: {}", path.string(), std::strerror(errno));
    ::close(fd);
  }
  return path;
}

std::optional<fs::path> current_log_path() {
  auto& state = log_path_state();
  std::lock_guard lock(state.mutex);
  return state.path;
}

// Passed as an argument, so braces in the message are not read as format fields.
void warn_log(std::string_view message) { get("murlin::logging")->warn("{}", message); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, the byte 0xC3 would be negative and c >> 4 would index outside kHex.
    // As unsigned it splits into 0xC and 0x3 and gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string support_mail_link(const fs::path& log_path) {
  std::string subject = percent_encode("Murlin error report");
  // Encoding turns the line feeds into %0A and an "&" in the path into %26; left bare, the "&"
  // would start a new field of the link.
  std::string body = percent_encode(
      fmt::format("Describe what happened and attach the log file.\n\nLog file location:\n{}", log_path.string()));
  return fmt::format("mailto:{}?subject={}&body={}", build_config::support_email, subject, body);
}

Status open_support_email_with_log(murlin::Opener& opener, const LogFolders& folders) {
  std::optional<fs::path> path = current_log_path();
  if (!path) {
    auto initialised = init_from_app(folders);
    if (!initialised) return fail("Unable to resolve log path");
    path = *initialised;
  }
  // The path stays held after the file, or its whole folder, has been deleted, so both are created
  // again before the mail points to them.
  if (!exists_no_follow(*path)) {
    fs::path folder = path->parent_path();
    if (folder.empty()) return fail("Missing log directory");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Unable to create log directory: {}", ec.message());
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Unable to create log file: {}", std::strerror(errno));
    constexpr std::string_view first_line = "Murlin log initialized.\n";
    bool written = ::write(fd, first_line.data(), first_line.size()) == static_cast<ssize_t>(first_line.size());
    // Saved because close() may change errno.
    int saved_errno = errno;
    ::close(fd);
    if (!written) return fail("Unable to create log file: {}", std::strerror(saved_errno));
  }
  if (auto opened = opener.open_uri(support_mail_link(*path)); !opened)
    return fail("Failed to open email client: {}", opened.error());
  (void)opener.open_folder(path->parent_path());  // the mail is open; a folder that won't show is not an error
  return {};
}

}  // namespace logging
