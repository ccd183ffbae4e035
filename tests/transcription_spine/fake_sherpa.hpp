#pragma once
// Control panel of the fake sherpa-onnx C library (fake_sherpa.cpp): a shared library with the
// same C symbols, whose calls succeed, throw or return null on demand and which tracks every
// native object it hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_sherpa {

enum class Op { CreateRecognizer, CreateStream, AcceptWaveform, Decode, GetResult, CreateVad, VadAccept, VadFront,
                VadPop, VadFlush };
enum class Mode { Ok, ThrowText, ThrowNonStandard, ReturnNull };

struct RecognizerConfigSeen {
  int32_t sample_rate = 0, feature_dim = 0, num_threads = 0, debug = -1, max_active_paths = -1;
  std::optional<std::string> encoder, decoder, joiner, tokens, provider, model_type, modeling_unit, bpe_vocab,
      decoding_method, hotwords_file, rule_fsts, rule_fars, lm_model, paraformer, whisper_encoder;
  float hotwords_score = -1, blank_penalty = -1;
};

struct VadConfigSeen {
  std::optional<std::string> model, provider, ten_vad_model;
  float threshold = 0, min_silence_duration = 0, min_speech_duration = 0, max_speech_duration = 0;
  int32_t window_size = 0, sample_rate = 0, num_threads = 0, debug = -1;
  float buffer_seconds = 0;
};

void reset();
// How the next calls of `op` behave (until changed); `text` is the exception's what().
void set(Op op, Mode mode, std::string text = "");

// Objects handed out and not yet destroyed.
int live_objects();
// Destroy calls for pointers that were never handed out or were already destroyed.
int bad_destroys();
// How often `op` was called.
int calls(Op op);

RecognizerConfigSeen last_recognizer_config();
VadConfigSeen last_vad_config();
int32_t last_accept_count();
int32_t last_accept_rate();

// What the next result / segment holds. A null result text is kept as null.
void set_result_text(std::optional<std::string> text);
void set_segment(int32_t start, std::vector<float> samples);
void set_vad_empty(int32_t value);

}  // namespace fake_sherpa
