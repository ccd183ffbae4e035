/*
 * Keeps C++ exceptions from crossing the C boundary. The exported functions wrap their library
 * call in a lambda and hand it to one of two guards, chosen by whether the call returns a pointer.
 * The guard clears the caller's error slot, runs the lambda at once and, if it throws, stores a
 * copy of the message for the caller to release. No state is kept between calls.
 */
#include "murlin_native/safe_wrappers.h"

#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr const char* kUnknownException = "Unknown native Sherpa exception";

// Copies the text because what() is valid only as long as the exception lives. Runs inside
// handlers of noexcept functions, where a second exception would end the process.
void assign_error(char** error, const char* text) noexcept {
  if (error == nullptr) return;
  // An empty message would tell the caller nothing, so it gets the same text as an exception of
  // unknown type.
  if (text == nullptr || text[0] == '\0') text = kUnknownException;
  const std::size_t length = std::strlen(text);
  // The extra byte holds the terminator: "bad" needs 4. If memory runs out, the slot gets null, so
  // callers must judge failure by the result and not by the text alone.
  char* copy = new (std::nothrow) char[length + 1];
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  *error = copy;
}

void clear_error(char** error) noexcept {
  if (error != nullptr) *error = nullptr;
}

// Runs one library call that returns a pointer; null after an exception.
template <class Call>
auto guarded_pointer(char** error, Call&& call) noexcept -> decltype(call()) {
  // Clearing first means a stale or uninitialised pointer in the caller's slot is never taken for
  // a message from this call.
  clear_error(error);
  try {
    // A null from the library passes through with no error text, which tells its refusal apart
    // from an exception that left a message.
    return call();
  } catch (const std::exception& e) {
    assign_error(error, e.what());
  } catch (...) {
    // Something not derived from std::exception carries no readable message; null selects the
    // fallback text.
    assign_error(error, nullptr);
  }
  return nullptr;
}

// Runs one library call without a result; 1 on a normal return, 0 after an exception.
template <class Call>
int32_t guarded_flag(char** error, Call&& call) noexcept {
  clear_error(error);
  try {
    call();
    // Shows only that the call did not throw; the wrapped function itself reports nothing.
    return 1;
  } catch (const std::exception& e) {
    assign_error(error, e.what());
  } catch (...) {
    assign_error(error, nullptr);
  }
  return 0;
}

}  // namespace

extern "C" {

const SherpaOnnxOfflineRecognizer* murlin_create_offline_recognizer_safe(const SherpaOnnxOfflineRecognizerConfig* config,
                                                                          char** error) {
  return guarded_pointer(error, [&] { return SherpaOnnxCreateOfflineRecognizer(config); });
}

const SherpaOnnxOfflineStream* murlin_create_offline_stream_safe(const SherpaOnnxOfflineRecognizer* recognizer,
                                                                  char** error) {
  return guarded_pointer(error, [&] { return SherpaOnnxCreateOfflineStream(recognizer); });
}

int32_t murlin_accept_waveform_offline_safe(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                            const float* samples, int32_t n, char** error) {
  return guarded_flag(error, [&] { SherpaOnnxAcceptWaveformOffline(stream, sample_rate, samples, n); });
}

int32_t murlin_decode_offline_stream_safe(const SherpaOnnxOfflineRecognizer* recognizer,
                                          const SherpaOnnxOfflineStream* stream, char** error) {
  return guarded_flag(error, [&] { SherpaOnnxDecodeOfflineStream(recognizer, stream); });
}

const SherpaOnnxOfflineRecognizerResult* murlin_get_offline_stream_result_safe(const SherpaOnnxOfflineStream* stream,
                                                                               char** error) {
  return guarded_pointer(error, [&] { return SherpaOnnxGetOfflineStreamResult(stream); });
}

const SherpaOnnxVoiceActivityDetector* murlin_create_vad_safe(const SherpaOnnxVadModelConfig* config,
                                                               float buffer_size_in_seconds, char** error) {
  return guarded_pointer(error, [&] { return SherpaOnnxCreateVoiceActivityDetector(config, buffer_size_in_seconds); });
}

int32_t murlin_vad_accept_waveform_safe(const SherpaOnnxVoiceActivityDetector* vad, const float* samples, int32_t n,
                                        char** error) {
  return guarded_flag(error, [&] { SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples, n); });
}

const SherpaOnnxSpeechSegment* murlin_vad_front_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error) {
  return guarded_pointer(error, [&] { return SherpaOnnxVoiceActivityDetectorFront(vad); });
}

int32_t murlin_vad_pop_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error) {
  return guarded_flag(error, [&] { SherpaOnnxVoiceActivityDetectorPop(vad); });
}

int32_t murlin_vad_flush_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error) {
  return guarded_flag(error, [&] { SherpaOnnxVoiceActivityDetectorFlush(vad); });
}

// Must stay delete[] to match the new[] in assign_error; releasing the text with free() would be
// undefined behaviour.
void murlin_free_error_message(char* message) { delete[] message; }

}  // extern "C"
