/*
 * Holds the shared cells for recording, import and level check, and the guards that move a
 * recording start from Idle through Starting to Recording, or back to Idle when it fails. Each
 * query locks one cell briefly, so its answer can be outdated at once; starts therefore look again
 * after publishing themselves.
 */
#include "commands/recording_state.hpp"

#include <system_error>

#include "logging/logger.hpp"

namespace commands {

// Allocated and never freed, so a background thread can still lock these mutexes during exit.
RecordingStateCell& RECORDING_STATE = *new RecordingStateCell();
ImportCancellationCell& IMPORT_CANCELLATION = *new ImportCancellationCell();
MicCheckStreamCell& MIC_CHECK_STREAM = *new MicCheckStreamCell();

bool recording_is_idle() {
  std::lock_guard lock(RECORDING_STATE.mutex);
  return std::holds_alternative<Idle>(RECORDING_STATE.value);
}

bool import_is_running() {
  std::lock_guard lock(IMPORT_CANCELLATION.mutex);
  return IMPORT_CANCELLATION.flag != nullptr;
}

void stop_mic_check() {
  std::lock_guard lock(MIC_CHECK_STREAM.mutex);
  if (!MIC_CHECK_STREAM.stream) return;
  logging::get("murlin::commands")->info("Mic check stopped");
  MIC_CHECK_STREAM.stream.reset();
}

namespace {
struct BeforePublishHook {
  std::mutex mutex;
  std::function<void(PublishingStart)> hook;
};
BeforePublishHook& before_publish_hook() {
  static auto* hook = new BeforePublishHook();
  return *hook;
}
}  // namespace

void set_before_publish_hook(std::function<void(PublishingStart)> hook) {
  std::lock_guard lock(before_publish_hook().mutex);
  before_publish_hook().hook = std::move(hook);
}

void before_publish(PublishingStart start) {
  // Copied out so that a hook that blocks does not hold the mutex.
  std::function<void(PublishingStart)> hook;
  {
    std::lock_guard lock(before_publish_hook().mutex);
    hook = before_publish_hook().hook;
  }
  if (hook) hook(start);
}

Result<RecordingStartGuard> RecordingStartGuard::acquire() {
  std::lock_guard lock(RECORDING_STATE.mutex);
  if (!std::holds_alternative<Idle>(RECORDING_STATE.value)) return fail("Already recording");
  RECORDING_STATE.value = Starting{};
  return RecordingStartGuard();
}

RecordingStartGuard::~RecordingStartGuard() {
  if (!armed_) return;
  std::lock_guard lock(RECORDING_STATE.mutex);
  RECORDING_STATE.value = Idle{};
}

void RecordingStartGuard::activate(Recording recording) && {
  {
    std::lock_guard lock(RECORDING_STATE.mutex);
    RECORDING_STATE.value = std::move(recording);
  }
  // Left armed, the destructor would overwrite the new Recording with Idle.
  armed_ = false;
}

PendingRecordingFile::~PendingRecordingFile() {
  if (!path_ || !created_) return;
  std::error_code error;
  // The error_code overload keeps the destructor from throwing; a file already gone is not worth a
  // warning.
  if (!std::filesystem::remove(*path_, error) && error && error != std::errc::no_such_file_or_directory) {
    logging::get("murlin::commands")
        ->warn("Failed to clean up temporary recording {}: {}", path_->string(), error.message());
  }
}

std::filesystem::path PendingRecordingFile::persist() && {
  auto path = std::move(*path_);
  // A moved-from optional still holds a value, so without this reset the destructor would attempt
  // a removal.
  path_.reset();
  return path;
}

}  // namespace commands
