#pragma once
// Audio and model for the tiny "tone alphabet" recogniser (tests/fixtures/make_tone_model.py).
//
//   testing_support::make_tone_model(home / ".quenby" / "models" / "<model folder>");
//   auto samples = testing_support::tone_samples("abc def");   // 16 kHz mono floats
//   // the real recogniser decodes those samples to exactly "abc def"
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace testing_support {

// Letter k of a..z is a pure tone at kToneFrequencies[k] Hz.
inline constexpr std::array<double, 26> kToneFrequencies{
    250,  470,  655,  840,  1025, 1235, 1445, 1650, 1870, 2090, 2335, 2580, 2825,
    3055, 3330, 3585, 3840, 4120, 4415, 4710, 4970, 5300, 5595, 5955, 6295, 6675};

struct ToneStyle {
  int sample_rate = 16000;
  float amplitude = 0.3f;
  double tone_ms = 120;      // each letter (the model needs at least 50 ms)
  double letter_gap_ms = 80; // silence between letters of a word (at least 40 ms)
  double word_gap_ms = 400;  // silence between words (200 ms or more starts a new word)
  double edge_ms = 300;      // silence before the first and after the last letter
  double ramp_ms = 10;       // raised-cosine fade in and out of each tone
};

// Samples that the tone model decodes to `text`: lower-case letters a..z, words separated by
// single spaces. Throws std::invalid_argument for any other character.
std::vector<float> tone_samples(std::string_view text, const ToneStyle& style = {});

// Appends `seconds` of silence.
void append_silence(std::vector<float>& samples, double seconds, int sample_rate = 16000);

// Writes the model (encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt) into
// `folder`, creating it. Runs /usr/bin/python3 with python3-onnx; throws std::runtime_error
// when the generator fails.
void make_tone_model(const std::filesystem::path& folder);

}  // namespace testing_support
