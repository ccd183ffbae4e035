/*
 * Creates the process's shared recogniser and lends it out under a mutex that stops working once a
 * holder is left by an exception. get_sherpa_recognizer goes through the global slot, which runs
 * create_sherpa_recognizer while it is empty; that turns the settings into a native config and
 * wraps the resulting handle in a RecognizerMutex. Callers then take lock(), and the guard's
 * destructor decides whether later locks fail.
 */
#include "transcription/recognizer.hpp"

#include <array>

#include "logging/logger.hpp"
#include "murlin_native/safe_wrappers.h"
#include "transcription/config.hpp"

namespace transcription {

RetryingOnceSlot<SharedRecognizer> SHERPA_RECOGNIZER;

// ---- RecognizerMutex / RecognizerGuard ----

Result<RecognizerGuard> RecognizerMutex::lock() {
  std::unique_lock lock(mutex_);
  // Checked only once the mutex is held, so a caller that was waiting while the holder failed sees
  // the flag too. The early return releases the mutex through the local lock.
  if (poisoned_.load(std::memory_order_acquire)) return fail("Sherpa recognizer lock poisoned");
  return RecognizerGuard(this, std::move(lock));
}

// The exception count at the start is the baseline: a guard made during unwinding starts at 1 and
// ends normally at 1, while a new exception through its scope makes it 2.
RecognizerGuard::RecognizerGuard(RecognizerMutex* owner, std::unique_lock<std::mutex> lock) noexcept
    : owner_(owner), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

// The source's lock owns nothing after the move, so its destructor cannot set the flag.
RecognizerGuard::RecognizerGuard(RecognizerGuard&& other) noexcept
    : owner_(other.owner_), lock_(std::move(other.lock_)), uncaught_at_start_(other.uncaught_at_start_) {}

RecognizerGuard::~RecognizerGuard() {
  // A guard left by an exception marks the recogniser as abandoned.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    // Runs before lock_ is destroyed, so the flag is set while the mutex is still held.
    owner_->poisoned_.store(true, std::memory_order_release);
  }
}

// ---- creation ----

Result<SharedRecognizer> create_sherpa_recognizer() {
  const TranscriptionConfig config = TranscriptionConfig::from_env();
  auto settings = get_recognizer_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));

  auto log = logging::get("murlin::transcription");
  log->info("Initializing Sherpa recognizer...");

  // A named local because sources keeps its address.
  const std::string provider_text = settings->provider.value_or("cpu");
  // In this order: provider, encoder, decoder, joiner, model type, modeling unit, BPE
  // vocabulary, hotwords file, tokens, decoding method.
  const std::array<const std::string*, 10> sources{
      &provider_text,          &settings->encoder,       &settings->decoder,   &settings->joiner,
      &settings->model_type,   &settings->modeling_unit, &settings->bpe_vocab, &settings->hotwords_file,
      &settings->tokens,       &settings->decoding_method};
  // Owns the characters the native config points to, so it must outlive the create call.
  std::array<std::string, 10> texts;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto text = safe_sherpa::cstring_from_str(*sources[i]);
    if (!text) return fail("Failed to create Sherpa recognizer: {}", text.error());
    texts[i] = std::move(*text);
  }
  // Names bind by position; a swap against sources would still compile.
  const auto& [provider, encoder, decoder, joiner, model_type, modeling_unit, bpe_vocab, hotwords_file, tokens,
               decoding_method] = texts;

  murlin_native::PaddedRecord<SherpaOnnxOfflineRecognizerConfig> padded;
  SherpaOnnxOfflineRecognizerConfig& native = padded.record;
  native.feat_config.sample_rate = settings->sample_rate;
  native.feat_config.feature_dim = settings->feature_dim;
  native.model_config.transducer.encoder = encoder.c_str();
  native.model_config.transducer.decoder = decoder.c_str();
  native.model_config.transducer.joiner = joiner.c_str();
  native.model_config.tokens = tokens.c_str();
  native.model_config.num_threads = settings->num_threads;
  native.model_config.debug = settings->debug ? 1 : 0;
  native.model_config.provider = provider.c_str();
  native.model_config.model_type = model_type.c_str();
  native.model_config.modeling_unit = modeling_unit.c_str();
  native.model_config.bpe_vocab = bpe_vocab.c_str();
  native.decoding_method = decoding_method.c_str();
  native.max_active_paths = 0;
  native.hotwords_file = hotwords_file.c_str();
  native.hotwords_score = settings->hotwords_score;
  native.blank_penalty = settings->blank_penalty;

  char* error = nullptr;
  const SherpaOnnxOfflineRecognizer* handle = murlin_create_offline_recognizer_safe(&native, &error);
  if (handle == nullptr) {
    return fail("Failed to create Sherpa recognizer: {}",
                safe_sherpa::take_error_message(error, "SherpaOnnxCreateOfflineRecognizer failed"));
  }
  log->info("Sherpa recognizer initialized successfully");
  return std::make_shared<RecognizerMutex>(safe_sherpa::SafeOfflineRecognizer(handle));
}

// After a failure the next call reads the environment again; after a success, later changes have
// no effect.
Result<SharedRecognizer> get_sherpa_recognizer() { return SHERPA_RECOGNIZER.get_or_init(create_sherpa_recognizer); }

// Still false while a creation is running.
bool is_sherpa_ready() { return SHERPA_RECOGNIZER.is_filled(); }

}  // namespace transcription
