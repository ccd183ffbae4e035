#pragma once
// A live dictation run through the worker's own task, block by block as a recording arrives,
// with what a user sees noted on the way: the partial texts, where each piece ends and how far
// the recording had gone when it was cut, and the audio still waiting to be recognised at any
// moment (what a stop there would have left to recognise). And where an import's piece border
// falls in a pause of a room.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/live_feed.hpp"
#include "engine/speech_audio.hpp"
#include "support/noise_rooms.hpp"
#include "support/recording_emitter.hpp"
#include "support/tone_audio.hpp"
#include "transcription/chunk_worker.hpp"
#include "transcription/config.hpp"
#include "transcription/piece_borders.hpp"

namespace audio_test {

struct PieceCut {
  std::size_t end = 0;      // where the piece ends in the recording
  std::size_t made_at = 0;  // how much of the recording had arrived when it was cut
};

struct LiveTrace {
  std::string text;                   // the transcript, "(none)" when blank
  std::vector<std::string> partials;  // the text of each "transcription-partial", in order
  std::vector<PieceCut> cuts;         // every piece, the final one included
  std::vector<std::size_t> waiting;   // samples not yet recognised after each 10 ms block
};

// Runs `samples` (16 kHz) through a live task with the shared recogniser, in 10 ms blocks,
// then the final block.
inline LiveTrace trace_live(const std::vector<float>& samples) {
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  auto cuts = std::make_shared<std::vector<PieceCut>>();
  // The task, once it exists: when pieces are recognised, what it still holds starts where
  // the last of them ends, so it tells how much of the recording had arrived.
  auto task = std::make_shared<const transcription::vad_chunker::ChunkTaskState*>(nullptr);
  transcription::BatchRecognizer inner = transcription::shared_batch_recognizer();
  transcription::BatchRecognizer noting = [=](const std::vector<std::vector<float>>& batch) {
    const auto& chunker = (*task)->chunker;
    const std::size_t arrived = chunker.buffer_start + chunker.buffer.size();
    for (const auto& piece : batch) cuts->push_back({(cuts->empty() ? 0 : cuts->back().end) + piece.size(), arrived});
    return inner(batch);
  };
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, transcription::TranscriptionConfig::from_env());
  if (!chunker) throw std::runtime_error(chunker.error());
  transcription::vad_chunker::ChunkTaskState state{std::move(*chunker), noting, events, {}, 16000};
  *task = &state;
  LiveTrace trace;
  trace.waiting.reserve(samples.size() / 160 + 1);
  auto fed = feed_task(state, samples, [&](const auto& after) {
    trace.waiting.push_back(after.chunker.buffer.size());
    return true;
  });
  if (!fed) throw std::runtime_error(fed.error());
  if (auto done = transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true); !done)
    throw std::runtime_error(done.error());
  trace.text = state.transcript.empty() ? "(none)" : state.transcript;
  for (const auto& event : events->named("transcription-partial")) trace.partials.push_back(event.payload["text"]);
  trace.cuts = *cuts;
  return trace;
}

// What a user saw of a dictation whose utterances are known (make_trailing_tone_dictation*)
// and sound after `shift` samples of something else.
struct RoomScore {
  bool exact = false;              // the transcript is the dictation's text
  std::size_t partials = 0;        // partial texts shown
  std::size_t own = 0;             // utterances shown as a partial text of their own
  std::vector<double> delays;      // per utterance cut before the stop: seconds from its end to its cut
  std::size_t cuts_inside = 0;     // pieces ending inside an utterance
  std::vector<double> left;        // seconds waiting to be recognised at each stop point
};

inline RoomScore score_trace(const LiveTrace& trace, const Dictation& dictation, std::size_t shift,
                             std::size_t stop_points = 24) {
  RoomScore score;
  score.exact = trace.text == dictation.expected;
  score.partials = trace.partials.size();
  for (const auto& utterance : dictation.utterances)
    if (std::find(trace.partials.begin(), trace.partials.end(), utterance) != trace.partials.end()) ++score.own;
  const std::size_t total = trace.waiting.size() * 160;
  for (const auto& [begin, end] : dictation.spans) {
    const std::size_t from = begin + shift, to = end + shift;
    for (std::size_t k = 0; k + 1 < trace.cuts.size(); ++k)
      if (trace.cuts[k].end > from && trace.cuts[k].end < to) ++score.cuts_inside;
    const auto cut = std::find_if(trace.cuts.begin(), trace.cuts.end(), [&](const PieceCut& c) { return c.end >= to; });
    if (cut != trace.cuts.end() && cut + 1 != trace.cuts.end())
      score.delays.push_back(static_cast<double>(cut->made_at - to) / 16000.0);
  }
  for (std::size_t k = 0; k < stop_points && !trace.waiting.empty(); ++k) {
    const std::size_t at = (2 * k + 1) * total / (2 * stop_points) / 160;
    score.left.push_back(static_cast<double>(trace.waiting[std::min(at, trace.waiting.size() - 1)]) / 16000.0);
  }
  return score;
}

// How far (in ms) each import piece border lies from the nearer sound, where a 0.5 s pause
// between loud letters lies within the last 2 s before the 15 s border, all in `room` at
// `rms`: five places of the pause, six noises each, in increasing order (-1 for a border
// outside the pause).
inline std::vector<double> border_distances_in_a_pause(testing_support::Room room, float rms) {
  testing_support::ToneStyle style;
  style.edge_ms = 0;
  std::string text;
  for (int i = 0; i < 120; ++i) text.push_back(static_cast<char>('a' + i % 26));
  const auto letters = testing_support::tone_samples(text, style);
  // Where a letter ends, at or after `at`; where the second letter begins.
  const auto letter_end = [&](std::size_t at) {
    while (!(letters[at - 1] != 0.0f && letters[at] == 0.0f)) ++at;
    return at;
  };
  std::size_t second = 101;
  while (!(letters[second - 1] == 0.0f && letters[second] != 0.0f)) ++second;
  std::vector<double> distances;
  for (double pause_at : {13.3, 13.55, 13.8, 14.05, 14.3}) {
    const auto from = static_cast<std::size_t>(pause_at * 16000), to = from + 8000;
    std::vector<float> samples(17 * 16000, 0.0f);
    const std::size_t end = letter_end(from);
    std::copy(letters.begin() + static_cast<std::ptrdiff_t>(end - from), letters.begin() + static_cast<std::ptrdiff_t>(end),
              samples.begin());
    for (std::size_t i = to; i < samples.size(); ++i) samples[i] = letters[second + i - to];
    for (unsigned seed = 1; seed <= 6; ++seed) {
      const std::size_t border = transcription::full_piece_end(testing_support::in_room(samples, room, rms, seed), 240000);
      distances.push_back(border < from || border > to ? -1.0
                                                       : static_cast<double>(std::min(border - from, to - border)) / 16.0);
    }
  }
  std::sort(distances.begin(), distances.end());
  return distances;
}

}  // namespace audio_test
