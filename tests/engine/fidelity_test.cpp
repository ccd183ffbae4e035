// Transcript fidelity with the real library and the tone model: speech+tones recordings must
// read exactly whatever the offset at which the microphone started, whatever the file's sample
// rate and container, and across the fixed pieces of a long import.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_io/wav_writer.hpp"
#include "engine/engine_env.hpp"
#include "engine/live_feed.hpp"
#include "engine/room_runs.hpp"
#include "support/log_capture.hpp"
#include "support/noise_rooms.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/piece_borders.hpp"
#include "transcription/transcribe.hpp"
#include "transcription/vad_chunker/vad_chunker.hpp"

namespace {

namespace fs = std::filesystem;
using audio_test::Engine;
using testing_support::ScopedEnv;

const transcription::audio_io::CancelCheck kNever = [] { return false; };

// ---- where the microphone starts: 16 shifts of 0-480 samples ----

// Recordings whose transcript depends on where the detector happens to end its segments.
struct ShiftFixture {
  const char* name;
  audio_test::Dictation dictation;
  float noise_rms = 0.0f;  // steady white noise mixed in, after the shift
};

const std::vector<ShiftFixture>& shift_fixtures() {
  static const std::vector<ShiftFixture> fixtures = [] {
    const auto trailing = audio_test::make_trailing_tone_dictation(Engine::speech());
    return std::vector<ShiftFixture>{
        // Loud tones in very quiet speech: the detector's score dips inside words.
        {"dipping", audio_test::make_dipping_dictation(Engine::speech())},
        // The last letter of each utterance keeps sounding after the speech under it: the
        // detector's segment ends inside or just before that letter.
        {"trailing tone", trailing},
        // The same in a room with steady background sound: no pause is silent, and the
        // detector's score also dips in the quiet speech between the words of an utterance.
        // (The speech under the tones is about -35 dBFS: from 0.02 on, the noise hides it from
        // the detector.)
        {"trailing tone, noise 0.005", trailing, 0.005f},
        {"trailing tone, noise 0.01", trailing, 0.01f},
    };
  }();
  return fixtures;
}

// The recording preceded by `shift` zero samples.
std::vector<float> shifted(const audio_test::Dictation& dictation, std::size_t shift) {
  std::vector<float> samples(shift, 0.0f);
  samples.insert(samples.end(), dictation.samples.begin(), dictation.samples.end());
  return samples;
}

constexpr std::size_t kShifts = 16;
constexpr std::size_t kShiftStep = 32;  // 0, 32, ..., 480 samples

TEST(ShiftedDictation, LiveWorkerReadsEveryShiftExactly) {
  for (const auto& fixture : shift_fixtures()) {
    std::vector<std::string> wrong;
    for (std::size_t k = 0; k < kShifts; ++k) {
      auto samples = shifted(fixture.dictation, k * kShiftStep);
      if (fixture.noise_rms > 0.0f) samples = audio_test::with_noise(std::move(samples), fixture.noise_rms);
      const auto run = audio_test::live_run(samples, 16000);
      // Each utterance is cut off in the pause after it, and shown as soon as it is read.
      if (run.text != fixture.dictation.expected || run.partials != fixture.dictation.utterances)
        wrong.push_back(fmt::format("{}: {} ({})", k * kShiftStep, run.text, fmt::join(run.partials, " | ")));
    }
    EXPECT_TRUE(wrong.empty()) << fixture.name << ":\n" << fmt::format("{}", fmt::join(wrong, "\n"));
  }
}

// The whole-file path pads every detected region, so a sound running on past a segment's end
// is read with it; the benchmark follows the trailing-tone recording there too.
TEST(ShiftedDictation, WholeFileReadsEveryShiftExactly) {
  const auto& fixture = shift_fixtures().front();
  std::vector<std::string> wrong;
  for (std::size_t k = 0; k < kShifts; ++k) {
    const fs::path file = Engine::dir() / fmt::format("shift_{}.wav", k);
    audio_test::write_float_wav(file, shifted(fixture.dictation, k * kShiftStep));
    auto text = transcription::transcribe_audio(file);
    ASSERT_TRUE(text.has_value()) << text.error();
    if (*text != fixture.dictation.expected) wrong.push_back(fmt::format("{}: {}", k * kShiftStep, *text));
  }
  EXPECT_TRUE(wrong.empty()) << fixture.name << ":\n" << fmt::format("{}", fmt::join(wrong, "\n"));
}

// ---- other sample rates, channel counts and containers ----

struct RateCase {
  std::uint32_t rate;
  int channels;
  const char* container;  // "wav" or "m4a"
};
std::ostream& operator<<(std::ostream& os, const RateCase& c) {
  return os << c.rate << "Hz_" << c.channels << "ch_" << c.container;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The 16 kHz dictation resampled by sox (no dither) to the case's rate and channel count: the
// raw interleaved floats, and the file in the case's container.
struct Converted {
  std::vector<float> interleaved;
  fs::path file;
};

Converted convert(const RateCase& c) {
  const fs::path dir = Engine::dir();
  const fs::path source = dir / "dictation_16k.wav";
  audio_test::write_float_wav(source, Engine::dictation().samples);
  const std::string stem = fmt::format("dictation_{}_{}", c.rate, c.channels);
  const fs::path raw = dir / (stem + ".f32");
  const fs::path wav = dir / (stem + ".wav");
  EXPECT_EQ(run(fmt::format("sox -D '{}' -t f32 -r {} -c {} '{}'", source.string(), c.rate, c.channels, raw.string())), 0);
  EXPECT_EQ(run(fmt::format("sox -D -t f32 -r {} -c {} '{}' -b 16 '{}'", c.rate, c.channels, raw.string(), wav.string())), 0);
  Converted out;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.interleaved.resize(bytes.size() / sizeof(float));
  std::memcpy(out.interleaved.data(), bytes.data(), out.interleaved.size() * sizeof(float));
  out.file = wav;
  if (std::string_view(c.container) == "m4a") {
    out.file = dir / (stem + ".m4a");
    EXPECT_EQ(run(fmt::format("ffmpeg -nostdin -v error -y -i '{}' -c:a aac -b:a 128k '{}'", wav.string(),
                              out.file.string())),
              0);
  }
  return out;
}

class OtherRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(OtherRates, ImportAndLiveGiveTheSixteenKilohertzText) {
  const RateCase& c = GetParam();
  const Converted converted = convert(c);
  const std::string& expected = Engine::dictation().expected;

  // As the import does it: decode, then fixed pieces.
  auto decoded = transcription::audio_io::load_audio_file_with_metadata(converted.file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  auto imported = transcription::transcribe_samples_in_chunks_with_cancel(decoded->samples, kNever);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(*imported, expected) << "import";

  // As a recording does it: 10 ms device blocks, down-mixed, at the device rate.
  if (std::string_view(c.container) == "wav") {
    const auto mono = transcription::audio_io::downmix_interleaved_to_mono(converted.interleaved,
                                                                          static_cast<std::uint16_t>(c.channels));
    EXPECT_EQ(audio_test::live_transcript(mono, c.rate), expected) << "live";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OtherRates,
                         ::testing::Values(RateCase{22050, 1, "wav"}, RateCase{22050, 2, "wav"},
                                           RateCase{44100, 1, "wav"}, RateCase{44100, 2, "wav"},
                                           RateCase{48000, 1, "wav"}, RateCase{48000, 2, "wav"},
                                           RateCase{22050, 1, "m4a"}, RateCase{22050, 2, "m4a"},
                                           RateCase{44100, 1, "m4a"}, RateCase{44100, 2, "m4a"},
                                           RateCase{48000, 1, "m4a"}, RateCase{48000, 2, "m4a"}));

// `samples` (16 kHz) resampled by sox (no dither) to `rate`, as raw floats.
std::vector<float> at_rate(const std::vector<float>& samples, std::uint32_t rate) {
  const fs::path source = Engine::dir() / "at_rate_16k.wav";
  const fs::path raw = Engine::dir() / fmt::format("at_rate_{}.f32", rate);
  audio_test::write_float_wav(source, samples);
  EXPECT_EQ(run(fmt::format("sox -D '{}' -t f32 -r {} '{}'", source.string(), rate, raw.string())), 0);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Six utterances with 1.2 s pauses in a room with steady background sound, recorded at a
// device's rate: where the detector closes its segments moves with the rate and the start, at
// times half a second before the last letter of an utterance has ended.
TEST(ShiftedDictation, LiveWorkerAtDeviceRatesShowsEachUtteranceInNoise) {
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 6,
      {150, 200, 100, 200}, 1.2);
  std::vector<std::string> wrong;
  for (std::uint32_t rate : {22050u, 44100u, 48000u}) {
    for (std::size_t shift : {37u, 737u, 1437u}) {
      const auto noisy = audio_test::with_noise(shifted(dictation, shift), 0.01f, static_cast<unsigned>(shift));
      const auto run = audio_test::live_run(at_rate(noisy, rate), rate);
      if (run.text != dictation.expected || run.partials != dictation.utterances)
        wrong.push_back(fmt::format("{} Hz, {}: {} ({})", rate, shift, run.text, fmt::join(run.partials, " | ")));
    }
  }
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
}

// ---- fixed pieces of a long import ----

// A 40 s recording whose tone words straddle the 15 s piece borders, with a pause shortly
// before each border: utterances (the tones over a stretch of quiet speech) start at the given
// times.
struct Placed {
  double start_secs;
  const char* text;
};

std::vector<float> placed_utterances(const std::vector<Placed>& placed, double total_secs) {
  auto speech = transcription::audio_io::load_audio_file_with_metadata(Engine::speech() / "speech_1.wav");
  if (!speech) throw std::runtime_error(speech.error());
  std::vector<float> samples(static_cast<std::size_t>(total_secs * 16000), 0.0f);
  for (const auto& p : placed) {
    const auto tones = testing_support::tone_samples(p.text);
    const std::size_t at = static_cast<std::size_t>(p.start_secs * 16000);
    const std::size_t carrier_from = (speech->samples.size() - tones.size()) / 2;
    for (std::size_t k = 0; k < tones.size(); ++k) samples[at + k] = speech->samples[carrier_from + k] + tones[k];
  }
  return samples;
}

TEST(PieceBorders, WordsAcrossFifteenSecondBordersStayWhole) {
  // With pieces cut at exactly 15 s, "murlin" (about 14.3 to 15.6 s) would be cut inside its
  // "l", and "mississippi" (about 29.3 to 31.4 s) at 30 s. A pause lies before each border:
  // the first piece ends in the middle of the pause's part within its last 2 s (13.5 s), so
  // the second one can reach 28.5 s at most; its last 2 s are all pause, which goes on to
  // 29 s, so it ends in the middle of 26.5 to 29 s.
  const auto samples = placed_utterances({{4.0, "take a note"}, {14.0, "murlin"}, {29.0, "mississippi"}}, 40.0);
  EXPECT_EQ(transcription::piece_ends(samples, 240000), (std::vector<std::size_t>{216000, 444160, 640000}));
  auto text = transcription::transcribe_samples_in_chunks_with_cancel(samples, kNever);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "take a note murlin mississippi");
}

TEST(PieceBorders, WordsInsideContinuousSpeechAtABorderStayWhole) {
  // Six utterances (about 35 s) after a lead-in: at these lead-ins the last 2 s before the
  // first border hold no pause, and "mississippi" straddles the second border. Its letter gaps
  // carry only the speech, so single 20 ms frames there are the quietest of those 2 s.
  const auto dictation = audio_test::make_dictation(
      Engine::speech(), {"murlin", "take a note", "hello", "abc def", "mississippi", "new line"}, 6);
  for (double lead_in : {0.0, 0.75, 1.0, 1.75, 3.0}) {
    std::vector<float> samples(static_cast<std::size_t>(lead_in * 16000), 0.0f);
    samples.insert(samples.end(), dictation.samples.begin(), dictation.samples.end());
    auto text = transcription::transcribe_samples_in_chunks_with_cancel(samples, kNever);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, dictation.expected) << "lead-in " << lead_in << " s";
  }
}

// Loud tone words up to 13.9 s (the last a long one), a 250 ms pause, the soft word "aaaa" (its
// letters at 0.04, as loud as the noise: its frames carry about 1.5 times the noise's energy),
// 400 ms, and loud words again, all in steady white noise of RMS 0.04, after `shift` samples.
audio_test::Dictation soft_word_near_a_border(std::size_t shift) {
  testing_support::ToneStyle loud;
  loud.edge_ms = 0;
  testing_support::ToneStyle soft = loud;
  soft.amplitude = 0.04f;
  const std::vector<std::string> words = {"murlin", "take", "note", "hello", "quick", "fox", "jumps", "over"};
  audio_test::Dictation out;
  out.samples.assign(shift + 4800, 0.0f);
  const auto add = [&](const std::string& word, const testing_support::ToneStyle& style, double pause_secs) {
    const auto tones = testing_support::tone_samples(word, style);
    out.samples.insert(out.samples.end(), tones.begin(), tones.end());
    testing_support::append_silence(out.samples, pause_secs);
    out.expected += (out.expected.empty() ? "" : " ") + word;
  };
  const std::string long_word = "abcdefghijklmnop";
  const std::size_t long_word_from = shift + 222400 - testing_support::tone_samples(long_word, loud).size();
  for (std::size_t k = 0; out.samples.size() + 6400 + 19200 < long_word_from; ++k) add(words[k % words.size()], loud, 0.4);
  out.samples.resize(long_word_from, 0.0f);
  add(long_word, loud, 0.25);
  add("aaaa", soft, 0.4);
  for (std::size_t k = 0; k < 4; ++k) add(words[k], loud, 0.4);
  out.samples = audio_test::with_noise(std::move(out.samples), 0.04f, static_cast<unsigned>(shift + 7));
  return out;
}

TEST(PieceBorders, ASoftWordAfterAShortPauseNearTheBorderStaysWhole) {
  // The import's first piece and the live worker's first cut (15 s of tones, which the detector
  // does not count as speech) end near 15 s, where the pause before the soft word lies: a
  // border in the middle of the pause and the soft word together read "aaa aa" or "aa aa".
  for (std::size_t shift : {97u, 194u}) {
    const auto dictation = soft_word_near_a_border(shift);
    auto imported = transcription::transcribe_samples_in_chunks_with_cancel(dictation.samples, kNever);
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ(*imported, dictation.expected) << "import, shift " << shift;
    std::vector<std::size_t> ends;
    EXPECT_EQ(audio_test::live_pieces(dictation.samples, ends), dictation.expected) << "live, shift " << shift;
  }
}

// A 1 kHz sine: every 20 ms frame holds the same samples, so all frames tie.
std::vector<float> loud(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(i % 16) / 16.0));
  return s;
}

// `samples` with [from, to) set to `level`.
std::vector<float> with(std::vector<float> samples, std::size_t from, std::size_t to, float level) {
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to),
            level);
  return samples;
}

// `samples` in steady white noise of RMS 0.01 with [from, to) holding only that noise and
// [to, soft_to) a soft 1 kHz sine over it, with half the noise's energy: those frames carry
// about 1.5 times the energy of the noise alone, a soft word just above the noise floor.
std::vector<float> pause_then_soft_sound(std::vector<float> samples, std::size_t from, std::size_t to,
                                         std::size_t soft_to) {
  samples = with(std::move(samples), from, soft_to, 0.0f);
  for (std::size_t i = to; i < soft_to; ++i)
    samples[i] = 0.01f * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(i % 16) / 16.0));
  return audio_test::with_noise(std::move(samples), 0.01f);
}

TEST(PieceBorders, PiecesEndAtTheQuietestFrameOfTheirLastTwoSeconds) {
  constexpr std::size_t L = 240000;
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::size_t> ends;
  } cases[] = {
      // Speech-free audio keeps the plain sizes: 240 000, 240 000 and 160 000 samples.
      {"40 s of silence", std::vector<float>(640000, 0.0f), {240000, 480000, 640000}},
      {"continuous loud audio", loud(640000), {240000, 480000, 640000}},
      {"exactly one piece", std::vector<float>(L, 0.0f), {L}},
      {"no samples", {}, {}},
      // A quieter frame 1 s before the border ends the piece there; the next piece is full length.
      {"one quieter frame", [&] {
         auto s = loud(500000);
         std::fill(s.begin() + 224000 - 320, s.begin() + 224000, 0.1f);
         return s;
       }(), {224000, 464000, 500000}},
      // A quiet frame just before the last 2 s is not considered.
      {"quiet frame too early", [&] {
         auto s = loud(300000);
         std::fill(s.begin() + 207680 - 320, s.begin() + 207680, 0.0f);
         return s;
       }(), {240000, 300000}},
      // A quieter stretch 1 s before the border wins over a lone silent frame after it; the
      // stretch is flat, so the piece ends in its middle.
      {"quiet stretch and a lone silent frame", [&] {
         auto s = loud(500000);
         std::fill(s.begin() + 224000 - 11 * 320, s.begin() + 224000, 0.1f);
         std::fill(s.begin() + 236800 - 320, s.begin() + 236800, 0.0f);
         return s;
       }(), {222400, 462400, 500000}},
      // A short pause of steady noise (120 ms, from 14.52 s) and then a soft sound just above the
      // noise that goes on past the border: the piece ends in the middle of the pause, not in
      // the sound (a flat run of frames up to twice the pause's quietest took it in).
      {"a soft sound after a short pause, across the border",
       pause_then_soft_sound(loud(300000), 232320, 234240, 246400), {233280, 300000}},
      // Two equally quiet frames: the later one.
      {"tie", [&] {
         auto s = loud(300000);
         std::fill(s.begin() + 224000 - 320, s.begin() + 224000, 0.0f);
         std::fill(s.begin() + 230400 - 320, s.begin() + 230400, 0.0f);
         return s;
       }(), {230400, 300000}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription::piece_ends(c.samples, L), c.ends) << c.name;
  // Pieces shorter than one frame are cut at their full length.
  EXPECT_EQ(transcription::piece_ends(std::vector<float>(3, 0.5f), 1), (std::vector<std::size_t>{1, 2, 3}));
}

TEST(PieceBorders, APauseInNoiseWhoseFramesVaryIsCutInItsMiddle) {
  // Loud letters, a 0.5 s pause within the last 2 s before the 15 s border, loud letters
  // again, all in a room's noise: the piece ends in the middle of the pause (it lies 250 ms
  // from both sounds), not next to one of them where the room's frames happen to be quietest:
  // a border 20 ms after a word can clip its soft end.
  using testing_support::Room;
  struct Case {
    Room room;
    double least_ms;  // no border nearer to a sound
  } cases[] = {{Room::White, 150}, {Room::HumFan, 150}, {Room::Typing, 150}, {Room::LowFan, 60}, {Room::Brown, 60}};
  for (const auto& c : cases) {
    const auto distances = audio_test::border_distances_in_a_pause(c.room, 0.01f);
    EXPECT_GE(distances.front(), c.least_ms) << testing_support::room_name(c.room);
    EXPECT_GE(distances[distances.size() / 2], 200.0) << testing_support::room_name(c.room);
  }
}

TEST(PieceBorders, ALiveCutFallsInTheMiddleOfThePauseOfItsSearchOrAtItsQuietestFrame) {
  // The search after a closed segment: 0.5 s, 25 frames of 20 ms counted back from its end.
  constexpr std::size_t kSpan = 8000;
  struct Case {
    const char* name;
    std::vector<float> span;
    std::size_t cut;
    std::vector<float> after = {};
  } cases[] = {
      // A flat pause is cut in its middle (on the frame border just after it), not just before
      // the sound after it: digital silence, and steady background noise.
      {"a 300 ms pause near the end", with(loud(kSpan), 2880, 7680, 0.0f), 5440},
      {"a 300 ms pause of steady noise near the end", [] {
         auto s = loud(kSpan);
         const auto hiss = audio_test::with_noise(std::vector<float>(4800, 0.0f), 0.01f);
         std::copy(hiss.begin(), hiss.end(), s.begin() + 2880);
         return s;
       }(), 5440},
      {"a 300 ms pause at the start", with(loud(kSpan), 0, 4800, 0.0f), 2560},
      {"no pause: the quietest frame", with(loud(kSpan), 3200, 3520, 0.1f), 3520},
      {"silence throughout", std::vector<float>(kSpan, 0.0f), 4160},
      // A pause that goes on past the span's end is cut in the middle of all of it, at most at
      // the span's end.
      {"silence going on long after the end", with(loud(kSpan), 4000, kSpan, 0.0f), kSpan,
       std::vector<float>(kSpan, 0.0f)},
      {"silence going on 40 ms after the end", with(loud(kSpan), 4000, kSpan, 0.0f), 6400,
       with(loud(kSpan), 0, 640, 0.0f)},
      // A soft sound just above steady noise, after a short pause of that noise (160 ms): the
      // pause is cut in its middle; the soft sound is no part of it, before or after the pause.
      {"a soft sound after a short pause", pause_then_soft_sound(loud(kSpan), 1920, 4480, kSpan), 3200},
      {"a soft sound before a short pause", [] {
         auto s = pause_then_soft_sound(loud(kSpan), 1920, 4480, kSpan);
         std::reverse(s.begin(), s.end());
         return s;
       }(), 4800},
      // The 100 samples before the first whole frame are not searched.
      {"a pause before the first whole frame", with(loud(kSpan + 100), 0, 100, 0.0f), 4260},
      {"shorter than a frame", std::vector<float>(319, 0.5f), 319},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription::quiet_border(c.span, c.after).at, c.cut) << c.name;
}

// ---- the live worker's cuts ----

// The letters a, b, c, ... in turn, `count` of them.
std::string letters(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

TEST(LiveCuts, ContinuousSpeechIsCutInItsOnePause) {
  // 20 s of letters with 80 ms gaps and one 300 ms pause (from 14.22 to 14.52 s): at 15 s the
  // chunk length is reached, and the cut must fall in that pause, never in a gap between
  // letters, also with steady background noise in the gaps and the pause.
  testing_support::ToneStyle style;
  style.word_gap_ms = 300;
  const std::string text = letters(70) + " " + letters(28);
  const auto clean = testing_support::tone_samples(text, style);
  constexpr std::size_t kPauseFrom = 227520, kPauseTo = 232320;
  const auto peak = [&](std::size_t from, std::size_t to) {
    float out = 0.0f;
    for (std::size_t i = from; i < to; ++i) out = std::max(out, std::fabs(clean[i]));
    return out;
  };
  ASSERT_EQ(peak(kPauseFrom, kPauseTo), 0.0f);
  ASSERT_GT(peak(kPauseFrom - 320, kPauseFrom), 0.1f);
  ASSERT_GT(peak(kPauseTo, kPauseTo + 320), 0.1f);

  for (float noise : {0.0f, 0.01f, 0.03f}) {
    const std::string at = fmt::format("noise {}", noise);
    const auto samples = noise > 0.0f ? audio_test::with_noise(clean, noise) : clean;
    std::vector<std::size_t> ends;
    EXPECT_EQ(audio_test::live_pieces(samples, ends), text) << at;
    ASSERT_EQ(ends.size(), 2u) << at;
    EXPECT_GE(ends[0], kPauseFrom) << at;
    EXPECT_LE(ends[0], kPauseTo) << at;
    EXPECT_EQ(ends[1], samples.size()) << at;
  }
}

TEST(LiveCuts, SpeechWellAboveSteadyNoiseIsCutOnceInEachPause) {
  // Four spoken sentences at a laptop microphone's level (about -21 dBFS), 1 s apart, in a
  // room whose background sound reaches -30 dBFS: every pause is cut once, no sentence is cut.
  // (The tone model would read speech this loud as letters, so the pieces are only placed.)
  const auto dictation = audio_test::make_spoken_dictation(Engine::speech());
  for (float noise : {0.0f, 0.01f, 0.02f, 0.03f}) {
    const std::string at = fmt::format("noise {}", noise);
    const auto samples = noise > 0.0f ? audio_test::with_noise(dictation.samples, noise) : dictation.samples;
    const auto ends = audio_test::live_piece_ends(samples);
    ASSERT_FALSE(ends.empty()) << at;
    EXPECT_EQ(ends.back(), samples.size()) << at;
    const auto cuts = audio_test::cuts_on_sentences(dictation, ends);
    EXPECT_EQ(cuts.after, std::vector<std::size_t>(dictation.sounds.size(), 1)) << at;
    EXPECT_EQ(cuts.inside, 0u) << at;
  }
}

TEST(LiveCuts, ARunOfLettersOverSpeechIsCutOnlyInItsPause) {
  // Letters with 80 ms gaps over quiet speech, and one 600 ms pause in both: the detector
  // closes "segments" inside the run, where the quietest stretch is still loud. Only the pause
  // may be cut, also with steady background noise.
  testing_support::ToneStyle style;
  style.word_gap_ms = 600;
  const std::string text = letters(40) + " " + letters(16);
  auto samples = testing_support::tone_samples(text, style);
  // The pause: the one run of more than 200 ms of silence between the letters.
  std::size_t pause_from = 0, pause_to = 0;
  for (std::size_t i = 4800, run = 0; i < samples.size() - 4800; ++i) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    if (run == 3200) pause_from = i + 1 - run;
    if (run >= 3200) pause_to = i + 1;
  }
  ASSERT_NEAR(static_cast<double>(pause_to - pause_from), 9600.0, 2.0);
  std::vector<float> speech;
  for (const char* name : {"speech_1.wav", "speech_2.wav", "speech_1.wav"}) {
    auto decoded = transcription::audio_io::load_audio_file_with_metadata(Engine::speech() / name);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    speech.insert(speech.end(), decoded->samples.begin(), decoded->samples.end());
  }
  ASSERT_GE(speech.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (i < pause_from || i >= pause_to) samples[i] += speech[i];

  for (float noise : {0.0f, 0.01f}) {
    const std::string at = fmt::format("noise {}", noise);
    const auto noisy = noise > 0.0f ? audio_test::with_noise(samples, noise) : samples;
    std::vector<std::size_t> ends;
    EXPECT_EQ(audio_test::live_pieces(noisy, ends), text) << at;
    ASSERT_FALSE(ends.empty()) << at;
    EXPECT_EQ(ends.back(), noisy.size()) << at;
    for (std::size_t k = 0; k + 1 < ends.size(); ++k)
      EXPECT_TRUE(ends[k] >= pause_from && ends[k] <= pause_to) << at << ": cut at " << ends[k];
  }
}

TEST(LiveCuts, AfterTheRoomGrowsLouderOrQuieterEachUtteranceIsShownAgain) {
  // Twelve utterances with 1.5 s pauses while the background noise changes: a fan starting in a
  // pause (18.3 s) or in the middle of an utterance (20 s), one stopping, and a ramp over 30 s.
  // Every utterance is still cut off in the pause after it, and none inside.
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 12,
      {150, 200, 100, 200}, 1.5);
  const auto step = [](float before, float after, double at_secs) {
    return [=](std::size_t i) { return static_cast<double>(i) < at_secs * 16000 ? before : after; };
  };
  struct Case {
    const char* name;
    std::function<float(std::size_t)> rms_at;  // counted from the dictation's start
  } cases[] = {
      {"louder in a pause", step(0.002f, 0.008f, 18.3)},
      {"louder inside an utterance", step(0.002f, 0.008f, 20.0)},
      {"quieter in a pause", step(0.01f, 0.002f, 18.3)},
      {"a ramp", [](std::size_t i) {
         return 0.002f + 0.006f * static_cast<float>(std::min(1.0, static_cast<double>(i) / (30.0 * 16000)));
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> wrong;
    for (std::size_t shift : {0u, 74u, 148u}) {
      const auto noisy = audio_test::with_changing_noise(
          shifted(dictation, shift), [&](std::size_t i) { return i < shift ? 0.0f : c.rms_at(i - shift); },
          static_cast<unsigned>(shift + 1));
      const auto run = audio_test::live_run(noisy, 16000);
      if (run.text != dictation.expected || run.partials != dictation.utterances)
        wrong.push_back(fmt::format("{}: {} ({})", shift, run.text, fmt::join(run.partials, " | ")));
    }
    EXPECT_TRUE(wrong.empty()) << c.name << ":\n" << fmt::format("{}", fmt::join(wrong, "\n"));
  }
}

TEST(LiveCuts, InRoomsWhoseFramesVaryEachUtteranceIsShownAlone) {
  // Twelve utterances with 1.5 s pauses in rooms whose 20 ms frames vary: pink and brown noise,
  // keyboard typing, rain. Each pause is as quiet as the room, so each utterance is cut off in
  // the pause after it and shown as soon as it is read.
  using testing_support::Room;
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 12,
      {150, 200, 100, 200}, 1.5);
  struct Case {
    Room room;
    float rms;
  } cases[] = {{Room::Pink, 0.005f}, {Room::Brown, 0.005f}, {Room::Typing, 0.0045f}, {Room::Rain, 0.005f}};
  for (const auto& c : cases) {
    std::vector<std::string> wrong;
    for (std::size_t shift : {0u, 97u, 211u}) {
      const auto noisy =
          testing_support::in_room(shifted(dictation, shift), c.room, c.rms, static_cast<unsigned>(shift + 1));
      const auto run = audio_test::live_run(noisy, 16000);
      if (run.text != dictation.expected || run.partials != dictation.utterances)
        wrong.push_back(fmt::format("{}: {} ({})", shift, run.text, fmt::join(run.partials, " | ")));
    }
    EXPECT_TRUE(wrong.empty()) << testing_support::room_name(c.room) << ":\n" << fmt::format("{}", fmt::join(wrong, "\n"));
  }
}

TEST(LiveCuts, APauseALittleLouderThanTheRoomIsCutSoonAfterItsQuietestStretch) {
  // Eight utterances with 1.5 s pauses in steady noise (RMS 0.005); in the first 0.5 s after
  // each utterance a softer sound lies over the noise (together 1.15 times its level: an echo,
  // a fan slowing down). Such a stretch may be quiet speech the detector's score dips in, so
  // the cut waits to hear that no speech follows it; the wait is counted from that stretch,
  // not from the end of the detector's search, and each utterance is shown within 0.55 s.
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 8,
      {150, 200, 100, 200}, 1.5);
  for (std::size_t shift : {0u, 97u, 211u}) {
    auto samples = audio_test::with_noise(shifted(dictation, shift), 0.005f, static_cast<unsigned>(shift + 3));
    const auto echo = audio_test::with_noise(std::vector<float>(samples.size(), 0.0f),
                                             0.005f * std::sqrt(1.15f * 1.15f - 1.0f), static_cast<unsigned>(shift + 4));
    for (const auto& span : dictation.spans)
      for (std::size_t i = span.second + shift; i < span.second + shift + 8000; ++i) samples[i] += echo[i];
    const auto trace = audio_test::trace_live(samples);
    EXPECT_EQ(trace.text, dictation.expected) << "shift " << shift;
    EXPECT_EQ(trace.partials, dictation.utterances) << "shift " << shift;
    for (std::size_t u = 0; u < dictation.spans.size(); ++u) {
      const std::size_t end = dictation.spans[u].second + shift;
      const auto cut = std::find_if(trace.cuts.begin(), trace.cuts.end(), [&](const auto& c) { return c.end >= end; });
      ASSERT_NE(cut, trace.cuts.end()) << "shift " << shift << ", utterance " << u;
      EXPECT_LE(cut->made_at - end, 8800u) << "shift " << shift << ", utterance " << u;
    }
  }
}

// A live task for a test: the real detector, the shared recogniser (through `recognize`).
transcription::vad_chunker::ChunkTaskState live_task(transcription::BatchRecognizer recognize,
                                                     std::shared_ptr<murlin::Emitter> emitter,
                                                     std::uint64_t restart_after = transcription::vad_chunker::kDetectorRestartAfter) {
  auto chunker = transcription::vad_chunker::VadChunker::create(16000, transcription::TranscriptionConfig::from_env(),
                                                                restart_after);
  if (!chunker) throw std::runtime_error(chunker.error());
  return {std::move(*chunker), std::move(recognize), std::move(emitter), {}, 16000};
}

std::vector<std::string> partial_texts(const testing_support::RecordingEmitter& events) {
  std::vector<std::string> out;
  for (const auto& event : events.named("transcription-partial")) out.push_back(event.payload["text"]);
  return out;
}

TEST(LiveCuts, AStopWhileASearchIsPendingReadsEverythingOnce) {
  // The recording stops as soon as the detector has closed the last utterance's segment, so
  // the search for its cut is still waiting for audio: the final flush reads all the rest.
  const auto& dictation = shift_fixtures()[1].dictation;  // the trailing-tone dictation
  const std::size_t last_starts = dictation.samples.size() - 3 * 16000;  // inside the last utterance
  for (std::size_t shift : {0, 160, 320, 480}) {
    const auto samples = shifted(dictation, shift);
    auto ends = std::make_shared<std::vector<std::size_t>>();
    auto events = std::make_shared<testing_support::RecordingEmitter>();
    auto state = live_task(audio_test::noting_piece_ends(ends, transcription::shared_batch_recognizer()), events);
    auto fed = audio_test::feed_task(state, samples, [&](const auto& task) {
      return task.chunker.buffer_start + task.chunker.buffer.size() < last_starts || task.chunker.pending_cuts.empty();
    });
    ASSERT_TRUE(fed.has_value()) << fed.error();
    ASSERT_LT(*fed, samples.size()) << shift << ": no search was pending";
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));
    EXPECT_EQ(state.transcript, dictation.expected) << shift;
    EXPECT_EQ(partial_texts(*events), dictation.utterances) << shift;
    ASSERT_FALSE(ends->empty());
    EXPECT_EQ(ends->back(), *fed) << shift;
  }
}

TEST(LiveCuts, FreshDetectorsTakeOverWithoutLosingOrRepeatingAnything) {
  // A fresh detector after every 3 s: after the next cut in a dictation with pauses, or where
  // the old one stands after 6 s in a run of letters that is never cut before 15 s.
  testing_support::ToneStyle style;
  style.word_gap_ms = 300;
  struct Case {
    const char* name;
    audio_test::Dictation dictation;
    bool pauses;
  } cases[] = {
      {"dictation", shift_fixtures()[1].dictation, true},  // the trailing-tone dictation
      {"run of letters", {testing_support::tone_samples(letters(70) + " " + letters(28), style),
                          letters(70) + " " + letters(28), {}, {}}, false},
  };
  for (const auto& c : cases) {
    auto ends = std::make_shared<std::vector<std::size_t>>();
    auto events = std::make_shared<testing_support::RecordingEmitter>();
    auto state = live_task(audio_test::noting_piece_ends(ends, transcription::shared_batch_recognizer()), events,
                           3 * 16000);
    std::uint64_t start = 0;
    std::size_t after_cuts = 0, where_it_stood = 0, pieces = 0;
    auto fed = audio_test::feed_task(state, c.dictation.samples, [&](const auto& task) {
      const bool cut = ends->size() != pieces;
      pieces = ends->size();
      if (task.chunker.detector_start == start) return true;
      // The block that started it made a cut, or the old detector had been fed 6 s.
      if (cut) ++after_cuts;
      else if (task.chunker.detector_start - start == 6u * 16000u) ++where_it_stood;
      else ADD_FAILURE() << c.name << ": a detector started at " << task.chunker.detector_start;
      EXPECT_EQ(task.chunker.detector_start, task.chunker.buffer_start + task.chunker.buffer.size()) << c.name;
      start = task.chunker.detector_start;
      return true;
    });
    ASSERT_TRUE(fed.has_value()) << fed.error();
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));
    EXPECT_EQ(state.transcript, c.dictation.expected) << c.name;
    if (c.pauses) {
      EXPECT_EQ(partial_texts(*events), c.dictation.utterances) << c.name;
    }
    ASSERT_FALSE(ends->empty());
    EXPECT_EQ(ends->back(), c.dictation.samples.size()) << c.name;
    EXPECT_GE(after_cuts, c.pauses ? 3u : 1u) << c.name;
    EXPECT_EQ(where_it_stood > 0, !c.pauses) << c.name;
  }
}

TEST(LiveCuts, NoDetectorIsFedPastItsBoundWhateverTheBlockSize) {
  // 12.5 s of silence (nothing is cut) in blocks of 700 samples, a fresh detector due after
  // 3 s: each detector is fed exactly 6 s, though no block ends there.
  constexpr std::uint64_t kBlock = 700, kLength = 200000;
  auto state = live_task(
      [](const std::vector<std::vector<float>>& batch) {
        return Result<std::vector<std::string>>(std::vector<std::string>(batch.size(), ""));
      },
      nullptr, 48000);
  std::vector<std::uint64_t> started;
  for (std::uint64_t end = kBlock; end <= kLength; end += kBlock) {
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, std::vector<float>(kBlock, 0.0f), 16000,
                                                                     false));
    if (state.chunker.detector_start != (started.empty() ? 0 : started.back()))
      started.push_back(state.chunker.detector_start);
  }
  EXPECT_EQ(started, (std::vector<std::uint64_t>{96000, 192000}));
}

// Moves the voice-activity model out of the models folder while it lives (or until put_back),
// so that no detector can be created.
class DetectorModelAway {
 public:
  DetectorModelAway() { fs::rename(model(), kept()); }
  ~DetectorModelAway() { put_back(); }
  DetectorModelAway(const DetectorModelAway&) = delete;
  DetectorModelAway& operator=(const DetectorModelAway&) = delete;
  void put_back() {
    if (fs::exists(kept())) fs::rename(kept(), model());
  }

 private:
  static fs::path model() { return Engine::dir() / ".quenby" / "models" / "silero_vad.onnx"; }
  static fs::path kept() { return Engine::dir() / "silero_vad.onnx.away"; }
};

constexpr const char* kNoFreshDetector =
    "Could not start a fresh voice-activity detector: Silero VAD model not found; place silero_vad.onnx in a models "
    "directory (e.g. models/silero_vad)";

TEST(LiveCuts, AFreshDetectorThatCannotBeCreatedIsTriedAgainLessAndLessOften) {
  // A fresh detector is due after every 3 s, and its model is gone from the start of the
  // recording until 25 s. The first try (at the first cut after 3 s, at the latest where the
  // detector stands at 6 s) fails, and so do the tries 1, 3, 7 and 15 s after it, one line
  // each; from 6 s on the recording goes on without a detector. The try 31 s after the first
  // finds the model, and fresh detectors take over after cuts again.
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note"}, 14);
  constexpr std::uint64_t kSecond = 16000, kRestartAfter = 3 * kSecond, kBack = 25 * kSecond;
  ASSERT_GE(dictation.samples.size(), 50 * kSecond);
  testing_support::LogCapture log("murlin::transcription");
  auto ends = std::make_shared<std::vector<std::size_t>>();
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  auto state = live_task(audio_test::noting_piece_ends(ends, transcription::shared_batch_recognizer()), events,
                         kRestartAfter);
  DetectorModelAway away;
  std::vector<std::uint64_t> failed, started;  // where tries failed; where detectors started
  std::size_t warnings = 0, blocks_without = 0;
  std::uint64_t start = 0, most_fed = 0;
  auto fed = audio_test::feed_task(state, dictation.samples, [&](const auto& task) {
    const auto& chunker = task.chunker;
    const std::uint64_t end = chunker.buffer_start + chunker.buffer.size();
    for (const auto lines = log.at("warning"); warnings < lines.size(); ++warnings) {
      EXPECT_EQ(lines[warnings], kNoFreshDetector);
      failed.push_back(end);
    }
    if (!chunker.vad) {
      ++blocks_without;
    } else {
      most_fed = std::max(most_fed, end - chunker.detector_start);
      if (chunker.detector_start != start) started.push_back(start = chunker.detector_start);
    }
    if (end == kBack) away.put_back();
    return failed.size() <= 10;  // tries far more often than expected: no need to go on
  });
  ASSERT_TRUE(fed.has_value()) << fed.error();
  ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));

  EXPECT_LE(most_fed, 2 * kRestartAfter);
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_GE(failed[0], kRestartAfter);
  EXPECT_LE(failed[0], 2 * kRestartAfter);
  for (std::size_t k = 1; k < failed.size(); ++k)
    EXPECT_EQ(failed[k] - failed[0], ((std::uint64_t{1} << k) - 1) * kSecond) << "try " << k;
  EXPECT_GT(blocks_without, 0u);
  ASSERT_GE(started.size(), 3u);
  EXPECT_EQ(started[0], failed[0] + 31 * kSecond);
  // The text stays exact and whole; once a detector is back, each utterance is shown again as
  // soon as it is read.
  EXPECT_EQ(state.transcript, dictation.expected);
  ASSERT_FALSE(ends->empty());
  EXPECT_EQ(ends->back(), dictation.samples.size());
  const auto partials = partial_texts(*events);
  ASSERT_GE(partials.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(partials.end() - 3, partials.end()),
            std::vector<std::string>(dictation.utterances.end() - 3, dictation.utterances.end()));
}

TEST(LiveCuts, AMissingDetectorModelIsTriedAgainAtLeastEveryFiveMinutes) {
  // 18.6 minutes of silence, a fresh detector due after every 3 s and its model gone: the
  // detector stops where it stands at 6 s (nothing was cut before), the tries come 1, 2, 4, ...
  // s apart and at most 5 minutes apart, and without a detector the pieces are still cut at
  // least every 15 s.
  constexpr std::uint64_t kSecond = 16000, kBlock = 160, kLength = 1118 * kSecond;
  testing_support::LogCapture log("murlin::transcription");
  auto ends = std::make_shared<std::vector<std::size_t>>();
  auto state = live_task(audio_test::noting_piece_ends(ends, audio_test::reading_every_piece_as("")),
                         nullptr, 3 * kSecond);
  DetectorModelAway away;
  std::vector<std::uint64_t> failed;
  for (std::uint64_t end = kBlock; end <= kLength; end += kBlock) {
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, std::vector<float>(kBlock, 0.0f), 16000,
                                                                     false));
    if (log.at("warning").size() > failed.size()) failed.push_back(end / kSecond);
    if (failed.size() > 20) break;  // tries far more often than expected: no need to go on
  }
  EXPECT_EQ(failed, (std::vector<std::uint64_t>{6, 7, 9, 13, 21, 37, 69, 133, 261, 517, 817, 1117}));
  EXPECT_EQ(log.at("warning").size(), failed.size());
  EXPECT_FALSE(state.chunker.vad.has_value());
  // Each piece ends in the last 2 s of its 15 s, as an import piece would; none is waiting longer.
  ASSERT_FALSE(ends->empty());
  for (std::size_t k = 0; k < ends->size(); ++k) {
    const std::size_t length = (*ends)[k] - (k == 0 ? 0 : (*ends)[k - 1]);
    EXPECT_TRUE(length >= 13 * kSecond && length <= 15 * kSecond) << "piece " << k << ": " << length;
  }
  EXPECT_GT(ends->back(), kLength - 15 * kSecond);
}

TEST(LiveCuts, ASearchWaitingWhenTheDetectorStopsDoesNotGoOnPastItsSpan) {
  // A search for a cut from 1.8 s holds no pause: a sound the detector does not count as speech
  // goes on to 2.3 s, then 0.3 s of silence, then the sound again. Such a search goes on while
  // the detector hears no next word begin, and finds the pause. When the detector stops at 2 s
  // (a fresh one is due after 1 s, its bound is 2 s, and its model is gone), nothing tells
  // whether a word began, and the search ends without a cut.
  constexpr std::size_t kMs = 16;
  const auto samples = with(loud(5000 * kMs), 2300 * kMs, 2600 * kMs, 0.0f);
  const transcription::vad_chunker::PendingCut search{1800 * kMs, 2050 * kMs, transcription::rms_of(loud(320)),
                                                      1800 * kMs};
  for (const bool model_gone : {false, true}) {
    auto ends = std::make_shared<std::vector<std::size_t>>();
    auto state = live_task(audio_test::noting_piece_ends(ends, audio_test::reading_every_piece_as("")),
                           nullptr, 1000 * kMs);
    std::optional<DetectorModelAway> away;
    if (model_gone) away.emplace();
    state.chunker.pending_cuts.push_back(search);
    ASSERT_TRUE(audio_test::feed_task(state, samples, [](const auto&) { return true; }));
    ASSERT_TRUE(transcription::vad_chunker::process_chunked_segments(state, {}, 16000, true));
    EXPECT_EQ(state.chunker.vad.has_value(), !model_gone);
    ASSERT_FALSE(ends->empty()) << model_gone;
    EXPECT_EQ(ends->back(), samples.size()) << model_gone;
    if (model_gone) {
      EXPECT_EQ(ends->size(), 1u);
    } else {
      ASSERT_EQ(ends->size(), 2u);
      EXPECT_GE(ends->front(), 2300 * kMs);
      EXPECT_LE(ends->front(), 2600 * kMs);
    }
  }
}

TEST(LiveCuts, AThreeMinuteDictationReadsExactly) {
  // The trailing-tone utterances again and again, with pauses between them.
  const auto dictation = audio_test::make_trailing_tone_dictation(
      Engine::speech(), {"quick fox", "jumps over", "lazy dogs", "take a note", "murlin", "hello"}, 52);
  ASSERT_GE(dictation.samples.size(), 180u * 16000u);
  EXPECT_EQ(audio_test::live_transcript(dictation.samples, 16000), dictation.expected);
}

}  // namespace
