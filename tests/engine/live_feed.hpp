#pragma once
// Runs samples through a live chunk worker the way a recording does: 10 ms device blocks at
// the device rate, then finish().
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/result.hpp"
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

// A recogniser that notes where each piece it is given ends (counted from the recording's
// start) and hands the pieces to `inner`.
inline transcription::BatchRecognizer noting_piece_ends(std::shared_ptr<std::vector<std::size_t>> ends,
                                                        transcription::BatchRecognizer inner) {
  return [ends, inner = std::move(inner)](const std::vector<std::vector<float>>& batch) {
    for (const auto& piece : batch) ends->push_back((ends->empty() ? 0 : ends->back()) + piece.size());
    return inner(batch);
  };
}

// A recogniser that reads every piece as `text`, without recognising it (where only the pieces
// matter).
inline transcription::BatchRecognizer reading_every_piece_as(std::string text) {
  return [text = std::move(text)](const std::vector<std::vector<float>>& batch) {
    return Result<std::vector<std::string>>(std::vector<std::string>(batch.size(), text));
  };
}

// Where the live worker ends its pieces of `samples` (16 kHz), without recognising them.
inline std::vector<std::size_t> live_piece_ends(const std::vector<float>& samples) {
  auto ends = std::make_shared<std::vector<std::size_t>>();
  auto worker = transcription::ChunkedTranscriptionWorker::start_with(
      16000, nullptr, noting_piece_ends(ends, reading_every_piece_as("x")));
  if (!worker) throw std::runtime_error(worker.error());
  feed_in_device_blocks(*worker, samples, 16000);
  std::move(*worker).finish();
  return *ends;
}

// The live transcript of `samples` (16 kHz) through the shared recogniser, and where each piece
// the worker recognised ends, in order (the last one ends at the recording's end when nothing
// was skipped or read twice).
inline std::string live_pieces(const std::vector<float>& samples, std::vector<std::size_t>& ends) {
  auto recorded = std::make_shared<std::vector<std::size_t>>();
  auto worker = transcription::ChunkedTranscriptionWorker::start_with(
      16000, nullptr, noting_piece_ends(recorded, transcription::shared_batch_recognizer()));
  if (!worker) return "start failed: " + worker.error();
  feed_in_device_blocks(*worker, samples, 16000);
  std::string text = std::move(*worker).finish().value_or("(none)");
  ends = *recorded;
  return text;
}

// Runs `samples` (16 kHz) through process_chunked_segments in 10 ms blocks, not final, calling
// `after_block` with the state after each block; it answers false to stop there. Gives how
// many samples were fed, or the first error.
template <typename AfterBlock>
Result<std::size_t> feed_task(transcription::vad_chunker::ChunkTaskState& state, const std::vector<float>& samples,
                              AfterBlock after_block) {
  for (std::size_t from = 0; from < samples.size(); from += 160) {
    const std::size_t to = std::min(samples.size(), from + 160);
    auto done = transcription::vad_chunker::process_chunked_segments(
        state, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  samples.begin() + static_cast<std::ptrdiff_t>(to)),
        16000, false);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!after_block(state)) return to;
  }
  return samples.size();
}

}  // namespace audio_test
