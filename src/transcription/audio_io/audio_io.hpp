#pragma once
// Audio file decoding for the recogniser: any supported file (WAV through our own RIFF reader,
// MP3 / ADTS AAC / M4A through FFmpeg) becomes mono 32-bit float samples at 16 000 Hz.
//
// Decoding streams: every decoded buffer is down-mixed and resampled (band-limited, one
// resampler per file) as it arrives, so the memory held is the 16 kHz output plus one buffer,
// never the whole file at its own rate.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct SwrContext;

namespace transcription::audio_io {

inline constexpr std::uint32_t kTargetSampleRate = 16000;

// Answers true when the work must stop. Borrowed for the call; may be asked any number of times.
using CancelCheck = std::function<bool()>;

struct DecodedAudio {
  std::vector<float> samples;    // mono, 16 000 Hz
  std::uint64_t duration_ms = 0;  // samples / 16, rounded down
};

struct DecodeOptions {
  // When set, decoding stops with audio_too_long_error() as soon as the decoded audio is
  // longer than this many milliseconds (a result of exactly this length passes).
  std::optional<std::uint64_t> max_duration_ms;
};

// A path holding a NUL byte names no file the system can open as given.
inline constexpr const char* kInvalidPathError = "Invalid file path: the path contains a NUL byte";

// Decodes a .wav, .mp3, .m4a or .aac file. The check is polled every 16384 samples while
// reading WAV data and resampling, and before every packet of a compressed file. A path
// holding a NUL byte is refused with kInvalidPathError.
Result<DecodedAudio> load_audio_file_with_metadata_and_cancel(const std::filesystem::path& path,
                                                              const CancelCheck& cancelled,
                                                              const DecodeOptions& options = {});
// The same, never cancelled and without a length limit.
Result<DecodedAudio> load_audio_file_with_metadata(const std::filesystem::path& path);

// Averages each whole frame of `channels` interleaved samples; a trailing partial frame is
// dropped. 0 or 1 channel returns a copy.
std::vector<float> downmix_interleaved_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Band-limited resampling of a whole mono signal to 16 kHz (libswresample, with its filter
// delay flushed at the end): max(floor(len * 16000 / rate), 1) outputs. Empty for a rate of 0
// and when the check answers true (polled before each slice of about 16384 outputs). An empty
// input or a rate of 16000 returns a copy.
std::vector<float> resample_to_target_rate_with_cancel(std::span<const float> input, std::uint32_t rate,
                                                       const CancelCheck& cancelled);
// The same without cancellation.
std::vector<float> resample_to_target_rate(std::span<const float> input, std::uint32_t rate);

// Largest single allocation FFmpeg may make in this process: a malformed header must not make
// a demuxer or the resampler ask for gigabytes.
inline constexpr std::size_t kFfmpegLargestAllocation = std::size_t{256} << 20;
// Sets FFmpeg's process-wide limits (allocation cap, quiet console) once.
void configure_ffmpeg_once();

// One mono stream converted to 16 kHz as it arrives, with a band-limiting filter whose state
// is kept across blocks (a stream is never restarted per block). flush() hands out what the
// filter still holds at the end. At 16 kHz it passes samples through.
//
//   auto resampler = StreamResampler::create(44100);
//   std::vector<float> out;
//   resampler->push(block, out);     // any number of times
//   resampler->flush(out);           // at the end of the stream
class StreamResampler {
 public:
  // Errors: "Failed to set up resampling from {} Hz: {}".
  static Result<StreamResampler> create(std::uint32_t source_rate);
  StreamResampler(StreamResampler&& other) noexcept;
  StreamResampler& operator=(StreamResampler&& other) noexcept;
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;
  ~StreamResampler();

  // Appends the 16 kHz output that `input` yields so far.
  Status push(std::span<const float> input, std::vector<float>& out);
  // Appends the samples still held in the filter's delay.
  Status flush(std::vector<float>& out);
  std::uint32_t source_rate() const { return rate_; }
  // Input samples that yield at most about 16384 outputs (at least 1).
  std::size_t slice_samples() const;

 private:
  StreamResampler() = default;
  Status convert(const float* input, std::size_t count, std::vector<float>& out);
  SwrContext* context_ = nullptr;  // null at 16 kHz
  std::uint32_t rate_ = kTargetSampleRate;
};

// "Imported transcription cancelled."
std::string import_cancelled_error();
// "Audio data in {name} is corrupt or unsupported. {detail}"
std::string corrupt_audio_data_error(const std::filesystem::path& path, std::string_view detail);
// "Unsupported audio codec or container in {name}. {detail}"
std::string unsupported_audio_format_error(const std::filesystem::path& path, std::string_view detail);
// "Imported audio is too long ({:.1} minutes). The current limit is {:.0} minutes."
std::string audio_too_long_error(std::uint64_t duration_ms, std::uint64_t limit_ms);

// ---- Path naming rules shared by the decoder and the import gate ----
// The last normal component of a path: trailing separators and "." components are ignored;
// a path ending in ".." or consisting only of "/" or "." has none.
std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The extension of path_file_name(): the text after its last dot, empty for "name.", none
// when there is no dot or the only dot starts the name (".wav").
std::optional<std::string> path_extension(const std::filesystem::path& path);
bool is_valid_utf8(std::string_view text);
std::string ascii_lowercase(std::string_view text);

}  // namespace transcription::audio_io
