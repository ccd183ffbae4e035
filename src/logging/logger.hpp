#pragma once
// One leveled logger per target ("murlin", "murlin::transcription", ...), all writing every
// record as one line to standard output and to the log file:
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message        (time in UTC)
// Records below Info are dropped; the clipboard writer's target passes only Error, the HTTP
// client's targets only Warn and Error. Line breaks inside a message are written as \n / \r.
//
// Start-up: call logging::init_from_app(logging::log_folders_from_environment()) first thing
// at process start. Records logged before it succeeds are kept (up to kMaxLogFileBytes) and
// written to the file, in order, when it is chosen.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/result.hpp"
#include "seams/opener.hpp"

namespace logging {

// The logger of a target; created on first use, shared afterwards. Never null.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Targets with their own limits: the back end's clipboard writer logs under
// `clipboard_target` (Error only), the HTTP client under `http_target` and its sub-targets
// such as "murlin::http::protocol" (Warn and Error only).
inline constexpr std::string_view clipboard_target = "murlin::clipboard";
inline constexpr std::string_view http_target = "murlin::http";

// The lowest level a target's records pass at.
spdlog::level::level_enum min_level_for_target(std::string_view target);

// The log file's name inside the log folder.
inline constexpr const char* kLogFileName = "Murlin.log";
// Before a record is written to a non-empty log file that it would take past this many bytes,
// the file is emptied and begun again with that record.
inline constexpr std::uintmax_t kMaxLogFileBytes = 40'000;

// Candidate log folders, in order of preference; an empty path means "could not be resolved".
struct LogFolders {
  std::filesystem::path log_dir;   // the per-application log folder
  std::filesystem::path data_dir;  // the application data folder
  // Last resort: a private per-user folder (created 0700, refused when another user owns it
  // or it is a symbolic link) inside the system temporary folder.
  std::filesystem::path private_temp_dir;
};

// The folders from the environment, named after the application id:
//   log:  $XDG_STATE_HOME/<app id>/logs   (default ~/.local/state)
//   data: $XDG_DATA_HOME/<app id>         (default ~/.local/share)
//   temp: $TMPDIR (default /tmp)/<app id>-<uid>
// Relative XDG values are ignored; HOME falls back to the password database.
LogFolders log_folders_from_environment();

// Chooses the log file once for the whole process (first usable folder of `folders`),
// creates its folder and the file, and points the logger's file output at it. Later calls
// answer the chosen path and only re-create a missing file. Errors:
// "Unable to create log dir {}: {}" (nothing chosen; the next call tries again) and
// "Unable to create log file {}: {}" (the path stays chosen).
Result<std::filesystem::path> init_from_app(const LogFolders& folders);

// The chosen log file, or none before init_from_app succeeded.
std::optional<std::filesystem::path> current_log_path();

// Logs the message unchanged at Warn under "murlin::logging".
void warn_log(std::string_view message);

// Percent-encodes UTF-8 text for a mail link: every byte except A-Z a-z 0-9 - . _ ~ becomes
// %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The error-report link: "mailto:<support address>?subject=...&body=..." naming `log_path`.
std::string support_mail_link(const std::filesystem::path& log_path);

// The error-report mail: makes sure the log file exists (writing "Murlin log initialized."
// into a new one), opens the mail link, then the log folder (a failure of the latter is
// ignored). `folders` is used only when no log file was chosen yet. Main thread.
Status open_support_email_with_log(murlin::Opener& opener,
                                   const LogFolders& folders = log_folders_from_environment());

}  // namespace logging
