#pragma once
// The speech engine of the application: the shared sherpa-onnx recogniser, the live chunk
// worker, the decoders and the import format gate.
#include "commands/speech_engine.hpp"

namespace commands {

class SherpaSpeechEngine final : public SpeechEngine {
 public:
  Result<std::unique_ptr<LiveTranscription>> start_live(std::uint32_t sample_rate,
                                                       std::shared_ptr<murlin::Emitter> events) override;
  Result<std::string> transcribe_file(const std::filesystem::path& path) override;
  Result<PreparedImport> resolve_import(const std::filesystem::path& path, const CancelCheck& cancelled) override;
  Result<DecodedImport> decode_import(const std::filesystem::path& path, const CancelCheck& cancelled,
                                      std::uint64_t max_duration_ms) override;
  Result<std::string> transcribe_samples(std::span<const float> samples, const CancelCheck& cancelled) override;
};

}  // namespace commands
