#pragma once
// The live transcription of one recording. The audio callback queues each captured block
// (mono, at the device rate) with send_audio, which never blocks; a worker thread resamples it
// to 16 kHz, segments it with the voice-activity detector, recognises every finished segment
// with the shared recogniser and emits "transcription-partial". finish() flushes the rest and
// hands back the transcript.
//
//   auto worker = transcription::ChunkedTranscriptionWorker::start(48000, emitter);
//   worker->send_audio(std::move(block), 48000);      // audio thread, any number of times
//   std::optional<std::string> text = std::move(*worker).finish();   // at the stop
//
// When any block failed (detector or recognition error), finish() gives no text, so that the
// stop transcribes the whole recording instead of keeping a transcript with a hole in it.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "seams/emitter.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/vad_chunker/vad_chunker.hpp"

namespace transcription {

// What reaches the worker thread: a block of audio, or the request to finish.
struct ChunkedMessage {
  enum class Kind { Audio, Finish };
  Kind kind = Kind::Audio;
  std::vector<float> samples;     // Audio: mono, at the device rate
  std::uint32_t sample_rate = 0;  // Audio: that rate in Hz
};

// Recognises the segments (16 kHz) in order as one batch under the recogniser's lock and
// returns their texts as recognised. The default uses the shared recogniser.
using BatchRecognizer = std::function<Result<std::vector<std::string>>(const std::vector<std::vector<float>>&)>;
BatchRecognizer shared_batch_recognizer();

namespace vad_chunker {

// Payload of "transcription-partial".
struct PartialChunkPayload {
  std::string text;       // the trimmed text of the segment just recognised
  bool is_final = true;
  std::optional<std::string> aggregate;  // the whole transcript after this segment
};
nlohmann::ordered_json to_json(const PartialChunkPayload& payload);

// Everything the worker thread owns.
struct ChunkTaskState {
  VadChunker chunker;
  BatchRecognizer recognize;
  std::shared_ptr<murlin::Emitter> emitter;  // may be null: no events
  std::string transcript;
  std::uint32_t start_rate = 0;
  // The recording's one resampler to 16 kHz, made for the first block's rate and kept across
  // blocks; its delay is flushed into the final block.
  std::optional<audio_io::StreamResampler> resampler = std::nullopt;
};

// One block: resample to 16 kHz, buffer it and feed the detector (flushing on the final block,
// after max_chunk_samples, or on a quiet tail). Every segment the detector closes cuts the
// buffer inside the silence that closed it: at the quiet border (transcription::quiet_border)
// of the samples from the segment's end to 0.25 s past the point the detector had reached when
// it closed it, once they are buffered, and only when the quietest stretch there is a pause:
// clearly quieter than the segment's sound and about as quiet as the recording's background
// (VadChunker::silences, or VadChunker::background until the detector's silences tell it; a
// stretch a little above the background is a pause only when the detector hears no speech
// right after that stretch); otherwise, or when an earlier cut lies inside that search, that
// segment leaves no cut. While max_chunk_samples or more are waiting, they are cut where an
// import piece of that length would end (transcription::full_piece_end: within their last
// 2 s); the final block and a flush on a quiet tail cut after all that is buffered. The pieces
// between cuts are recognised, and their texts merged and emitted. On an error the batch's
// texts are dropped. Once the detector has been fed VadChunker::restart_after samples, a fresh
// one takes over after the next cut (or where it stands after twice as many). No detector is fed
// more than twice as many: when no fresh one can be created (tried again after 1 s of audio,
// then after twice as long each time, at most 5 minutes), the worker goes on without one until
// one can, and the pieces are then cut where import pieces end.
Status process_chunked_segments(ChunkTaskState& state, std::vector<float> block, std::uint32_t sample_rate,
                                bool is_final);

// Samples of quiet (|x| < 0.01) at the end of a block that trigger a flush: min_silence_secs x
// rate, rounded half away from zero; 0 for negative or NaN.
std::uint64_t silence_tail_samples(float min_silence_secs, std::uint32_t sample_rate);

}  // namespace vad_chunker

class ChunkedTranscriptionWorker {
 public:
  // Reads the tuning configuration, creates the shared recogniser when it does not exist yet
  // (its error, e.g. "MODELS_NEED_DOWNLOAD", is returned) and starts the worker thread.
  static Result<ChunkedTranscriptionWorker> start(std::uint32_t sample_rate,
                                                  std::shared_ptr<murlin::Emitter> emitter);
  // The same with another recogniser (tests).
  static Result<ChunkedTranscriptionWorker> start_with(std::uint32_t sample_rate,
                                                       std::shared_ptr<murlin::Emitter> emitter,
                                                       BatchRecognizer recognize);

  ChunkedTranscriptionWorker(ChunkedTranscriptionWorker&&) noexcept = default;
  ChunkedTranscriptionWorker& operator=(ChunkedTranscriptionWorker&&) noexcept;
  ChunkedTranscriptionWorker(const ChunkedTranscriptionWorker&) = delete;
  ChunkedTranscriptionWorker& operator=(const ChunkedTranscriptionWorker&) = delete;
  // Without finish(): closes the channel and waits for the thread, which handles what is
  // queued and ends without the final flush. The thread never outlives its worker.
  ~ChunkedTranscriptionWorker();

  // Queues a block; never blocks. Dropped silently once the worker has ended.
  void send_audio(std::vector<float> samples, std::uint32_t sample_rate) noexcept;

  // Flushes, waits for the worker and returns the transcript (untrimmed), or none when it is
  // blank or when any block failed.
  std::optional<std::string> finish() &&;

 private:
  using Channel = runtime::UnboundedChannel<ChunkedMessage>;
  ChunkedTranscriptionWorker(std::shared_ptr<Channel> sender, std::future<std::optional<std::string>> handle,
                             std::thread thread)
      : sender_(std::move(sender)), handle_(std::move(handle)), thread_(std::move(thread)) {}
  void close_and_join() noexcept;

  std::shared_ptr<Channel> sender_;
  std::future<std::optional<std::string>> handle_;
  std::thread thread_;
};

}  // namespace transcription
