// Band-limited conversion of a mono stream to 16 kHz with libswresample.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "transcription/audio_io/audio_io.hpp"

namespace transcription::audio_io {

namespace {

// Input samples handed to libswresample in one call: enough for about 16384 outputs, so that
// even an absurd source rate (1 Hz gives 16 000 outputs per input sample) never makes one
// call produce more than that.
std::size_t slice_for(std::uint32_t rate) {
  // At 48000 Hz this gives 16384 * 48000 / 16000 = 49152 inputs. The product is taken in 64 bits
  // because it passes 32 bits from 262144 Hz up. The result must not be 0, or the loop in push()
  // would not advance.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::uint64_t{16384} * rate / kTargetSampleRate));
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void configure_ffmpeg_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No single allocation of FFmpeg's is allowed past this: a malformed header must not make
    // a demuxer ask for gigabytes (a failed allocation becomes a decoder-limit error).
    av_max_alloc(kFfmpegLargestAllocation);
    av_log_set_level(AV_LOG_QUIET);
  });
}

// Leaves null in the source, so that its destructor does not free the context a second time.
StreamResampler::StreamResampler(StreamResampler&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), rate_(other.rate_) {}

StreamResampler& StreamResampler::operator=(StreamResampler&& other) noexcept {
  if (this != &other) {
    // The context held so far has to go before the pointer is overwritten, or it would leak.
    swr_free(&context_);
    context_ = std::exchange(other.context_, nullptr);
    rate_ = other.rate_;
  }
  return *this;
}

StreamResampler::~StreamResampler() { swr_free(&context_); }

Result<StreamResampler> StreamResampler::create(std::uint32_t source_rate) {
  // The upper bound keeps the cast to int below from turning the rate negative.
  if (source_rate == 0 || source_rate > static_cast<std::uint32_t>(INT_MAX)) {
    return fail("Failed to set up resampling from {} Hz: invalid sample rate", source_rate);
  }
  StreamResampler resampler;
  resampler.rate_ = source_rate;
  // A null context_ marks pass-through: push() then copies its input unchanged and flush() adds
  // nothing.
  if (source_rate == kTargetSampleRate) return resampler;
  configure_ffmpeg_once();
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  int rc = swr_alloc_set_opts2(&resampler.context_, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(kTargetSampleRate),
                               &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(source_rate), 0, nullptr);
  if (rc >= 0) rc = swr_init(resampler.context_);
  // If swr_init fails, the context already allocated is freed by the destructor of the local
  // resampler.
  if (rc < 0) return fail("Failed to set up resampling from {} Hz: {}", source_rate, av_error_text(rc));
  return resampler;
}

// Grows out by the upper bound libswresample gives for this input, lets it write there, then trims
// to the count really written. On failure out returns to its former size. Samples the filter still
// holds back come out in later calls.
Status StreamResampler::convert(const float* input, std::size_t count, std::vector<float>& out) {
  const int in_count = static_cast<int>(count);
  const int room = swr_get_out_samples(context_, in_count);
  if (room < 0) return fail("Failed to resample audio: {}", av_error_text(room));
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(room));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
  const auto* src = reinterpret_cast<const std::uint8_t*>(input);
  // A null source with a count of 0 tells swr_convert to drain its buffered samples.
  const int got = swr_convert(context_, &dst, room, input ? &src : nullptr, in_count);
  if (got < 0) {
    out.resize(before);
    return fail("Failed to resample audio: {}", av_error_text(got));
  }
  out.resize(before + static_cast<std::size_t>(got));
  return {};
}

Status StreamResampler::push(std::span<const float> input, std::vector<float>& out) {
  if (input.empty()) return {};
  if (!context_) {
    out.insert(out.end(), input.begin(), input.end());
    return {};
  }
  const std::size_t slice = slice_for(rate_);
  // The last slice may be shorter. If a slice fails, the output of the slices before it stays in
  // out.
  for (std::size_t at = 0; at < input.size(); at += slice) {
    if (auto done = convert(input.data() + at, std::min(slice, input.size() - at), out); !done) return done;
  }
  return {};
}

Status StreamResampler::flush(std::vector<float>& out) {
  if (!context_) return {};
  // Drains until a round adds no samples, since one call need not empty the resampler.
  for (;;) {
    const std::size_t before = out.size();
    if (auto done = convert(nullptr, 0, out); !done) return done;
    if (out.size() == before) return {};
  }
}

std::size_t StreamResampler::slice_samples() const { return slice_for(rate_); }

}  // namespace transcription::audio_io
