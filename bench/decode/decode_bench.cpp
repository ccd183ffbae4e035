// Decoding + down-mix + resampling of 10-minute 44.1 kHz stereo MP3 and M4A files to 16 kHz
// mono, against `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -` in the same run; and the peak
// memory of our decode (after a first small decode has loaded the decoder libraries) next to
// the size of the decoded samples.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

struct Measure {
  double seconds = 0;
  double peak_bytes = 0;
  double output_bytes = 0;
  bool ok = false;
};

// Sets the peak resident memory (VmHWM) back to the current resident memory, where the system
// allows it.
void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Decodes in a child process so that its peak resident memory is the decode's alone. With
// `warm_up` (a second of the same format) the child decodes that first: the decoder libraries,
// loaded at the first decode, and what they set up once are then part of the starting figure,
// not the decode's. Without it the time includes loading them, as ffmpeg's own time does.
Measure measure_ours(const std::filesystem::path& file, const std::filesystem::path* warm_up) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);  // the child's log lines must not repeat what is still buffered
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    if (warm_up != nullptr) {
      if (!transcription::audio_io::load_audio_file_with_metadata(*warm_up)) _exit(1);
      reset_peak_memory();  // without it the warm-up's own peak, far below the decode's, stays
    }
    const long rss_before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto decoded = transcription::audio_io::load_audio_file_with_metadata(file);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.peak_bytes = static_cast<double>(status_kib("VmHWM") - rss_before) * 1024.0;
    m.ok = decoded.has_value();
    if (decoded) m.output_bytes = static_cast<double>(decoded->samples.size() * sizeof(float));
    if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.ok = false;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return m;
}

double measure_ffmpeg(const std::filesystem::path& file) {
  const std::string cmd =
      fmt::format("ffmpeg -nostdin -loglevel error -i '{}' -ac 1 -ar 16000 -f f32le - > /dev/null", file.string());
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  logging::get("murlin::transcription::audio_io")->set_level(spdlog::level::off);
  testing_support::TempDir dir("murlin-bench-decode");
  // Pink noise in both channels, different per channel: a realistic load for the decoders.
  const std::string source =
      "-f lavfi -i anoisesrc=duration=600:sample_rate=44100:amplitude=0.2:color=pink:seed=1 "
      "-f lavfi -i anoisesrc=duration=600:sample_rate=44100:amplitude=0.2:color=pink:seed=2 "
      "-filter_complex '[0:a][1:a]join=inputs=2:channel_layout=stereo'";
  const struct {
    const char* name;
    const char* file;
    const char* codec;
  } inputs[] = {{"decode_mp3", "ten_minutes.mp3", "-c:a libmp3lame -b:a 128k"},
                {"decode_m4a", "ten_minutes.m4a", "-c:a aac -b:a 128k"}};
  for (const auto& in : inputs) {
    const auto file = dir / in.file;
    const auto warm_up = dir / (std::string("one_second_") + in.file);
    const std::string make = fmt::format("ffmpeg -nostdin -loglevel error -y {} {} '{}'", source, in.codec, file.string());
    const std::string make_warm_up =
        fmt::format("ffmpeg -nostdin -loglevel error -y -i '{}' -t 1 {} '{}'", file.string(), in.codec, warm_up.string());
    if (std::system(make.c_str()) != 0 || std::system(make_warm_up.c_str()) != 0) {
      std::fprintf(stderr, "could not make %s\n", in.file);
      return 1;
    }
    Measure best;
    double ffmpeg_best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const Measure cold = measure_ours(file, nullptr);
      const Measure warm = measure_ours(file, &warm_up);
      if (!cold.ok || !warm.ok) {
        std::fprintf(stderr, "decoding %s failed\n", in.file);
        return 1;
      }
      if (run == 0 || cold.seconds < best.seconds) best.seconds = cold.seconds;
      best.peak_bytes = std::max(best.peak_bytes, warm.peak_bytes);
      best.output_bytes = warm.output_bytes;
      ffmpeg_best = std::min(ffmpeg_best, measure_ffmpeg(file));
    }
    fmt::print("bench {}: {:.1f} ms\n", in.name, best.seconds * 1000.0);
    fmt::print("bench {}_ffmpeg: {:.1f} ms\n", in.name, ffmpeg_best * 1000.0);
    fmt::print("bench {}: ratio {:.2f} vs ffmpeg\n", in.name, best.seconds / ffmpeg_best);
    fmt::print("bench {}_peak_memory: {:.1f} MB\n", in.name, best.peak_bytes / 1e6);
    fmt::print("bench {}_decoded_samples: {:.1f} MB\n", in.name, best.output_bytes / 1e6);
    fmt::print("bench {}_peak_memory: ratio {:.2f} vs decoded_samples\n", in.name, best.peak_bytes / best.output_bytes);
  }
  return 0;
}
