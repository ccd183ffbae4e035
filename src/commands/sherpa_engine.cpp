/*
 * Connects the SpeechEngine interface to the transcription functions, turning their results into
 * the types that callers of the interface see. Errors pass through with their text unchanged. The
 * engine object has no state of its own: a live recording's state sits in the returned
 * ChunkedLive, and an import's state in the cleanup function handed back with it.
 */
#include "commands/sherpa_engine.hpp"

#include "transcription/audio_io/audio_io.hpp"
#include "transcription/chunk_worker.hpp"
#include "transcription/format_adapter.hpp"
#include "transcription/transcribe.hpp"

namespace commands {
namespace {

// Holds the worker in an optional because finishing consumes it. Once finish() has run, later
// blocks are dropped and another finish() gives no transcript.
class ChunkedLive final : public LiveTranscription {
 public:
  explicit ChunkedLive(transcription::ChunkedTranscriptionWorker worker) : worker_(std::move(worker)) {}
  void send_audio(std::vector<float> samples, std::uint32_t sample_rate) override {
    if (worker_) worker_->send_audio(std::move(samples), sample_rate);
  }
  std::optional<std::string> finish() override {
    if (!worker_) return std::nullopt;
    // The worker is moved out and the member emptied before the call, since finish() runs on an
    // rvalue and a moved-from optional would still count as holding a worker.
    auto worker = std::move(*worker_);
    worker_.reset();
    return std::move(worker).finish();
  }

 private:
  std::optional<transcription::ChunkedTranscriptionWorker> worker_;
};

}  // namespace

Result<std::unique_ptr<LiveTranscription>> SherpaSpeechEngine::start_live(std::uint32_t sample_rate,
                                                                         std::shared_ptr<murlin::Emitter> events) {
  auto worker = transcription::ChunkedTranscriptionWorker::start(sample_rate, std::move(events));
  if (!worker) return std::unexpected(worker.error());
  return std::make_unique<ChunkedLive>(std::move(*worker));
}

Result<std::string> SherpaSpeechEngine::transcribe_file(const std::filesystem::path& path) {
  return transcription::transcribe_audio(path);
}

Result<PreparedImport> SherpaSpeechEngine::resolve_import(const std::filesystem::path& path,
                                                          const CancelCheck& cancelled) {
  auto prepared = transcription::format_adapter::resolve_import_audio_with_cancel(path, cancelled);
  if (!prepared) return std::unexpected(prepared.error());
  // std::function needs a copyable callable, so the prepared audio goes behind a shared pointer.
  // It lives until the last copy of the cleanup function is gone.
  auto shared = std::make_shared<transcription::format_adapter::PreparedImportAudio>(std::move(*prepared));
  // The path is copied, not moved, so the object that cleanup_artifacts() runs on stays whole.
  return PreparedImport{shared->source_path, [shared] { return shared->cleanup_artifacts(); }};
}

Result<DecodedImport> SherpaSpeechEngine::decode_import(const std::filesystem::path& path, const CancelCheck& cancelled,
                                                        std::uint64_t max_duration_ms) {
  transcription::audio_io::DecodeOptions options;
  options.max_duration_ms = max_duration_ms;
  auto decoded = transcription::audio_io::load_audio_file_with_metadata_and_cancel(path, cancelled, options);
  if (!decoded) return std::unexpected(decoded.error());
  return DecodedImport{std::move(decoded->samples), decoded->duration_ms};
}

Result<std::string> SherpaSpeechEngine::transcribe_samples(std::span<const float> samples,
                                                           const CancelCheck& cancelled) {
  return transcription::transcribe_samples_in_chunks_with_cancel(samples, cancelled);
}

}  // namespace commands
