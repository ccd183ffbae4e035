#pragma once
// What dictation and import need from the speech engine. The real implementation drives the
// shared sherpa-onnx recogniser; tests substitute their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "seams/emitter.hpp"

namespace commands {

// Answers true when the work must stop.
using CancelCheck = std::function<bool()>;

// The live transcription of one recording. Destroying it without finish() ends its task after
// the blocks already queued; nobody reads the result.
class LiveTranscription {
 public:
  virtual ~LiveTranscription() = default;
  // Queues one mono block at the device rate. Never blocks (called on the audio thread).
  virtual void send_audio(std::vector<float> samples, std::uint32_t sample_rate) = 0;
  // Flushes what is left, waits for the task and gives its transcript (none when blank).
  virtual std::optional<std::string> finish() = 0;
};

// An import ready to decode, with the clean-up of whatever preparing it left behind.
struct PreparedImport {
  std::filesystem::path source_path;
  std::function<Status()> cleanup;  // may be empty
};

struct DecodedImport {
  std::vector<float> samples;  // mono, 16 kHz
  std::uint64_t duration_ms = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Starts the live worker of a recording whose blocks arrive at `sample_rate`; partial texts
  // go to `events`. Creates the shared recogniser first when needed (may take seconds).
  virtual Result<std::unique_ptr<LiveTranscription>> start_live(std::uint32_t sample_rate,
                                                               std::shared_ptr<murlin::Emitter> events) = 0;
  // Whole-file transcription with voice-activity segmentation. Blocking.
  virtual Result<std::string> transcribe_file(const std::filesystem::path& path) = 0;
  // The import format gate: name checks only.
  virtual Result<PreparedImport> resolve_import(const std::filesystem::path& path, const CancelCheck& cancelled) = 0;
  // Decodes an imported file to 16 kHz mono; refuses audio longer than max_duration_ms
  // without decoding all of it. Blocking.
  virtual Result<DecodedImport> decode_import(const std::filesystem::path& path, const CancelCheck& cancelled,
                                              std::uint64_t max_duration_ms) = 0;
  // Fixed-chunk transcription of decoded samples, polling `cancelled` before every chunk. Blocking.
  virtual Result<std::string> transcribe_samples(std::span<const float> samples, const CancelCheck& cancelled) = 0;
};

}  // namespace commands
