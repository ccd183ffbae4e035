#pragma once
// Error-safe wrappers around the sherpa-onnx C interface, with C linkage.
//
// Each wrapper takes the wrapped function's arguments followed by `error`, a pointer to a text
// pointer that may be null. The wrapper first stores null through `error`, then runs the one
// library call inside a catch-all. An exception becomes a heap text stored through `error`
// (release it with murlin_free_error_message) and a null / 0 result. Pointer results are passed
// on unchanged, also a null one returned without an exception. Flag results are 1 when the
// library returned normally.
#include <cstdint>
#include <cstring>

#include "murlin_native/sherpa_c_api.h"

extern "C" {

const SherpaOnnxOfflineRecognizer* murlin_create_offline_recognizer_safe(const SherpaOnnxOfflineRecognizerConfig* config,
                                                                          char** error);
const SherpaOnnxOfflineStream* murlin_create_offline_stream_safe(const SherpaOnnxOfflineRecognizer* recognizer,
                                                                  char** error);
int32_t murlin_accept_waveform_offline_safe(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                            const float* samples, int32_t n, char** error);
int32_t murlin_decode_offline_stream_safe(const SherpaOnnxOfflineRecognizer* recognizer,
                                          const SherpaOnnxOfflineStream* stream, char** error);
const SherpaOnnxOfflineRecognizerResult* murlin_get_offline_stream_result_safe(const SherpaOnnxOfflineStream* stream,
                                                                               char** error);
const SherpaOnnxVoiceActivityDetector* murlin_create_vad_safe(const SherpaOnnxVadModelConfig* config,
                                                               float buffer_size_in_seconds, char** error);
int32_t murlin_vad_accept_waveform_safe(const SherpaOnnxVoiceActivityDetector* vad, const float* samples, int32_t n,
                                        char** error);
const SherpaOnnxSpeechSegment* murlin_vad_front_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error);
int32_t murlin_vad_pop_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error);
int32_t murlin_vad_flush_safe(const SherpaOnnxVoiceActivityDetector* vad, char** error);

// Releases a text stored by one of the wrappers above; null is ignored.
void murlin_free_error_message(char* message);

}  // extern "C"

namespace murlin_native {

// A configuration record followed by zero-filled spare room: if the linked library's record
// were ever longer than ours, it reads zeros ("default") instead of the caller's stack.
template <class Record>
struct PaddedRecord {
  PaddedRecord() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
  Record record;
  unsigned char guard[512];
};

}  // namespace murlin_native
