/*
 * Gives the program the types and calls through which it drives the speech library. A recogniser
 * built from nested configuration records turns a stream of samples into a text, and a voice
 * activity detector cuts a running signal into queued speech segments. Recognition goes in the
 * order create recogniser, create stream, accept samples, decode, get result. Detection creates a
 * detector, feeds it samples and takes segments with front and pop while any are queued, with a
 * flush at the end of the signal. Handles, results and segments go back through the library's
 * matching destroy call.
 */
#pragma once
// Our own declarations of the sherpa-onnx 1.13.8 C interface (the release ships no header).
// The record layouts must match the linked library exactly; the size checks below catch a
// library upgrade that changes them. Every record is zero-filled before use: the library
// reads 0 / NULL as "use the default".
#include <cstdint>

extern "C" {

// Incomplete types, so callers can hold only pointers to them. The const on those pointers does
// not promise an unchanged object: accept, decode and pop alter its state all the same.
typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;
typedef struct SherpaOnnxOfflineStream SherpaOnnxOfflineStream;
typedef struct SherpaOnnxVoiceActivityDetector SherpaOnnxVoiceActivityDetector;

typedef struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
} SherpaOnnxFeatureConfig;

typedef struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
} SherpaOnnxOfflineTransducerModelConfig;

typedef struct SherpaOnnxOfflineParaformerModelConfig { const char* model; } SherpaOnnxOfflineParaformerModelConfig;
typedef struct SherpaOnnxOfflineNemoEncDecCtcModelConfig { const char* model; } SherpaOnnxOfflineNemoEncDecCtcModelConfig;

// Four pointers and three 32-bit members make 44 bytes, which alignment rounds up to 48.
typedef struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
} SherpaOnnxOfflineWhisperModelConfig;

typedef struct SherpaOnnxOfflineTdnnModelConfig { const char* model; } SherpaOnnxOfflineTdnnModelConfig;

typedef struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
} SherpaOnnxOfflineSenseVoiceModelConfig;

typedef struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
} SherpaOnnxOfflineMoonshineModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
} SherpaOnnxOfflineFireRedAsrModelConfig;

// A struct of one pointer is laid out like that pointer, so this type can stand for several
// library records that hold just a model path.
typedef struct SherpaOnnxOfflineSingleModelConfig { const char* model; } SherpaOnnxOfflineSingleModelConfig;

typedef struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
} SherpaOnnxOfflineCanaryModelConfig;

// The order of members fixes their offsets: the four 32-bit members after the six pointers fill
// bytes 48 to 63, language is at 64, itn at 72 and, after 4 bytes of padding, hotwords at 80.
// Grouping the pointers together would shift what the library reads.
typedef struct SherpaOnnxOfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
} SherpaOnnxOfflineFunAsrNanoModelConfig;

// The five 32-bit members end at byte 52, so 4 bytes of padding put hotwords at 56 and the record
// takes 64.
typedef struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
} SherpaOnnxOfflineQwen3AsrModelConfig;

typedef struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
} SherpaOnnxOfflineCohereTranscribeModelConfig;

// Two members of the same type can be swapped without changing the size, so the size check would
// still pass while the library read one model's path as another's. A new member must go exactly
// where the library has it.
typedef struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineSingleModelConfig dolphin;
  SherpaOnnxOfflineSingleModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineSingleModelConfig wenet_ctc;
  SherpaOnnxOfflineSingleModelConfig omnilingual;
  SherpaOnnxOfflineSingleModelConfig medasr;
  SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
  SherpaOnnxOfflineSingleModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
} SherpaOnnxOfflineModelConfig;

typedef struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
} SherpaOnnxOfflineLMConfig;

typedef struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
} SherpaOnnxHomophoneReplacerConfig;

typedef struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOfflineRecognizerConfig;

// Read only; `text` is the one member we use, the rest stays opaque.
typedef struct SherpaOnnxOfflineRecognizerResult {
  // Read at offset 0, so it must stay the first member. The library's record may be longer than
  // this one: use it through the library's pointer and never copy it by value.
  const char* text;
} SherpaOnnxOfflineRecognizerResult;

typedef struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxSileroVadModelConfig;

// One layout serves both detectors. If the library changes either record, this alias has to become
// a struct of its own.
typedef SherpaOnnxSileroVadModelConfig SherpaOnnxTenVadModelConfig;

typedef struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
} SherpaOnnxVadModelConfig;

// start is a sample index, not a time: at 16000 Hz, 32000 means 2 seconds. samples holds n values
// and belongs to the segment, so copy what is needed before destroying it.
typedef struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
} SherpaOnnxSpeechSegment;

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// Give a stream its whole audio in one call, before decoding it.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result);

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                              float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
// Takes no sample rate: the samples must already be at the sample_rate of the detector's
// configuration.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n);
// Nonzero when no finished segment is queued; test it before front or pop.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad);
// Leaves the segment in the queue, so a loop must also call pop to move on. The returned segment
// still needs its own destroy call.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
// Closes speech still in progress when the signal ends. This can queue one more segment, so drain
// the queue again afterwards.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
const char* SherpaOnnxGetVersionStr(void);

}  // extern "C"

// With 8-byte pointers: 504 for the model record, 8 for features, 16 for the language model, 24
// for hr and 56 for the seven other members, three of which carry 4 bytes of padding.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608,
              "SherpaOnnxOfflineRecognizerConfig no longer matches the linked sherpa-onnx release");
// Each detector record takes 32 bytes (28 plus padding); the rate and thread count add 8, provider
// 8, and debug with its padding 8.
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88,
              "SherpaOnnxVadModelConfig no longer matches the linked sherpa-onnx release");
