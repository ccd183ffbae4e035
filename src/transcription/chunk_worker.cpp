#include "transcription/chunk_worker.hpp"

#include <cmath>
#include <exception>
#include <thread>

#include "logging/logger.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/transcribe.hpp"

namespace transcription {

namespace {

constexpr const char* kLogTarget = "murlin::transcription";
constexpr float kQuietLevel = 0.01f;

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
    auto guard = (*shared)->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    std::vector<std::string> texts;
    for (const auto& segment : segments) {
      if (segment.empty()) continue;
      auto text = (*guard)->transcribe(16000, segment);
      if (!text) return std::unexpected(std::move(text.error()));
      texts.push_back(std::move(*text));
    }
    return texts;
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

Status process_chunked_segments(ChunkTaskState& state, std::vector<float> block, std::uint32_t sample_rate,
                                bool is_final) {
  VadChunker& chunker = state.chunker;
  if (!block.empty() && sample_rate != audio_io::kTargetSampleRate) {
    block = audio_io::resample_to_target_rate(block, sample_rate);
  }
  const std::uint64_t n = block.size();
  chunker.samples_since_flush += n;
  chunker.buffer.insert(chunker.buffer.end(), block.begin(), block.end());

  bool flush = false;
  if (is_final) {
    flush = true;
  } else if (chunker.samples_since_flush >= chunker.max_chunk_samples) {
    flush = true;
  } else if (n > 0) {
    const std::uint64_t tail = silence_tail_samples(chunker.config.min_silence_secs, chunker.sample_rate);
    flush = tail >= 1 && tail <= n && quiet_tail(block, tail);
  }

  if (n > 0) {
    if (auto accepted = feed_detector(chunker.vad, block); !accepted) return accepted;
  }
  if (flush) {
    if (auto flushed = chunker.vad.flush(); !flushed) return flushed;
    chunker.samples_since_flush = 0;
  }
  auto segments = drain_segments(chunker.vad);
  if (!segments) return std::unexpected(std::move(segments.error()));

  if (!segments->empty()) {
    chunker.buffer.clear();
  } else if (flush && !chunker.buffer.empty()) {
    segments->push_back(std::move(chunker.buffer));
    chunker.buffer = {};
  }
  if (segments->empty()) return {};

  auto texts = state.recognize(*segments);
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
  try {
    std::thread([channel, config, sample_rate, emitter = std::move(emitter), recognize = std::move(recognize),
                 promise = std::move(promise)]() mutable {
      try {
        promise.set_value(run_task(channel, config, sample_rate, std::move(emitter), std::move(recognize)));
      } catch (...) {
        channel->close();
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    return fail("Failed to start the chunked transcription worker: {}", e.what());
  }
  return ChunkedTranscriptionWorker(std::move(channel), std::move(handle));
}

ChunkedTranscriptionWorker& ChunkedTranscriptionWorker::operator=(ChunkedTranscriptionWorker&& other) noexcept {
  if (this != &other) {
    if (sender_) sender_->close();
    sender_ = std::move(other.sender_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

ChunkedTranscriptionWorker::~ChunkedTranscriptionWorker() {
  if (sender_) sender_->close();
}

void ChunkedTranscriptionWorker::send_audio(std::vector<float> samples, std::uint32_t sample_rate) noexcept {
  if (!sender_) return;
  try {
    sender_->send(ChunkedMessage{ChunkedMessage::Kind::Audio, std::move(samples), sample_rate});
  } catch (...) {
    // Out of memory while queueing: the block is lost, the audio thread carries on.
  }
}

std::optional<std::string> ChunkedTranscriptionWorker::finish() && {
  if (!sender_ || !handle_.valid()) return std::nullopt;
  sender_->send(ChunkedMessage{ChunkedMessage::Kind::Finish, {}, 0});
  sender_.reset();
  try {
    return handle_.get();
  } catch (const std::exception& e) {
    logging::get(kLogTarget)->error("Chunked worker join error: {}", e.what());
  } catch (...) {
    logging::get(kLogTarget)->error("Chunked worker join error: {}", "unknown failure");
  }
  return std::nullopt;
}

}  // namespace transcription
