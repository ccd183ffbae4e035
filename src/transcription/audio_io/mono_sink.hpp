#pragma once
// Internal to the decoder: receives mono samples at the source rate in pieces and keeps their
// 16 kHz index-hold resampling, polling cancellation and enforcing the length limit.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace transcription::audio_io::detail {

class MonoSink {
 public:
  // `expected_output` (samples at 16 kHz, 0 = unknown) sizes the buffer up front so that a
  // correctly announced file is stored without any reallocation.
  MonoSink(std::uint32_t rate, const CancelCheck* cancelled, std::optional<std::uint64_t> max_duration_ms,
           std::uint64_t expected_output);

  // Appends mono samples at the source rate. Fails on cancellation or when the output passes
  // the length limit.
  Status push(std::span<const float> mono);
  // Pushes one sample (for readers that produce samples one by one).
  Status push_one(float sample) { return push(std::span<const float>(&sample, 1)); }

  // Ends the stream: an input shorter than one output period still yields one sample.
  Result<std::vector<float>> finish();

  std::uint64_t input_count() const { return input_count_; }
  std::uint32_t rate() const { return rate_; }

 private:
  Status check_limit();
  // Outputs that the input seen so far is certain to produce.
  std::uint64_t settled_output() const;

  std::uint32_t rate_;
  const CancelCheck* cancelled_;
  std::optional<std::uint64_t> max_duration_ms_;
  std::uint64_t expected_output_;
  std::vector<float> out_;
  std::uint64_t input_count_ = 0;
  float first_sample_ = 0.0f;
  // Source index of the next output: step_ whole samples plus rem_step_/16000 per output.
  std::uint64_t next_src_ = 0;
  std::uint32_t rem_ = 0;
  std::uint32_t step_ = 0;
  std::uint32_t rem_step_ = 0;
};

}  // namespace transcription::audio_io::detail
