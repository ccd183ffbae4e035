#pragma once
// Internal to the decoder: receives mono samples at the source rate in pieces and keeps their
// band-limited 16 kHz resampling (one resampler for the whole file), polling cancellation and
// enforcing the length limit between slices of at most about 16384 outputs, so that neither a
// cancel nor the limit waits for a whole input block whatever the source rate.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace transcription::audio_io::detail {

class MonoSink {
 public:
  // `expected_output` (samples at 16 kHz, 0 = unknown) sizes the buffer up front so that a
  // correctly announced file is stored without any reallocation. Errors: the resampler's.
  static Result<std::unique_ptr<MonoSink>> create(std::uint32_t rate, const CancelCheck* cancelled,
                                                  std::optional<std::uint64_t> max_duration_ms,
                                                  std::uint64_t expected_output);

  // Appends mono samples at the source rate. Fails on cancellation or as soon as the output
  // passes the length limit.
  Status push(std::span<const float> mono);
  // Pushes one sample (for readers that produce samples one by one).
  Status push_one(float sample) { return push(std::span<const float>(&sample, 1)); }

  // Ends the stream: flushes the resampler and gives max(floor(inputs * 16000 / rate), 1)
  // samples (an input shorter than one output period still yields one sample).
  Result<std::vector<float>> finish();

  std::uint64_t input_count() const { return input_count_; }
  std::uint32_t rate() const { return rate_; }

 private:
  MonoSink(StreamResampler resampler, const CancelCheck* cancelled, std::optional<std::uint64_t> max_duration_ms,
           std::uint64_t expected_output);
  Status check_limit() const;

  StreamResampler resampler_;
  std::uint32_t rate_;
  const CancelCheck* cancelled_;
  std::optional<std::uint64_t> max_duration_ms_;
  std::uint64_t expected_output_;
  std::vector<float> out_;
  std::uint64_t input_count_ = 0;
  float first_sample_ = 0.0f;
};

}  // namespace transcription::audio_io::detail
