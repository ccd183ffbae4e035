// CPU while recording from the real microphone path (libpulse on the PulseAudio server of a
// throw-away desktop session; quiet noise is played into the default source with paplay, so
// the voice-activity detector runs on every window and finds no speech, and the recogniser has
// nothing to do):
//   - the application's CPU per second of recording (capture, conversion, the file, the live
//     worker with its detector), with the default thread count (no QUENBY_NUM_THREADS);
//   - the sound server's CPU per second while the application records, beside the same while
//     `parec` records the same source at its own default latency.
// The figures are in milliseconds of CPU per second of wall time.
//
//   capture_bench [SECONDS]     each measurement lasts SECONDS (default 30)
//
// Re-runs itself inside scripts/desktop-session. Where the session cannot start (a tool is
// missing) it says so and exits 0; where parec is missing, only the application's rows print.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/dictation.hpp"
#include "commands/sherpa_engine.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "logging/logger.hpp"
#include "platform/audio_pulse.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class MemoryClipboard final : public murlin::Clipboard {
 public:
  Status write_text(std::string_view) override { return {}; }
};

// CPU seconds of this process (every thread).
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of another process (user and system time from /proc), or nothing once it is gone.
std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

bool have_tool(const std::string& name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Starts a program (its output thrown away when `quiet`); its pid, or nothing.
std::optional<pid_t> spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// `seconds` of quiet white noise (RMS about 0.003) at 16 kHz mono.
void write_noise(const fs::path& path, int seconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto writer = commands::WavWriter::create(fd, 1, 16000);
  if (!writer) throw std::runtime_error(writer.error());
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0F, 100.0F);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds) * 16000);
  for (auto& sample : pcm) sample = static_cast<std::int16_t>(normal(random));
  (void)writer->write_samples(pcm);
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
}

struct Cpu {
  double own = 0;     // this process, ms per second
  double server = 0;  // the sound server, ms per second
};

// CPU per second of wall time over `seconds`, of this process and of the server.
Cpu measure(pid_t server, int seconds) {
  const auto start = Clock::now();
  const double own_before = own_cpu_seconds();
  const double server_before = process_cpu_seconds(server).value_or(0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(own_cpu_seconds() - own_before) * 1000.0 / wall,
          (process_cpu_seconds(server).value_or(0) - server_before) * 1000.0 / wall};
}

int run(int seconds) {
  testing_support::TempDir dir("murlin-capture-bench");
  audio_test::install_models(std::getenv("HOME"));

  pid_t server = 0;
  std::ifstream(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pulse" / "pid") >> server;
  if (server <= 0) {
    std::cerr << "capture_bench: the session's sound server is not running\n";
    return 0;
  }
  // Noise for both measurements and the settling before each.
  const auto noise = dir.path() / "noise.wav";
  write_noise(noise, 2 * (seconds + 8));
  auto player = spawn({"paplay", noise.string()});
  if (!player) {
    std::cerr << "capture_bench: paplay could not start\n";
    return 0;
  }

  std::optional<double> parec_server;
  if (have_tool("parec")) {
    if (auto parec = spawn({"parec"})) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      parec_server = measure(server, seconds).server;
      end(*parec);
    }
  } else {
    std::cerr << "capture_bench: parec is not installed; no server figure beside it\n";
  }

  commands::DictationServices services;
  services.audio = std::make_shared<platform::PulseAudioHost>();
  services.engine = std::make_shared<commands::SherpaSpeechEngine>();
  services.clipboard = std::make_shared<MemoryClipboard>();
  services.events = std::make_shared<murlin::NullEmitter>();
  services.temp_dir = dir.path();
  auto started = commands::start_recording(services);
  if (!started) {
    std::cerr << "capture_bench: start failed: " << started.error() << "\n";
    end(*player);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the worker's first windows
  const Cpu recording = measure(server, seconds);
  auto stopped = commands::stop_recording_within(services, commands::kStopTimeLimit);
  end(*player);
  if (!stopped) {
    std::cerr << "capture_bench: stop failed: " << stopped.error() << "\n";
    return 1;
  }

  fmt::print("bench recording_app_cpu: {:.1f} ms/s\n", recording.own);
  fmt::print("bench recording_server_cpu: {:.2f} ms/s\n", recording.server);
  if (parec_server) {
    fmt::print("bench parec_server_cpu: {:.2f} ms/s\n", *parec_server);
    if (*parec_server > 0) {
      fmt::print("bench recording_server_cpu: ratio {:.2f} vs parec\n", recording.server / *parec_server);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  // The microphone path needs the throw-away session's PulseAudio server: run again inside one.
  if (std::getenv("MURLIN_SESSION_DIR") == nullptr) {
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string length = std::to_string(seconds);
    auto session = spawn({MURLIN_DESKTOP_SESSION, self, length}, false);
    int status = 0;
    if (!session || ::waitpid(*session, &status, 0) < 0) {
      std::cerr << "capture_bench: could not start a desktop session\n";
      return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      std::cerr << "capture_bench: skipped: the desktop session lacks a tool (scripts/install-deps)\n";
      return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // Keep the output to the bench lines (a stop without speech warns that it transcribes the file).
  for (const char* target : {"murlin", "murlin::commands", "murlin::audio", "murlin::transcription",
                             "murlin::transcription::audio_io", "murlin::transcription::vad_chunker"}) {
    logging::get(target)->set_level(spdlog::level::err);
  }
  try {
    return run(seconds);
  } catch (const std::exception& e) {
    std::cerr << "capture_bench: " << e.what() << "\n";
    return 1;
  }
}
