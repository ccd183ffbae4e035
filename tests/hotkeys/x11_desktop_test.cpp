// The X11 shortcut service on the throw-away X session, driven with xdotool, and a whole
// shortcut dictation: Control+Space, speech played into the session's microphone,
// Control+Space, the text on the X clipboard and nothing in the history.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/setup.hpp"
#include "commands/recording_state.hpp"
#include "commands/wav_writer.hpp"
#include "engine/speech_audio.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/x11_hotkeys.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"
#include "transcription/recognizer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hotkeys::HotkeyEventState;

// Shell commands put key strokes into the X server, which hands grabbed combinations to the
// service under test; the fixture reads them back from the service's event queue as texts such as
// "CTRL+Space down". A closing Ctrl+F12 marks the end of a batch, so a test can also prove that
// nothing arrived. The dictation test turns the GTK main loop instead and watches the events the
// application emits. Layout and lock keys belong to the session, not to a test, so whoever changes
// them sets them back. A failed command is recorded here, but the ASSERT leaves only run(), and
// the caller goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Dereferences without a check, so the text must be a valid shortcut.
hotkeys::ParsedHotkey hotkey(const char* text) { return *hotkeys::parse_hotkey(text); }

}  // namespace

// Declared between the two unnamed namespaces on purpose: inside one it would name a different
// function, local to this file, and the definition in the other file would not be linked to it.
bool num_lock_on();  // x11_lock_state.cpp

namespace {

// GoogleTest builds a new fixture for each test, so each connects anew and starts with only the
// sentinel grabbed through its own service.
class X11Hotkeys : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests use the service
  // without checking it. The session variable is tested first, before a key stroke is sent to
  // whatever display is current.
  void SetUp() override {
    ASSERT_NE(std::getenv("MURLIN_SESSION_DIR"), nullptr) << "run inside scripts/desktop-session";
    auto connected = platform::X11HotkeyService::connect();
    ASSERT_TRUE(connected) << connected.error();
    service = *connected;
    // With detectable auto-repeat a held key sends repeated presses without a release between
    // them. Without it a long hold could not be told from quick separate strokes.
    ASSERT_TRUE(service->detectable_auto_repeat());
    // Needed by events_until_sentinel, which would otherwise run into its time limit.
    ASSERT_TRUE(service->grab(sentinel));
  }

  // The events up to the sentinel's press and release, which the test sends last: X delivers
  // in order, so these are all the events of what came before.
  std::vector<std::string> events_until_sentinel() {
    run("xdotool key ctrl+F12");
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Does not wait when the queue is empty, so the loop sleeps briefly and looks again until
      // the deadline.
      auto event = service->events()->try_recv();
      if (!event) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // The sentinel's press is skipped and its release ends the batch. Returning at the press
      // would leave the release in the queue, and the next call would take it for its own end and
      // return too early.
      if (event->hotkey == sentinel) {
        if (event->state == HotkeyEventState::released) return out;
        continue;
      }
      out.push_back(hotkeys::hotkey_text(event->hotkey) + (event->state == HotkeyEventState::pressed ? " down" : " up"));
    }
    // ADD_FAILURE and not FAIL, since FAIL returns without a value and this function has to return
    // one. The events collected so far still show up in the caller's comparison.
    ADD_FAILURE() << "the sentinel never arrived";
    return out;
  }

  // Reserved as the end mark: a test that sent this combination itself would cut its own batch
  // short.
  const hotkeys::ParsedHotkey sentinel = hotkey("CTRL+F12");
  std::shared_ptr<platform::X11HotkeyService> service;
};

TEST_F(X11Hotkeys, PressAndReleaseArriveOnceEach) {
  ASSERT_TRUE(service->grab(hotkey("CTRL+Space")));
  run("xdotool key ctrl+space");
  EXPECT_EQ(events_until_sentinel(), (std::vector<std::string>{"CTRL+Space down", "CTRL+Space up"}));
  run("xdotool key space ctrl+shift+space shift+space");  // other combinations are not ours
  EXPECT_EQ(events_until_sentinel(), std::vector<std::string>{});
  ASSERT_TRUE(service->ungrab(hotkey("CTRL+Space")));
  run("xdotool key ctrl+space");
  EXPECT_EQ(events_until_sentinel(), std::vector<std::string>{});
  // Releasing twice is an error, not a silent success, and the message uses the label form "Ctrl +
  // Space".
  auto again = service->ungrab(hotkey("CTRL+Space"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Ctrl + Space is not registered");
}

// X matches a grab against the exact modifier state, and the lock keys count as modifiers there. A
// grab for Control alone would therefore go silent as soon as NumLock is on.
TEST_F(X11Hotkeys, FiresWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(service->grab(hotkey("CTRL+Space")));
  run("xdotool key Num_Lock");
  ASSERT_TRUE(num_lock_on());
  run("xdotool key ctrl+space");
  EXPECT_EQ(events_until_sentinel(), (std::vector<std::string>{"CTRL+Space down", "CTRL+Space up"}));
  // NumLock is still on from above, so this stroke arrives with both locks active. The last two
  // keys then switch both off again, which the final assertion confirms for NumLock.
  run("xdotool key Caps_Lock ctrl+space Caps_Lock Num_Lock");
  EXPECT_EQ(events_until_sentinel(), (std::vector<std::string>{"CTRL+Space down", "CTRL+Space up"}));
  ASSERT_FALSE(num_lock_on());
}

TEST_F(X11Hotkeys, HoldingTheShortcutGivesOnePress) {
  ASSERT_TRUE(service->grab(hotkey("CTRL+Space")));
  // A second is long enough for the usual keyboard repeat to begin, so the server produces further
  // presses that must not come out as events.
  run("xdotool keydown ctrl+space && sleep 1 && xdotool keyup space keyup ctrl");
  EXPECT_EQ(events_until_sentinel(), (std::vector<std::string>{"CTRL+Space down", "CTRL+Space up"}));
}

// Keys are physical: on a German layout CTRL+KeyZ is the key printed "Y".
TEST_F(X11Hotkeys, GermanLayoutKeepsThePhysicalKey) {
  run("setxkbmap de");
  ASSERT_TRUE(service->grab(hotkey("CTRL+KeyZ")));
  // xdotool looks for the key that yields the symbol. Under the German layout "y" sits where the
  // US layout has Z, so this presses the physical KeyZ.
  run("xdotool key ctrl+y");
  auto on_physical_z = events_until_sentinel();
  run("xdotool key ctrl+z");
  auto on_printed_z = events_until_sentinel();
  // The layout is put back before the comparisons, and those do not end the test, so a mismatch
  // cannot leave the session German.
  run("setxkbmap us");
  EXPECT_EQ(on_physical_z, (std::vector<std::string>{"CTRL+KeyZ down", "CTRL+KeyZ up"}));
  EXPECT_EQ(on_printed_z, std::vector<std::string>{});
}

TEST_F(X11Hotkeys, SuperIsTheModifierOfSuperL) {
  ASSERT_TRUE(service->grab(hotkey("SUPER+KeyK")));
  ASSERT_TRUE(service->grab(hotkey("ALT+SHIFT+Digit1")));
  run("xdotool key super+k alt+shift+1");
  EXPECT_EQ(events_until_sentinel(),
            (std::vector<std::string>{"SUPER+KeyK down", "SUPER+KeyK up", "ALT+SHIFT+Digit1 down", "ALT+SHIFT+Digit1 up"}));
}

// A combination another program holds is refused at once, with nothing left half-grabbed.
TEST_F(X11Hotkeys, CombinationHeldByAnotherProgramIsRefused) {
  // Opened for writing, so the pipe is the helper's standard input and stays open until pclose;
  // the helper holds its grab that long.
  FILE* other = ::popen((std::string(HOTKEY_GRABBER) + " ctrl+space").c_str(), "w");
  ASSERT_NE(other, nullptr);
  // The helper prints "ready" on its own standard output, which is ours: wait for its grab by
  // trying until refused.
  Status grabbed;
  // At most 200 tries, 20 ms apart, which is about 4 seconds for the helper to start.
  for (int i = 0; i < 200; ++i) {
    grabbed = service->grab(hotkey("CTRL+Space"));
    if (!grabbed) break;
    // A successful grab means the helper has not got there yet. It must be released at once, or
    // our own grab would be the one that shuts the helper out.
    ASSERT_TRUE(service->ungrab(hotkey("CTRL+Space")));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(grabbed);
  EXPECT_EQ(grabbed.error(), "Ctrl + Space is already in use by another program");
  hotkeys::GlobalHotkeyRegistrar registrar(service);
  EXPECT_EQ(registrar.register_hotkey(hotkey("CTRL+Space")).error(),
            "Failed to register hotkey: Ctrl + Space is already in use by another program");
  ::pclose(other);  // the helper ends when its input closes
  Status later;
  // Grabs again until it works, for about 4 seconds at most: the server may notice the closed
  // connection a little after the helper has ended.
  for (int i = 0; i < 200 && !(later = service->grab(hotkey("CTRL+Space"))); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(later) << later.error();
  run("xdotool key ctrl+space");
  EXPECT_EQ(events_until_sentinel(), (std::vector<std::string>{"CTRL+Space down", "CTRL+Space up"}));
}

// Inside a Wayland session the X11 grabs only see X11 windows: the service says so.
TEST(X11HotkeyServiceStart, WaylandSessionIsLimitedAndNoDisplayUnavailable) {
  {
    testing_support::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    auto start = platform::create_x11_hotkey_service();
    ASSERT_NE(start.service, nullptr) << start.error;
    // Limited is not the same as unavailable: a service is returned and works, and the text only
    // states its limits.
    EXPECT_EQ(start.service->limitation(), std::string(platform::kWaylandLimitation));
  }
  {
    testing_support::ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    auto start = platform::create_x11_hotkey_service();
    ASSERT_NE(start.service, nullptr) << start.error;
    EXPECT_EQ(start.service->limitation(), std::nullopt);
  }
  // No server is expected at this display number, so connecting fails and the reason comes back in
  // error, with a null service.
  testing_support::ScopedEnv unreachable("DISPLAY", ":4242");
  auto start = platform::create_x11_hotkey_service();
  EXPECT_EQ(start.service, nullptr);
  EXPECT_TRUE(start.error.starts_with("cannot connect to the X display :4242")) << start.error;
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto writer = commands::WavWriter::create(fd, 1, 16000);
  ASSERT_TRUE(writer);
  std::vector<std::int16_t> pcm;
  // Clamping comes before scaling: 1.5 becomes 1.0 and then 32767, whereas 1.5 * 32767 is about
  // 49150, outside the 16-bit range, and converting that is undefined.
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F));
  (void)writer->write_samples(pcm);
  ASSERT_TRUE(writer->finalize());
}

// Runs the main loop (the clipboard is served there) until `done` answers true or 60 s pass.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE means do not block when nothing is pending; a blocking call could sleep past the
    // deadline without looking at it again.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The command runs on a second thread while this one keeps the main loop turning. Reading the
// clipboard with xclip needs that: the owner is this very process and answers from the loop, so
// waiting here for the command would make each side wait for the other. The output comes back with
// its line ends, and is empty when the command could not be started.
std::string shell(const std::string& command) {
  auto result = std::async(std::launch::async, [command] {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 512> chunk{};
    while (pipe != nullptr && std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  });
  // Polls with a zero wait. The explicit async launch policy above matters, since a deferred task
  // would never report ready.
  pump_until([&] { return result.wait_for(0s) == std::future_status::ready; });
  return result.get();
}

// The whole application's set-up with the real X11 service, then a dictation by shortcut.
TEST(ShortcutDictation, ControlSpaceTwiceCopiesTheTextAndSavesNoHistory) {
  ASSERT_NE(std::getenv("MURLIN_SESSION_DIR"), nullptr) << "run inside scripts/desktop-session";
  gtk_init(nullptr, nullptr);
  platform::mark_main_thread();
  const fs::path home = std::getenv("HOME");
  // Comes before the set-up, whose warm-up creates the recogniser from these models.
  audio_test::install_models(home);
  testing_support::TempDir dir("murlin-shortcut-dictation");
  auto dictation = audio_test::make_dictation(audio_test::speech_fixtures(), {"murlin", "take a note"}, 2);
  write_wav(dir / "dictation.wav", dictation.samples);

  static app::App app;
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  // Emitter and clipboard are put in place before setup_app, so that the events of the set-up
  // itself, such as hotkey-status, are recorded too.
  app.emitter = events;
  app.clipboard = std::make_shared<platform::GtkClipboard>();
  ASSERT_TRUE(app::setup_app(app, [](const std::vector<app::MenuItem>&) -> Status { return {}; },
                             platform::create_x11_hotkey_service));
  ASSERT_EQ(events->named("hotkey-status").at(0).payload["message"], "Ctrl + Space hotkey ready");
  // The warm-up creates the recogniser; wait for it so the start does not.
  ASSERT_TRUE(pump_until(transcription::is_sherpa_ready));

  run("xdotool key ctrl+space");
  // Waits for either outcome, so a failed start ends the wait at once and the next line can show
  // its payload instead of a bare timeout.
  ASSERT_TRUE(pump_until([&] { return !events->named("start-recording").empty() || !events->named("recording-error").empty(); }));
  ASSERT_TRUE(events->named("recording-error").empty()) << events->named("recording-error")[0].payload;
  // The echo runs only if paplay succeeds, so this one comparison proves that the whole recording
  // was played.
  ASSERT_EQ(shell("paplay '" + (dir / "dictation.wav").string() + "' && echo played"), "played\n");
  // Leaves time for the last samples to pass through the audio server before the second shortcut
  // stops the recording.
  std::this_thread::sleep_for(300ms);
  run("xdotool key ctrl+space");
  ASSERT_TRUE(pump_until([&] { return !events->named("stop-recording").empty() || !events->named("recording-error").empty(); }));
  ASSERT_TRUE(events->named("recording-error").empty()) << events->named("recording-error")[0].payload;

  EXPECT_EQ(events->named("stop-recording").at(0).payload, dictation.expected);
  EXPECT_EQ(shell("xclip -o -selection clipboard"), dictation.expected);
  EXPECT_FALSE(events->named("transcription-partial").empty());
  EXPECT_TRUE(events->named("history-updated").empty());
  auto history = app.history->get_all(std::nullopt);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  EXPECT_TRUE(commands::recording_is_idle());
}

}  // namespace
