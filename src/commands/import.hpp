#pragma once
// The audio-file import: checks, decoding to 16 kHz mono and fixed-chunk transcription of a
// chosen file, with cancellation; optional clipboard copy and history save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dictation.hpp"
#include "commands/recording_state.hpp"
#include "common/result.hpp"
#include "seams/emitter.hpp"

namespace commands {

inline constexpr std::uintmax_t kMaxImportBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMaxImportDurationMs = 7'200'000;  // two hours

enum class ImportHistoryMode { Save, Private };

struct ImportTranscriptionOptions {
  bool auto_copy = false;
  ImportHistoryMode history_mode = ImportHistoryMode::Save;
};
// Reads the `options` argument: absent or null gives the defaults; "autoCopy" a boolean or
// null, "historyMode" "save", "private" or null; other keys are ignored.
Result<ImportTranscriptionOptions> parse_import_options(const nlohmann::json& options);

struct ImportedTranscriptionResponse {
  std::string text;
  bool copied_to_clipboard = false;
  bool saved_to_history = false;
  std::string source_name;
  std::int64_t duration_ms = 0;
  // The store's error text when a history save was attempted and failed.
  std::optional<std::string> history_error;
};
// {"text", "copiedToClipboard", "savedToHistory", "sourceName", "durationMs", "historyError"},
// in that order; "historyError" is null unless a save was attempted and failed.
nlohmann::ordered_json to_json(const ImportedTranscriptionResponse& response);

// The registration of the running import in IMPORT_CANCELLATION.
class ImportTranscriptionGuard {
 public:
  // "Another imported transcription is already running" when one is registered.
  static Result<ImportTranscriptionGuard> acquire();
  ImportTranscriptionGuard(ImportTranscriptionGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
  ImportTranscriptionGuard& operator=(ImportTranscriptionGuard&&) = delete;
  ~ImportTranscriptionGuard();
  const CancelFlag& flag() const { return flag_; }

 private:
  explicit ImportTranscriptionGuard(CancelFlag flag) : flag_(std::move(flag)) {}
  CancelFlag flag_;
};

// Only the exact cancellation text counts: a file whose name holds "cancelled" and fails for
// another reason is reported as the failure it is.
bool is_import_cancelled_error(std::string_view error);

// The checks on the chosen path: no NUL byte, exists, regular file, at most 256 MiB, an
// accepted extension.
Status validate_imported_audio_path(const std::filesystem::path& path, SpeechEngine& engine);

// The file's name, or the whole path when it has none.
std::string import_source_name(const std::filesystem::path& path);

struct ImportedTranscript {
  std::string text;
  std::int64_t duration_ms = 0;
  bool copied_to_clipboard = false;
};
// The import itself, from the second recording check to the clipboard copy. With `auto_copy`,
// a blank text leaves the clipboard untouched (and is not reported as copied).
Result<ImportedTranscript> transcribe_imported_audio(const DictationServices& services,
                                                     const std::filesystem::path& path, bool auto_copy);

// Saves an imported transcript to the history.
using SaveImport = std::function<Status(std::string_view text, std::string_view source_name, std::int64_t duration_ms)>;

// The window command, with its progress events and the history save.
Result<ImportedTranscriptionResponse> transcribe_imported_audio_command(const DictationServices& services,
                                                                        const SaveImport& save,
                                                                        const std::filesystem::path& path,
                                                                        const ImportTranscriptionOptions& options);

// Raises the running import's cancel flag: false when no import runs.
bool cancel_imported_audio_transcription(murlin::Emitter& events);

}  // namespace commands
