/*
 * Turns text into audio in which each letter is a sine tone, and runs the Python script that
 * writes the matching model. The text is walked once, with silence and tones appended to one
 * growing vector, and each duration is rounded to a sample count on its own. Building the model
 * blocks until the child process has ended.
 */
#include "support/tone_audio.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

extern char** environ;

namespace testing_support {

namespace {

// 120 ms at 16000 Hz gives 1920 samples.
std::size_t samples_for(double ms, int sample_rate) {
  return static_cast<std::size_t>(std::lround(ms * sample_rate / 1000.0));
}

void append_tone(std::vector<float>& out, double frequency, const ToneStyle& style) {
  const std::size_t length = samples_for(style.tone_ms, style.sample_rate);
  const std::size_t ramp = samples_for(style.ramp_ms, style.sample_rate);
  for (std::size_t i = 0; i < length; ++i) {
    double gain = 1.0;
    const std::size_t from_end = length - 1 - i;
    // The distance to the nearer end lets one formula fade both in and out. With a ramp of 160
    // samples the gain is 0 at the first and last sample, 0.5 at 80 samples from an end and 1 from
    // 160 on.
    const std::size_t edge = i < from_end ? i : from_end;
    if (ramp > 0 && edge < ramp) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / static_cast<double>(ramp));
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / static_cast<double>(style.sample_rate);
    out.push_back(static_cast<float>(style.amplitude * gain * std::sin(phase)));
  }
}

}  // namespace

void append_silence(std::vector<float>& samples, double seconds, int sample_rate) {
  samples.insert(samples.end(), static_cast<std::size_t>(std::lround(seconds * sample_rate)), 0.0f);
}

std::vector<float> tone_samples(std::string_view text, const ToneStyle& style) {
  std::vector<float> out;
  append_silence(out, style.edge_ms / 1000.0, style.sample_rate);
  bool first_letter = true;
  bool word_break = false;
  for (char c : text) {
    if (c == ' ') {
      // The space is only noted here and the gap is written before the next letter, so repeated
      // spaces make one gap, and leading or trailing ones add nothing to the edge silence.
      word_break = true;
      continue;
    }
    if (c < 'a' || c > 'z') throw std::invalid_argument(std::string("tone_samples: no tone for '") + c + "'");
    if (!first_letter) {
      append_silence(out, (word_break ? style.word_gap_ms : style.letter_gap_ms) / 1000.0, style.sample_rate);
    }
    append_tone(out, kToneFrequencies[static_cast<std::size_t>(c - 'a')], style);
    first_letter = false;
    word_break = false;
  }
  append_silence(out, style.edge_ms / 1000.0, style.sample_rate);
  return out;
}

void make_tone_model(const std::filesystem::path& folder) {
  const std::string script = std::string(MURLIN_FIXTURES_DIR) + "/make_tone_model.py";
  const std::string python = "/usr/bin/python3";
  const std::string target = folder.string();
  // The pointers refer to the strings above, which must outlive the posix_spawn call.
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("make_tone_model: cannot start " + python);
  }
  int status = 0;
  // A failed wait, death by a signal and a non-zero exit code are all reported as the same
  // failure. The exit code is meaningful only after WIFEXITED, so that test comes first.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("make_tone_model: generator failed for " + target);
  }
}

}  // namespace testing_support
