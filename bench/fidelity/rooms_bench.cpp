// Live dictation in rooms of several kinds: the trailing-tone utterances (20 of them) with
// pauses of 1.5 s, or of 0.45-2.3 s mixed, in each room's background sound, over 6 start
// offsets. Per room and pause pattern: partial texts per utterance, the share of utterances
// shown as a partial text of their own, the mean delay from an utterance's end to its cut, in
// how many runs a piece ended inside an utterance, how many runs read exactly, and the audio
// left to recognise at a stop (mean and most over 24 stop points per run). Then, for each room
// at RMS 0.01, how far an import's piece border lies from the nearer sound where a 0.5 s pause
// between loud letters lies within the last 2 s before the 15 s border (30 borders: the
// least and the median; 250 ms is the middle of the pause).
//
// Arguments, for a closer look: room names to run (default all), e.g. `typing rain`.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/room_runs.hpp"
#include "engine/speech_audio.hpp"
#include "support/noise_rooms.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::Room;

struct RoomCase {
  std::string name;
  // The background to add to `samples` whose dictation starts after `shift` samples.
  std::function<std::vector<float>(std::vector<float>, std::size_t shift, unsigned seed)> add;
};

RoomCase steady(Room room, float rms) {
  return {std::string(testing_support::room_name(room)),
          [=](std::vector<float> samples, std::size_t, unsigned seed) {
            return testing_support::in_room(std::move(samples), room, rms, seed);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::TempDir home("murlin-bench-rooms");
  audio_test::prepare_bench_home(home.path());
  const auto speech = audio_test::speech_fixtures();

  const std::vector<RoomCase> rooms = {
      steady(Room::White, 0.005f),
      steady(Room::Pink, 0.005f),
      steady(Room::Brown, 0.005f),
      steady(Room::LowFan, 0.005f),
      steady(Room::BeatingFan, 0.005f),
      steady(Room::HumFan, 0.005f),
      // Keys at 0.005 over white noise at 0.002; drops at 0.006 over 0.002.
      steady(Room::Typing, 0.0054f),
      steady(Room::TypingBursts, 0.0054f),
      steady(Room::Rain, 0.0063f),
      {"white_stepping",  // 0.002 and 0.01 in turn, 10 s each
       [](std::vector<float> samples, std::size_t shift, unsigned seed) {
         return audio_test::with_changing_noise(
             std::move(samples),
             [=](std::size_t i) { return i < shift ? 0.0f : ((i - shift) / 160000) % 2 == 0 ? 0.002f : 0.01f; },
             seed);
       }},
  };
  const std::vector<std::string> words = {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"};
  const std::vector<double> tails = {150, 200, 100, 200};
  struct Pauses {
    const char* name;
    std::vector<double> secs;
  };
  const Pauses pauses[] = {
      {"pauses_1.5s", {1.5}},
      {"pauses_mixed", {0.45, 1.2, 2.3, 0.7, 1.8, 0.55, 0.9, 2.0, 0.6, 1.4}},
  };
  constexpr std::size_t kUtterances = 20;
  const std::size_t shifts[] = {0, 97, 211, 307, 401, 503};

  for (const auto& room : rooms) {
    if (argc > 1 && std::none_of(argv + 1, argv + argc, [&](const char* a) { return room.name == a; })) continue;
    for (const auto& pause : pauses) {
      const auto dictation =
          audio_test::make_trailing_tone_dictation_with_gaps(speech, words, kUtterances, tails, pause.secs);
      double partials = 0, own = 0;
      std::vector<double> delays, left;
      std::size_t runs_inside = 0, exact = 0;
      for (std::size_t k = 0; k < std::size(shifts); ++k) {
        std::vector<float> samples(shifts[k], 0.0f);
        samples.insert(samples.end(), dictation.samples.begin(), dictation.samples.end());
        samples = room.add(std::move(samples), shifts[k], static_cast<unsigned>(k + 1));
        const auto score = audio_test::score_trace(audio_test::trace_live(samples), dictation, shifts[k]);
        partials += static_cast<double>(score.partials);
        own += static_cast<double>(score.own);
        delays.insert(delays.end(), score.delays.begin(), score.delays.end());
        left.insert(left.end(), score.left.begin(), score.left.end());
        if (score.cuts_inside > 0) ++runs_inside;
        if (score.exact) ++exact;
      }
      const double utterances = static_cast<double>(kUtterances * std::size(shifts));
      const auto mean = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
      };
      const std::string row = fmt::format("fidelity_room_{}_{}", room.name, pause.name);
      fmt::print("bench {}_partials_per_utterance: {:.2f}\n", row, partials / utterances);
      fmt::print("bench {}_utterances_shown_alone: {:.1f} %\n", row, 100.0 * own / utterances);
      fmt::print("bench {}_mean_delay_to_cut: {:.2f} s\n", row, mean(delays));
      const auto share = [&](std::size_t n) { return 100.0 * static_cast<double>(n) / std::size(shifts); };
      fmt::print("bench {}_runs_cut_inside_an_utterance: {:.1f} %\n", row, share(runs_inside));
      fmt::print("bench {}_runs_exact: {:.1f} %\n", row, share(exact));
      fmt::print("bench {}_left_at_stop_mean: {:.2f} s\n", row, mean(left));
      fmt::print("bench {}_left_at_stop_most: {:.2f} s\n", row, left.empty() ? 0.0 : *std::max_element(left.begin(), left.end()));
      std::fflush(stdout);
    }
  }
  for (Room room : testing_support::kAllRooms) {
    const std::string name(testing_support::room_name(room));
    if (argc > 1 && std::none_of(argv + 1, argv + argc, [&](const char* a) { return name == a; })) continue;
    const auto distances = audio_test::border_distances_in_a_pause(room, 0.01f);
    fmt::print("bench fidelity_room_{}_import_border_from_sound_least: {:.0f} ms\n", name, distances.front());
    fmt::print("bench fidelity_room_{}_import_border_from_sound_median: {:.0f} ms\n", name, distances[distances.size() / 2]);
  }
  return 0;
}
