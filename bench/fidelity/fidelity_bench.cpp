// Transcript fidelity with the tone model: the share of exact transcripts over 16 start offsets
// (0-480 samples) through the live worker (10 ms blocks) and through whole-file transcription,
// of the speech+tones dictation whose detector score dips inside words and of the one whose
// last letters keep sounding after the speech under them; for the latter with steady white noise
// mixed in, the share of exact live transcripts and the partial results per utterance over the
// same 16 offsets; for spoken sentences at a laptop microphone's level (well above the noise,
// too loud for the tone model, so only the pieces are placed) with the same noise, the share
// of those offsets where the live worker cut every pause once and no sentence; for the
// trailing-tone utterances in a room whose background noise steps up, steps down or ramps, the
// partial results per utterance and the share of start offsets where each utterance brought
// its own; the word error rate of a 3-minute live dictation of them; and the word error rate of
// a 5-minute 44.1 kHz import against its script.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio_io/wav_writer.hpp"
#include "engine/live_feed.hpp"
#include "engine/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/transcribe.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word-level edit distance over the script's word count, in percent.
double word_error_rate(const std::string& script, const std::string& text) {
  const auto ref = words_of(script), hyp = words_of(text);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return ref.empty() ? 0.0 : 100.0 * static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

void give_up(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  testing_support::TempDir home("murlin-bench-fidelity");
  audio_test::prepare_bench_home(home.path());
  const auto speech = audio_test::speech_fixtures();

  // 16 start offsets of the same dictation: how many read exactly, live and as a whole file.
  constexpr std::size_t kShifts = 16;
  struct Exact {
    std::size_t live = 0, file = 0;
  };
  const auto over_shifts = [&](const audio_test::Dictation& dictation) {
    Exact exact;
    for (std::size_t k = 0; k < kShifts; ++k) {
      std::vector<float> samples(k * 32, 0.0f);
      samples.insert(samples.end(), dictation.samples.begin(), dictation.samples.end());
      if (audio_test::live_transcript(samples, 16000) == dictation.expected) ++exact.live;
      const fs::path file = home.path() / fmt::format("shift_{}.wav", k);
      audio_test::write_float_wav(file, samples);
      auto text = transcription::transcribe_audio(file);
      if (!text) give_up(text.error());
      if (*text == dictation.expected) ++exact.file;
    }
    return exact;
  };
  const Exact dipping = over_shifts(audio_test::make_dipping_dictation(speech));
  const auto trailing_dictation = audio_test::make_trailing_tone_dictation(speech);
  const Exact trailing = over_shifts(trailing_dictation);

  // The same dictation in a room with steady background noise, live: how many shifts read
  // exactly, and how many partial results each utterance brought (one when every utterance is
  // shown as soon as it ends).
  struct Noisy {
    float rms;
    std::size_t exact = 0;
    double partials_per_utterance = 0;
  };
  std::vector<Noisy> noisy = {{0.005f}, {0.01f}, {0.02f}, {0.03f}};
  for (auto& level : noisy) {
    for (std::size_t k = 0; k < kShifts; ++k) {
      std::vector<float> samples(k * 32, 0.0f);
      samples.insert(samples.end(), trailing_dictation.samples.begin(), trailing_dictation.samples.end());
      const auto run = audio_test::live_run(audio_test::with_noise(std::move(samples), level.rms), 16000);
      if (run.text == trailing_dictation.expected) ++level.exact;
      level.partials_per_utterance += static_cast<double>(run.partials.size()) /
                                      static_cast<double>(trailing_dictation.utterances.size()) / kShifts;
    }
  }

  // Spoken sentences well above the same noise: how often every pause is cut once and no
  // sentence at all.
  const auto spoken = audio_test::make_spoken_dictation(speech);
  std::vector<Noisy> spoken_noisy = {{0.01f}, {0.02f}, {0.03f}};
  for (auto& level : spoken_noisy) {
    for (std::size_t k = 0; k < kShifts; ++k) {
      std::vector<float> samples(k * 32, 0.0f);
      samples.insert(samples.end(), spoken.samples.begin(), spoken.samples.end());
      samples = audio_test::with_noise(std::move(samples), level.rms);
      auto ends = audio_test::live_piece_ends(samples);
      for (auto& end : ends) end -= std::min(end, k * 32);  // as positions in the unshifted sentences
      const auto cuts = audio_test::cuts_on_sentences(spoken, ends);
      if (cuts.inside == 0 && cuts.after == std::vector<std::size_t>(spoken.sounds.size(), 1)) ++level.exact;
    }
  }

  // A room whose background changes during 20 utterances with 1.5 s pauses, over 4 start
  // offsets: the noise steps up from 0.002 to 0.01 in a pause (18.3 s), down from 0.01 to 0.002
  // there, or ramps from 0.002 to 0.015 over 40 s. How many partial results each utterance
  // brought, and the share of offsets where every utterance brought exactly its own.
  const auto changing_dictation = audio_test::make_trailing_tone_dictation(
      speech, {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 20, {150, 200, 100, 200}, 1.5);
  struct Changing {
    const char* name;
    std::function<float(std::size_t)> rms_at;
    std::size_t own = 0;
    double partials_per_utterance = 0;
  };
  constexpr std::size_t kChangingShifts = 4;
  const auto step = [](float before, float after) {
    return [=](std::size_t i) { return static_cast<double>(i) < 18.3 * 16000 ? before : after; };
  };
  std::vector<Changing> changing = {
      {"step_up", step(0.002f, 0.01f)},
      {"step_down", step(0.01f, 0.002f)},
      {"ramp", [](std::size_t i) {
         return 0.002f + 0.013f * static_cast<float>(std::min(1.0, static_cast<double>(i) / (40.0 * 16000)));
       }},
  };
  for (auto& room : changing) {
    for (std::size_t k = 0; k < kChangingShifts; ++k) {
      const std::size_t shift = k * 37;
      std::vector<float> samples(shift, 0.0f);
      samples.insert(samples.end(), changing_dictation.samples.begin(), changing_dictation.samples.end());
      samples = audio_test::with_changing_noise(
          std::move(samples), [&](std::size_t i) { return i < shift ? 0.0f : room.rms_at(i - shift); },
          static_cast<unsigned>(k + 1));
      const auto run = audio_test::live_run(samples, 16000);
      if (run.partials == changing_dictation.utterances) ++room.own;
      room.partials_per_utterance += static_cast<double>(run.partials.size()) /
                                     static_cast<double>(changing_dictation.utterances.size()) / kChangingShifts;
    }
  }

  // A 3-minute live dictation: the trailing-tone utterances again and again.
  const auto live_dictation = audio_test::make_trailing_tone_dictation(
      speech, {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 52);
  const std::string live_text = audio_test::live_transcript(live_dictation.samples, 16000);

  // A 5-minute import at 44.1 kHz (resampled by sox), as the import reads it.
  const std::vector<std::string> words = {"murlin", "take a note", "hello", "abc def", "mississippi", "new line"};
  const auto long_dictation = audio_test::make_dictation(speech, words, 52);  // about 5.9 s each
  const fs::path source = home.path() / "long_16k.wav";
  const fs::path resampled = home.path() / "long_44k.wav";
  audio_test::write_float_wav(source, long_dictation.samples);
  if (std::system(fmt::format("sox -D '{}' -r 44100 -b 16 '{}'", source.string(), resampled.string()).c_str()) != 0)
    give_up("sox failed");
  auto decoded = transcription::audio_io::load_audio_file_with_metadata(resampled);
  if (!decoded) give_up(decoded.error());
  const transcription::audio_io::CancelCheck never = [] { return false; };
  auto imported = transcription::transcribe_samples_in_chunks_with_cancel(decoded->samples, never);
  if (!imported) give_up(imported.error());

  const auto share = [](std::size_t n) { return 100.0 * static_cast<double>(n) / kShifts; };
  fmt::print("bench fidelity_live_exact_over_16_shifts: {:.1f} %\n", share(dipping.live));
  fmt::print("bench fidelity_whole_file_exact_over_16_shifts: {:.1f} %\n", share(dipping.file));
  fmt::print("bench fidelity_trailing_tone_live_exact_over_16_shifts: {:.1f} %\n", share(trailing.live));
  fmt::print("bench fidelity_trailing_tone_whole_file_exact_over_16_shifts: {:.1f} %\n", share(trailing.file));
  for (const auto& level : noisy) {
    fmt::print("bench fidelity_trailing_tone_noise_{}_live_exact_over_16_shifts: {:.1f} %\n", level.rms,
               share(level.exact));
    fmt::print("bench fidelity_trailing_tone_noise_{}_partials_per_utterance: {:.2f}\n", level.rms,
               level.partials_per_utterance);
  }
  for (const auto& level : spoken_noisy) {
    fmt::print("bench fidelity_spoken_noise_{}_pauses_cut_once_over_16_shifts: {:.1f} %\n", level.rms,
               share(level.exact));
  }
  for (const auto& room : changing) {
    fmt::print("bench fidelity_changing_noise_{}_partials_per_utterance: {:.2f}\n", room.name,
               room.partials_per_utterance);
    fmt::print("bench fidelity_changing_noise_{}_each_utterance_alone_over_{}_shifts: {:.1f} %\n", room.name,
               kChangingShifts, 100.0 * static_cast<double>(room.own) / kChangingShifts);
  }
  fmt::print("bench fidelity_live_{:.0f}s_word_errors: {:.1f} %\n",
             static_cast<double>(live_dictation.samples.size()) / 16000.0,
             word_error_rate(live_dictation.expected, live_text));
  fmt::print("bench fidelity_import_{:.0f}s_44k_word_errors: {:.1f} %\n",
             static_cast<double>(long_dictation.samples.size()) / 16000.0,
             word_error_rate(long_dictation.expected, *imported));
  return 0;
}
