// Stop latency of a dictation recorded from the real microphone path (libpulse on PulseAudio,
// in a throw-away desktop session; the audio is played into the default source with paplay):
// the time from stop_recording to its answer, against a whole-file transcription of the same
// audio (what a stop without a live transcript has to do).
//
//   dictation_bench [SECONDS...]     (default: 60 300; each dictation plays in real time)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/dictation.hpp"
#include "commands/recording_state.hpp"
#include "commands/sherpa_engine.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "logging/logger.hpp"
#include "platform/audio_pulse.hpp"
#include "support/temp_dir.hpp"
#include "transcription/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each length goes through the same strict sequence: start recording, play the made-up dictation,
// wait briefly, time the stop, then time a transcription of the WAV that was played. All lengths
// share one set of services, so the speech engine object made before the first is used again for
// the next. The figures come from main's second life: unless MURLIN_SESSION_DIR is set, main
// replaces the process with the desktop-session script, which gets this program's command line.
// The first failure ends the run with exit code 1.
class MemoryClipboard final : public murlin::Clipboard {
 public:
  Status write_text(std::string_view text) override {
    last = text;
    return {};
  }
  std::string last;
};

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // One channel at 16000 Hz, the rate on which the length calculations in run rely.
  auto writer = commands::WavWriter::create(fd, 1, 16000);
  if (!writer) throw std::runtime_error(writer.error());
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  // The clamp comes before the scaling because a cast from outside the int16 range is undefined:
  // 1.2 becomes 1.0 and then 32767, and -1.0 becomes -32767.
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  (void)writer->write_samples(pcm);
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run(const std::vector<int>& lengths) {
  testing_support::TempDir dir("murlin-dictation-bench");
  audio_test::install_models(std::getenv("HOME"));

  auto engine = std::make_shared<commands::SherpaSpeechEngine>();
  auto clipboard = std::make_shared<MemoryClipboard>();
  commands::DictationServices services;
  services.audio = std::make_shared<platform::PulseAudioHost>();
  services.engine = engine;
  services.clipboard = clipboard;
  services.events = std::make_shared<murlin::NullEmitter>();
  services.temp_dir = dir.path();

  for (const int seconds : lengths) {
    // Utterances with tone words until the wanted length, then silence up to it.
    const std::size_t per_utterance_secs = 6;
    // One utterance for every six seconds: 60 gives 10, 300 gives 50, and 4 would give 0 but is
    // raised to 1. This is only an estimate; the cut and the silence below set the exact length.
    auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin", "take a note", "abc def"},
                                                std::max<std::size_t>(1, static_cast<std::size_t>(seconds) / per_utterance_secs));
    // Without this cut an overlong dictation would make the silence length computed next negative.
    // The cut may fall inside a word, which does not matter here because the texts are not
    // compared with the script.
    if (dictation.samples.size() > static_cast<std::size_t>(seconds) * 16000) {
      dictation.samples.resize(static_cast<std::size_t>(seconds) * 16000);
    }
    testing_support::append_silence(dictation.samples,
                                    seconds - static_cast<double>(dictation.samples.size()) / 16000.0);
    const auto wav = dir.path() / fmt::format("dictation_{}s.wav", seconds);
    write_wav(wav, dictation.samples);

    // Recording has to be running before playback begins, or the first words would be lost.
    auto started = commands::start_recording(services);
    if (!started) {
      std::cerr << "start failed: " << started.error() << "\n";
      return 1;
    }
    const std::string play = fmt::format("paplay '{}'", wav.string());
    if (std::system(play.c_str()) != 0) {
      std::cerr << "paplay failed\n";
      return 1;
    }
    // Sound may still be on its way to the recorder when paplay exits, so the stop waits a moment
    // for the tail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto stop_start = Clock::now();
    auto text = commands::stop_recording_within(services, commands::kStopTimeLimit);
    const double stop_ms = ms_since(stop_start);
    if (!text) {
      std::cerr << "stop failed: " << text.error() << "\n";
      return 1;
    }

    const auto whole_start = Clock::now();
    // Reads the file that was played, not what the microphone path captured.
    auto whole = transcription::transcribe_audio(wav);
    const double whole_ms = ms_since(whole_start);
    if (!whole) {
      std::cerr << "whole-file transcription failed: " << whole.error() << "\n";
      return 1;
    }
    std::cerr << fmt::format("{} s: live text {} chars, whole-file text {} chars\n", seconds, text->size(), whole->size());

    fmt::print("bench dictation_stop_{}s: {:.1f} ms\n", seconds, stop_ms);
    fmt::print("bench dictation_whole_file_{}s: {:.1f} ms\n", seconds, whole_ms);
    // A stop of 150 ms against 3000 ms for the whole file prints 0.050.
    fmt::print("bench dictation_stop_{}s: ratio {:.3f} vs dictation_whole_file_{}s\n", seconds, stop_ms / whole_ms,
               seconds);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> lengths;
  // atoi gives 0 for text that is not a number, so such an argument, like 0 or a negative one,
  // becomes 1 second.
  for (int i = 1; i < argc; ++i) lengths.push_back(std::max(1, std::atoi(argv[i])));
  if (lengths.empty()) lengths = {60, 300};

  // The microphone path needs the throw-away session's PulseAudio server: re-run inside one.
  if (std::getenv("MURLIN_SESSION_DIR") == nullptr) {
    // The script's own path is argument zero and this program's full argv follows, so the script
    // sees the program first and then its lengths.
    std::vector<char*> args{const_cast<char*>(MURLIN_DESKTOP_SESSION)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(MURLIN_DESKTOP_SESSION, args.data());
    // Reached only if execv fails, since success replaces the running program.
    std::perror("desktop-session");
    return 1;
  }
  // Keep the output to the bench lines.
  for (const char* target : {"murlin", "murlin::commands", "murlin::transcription", "murlin::transcription::audio_io"}) {
    logging::get(target)->set_level(spdlog::level::warn);
  }
  try {
    return run(lengths);
  } catch (const std::exception& e) {
    std::cerr << "dictation_bench: " << e.what() << "\n";
    return 1;
  }
}
