#pragma once
// Runs samples through a live chunk worker the way a recording does: 10 ms device blocks at
// the device rate, then finish().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_emitter.hpp"
#include "transcription/chunk_worker.hpp"

namespace audio_test {

// Sends `samples` (mono, at `rate`) in 10 ms blocks (block k holds samples
// [floor(k * rate / 100), floor((k + 1) * rate / 100)), so 22.05 kHz alternates 220 and 221).
inline void feed_in_device_blocks(transcription::ChunkedTranscriptionWorker& worker, const std::vector<float>& samples,
                                  std::uint32_t rate) {
  std::size_t from = 0;
  for (std::uint64_t k = 1; from < samples.size(); ++k) {
    const std::size_t to = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(k * rate / 100));
    worker.send_audio(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                         samples.begin() + static_cast<std::ptrdiff_t>(to)),
                      rate);
    from = to;
  }
}

// The live transcript of `samples`, "(none)" when the worker gives none, or the start error.
// Its events go to `emitter` when one is given.
inline std::string live_transcript(const std::vector<float>& samples, std::uint32_t rate,
                                   std::shared_ptr<murlin::Emitter> emitter = nullptr) {
  auto worker = transcription::ChunkedTranscriptionWorker::start(rate, std::move(emitter));
  if (!worker) return "start failed: " + worker.error();
  feed_in_device_blocks(*worker, samples, rate);
  return std::move(*worker).finish().value_or("(none)");
}

// What a live recording of `samples` showed: its transcript (as live_transcript) and the text
// of each "transcription-partial", in order.
struct LiveRun {
  std::string text;
  std::vector<std::string> partials;
};
inline LiveRun live_run(const std::vector<float>& samples, std::uint32_t rate) {
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  LiveRun run{live_transcript(samples, rate, events), {}};
  for (const auto& event : events->named("transcription-partial")) run.partials.push_back(event.payload["text"]);
  return run;
}

}  // namespace audio_test
