/*
 * Turns a chosen audio file into text. The command announces progress and calls the inner
 * function, which registers the import, checks the path, has the engine prepare, decode and
 * transcribe the file, and copies the text when asked. One shared atomic flag carries
 * cancellation: registering puts it in IMPORT_CANCELLATION, a cancel request raises it, and the
 * callbacks handed to the engine read it. The registration ends when the inner function returns,
 * so the history save and the reply come after it.
 */
#include "commands/import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands/blocking.hpp"
#include "logging/logger.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace commands {
namespace {

auto log() { return logging::get("murlin::commands"); }

// Serves both as the progress text and as the mark by which a cancelled import is recognised; an
// error differing by one character is shown as "Error: ..." instead.
constexpr const char* kCancelledText = "Imported transcription cancelled.";

// Deletes what preparing the import left behind, whatever way the import ends.
class PreparedImportCleanupGuard {
 public:
  explicit PreparedImportCleanupGuard(PreparedImport prepared) : prepared_(std::move(prepared)) {}
  PreparedImportCleanupGuard(const PreparedImportCleanupGuard&) = delete;
  PreparedImportCleanupGuard& operator=(const PreparedImportCleanupGuard&) = delete;
  ~PreparedImportCleanupGuard() {
    // An empty function means there is nothing to delete. A failing one is only logged, because a
    // destructor has no way to change the import's answer.
    if (!prepared_.cleanup) return;
    if (auto cleaned = prepared_.cleanup(); !cleaned) log()->warn("Import cleanup failed: {}", cleaned.error());
  }
  const PreparedImport& prepared() const { return prepared_; }

 private:
  PreparedImport prepared_;
};

// A missing key and an explicit null both read as false. Nothing is coerced: 1 or "true" is an
// error.
Result<bool> read_optional_bool(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail("invalid type for `{}`: expected a boolean", key);
  return it->get<bool>();
}

}  // namespace

Result<ImportTranscriptionOptions> parse_import_options(const nlohmann::json& options) {
  ImportTranscriptionOptions out;
  if (options.is_null()) return out;
  if (!options.is_object()) return fail("invalid type: expected an object");
  auto auto_copy = read_optional_bool(options, "autoCopy");
  if (!auto_copy) return std::unexpected(auto_copy.error());
  out.auto_copy = *auto_copy;
  auto mode = options.find("historyMode");
  if (mode != options.end() && !mode->is_null()) {
    if (!mode->is_string()) return fail("invalid type for `historyMode`: expected a string");
    // The string check above must come first, since get_ref throws on a value of another type. The
    // match is case-sensitive, so "Save" is refused.
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "save") {
      out.history_mode = ImportHistoryMode::Save;
    } else if (text == "private") {
      out.history_mode = ImportHistoryMode::Private;
    } else {
      return fail("unknown variant `{}`, expected `save` or `private`", text);
    }
  }
  return out;
}

nlohmann::ordered_json to_json(const ImportedTranscriptionResponse& response) {
  nlohmann::ordered_json out;
  out["text"] = response.text;
  out["copiedToClipboard"] = response.copied_to_clipboard;
  out["savedToHistory"] = response.saved_to_history;
  out["sourceName"] = response.source_name;
  out["durationMs"] = response.duration_ms;
  // The key is written even without an error, so a reader finds null rather than a missing entry.
  out["historyError"] = response.history_error ? nlohmann::ordered_json(*response.history_error) : nullptr;
  return out;
}

// The test and the registration happen under one lock, so of two imports starting together exactly
// one gets the slot. The cell and the guard share the same flag.
Result<ImportTranscriptionGuard> ImportTranscriptionGuard::acquire() {
  std::lock_guard lock(IMPORT_CANCELLATION.mutex);
  if (IMPORT_CANCELLATION.flag) return fail("Another imported transcription is already running");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  IMPORT_CANCELLATION.flag = flag;
  return ImportTranscriptionGuard(std::move(flag));
}

// Clearing the slot without comparing flags is enough: acquire refuses while one is registered, so
// the flag there belongs to this guard.
ImportTranscriptionGuard::~ImportTranscriptionGuard() {
  if (!flag_) return;  // moved from
  std::lock_guard lock(IMPORT_CANCELLATION.mutex);
  IMPORT_CANCELLATION.flag.reset();
}

bool is_import_cancelled_error(std::string_view error) { return error == kCancelledText; }

std::string import_source_name(const std::filesystem::path& path) {
  if (auto name = transcription::audio_io::path_file_name(path)) return *name;
  return path.string();
}

Status validate_imported_audio_path(const std::filesystem::path& path, SpeechEngine& engine) {
  // The system would read such a path only up to the NUL, while the extension check reads it
  // whole: "notes\0.wav" would pass as a WAV and open "notes".
  if (path.native().find('\0') != std::string::npos) return fail(std::string(transcription::audio_io::kInvalidPathError));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("Audio file not found: {}", path.string());
  if (!S_ISREG(info.st_mode)) return fail("Audio path is not a file: {}", path.string());
  if (::stat(path.c_str(), &info) != 0) return fail("Failed to inspect audio file metadata: {}", std::strerror(errno));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // The limit itself is accepted: 268,435,456 bytes pass. The message divides by 1,048,576, so
  // 300,000,000 bytes read as "286.1 MB" against "256 MB".
  if (size > kMaxImportBytes) {
    return fail("Imported audio is too large ({:.1f} MB). The current limit is {:.0f} MB.",
                static_cast<double>(size) / 1048576.0, static_cast<double>(kMaxImportBytes) / 1048576.0);
  }
  auto gate = engine.resolve_import(path, [] { return false; });
  if (!gate) return std::unexpected(gate.error());
  return {};
}

Result<ImportedTranscript> transcribe_imported_audio(const DictationServices& services,
                                                     const std::filesystem::path& path, bool auto_copy) {
  // Checked before the level check is stopped, so an import refused here leaves a running level
  // check alone.
  if (!recording_is_idle()) return fail("Stop the active recording before importing a file");
  stop_mic_check();

  before_publish(PublishingStart::import);
  auto guard = ImportTranscriptionGuard::acquire();
  if (!guard) return std::unexpected(guard.error());
  // A recording or a level check may have started between the checks above and the
  // registration: the import is now published, so look again, backing out for a recording
  // and stopping a level check (one that publishes from now on sees the import and backs out).
  if (!recording_is_idle()) return fail("Stop the active recording before importing a file");
  stop_mic_check();

  // The callbacks below own copies of this pointer, so they can still read the flag after the
  // guard is gone. Relaxed order is enough because the flag publishes no other data.
  const CancelFlag flag = guard->flag();
  const CancelCheck cancelled = [flag] { return flag->load(std::memory_order_relaxed); };

  if (auto valid = validate_imported_audio_path(path, *services.engine); !valid) return std::unexpected(valid.error());

  auto prepared = services.engine->resolve_import(path, cancelled);
  if (!prepared) return std::unexpected(prepared.error());
  // Declared after the registration guard and so destroyed before it: the leftovers are deleted
  // while a second import is still refused.
  PreparedImportCleanupGuard cleanup(std::move(*prepared));

  // The task captures its own share of the engine and the flag and a copy of the path, so it
  // depends on no local of this function.
  auto decoded = run_blocking([engine = services.engine, source = cleanup.prepared().source_path, flag] {
    return engine->decode_import(source, [flag] { return flag->load(std::memory_order_relaxed); },
                                 kMaxImportDurationMs);
  });
  // Two results are nested here: the outer one tells whether the task ran, the inner one is the
  // engine's answer. The inner error is passed on unchanged, because a prefix would stop a
  // cancellation from being recognised.
  if (!decoded) return fail("Audio decode task failed: {}", decoded.error());
  if (!*decoded) return std::unexpected(decoded->error());
  DecodedImport audio = std::move(**decoded);

  // The decoder was given the same limit, but the length it reports is checked here too. Exactly
  // 7,200,000 ms is accepted.
  if (audio.duration_ms > kMaxImportDurationMs) {
    return fail(transcription::audio_io::audio_too_long_error(audio.duration_ms, kMaxImportDurationMs));
  }
  const auto duration_ms = static_cast<std::int64_t>(audio.duration_ms);
  log()->info("Attempting chunked Sherpa-ONNX transcription for imported audio ({} ms)", duration_ms);

  // The samples are moved into the task, which avoids copying a buffer that may hold two hours of
  // audio; `audio.samples` must not be used after this.
  auto transcribed = run_blocking([engine = services.engine, samples = std::move(audio.samples), flag] {
    return engine->transcribe_samples(samples, [flag] { return flag->load(std::memory_order_relaxed); });
  });
  if (!transcribed) return fail("Chunked transcription task failed: {}", transcribed.error());
  if (!*transcribed) return std::unexpected(transcribed->error());
  std::string text = std::move(**transcribed);

  // A blank text (a file without speech) leaves what the user had copied in place.
  const bool copy = auto_copy && has_non_whitespace(text);
  if (copy) {
    log()->info("Copying imported transcription to clipboard...");
    Status copied = services.clipboard ? copy_to_clipboard(*services.clipboard, text)
                                       : fail("Failed to initialize clipboard: no clipboard is available");
    // A failed copy fails the whole import, so the command gets no text and saves nothing to the
    // history.
    if (!copied) return fail("Failed to copy imported transcription: {}", copied.error());
  }
  return ImportedTranscript{std::move(text), duration_ms, copy};
}

Result<ImportedTranscriptionResponse> transcribe_imported_audio_command(const DictationServices& services,
                                                                        const SaveImport& save,
                                                                        const std::filesystem::path& path,
                                                                        const ImportTranscriptionOptions& options) {
  // A refusal here comes before the first progress event, so the page sees no import begin. The
  // inner function looks again, since a recording can start in between.
  if (!recording_is_idle()) return fail("Stop recording before importing an audio file");
  auto& events = *services.events;
  const std::string source_name = import_source_name(path);
  events.emit("transcription-progress", fmt::format("Preparing imported audio: {}", source_name));

  auto imported = transcribe_imported_audio(services, path, options.auto_copy);
  if (!imported) {
    events.emit("transcription-progress",
                is_import_cancelled_error(imported.error()) ? std::string(kCancelledText) : "Error: " + imported.error());
    return std::unexpected(imported.error());
  }
  events.emit("transcription-progress", "Imported transcription complete!");

  ImportedTranscriptionResponse response;
  response.text = std::move(imported->text);
  response.copied_to_clipboard = imported->copied_to_clipboard;
  response.source_name = source_name;
  response.duration_ms = imported->duration_ms;
  // Private mode, a blank text or an empty `save` skips the save, leaving `saved_to_history` false
  // and `history_error` empty. A save that fails sets the error but still returns the text.
  if (options.history_mode == ImportHistoryMode::Save && has_non_whitespace(response.text) && save) {
    if (auto saved = save(response.text, source_name, response.duration_ms); saved) {
      events.emit("history-updated", nullptr);
      response.saved_to_history = true;
    } else {
      logging::get("murlin")->warn("Failed to save imported transcription to history: {}", saved.error());
      response.history_error = saved.error();
    }
  }
  return response;
}

// True means the request was registered, not that the import has ended: it stops when the engine
// acts on the flag, and may still complete if the request comes too late.
bool cancel_imported_audio_transcription(murlin::Emitter& events) {
  {
    // The lock keeps the import from unregistering between the test and the store. It is released
    // before the event, so the emitter never runs under it.
    std::lock_guard lock(IMPORT_CANCELLATION.mutex);
    if (!IMPORT_CANCELLATION.flag) return false;
    IMPORT_CANCELLATION.flag->store(true, std::memory_order_relaxed);
  }
  events.emit("transcription-progress", "Cancelling imported audio...");
  return true;
}

}  // namespace commands
