// Stop latency of the live chunk worker: a 60 s and a 600 s speech+tones dictation are fed in
// 64 ms blocks at 48 kHz, paced at 20x real time, slowly enough for the worker to keep
// up (as a live recording does); then the time from finish() to the final text is measured.
// Only the tail after the last flush is left to recognise, so the latency must not grow with
// the dictation. Then the worker's own CPU time per second of audio (resampling 48 kHz blocks
// of 10 ms, the voice-activity detector with one thread, the room's level and the cuts; the
// pieces are handed to a stand-in recogniser) over 300 s and 30 minutes of utterances with
// 1.5 s pauses in steady noise.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/live_feed.hpp"
#include "engine/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "transcription/chunk_worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSpeedUp = 20.0;  // audio seconds fed per wall-clock second

struct StopResult {
  double latency_ms = 0;
  bool exact = false;
};

StopResult run(const audio_test::Dictation& dictation) {
  auto worker = transcription::ChunkedTranscriptionWorker::start(48000, nullptr);
  if (!worker) {
    std::fprintf(stderr, "worker start failed: %s\n", worker.error().c_str());
    std::exit(1);
  }
  constexpr std::size_t kBlock = 3072;  // 64 ms at 48 kHz, a common device buffer
  const auto started = Clock::now();
  std::vector<float> block;
  std::size_t fed = 0;
  for (float s : dictation.samples) {
    block.insert(block.end(), 3, s);
    if (block.size() < kBlock) continue;
    fed += block.size();
    worker->send_audio(std::move(block), 48000);
    block = {};
    // Pace the feed: the device delivers audio no faster than this.
    const auto due = started + std::chrono::duration<double>(static_cast<double>(fed) / 48000.0 / kSpeedUp);
    std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
  }
  if (!block.empty()) worker->send_audio(std::move(block), 48000);
  const auto stop = Clock::now();
  auto text = std::move(*worker).finish();
  StopResult result;
  result.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  result.exact = text && *text == dictation.expected;
  if (!result.exact) std::fprintf(stderr, "transcript differs from the tones: %s\n", text ? text->c_str() : "(none)");
  return result;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU milliseconds per second of audio of the worker's task over `seconds` of `dictation`
// (repeated) in noise, fed in 10 ms blocks at 48 kHz on this thread.
double cpu_ms_per_audio_second(const audio_test::Dictation& dictation, double seconds) {
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, transcription::TranscriptionConfig::from_env());
  if (!chunker) {
    std::fprintf(stderr, "detector failed: %s\n", chunker.error().c_str());
    std::exit(1);
  }
  transcription::vad_chunker::ChunkTaskState state{std::move(*chunker), audio_test::reading_every_piece_as("x"),
                                                   nullptr, {}, 48000};
  const auto room = audio_test::with_noise(dictation.samples, 0.005f);
  const auto total = static_cast<std::size_t>(seconds * 16000);
  const double started = cpu_seconds();
  std::vector<float> block;
  for (std::size_t i = 0; i < total; ++i) {
    block.insert(block.end(), 3, room[i % room.size()]);
    if (block.size() < 480) continue;
    if (auto done = transcription::vad_chunker::process_chunked_segments(state, std::move(block), 48000, false); !done) {
      std::fprintf(stderr, "worker failed: %s\n", done.error().c_str());
      std::exit(1);
    }
    block = {};
  }
  return (cpu_seconds() - started) * 1000.0 / seconds;
}

}  // namespace

int main() {
  testing_support::TempDir home("murlin-bench-live");
  audio_test::prepare_bench_home(home.path());
  const auto speech = audio_test::speech_fixtures();
  const std::vector<std::string> words = {"murlin", "take a note", "hello", "abc def", "mississippi", "new line"};
  // About 6.3 s per utterance with its gap.
  const auto short_dictation = audio_test::make_dictation(speech, words, 10);
  const auto long_dictation = audio_test::make_dictation(speech, words, 95);

  const StopResult short_stop = run(short_dictation);
  const StopResult long_stop = run(long_dictation);
  const auto secs = [](const audio_test::Dictation& d) { return static_cast<double>(d.samples.size()) / 16000.0; };
  fmt::print("bench live_worker_stop_{:.0f}s: {:.1f} ms\n", secs(short_dictation), short_stop.latency_ms);
  fmt::print("bench live_worker_stop_{:.0f}s: {:.1f} ms\n", secs(long_dictation), long_stop.latency_ms);
  fmt::print("bench live_worker_stop_{:.0f}s: ratio {:.2f} vs live_worker_stop_{:.0f}s\n", secs(long_dictation),
             long_stop.latency_ms / short_stop.latency_ms, secs(short_dictation));
  const auto room_dictation = audio_test::make_trailing_tone_dictation(
      speech, {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 12, {150, 200, 100, 200}, 1.5);
  for (double seconds : {300.0, 1800.0})
    fmt::print("bench live_worker_cpu_per_audio_second_{:.0f}s: {:.2f} ms\n", seconds,
               cpu_ms_per_audio_second(room_dictation, seconds));
  // A transcript that differs (a detector split inside a tone word) is reported above; the
  // latency figures stay valid.
  return 0;
}
