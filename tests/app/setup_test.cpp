#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/setup.hpp"
#include "build_config.hpp"
#include "hotkeys/fake_registrar.hpp"
#include "support/file_modes_bind.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::RecordingEmitter;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Records the calls in order and lets both succeed, while is_enabled keeps answering false even
// after enable, so a test can tell the setting that was applied from the state the desktop
// reports.
class FakeAutostart final : public settings::Autostart {
 public:
  std::vector<std::string> calls;
  // push_back returns nothing, so the comma operator makes the empty Status, a success, the value
  // returned.
  Status enable() override { return calls.push_back("enable"), Status{}; }
  Status disable() override { return calls.push_back("disable"), Status{}; }
  Result<bool> is_enabled() override { return false; }
};

// Mail links fail and folders open, which drives the error log report into its mail client
// failure.
class FakeOpener final : public murlin::Opener {
 public:
  Status open_uri(std::string_view) override { return fail("no mail client"); }
  Status open_folder(const std::filesystem::path&) override { return {}; }
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.emitter = events;
    app.autostart = autostart;
    app.log_folders = {dir / "state" / "logs", dir / "data", dir / "tmp"};
  }

  // Background tasks started by the set-up step must end before the process does.
  void TearDown() override {
    // A use count above one means a background task still shares the history store. The wait is
    // capped at 1000 rounds of 10 ms, about 10 seconds, and is skipped when set-up never made a
    // store.
    for (int i = 0; i < 1000 && app.history && app.history.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without a successful set-up no download request is awaited; waiting for one would cost the
    // full 10 seconds.
    if (!setup_ok) return;
    for (int i = 0; i < 1000 && events->named("models-need-download").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The event can be seen while the task that sent it is still returning, so it gets a moment to
    // finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Remembers the outcome for TearDown, so tests call this one and not run_setup_once.
  Status run_setup() {
    auto result = run_setup_once();
    setup_ok = result.has_value();
    return result;
  }

  // The tray callback writes each item as "id=label" and answers with tray_result. A menu that
  // stays empty therefore shows that set-up stopped before it reached the tray.
  Status run_setup_once() {
    return app::setup_app(app, [this](const std::vector<app::MenuItem>& items) -> Status {
      for (const auto& item : items) menu.push_back(std::string(item.id) + "=" + item.label);
      return tray_result;
    }, [this] { return hotkeys::HotkeyServiceStart{hotkey_service, {}, {}}; });
  }

  std::filesystem::path data_dir() const { return dir / "data" / build_config::app_id; }

  // What a path holds: its kind, mode and bytes.
  static std::string snapshot(const std::filesystem::path& path) {
    // The mode is printed in octal with its file type bits, so a private regular file starts with
    // "100600" and a folder with "40". Bytes are read for regular files alone.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "missing";
    std::string bytes;
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    return fmt::format("{:o} {}", info.st_mode, bytes);
  }

  // Declared first because the two environment overrides are built from its path; members are
  // destroyed in reverse order, so the folder also outlives the app.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<hotkeys_test::FakeHotkeyService> hotkey_service = std::make_shared<hotkeys_test::FakeHotkeyService>();
  app::App app;
  std::vector<std::string> menu;
  Status tray_result;
  bool setup_ok = false;
};

TEST_F(SetupTest, FirstStartBuildsEverythingAndSwitchesLaunchAtLoginOff) {
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(menu, (std::vector<std::string>{"open=Show Murlin", "send-log=Send Error Log", "quit=Quit"}));
  EXPECT_EQ(autostart->calls, std::vector<std::string>{"disable"});
  EXPECT_EQ(app.settings.get(), settings::StoredSettings{});
  EXPECT_EQ(app.settings_file, data_dir() / "settings.json");
  ASSERT_NE(app.history, nullptr);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "transcription_history.db"));

  // The log file exists and names the start.
  std::ifstream log(dir / "state" / "logs" / "Murlin.log");
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[murlin][INFO] Murlin setup started"), std::string::npos) << text;

  // The warm-up runs in the background: without model files it asks for a download.
  for (int i = 0; i < 500 && events->named("models-need-download").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events->named("models-need-download").size(), 1u);
}

// Transcripts are readable by this user alone, whatever the file-creation mask allows.
TEST_F(SetupTest, FirstStartKeepsTheHistoryPrivate) {
  // This mask alone would leave new files at 0644 and folders at 0755, so the private modes below
  // must be set by the code itself. The mask belongs to the whole process and is put back before
  // an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto result = run_setup();
  ::umask(old_mask);
  ASSERT_TRUE(result) << result.error();
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits, so 0100600 compares as 0600.
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(data_dir()), 0700u);
  EXPECT_EQ(mode(data_dir() / "transcription_history.db"), 0600u);
  // The database is usable, and its journal (which takes the database's mode) came and went.
  ASSERT_TRUE(app.history->save_entry("private words", history::HistorySource::microphone()));
  EXPECT_EQ(mode(data_dir() / "transcription_history.db"), 0600u);
}

TEST_F(SetupTest, StoredLaunchAtLoginIsForcedOnEveryStart) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json")
      << R"({"app_settings": {"autostartEnabled": true, "notificationsSilenced": true, "onboardingCompleted": false}})";
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(autostart->calls, std::vector<std::string>{"enable"});
  EXPECT_EQ(app.settings.get(), (settings::StoredSettings{true, true, false}));
  EXPECT_TRUE(app.settings.applied_autostart());  // shown while the desktop's state cannot be read
}

// A damaged history database ends the start before the tray: the failure is logged with the
// file, the file is named for the error dialog, and it is left exactly as it was.
TEST_F(SetupTest, UnopenableHistoryEndsTheStartBeforeTheTray) {
  const auto database = data_dir() / "transcription_history.db";
  struct Damage {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  const auto write = [&](const std::string& bytes) { std::ofstream(database, std::ios::binary) << bytes; };
  // The store closes when the lambda returns, so a case damages a finished file that holds one
  // entry.
  const auto make_database = [&] {
    auto store = history::HistoryStore::open(database);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->save_entry("kept words", history::HistorySource::microphone()));
  };
  const Damage damages[] = {
      {"a folder in its place", [&] { std::filesystem::create_directories(database); },
       "Failed to open database: unable to open database file"},
      {"garbage", [&] { write(std::string(8192, 'x')); }, "Failed to create table: file is not a database"},
      {"truncated", [&] {
         make_database();
         // The first 1000 bytes still carry SQLite's 100-byte header, so the file is recognised as
         // a database and fails as malformed, unlike the garbage case.
         std::filesystem::resize_file(database, 1000);
       }, "Failed to create table: database disk image is malformed"},
      {"not readable", [&] {
         // Garbage is enough here: the open must fail before the content is looked at, or the text
         // would be that of the garbage case.
         write(std::string(8192, 'x'));
         std::filesystem::permissions(database, std::filesystem::perms::none);
       }, "Failed to open database: unable to open database file"},
      // A database that can only be read would fail every save: it ends the start the same way.
      {"not writable", [&] {
         make_database();
         std::filesystem::permissions(database, std::filesystem::perms::owner_read);
       }, "Failed to write to database: attempt to write a readonly database"},
      {"in a folder that is not writable", [&] {
         make_database();
         // The database file stays writable, but SQLite has to create its journal beside it, which
         // the folder now forbids.
         std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       }, "Failed to write to database: attempt to write a readonly database (its folder cannot be written)"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove_all(database);
    std::filesystem::create_directories(data_dir());
    damage.make();
    const auto before = snapshot(database);
    // The cases share one app, so a name left by the previous case must not satisfy the check
    // below.
    app.setup_failure_file.clear();
    testing_support::LogCapture log("murlin");
    Status result;
    {
      testing_support::FileModesBind modes;  // as root too
      ASSERT_TRUE(modes.bound());
      result = run_setup();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("Failed to initialize history store: ") + damage.error);
    EXPECT_TRUE(menu.empty());
    EXPECT_EQ(app.history, nullptr);
    EXPECT_EQ(app.setup_failure_file, database);
    EXPECT_NE(log.text().find("[error] " + result.error() + " (history database " + database.string() + ")"),
              std::string::npos) << log.text();
    EXPECT_EQ(snapshot(database), before);
    EXPECT_EQ(app::setup_failure_report(result.error()),
              "Failed to setup app: error encountered during setup hook: " + result.error());
    // Gives the owner access again, so that the next case and the temporary folder's clean-up can
    // delete the files.
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::permissions(database, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }
}

// The tray's error comes back word for word, without a prefix such as the history store's failure
// gets.
TEST_F(SetupTest, TrayFailureEndsTheStartWithItsText) {
  tray_result = fail("Failed to create the tray icon");
  auto result = run_setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to create the tray icon");
}

TEST_F(SetupTest, TrayMenuHandlers) {
  int focused = 0;
  // No exit has been asked for while this is -1; quitting must pass 0.
  int exit_status = -1;
  app.focus_main_window = [&] { ++focused; };
  app.exit = [&](int status) { exit_status = status; };
  app.opener = std::make_shared<FakeOpener>();

  std::ostringstream warnings;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings);
  // Level and message without a time, so the whole output can be compared exactly.
  sink->set_pattern("[%l] %v");
  logging::get("murlin")->sinks().push_back(sink);

  app::handle_tray_menu_event(app, "open");
  app::handle_second_launch(app);
  EXPECT_EQ(focused, 2);
  // Ids are case-sensitive: "Open" matches nothing, so the focus count stays at 2 and no warning
  // is logged.
  app::handle_tray_menu_event(app, "Open");
  app::handle_tray_menu_event(app, "send-log");
  EXPECT_EQ(exit_status, -1);
  app::handle_tray_menu_event(app, "quit");
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(focused, 2);
  // The logger outlives this test while the sink writes to a local stream, so it must be detached
  // here.
  std::erase(logging::get("murlin")->sinks(), sink);
  EXPECT_EQ(warnings.str(), "[warning] Failed to open log report: Failed to open email client: no mail client\n");
}

}  // namespace
