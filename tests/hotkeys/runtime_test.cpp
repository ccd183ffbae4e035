// The shortcut runtime against a fake shortcut service and a real "hotkey.json" in a
// temporary folder: start-up choices, changes with their rollbacks, the file's layout.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "hotkeys/runtime.hpp"
#include "hotkeys/fake_registrar.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hotkeys::HotkeyStatus;
using hotkeys_test::FakeHotkeyService;
using testing_support::LogCapture;

// A file that is missing or cannot be opened reads as an empty text, so a comparison with the
// expected content fails without an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of its statement, so the content is in the file
// when the function returns.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The exact bytes expected on disk: two spaces of indent and no newline at the end. The text goes
// in unescaped, so this suits only shortcuts without quotes, backslashes or control characters.
std::string layout(const std::string& text) { return "{\n  \"combo\": \"" + text + "\"\n}"; }

class HotkeyRuntimeTest : public ::testing::Test {
 protected:
  // Each call builds a new storage on the same file, so calling it again after a change acts like
  // a restart of the program.
  Result<hotkeys::HotkeyRuntime> initialize(const std::string& default_text = hotkeys::kDefaultHotkey) {
    return hotkeys::HotkeyRuntime::initialize(default_text, registrar, hotkeys::FileHotkeyStorage(file));
  }

  // Throws away the grab made at start-up, so that a test which calls this sees only the calls
  // caused by its own changes.
  hotkeys::HotkeyRuntime started() {
    auto runtime = initialize();
    EXPECT_TRUE(runtime) << runtime.error();
    service->take_calls();
    return std::move(*runtime);
  }

  testing_support::TempDir dir{"murlin-hotkeys"};
  // The "config" folder does not exist at first, so the first save has to create it. The members
  // depend on each other in this order: the file on the folder, the registrar on the service.
  fs::path file = dir / "config" / "hotkey.json";
  std::shared_ptr<FakeHotkeyService> service = std::make_shared<FakeHotkeyService>();
  std::shared_ptr<hotkeys::GlobalHotkeyRegistrar> registrar = std::make_shared<hotkeys::GlobalHotkeyRegistrar>(service);
  LogCapture log{"murlin::hotkeys"};
};

TEST_F(HotkeyRuntimeTest, FirstStartRegistersAndStoresTheDefault) {
  auto runtime = initialize();
  ASSERT_TRUE(runtime) << runtime.error();
  // The service gets the canonical text, while the status shows the spaced form, "Ctrl + Space".
  EXPECT_EQ(service->take_calls(), std::vector<std::string>{"grab CTRL+Space"});
  EXPECT_EQ(read_file(file), layout("CTRL+Space"));
  EXPECT_EQ(runtime->status(), (HotkeyStatus{true, "Ctrl + Space hotkey ready", "Ctrl + Space"}));
  EXPECT_EQ(hotkeys::to_json(runtime->status()).dump(), R"({"ok":true,"message":"Ctrl + Space hotkey ready","accelerator":"Ctrl + Space"})");
  EXPECT_EQ(log.text(), "");
}

// What start-up makes of a stored file: the combination registered, and whether the file was
// replaced by the default.
TEST_F(HotkeyRuntimeTest, StoredFileTable) {
  struct Case {
    const char* name;
    std::string content;
    const char* grabbed;  // canonical text of what is registered
    const char* combo;    // the runtime's text
    bool rewritten;       // the default replaced the file
  };
  // The kept files show that the runtime holds the trimmed text as typed, while the service gets
  // the canonical form: "ctrl+shift+keyk" is grabbed as CTRL+SHIFT+KeyK. A repeated "combo" makes
  // the file unusable, but a key repeated inside an ignored value does not.
  const std::vector<Case> cases = {
      {"trimmed text kept", "{\"combo\": \"  ctrl+shift+keyk \\n\"}", "CTRL+SHIFT+KeyK", "ctrl+shift+keyk", false},
      {"one-element array", " [ \"ALT+KeyM\" ] \n", "ALT+KeyM", "ALT+KeyM", false},
      {"other keys ignored", R"({"other": {"a": 1, "a": 2}, "combo": "SUPER+F5", "x": [1]})", "SUPER+F5", "SUPER+F5", false},
      {"written layout", layout("CTRL+ALT+KeyM"), "CTRL+ALT+KeyM", "CTRL+ALT+KeyM", false},
      {"combo given twice", R"({"combo": "ALT+KeyM", "combo": "CTRL+KeyM"})", "CTRL+Space", "CTRL+Space", true},
      {"empty combo", R"({"combo": ""})", "CTRL+Space", "CTRL+Space", true},
      {"blank combo", R"({"combo": " \t "})", "CTRL+Space", "CTRL+Space", true},
      {"number", R"({"combo": 5})", "CTRL+Space", "CTRL+Space", true},
      {"null", R"({"combo": null})", "CTRL+Space", "CTRL+Space", true},
      {"no combo", R"({"Combo": "ALT+KeyM"})", "CTRL+Space", "CTRL+Space", true},
      {"empty array", "[]", "CTRL+Space", "CTRL+Space", true},
      {"two-element array", R"(["ALT+KeyM", "ALT+KeyN"])", "CTRL+Space", "CTRL+Space", true},
      {"array of a number", "[5]", "CTRL+Space", "CTRL+Space", true},
      {"plain text", "CTRL+ALT+KeyM", "CTRL+Space", "CTRL+Space", true},
      {"empty file", "", "CTRL+Space", "CTRL+Space", true},
      {"cut off", "{\n  \"combo\": \"CTRL+A", "CTRL+Space", "CTRL+Space", true},
      {"trailing garbage", R"({"combo": "ALT+KeyM"} x)", "CTRL+Space", "CTRL+Space", true},
      {"invalid UTF-8", "{\"combo\": \"ALT+KeyM\xff\"}", "CTRL+Space", "CTRL+Space", true},
      {"text that does not parse", R"({"combo": "CTRL+IntlBackslash"})", "CTRL+Space", "CTRL+Space", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    // A new service and registrar for each case, so that neither a grab nor a recorded call
    // carries over from the one before.
    service = std::make_shared<FakeHotkeyService>();
    registrar = std::make_shared<hotkeys::GlobalHotkeyRegistrar>(service);
    auto runtime = initialize();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(service->take_calls(), std::vector<std::string>{std::string("grab ") + c.grabbed});
    EXPECT_EQ(runtime->combo(), c.combo);
    // A usable file must stay byte for byte as it was, odd spacing included; an unusable one must
    // now hold the default.
    EXPECT_EQ(read_file(file), c.rewritten ? layout("CTRL+Space") : c.content);
  }
  EXPECT_EQ(log.text(), "");  // unusable files fall back without a message
  // The display form trims the text and fixes its case, and it shortens the key name from KeyK to
  // K.
  EXPECT_EQ(hotkeys::HotkeyStatus::ready("  ctrl+shift+keyk ").accelerator, "Ctrl + Shift + K");
}

TEST_F(HotkeyRuntimeTest, RefusedDefaultFallsBackAndStoresTheFallback) {
  // The fake matches canonical texts, so a refused shortcut is listed here in the form in which it
  // is grabbed.
  service->refused = {"CTRL+Space"};
  auto runtime = initialize();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(service->take_calls(), (std::vector<std::string>{"grab CTRL+Space", "grab CTRL+SHIFT+Space"}));
  EXPECT_EQ(runtime->combo(), "CTRL+SHIFT+Space");
  EXPECT_EQ(runtime->status().accelerator, "Ctrl + Shift + Space");
  // The fallback is what gets stored, so the next start reads it from the file and does not try
  // the refused default first.
  EXPECT_EQ(read_file(file), layout("CTRL+SHIFT+Space"));
  EXPECT_EQ(log.text(),
            "[warning] Failed to register hotkey CTRL+Space: Failed to register hotkey: CTRL+Space is already in use by "
            "another program. Trying fallback CTRL+SHIFT+Space...\n");
}

TEST_F(HotkeyRuntimeTest, RefusedStoredShortcutIsReplacedByTheFallback) {
  write_file(file, layout("ALT+KeyM"));
  service->refused = {"ALT+KeyM"};
  auto runtime = initialize();
  ASSERT_TRUE(runtime) << runtime.error();
  // After a refused stored shortcut comes the fallback directly; the default CTRL+Space is not
  // tried in between.
  EXPECT_EQ(service->take_calls(), (std::vector<std::string>{"grab ALT+KeyM", "grab CTRL+SHIFT+Space"}));
  EXPECT_EQ(read_file(file), layout("CTRL+SHIFT+Space"));
}

TEST_F(HotkeyRuntimeTest, NothingRegistrableFailsWithTheFallbacksReason) {
  service->refused = {"CTRL+Space", "CTRL+SHIFT+Space"};
  auto runtime = initialize();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(),
            "Failed to register fallback hotkey: Failed to register hotkey: CTRL+SHIFT+Space is already in use by another "
            "program");
  // Nothing is written unless a shortcut was registered, so the next start begins from the default
  // again.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(HotkeyRuntimeTest, InvalidDefaultNamesTheStoredTextsErrorFirst) {
  auto plain = initialize("CTRL+");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Invalid default hotkey: Found empty token while parsing hotkey: CTRL+");
  // This file is well-formed, but its text names no known key. Its error comes first and the one
  // for the default follows after "; ", whereas without a file the default's error stands alone.
  write_file(file, layout("CTRL+Nope"));
  auto both = initialize("CTRL+");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Couldn't recognize \"Nope\" as a valid key for hotkey; Invalid default hotkey: Found empty token while "
            "parsing hotkey: CTRL+");
  // Both starts failed while parsing, before the service was asked for anything.
  EXPECT_TRUE(service->take_calls().empty());
}

// A file that cannot be written: start-up still works and warns, for the default and (as a
// mended gap) for the fallback alike.
TEST_F(HotkeyRuntimeTest, UnsavableChoiceWarnsAndStillStarts) {
  fs::create_directories(file);  // a folder where the file should be
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    service = std::make_shared<FakeHotkeyService>();
    if (fallback) service->refused = {"CTRL+Space"};
    registrar = std::make_shared<hotkeys::GlobalHotkeyRegistrar>(service);
    // A second capture beside the fixture's, so that each round checks only its own warnings.
    LogCapture warnings{"murlin::hotkeys"};
    auto runtime = initialize();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_TRUE(runtime->status().ok);
    // Searched for and not compared as a whole, because the fallback round also logs the refusal
    // of CTRL+Space.
    EXPECT_NE(warnings.text().find("[warning] Failed to persist hotkey choice: Failed to persist hotkey config " +
                                   file.string() + ": Is a directory"),
              std::string::npos)
        << warnings.text();
  }
}

// A write cut off by the file-size limit leaves the previous choice readable.
TEST_F(HotkeyRuntimeTest, CutOffSaveKeepsThePreviousFile) {
  write_file(file, layout("ALT+KeyM"));
  // The size limit holds for a whole process, so it is set in a child and the test process keeps
  // its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child at the limit. When it is ignored, the write
    // fails with an error that save() can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // The full text for CTRL+SHIFT+KeyK is 32 bytes long, so a limit of 12 cuts it right after the
    // colon that follows "combo".
    limit.rlim_cur = 12;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The outcome travels back as the exit code, 0 for saved and 3 for failed. The child leaves
    // through _exit so that it runs neither the fixture's destructors nor the exit handlers it
    // inherited from the test process.
    auto saved = hotkeys::FileHotkeyStorage(file).save("CTRL+SHIFT+KeyK");
    ::_exit(saved ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // False if a signal ended the child, in which case the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the save reported its failure
  EXPECT_EQ(read_file(file), layout("ALT+KeyM"));
  // One entry means that the failed save left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  auto runtime = initialize();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->combo(), "ALT+KeyM");
}

TEST_F(HotkeyRuntimeTest, SaveErrorsNameTheFolderOrFile) {
  // A regular file in the place of the parent folder makes creating that folder fail.
  write_file(dir / "blocker", "x");
  auto no_folder = hotkeys::FileHotkeyStorage(dir / "blocker" / "hotkey.json").save("CTRL+Space");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("Failed to create hotkey config directory " + (dir / "blocker").string() + ": "))
      << no_folder.error();
  // The byte 0xff cannot occur in UTF-8, so turning the text into JSON fails.
  auto not_utf8 = hotkeys::FileHotkeyStorage(file).save("CTRL+\xff");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("Failed to serialize hotkey config: ")) << not_utf8.error();
  // The storage does not check that the text is a shortcut. It escapes the quotes, the backslash
  // and the newline for JSON and leaves the é as it is.
  ASSERT_TRUE(hotkeys::FileHotkeyStorage(file).save("CTRL+\"é\"\\\n"));
  EXPECT_EQ(read_file(file), "{\n  \"combo\": \"CTRL+\\\"é\\\"\\\\\\n\"\n}");
}

TEST_F(HotkeyRuntimeTest, SameShortcutChangesOnlyTheText) {
  auto runtime = started();
  // "control+space" parses to the shortcut already registered, so the service is not called. The
  // new spelling is still kept and stored.
  auto status = runtime.set_hotkey("control+space");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (HotkeyStatus{true, "Ctrl + Space hotkey ready", "Ctrl + Space"}));
  EXPECT_TRUE(service->take_calls().empty());
  EXPECT_EQ(runtime.combo(), "control+space");
  EXPECT_EQ(read_file(file), layout("control+space"));
}

TEST_F(HotkeyRuntimeTest, NewShortcutIsSwappedAndStored) {
  auto runtime = started();
  auto status = runtime.set_hotkey("SHIFT+CTRL+KeyA");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (HotkeyStatus{true, "Shift + Ctrl + A hotkey ready", "Shift + Ctrl + A"}));
  // The old shortcut is released before the new one is grabbed. The modifiers reach the service in
  // canonical order, CTRL before SHIFT, while the status, the file and combo() keep the order as
  // typed.
  EXPECT_EQ(service->take_calls(), (std::vector<std::string>{"ungrab CTRL+Space", "grab CTRL+SHIFT+KeyA"}));
  EXPECT_EQ(service->grabbed(), std::set<std::string>{"CTRL+SHIFT+KeyA"});
  EXPECT_EQ(read_file(file), layout("SHIFT+CTRL+KeyA"));
  EXPECT_EQ(runtime.combo(), "SHIFT+CTRL+KeyA");
}

TEST_F(HotkeyRuntimeTest, InvalidTextsChangeNothing) {
  auto runtime = started();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CTRL+", "Invalid hotkey: Found empty token while parsing hotkey: CTRL+"},
      {"KeyA+CTRL", "Invalid hotkey: Invalid hotkey format: \"KeyA+CTRL\", an hotkey should have the modifiers first and "
                    "only one main key, for example: \"Shift + Alt + K\""},
      {"CTRL+SHIFT", "Invalid hotkey: Invalid hotkey format: \"CTRL+SHIFT\", an hotkey should have the modifiers first "
                     "and only one main key, for example: \"Shift + Alt + K\""},
      {"CTRL+IntlBackslash", "Invalid hotkey: Couldn't recognize \"IntlBackslash\" as a valid key for hotkey"},
  };
  for (const auto& [text, error] : cases) {
    auto status = runtime.set_hotkey(text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error(), error);
  }
  // The texts are rejected while parsing, before the old shortcut is released, so there is nothing
  // to roll back.
  EXPECT_TRUE(service->take_calls().empty());
  EXPECT_EQ(runtime.combo(), "CTRL+Space");
  EXPECT_EQ(read_file(file), layout("CTRL+Space"));
}

TEST_F(HotkeyRuntimeTest, RefusedNewShortcutRestoresThePrevious) {
  auto runtime = started();
  // Set after the start, so that it affects only the change under test.
  service->refused = {"ALT+KeyM"};
  auto status = runtime.set_hotkey("ALT+KeyM");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to register hotkey: ALT+KeyM is already in use by another program");
  // The third call is the rollback: the previous shortcut was already released when the new one
  // was refused, so it has to be grabbed again.
  EXPECT_EQ(service->take_calls(), (std::vector<std::string>{"ungrab CTRL+Space", "grab ALT+KeyM", "grab CTRL+Space"}));
  EXPECT_EQ(service->grabbed(), std::set<std::string>{"CTRL+Space"});
  EXPECT_EQ(runtime.status(), HotkeyStatus::ready("CTRL+Space"));
  EXPECT_EQ(read_file(file), layout("CTRL+Space"));
}

TEST_F(HotkeyRuntimeTest, FailedSaveUndoesTheSwap) {
  auto runtime = started();
  // The file has to go first, since a folder cannot be created where a file of that name exists.
  fs::remove(file);
  fs::create_directories(file);  // the file can no longer be replaced
  auto status = runtime.set_hotkey("ALT+KeyM");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to persist hotkey config " + file.string() + ": Is a directory");
  // Saving comes after the swap, so a failed save has to undo it: the new shortcut is released and
  // then the previous one is grabbed.
  EXPECT_EQ(service->take_calls(),
            (std::vector<std::string>{"ungrab CTRL+Space", "grab ALT+KeyM", "ungrab ALT+KeyM", "grab CTRL+Space"}));
  EXPECT_EQ(service->grabbed(), std::set<std::string>{"CTRL+Space"});
  EXPECT_EQ(runtime.combo(), "CTRL+Space");
  EXPECT_EQ(runtime.status(), HotkeyStatus::ready("CTRL+Space"));
}

TEST_F(HotkeyRuntimeTest, UnreleasablePreviousShortcutIsLoggedAndTheChangeGoesOn) {
  auto runtime = started();
  // A failed release does not stop the change. The new shortcut is grabbed and stored, and the
  // failure is left as a warning in the log.
  service->refuse_ungrab = true;
  auto status = runtime.set_hotkey("ALT+KeyM");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(runtime.combo(), "ALT+KeyM");
  EXPECT_EQ(log.text(), "[warning] Failed to unregister previous hotkey: Failed to unregister hotkey: CTRL+Space cannot be released\n");
}

// A failed swap whose rollback fails too leaves nothing registered: the status says so with
// the registrar's reason instead of "... hotkey ready", until a later change registers again.
TEST_F(HotkeyRuntimeTest, FailedRollbackIsReportedNotReady) {
  auto runtime = started();
  // CTRL+Space is already grabbed, so refusing it now takes effect only when the rollback asks for
  // it again.
  service->refused = {"ALT+KeyM", "CTRL+Space"};
  auto status = runtime.set_hotkey("ALT+KeyM");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to register hotkey: ALT+KeyM is already in use by another program");
  EXPECT_TRUE(service->grabbed().empty());
  // The two reasons differ: the change returns the refusal of ALT+KeyM, while the status carries
  // that of the rollback to CTRL+Space.
  EXPECT_EQ(runtime.status(),
            HotkeyStatus::failure("Failed to register hotkey: CTRL+Space is already in use by another program"));
  EXPECT_EQ(runtime.combo(), "CTRL+Space");

  service->refused.clear();
  service->take_calls();
  // With the same shortcut still registered this would make no call to the service, but after the
  // failed rollback nothing is registered, so it is grabbed.
  auto again = runtime.set_hotkey("ctrl+space");  // the same shortcut: registered again
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(service->take_calls(), std::vector<std::string>{"grab CTRL+Space"});
  EXPECT_EQ(*again, HotkeyStatus::ready("ctrl+space"));
}

// The command: emits "hotkey-status" while holding the runtime's lock, with the new status or
// the unchanged one.
class LockProbe final : public murlin::Emitter {
 public:
  explicit LockProbe(hotkeys::HotkeyState& state) : state_(state) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    const bool held = !state_.mutex.try_lock();
    if (!held) state_.mutex.unlock();
    events.push_back({std::string(event), payload, held});
  }
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    bool lock_held;
  };
  std::vector<Event> events;

 private:
  hotkeys::HotkeyState& state_;
};

TEST_F(HotkeyRuntimeTest, CommandsEmitTheStatusUnderTheLock) {
  hotkeys::HotkeyState state;
  state.runtime = started();
  LockProbe probe(state);

  auto changed = hotkeys::set_hotkey_command(state, probe, "CTRL+ALT+KeyM");
  ASSERT_TRUE(changed);
  // A rejected text also emits a status, the unchanged one, so both events carry CTRL+ALT+KeyM.
  auto refused = hotkeys::set_hotkey_command(state, probe, "CTRL+");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid hotkey: Found empty token while parsing hotkey: CTRL+");
  ASSERT_EQ(probe.events.size(), 2U);
  for (const auto& event : probe.events) {
    EXPECT_EQ(event.name, "hotkey-status");
    EXPECT_TRUE(event.lock_held);
    EXPECT_EQ(event.payload, hotkeys::to_json(HotkeyStatus::ready("CTRL+ALT+KeyM")));
  }
  EXPECT_EQ(hotkeys::get_hotkey_status_command(state), HotkeyStatus::ready("CTRL+ALT+KeyM"));

  // In a Wayland session the grabs only see X11 windows: never "ready".
  state.limitation = "Global shortcut needs an X11 session";
  // The limitation replaces the message and clears ok, but the accelerator still names the chosen
  // shortcut.
  EXPECT_EQ(hotkeys::get_hotkey_status_command(state),
            (HotkeyStatus{false, "Global shortcut needs an X11 session", "Ctrl + Alt + M"}));

  // Without a shortcut service the command answers why.
  hotkeys::HotkeyState none;
  // This state has no runtime, so the command returns this text as its error and sends it in the
  // status event as well.
  none.unavailable = "Global shortcut needs an X11 session (no X display)";
  testing_support::RecordingEmitter events;
  auto answer = hotkeys::set_hotkey_command(none, events, "CTRL+Space");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), none.unavailable);
  ASSERT_EQ(events.events().size(), 1U);
  // The raw string needs its own delimiter, because the closing bracket and quote after "display"
  // would end a plain one. The accelerator is null, as no shortcut is set.
  EXPECT_EQ(events.events()[0].payload.dump(),
            R"j({"ok":false,"message":"Global shortcut needs an X11 session (no X display)","accelerator":null})j");
}

}  // namespace
