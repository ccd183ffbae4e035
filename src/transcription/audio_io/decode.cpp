// Entry point of audio file decoding: picks the reader by extension and finishes the result.
#include <new>
#include <stdexcept>

#include "logging/logger.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/audio_io/decoders.hpp"

namespace transcription::audio_io {

// Refuses by name before any file is opened. The extension only chooses between the two readers:
// the compressed one detects the container from the content, so AAC data named .mp3 still decodes.
Result<DecodedAudio> load_audio_file_with_metadata_and_cancel(const std::filesystem::path& path,
                                                              const CancelCheck& cancelled,
                                                              const DecodeOptions& options) {
  // The file is opened through a C string, which would end at the NUL and name a different file.
  if (path.native().find('\0') != std::string::npos) return fail(std::string(kInvalidPathError));
  auto extension = path_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return fail("Unable to determine the audio file type");
  const std::string ext = ascii_lowercase(*extension);
  const bool wav = ext == "wav";
  if (!wav && ext != "mp3" && ext != "m4a" && ext != "aac") {
    return fail("Unsupported audio file type .{}. Supported import types are .wav, .mp3, .m4a, and .aac.", ext);
  }

  Result<detail::StreamedAudio> streamed;
  try {
    const detail::DecodeRequest request{path, cancelled, options};
    streamed = wav ? detail::decode_wav(request) : detail::decode_compressed(request);
  } catch (const std::bad_alloc&) {
    // This handler and the next must stay ahead of the std::exception one, which would also catch
    // both types and give the generic text. The FFmpeg reader throws bad_alloc itself when a
    // library allocation returns null.
    return fail("Not enough memory to decode the audio file");
  } catch (const std::length_error&) {
    return fail("Not enough memory to decode the audio file");
  } catch (const std::exception& e) {
    return fail("Failed to decode audio file: {}", e.what());
  }
  if (!streamed) return std::unexpected(std::move(streamed.error()));

  auto log = logging::get(detail::kLogTarget);
  if (streamed->source_rate != kTargetSampleRate) {
    log->warn("Resampling from {}Hz to {}Hz", streamed->source_rate, kTargetSampleRate);
  }
  DecodedAudio decoded;
  decoded.samples = std::move(streamed->samples);
  // Counted on the moved-to vector, as the source has given up its samples; 40007 samples give
  // 2500 ms.
  decoded.duration_ms = decoded.samples.size() / 16;
  log->info("Loaded {} samples ({} seconds)", decoded.samples.size(),
            static_cast<float>(decoded.samples.size()) / static_cast<float>(kTargetSampleRate));
  return decoded;
}

Result<DecodedAudio> load_audio_file_with_metadata(const std::filesystem::path& path) {
  static const CancelCheck never = [] { return false; };
  return load_audio_file_with_metadata_and_cancel(path, never);
}

}  // namespace transcription::audio_io
