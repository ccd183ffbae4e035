#pragma once
// Dictation-like audio for the whole pipeline: quiet espeak-ng utterances (made by
// tests/fixtures/make_speech_fixtures.sh) with tone-alphabet letters inside each utterance, so
// that the Silero detector finds speech and the tone model reads known letters.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio_io/fixture_cache.hpp"
#include "logging/logger.hpp"
#include "support/tone_audio.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/models/models.hpp"

namespace audio_test {

struct Dictation {
  std::vector<float> samples;           // 16 kHz mono
  std::string expected;                 // what the tone model reads
  std::vector<std::string> utterances;  // the tone text of each utterance, in order
  // Where each utterance sounds: its first and one past its last sample louder than 0.002
  // (made by make_trailing_tone_dictation only).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// The spoken utterances (cached per build folder).
inline std::filesystem::path speech_fixtures() {
  return cached_script_fixture("speech", "make_speech_fixtures.sh");
}

// The tone model's folder (generated once per build folder).
inline std::filesystem::path tone_model_dir() {
  namespace fs = std::filesystem;
  return cached_fixture("tone-model", fs::path(MURLIN_FIXTURES_DIR) / "make_tone_model.py",
                        [](const fs::path& dir) { testing_support::make_tone_model(dir); });
}

// Installs the tone model and the Silero model in a home folder's models folder.
inline void install_models(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path tone_model = tone_model_dir();
  const auto models = home / ".quenby" / "models";
  const auto model_dir = models / std::string(transcription::models::kModelDirName);
  fs::create_directories(model_dir);
  for (const auto& entry : fs::directory_iterator(tone_model))
    fs::copy_file(entry.path(), model_dir / entry.path().filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(MURLIN_VAD_MODEL, models / "silero_vad.onnx", fs::copy_options::overwrite_existing);
}

// A benchmark's process set up for recognition: `home` as the home folder with the models
// installed, one recogniser thread, no developer mode, and the engine's log lines off (a
// benchmark prints only its figures).
inline void prepare_bench_home(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("QUENBY_DEV");
  setenv("QUENBY_NUM_THREADS", "1", 1);
  for (const char* target : {"murlin::transcription", "murlin::transcription::audio_io",
                             "murlin::transcription::vad_chunker"})
    logging::get(target)->set_level(spdlog::level::off);
  install_models(home);
}

// `count` utterances in turn from the speech folder, each carrying the next tone text of
// `words` in its middle, with `gap_secs` of silence around them.
inline Dictation make_dictation(const std::filesystem::path& speech_dir, const std::vector<std::string>& words,
                                std::size_t count, double gap_secs = 0.8, float speech_gain = 1.0f,
                                const testing_support::ToneStyle& style = {}) {
  std::vector<std::vector<float>> speech;
  for (const char* name : {"speech_1.wav", "speech_2.wav"}) {
    auto decoded = transcription::audio_io::load_audio_file_with_metadata(speech_dir / name);
    if (!decoded) throw std::runtime_error(decoded.error());
    speech.push_back(std::move(decoded->samples));
  }
  Dictation out;
  testing_support::append_silence(out.samples, gap_secs);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> utterance = speech[i % speech.size()];
    for (float& s : utterance) s *= speech_gain;
    const std::string& text = words[i % words.size()];
    const auto tones = testing_support::tone_samples(text, style);
    if (tones.size() > utterance.size()) throw std::runtime_error("tone text longer than the utterance: " + text);
    const std::size_t offset = (utterance.size() - tones.size()) / 2;
    for (std::size_t k = 0; k < tones.size(); ++k) utterance[offset + k] += tones[k];
    out.samples.insert(out.samples.end(), utterance.begin(), utterance.end());
    testing_support::append_silence(out.samples, gap_secs);
    if (!out.expected.empty()) out.expected += ' ';
    out.expected += text;
    out.utterances.push_back(text);
  }
  return out;
}

// Very quiet speech (0.3 of the utterances' level) with loud tone letters (amplitude 0.6)
// inside its words: the detector's score dips inside words, so where the recording happens to
// start decides where a detector with a short minimum silence cuts.
inline Dictation make_dipping_dictation(const std::filesystem::path& speech_dir) {
  testing_support::ToneStyle loud;
  loud.amplitude = 0.6f;
  return make_dictation(speech_dir, {"murlin", "take a note"}, 2, 0.8, 0.3f, loud);
}

// Quiet speech whose last tone letter keeps sounding after the speech under it has ended: in
// utterance k the tones end `tails_ms[k % size]` ms after the last sample of the speech louder
// than 0.005, so the detector's segment ends (where its speech score fell) inside or just
// before that letter. Each utterance is the end of a spoken sentence, from `lead_secs` before
// its first letter; they take the texts of `words` in turn. Silence of `gaps_secs[k % size]`
// comes before utterance k, and of `gaps_secs[count % size]` after the last one.
inline Dictation make_trailing_tone_dictation_with_gaps(const std::filesystem::path& speech_dir,
                                                        const std::vector<std::string>& words, std::size_t count,
                                                        const std::vector<double>& tails_ms,
                                                        const std::vector<double>& gaps_secs,
                                                        double lead_secs = 0.6) {
  const testing_support::ToneStyle style;
  std::vector<std::vector<float>> speech;
  for (const char* name : {"speech_1.wav", "speech_2.wav"}) {
    auto decoded = transcription::audio_io::load_audio_file_with_metadata(speech_dir / name);
    if (!decoded) throw std::runtime_error(decoded.error());
    speech.push_back(std::move(decoded->samples));
  }
  const auto samples_of = [&](double ms) { return static_cast<std::size_t>(ms * style.sample_rate / 1000); };
  const std::size_t edge = samples_of(style.edge_ms);
  Dictation out;
  for (std::size_t i = 0; i < count; ++i) {
    testing_support::append_silence(out.samples, gaps_secs[i % gaps_secs.size()]);
    std::vector<float> utterance = speech[i % speech.size()];
    std::size_t speech_end = utterance.size();
    while (speech_end > 0 && std::fabs(utterance[speech_end - 1]) <= 0.005f) --speech_end;
    const std::string& text = words[i % words.size()];
    const auto tones = testing_support::tone_samples(text, style);
    const std::size_t tones_end = speech_end + samples_of(tails_ms[i % tails_ms.size()]);  // the last letter stops
    const std::size_t first_letter = tones_end + 2 * edge - tones.size();
    const std::size_t lead = samples_of(lead_secs * 1000);
    if (first_letter < lead) throw std::runtime_error("tone text longer than the utterance: " + text);
    const std::size_t offset = first_letter - edge;
    if (utterance.size() < offset + tones.size()) utterance.resize(offset + tones.size(), 0.0f);
    for (std::size_t k = 0; k < tones.size(); ++k) utterance[offset + k] += tones[k];
    const auto from = utterance.begin() + static_cast<std::ptrdiff_t>(first_letter - lead);
    const auto audible = [](float s) { return std::fabs(s) > 0.002f; };
    const auto first = static_cast<std::size_t>(std::find_if(from, utterance.end(), audible) - from);
    const auto last = static_cast<std::size_t>(
        std::find_if(utterance.rbegin(), std::make_reverse_iterator(from), audible).base() - from);
    out.spans.emplace_back(out.samples.size() + first, out.samples.size() + last);
    out.samples.insert(out.samples.end(), from, utterance.end());
    if (!out.expected.empty()) out.expected += ' ';
    out.expected += text;
    out.utterances.push_back(text);
  }
  testing_support::append_silence(out.samples, gaps_secs[count % gaps_secs.size()]);
  return out;
}

// The same with `gap_secs` of silence around every utterance.
inline Dictation make_trailing_tone_dictation(const std::filesystem::path& speech_dir,
                                              const std::vector<std::string>& words = {"quick fox", "jumps over",
                                                                                       "lazy dogs", "take a note"},
                                              std::size_t count = 4,
                                              const std::vector<double>& tails_ms = {150, 200, 100, 200},
                                              double gap_secs = 0.8, double lead_secs = 0.6) {
  return make_trailing_tone_dictation_with_gaps(speech_dir, words, count, tails_ms, {gap_secs}, lead_secs);
}

// Spoken sentences at a laptop microphone's level (no tones: the tone model would read speech
// this loud as letters), and where each one is audible.
struct SpokenDictation {
  std::vector<float> samples;                               // 16 kHz mono
  std::vector<std::pair<std::size_t, std::size_t>> sounds;  // [first, last) audible sample of each
};

// `count` sentences from the speech folder in turn, raised by `gain` (8: about -21 dBFS), with
// `gap_secs` of silence around them.
inline SpokenDictation make_spoken_dictation(const std::filesystem::path& speech_dir, std::size_t count = 4,
                                             float gain = 8.0f, double gap_secs = 1.0) {
  SpokenDictation out;
  testing_support::append_silence(out.samples, gap_secs);
  for (std::size_t i = 0; i < count; ++i) {
    auto decoded =
        transcription::audio_io::load_audio_file_with_metadata(speech_dir / (i % 2 == 0 ? "speech_1.wav" : "speech_2.wav"));
    if (!decoded) throw std::runtime_error(decoded.error());
    const auto& speech = decoded->samples;
    const auto audible = [](float s) { return std::fabs(s) > 0.002f; };
    const auto first = static_cast<std::size_t>(std::find_if(speech.begin(), speech.end(), audible) - speech.begin());
    const auto last = static_cast<std::size_t>(speech.rend() - std::find_if(speech.rbegin(), speech.rend(), audible));
    out.sounds.emplace_back(out.samples.size() + first, out.samples.size() + last);
    for (float s : speech) out.samples.push_back(s * gain);
    testing_support::append_silence(out.samples, gap_secs);
  }
  return out;
}

// How the pieces of a live recording (`ends`: where each ends, the last at the recording's end)
// fall on a spoken dictation: how many cuts lie in the pause after each sentence (before the
// next one is audible), and how many inside a sentence.
struct CutsOnSentences {
  std::vector<std::size_t> after;  // one count per sentence
  std::size_t inside = 0;
};
inline CutsOnSentences cuts_on_sentences(const SpokenDictation& dictation, const std::vector<std::size_t>& ends) {
  const auto& sounds = dictation.sounds;
  CutsOnSentences out{std::vector<std::size_t>(sounds.size(), 0), 0};
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
    std::size_t i = 0;
    while (i < sounds.size() && sounds[i].second <= ends[k]) ++i;
    if (i > 0 && (i == sounds.size() || ends[k] <= sounds[i].first)) ++out.after[i - 1];
    else ++out.inside;
  }
  return out;
}

// `samples` with steady white noise of root mean square `rms` added over their whole length
// (uniform, from a fixed seed, so the same call gives the same samples).
inline std::vector<float> with_noise(std::vector<float> samples, float rms, unsigned seed = 1) {
  std::mt19937 rng(seed);
  const float peak = rms * std::sqrt(3.0f);  // a uniform spread of +-peak has this root mean square
  std::uniform_real_distribution<float> spread(-peak, peak);
  for (float& s : samples) s += spread(rng);
  return samples;
}

// `samples` with white noise added whose root mean square at sample i is `rms_at(i)` (uniform,
// from a fixed seed): a room whose background grows louder or quieter.
template <typename RmsAt>
inline std::vector<float> with_changing_noise(std::vector<float> samples, RmsAt rms_at, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> spread(-std::sqrt(3.0f), std::sqrt(3.0f));  // root mean square 1
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += spread(rng) * rms_at(i);
  return samples;
}

}  // namespace audio_test
