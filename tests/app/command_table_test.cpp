/*
 * Tests the commands as a caller reaches them: by name, with JSON arguments, through the command
 * table. The fixture builds an App on a temporary folder with a recording emitter and a fake
 * autostart, registers the commands on it, and offers a call helper that dispatches and waits for
 * the answer. The tests then compare answers and error texts, and look behind them at the history,
 * the settings file, the emitted events and the autostart flag to see what a command really
 * changed. Further tests cover a full disk, a recording start held half-way, and a task pool that
 * cannot start threads.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "commands/dictation.hpp"
#include "commands/fakes.hpp"
#include "runtime/task_pool.hpp"
#include "support/recording_emitter.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::RecordingEmitter;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Reads in binary, so two snapshots of a file compare byte for byte. A file that cannot be opened
// gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for the system's autostart: it keeps a flag the tests can read and never fails. The
// comma expressions set the flag first and then return a success status.
class FakeAutostart final : public settings::Autostart {
 public:
  bool enabled = false;
  Status enable() override { return enabled = true, Status{}; }
  Status disable() override { return enabled = false, Status{}; }
  Result<bool> is_enabled() override { return enabled; }
};

// Sets up a fresh App and table for each test. Members are destroyed in reverse order, so the
// table goes first, then the App with its open history, and the temporary folder last, after
// everything that uses files in it.
class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = history::HistoryStore::open(dir / "transcription_history.db");
    ASSERT_TRUE(store) << store.error();
    app.history = std::make_shared<history::HistoryStore>(std::move(*store));
    app.emitter = events;
    app.autostart = autostart;
    app.settings_file = dir / "settings.json";
    app.log_folders = {dir / "logs", dir.path(), dir / "tmp"};
    // Comes after the fields are filled. Some tests replace app.history or app.settings_file later
    // and expect the registered commands to use the new value, so commands must look these up when
    // they run.
    app::register_commands(table, app);
  }

  // Dispatches and waits for the answer.
  Result<ordered_json> call(const std::string& name, const json& args = json::object()) {
    // Shared with the answer callback, so the promise lives as long as the callback does,
    // whichever thread answers.
    auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(table.dispatch(name, args, [promise](Result<ordered_json> r) { promise->set_value(std::move(r)); })) << name;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  }

  std::size_t history_count() { return app.history->get_all(std::nullopt)->size(); }

  TempDir dir;
  // Points HOME at the temporary folder, so lookups below the home folder see neither the real
  // user's models nor settings. It is declared after dir because it needs its path.
  ScopedEnv home{"HOME", dir.path().c_str()};
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  app::App app;
  app::CommandTable table;
};

// The expected registration of one command: whether it answers on the calling thread, and which
// argument keys it takes.
struct Shape {
  const char* name;
  app::Mode mode;
  std::vector<std::pair<const char*, bool>> params;  // key, required
};

// Pins the names, modes and argument keys that callers depend on; renaming a key or making an
// optional one required fails here.
TEST_F(CommandTableTest, ShellCommandsHaveTheirModeAndArguments) {
  const Shape shapes[] = {
      {"is_recording", app::Mode::sync, {}},
      {"is_sherpa_ready", app::Mode::sync, {}},
      {"models_need_download", app::Mode::async, {}},
      {"get_transcription_history", app::Mode::sync, {{"limit", false}}},
      {"search_transcription_history", app::Mode::sync, {{"query", true}}},
      {"delete_transcription_entry", app::Mode::sync, {{"id", true}}},
      {"save_transcription_entry", app::Mode::sync, {{"text", true}}},
      {"get_settings", app::Mode::sync, {}},
      {"update_settings", app::Mode::sync, {{"updates", true}}},
      {"get_autostart_status", app::Mode::sync, {}},
      {"send_error_log", app::Mode::sync, {}},
      {"get_hotkey_status", app::Mode::sync, {}},
      {"set_hotkey", app::Mode::sync, {{"combo", true}}},
      {"set_hotkey_capture_active", app::Mode::sync, {{"active", true}}},
  };
  for (const auto& shape : shapes) {
    const auto* command = table.find(shape.name);
    ASSERT_NE(command, nullptr) << shape.name;
    EXPECT_EQ(command->mode, shape.mode) << shape.name;
    // Asserted before the loop, which indexes both lists by the same position. Arguments are
    // therefore compared in their registered order too.
    ASSERT_EQ(command->params.size(), shape.params.size()) << shape.name;
    for (std::size_t i = 0; i < shape.params.size(); ++i) {
      EXPECT_EQ(command->params[i].key, shape.params[i].first) << shape.name;
      EXPECT_EQ(command->params[i].required, shape.params[i].second) << shape.name;
    }
  }
}

// Names must match exactly: another case, a trailing space or an empty name is not found. The
// plain dispatch then returns false and leaves the callback uncalled.
TEST_F(CommandTableTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"Get_Settings", "get_settings ", "Set_Hotkey", "get_hotkey_status ", ""}) {
    EXPECT_FALSE(table.dispatch(name, json::object(), [](Result<ordered_json>) { ADD_FAILURE() << "answered"; })) << name;
  }
  std::string answer;
  // This variant answers an unknown name with an error instead. The answer is read right after the
  // call, so it has to arrive before the function returns.
  table.dispatch_or_reject("Get_Settings", json::object(), [&](Result<ordered_json> r) { answer = r.error(); });
  EXPECT_EQ(answer, "Command Get_Settings not found");
}

// The arguments are kept as JSON text, so each case shows exactly what a caller would send; the
// error is compared in full.
struct Rejection {
  const char* command;
  const char* args;
  const char* error;
};

TEST_F(CommandTableTest, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  // Saved straight into the store and not through a command, so it emits no event and the check
  // for an empty event list below still holds.
  ASSERT_TRUE(app.history->save_entry("kept", history::HistorySource::microphone()));
  // The cases cover a missing key, null, a wrong type, a fraction where an integer is wanted, and
  // 18446744073709551615, which is 2^64 - 1 and too large for a signed 64-bit id. Keys are
  // case-sensitive, so "ID" counts as a missing "id". In an update the wrong field is named in the
  // text, as with autostartEnabled.
  const Rejection cases[] = {
      {"save_transcription_entry", "{}",
       "invalid args `text` for command `save_transcription_entry`: command save_transcription_entry missing required key text"},
      {"save_transcription_entry", R"({"text": null})",
       "invalid args `text` for command `save_transcription_entry`: invalid type: null, expected a string"},
      {"save_transcription_entry", R"({"text": ["a"]})",
       "invalid args `text` for command `save_transcription_entry`: invalid type: sequence, expected a string"},
      {"get_transcription_history", R"({"limit": "100"})",
       "invalid args `limit` for command `get_transcription_history`: invalid type: string \"100\", expected i64"},
      {"get_transcription_history", R"({"limit": 1.5})",
       "invalid args `limit` for command `get_transcription_history`: invalid type: floating point `1.5`, expected i64"},
      {"delete_transcription_entry", R"({"id": 18446744073709551615})",
       "invalid args `id` for command `delete_transcription_entry`: invalid value: integer `18446744073709551615`, expected i64"},
      {"delete_transcription_entry", R"({"id": true})",
       "invalid args `id` for command `delete_transcription_entry`: invalid type: boolean `true`, expected i64"},
      {"delete_transcription_entry", R"({"ID": 1})",
       "invalid args `id` for command `delete_transcription_entry`: command delete_transcription_entry missing required key id"},
      {"search_transcription_history", R"({"query": 5})",
       "invalid args `query` for command `search_transcription_history`: invalid type: integer `5`, expected a string"},
      {"update_settings", "{}",
       "invalid args `updates` for command `update_settings`: command update_settings missing required key updates"},
      {"update_settings", R"({"updates": "all"})",
       "invalid args `updates` for command `update_settings`: invalid type: string, expected struct SettingsUpdate"},
      {"update_settings", R"({"updates": {"autostartEnabled": "yes"}})",
       "invalid args `updates` for command `update_settings`: invalid type: string, expected a boolean for `autostartEnabled`"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, json::parse(c.args));
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error);
  }
  // These checks cover the possible side effects one by one: still the one entry, so nothing was
  // saved or deleted; no event; no settings file written; autostart untouched.
  EXPECT_EQ(history_count(), 1u);
  EXPECT_TRUE(events->events().empty());
  EXPECT_FALSE(std::filesystem::exists(app.settings_file));
  EXPECT_FALSE(autostart->enabled);
}

TEST_F(CommandTableTest, HistoryLimitValues) {
  // The saves one millisecond apart: saves within the same millisecond have no newest.
  auto millis = std::make_shared<std::int64_t>(1'700'000'000'000);
  // Opens the same database again, this time with a clock that moves on by one millisecond at each
  // reading, which gives the three entries a definite order.
  auto stepped = history::HistoryStore::open(dir / "transcription_history.db", [millis] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds((*millis)++));
  });
  ASSERT_TRUE(stepped) << stepped.error();
  app.history = std::make_shared<history::HistoryStore>(std::move(*stepped));
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(app.history->save_entry(text, history::HistorySource::microphone()));
  struct Case {
    const char* args;
    std::size_t count;
  };
  // A missing or null limit means no limit, and one above the number of entries gives all 3. Zero
  // and negative limits give an empty list, neither an error nor the full history.
  for (const Case& c : {Case{"{}", 3}, Case{R"({"limit": null})", 3}, Case{R"({"limit": 100})", 3},
                        Case{R"({"limit": 2})", 2}, Case{R"({"limit": 0})", 0}, Case{R"({"limit": -5})", 0}}) {
    auto answer = call("get_transcription_history", json::parse(c.args));
    ASSERT_TRUE(answer) << c.args << ": " << answer.error();
    ASSERT_TRUE(answer->is_array());
    EXPECT_EQ(answer->size(), c.count) << c.args;
  }
  auto two = call("get_transcription_history", json{{"limit", 2}});
  EXPECT_EQ((*two)[0]["text"], "three") << "newest first";
}

// Follows one entry through saving, searching and deleting while counting "history-updated"
// events: one after the save, still one after the failed delete, two after the real one.
TEST_F(CommandTableTest, HistoryChangesEmitOnlyOnSuccess) {
  auto saved = call("save_transcription_entry", json{{"text", "  spaced  "}});
  ASSERT_TRUE(saved) << saved.error();
  // The surrounding spaces come back as sent: the text is not trimmed on saving.
  EXPECT_EQ((*saved)["text"], "  spaced  ");
  EXPECT_EQ((*saved)["sourceType"], "microphone");
  ASSERT_EQ(events->named("history-updated").size(), 1u);
  // The event carries no data; a listener has to fetch the history again to see the change.
  EXPECT_TRUE(events->named("history-updated")[0].payload.is_null());

  auto missing = call("delete_transcription_entry", json{{"id", 999}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Entry with id 999 not found");
  EXPECT_EQ(events->named("history-updated").size(), 1u);

  // The search ignores case: "SPACED" finds the entry saved as "  spaced  ".
  auto found = call("search_transcription_history", json{{"query", "SPACED"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);

  // Uses the id the save answered with, which shows that this id is the one the delete command
  // accepts.
  auto deleted = call("delete_transcription_entry", json{{"id", (*saved)["id"]}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(events->named("history-updated").size(), 2u);
  EXPECT_EQ(history_count(), 0u);
}

TEST_F(CommandTableTest, SettingsThroughTheTable) {
  auto first = call("get_settings");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["autostartEnabled"], false);
  EXPECT_EQ((*first)["logPath"], (dir / "logs" / "Murlin.log").string());

  // A null field is accepted in an update and sets nothing: autostartEnabled is the only flag that
  // ends up true in the stored settings.
  auto updated = call("update_settings", json{{"updates", {{"autostartEnabled", true}, {"onboardingCompleted", nullptr}}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["autostartEnabled"], true);
  // The change must reach the autostart service itself and not just the settings file; the status
  // command is then asked as well.
  EXPECT_TRUE(autostart->enabled);
  EXPECT_EQ(call("get_autostart_status").value(), true);
  EXPECT_EQ(settings_store::load_settings(app.settings_file), (settings::StoredSettings{true, false, false}));
}

// The data folder on a full disk: a history save and a settings update answer their error
// texts and change nothing the page can see; reads still work; with room again both go through.
TEST_F(CommandTableTest, FullDiskAnswersTheErrorAndTheNextCallWorks) {
  // A volume of 1 MiB, small enough to be filled within the test. Where it cannot be mounted the
  // test is skipped, not failed.
  testing_support::SmallVolume volume(dir / "data", 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  auto store = history::HistoryStore::open(volume.path() / "transcription_history.db");
  ASSERT_TRUE(store) << store.error();
  // History and settings both move to the small volume, so both kinds of write meet the full disk.
  app.history = std::make_shared<history::HistoryStore>(std::move(*store));
  app.settings_file = volume.path() / "settings.json";
  // One successful write of each kind while there is room gives the state that must survive the
  // failures.
  ASSERT_TRUE(call("save_transcription_entry", json{{"text", "before"}}));
  ASSERT_TRUE(call("update_settings", json{{"updates", {{"onboardingCompleted", true}}}}));
  // Taken as raw bytes, to show later that the failed update did not touch or shorten the file.
  const std::string settings_before = read_file(app.settings_file);

  ASSERT_TRUE(volume.leave_free(0));
  auto save = call("save_transcription_entry", json{{"text", "during"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "Failed to insert: database or disk is full");
  auto update = call("update_settings", json{{"updates", {{"notificationsSilenced", true}}}});
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error(), ::testing::MatchesRegex("Settings save failed: Unable to write .*: No space left on device"));
  // Still the one event from saving "before"; the failed save must not announce a change.
  EXPECT_EQ(events->named("history-updated").size(), 1U);
  auto listed = call("get_transcription_history");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0]["text"], "before");
  auto shown = call("get_settings");
  // The refused value must not show up in what get_settings answers, while the setting stored
  // earlier is still there.
  EXPECT_EQ((*shown)["notificationsSilenced"], false);
  EXPECT_EQ((*shown)["onboardingCompleted"], true);
  EXPECT_EQ(read_file(app.settings_file), settings_before);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(volume.path())) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  // Exactly these two files may remain, so a failed write must not leave a temporary or journal
  // file behind. The list is sorted because directory order is unspecified.
  EXPECT_EQ(files, (std::vector<std::string>{"settings.json", "transcription_history.db"}));

  // With 256 KiB free again, the same store and table go on working without being reopened.
  ASSERT_TRUE(volume.leave_free(256 * 1024));
  EXPECT_TRUE(call("save_transcription_entry", json{{"text", "after"}}));
  EXPECT_EQ(events->named("history-updated").size(), 2U);
  auto updated = call("update_settings", json{{"updates", {{"notificationsSilenced", true}}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["notificationsSilenced"], true);
  // "before" and "after" make two; the refused "during" was not stored belatedly.
  EXPECT_EQ(history_count(), 2U);
}

TEST_F(CommandTableTest, SyncAnswersBeforeReturningAsyncLater) {
  bool answered = false;
  // The callback writes to a local by reference, and the flag is checked straight after dispatch
  // with no waiting, so the answer must have come within the call.
  table.dispatch("is_sherpa_ready", json::object(), [&](Result<ordered_json> r) {
    answered = true;
    EXPECT_EQ(r.value(), false);
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(call("is_recording").value(), false);
  // No model files under this HOME.
  EXPECT_EQ(call("models_need_download").value(), true);
}

// A start is "recording" from its first step: while it is still making the recogniser or
// building the input stream (the microphone not yet open), is_recording answers true; after
// it, whether the start went through.
TEST_F(CommandTableTest, IsRecordingDuringAStartThatHasNotOpenedTheMicrophone) {
  struct Case {
    const char* name;
    bool held_making_the_recogniser;  // else held building the stream
    std::optional<std::string> build_error;
    bool recording_after;
  };
  // The start is held once in each of its two slow steps, and the third case lets the stream fail
  // after the hold, where is_recording must fall back to false.
  const Case cases[] = {
      {"making_the_recogniser", true, {}, true},
      {"building_the_stream", false, {}, true},
      {"building_a_stream_that_fails", false, "device busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<fakes::FakeAudioHost>();
    auto engine = std::make_shared<fakes::FakeEngine>();
    fakes::Gate gate;
    // The chosen hook stops the starting thread at the gate, either in the engine's start or just
    // before the stream is built.
    if (c.held_making_the_recogniser) {
      engine->start_hook = [&gate] { gate.pass(); };
    } else {
      host->before_build = [&gate] { gate.pass(); };
    }
    host->build_error = c.build_error;
    commands::DictationServices services;
    services.audio = host;
    services.engine = engine;
    services.clipboard = std::make_shared<fakes::FakeClipboard>();
    services.events = events;
    services.temp_dir = dir.path();
    // These services are never handed to the table, so the command can only see the start through
    // recording state that both share. False here also shows that the previous case left nothing
    // running.
    ASSERT_EQ(call("is_recording").value(), false);

    // Needs its own thread, since the start blocks at the gate while the test asks its questions.
    auto start = std::async(std::launch::async, [&services] { return commands::start_recording_command(services); });
    ASSERT_TRUE(gate.wait_held());
    EXPECT_EQ(call("is_recording").value(), true);
    // No stream is running yet, so the true answer above comes from the start being under way and
    // not from an open microphone.
    EXPECT_EQ(host->running_streams(), 0);
    gate.release();
    const auto started = start.get();
    EXPECT_EQ(started.has_value(), c.recording_after);
    EXPECT_EQ(call("is_recording").value(), c.recording_after);
    if (started) {
      // Ends the recording, or the next case would begin with one still active.
      ASSERT_TRUE(commands::stop_recording(services));
    }
  }
}

// An asynchronous command whose task cannot be started answers that failure instead of
// leaving the caller waiting for ever; nothing of the command runs.
TEST_F(CommandTableTest, AsyncCommandThatCannotStartAnswersTheRefusal) {
  // The last argument replaces the starting of threads and refuses each time, as a system out of
  // threads would.
  runtime::TaskPool no_threads("task pool", 4, std::chrono::seconds(10),
                               [](std::function<void()>) -> Status { return fail("Resource temporarily unavailable"); });
  table.set_task_pool(no_threads);
  // All three get the same arguments; models_need_download takes none, so the unneeded path must
  // not get in the way. The file is not there, which does not matter as no command gets to run.
  for (const char* name : {"models_need_download", "stop_recording", "transcribe_imported_audio"}) {
    auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
    auto future = promise->get_future();
    ASSERT_TRUE(table.dispatch(name, json{{"path", "/nowhere.wav"}},
                               [promise](Result<ordered_json> r) { promise->set_value(std::move(r)); }));
    // Asserted before get, so a command that never answers fails the test after five seconds
    // instead of blocking it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name << " never answered";
    auto answer = future.get();
    ASSERT_FALSE(answer) << name;
    // The text is built in layers: the command's name, then the pool's own message with the pool's
    // name, then the reason the thread starter gave.
    EXPECT_EQ(answer.error(), fmt::format("Command {} could not be started: Unable to start a thread for task pool: "
                                          "Resource temporarily unavailable", name));
  }
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
