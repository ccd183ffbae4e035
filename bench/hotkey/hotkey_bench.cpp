// Shortcut dictation latency on a throw-away X session with the application's set-up step and
// the real X11 shortcut service: the time from launching `xdotool key ctrl+space` to
// "start-recording", and from the second press to "stop-recording" (text on the clipboard),
// median over 20 dictations of a short utterance played into the session's microphone. The
// window's start (start_recording_command) is measured in the same run as the peer.
//
//   hotkey_bench [COUNT]     (default 20)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/dictation_commands.hpp"
#include "app/setup.hpp"
#include "commands/recording_state.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/x11_hotkeys.hpp"
#include "support/temp_dir.hpp"
#include "transcription/recognizer.hpp"

// Runs complete dictations and measures how long after each key press the matching event is
// emitted. When MURLIN_SESSION_DIR is unset, main replaces the process with the desktop-session
// launcher; otherwise run sets the application up and repeats the rounds. Each round first times a
// start by direct call and stops that recording, then presses the shortcut, plays the utterance
// and presses again. TimedEmitter stamps the events, and pump_until turns the main loop until the
// awaited one has arrived.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Notes when each event was last emitted.
class TimedEmitter final : public murlin::Emitter {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    // The lock lets events be emitted on another thread than the one polling since(). A later
    // event of the same name replaces the earlier one.
    std::lock_guard lock(mutex_);
    last_[std::string(event)] = {Clock::now(), payload};
  }
  std::optional<std::pair<Clock::time_point, nlohmann::ordered_json>> since(const std::string& event, Clock::time_point t) {
    std::lock_guard lock(mutex_);
    auto it = last_.find(event);
    // An event older than `t` counts as absent, so a "start-recording" left from the previous
    // round cannot end the wait of this one. The result is a copy and stays valid after the lock
    // is released.
    if (it == last_.end() || it->second.first < t) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<Clock::time_point, nlohmann::ordered_json>> last_;
};

// Runs the main loop until `done` or 120 s; false on time-out.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // FALSE makes this call return at once when nothing is pending; a blocking call could sleep
    // past both `done` and the deadline.
    g_main_context_iteration(nullptr, FALSE);
    // The results use the time stamped in emit, so the delay until this loop notices an event is
    // not added to them.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Looks the program up in PATH and returns without waiting for it, so the caller must reap the
// process. `argv` is taken by value to give posix_spawnp writable strings that live through the
// call.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error("cannot run " + argv[0]);
  return pid;
}

// Waits for xdotool to exit, and the main loop stands still meanwhile. Callers read the clock
// beforehand, so launching the tool is part of the measured time.
void press_shortcut() {
  const pid_t pid = spawn({"xdotool", "key", "ctrl+space"});
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Sorts its own copy and needs at least one value. An even count averages the middle two: 4, 1, 3,
// 2 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto writer = commands::WavWriter::create(fd, 1, 16000);
  if (!writer) throw std::runtime_error(writer.error());
  std::vector<std::int16_t> pcm;
  // Clamping comes first because a product outside the 16-bit range has no defined conversion: 1.2
  // becomes 1.0 and is stored as 32767, and -1.0 as -32767.
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  (void)writer->write_samples(pcm);
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
}

int run(int count) {
  gtk_init(nullptr, nullptr);
  platform::mark_main_thread();
  audio_test::install_models(std::getenv("HOME"));
  testing_support::TempDir dir("murlin-hotkey-bench");
  auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin"}, 1, 0.3);
  const fs::path wav = dir / "utterance.wav";
  write_wav(wav, dictation.samples);

  // Static, so it outlives this function while background threads may still use it; main leaves
  // through _Exit, which runs no static destructors.
  static app::App app;
  auto events = std::make_shared<TimedEmitter>();
  app.emitter = events;
  app.clipboard = std::make_shared<platform::GtkClipboard>();
  // The menu callback reports success and does nothing with the items. The emitter and clipboard
  // are set before this call.
  auto set_up = app::setup_app(app, [](const std::vector<app::MenuItem>&) -> Status { return {}; },
                               platform::create_x11_hotkey_service);
  if (!set_up) throw std::runtime_error(set_up.error());
  // Waiting here keeps the recogniser's start-up out of the first round's times.
  if (!pump_until(transcription::is_sherpa_ready)) throw std::runtime_error("the recogniser was not ready");

  std::vector<double> starts, stops, window_starts;
  for (int i = 0; i < count; ++i) {
    // The window's start, as the peer.
    auto t = Clock::now();
    auto started = commands::start_recording_command(app::dictation_services(app));
    window_starts.push_back(ms(Clock::now() - t));
    if (!started) throw std::runtime_error(started.error());
    // Stopping runs on another thread so that this one can keep the main loop turning; calling it
    // here would hold up all main-loop work until it returned.
    auto stopped = std::async(std::launch::async, [] { return commands::stop_recording(app::dictation_services(app)); });
    if (!pump_until([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      throw std::runtime_error("window stop hung");

    const auto press = Clock::now();
    press_shortcut();
    // Waiting for the error as well ends a failed start at once instead of after the 120 s limit.
    if (!pump_until([&] { return events->since("start-recording", press) || events->since("recording-error", press); }))
      throw std::runtime_error("no start-recording");
    if (auto error = events->since("recording-error", press)) throw std::runtime_error(error->second.dump());
    // The time runs from before the launch of xdotool to the stamp of the event: a press at 10.000
    // s and an event at 10.042 s give 42 ms.
    starts.push_back(ms(events->since("start-recording", press)->first - press));

    const pid_t player = spawn({"paplay", wav.string()});
    int status = 0;
    while (::waitpid(player, &status, WNOHANG) == 0) pump_until([] { return true; }), std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Read only after the player has exited, so the length of the utterance is not counted in the
    // stop time.
    const auto second = Clock::now();
    press_shortcut();
    if (!pump_until([&] { return events->since("stop-recording", second) || events->since("recording-error", second); }))
      throw std::runtime_error("no stop-recording");
    if (auto error = events->since("recording-error", second)) throw std::runtime_error(error->second.dump());
    stops.push_back(ms(events->since("stop-recording", second)->first - second));
  }
  fmt::print("bench hotkey_press_to_start_recording: {:.1f} ms\n", median(starts));
  // Compares medians of the same rounds: 60 ms by shortcut against 40 ms by direct call prints
  // 1.50. The shortcut's side includes the launch of xdotool.
  fmt::print("bench hotkey_press_to_start_recording: ratio {:.2f} vs window_start_recording\n",
             median(starts) / median(window_starts));
  fmt::print("bench window_start_recording: {:.1f} ms\n", median(window_starts));
  fmt::print("bench hotkey_press_to_stop_recording: {:.1f} ms\n", median(stops));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all run one round, and median
  // never gets an empty list.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (std::getenv("MURLIN_SESSION_DIR") == nullptr) {
    // The launcher's path comes first, then this program's own name and arguments, ended by the
    // null that execv requires.
    std::vector<char*> args{const_cast<char*>(MURLIN_DESKTOP_SESSION)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(MURLIN_DESKTOP_SESSION, args.data());
    // Reached only when execv fails, since on success it does not return.
    std::perror("desktop-session");
    return 1;
  }
  // These loggers are limited to errors, which keeps their lower-level messages out of the timed
  // work and the printed results.
  for (const char* target : {"murlin", "murlin::commands", "murlin::hotkeys", "murlin::transcription",
                             "murlin::transcription::audio_io", "murlin::transcription::vad_chunker",
                             "murlin::transcription::models", "murlin::audio", "murlin::history", "murlin::clipboard"})
    logging::get(target)->set_level(spdlog::level::err);
  try {
    // run has returned by now, so its temporary folder object is already destroyed; _Exit would
    // skip that, and it does not flush stdout either.
    const int status = run(count);
    std::fflush(stdout);
    std::_Exit(status);  // the hotkey thread and the pools are never joined
  } catch (const std::exception& e) {
    std::cerr << "hotkey_bench: " << e.what() << "\n";
    std::_Exit(1);
  }
}
