// Speech engine figures with the tiny tone-alphabet model: recogniser creation time and the
// real-time factor of decoding 60 s of tone audio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_audio.hpp"
#include "transcription/models/models.hpp"
#include "transcription/recognizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Creation and decoding are each timed five times and reported as the middle value, so one slow
// run does not move the figure. main points HOME at a temporary folder and puts the model there
// before the first creation; the last recogniser created then serves all the decodes. A decode
// must return exactly the text that was synthesised, otherwise the run ends with 1 and prints no
// decoding figures.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // Only the figures go to standard output.
  logging::get("murlin::transcription")->set_level(spdlog::level::warn);
  testing_support::TempDir home{"murlin-bench-home"};
  testing_support::ScopedEnv home_env("HOME", home.path().c_str());
  testing_support::ScopedEnv dev_env("QUENBY_DEV", nullptr);
  const bool threads_given = std::getenv("QUENBY_NUM_THREADS") != nullptr;
  // Uses 1 unless the caller set the variable, whose value is then kept.
  testing_support::ScopedEnv threads_env("QUENBY_NUM_THREADS", threads_given ? std::getenv("QUENBY_NUM_THREADS") : "1");
  testing_support::make_tone_model(home.path() / ".quenby" / "models" /
                                   std::string(transcription::models::kModelDirName));

  // Recogniser creation (model lookup included), median of 5.
  std::vector<double> creation;
  transcription::SharedRecognizer recognizer;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto created = transcription::create_sherpa_recognizer();
    creation.push_back(ms_since(start));
    if (!created) {
      std::fprintf(stderr, "recogniser creation failed: %s\n", created.error().c_str());
      return 1;
    }
    recognizer = *created;
  }
  std::printf("bench engine_spine_recognizer_creation: %.1f ms\n", median(creation));

  // 60 s of tone audio: words repeated, padded with silence to exactly 60 s.
  const std::string phrase = "murlin abc def";
  std::string text;
  std::vector<float> samples;
  const std::size_t target = 60 * 16000;
  // Adds whole phrases until the next would pass 960000 samples and keeps the last version that
  // fitted, so text always matches samples. If 23 phrases fit and 24 do not, text holds 23.
  while (true) {
    const std::string next = text.empty() ? phrase : text + " " + phrase;
    auto candidate = testing_support::tone_samples(next);
    if (candidate.size() > target) break;
    text = next;
    samples = std::move(candidate);
  }
  // Only ever lengthens, since longer candidates were refused above.
  samples.resize(target, 0.0f);

  // Taken once, ahead of the loop, so waiting for the lock is in none of the timings.
  auto guard = recognizer->lock();
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 1;
  }
  std::vector<double> decode;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto decoded = (*guard)->transcribe(16000, samples);
    decode.push_back(ms_since(start));
    if (!decoded || *decoded != text) {
      std::fprintf(stderr, "decode mismatch: %s\n", decoded ? decoded->c_str() : decoded.error().c_str());
      return 1;
    }
  }
  const double decode_ms = median(decode);
  std::printf("bench engine_spine_decode_60s: %.1f ms\n", decode_ms);
  // 60000 is the audio's length in milliseconds: a median of 300 ms gives 0.00500, or 200 times
  // faster than real time.
  std::printf("bench engine_spine_real_time_factor: %.5f rtf\n", decode_ms / 60000.0);
  return 0;
}
