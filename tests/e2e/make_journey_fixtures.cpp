// Fixtures for the journeys through the real app: installs the tone model and the voice
// detector in a home folder's models folder, and writes the audio the journeys play or import.
//
//   make_journey_fixtures HOME OUT_DIR
//
// OUT_DIR/dictation.wav  speech with tone letters that decode to the text in OUT_DIR/expected.txt
// OUT_DIR/import.wav     another dictation (text in OUT_DIR/import-expected.txt), 48 kHz,
//                        imported through the page
// OUT_DIR/long.wav       a long recording of the same dictation repeated (an import to cancel)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"

namespace {

namespace fs = std::filesystem;

void write_wav(const fs::path& path, const std::vector<float>& samples, int rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  auto writer = commands::WavWriter::create(fd, 1, static_cast<std::uint32_t>(rate));
  if (!writer) throw std::runtime_error(writer.error());
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  if (auto written = writer->write_samples(pcm); !written) throw std::runtime_error(written.error());
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
}

// 16 kHz to 48 kHz by holding each sample three times (the tones stay exact).
std::vector<float> times_three(const std::vector<float>& in) {
  std::vector<float> out;
  out.reserve(in.size() * 3);
  for (float s : in) out.insert(out.end(), 3, s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_journey_fixtures HOME OUT_DIR\n";
    return 2;
  }
  try {
    const fs::path home = argv[1];
    const fs::path out = argv[2];
    fs::create_directories(out);
    audio_test::install_models(home);
    const auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin", "take a note"}, 2);
    write_wav(out / "dictation.wav", dictation.samples, 16000);
    const auto other = audio_test::make_dictation(audio_test::speech_fixtures(), {"quick", "brown fox"}, 2);
    write_wav(out / "import.wav", times_three(other.samples), 48000);
    std::ofstream(out / "import-expected.txt") << other.expected;
    std::vector<float> long_audio;
    while (long_audio.size() < 16000UL * 60 * 20) long_audio.insert(long_audio.end(), dictation.samples.begin(), dictation.samples.end());
    write_wav(out / "long.wav", long_audio, 16000);
    std::ofstream(out / "expected.txt") << dictation.expected;
  } catch (const std::exception& error) {
    std::cerr << "make_journey_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
