#pragma once
// The process-wide state of dictation and import:
// - RECORDING_STATE: idle, a start under way, or a running recording with everything it holds;
// - IMPORT_CANCELLATION: the running import's cancel flag, or nothing;
// - MIC_CHECK_STREAM: the running microphone level check's stream, or nothing.
// Each is guarded by its own mutex; no code holds two of them at once.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "commands/speech_engine.hpp"
#include "commands/wav_writer.hpp"
#include "common/result.hpp"
#include "seams/audio_host.hpp"

namespace commands {

// The recording's WAV writer, shared by the input callback and the recording.
struct SharedWavWriter {
  explicit SharedWavWriter(WavWriter w) : writer(std::move(w)) {}
  std::mutex mutex;
  WavWriter writer;
};

struct Idle {};
struct Starting {};
struct Recording {
  std::filesystem::path temp_path;
  std::unique_ptr<murlin::InputStream> stream;
  std::shared_ptr<SharedWavWriter> writer;
  std::unique_ptr<LiveTranscription> worker;
};

using RecordingState = std::variant<Idle, Starting, Recording>;

struct RecordingStateCell {
  std::mutex mutex;
  RecordingState value{Idle{}};
};
// Never destroyed: at exit a running recording is neither finished nor deleted.
extern RecordingStateCell& RECORDING_STATE;

// True when RECORDING_STATE is Idle (the lock is held only to read the tag).
bool recording_is_idle();

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
struct ImportCancellationCell {
  std::mutex mutex;
  CancelFlag flag;  // present while an import runs
};
extern ImportCancellationCell& IMPORT_CANCELLATION;

// True while an import is registered.
bool import_is_running();

struct MicCheckStreamCell {
  std::mutex mutex;
  std::unique_ptr<murlin::InputStream> stream;
};
extern MicCheckStreamCell& MIC_CHECK_STREAM;

// Stops a running microphone level check (logs "Mic check stopped"); does nothing otherwise.
void stop_mic_check();

// A recording start and an import each check for the other, publish themselves (the state
// becomes Starting / the import is registered), then check again and back out when the other
// published meanwhile; both then stop a level check that published meanwhile, and a level
// check does the same after storing its stream. Whatever the interleaving, at most one of them
// runs. The hook runs between a start's first checks and its publication; tests hold a start
// there so that a competitor passes in between. Empty (nothing runs) in the application.
enum class PublishingStart { recording, import };
void set_before_publish_hook(std::function<void(PublishingStart)> hook);
void before_publish(PublishingStart start);

// Owns the Starting state of one recording start: destroying it while armed returns the state
// to Idle.
class RecordingStartGuard {
 public:
  // Idle -> Starting; "Already recording" otherwise.
  static Result<RecordingStartGuard> acquire();
  RecordingStartGuard(RecordingStartGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  RecordingStartGuard& operator=(RecordingStartGuard&&) = delete;
  ~RecordingStartGuard();
  // Starting -> Recording; the guard is disarmed.
  void activate(Recording recording) &&;

 private:
  RecordingStartGuard() = default;
  bool armed_ = true;
};

// Deletes the temporary recording file on destruction unless persisted. Only a file this owner
// created is ever deleted: a start that fails before creating it leaves the path alone.
class PendingRecordingFile {
 public:
  explicit PendingRecordingFile(std::filesystem::path path) : path_(std::move(path)) {}
  PendingRecordingFile(PendingRecordingFile&& other) noexcept
      : path_(std::exchange(other.path_, std::nullopt)), created_(other.created_) {}
  PendingRecordingFile& operator=(PendingRecordingFile&&) = delete;
  ~PendingRecordingFile();

  const std::filesystem::path& path() const { return *path_; }
  // Records that the file now exists because this start created it.
  void mark_created() { created_ = true; }
  // Gives up ownership; the file stays.
  std::filesystem::path persist() &&;

 private:
  std::optional<std::filesystem::path> path_;
  bool created_ = false;
};

}  // namespace commands
