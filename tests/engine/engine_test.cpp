// The speech engine end to end with the real sherpa-onnx library, the Silero detector and the
// tiny tone-alphabet model: segmentation, whole-file and fixed-chunk transcription, and the
// live chunk worker.
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "audio_io/wav_writer.hpp"
#include "engine/allocation_failure.hpp"
#include "engine/engine_env.hpp"
#include "engine/live_feed.hpp"
#include "engine/speech_audio.hpp"
#include "support/noise_rooms.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"
#include "logging/logger.hpp"
#include "transcription/chunk_worker.hpp"
#include "transcription/piece_borders.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/transcribe.hpp"
#include "transcription/vad_chunker/vad_chunker.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using transcription::TranscriptionConfig;

const transcription::audio_io::CancelCheck kNever = [] { return false; };

const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new audio_test::Engine);
using audio_test::Engine;

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(count);
  for (auto& s : out) s = dist(rng);
  return out;
}

// ---- merge rule ----

TEST(MergeChunkTranscript, JoinsTrimmedTextsWithOneSpace) {
  struct Case {
    const char* transcript;
    const char* piece;
    const char* expected;
  } cases[] = {
      {"", "  hello \n", "hello"},
      {"hello", " world\t", "hello world"},
      {"hello", "", "hello"},
      {"hello", " \u3000\u00a0 ", "hello"},
      {"hello\n", "world", "hello\nworld"},
      {"hello\u2028", "world", "hello\u2028world"},
      {"", "\u2003caf\u00e9\u2003", "caf\u00e9"},
      {"a", "b c", "a b c"},
  };
  for (const auto& c : cases) {
    std::string transcript = c.transcript;
    transcription::merge_chunk_transcript(transcript, c.piece);
    EXPECT_EQ(transcript, c.expected) << '"' << c.transcript << "\" + \"" << c.piece << '"';
  }
}

TEST(ElapsedFormat, HalvesRoundUpInEveryUnit) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {microseconds(1'250), "1.3ms"},
      {microseconds(1'450), "1.5ms"},
      {milliseconds(2'050), "2.1s"},
      {nanoseconds(12'250), "12.3µs"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(transcription::format_elapsed(elapsed), text);
}

TEST(ChunkLength, RoundsTheProductAndNeverFallsBelowOne) {
  struct Case {
    float secs;
    std::uint64_t expected;
  } cases[] = {{15.0f, 240000}, {0.0f, 1}, {-3.0f, 1}, {NAN, 1}, {0.00001f, 1}, {0.00004f, 1}, {1.0f, 16000},
               {INFINITY, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(transcription::vad_chunker::chunk_samples_for(16000, c.secs), c.expected) << c.secs;
  EXPECT_EQ(transcription::vad_chunker::silence_tail_samples(0.05f, 16000), 800u);
  EXPECT_EQ(transcription::vad_chunker::silence_tail_samples(-1.0f, 16000), 0u);
  EXPECT_EQ(transcription::vad_chunker::silence_tail_samples(NAN, 16000), 0u);
}

// ---- voice-activity segmentation ----

TEST(DetectSpeechSegments, FindsEachUtteranceAndFallsBackToTheWholeInput) {
  const auto config = TranscriptionConfig::from_env();
  auto segments = transcription::vad_chunker::detect_speech_segments(Engine::dictation().samples, 16000, config);
  ASSERT_TRUE(segments.has_value()) << segments.error();
  EXPECT_EQ(segments->size(), 2u);

  // Silence and noise hold no speech: the one segment is the whole input.
  for (const auto& quiet : {std::vector<float>(16000 * 3, 0.0f), noise(16000 * 2, 0.2f)}) {
    auto fallback = transcription::vad_chunker::detect_speech_segments(quiet, 16000, config);
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    ASSERT_EQ(fallback->size(), 1u);
    EXPECT_EQ(fallback->front(), quiet);
  }
}

TEST(DetectSpeechSegments, OutlandishTuningValuesNeverReachTheDetector) {
  // Non-finite and huge durations are bounded before the detector turns them into sample
  // counts; negative ones are refused by the detector's own checks.
  for (const char* value : {"nan", "inf", "1e30", "-inf"}) {
    ScopedEnv buffer("QUENBY_VAD_BUFFER_SECS", value);
    ScopedEnv silence("QUENBY_MIN_SILENCE_SECS", value);
    ScopedEnv speech("QUENBY_MIN_SPEECH_SECS", value);
    ScopedEnv chunk("QUENBY_MAX_CHUNK_SECS", value);
    const auto config = TranscriptionConfig::from_env();
    const bool refused = value[0] == '-';
    auto segments = transcription::vad_chunker::detect_speech_segments(std::vector<float>(8000, 0.0f), 16000, config);
    auto chunker = transcription::vad_chunker::VadChunker::create(16000, config);
    if (refused) {
      ASSERT_FALSE(segments.has_value()) << value;
      EXPECT_TRUE(segments.error().starts_with("VAD init failed: ")) << segments.error();
      ASSERT_FALSE(chunker.has_value()) << value;
      EXPECT_TRUE(chunker.error().starts_with("VAD init failed: ")) << chunker.error();
    } else {
      EXPECT_TRUE(segments.has_value()) << value << ": " << segments.error();
      EXPECT_TRUE(chunker.has_value()) << value << ": " << chunker.error();
    }
  }
}

TEST(DetectSpeechSegments, MissingModelFailsWithTheLookupText) {
  TempDir empty_home("murlin-empty-home");
  ScopedEnv home("HOME", empty_home.path().c_str());
  const auto config = TranscriptionConfig::from_env();
  auto segments = transcription::vad_chunker::detect_speech_segments(std::vector<float>(1600, 0.0f), 16000, config);
  ASSERT_FALSE(segments.has_value());
  EXPECT_TRUE(segments.error().starts_with("Silero VAD model not found")) << segments.error();
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, config);
  ASSERT_FALSE(chunker.has_value());
  EXPECT_EQ(chunker.error(), segments.error());
}

// ---- whole-file and fixed-chunk transcription ----

TEST(TranscribeAudio, ReadsTheTonesOfEveryUtterance) {
  const auto& dictation = Engine::dictation();
  ASSERT_EQ(dictation.expected, "murlin take a note");
  for (std::uint32_t rate : {16000u, 48000u}) {
    std::vector<float> samples;
    for (float s : dictation.samples) samples.insert(samples.end(), rate / 16000, s);
    const fs::path file = Engine::dir() / fmt::format("dictation_{}.wav", rate);
    audio_test::write_float_wav(file, samples, rate);
    auto text = transcription::transcribe_audio(file);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, dictation.expected) << rate;
  }
  auto missing = transcription::transcribe_audio(Engine::dir() / "missing.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to open audio file: No such file or directory");
}

TEST(TranscribeInChunks, SameSamplesInFixedPiecesGiveTheSameText) {
  const auto& dictation = Engine::dictation();
  auto whole = transcription::transcribe_samples_in_chunks_with_cancel(dictation.samples, kNever);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, dictation.expected);

  auto empty = transcription::transcribe_samples_in_chunks_with_cancel(std::vector<float>{}, kNever);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Audio file is empty");
}

TEST(TranscribeInChunks, CancellationIsAskedBeforeEveryPiece) {
  ScopedEnv chunk("QUENBY_MAX_CHUNK_SECS", "1");
  const std::vector<float> samples(16000 * 6, 0.0f);  // six pieces
  for (int cancel_at : {1, 4}) {
    int calls = 0;
    transcription::audio_io::CancelCheck check = [&] { return ++calls == cancel_at; };
    auto text = transcription::transcribe_samples_in_chunks_with_cancel(samples, check);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "Imported transcription cancelled.");
    EXPECT_EQ(calls, cancel_at);
  }
  int calls = 0;
  transcription::audio_io::CancelCheck count = [&] { return ++calls > 6; };
  auto text = transcription::transcribe_samples_in_chunks_with_cancel(samples, count);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(calls, 6);
}

TEST(TranscribeInChunks, RunningOutOfMemoryWhileCuttingLeavesTheRecogniserUsable) {
  ASSERT_TRUE(transcription::get_sherpa_recognizer().has_value());
  const auto samples = testing_support::tone_samples("abc");  // one piece of about 72 KB
  {
    audio_test::FailLargeAllocations fail(samples.size() * sizeof(float));
    auto text = transcription::transcribe_samples_in_chunks_with_cancel(samples, kNever);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "Not enough memory to transcribe the audio");
  }
  // The failure happened outside the recogniser's lock, so the lock is not marked abandoned.
  auto again = transcription::transcribe_samples_in_chunks_with_cancel(samples, kNever);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, "abc");
}

TEST(ChunkWorker, RunningOutOfMemoryBeforeABatchLeavesTheRecogniserUsable) {
  auto shared = transcription::get_sherpa_recognizer();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  const auto recognize = transcription::shared_batch_recognizer();
  // A batch whose texts need more room than may be had: 2 049 texts of 32 bytes each.
  const std::vector<std::vector<float>> batch(2049, std::vector<float>(160, 0.0f));
  {
    audio_test::FailLargeAllocations fail(batch.size() * sizeof(std::string));
    auto texts = recognize(batch);
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error(), "Not enough memory to transcribe the audio");
  }
  // The failure happened outside the recogniser's lock, so the lock is not marked abandoned.
  EXPECT_FALSE((*shared)->is_poisoned());
  auto again = recognize({testing_support::tone_samples("abc")});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, std::vector<std::string>{"abc"});
}

// Captures the lines of one log target while it lives.
class LogCapture {
 public:
  explicit LogCapture(const char* target) : logger_(logging::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::string> lines() {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l.substr(0, l.find(" in ")));
  return out;
}

TEST(TranscribeAudio, SpeechFreeAudioIsOneRegionInFixedPiecesWithoutRetry) {
  const fs::path file = Engine::dir() / "forty_seconds.wav";
  audio_test::write_float_wav(file, std::vector<float>(16000 * 40, 0.0f));
  LogCapture log("murlin::transcription");
  auto text = transcription::transcribe_audio(file);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "");
  const auto lines = log.lines();
  EXPECT_EQ(starting_with(lines, "VAD detected"), std::vector<std::string>{"VAD detected 1 speech region(s)"});
  EXPECT_EQ(starting_with(lines, "Chunk "),
            (std::vector<std::string>{"Chunk 1 -> 0 chars", "Chunk 2 -> 0 chars", "Chunk 3 -> 0 chars"}));
  EXPECT_TRUE(starting_with(lines, "VAD-selected audio produced no text").empty());
}

TEST(TranscribeAudio, BlankSpeechRegionsAreRetriedOverTheWholeRecording) {
  // Speech without letters, then letters without speech: the detector selects only the
  // speech, which reads blank, so the whole recording is read again in fixed pieces.
  const auto speech = transcription::audio_io::load_audio_file_with_metadata(Engine::speech() / "speech_1.wav");
  ASSERT_TRUE(speech.has_value()) << speech.error();
  std::vector<float> samples(16000, 0.0f);
  samples.insert(samples.end(), speech->samples.begin(), speech->samples.end());
  const auto tones = testing_support::tone_samples("abc");
  samples.insert(samples.end(), tones.begin(), tones.end());
  const fs::path file = Engine::dir() / "speech_then_tones.wav";
  audio_test::write_float_wav(file, samples);

  LogCapture log("murlin::transcription");
  auto text = transcription::transcribe_audio(file);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "abc");
  EXPECT_EQ(starting_with(log.lines(), "VAD-selected audio produced no text").size(), 1u);
}

TEST(TranscribeInChunks, WaitsWhileAnotherRecognitionHoldsTheRecogniser) {
  auto shared = transcription::get_sherpa_recognizer();
  ASSERT_TRUE(shared.has_value()) << shared.error();
  std::atomic<bool> done{false};
  std::thread import;
  {
    auto guard = (*shared)->lock();
    ASSERT_TRUE(guard.has_value());
    import = std::thread([&] {
      auto text = transcription::transcribe_samples_in_chunks_with_cancel(testing_support::tone_samples("abc"), kNever);
      EXPECT_EQ(text.value_or("error"), "abc");
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
  }
  import.join();
  EXPECT_TRUE(done.load());
}

TEST(FeedDetector, RefusesMoreSamplesThanTheDetectorCounts) {
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
  ASSERT_TRUE(chunker.has_value()) << chunker.error();
  const std::vector<float> one(1, 0.0f);
  // Refused before any sample is read, so the span need not be backed by memory.
  const std::span<const float> too_many(one.data(), std::size_t{2147483648u});
  auto fed = transcription::vad_chunker::feed_detector(*chunker->vad, too_many);
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), "VAD audio chunk is too large for Sherpa");
}

// ---- the live chunk worker ----

// Feeds the dictation at 48 kHz in 10 ms device blocks (as fast as possible).
void feed_at_48k(transcription::ChunkedTranscriptionWorker& worker, const std::vector<float>& samples16k) {
  constexpr std::size_t kBlock = 480;
  std::vector<float> block;
  for (float s : samples16k) {
    block.insert(block.end(), 3, s);
    if (block.size() >= kBlock) {
      worker.send_audio(std::move(block), 48000);
      block = {};
    }
  }
  if (!block.empty()) worker.send_audio(std::move(block), 48000);
}

TEST(ChunkWorker, PartialsBuildTheTranscriptWhileAudioArrives) {
  auto emitter = std::make_shared<testing_support::RecordingEmitter>();
  auto worker = transcription::ChunkedTranscriptionWorker::start(48000, emitter);
  ASSERT_TRUE(worker.has_value()) << worker.error();
  feed_at_48k(*worker, Engine::dictation().samples);
  auto text = std::move(*worker).finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, Engine::dictation().expected);

  const auto partials = emitter->named("transcription-partial");
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0].payload.dump(), R"({"text":"murlin","is_final":true,"aggregate":"murlin"})");
  EXPECT_EQ(partials[1].payload.dump(),
            R"({"text":"take a note","is_final":true,"aggregate":"murlin take a note"})");
}

TEST(ChunkWorker, FinishWithoutAudioGivesNone) {
  auto worker = transcription::ChunkedTranscriptionWorker::start(44100, nullptr);
  ASSERT_TRUE(worker.has_value()) << worker.error();
  EXPECT_EQ(std::move(*worker).finish(), std::nullopt);
}

// A recogniser standing in for the real one: answers the scripted texts (or errors) in turn
// and records the segment lengths it was given.
struct ScriptedRecognizer {
  struct Answer {
    bool ok;
    std::vector<std::string> texts;
  };
  std::vector<Answer> answers;
  std::shared_ptr<std::vector<std::size_t>> seen = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<std::atomic<std::size_t>> next = std::make_shared<std::atomic<std::size_t>>(0);

  transcription::BatchRecognizer function() const {
    return [answers = answers, seen = seen, next = next](const std::vector<std::vector<float>>& segments)
               -> Result<std::vector<std::string>> {
      for (const auto& s : segments) seen->push_back(s.size());
      const std::size_t i = (*next)++;
      if (i >= answers.size()) return std::vector<std::string>{};
      if (!answers[i].ok) return fail("Sherpa decode failed");
      return answers[i].texts;
    };
  }
};

TEST(ChunkWorker, AFailedBatchMakesFinishGiveNoneSoTheStopTranscribesEverything) {
  struct Case {
    const char* name;
    std::vector<ScriptedRecognizer::Answer> answers;
    std::optional<std::string> expected;
    std::size_t partials;
  } cases[] = {
      {"all batches recognised", {{true, {" murlin "}}, {true, {"take a note"}}}, "murlin take a note", 2},
      {"first batch failed", {{false, {}}, {true, {"take a note"}}}, std::nullopt, 1},
      {"second batch failed", {{true, {"murlin"}}, {false, {}}}, std::nullopt, 1},
      {"final batch failed", {{true, {"murlin"}}, {true, {"take a note"}}, {false, {}}}, std::nullopt, 2},
      {"only blank text", {{true, {"  "}}, {true, {""}}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ScriptedRecognizer fake{c.answers};
    auto emitter = std::make_shared<testing_support::RecordingEmitter>();
    auto worker = transcription::ChunkedTranscriptionWorker::start_with(16000, emitter, fake.function());
    ASSERT_TRUE(worker.has_value()) << worker.error();
    // Each of the first two blocks holds one utterance and ends in a quiet tail, where the
    // worker cuts after all it holds; the last block is too short for a quiet tail and is read
    // by finish().
    const auto& samples = Engine::dictation().samples;
    const auto half = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    worker->send_audio({samples.begin(), half}, 16000);
    worker->send_audio({half, samples.end() - 3000}, 16000);
    worker->send_audio({samples.end() - 3000, samples.end()}, 16000);
    auto text = std::move(*worker).finish();
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(emitter->named("transcription-partial").size(), c.partials) << c.name;
    EXPECT_EQ(*fake.next, 3u) << c.name;
  }
}

TEST(ChunkWorker, ChunkLengthCutsAtTheQuietestStretchAndFinishReadsTheRest) {
  // Loud noise: no speech for the detector and no quiet tail, so nothing is cut until the
  // chunk length is reached or the worker finishes.
  ScopedEnv chunk("QUENBY_MAX_CHUNK_SECS", "1");
  {
    ScriptedRecognizer fake{{{true, {"abc"}}, {true, {"def"}}}};
    auto worker = transcription::ChunkedTranscriptionWorker::start_with(16000, nullptr, fake.function());
    ASSERT_TRUE(worker.has_value()) << worker.error();
    // 1.5 s; a 100 ms stretch of silence ends at 12 800 samples, inside the first second.
    for (unsigned i = 0; i < 3; ++i) {
      auto block = noise(8000, 0.5f, i);
      if (i == 1) std::fill(block.begin() + 3200, block.begin() + 4800, 0.0f);
      worker->send_audio(std::move(block), 16000);
    }
    EXPECT_EQ(std::move(*worker).finish(), "abc def");
    // At 16 000 samples the chunk length was reached: the piece ends in the middle of that
    // stretch (on the frame border just after it); the last 11 840 samples are read at the
    // finish.
    EXPECT_EQ(*fake.seen, (std::vector<std::size_t>{12160, 11840}));
  }
  {
    // Dropped without finish: the worker waits for its thread, which handles the queued block
    // and ends without recognising the unflushed tail.
    ScriptedRecognizer fake{{{true, {"abc"}}}};
    {
      auto worker = transcription::ChunkedTranscriptionWorker::start_with(16000, nullptr, fake.function());
      ASSERT_TRUE(worker.has_value()) << worker.error();
      worker->send_audio(noise(8000, 0.5f), 16000);
    }
    // The thread has ended: its copy of the recogniser (and of `seen`) is gone.
    EXPECT_EQ(fake.seen.use_count(), 1);
    EXPECT_TRUE(fake.seen->empty());
  }
}

TEST(ProcessChunkedSegments, AQuietTailOfAtLeastMinSilenceForcesAFlush) {
  ScopedEnv silence("QUENBY_MIN_SILENCE_SECS", "0.05");  // a tail of 800 samples
  struct Case {
    const char* name;
    std::vector<float> block;
    std::uint32_t rate;
    bool flushes;
  } cases[] = {
      {"quiet tail of 800 samples", [] {
         auto b = noise(4000, 0.5f);
         b.insert(b.end(), 800, 0.009f);
         return b;
       }(), 16000, true},
      {"one sample at the level in the tail", [] {
         auto b = noise(4000, 0.5f);
         b.insert(b.end(), 800, 0.0f);
         b[4500] = -0.01f;
         return b;
       }(), 16000, false},
      {"NaN samples in a quiet tail are ignored", [] {
         auto b = noise(4000, 0.5f);
         b.insert(b.end(), 800, 0.0f);
         b[4500] = NAN;
         return b;
       }(), 16000, true},
      {"block shorter than the tail", std::vector<float>(799, 0.0f), 16000, false},
      // 48 kHz: 4 800 device samples give about 1 600 quiet ones (the resampler holds back
      // its filter's delay until the end of the recording).
      {"quiet 48 kHz block", std::vector<float>(4800, 0.0f), 48000, true},
  };
  for (const auto& c : cases) {
    auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
    ASSERT_TRUE(chunker.has_value()) << chunker.error();
    ScriptedRecognizer fake{{{true, {"x"}}}};
    auto emitter = std::make_shared<testing_support::RecordingEmitter>();
    transcription::vad_chunker::ChunkTaskState state{std::move(*chunker), fake.function(), emitter, {}, 16000};
    auto done = transcription::vad_chunker::process_chunked_segments(state, c.block, c.rate, false);
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error();
    // A flush reads everything buffered at once; otherwise all of it stays buffered.
    ASSERT_EQ(fake.seen->size(), c.flushes ? 1u : 0u) << c.name;
    const std::size_t handled = (c.flushes ? fake.seen->front() : 0) + state.chunker.buffer.size();
    EXPECT_EQ(state.chunker.buffer.empty(), c.flushes) << c.name;
    if (c.rate == 16000) EXPECT_EQ(handled, c.block.size()) << c.name;
    else EXPECT_GT(handled, 1500u) << c.name;
  }
}

TEST(ProcessChunkedSegments, ABlankSegmentEmitsNothingAndTwoSegmentsEmitTwice) {
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
  ASSERT_TRUE(chunker.has_value()) << chunker.error();
  ScriptedRecognizer fake{{{true, {" ", "murlin", "take a note"}}}};
  auto emitter = std::make_shared<testing_support::RecordingEmitter>();
  transcription::vad_chunker::ChunkTaskState state{std::move(*chunker), fake.function(), emitter, "so", 16000};
  ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, std::vector<float>(1600, 0.0f), 16000, true));
  EXPECT_EQ(state.transcript, "so murlin take a note");
  const auto partials = emitter->named("transcription-partial");
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0].payload["aggregate"], "so murlin");
  EXPECT_EQ(partials[1].payload["text"], "take a note");
  EXPECT_EQ(partials[1].payload["aggregate"], "so murlin take a note");
}

TEST(ProcessChunkedSegments, ASearchIsCutOnlyWhereItsRecordingPauses) {
  // A search after a segment of sound at 0.1 (as the detector would ask, from 2.0 to 2.5 s) in
  // 5 s of audio; whether it is cut depends on how its quietest stretch compares with that
  // sound and with the recording's background. Where a sound outlasts the search, it goes on
  // looking for the pause after it, up to 2 s from the segment's end.
  constexpr std::size_t kFrom = 32000, kUntil = 40000;
  const auto sound = [](std::size_t count, float rms, unsigned seed) {
    return audio_test::with_noise(std::vector<float>(count, 0.0f), rms, seed);
  };
  // 5 s of sound at 0.1, with [from, to) at `rms` instead.
  const auto recording = [&](std::vector<std::pair<std::size_t, std::size_t>> spans, float rms) {
    auto s = sound(80000, 0.1f, 1);
    for (const auto& [from, to] : spans) {
      const auto quiet = sound(to - from, rms, static_cast<unsigned>(from));
      std::copy(quiet.begin(), quiet.end(), s.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return s;
  };
  // Pauses of 0.4 s every second, the search's inside the search.
  const std::pair<std::size_t, std::size_t> in_search = {kFrom + 800, kFrom + 7200};
  const std::vector<std::pair<std::size_t, std::size_t>> pauses = {{4000, 10400}, {20000, 26400}, in_search, {52000, 58400}};
  // The sound goes on 0.2 s past the search (then 1.9 s past the segment's end) before a pause.
  const std::pair<std::size_t, std::size_t> after_search = {kUntil + 3200, kUntil + 9600};
  const std::pair<std::size_t, std::size_t> too_late = {kFrom + 32800, kFrom + 39200};
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::pair<std::size_t, std::size_t> pause;  // where the cut is looked for
    bool cut;
  } cases[] = {
      // Music, or any sound that never pauses: its quietest stretch is its background.
      {"steady sound", recording({}, 0.1f), in_search, false},
      {"a drop to a tenth in steady sound", recording({in_search}, 0.01f), in_search, true},
      // Speech that pauses at 0.005: a soft passage at 0.03 between its words is no pause.
      {"a soft passage", [&] {
         auto s = recording(pauses, 0.005f);
         const auto soft = sound(6400, 0.03f, 9);
         std::copy(soft.begin(), soft.end(), s.begin() + kFrom + 800);
         return s;
       }(), in_search, false},
      {"a pause at the background's level", recording(pauses, 0.005f), in_search, true},
      {"a sound that outlasts the search", recording({{4000, 10400}, after_search}, 0.005f), after_search, true},
      {"a pause more than 2 s after the segment", recording({{4000, 10400}, too_late}, 0.005f), too_late, false},
  };
  for (const auto& c : cases) {
    auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
    ASSERT_TRUE(chunker.has_value()) << chunker.error();
    chunker->pending_cuts.push_back({kFrom, kUntil, 0.1, kUntil - 4000});
    auto ends = std::make_shared<std::vector<std::size_t>>();
    transcription::vad_chunker::ChunkTaskState state{
        std::move(*chunker), audio_test::noting_piece_ends(ends, ScriptedRecognizer{}.function()), nullptr, {}, 16000};
    ASSERT_TRUE(audio_test::feed_task(state, c.samples, [](const auto&) { return true; }));
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));
    const bool cut = std::any_of(ends->begin(), ends->end(), [&](std::size_t e) { return e > c.pause.first && e < c.pause.second; });
    EXPECT_EQ(cut, c.cut) << c.name;
    EXPECT_EQ(ends->back(), c.samples.size()) << c.name;
  }
}

TEST(ProcessChunkedSegments, ASearchThatAnEarlierCutTrimmedIsDropped) {
  // Sound to 0.5 s, a pause, and at 1.0 s a word whose first 150 ms are soft, until the stop at
  // 1.3 s. The chunk length (1 s) is reached first and cuts in the pause; the search after the
  // segment that closed at 0.5 s (to 1.05 s) then begins before that cut: what is left of it is
  // the word's soft start, which must not become a piece of its own.
  ScopedEnv chunk("QUENBY_MAX_CHUNK_SECS", "1");
  constexpr std::size_t kWord = 16000, kSoftEnd = 18400;
  const auto loud = [](std::vector<float> s, std::size_t from, std::size_t to) {
    const auto sound = noise(to - from, 0.5f, static_cast<unsigned>(from));
    for (std::size_t i = from; i < to; ++i) s[i] += sound[i - from];
    return s;
  };
  const auto word = [&](std::vector<float> s, float soft_rms) {
    const auto soft = audio_test::with_noise(std::vector<float>(kSoftEnd - kWord, 0.0f), soft_rms, 3);
    for (std::size_t i = kWord; i < kSoftEnd; ++i) s[i] += soft[i - kWord];
    return loud(std::move(s), kSoftEnd, s.size());
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
  } cases[] = {
      // Digital silence from 0.5 to 1.0 s, a soft start at -44 dBFS.
      {"silent pause", word(loud(std::vector<float>(20800, 0.0f), 0, 8000), 0.006f)},
      // Background sound at -46 dBFS with a 20 ms dropout just before the word (so the chunk
      // length cuts at 1.0 s), a soft start barely above the background.
      {"pause with a dropout", [&] {
         auto s = word(loud(audio_test::with_noise(std::vector<float>(20800, 0.0f), 0.005f), 0, 8000), 0.002f);
         std::fill(s.begin() + kWord - 320, s.begin() + kWord, 0.0f);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
    ASSERT_TRUE(chunker.has_value()) << chunker.error();
    chunker->pending_cuts.push_back({8000, 16800, 0.5});  // as the detector would have asked
    auto ends = std::make_shared<std::vector<std::size_t>>();
    transcription::vad_chunker::ChunkTaskState state{
        std::move(*chunker), audio_test::noting_piece_ends(ends, ScriptedRecognizer{}.function()), nullptr, {}, 16000};
    ASSERT_TRUE(audio_test::feed_task(state, c.samples, [](const auto&) { return true; }));
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));
    ASSERT_FALSE(ends->empty()) << c.name;
    EXPECT_EQ(ends->back(), c.samples.size()) << c.name;
    for (std::size_t end : *ends)
      EXPECT_FALSE(end > kWord && end < kSoftEnd) << c.name << ": a piece ends at " << end;
  }
}

TEST(ProcessChunkedSegments, SearchesWaitingForAudioStayFewOverTenMinutes) {
  // Ten minutes of short utterances (0.4 s of speech, 0.5 s pauses): every segment the
  // detector closes queues a search, and each is settled once its audio has arrived.
  auto speech = transcription::audio_io::load_audio_file_with_metadata(Engine::speech() / "speech_1.wav");
  ASSERT_TRUE(speech.has_value()) << speech.error();
  std::vector<float> samples;
  for (std::size_t k = 0; samples.size() < 600u * 16000u; ++k) {
    const auto from = speech->samples.begin() + static_cast<std::ptrdiff_t>(8000 + (k % 8) * 6400);
    samples.insert(samples.end(), from, from + 6400);
    samples.insert(samples.end(), 8000, 0.0f);
  }
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, TranscriptionConfig::from_env());
  ASSERT_TRUE(chunker.has_value()) << chunker.error();
  auto ends = std::make_shared<std::vector<std::size_t>>();
  transcription::vad_chunker::ChunkTaskState state{
      std::move(*chunker), audio_test::noting_piece_ends(ends, ScriptedRecognizer{}.function()), nullptr, {}, 16000};
  std::size_t most = 0;
  ASSERT_TRUE(audio_test::feed_task(state, samples, [&](const auto& task) {
    most = std::max(most, task.chunker.pending_cuts.size());
    return true;
  }));
  EXPECT_LE(most, 2u);
  EXPECT_GE(ends->size(), 500u);  // most pauses were cut
}

TEST(BackgroundLevel, IsTheLevelOfThePausesOfTheLastHalfMinute) {
  const auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto hiss = [](double seconds, float rms) {
    return audio_test::with_noise(std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f), rms);
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    double rms;
  } cases[] = {
      {"nothing yet", {}, 0.0},
      {"steady noise", hiss(5, 0.01f), 0.01},
      {"a moment of digital silence, then noise", join({std::vector<float>(1600, 0.0f), hiss(5, 0.02f)}), 0.02},
      {"loud sound with short pauses", [&] {
         std::vector<float> out;
         for (int k = 0; k < 15; ++k) out = join({out, hiss(1.0, 0.3f), hiss(0.3, 0.005f)});
         return out;
       }(), 0.005},
      {"a quiet room, then 31 s in a noisier one", join({hiss(35, 0.002f), hiss(31, 0.02f)}), 0.02},
  };
  for (const auto& c : cases) {
    transcription::vad_chunker::BackgroundLevel level;
    // In blocks of 10 ms, as a recording arrives.
    for (std::size_t from = 0; from < c.samples.size(); from += 160)
      level.add(std::span<const float>(c.samples).subspan(from, std::min<std::size_t>(160, c.samples.size() - from)));
    EXPECT_NEAR(level.rms(), c.rms, c.rms * 0.05) << c.name;
  }
}

// The quietest stretch that quiet_border finds in a pause of 0.6 s of the room, the median of
// five such pauses: what the background is compared with.
double pause_level(testing_support::Room room, float rms) {
  std::vector<double> levels;
  for (unsigned seed = 101; seed < 106; ++seed) {
    const auto pause = testing_support::in_room(std::vector<float>(9600, 0.0f), room, rms, seed);
    levels.push_back(transcription::quiet_border(pause).stretch_rms);
  }
  std::nth_element(levels.begin(), levels.begin() + 2, levels.end());
  return levels[2];
}

TEST(SilenceLevel, IsTheLevelOfThePausesOfTheDetectorsLatestSilences) {
  using testing_support::Room;
  // What the detector was fed, as stretches of room noise, each inside speech or not.
  struct Part {
    double seconds;
    float rms;
    bool in_speech;
    Room room = Room::White;
  };
  const auto speech = [](double seconds) { return Part{seconds, 0.1f, true}; };
  const auto quiet = [](double seconds, float rms, Room room = Room::White) { return Part{seconds, rms, false, room}; };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::optional<double> rms;
    double tolerance = 0.05;
    std::optional<Room> pauses_of = std::nullopt;  // instead of `rms`: judged by a pause of this room
    float pause_rms = 0.005f;                       // at this level
  } cases[] = {
      {"nothing yet", {}, std::nullopt},
      {"a long silence that ended", {quiet(1.5, 0.01f), speech(1)}, 0.01},
      // Its first 0.3 s are not counted: a sound that outlasts the speech is over by then.
      {"a sound trailing into a silence", {speech(1), quiet(0.3, 0.1f), quiet(1.0, 0.005f)}, 0.005},
      {"a long steady silence going on", {speech(1), quiet(1.5, 0.01f)}, 0.01},
      // A sound coming and going while the detector hears no speech is not the background.
      {"a long silence going on, not steady", [&] {
         std::vector<Part> parts = {quiet(1.5, 0.005f), speech(1)};
         for (int k = 0; k < 8; ++k) parts.insert(parts.end(), {quiet(0.1, 0.05f), quiet(0.1, 0.02f)});
         return parts;
       }(), 0.005},
      {"too short to tell", {speech(1), quiet(0.45, 0.01f), speech(1)}, std::nullopt},
      {"a short silence sets a first level", {speech(1), quiet(0.6, 0.01f), speech(1)}, 0.01},
      // A long steady silence sets it alone, up or down, also when the next speech begins in
      // its last 0.3 s before the detector tells it.
      {"a long louder silence raises it", {quiet(1.5, 0.002f), speech(1), quiet(1.5, 0.01f), speech(1)}, 0.01},
      {"a long quieter silence lowers it", {quiet(1.5, 0.01f), speech(1), quiet(1.5, 0.002f), speech(1)}, 0.002},
      {"a long louder silence with the start of speech at its end",
       {quiet(1.5, 0.002f), speech(1), quiet(1.3, 0.01f), quiet(0.3, 0.03f), speech(1)}, 0.01},
      // Any other silence is taken with the silences before it: a short one (a moment of quiet
      // speech the detector's score dips in), or a long one whose level comes and goes.
      {"a short louder silence leaves it", {quiet(1.5, 0.002f), speech(1), quiet(0.6, 0.01f), speech(1)}, 0.002},
      {"a long louder silence that comes and goes leaves it", [&] {
         std::vector<Part> parts = {quiet(1.5, 0.002f), speech(1)};
         for (int k = 0; k < 7; ++k) parts.insert(parts.end(), {quiet(0.1, 0.03f), quiet(0.1, 0.01f)});
         parts.push_back(speech(1));
         return parts;
       }(), 0.002},
      {"two shorter quieter pauses lower it",
       {quiet(1.5, 0.01f), speech(1), quiet(0.8, 0.002f), speech(1), quiet(0.8, 0.002f), speech(1)}, 0.002},
      {"two louder pauses of a room whose frames vary raise it",
       {quiet(1.5, 0.002f), speech(1), quiet(1.5, 0.01f, Room::Pink), speech(1), quiet(1.5, 0.01f, Room::Pink), speech(1)},
       std::nullopt, 0, Room::Pink, 0.01f},
      {"a lead-in with the start of speech in it, then pauses",
       {quiet(0.6, 0.02f), speech(1), quiet(1.2, 0.005f), speech(1), quiet(1.2, 0.005f), speech(1)}, 0.005},
      // In rooms whose frames vary, the level of the room's pauses, not of its quietest frames
      // (for typing, about half of that): a pause of the room lies at most 5 % over it, and
      // not far under it.
      {"typing", {quiet(1.5, 0.005f, Room::Typing), speech(1)}, std::nullopt, 0, Room::Typing},
      {"brown noise", {quiet(1.5, 0.005f, Room::Brown), speech(1)}, std::nullopt, 0, Room::Brown},
      {"pink noise", {quiet(1.5, 0.005f, Room::Pink), speech(1)}, std::nullopt, 0, Room::Pink},
      {"rain, two pauses", {quiet(1.2, 0.005f, Room::Rain), speech(1), quiet(1.2, 0.005f, Room::Rain), speech(1)},
       std::nullopt, 0, Room::Rain},
  };
  for (const auto& c : cases) {
    transcription::vad_chunker::SilenceLevel level;
    unsigned seed = 1;
    for (const auto& part : c.parts) {
      const auto samples =
          testing_support::in_room(std::vector<float>(static_cast<std::size_t>(part.seconds * 16000), 0.0f), part.room,
                                   part.rms, seed++);
      for (std::size_t from = 0; from < samples.size(); from += transcription::vad_chunker::kDetectorWindow)
        level.add(std::span<const float>(samples).subspan(
                      from, std::min(transcription::vad_chunker::kDetectorWindow, samples.size() - from)),
                  part.in_speech);
    }
    const auto rms = level.rms();
    if (c.pauses_of) {
      if (!rms) {
        ADD_FAILURE() << c.name << ": no level";
        continue;
      }
      const double pause = pause_level(*c.pauses_of, c.pause_rms);
      EXPECT_LE(pause, 1.05 * *rms) << c.name;
      EXPECT_GE(pause, 0.75 * *rms) << c.name;
      continue;
    }
    EXPECT_EQ(rms.has_value(), c.rms.has_value()) << c.name;
    if (rms && c.rms) {
      EXPECT_NEAR(*rms, *c.rms, *c.rms * c.tolerance) << c.name;
    }
  }
}

}  // namespace
