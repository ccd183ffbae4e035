#include "transcription/chunk_worker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <thread>

#include "logging/logger.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/piece_borders.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/transcribe.hpp"

namespace transcription {

namespace {

constexpr const char* kLogTarget = "murlin::transcription";
constexpr float kQuietLevel = 0.01f;
// How far the search for a cut after a closed segment goes on past the point the detector had
// reached when it closed it (0.25 s at 16 kHz). The detector closes a segment once its score
// has stayed low for the minimum silence, but a sound it does not count as speech (a trailing
// consonant, a breath, a tone) may still be going on in that silence: searched alone, the
// quiet gap before such a sound can be quieter than the short silence after it, and the cut
// would land before it, or (where only a pause may be cut) no cut would be found at all. With
// this much more, a quiet stretch after the sound is in the search.
constexpr std::uint64_t kPastReach = 4000;
// Where such a sound outlasts the search (the detector can close a segment half a second before
// a trailing sound ends), the search goes on by kPastReach at a time until it finds a pause, up
// to this far (2 s) from the segment's end, unless the detector has heard speech since it
// closed the segment: then a next word has begun, and a quiet gap after its start is no pause
// after this segment. The detector tells speech only some windows after it began, so that is
// known once it has been fed kPastReach past the search.
constexpr std::uint64_t kSearchMost = 32000;

// When the quietest stretch of a search is a pause. The detector also closes segments in sound
// it does not count as speech (a run of tones, music) and where its score dips inside quiet
// speech; a pause is quieter than the segment's own sound by half (6 dB) and at most a quarter
// (2 dB) louder than the recording's background, or, where the background is digital silence,
// below -60 dBFS. A stretch at the background's level (at most 5 % over it: the quietest
// stretch of a pause lies about there) is a pause. One a little louder may also be quiet speech
// the detector's score dips in: it is a pause only when the detector hears no speech until
// kPastReach past the cut it gives (inside an utterance speech comes back sooner), however far
// the detector's search went on after it.
constexpr double kBelowSound = 0.5;
constexpr double kAtBackground = 1.05;
constexpr double kAboveBackground = 1.25;
constexpr double kSilence = 0.001;

enum class Quiet { Sound, Pause, PauseWithoutSpeech };

Quiet judge_quiet(double stretch_rms, double sound_rms, double background_rms) {
  if (!(stretch_rms < kBelowSound * sound_rms)) return Quiet::Sound;
  if (stretch_rms < std::max(kSilence, kAtBackground * background_rms)) return Quiet::Pause;
  if (stretch_rms < kAboveBackground * background_rms) return Quiet::PauseWithoutSpeech;
  return Quiet::Sound;
}

// True when every one of the last `count` samples is quieter than the flush level (NaN
// samples are ignored).
bool quiet_tail(const std::vector<float>& block, std::uint64_t count) {
  float peak = 0.0f;
  for (std::size_t i = block.size() - static_cast<std::size_t>(count); i < block.size(); ++i) {
    const float level = std::fabs(block[i]);
    if (!std::isnan(level) && level > peak) peak = level;
  }
  return peak < kQuietLevel;
}

// The worker thread's body; returns the transcript, or none.
std::optional<std::string> run_task(std::shared_ptr<runtime::UnboundedChannel<ChunkedMessage>> channel,
                                    TranscriptionConfig config, std::uint32_t start_rate,
                                    std::shared_ptr<murlin::Emitter> emitter, BatchRecognizer recognize) {
  auto log = logging::get(kLogTarget);
  auto chunker = vad_chunker::VadChunker::create(16000, config);
  if (!chunker) {
    log->warn("Chunked VAD initialisation failed: {}", chunker.error());
    channel->close();  // later blocks are dropped at the sender
    return std::nullopt;
  }
  vad_chunker::ChunkTaskState state{std::move(*chunker), std::move(recognize), std::move(emitter), {}, start_rate};
  bool batch_failed = false;
  while (auto message = channel->recv()) {
    if (message->kind == ChunkedMessage::Kind::Audio) {
      if (auto done = vad_chunker::process_chunked_segments(state, std::move(message->samples), message->sample_rate,
                                                            false);
          !done) {
        log->error("Chunked transcription error: {}", done.error());
        batch_failed = true;
      }
      continue;
    }
    if (auto done = vad_chunker::process_chunked_segments(state, {}, state.start_rate, true); !done) {
      log->error("Chunked transcription finalisation error: {}", done.error());
      batch_failed = true;
    }
    break;
  }
  channel->close();
  // Speech of a failed batch is missing from the transcript: give none, so that the stop
  // transcribes the whole recording rather than keep a transcript with a hole in it.
  if (batch_failed) return std::nullopt;
  if (trim_unicode_whitespace(state.transcript).empty()) return std::nullopt;
  return std::move(state.transcript);
}

}  // namespace

BatchRecognizer shared_batch_recognizer() {
  return [](const std::vector<std::vector<float>>& segments) -> Result<std::vector<std::string>> {
    auto shared = get_sherpa_recognizer();
    if (!shared) return std::unexpected(std::move(shared.error()));
    // Running out of memory while the texts are collected fails this batch only; the
    // recogniser's lock stays usable.
    return (*shared)->run_batch(
        [&](const safe_sherpa::SafeOfflineRecognizer& recognizer) -> Result<std::vector<std::string>> {
          std::vector<std::string> texts;
          texts.reserve(segments.size());
          for (const auto& segment : segments) {
            if (segment.empty()) continue;
            auto text = recognizer.transcribe(16000, segment);
            if (!text) return std::unexpected(std::move(text.error()));
            texts.push_back(std::move(*text));
          }
          return texts;
        });
  };
}

namespace vad_chunker {

nlohmann::ordered_json to_json(const PartialChunkPayload& payload) {
  nlohmann::ordered_json json;
  json["text"] = payload.text;
  json["is_final"] = payload.is_final;
  json["aggregate"] = payload.aggregate ? nlohmann::ordered_json(*payload.aggregate) : nlohmann::ordered_json(nullptr);
  return json;
}

std::uint64_t silence_tail_samples(float min_silence_secs, std::uint32_t sample_rate) {
  const float product = min_silence_secs * static_cast<float>(sample_rate);
  if (std::isnan(product) || product <= 0.0f) return 0;
  const float rounded = std::round(product);
  if (rounded >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(rounded);
}

namespace {

// The block at 16 kHz through the recording's one resampler (made for the first block's rate;
// a block at another rate ends the old stream and starts a new one). On the final block the
// filter's delay is flushed into it.
Result<std::vector<float>> to_target_rate(ChunkTaskState& state, std::vector<float> block, std::uint32_t sample_rate,
                                          bool is_final) {
  std::vector<float> out;
  if (!block.empty() && (!state.resampler || state.resampler->source_rate() != sample_rate)) {
    if (state.resampler) {
      if (auto flushed = state.resampler->flush(out); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    state.resampler.reset();
    auto created = audio_io::StreamResampler::create(sample_rate);
    if (!created) return std::unexpected(std::move(created.error()));
    state.resampler.emplace(std::move(*created));
  }
  if (!state.resampler) return out;  // nothing was ever sent
  if (state.resampler->source_rate() == audio_io::kTargetSampleRate && out.empty()) {
    out = std::move(block);
  } else if (auto pushed = state.resampler->push(block, out); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  if (is_final) {
    if (auto flushed = state.resampler->flush(out); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  return out;
}

// The detector counts samples in 32 bits: none is fed more than twice restart_after samples.
std::uint64_t detector_bound(const VadChunker& chunker) {
  return chunker.restart_after > UINT64_MAX / 2 ? UINT64_MAX : 2 * chunker.restart_after;
}

// Whether a fresh detector may be tried at recording position `at`: always, unless the last try
// failed and the recording has not yet gone on as far past it as the back-off asks.
bool detector_try_due(const VadChunker& chunker, std::uint64_t at) {
  return chunker.failed_detector_tries == 0 || at >= chunker.next_detector_try;
}

// Starts a fresh detector at recording position `at`. A failure is logged, once for this try,
// and the next try waits kFirstDetectorRetry samples, twice as many after each further failure,
// at most kLongestDetectorRetry.
bool try_fresh_detector(VadChunker& chunker, std::uint64_t at) {
  if (auto fresh = chunker.replace_detector(at); !fresh) {
    logging::get(kLogTarget)->warn("Could not start a fresh voice-activity detector: {}", fresh.error());
    const std::uint64_t doublings = std::min<std::uint64_t>(chunker.failed_detector_tries++, 32);
    chunker.next_detector_try = at + std::min(kLongestDetectorRetry, kFirstDetectorRetry << doublings);
    return false;
  }
  chunker.failed_detector_tries = 0;
  return true;
}

// The detector has been fed as much as it may be (it stands at recording position `at`): a
// fresh one takes over when a try is due and succeeds; otherwise the worker goes on without a
// detector. Searches that were waiting keep their places, but whether speech began after them
// is not heard until a detector is back, so none of them goes on past its span.
void retire_detector(VadChunker& chunker, std::uint64_t at) {
  if (detector_try_due(chunker, at) && try_fresh_detector(chunker, at)) return;
  chunker.vad.reset();
  chunker.last_speech = std::max(chunker.last_speech, at);
}

// Feeds the detector the buffered samples from `fed_before` on (positions in the recording)
// and queues a search after every segment it closes, with the level of the segment's sound
// (the part still buffered). A detector is fed up to its bound and no further; the rest goes to
// the one that takes over, if any.
Status feed_and_queue(VadChunker& chunker, std::uint64_t fed_before) {
  const std::span<const float> buffered(chunker.buffer);
  const std::uint64_t buffered_end = chunker.buffer_start + chunker.buffer.size();
  const auto at = [&](std::uint64_t position) { return static_cast<std::size_t>(position - chunker.buffer_start); };
  for (std::uint64_t from = fed_before; from < buffered_end && chunker.vad;) {
    const std::uint64_t fed_to_it = from - chunker.detector_start;
    if (fed_to_it >= detector_bound(chunker)) {
      retire_detector(chunker, from);
      continue;
    }
    const std::uint64_t room = detector_bound(chunker) - fed_to_it;
    const std::uint64_t to = buffered_end - from > room ? from + room : buffered_end;
    auto fed = feed_and_drain(*chunker.vad, buffered.subspan(at(from), to - from), fed_to_it);
    if (!fed) return std::unexpected(std::move(fed.error()));
    for (const auto& segment : fed->closed) {
      const std::uint64_t end = chunker.detector_start + segment.range.end;
      const std::uint64_t begin = std::max(chunker.detector_start + segment.range.begin, chunker.buffer_start);
      const double sound = begin < end ? rms_of(buffered.subspan(at(begin), end - begin)) : 0.0;
      const std::uint64_t closed_at = chunker.detector_start + segment.reached;
      chunker.pending_cuts.push_back({end, closed_at + kPastReach, sound, closed_at});
    }
    if (fed->last_speech) chunker.last_speech = chunker.detector_start + *fed->last_speech;
    const auto windows = buffered.subspan(at(from), to - from);
    for (std::size_t k = 0; k < fed->in_speech.size(); ++k) {
      const std::size_t first = k * kDetectorWindow;
      chunker.silences.add(windows.subspan(first, std::min(kDetectorWindow, windows.size() - first)), fed->in_speech[k]);
    }
    from = to;
  }
  return {};
}

// Once a detector has been fed restart_after samples, a fresh one (same settings) takes over
// after the next cut (`made_cut`: this block made one, so the recording is in a pause or a piece
// has just been closed), or where the old one stands at its bound. It is fed from the samples
// that come next; searches still waiting keep their places. After a failed try the next one is
// made where the recording stands once the back-off has passed; meanwhile the old detector goes
// on up to its bound, and past it the worker goes on without one (pieces are then cut where
// import pieces end, or after everything on a quiet tail and at the end).
void restart_detector_when_due(VadChunker& chunker, bool made_cut) {
  const std::uint64_t buffered_end = chunker.buffer_start + chunker.buffer.size();
  if (!chunker.vad) {
    if (detector_try_due(chunker, buffered_end)) try_fresh_detector(chunker, buffered_end);
    return;
  }
  const std::uint64_t fed = buffered_end - chunker.detector_start;
  if (fed >= detector_bound(chunker)) {
    retire_detector(chunker, buffered_end);
    return;
  }
  if (fed < chunker.restart_after) return;
  if (chunker.failed_detector_tries == 0 ? made_cut : detector_try_due(chunker, buffered_end))
    try_fresh_detector(chunker, buffered_end);
}

}  // namespace

Status process_chunked_segments(ChunkTaskState& state, std::vector<float> raw_block, std::uint32_t sample_rate,
                                bool is_final) {
  VadChunker& chunker = state.chunker;
  auto resampled = to_target_rate(state, std::move(raw_block), sample_rate, is_final);
  if (!resampled) return std::unexpected(std::move(resampled.error()));
  const std::vector<float>& block = *resampled;
  const std::uint64_t n = block.size();
  const std::uint64_t fed_before = chunker.buffer_start + chunker.buffer.size();
  chunker.samples_since_flush += n;
  chunker.buffer.insert(chunker.buffer.end(), block.begin(), block.end());
  chunker.background.add(block);

  enum class Flush { None, Final, ChunkLength, QuietTail };
  Flush flush = Flush::None;
  if (is_final) {
    flush = Flush::Final;
  } else if (chunker.samples_since_flush >= chunker.max_chunk_samples) {
    flush = Flush::ChunkLength;
  } else if (n > 0) {
    const std::uint64_t tail = silence_tail_samples(chunker.config.min_silence_secs, chunker.sample_rate);
    if (tail >= 1 && tail <= n && quiet_tail(block, tail)) flush = Flush::QuietTail;
  }

  // Every segment the detector closes asks for a cut inside the silence that closed it.
  if (n > 0) {
    if (auto queued = feed_and_queue(chunker, fed_before); !queued) return queued;
  }
  if (flush != Flush::None) {
    if (chunker.vad) {
      if (auto flushed = chunker.vad->flush(); !flushed) return flushed;
    }
    chunker.samples_since_flush = 0;
    // A flush closes the segment where the detector stands, often inside a word: its end is
    // no place to cut.
    if (chunker.vad) {
      if (auto segments = drain_segments(*chunker.vad); !segments)
        return std::unexpected(std::move(segments.error()));
    }
  }

  // The worker's own buffer is cut into pieces, each from the previous cut to the next, so
  // nothing is skipped or read twice. A closed segment's cut is the quiet border of its search,
  // once the buffer holds all of it, when that is a pause (a search without one goes on while
  // the detector hears no new speech, up to kSearchMost); a search that begins before an
  // earlier cut is dropped (that cut already lies in the silence after its segment, and what
  // is left of the search may be the soft start of the next word). The final block, and a
  // flush on a quiet tail, cut after everything buffered (at the end this includes the samples
  // still waiting in the detector's partial window); a flush forced by the chunk length cuts
  // by the import's piece borders.
  const std::uint64_t buffered_end = chunker.buffer_start + chunker.buffer.size();
  const std::span<const float> buffered(chunker.buffer);
  const auto at = [&](std::uint64_t position) { return static_cast<std::size_t>(position - chunker.buffer_start); };
  // The background as the detector's silences tell it, or as all of the recording does until
  // they can; measured only when a search is judged.
  std::optional<double> background;
  const auto background_rms = [&] {
    if (!background) {
      const auto silences = chunker.silences.rms();
      background = silences ? *silences : chunker.background.rms();
    }
    return *background;
  };
  std::vector<std::uint64_t> cuts;
  std::uint64_t cut = chunker.buffer_start;
  std::size_t resolved = 0;
  for (; resolved < chunker.pending_cuts.size() && chunker.pending_cuts[resolved].until <= buffered_end; ++resolved) {
    auto& search = chunker.pending_cuts[resolved];
    if (search.from < cut || search.until <= search.from) continue;
    const auto border = quiet_border(buffered.subspan(at(search.from), search.until - search.from));
    const Quiet quiet = judge_quiet(border.stretch_rms, search.sound_rms, background_rms());
    // Not yet known whether speech follows.
    if (quiet == Quiet::PauseWithoutSpeech && buffered_end < search.from + border.at + kPastReach) break;
    if (quiet == Quiet::Pause || (quiet == Quiet::PauseWithoutSpeech && chunker.last_speech <= search.closed_at)) {
      if (search.from + border.at > cut) cuts.push_back(cut = search.from + border.at);
      continue;
    }
    // No pause: unless it has reached its end or a next word has begun, the search goes on, and
    // the searches after it wait with it.
    if (search.until - search.from >= kSearchMost) continue;
    if (buffered_end < search.until + kPastReach) break;  // not yet known whether speech began
    if (chunker.last_speech > search.closed_at) continue;
    search.until = std::min(search.from + kSearchMost, search.until + kPastReach);
    break;
  }
  chunker.pending_cuts.erase(chunker.pending_cuts.begin(),
                             chunker.pending_cuts.begin() + static_cast<std::ptrdiff_t>(resolved));
  if (flush == Flush::Final || flush == Flush::QuietTail) {
    chunker.pending_cuts.clear();
    if (buffered_end > cut) cuts.push_back(cut = buffered_end);
  } else if (flush == Flush::ChunkLength) {
    while (buffered_end - cut >= chunker.max_chunk_samples)
      cuts.push_back(cut += full_piece_end(buffered.subspan(at(cut)), chunker.max_chunk_samples));
  }
  if (cuts.empty()) {
    if (!is_final) restart_detector_when_due(chunker, false);
    return {};
  }

  std::vector<std::vector<float>> pieces;
  pieces.reserve(cuts.size());
  auto from = chunker.buffer.begin();
  for (std::uint64_t end : cuts) {
    auto to = chunker.buffer.begin() + static_cast<std::ptrdiff_t>(end - chunker.buffer_start);
    pieces.emplace_back(from, to);
    from = to;
  }
  chunker.buffer.erase(chunker.buffer.begin(), from);
  chunker.buffer_start = cut;
  // The chunk-length flush is for speech that never pauses: it counts what is still waiting
  // to be recognised, so a flush forced by the count cannot fall into a word of a dictation
  // whose pauses the detector has been cutting at.
  chunker.samples_since_flush = chunker.buffer.size();

  auto texts = state.recognize(pieces);
  if (!texts) return std::unexpected(std::move(texts.error()));
  for (const auto& text : *texts) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) continue;
    merge_chunk_transcript(state.transcript, trimmed);
    if (state.emitter) {
      state.emitter->emit("transcription-partial",
                          to_json(PartialChunkPayload{std::string(trimmed), true, state.transcript}));
    }
  }
  if (!is_final) restart_detector_when_due(chunker, true);
  return {};
}

}  // namespace vad_chunker

Result<ChunkedTranscriptionWorker> ChunkedTranscriptionWorker::start(std::uint32_t sample_rate,
                                                                     std::shared_ptr<murlin::Emitter> emitter) {
  return start_with(sample_rate, std::move(emitter), {});
}

Result<ChunkedTranscriptionWorker> ChunkedTranscriptionWorker::start_with(std::uint32_t sample_rate,
                                                                          std::shared_ptr<murlin::Emitter> emitter,
                                                                          BatchRecognizer recognize) {
  const TranscriptionConfig config = TranscriptionConfig::from_env();
  log_config(config);
  if (!recognize) {
    auto shared = get_sherpa_recognizer();
    if (!shared) return std::unexpected(std::move(shared.error()));
    recognize = shared_batch_recognizer();
  }
  auto channel = std::make_shared<Channel>();
  std::promise<std::optional<std::string>> promise;
  auto handle = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([channel, config, sample_rate, emitter = std::move(emitter),
                          recognize = std::move(recognize), promise = std::move(promise)]() mutable {
      try {
        promise.set_value(run_task(channel, config, sample_rate, std::move(emitter), std::move(recognize)));
      } catch (...) {
        channel->close();
        promise.set_exception(std::current_exception());
      }
    });
  } catch (const std::exception& e) {
    return fail("Failed to start the chunked transcription worker: {}", e.what());
  }
  return ChunkedTranscriptionWorker(std::move(channel), std::move(handle), std::move(thread));
}

void ChunkedTranscriptionWorker::close_and_join() noexcept {
  if (sender_) sender_->close();
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

ChunkedTranscriptionWorker& ChunkedTranscriptionWorker::operator=(ChunkedTranscriptionWorker&& other) noexcept {
  if (this != &other) {
    close_and_join();
    sender_ = std::move(other.sender_);
    handle_ = std::move(other.handle_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ChunkedTranscriptionWorker::~ChunkedTranscriptionWorker() { close_and_join(); }

void ChunkedTranscriptionWorker::send_audio(std::vector<float> samples, std::uint32_t sample_rate) noexcept {
  if (!sender_) return;
  try {
    sender_->send(ChunkedMessage{ChunkedMessage::Kind::Audio, std::move(samples), sample_rate});
  } catch (...) {
    // Out of memory while queueing: the block is lost, the audio thread carries on.
  }
}

std::optional<std::string> ChunkedTranscriptionWorker::finish() && {
  if (!sender_ || !handle_.valid()) {
    close_and_join();
    return std::nullopt;
  }
  sender_->send(ChunkedMessage{ChunkedMessage::Kind::Finish, {}, 0});
  std::optional<std::string> result;
  try {
    result = handle_.get();
  } catch (const std::exception& e) {
    logging::get(kLogTarget)->error("Chunked worker join error: {}", e.what());
  } catch (...) {
    logging::get(kLogTarget)->error("Chunked worker join error: {}", "unknown failure");
  }
  close_and_join();
  return result;
}

}  // namespace transcription
