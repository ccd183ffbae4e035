// Fixtures for the journeys through the real app: installs the tone model and the voice
// detector in a home folder's models folder, and writes the audio the journeys play or import.
//
//   make_journey_fixtures HOME OUT_DIR [--release]
//
// With --release the models folder is left alone; instead OUT_DIR/release holds what a release
// server offers for a download of the same two models:
//   release/models/manifest.json   the manifest ("base_url" empty: the server fills it in)
//   release/asr-models/...         the recogniser as a bzip2 tar archive, the detector as is
//   release/expected-models.json   {path below the models folder: SHA-256} of every model file
//                                  once the download is done
// OUT_DIR/dictation.wav  speech with tone letters that decode to the text in OUT_DIR/expected.txt
// OUT_DIR/import.wav     another dictation (text in OUT_DIR/import-expected.txt), 48 kHz,
//                        imported through the page
// OUT_DIR/long.wav       a long recording of the same dictation repeated (an import to cancel)
// OUT_DIR/trailing.wav   speech whose last tone letters keep sounding after the speech under
//                        them (text in OUT_DIR/trailing-expected.txt)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "transcription/models/models.hpp"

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

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

nlohmann::ordered_json model_entry(const std::string& id, const std::string& name, const nlohmann::ordered_json& file) {
  return {{"id", id}, {"name", name}, {"version", "1"}, {"files", nlohmann::ordered_json::array({file})}, {"min_app_version", "0.1.0"}};
}

// The release folder: the tone model packed as the recogniser's archive, the detector as a plain file.
void write_release(const fs::path& release) {
  using testing_support::TarEntry;
  const std::string model_dir(transcription::models::kModelDirName);
  const std::string archive_name(transcription::models::kModelArchiveName);
  const std::string detector_name(transcription::models::kSileroFileName);

  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  std::vector<TarEntry> entries{TarEntry::folder(model_dir + "/")};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(audio_test::tone_model_dir())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string bytes = read_bytes(file);
    const std::string inside = model_dir + "/" + file.filename().string();
    entries.push_back(TarEntry::file(inside, bytes));
    expected[inside] = testing_support::sha256_hex(bytes);
  }
  const std::string archive = testing_support::make_tar_bz2(entries);
  const std::string detector = read_bytes(MURLIN_VAD_MODEL);
  expected[detector_name] = testing_support::sha256_hex(detector);
  write_bytes(release / "asr-models" / archive_name, archive);
  write_bytes(release / "asr-models" / detector_name, detector);

  const nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"base_url", ""},
      {"models",
       {{"transcription", model_entry("tone-alphabet", "Tone alphabet",
                                      {{"name", archive_name},
                                       {"path", "asr-models/" + archive_name},
                                       {"sha256", testing_support::sha256_hex(archive)},
                                       {"size_bytes", archive.size()},
                                       {"extract", true},
                                       {"extract_dir", model_dir}})},
        {"vad", model_entry("silero-vad", "Silero VAD",
                            {{"name", detector_name},
                             {"path", "asr-models/" + detector_name},
                             {"sha256", testing_support::sha256_hex(detector)},
                             {"size_bytes", detector.size()},
                             {"extract", false}})}}},
      {"app_compatibility", {{"0.1.0", {{"transcription", "tone-alphabet"}, {"vad", "silero-vad"}}}}}};
  write_bytes(release / "models" / "manifest.json", manifest.dump(2));
  write_bytes(release / "expected-models.json", expected.dump(2));
}

}  // namespace

int main(int argc, char** argv) {
  const bool release = argc == 4 && std::string(argv[3]) == "--release";
  if (argc != 3 && !release) {
    std::cerr << "usage: make_journey_fixtures HOME OUT_DIR [--release]\n";
    return 2;
  }
  try {
    const fs::path home = argv[1];
    const fs::path out = argv[2];
    fs::create_directories(out);
    if (release) write_release(out / "release");
    else audio_test::install_models(home);
    const auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin", "take a note"}, 2);
    write_wav(out / "dictation.wav", dictation.samples, 16000);
    const auto other = audio_test::make_dictation(audio_test::speech_fixtures(), {"quick", "brown fox"}, 2);
    write_wav(out / "import.wav", times_three(other.samples), 48000);
    std::ofstream(out / "import-expected.txt") << other.expected;
    std::vector<float> long_audio;
    while (long_audio.size() < 16000UL * 60 * 20) long_audio.insert(long_audio.end(), dictation.samples.begin(), dictation.samples.end());
    write_wav(out / "long.wav", long_audio, 16000);
    std::ofstream(out / "expected.txt") << dictation.expected;
    const auto trailing = audio_test::make_trailing_tone_dictation(audio_test::speech_fixtures());
    write_wav(out / "trailing.wav", trailing.samples, 16000);
    std::ofstream(out / "trailing-expected.txt") << trailing.expected;
  } catch (const std::exception& error) {
    std::cerr << "make_journey_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
