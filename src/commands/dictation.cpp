#include "commands/dictation.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "commands/blocking.hpp"
#include "commands/recording_state.hpp"
#include "commands/sample_convert.hpp"
#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "runtime/task_pool.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace commands {
namespace {

auto log() { return logging::get("murlin::commands"); }

constexpr const char* kImportRunning = "Imported audio transcription is already running";

// Creates the recording file: only if nothing is at the path (no following of links), and
// readable by this user alone.
Result<int> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  return fd;
}

}  // namespace

std::string copy_failed_note(std::string_view reason) { return std::string(kCopyFailedNote).append(reason); }

std::string not_saved_note(std::string_view reason) { return std::string(kNotSavedNote).append(reason); }

bool has_non_whitespace(std::string_view text) { return !is_blank_text(text); }

Result<std::pair<murlin::InputDevice, murlin::InputConfig>> select_input_device_and_config(murlin::AudioHost& host,
                                                                                           murlin::Deadline deadline) {
  auto found = host.input_devices(deadline);
  if (!found) return fail("Failed to enumerate input devices: {}", found.error());
  if (const auto& device = found->default_device) {
    if (device->config) return std::pair{*device, *device->config};
    log()->warn("Failed to use default input device, falling back to enumerated devices: {}", device->config.error());
  }
  for (const auto& device : found->devices) {
    if (device.input_channels == 0) continue;
    if (device.config) return std::pair{device, *device.config};
  }
  return fail("No microphone input device available. Connect a microphone in the host OS and try again.");
}

std::filesystem::path recording_temp_path(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before the epoch names the file with second 0.
  const long long stamp = seconds < 0 ? 0 : static_cast<long long>(seconds);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t unique = random();
  return dir / fmt::format("quenby_recording_{}_{:016x}.wav", stamp, unique);
}

void send_chunked_chunk(std::vector<float> mono, std::uint32_t sample_rate) {
  std::lock_guard lock(RECORDING_STATE.mutex);
  if (auto* recording = std::get_if<Recording>(&RECORDING_STATE.value)) {
    recording->worker->send_audio(std::move(mono), sample_rate);
  }
}

Result<std::string> start_recording(const DictationServices& services) {
  stop_mic_check();
  if (import_is_running()) return fail(kImportRunning);

  before_publish(PublishingStart::recording);
  auto guard = RecordingStartGuard::acquire();
  if (!guard) return std::unexpected(guard.error());
  // An import or a level check may have published itself between the checks above and the
  // acquire: the state is now published, so look again, backing out for an import and
  // stopping a level check (one that publishes from now on sees the state and backs out).
  if (import_is_running()) return fail(kImportRunning);
  stop_mic_check();

  PendingRecordingFile pending(recording_temp_path(services.temp_dir, std::chrono::system_clock::now()));

  auto selected =
      select_input_device_and_config(*services.audio, std::chrono::steady_clock::now() + kAudioReplyLimit);
  if (!selected) return std::unexpected(selected.error());
  const auto& [device, config] = *selected;

  log()->info("Recording starting");

  auto fd = create_private_file(pending.path());
  if (!fd) return fail("Failed to create file: {}", fd.error());
  pending.mark_created();

  auto wav = WavWriter::create(*fd, config.channels, config.sample_rate);
  if (!wav) return fail("Failed to create WAV writer: {}", wav.error());
  auto writer = std::make_shared<SharedWavWriter>(std::move(*wav));

  auto worker = services.engine->start_live(config.sample_rate, services.events);
  if (!worker) return fail("Failed to start chunked transcription worker: {}", worker.error());

  if (!is_supported_sample_format(config.format)) return fail("Unsupported sample format");

  const std::uint16_t channels = config.channels;
  const std::uint32_t rate = config.sample_rate;
  auto on_data = [writer, channels, rate](const murlin::InputBuffer& buffer) {
    std::vector<float> samples;
    {
      std::lock_guard lock(writer->mutex);
      samples = convert_to_f32(buffer);
      (void)writer->writer.write_samples(convert_to_i16(buffer, samples));
    }
    send_chunked_chunk(transcription::audio_io::downmix_interleaved_to_mono(samples, channels), rate);
  };
  auto on_error = [](const std::string& error) { log()->error("Error occurred on stream: {}", error); };

  auto stream = services.audio->build_input_stream(device, config, std::move(on_data), std::move(on_error));
  if (!stream) return fail("Failed to build input stream: {}", stream.error());
  // Release order on failure below: stream, worker, writer, file, state.
  // The worker's start may have taken seconds (the recogniser's creation): the stream gets a
  // time limit of its own.
  if (auto played = (*stream)->play(std::chrono::steady_clock::now() + kAudioReplyLimit); !played) {
    stream->reset();
    return fail("Failed to play stream: {}", played.error());
  }

  auto temp_path = std::move(pending).persist();
  std::move(*guard).activate(Recording{std::move(temp_path), std::move(*stream), std::move(writer), std::move(*worker)});
  return std::string("Recording started");
}

Result<std::string> start_recording_command(const DictationServices& services) {
  if (!recording_is_idle()) return fail("Already recording");
  if (import_is_running()) return fail(kImportRunning);
  return start_recording(services);
}

Status copy_to_clipboard(murlin::Clipboard& clipboard, std::string_view text) {
  if (auto opened = clipboard.open(); !opened) {
    return fail("Failed to initialize clipboard: {}", opened.error());
  }
  if (auto written = clipboard.write_text(text); !written) {
    return fail("Failed to copy to clipboard: {}", written.error());
  }
  return {};
}

namespace {

// The one decision between a stop and the caller waiting for it with a deadline: the stop
// claims "finished" just before its clipboard step, the caller claims "abandoned" when its
// deadline passes; whoever comes first wins, so an abandoned stop never copies or deletes, and
// a caller whose stop has claimed its finish waits for the answer instead of timing out.
class StopAgreement {
 public:
  bool claim_finished() { return claim(kFinished); }
  bool claim_abandoned() { return claim(kAbandoned); }
  bool abandoned() const { return state_.load() == kAbandoned; }

 private:
  static constexpr int kRunning = 0, kFinished = 1, kAbandoned = 2;
  bool claim(int outcome) {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, outcome) || expected == outcome;
  }
  std::atomic<int> state_{kRunning};
};

// A finished stop: its text, and the recording's file, which the caller deletes (with
// discard_recording_file) once it has nothing left to do with it, so that a kill before then
// leaves the recording on disk.
struct StoppedRecording {
  std::string text;
  std::filesystem::path file;
};

void discard_recording_file(const std::filesystem::path& file) {
  log()->info("Cleaning up temp file...");
  (void)run_blocking([file] {
    std::error_code ignored;
    return std::filesystem::remove(file, ignored);
  });
  log()->info("Stop recording complete");
  log()->info("Recording stopped and transcription ready");
}

// `agreement` (null without a deadline): an abandoned stop ends after the wait it is in, so
// its text reaches neither the clipboard nor the caller and its file stays.
Result<StoppedRecording> stop_recording_agreed(const DictationServices& services, StopAgreement* agreement) {
  const auto was_abandoned = [agreement] { return agreement != nullptr && agreement->abandoned(); };
  Recording recording;
  {
    std::lock_guard lock(RECORDING_STATE.mutex);
    auto* running = std::get_if<Recording>(&RECORDING_STATE.value);
    if (running == nullptr) return fail("Not recording");
    recording = std::move(*running);
    RECORDING_STATE.value = Idle{};
  }

  recording.stream.reset();

  if (recording.writer.use_count() != 1) return fail("Failed to unwrap writer Arc");
  auto writer = std::move(recording.writer);
  // A file that cannot be finalised (a full or failing disk) leaves only the live transcript.
  Status finalized = writer->writer.finalize();
  writer.reset();

  auto worker = std::move(recording.worker);
  std::optional<std::string> live = worker->finish();
  worker.reset();
  if (was_abandoned()) return fail(kStopTimedOut);

  const bool live_text = live && has_non_whitespace(*live);
  if (!finalized) {
    if (!live_text) return fail("Failed to finalize WAV file: {}", finalized.error());
    log()->warn("Failed to finalize WAV file: {}; using the live transcript", finalized.error());
  }

  std::string text;
  if (live_text) {
    log()->info("Using chunked transcript ({} chars)", live->size());
    text = std::move(*live);
  } else {
    log()->warn("Chunked transcript unavailable or empty, using offline transcription");
    log()->info("Attempting transcription with Sherpa-ONNX...");
    auto outcome = run_blocking([engine = services.engine, path = recording.temp_path] {
      return engine->transcribe_file(path);
    });
    if (!outcome) return fail("Transcription failed: Transcription task failed: {}", outcome.error());
    if (!*outcome) return fail("Transcription failed: {}", outcome->error());
    text = std::move(**outcome);
  }

  // From here on the stop either finishes (copy, delete, answer) or, abandoned, does nothing.
  if (agreement != nullptr && !agreement->claim_finished()) return fail(kStopTimedOut);

  // A blank text (a recording without speech) leaves what the user had copied in place. A copy
  // that fails (no clipboard, or the main loop too busy to take it up) costs nothing but the
  // copy: the text is delivered and saved as usual, and the failure told beside it.
  if (has_non_whitespace(text)) {
    log()->info("Copying to clipboard...");
    Status copied = services.clipboard ? copy_to_clipboard(*services.clipboard, text)
                                       : fail("Failed to initialize clipboard: no clipboard is available");
    if (!copied) {
      const std::string note = copy_failed_note(copied.error());
      log()->warn("{}", note);
      if (services.events) services.events->emit("transcription-progress", note);
    }
  }
  return StoppedRecording{std::move(text), std::move(recording.temp_path)};
}

// stop_recording_agreed on a thread of its own, with a deadline; the file is left to the caller.
Result<StoppedRecording> stop_recording_keeping_file_within(const DictationServices& services,
                                                            std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Result<StoppedRecording>>>();
  auto future = promise->get_future();
  auto agreement = std::make_shared<StopAgreement>();
  // Its own thread: an abandoned stop must not hold a pool thread the next stop may need.
  std::thread([services, promise, agreement] {
    try {
      promise->set_value(stop_recording_agreed(services, agreement.get()));
    } catch (...) {
      promise->set_value(fail("Stop failed: {}", runtime::describe_current_exception()));
    }
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready && agreement->claim_abandoned()) return fail(kStopTimedOut);
  // Finished in time, or it claimed its finish first and is copying now: its answer stands.
  return future.get();
}

Result<std::string> without_file(Result<StoppedRecording> stopped) {
  if (!stopped) return std::unexpected(stopped.error());
  discard_recording_file(stopped->file);
  return std::move(stopped->text);
}

}  // namespace

Result<std::string> stop_recording(const DictationServices& services) {
  return without_file(stop_recording_agreed(services, nullptr));
}

Result<std::string> stop_recording_within(const DictationServices& services, std::chrono::milliseconds limit) {
  return without_file(stop_recording_keeping_file_within(services, limit));
}

Result<std::string> stop_recording_command(const DictationServices& services, const SaveDictation& save,
                                           std::chrono::milliseconds limit) {
  if (recording_is_idle()) return fail("Not recording");
  auto& events = *services.events;
  events.emit("transcription-progress", "Stopping recording and preparing audio...");

  auto stopped = stop_recording_keeping_file_within(services, limit);
  if (!stopped) {
    const bool timed_out = stopped.error() == kStopTimedOut;
    events.emit("transcription-progress", timed_out ? stopped.error() : "Error: " + stopped.error());
    return std::unexpected(stopped.error());
  }
  events.emit("transcription-progress", "Transcription complete!");
  if (has_non_whitespace(stopped->text) && save) {
    if (auto saved = save(stopped->text); saved) {
      events.emit("history-updated", nullptr);
    } else {
      logging::get("murlin")->warn("Failed to save transcription to history: {}", saved.error());
      events.emit("transcription-progress", not_saved_note(saved.error()));
    }
  }
  // Only now, with the text saved (or not to be saved), is the recording no longer needed.
  discard_recording_file(stopped->file);
  return std::move(stopped->text);
}

}  // namespace commands
