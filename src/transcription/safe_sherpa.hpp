#pragma once
// Owning handles over the sherpa-onnx recogniser and voice-activity detector. Every native call
// goes through the error-safe wrappers of murlin_native: no exception escapes, every failure
// comes back as an error text, and every native object created here is destroyed exactly once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxVoiceActivityDetector;

namespace transcription::safe_sherpa {

// Detector configuration (field names follow the C interface's detector record).
struct SileroVadSettings {
  std::string model;                // path of the Silero model file
  float min_silence_duration = 0;   // seconds
  float min_speech_duration = 0;    // seconds
  float max_speech_duration = 0;    // seconds
  float threshold = 0;
  uint32_t sample_rate = 16000;     // rate of the samples that will be fed
  int32_t window_size = 512;        // detector window in samples
  std::optional<std::string> provider;  // absent: "cpu"
  std::optional<int32_t> num_threads;   // absent: 1
  bool debug = false;
};

// One detected speech segment: its first sample as the detector counts it, and a copy of its
// samples.
struct SpeechSegment {
  int32_t start = 0;
  std::vector<float> samples;
};

// Owns one native offline recogniser. Move-only. Use from one thread at a time (the shared
// instance is reached only through its mutex, see transcription/recognizer.hpp).
class SafeOfflineRecognizer {
 public:
  // Takes ownership of a recogniser created with murlin_create_offline_recognizer_safe.
  explicit SafeOfflineRecognizer(const SherpaOnnxOfflineRecognizer* handle) noexcept : handle_(handle) {}
  SafeOfflineRecognizer(SafeOfflineRecognizer&& other) noexcept;
  SafeOfflineRecognizer& operator=(SafeOfflineRecognizer&& other) noexcept;
  SafeOfflineRecognizer(const SafeOfflineRecognizer&) = delete;
  SafeOfflineRecognizer& operator=(const SafeOfflineRecognizer&) = delete;
  ~SafeOfflineRecognizer();

  // Decodes mono samples at the given rate (callers pass 16000) with a fresh stream and returns
  // the text exactly as the library gives it.
  Result<std::string> transcribe(int32_t sample_rate, std::span<const float> samples) const;

  const SherpaOnnxOfflineRecognizer* raw() const noexcept { return handle_; }

 private:
  const SherpaOnnxOfflineRecognizer* handle_;
};

// Owns one native voice-activity detector. Move-only; created, used and destroyed by one task.
class SafeSileroVad {
 public:
  // Creates a detector (`SafeSileroVad::new`); buffer_seconds is the detector's buffer length.
  static Result<SafeSileroVad> create(SileroVadSettings settings, float buffer_seconds);

  SafeSileroVad(SafeSileroVad&& other) noexcept;
  SafeSileroVad& operator=(SafeSileroVad&& other) noexcept;
  SafeSileroVad(const SafeSileroVad&) = delete;
  SafeSileroVad& operator=(const SafeSileroVad&) = delete;
  ~SafeSileroVad();

  Status accept_waveform(std::span<const float> samples);
  bool is_empty() const;
  // Whether the detector is inside speech now (heard for at least the minimum speech duration).
  bool is_detected() const;
  // The oldest detected segment; it stays in the detector until pop().
  Result<SpeechSegment> front() const;
  Status pop();
  Status flush();

 private:
  explicit SafeSileroVad(const SherpaOnnxVoiceActivityDetector* handle) noexcept : handle_(handle) {}
  const SherpaOnnxVoiceActivityDetector* handle_;
};

// An owned NUL-terminated copy of a configuration text; a text holding a NUL byte fails with
// "Sherpa config contained an unexpected NUL byte".
Result<std::string> cstring_from_str(std::string_view text);

// Turns a native error text (or null) into an owned text and releases the native one with
// murlin_free_error_message. Null or blank texts give the fallback.
std::string take_error_message(char* native_text, std::string_view fallback);

}  // namespace transcription::safe_sherpa
