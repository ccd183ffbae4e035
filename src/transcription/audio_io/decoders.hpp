/*
 * Carries one decode job from the entry point to either reader, and the finished samples back.
 */
#pragma once
// Internal to the decoder: the two readers behind load_audio_file_with_metadata_and_cancel.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace transcription::audio_io::detail {

// Holds references only, so the path, check and options must outlive the reader's call.
struct DecodeRequest {
  const std::filesystem::path& path;
  const CancelCheck& cancelled;
  const DecodeOptions& options;
};

struct StreamedAudio {
  std::vector<float> samples;  // mono, 16 kHz
  // The rate before resampling, which the entry point compares with 16 kHz for its log.
  std::uint32_t source_rate = 0;
};

inline constexpr const char* kLogTarget = "murlin::transcription::audio_io";

Result<StreamedAudio> decode_wav(const DecodeRequest& request);
Result<StreamedAudio> decode_compressed(const DecodeRequest& request);

}  // namespace transcription::audio_io::detail
