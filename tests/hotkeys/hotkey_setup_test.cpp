// The shortcut steps of the set-up step and the shortcut commands of the command table, with
// a fake shortcut service.
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "build_config.hpp"
#include "hotkeys/fake_registrar.hpp"
#include "support/log_capture.hpp"
#include "platform/x11_hotkeys.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

// New threads refused on demand, as the system refuses them when it has none left: the test
// program replaces pthread_create for the whole executable.
std::atomic<bool> g_refuse_threads{false};

// A definition in the executable is found before the C library's, so threads started through
// std::thread pass through here as well.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks past this definition to the real one; calling pthread_create by name would
  // recurse forever. Looked up once and kept.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  // EAGAIN is what the real function returns when resources run out. The caller sees it as
  // "Resource temporarily unavailable".
  if (g_refuse_threads.load()) return EAGAIN;
  return real(thread, attributes, body, argument);
}

namespace {

// Refuses new threads from start() until it goes out of scope.
struct RefuseThreads {
  void start() { g_refuse_threads = true; }
  // Clears the flag on every way out, so the next test can start threads again.
  ~RefuseThreads() { g_refuse_threads = false; }
};

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;

// Runs the real set-up step with a fake shortcut service and a recording emitter, then reads the
// outcome from the emitted events, the stored file and the command answers.
class HotkeySetup : public ::testing::Test {
 protected:
  void SetUp() override { app.emitter = events; }
  // A background task still holds a copy of app.history while the use count is above one. Each
  // wait gives up after 1000 rounds of 10 ms, about ten seconds.
  void TearDown() override {
    // Let the background tasks of a successful set-up end before the next test.
    for (int i = 0; i < 1000 && app.history && app.history.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only a successful set-up is expected to emit this event, so after a failed one there is
    // nothing to wait for.
    for (int i = 0; i < 1000 && ok && events->named("models-need-download").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Hands the prepared start to the set-up step as if the service had just been created, with a
  // menu that accepts anything. The outcome is kept in ok for TearDown.
  Status setup(hotkeys::HotkeyServiceStart start) {
    auto result = app::setup_app(app, [](const std::vector<app::MenuItem>&) -> Status { return {}; },
                                 [start] { return start; });
    ok = result.has_value();
    return result;
  }

  Result<ordered_json> call(const std::string& name, const json& args = json::object()) {
    // The answer comes through a callback, possibly from another thread, so the promise turns it
    // into a plain return value. A promise takes one value only, so a second answer would throw.
    std::promise<Result<ordered_json>> answer;
    table.dispatch_or_reject(name, args, [&](Result<ordered_json> a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events->named("hotkey-status")) out.push_back(e.payload.dump());
    return out;
  }

  fs::path hotkey_file() const { return dir / "config" / build_config::app_id / "hotkey.json"; }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // variables point into it, and app comes after them, so it never exists without them.
  testing_support::TempDir dir{"murlin-hotkey-setup"};
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ScopedEnv state{"XDG_STATE_HOME", (dir / "state").c_str()};
  std::shared_ptr<testing_support::RecordingEmitter> events = std::make_shared<testing_support::RecordingEmitter>();
  std::shared_ptr<hotkeys_test::FakeHotkeyService> service = std::make_shared<hotkeys_test::FakeHotkeyService>();
  app::App app;
  app::CommandTable table;
  bool ok = false;
};

TEST_F(HotkeySetup, RegistersTheDefaultAndServesTheCommands) {
  ASSERT_TRUE(setup({service, {}, {}}));
  EXPECT_EQ(service->grabbed(), std::set<std::string>{"CTRL+Space"});
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"ok":true,"message":"Ctrl + Space hotkey ready","accelerator":"Ctrl + Space"})"});
  std::ifstream file(hotkey_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "{\n  \"combo\": \"CTRL+Space\"\n}");

  app::register_commands(table, app);
  EXPECT_EQ(call("get_hotkey_status")->dump(), R"({"ok":true,"message":"Ctrl + Space hotkey ready","accelerator":"Ctrl + Space"})");
  // The modifiers keep the order in which they were given, in the answer and in the status.
  auto changed = call("set_hotkey", {{"combo", "SHIFT+CTRL+KeyA"}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["accelerator"], "Shift + Ctrl + A");
  // One status from the start and one from the change.
  EXPECT_EQ(statuses().size(), 2U);
  // The trailing plus leaves an empty token after it, so parsing fails before any grab.
  auto refused = call("set_hotkey", {{"combo", "CTRL+"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid hotkey: Found empty token while parsing hotkey: CTRL+");
  // The refused change emitted nothing new: the last status still names the working shortcut.
  EXPECT_EQ(statuses().back(), R"({"ok":true,"message":"Shift + Ctrl + A hotkey ready","accelerator":"Shift + Ctrl + A"})");
  EXPECT_EQ(call("set_hotkey", json::object()).error(),
            "invalid args `combo` for command `set_hotkey`: command set_hotkey missing required key combo");

  ASSERT_TRUE(call("set_hotkey_capture_active", {{"active", true}}));
  EXPECT_TRUE(app.hotkey_capture_active->load());
  EXPECT_TRUE(app.hotkeys->capture_active->load());  // the flag the hotkey thread reads
  // A text where a boolean is expected is rejected, and the flag keeps its value.
  EXPECT_FALSE(call("set_hotkey_capture_active", {{"active", "no"}}));
  EXPECT_TRUE(app.hotkey_capture_active->load());
  ASSERT_TRUE(call("set_hotkey_capture_active", {{"active", false}}));
  EXPECT_FALSE(app.hotkey_capture_active->load());
}

TEST_F(HotkeySetup, TakenShortcutFallsBackAndStoresTheFallback) {
  service->refused = {"CTRL+Space"};
  ASSERT_TRUE(setup({service, {}, {}}));
  EXPECT_EQ(statuses(), std::vector<std::string>{
                            R"({"ok":true,"message":"Ctrl + Shift + Space hotkey ready","accelerator":"Ctrl + Shift + Space"})"});
  std::ifstream file(hotkey_file());
  // The file holds the fallback that was registered, not the default that was refused.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "{\n  \"combo\": \"CTRL+SHIFT+Space\"\n}");
}

// With the default and its fallback both taken, the start fails, but one failure status goes out
// first and no hotkey runtime is kept.
TEST_F(HotkeySetup, NothingRegistrableEndsTheStartAfterTheFailureStatus) {
  service->refused = {"CTRL+Space", "CTRL+SHIFT+Space"};
  testing_support::LogCapture log("murlin");
  auto result = setup({service, {}, {}});
  ASSERT_FALSE(result);
  const std::string error =
      "Failed to register fallback hotkey: Failed to register hotkey: CTRL+SHIFT+Space is already in use by another program";
  EXPECT_EQ(result.error(), error);
  EXPECT_EQ(statuses(), std::vector<std::string>{hotkeys::to_json(hotkeys::HotkeyStatus::failure(error)).dump()});
  EXPECT_NE(log.text().find("[error] Failed to prepare hotkey runtime: " + error), std::string::npos) << log.text();
  EXPECT_EQ(app.hotkeys, nullptr);
}

TEST_F(HotkeySetup, ServiceThatCannotBeCreatedEndsTheStart) {
  testing_support::LogCapture log("murlin");
  // A null service together with an error text ends the start. Compare the missing display further
  // down, which also gives no service but lets the application run.
  auto result = setup({nullptr, {}, "cannot connect to the X display :99 (error 1)"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to initialize hotkey manager: cannot connect to the X display :99 (error 1)");
  EXPECT_NE(log.text().find("[error] Failed to initialize hotkey manager: cannot connect"), std::string::npos);
  // It fails before there is any shortcut state to report, so no status is emitted.
  EXPECT_TRUE(statuses().empty());
}

// The system refuses new threads from the moment the shortcut service exists: the hotkey thread
// cannot start, and the set-up step ends with that failure, logged, instead of ending the process.
TEST_F(HotkeySetup, HotkeyThreadThatCannotStartEndsTheStart) {
  testing_support::LogCapture log("murlin");
  Status result;
  {
    RefuseThreads refuse;
    // Calls the set-up step directly, so ok stays false and TearDown does not wait for the event
    // of a successful start.
    result = app::setup_app(app, [](const std::vector<app::MenuItem>&) -> Status { return {}; }, [&] {
      // Starts refusing only inside the service factory, so whatever the set-up did earlier could
      // still start threads.
      refuse.start();
      return hotkeys::HotkeyServiceStart{service, {}, {}};
    });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to start the hotkey thread: Resource temporarily unavailable");
  EXPECT_NE(log.text().find("[error] Failed to start the hotkey thread: Resource temporarily unavailable"),
            std::string::npos) << log.text();
}

// No X display at all: the application runs; only the shortcut is missing, and says why.
TEST_F(HotkeySetup, NoXDisplayRunsWithoutTheShortcut) {
  ScopedEnv no_display("DISPLAY", nullptr);
  auto start = platform::create_x11_hotkey_service();
  ASSERT_EQ(start.service, nullptr);
  EXPECT_EQ(start.unavailable, "Global shortcut needs an X11 session (no X display)");
  ASSERT_TRUE(setup(start));
  // The raw string needs the delimiter j because the message contains a closing bracket followed
  // by a quote, which would end a plain one.
  const std::string status = R"j({"ok":false,"message":"Global shortcut needs an X11 session (no X display)","accelerator":null})j";
  EXPECT_EQ(statuses(), std::vector<std::string>{status});
  // With no shortcut registered, nothing is written that a later start could take for the user's
  // choice.
  EXPECT_FALSE(fs::exists(hotkey_file()));
  ASSERT_NE(app.history, nullptr);

  app::register_commands(table, app);
  EXPECT_EQ(call("get_hotkey_status")->dump(), status);
  auto refused = call("set_hotkey", {{"combo", "CTRL+ALT+KeyM"}});
  ASSERT_FALSE(refused);
  // A change is refused with the same reason as in the status, while the history command below
  // still works.
  EXPECT_EQ(refused.error(), "Global shortcut needs an X11 session (no X display)");
  EXPECT_TRUE(call("get_transcription_history", {{"limit", 100}}));
}

TEST(HotkeyStorage, NeedsAConfigurationFolder) {
  // A missing folder comes in as an error and goes out as one, so no storage is made without a
  // path.
  EXPECT_FALSE(hotkeys::FileHotkeyStorage::from_app_handle(fail("No home folder: HOME is not set")));
  auto storage = hotkeys::FileHotkeyStorage::from_app_handle(fs::path("/x/cfg"));
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->path(), fs::path("/x/cfg/hotkey.json"));
}

}  // namespace
