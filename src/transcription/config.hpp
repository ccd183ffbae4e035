#pragma once
// Tuning values of the speech engine, read afresh from the environment by every operation, and
// the recogniser settings built from them and the model files.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace transcription {

struct TranscriptionConfig {
  float max_chunk_secs = 15.0f;    // QUENBY_MAX_CHUNK_SECS
  // At 0.05 s the detector closed segments inside words (a short dip of its score): a quarter
  // second keeps words whole, as the detector's own examples do (0.25-0.5 s).
  float min_silence_secs = 0.25f;  // QUENBY_MIN_SILENCE_SECS
  float min_speech_secs = 0.1f;    // QUENBY_MIN_SPEECH_SECS
  float vad_threshold = 0.5f;      // QUENBY_VAD_THRESHOLD
  float vad_buffer_secs = 5.0f;    // QUENBY_VAD_BUFFER_SECS
  int32_t num_threads = 1;         // QUENBY_NUM_THREADS; from_env defaults it to the processor count
  bool num_threads_set = false;    // num_threads came from QUENBY_NUM_THREADS

  // Never fails: absent or unparseable variables keep their defaults.
  static TranscriptionConfig from_env();

  // Chunk length L in samples at 16 kHz: max_chunk_secs x 16000, rounded, at least 1
  // (240 000 by default).
  std::size_t chunk_length_samples() const;
};

// Strict parsers behind from_env (no white space, no locale): exposed for tests.
std::optional<float> parse_env_float(std::string_view text);
std::optional<int32_t> parse_env_int(std::string_view text);
// Threads the operating system lets this process run in parallel (1 when it cannot be told).
int32_t available_parallelism();

// The recogniser configuration (names follow the C interface's fields).
struct RecognizerSettings {
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  int32_t num_threads = 1;
  int32_t sample_rate = 16000;
  int32_t feature_dim = 80;
  std::string model_type = "nemo_transducer";
  std::string decoding_method = "greedy_search";
  std::string hotwords_file;
  float hotwords_score = 0.0f;
  std::string modeling_unit;
  std::string bpe_vocab;
  float blank_penalty = 0.0f;
  bool debug = false;
  std::optional<std::string> provider;  // absent: "cpu"
};

// Finds the model files (transcription::models::ensure_model_files) and fills the settings.
// Lookup errors such as "MODELS_NEED_DOWNLOAD" are returned unchanged.
Result<RecognizerSettings> get_recognizer_config(const TranscriptionConfig& config);

}  // namespace transcription
