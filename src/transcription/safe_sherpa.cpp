/*
 * Runs speech recognition and voice-activity detection through C calls that report failure by a
 * zero or null return plus an error text, and turns each such failure into a failed Result or
 * Status. A recognition creates its own stream, feeds it once, decodes it and copies the text out.
 * A detector is fed repeatedly, and its segments are read with front() and removed with pop().
 * Native results are copied into C++ values before their owners release them.
 */
#include "transcription/safe_sherpa.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "common/utf8.hpp"
#include "murlin_native/safe_wrappers.h"

namespace transcription::safe_sherpa {

namespace {

// The native calls take the sample count as int32_t, so longer spans are refused before the
// narrowing cast. 2147483647 samples are about 37 hours at 16 kHz.
constexpr std::size_t kMaxSamples = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

struct NativeTextFree {
  void operator()(char* text) const noexcept { murlin_free_error_message(text); }
};
struct ResultDestroy {
  void operator()(const SherpaOnnxOfflineRecognizerResult* result) const noexcept {
    SherpaOnnxDestroyOfflineRecognizerResult(result);
  }
};
struct SegmentDestroy {
  void operator()(const SherpaOnnxSpeechSegment* segment) const noexcept { SherpaOnnxDestroySpeechSegment(segment); }
};

}  // namespace

Result<std::string> cstring_from_str(std::string_view text) {
  // The C side reads up to the first NUL, so "ab\0c" would silently arrive as "ab"; it is refused
  // instead.
  if (text.find('\0') != std::string_view::npos) return fail("Sherpa config contained an unexpected NUL byte");
  return std::string(text);
}

std::string take_error_message(char* native_text, std::string_view fallback) {
  // Nothing was allocated here, so there is nothing to release.
  if (native_text == nullptr) return std::string(fallback);
  // Released also when the copy cannot be made.
  const std::unique_ptr<char, NativeTextFree> owned(native_text);
  std::string text = lossy_utf8(owned.get());
  // The native text is released on this path too, since the owner above already holds it.
  if (is_blank_text(text)) return std::string(fallback);
  return text;
}

// ---- SafeOfflineRecognizer ----

SafeOfflineRecognizer::SafeOfflineRecognizer(SafeOfflineRecognizer&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SafeOfflineRecognizer& SafeOfflineRecognizer::operator=(SafeOfflineRecognizer&& other) noexcept {
  // Without this test a self-move would destroy the recogniser and then store the dead pointer
  // again.
  if (this != &other) {
    if (handle_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SafeOfflineRecognizer::~SafeOfflineRecognizer() {
  // Null after a move: the recogniser then belongs to the other object.
  if (handle_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(handle_);
}

Result<std::string> SafeOfflineRecognizer::transcribe(int32_t sample_rate, std::span<const float> samples) const {
  char* error = nullptr;
  const SherpaOnnxOfflineStream* stream = murlin_create_offline_stream_safe(handle_, &error);
  if (stream == nullptr) return fail(take_error_message(error, "Failed to create Sherpa offline stream"));

  // Declared straight after creation so that every return below destroys the stream. The result
  // further down is declared later and so is destroyed before it.
  struct StreamOwner {
    const SherpaOnnxOfflineStream* stream;
    ~StreamOwner() { SherpaOnnxDestroyOfflineStream(stream); }
  } owner{stream};

  if (samples.size() > kMaxSamples) return fail("{} is too large for Sherpa", "Audio chunk");

  // The error pointer can be shared by these calls because each failure returns at once, so a
  // released text is never read again.
  if (murlin_accept_waveform_offline_safe(stream, sample_rate, samples.data(), static_cast<int32_t>(samples.size()),
                                          &error) == 0) {
    return fail(take_error_message(error, "Failed to feed audio into Sherpa recognizer"));
  }
  if (murlin_decode_offline_stream_safe(handle_, stream, &error) == 0) {
    return fail(take_error_message(error, "Failed to decode audio with Sherpa recognizer"));
  }
  const std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDestroy> result(
      murlin_get_offline_stream_result_safe(stream, &error));
  if (result == nullptr) return fail(take_error_message(error, "Failed to retrieve Sherpa transcription result"));
  // Destroyed also when the copy cannot be made.
  return result->text == nullptr ? std::string() : lossy_utf8(result->text);
}

// ---- SafeSileroVad ----

Result<SafeSileroVad> SafeSileroVad::create(SileroVadSettings settings, float buffer_seconds) {
  // These two strings must live until the detector has been created: the record below holds only
  // bare pointers into them.
  auto provider = cstring_from_str(settings.provider.value_or("cpu"));
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = cstring_from_str(settings.model);
  if (!model) return std::unexpected(std::move(model.error()));

  murlin_native::PaddedRecord<SherpaOnnxVadModelConfig> padded;
  SherpaOnnxVadModelConfig& config = padded.record;
  config.silero_vad.model = model->c_str();
  config.silero_vad.threshold = settings.threshold;
  config.silero_vad.min_silence_duration = settings.min_silence_duration;
  config.silero_vad.min_speech_duration = settings.min_speech_duration;
  config.silero_vad.window_size = settings.window_size;
  config.silero_vad.max_speech_duration = settings.max_speech_duration;
  config.sample_rate = static_cast<int32_t>(settings.sample_rate);
  config.num_threads = settings.num_threads.value_or(1);
  config.provider = provider->c_str();
  config.debug = settings.debug ? 1 : 0;

  char* error = nullptr;
  const SherpaOnnxVoiceActivityDetector* vad = murlin_create_vad_safe(&config, buffer_seconds, &error);
  if (vad == nullptr) return fail(take_error_message(error, "Sherpa VAD initialisation failed"));
  // From here the object owns the detector; moving it into the Result leaves null behind, so it is
  // destroyed only once.
  return SafeSileroVad(vad);
}

SafeSileroVad::SafeSileroVad(SafeSileroVad&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SafeSileroVad& SafeSileroVad::operator=(SafeSileroVad&& other) noexcept {
  if (this != &other) {
    // The detector held so far is destroyed first, as overwriting its pointer would leak it.
    if (handle_ != nullptr) SherpaOnnxDestroyVoiceActivityDetector(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SafeSileroVad::~SafeSileroVad() {
  if (handle_ != nullptr) SherpaOnnxDestroyVoiceActivityDetector(handle_);
}

Status SafeSileroVad::accept_waveform(std::span<const float> samples) {
  if (samples.size() > kMaxSamples) return fail("{} is too large for Sherpa", "VAD audio chunk");
  char* error = nullptr;
  if (murlin_vad_accept_waveform_safe(handle_, samples.data(), static_cast<int32_t>(samples.size()), &error) == 0) {
    return fail(take_error_message(error, "Sherpa VAD accept_waveform failed"));
  }
  return {};
}

// The flag is a C integer: exactly 1 means true, any other value false.
bool SafeSileroVad::is_empty() const { return SherpaOnnxVoiceActivityDetectorEmpty(handle_) == 1; }

bool SafeSileroVad::is_detected() const { return SherpaOnnxVoiceActivityDetectorDetected(handle_) == 1; }

Result<SpeechSegment> SafeSileroVad::front() const {
  char* error = nullptr;
  const std::unique_ptr<const SherpaOnnxSpeechSegment, SegmentDestroy> segment(murlin_vad_front_safe(handle_, &error));
  if (segment == nullptr) return fail(take_error_message(error, "Sherpa VAD front() failed"));
  // Destroyed also when the copy cannot be made.
  SpeechSegment out;
  // A segment with a null pointer or a count of zero or less keeps its start but gets no samples;
  // drain_segments skips such a segment.
  if (segment->samples != nullptr && segment->n > 0) {
    out.samples.assign(segment->samples, segment->samples + segment->n);
  }
  out.start = segment->start;
  return out;
}

Status SafeSileroVad::pop() {
  char* error = nullptr;
  // Needed after each front(), or a loop that runs until is_empty() would read the same segment
  // again.
  if (murlin_vad_pop_safe(handle_, &error) == 0) return fail(take_error_message(error, "Sherpa VAD pop() failed"));
  return {};
}

// Called after the last samples and before draining, so that speech still open at the end of a
// recording becomes a segment too.
Status SafeSileroVad::flush() {
  char* error = nullptr;
  if (murlin_vad_flush_safe(handle_, &error) == 0) return fail(take_error_message(error, "Sherpa VAD flush() failed"));
  return {};
}

}  // namespace transcription::safe_sherpa
