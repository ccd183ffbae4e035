/*
 * Runs the audio import command from path check to answer against fake audio, engine and clipboard
 * objects, and checks the answer, the progress events, the history saves and the log. The shared
 * fixture wires the fakes into one services object, and the parameterized suites add tables of
 * refusals, durations, options, history results and cancel points to it. Files on disk only need a
 * name and a size, because the fake engine resolves paths with the real resolver but answers
 * decoding and recognition from scripted values. Its hooks run in the middle of an import, which
 * is how the tests cancel one or try to start another activity beside it.
 */
#include "commands/import.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/mic_check.hpp"
#include "commands/recording_state.hpp"
#include "fakes.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using commands::ImportHistoryMode;
using commands::ImportTranscriptionOptions;

// Keeps the order of emission, so comparing the whole list also catches an extra, missing or
// misplaced message.
std::vector<std::string> progress_texts(const testing_support::RecordingEmitter& events) {
  std::vector<std::string> out;
  for (const auto& e : events.named("transcription-progress")) out.push_back(e.payload.get<std::string>());
  return out;
}

// A sparse file of the given size (no disk space used).
void make_file(const fs::path& path, std::uintmax_t size) {
  // resize_file works only on a file that exists, so an empty one is created and closed first.
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

// Base of every suite here that runs an import. A test scripts the fakes, calls run(), then reads
// what they recorded.
class Import : public ::testing::Test {
 public:
  void SetUp() override {
    // The fixture keeps its own pointers of the concrete fake types, so a test can still change
    // hooks and answers after the services have taken the objects.
    services.audio = host;
    services.engine = engine;
    services.clipboard = clipboard;
    services.events = events;
    services.temp_dir = temp.path();
    // The path checks are real, so the file must exist. Its bytes don't matter, as the fake
    // decoder never opens it.
    make_file(audio, 1000);
  }
  // The mic check stream is held in a global that outlives the fixture. Without this stop, a
  // stream left by one test would still be there in the next.
  void TearDown() override { commands::stop_mic_check(); }

  // Looks at history_error when called, so a test may set it at any time before the save. A
  // failing save records nothing, so `saved` holds successful saves only. The function captures
  // the fixture and must not outlive it.
  commands::SaveImport saver() {
    return [this](std::string_view text, std::string_view name, std::int64_t ms) -> Status {
      if (history_error) return fail(*history_error);
      saved.push_back({std::string(text), std::string(name), ms});
      return {};
    };
  }
  // Returns once the import has ended. Whatever must happen during it belongs in an engine hook.
  Result<commands::ImportedTranscriptionResponse> run(const fs::path& path, ImportTranscriptionOptions options = {}) {
    return commands::transcribe_imported_audio_command(services, saver(), path, options);
  }

  struct Saved {
    std::string text, name;
    std::int64_t ms;
  };
  // Must stay declared before `audio`, whose initializer builds its path from this directory;
  // members are initialized in declaration order.
  testing_support::TempDir temp{"murlin-import"};
  fs::path audio = temp / "talk.wav";
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<fakes::FakeEngine> engine = std::make_shared<fakes::FakeEngine>();
  std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
  std::shared_ptr<testing_support::RecordingEmitter> events = std::make_shared<testing_support::RecordingEmitter>();
  commands::DictationServices services;
  std::optional<std::string> history_error;  // the saves fail with it
  std::vector<Saved> saved;
};

TEST_F(Import, SavesAndAnswersInOrder) {
  // The duration is deliberately unrelated to the sample count (the fake's default pairs the same
  // 16000 samples with 1000 ms), so 61234 in the answer can only be the decoder's own figure.
  engine->decode_result = commands::DecodedImport{std::vector<float>(16000), 61234};
  auto answer = run(audio);
  ASSERT_TRUE(answer) << answer.error();
  // Compared as text, so key names, key order and the explicit null are all part of what is
  // checked.
  EXPECT_EQ(commands::to_json(*answer).dump(),
            R"({"text":"imported words","copiedToClipboard":false,"savedToHistory":true,"sourceName":"talk.wav","durationMs":61234,"historyError":null})");
  EXPECT_EQ(progress_texts(*events),
            (std::vector<std::string>{"Preparing imported audio: talk.wav", "Imported transcription complete!"}));
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].name, "talk.wav");
  EXPECT_EQ(saved[0].ms, 61234);
  EXPECT_EQ(events->named("history-updated").size(), 1U);
  EXPECT_TRUE(clipboard->texts.empty());
  EXPECT_FALSE(commands::import_is_running());
  // The decoder itself refuses audio past two hours, before holding all of it in memory.
  EXPECT_EQ(engine->decode_limit_ms.load(), 7'200'000U);
}

// ---- refusals before any decoding ----

struct RefusalCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and must
  // be unique in its table.
  const char* name;
  // Creates what the case needs in the test's directory and returns the path to import.
  std::function<fs::path(const fs::path& dir)> make;
  // Takes the path because some messages quote it, and the temporary directory is known only when
  // the test runs.
  std::function<std::string(const fs::path&)> error;
  bool decoded;
};

class ImportRefusal : public Import, public ::testing::WithParamInterface<RefusalCase> {};

// The "Preparing" event comes before the checks, so even a file refused at once leaves two events:
// the announcement and the error. The import must also no longer count as running afterwards, or
// the next one would be turned away.
TEST_P(ImportRefusal, ErrorAndEvents) {
  const auto& c = GetParam();
  const auto path = c.make(temp.path());
  auto answer = run(path);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), c.error(path));
  EXPECT_EQ(progress_texts(*events),
            (std::vector<std::string>{"Preparing imported audio: " + commands::import_source_name(path),
                                      "Error: " + c.error(path)}));
  EXPECT_EQ(engine->decodes.load(), c.decoded ? 1 : 0);
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(commands::import_is_running());
}

// Adapts a message that doesn't depend on the path to the table's function type. The text is
// captured by value because the table outlives this call.
auto fixed(std::string text) {
  return [text](const fs::path&) { return text; };
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImportRefusal,
    ::testing::Values(
        RefusalCase{"one_byte_over_the_size_limit",
                    [](const fs::path& d) {
                      // One byte too many still rounds to 256.0 at one decimal, which is why the
                      // message shows the same figure as the limit.
                      make_file(d / "big.wav", commands::kMaxImportBytes + 1);
                      return d / "big.wav";
                    },
                    fixed("Imported audio is too large (256.0 MB). The current limit is 256 MB."), false},
        RefusalCase{"missing", [](const fs::path& d) { return d / "nothing.mp3"; },
                    [](const fs::path& p) { return "Audio file not found: " + p.string(); }, false},
        RefusalCase{"folder",
                    [](const fs::path& d) {
                      // The folder has a supported extension, so its type can't be the reason for
                      // the refusal.
                      fs::create_directory(d / "dir.wav");
                      return d / "dir.wav";
                    },
                    [](const fs::path& p) { return "Audio path is not a file: " + p.string(); }, false},
        RefusalCase{"flac",
                    [](const fs::path& d) {
                      // The upper-case extension shows that the message reports it in lower case.
                      make_file(d / "a.FLAC", 10);
                      return d / "a.FLAC";
                    },
                    fixed("Unsupported audio file type .flac. Supported import types are .wav, .mp3, .m4a, and .aac."),
                    false},
        RefusalCase{"dss_advice",
                    [](const fs::path& d) {
                      // This extension gets advice on converting the recording in place of the
                      // general "Unsupported" message that .flac gets.
                      make_file(d / "memo.DSS", 10);
                      return d / "memo.DSS";
                    },
                    fixed(".dss files are not available in this version of Murlin. Supported imports are .wav, .mp3, "
                          ".m4a, and .aac. If you need this recording now, convert it to WAV or MP3 first, then import "
                          "the converted file."),
                    false},
        // The system would stop at the NUL and open "notes", which exists.
        RefusalCase{"nul_byte_in_the_path",
                    [](const fs::path& d) {
                      make_file(d / "notes", 1000);
                      // The length is given explicitly: built from a plain C string, the suffix
                      // would end at its leading NUL and add nothing. With all five characters the
                      // path ends in .wav, so the extension looks acceptable.
                      return fs::path((d / "notes").native() + std::string("\0.wav", 5));
                    },
                    fixed("Invalid file path: the path contains a NUL byte"), false},
        RefusalCase{"no_extension",
                    [](const fs::path& d) {
                      make_file(d / "noext", 10);
                      return d / "noext";
                    },
                    fixed("Unable to determine the file type. Supported imports are .wav, .mp3, .m4a, and .aac."),
                    false}),
    [](const auto& p) { return std::string(p.param.name); });

// Counterpart of the one-byte-over case: the limit itself is still allowed.
TEST_F(Import, ExactlyTheSizeLimitPasses) {
  const auto path = temp / "limit.m4a";
  make_file(path, commands::kMaxImportBytes);
  EXPECT_TRUE(run(path));
}

struct DurationCase {
  std::uint64_t duration_ms;
  bool passes;
};

class ImportDuration : public Import, public ::testing::WithParamInterface<DurationCase> {};

// 120 minutes are 120 * 60 * 1000 = 7,200,000 ms. The fake decoder records the limit it is given
// but doesn't enforce it, so this refusal comes from a check made after decoding. One millisecond
// more still prints as 120.0 minutes.
TEST_P(ImportDuration, TwoHoursPassOneMillisecondMoreDoesNot) {
  engine->decode_result = commands::DecodedImport{std::vector<float>(16), GetParam().duration_ms};
  auto answer = run(audio);
  EXPECT_EQ(answer.has_value(), GetParam().passes);
  if (!GetParam().passes) {
    EXPECT_EQ(answer.error(), "Imported audio is too long (120.0 minutes). The current limit is 120 minutes.");
    // Audio that is too long must be turned away before the recogniser is called at all.
    EXPECT_EQ(engine->transcriptions.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ImportDuration,
                         ::testing::Values(DurationCase{7'200'000, true}, DurationCase{7'200'001, false}));

// ---- options ----

struct OptionsCase {
  const char* name;
  ImportTranscriptionOptions options;
  // What the recogniser answers, and also what the response must return unchanged, surrounding
  // spaces included.
  std::string text;
  bool copied;
  bool saved;
};

class ImportOptions : public Import, public ::testing::WithParamInterface<OptionsCase> {};

// Checks each flag in the answer against what the clipboard and the saver really received, so a
// flag can't claim a copy or save that didn't happen.
TEST_P(ImportOptions, CopyAndHistory) {
  const auto& c = GetParam();
  engine->samples_result = c.text;
  auto answer = run(audio, c.options);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, c.text);
  EXPECT_EQ(answer->copied_to_clipboard, c.copied);
  EXPECT_EQ(answer->saved_to_history, c.saved);
  EXPECT_EQ(clipboard->texts.size(), c.copied ? 1U : 0U);
  EXPECT_EQ(saved.size(), c.saved ? 1U : 0U);
  EXPECT_EQ(events->named("history-updated").size(), c.saved ? 1U : 0U);
}

// Blank means more than ASCII spaces: the ideographic space U+3000 counts too. Blank text is
// neither copied nor saved although both were asked for, while " words " is copied and saved.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportOptions,
    ::testing::Values(OptionsCase{"private", {false, ImportHistoryMode::Private}, "secret words", false, false},
                      // A file without speech leaves what the user had copied in place.
                      OptionsCase{"auto_copy_blank", {true, ImportHistoryMode::Save}, "  \n\u3000", false, false},
                      OptionsCase{"auto_copy_empty", {true, ImportHistoryMode::Save}, "", false, false},
                      OptionsCase{"auto_copy_saved", {true, ImportHistoryMode::Save}, " words ", true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the history save ----
// A save that fails does not fail the import: the answer says why nothing was saved (the page
// tells it apart from a private import) and the warning goes to the log.

struct HistoryCase {
  const char* name;
  ImportHistoryMode mode;
  std::string text;
  // Set, it makes any save that is attempted fail; empty, saves succeed.
  std::optional<std::string> history_error;
  std::string answer;  // the answer's JSON
  std::string warning;  // the log's warning line, or ""
};

class ImportHistory : public Import, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(ImportHistory, AnswerEventsAndLog) {
  const auto& c = GetParam();
  engine->samples_result = c.text;
  history_error = c.history_error;
  // Has to exist before the import runs to catch its warning. The whole captured text is compared,
  // so an empty expectation means nothing at all was logged.
  testing_support::LogCapture log("murlin");
  auto answer = run(audio, {false, c.mode});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(commands::to_json(*answer).dump(), c.answer);
  EXPECT_EQ(progress_texts(*events),
            (std::vector<std::string>{"Preparing imported audio: talk.wav", "Imported transcription complete!"}));
  EXPECT_EQ(events->named("history-updated").size(), answer->saved_to_history ? 1U : 0U);
  EXPECT_EQ(log.text(), c.warning);
}

// In the two "not_attempted" rows the saver is set to fail with "unused". A save tried by mistake
// would put that text in historyError and in the log, so the null and the empty warning prove that
// it was never called.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportHistory,
    ::testing::Values(
        HistoryCase{"saved", ImportHistoryMode::Save, "words", {},
                    R"({"text":"words","copiedToClipboard":false,"savedToHistory":true,"sourceName":"talk.wav","durationMs":1000,"historyError":null})",
                    ""},
        HistoryCase{"save_fails", ImportHistoryMode::Save, "words", "Failed to insert: database or disk is full",
                    R"({"text":"words","copiedToClipboard":false,"savedToHistory":false,"sourceName":"talk.wav","durationMs":1000,"historyError":"Failed to insert: database or disk is full"})",
                    "[warning] Failed to save imported transcription to history: Failed to insert: database or disk "
                    "is full\n"},
        HistoryCase{"private_not_attempted", ImportHistoryMode::Private, "words", "unused",
                    R"({"text":"words","copiedToClipboard":false,"savedToHistory":false,"sourceName":"talk.wav","durationMs":1000,"historyError":null})",
                    ""},
        HistoryCase{"blank_not_attempted", ImportHistoryMode::Save, " \n", "unused",
                    R"({"text":" \n","copiedToClipboard":false,"savedToHistory":false,"sourceName":"talk.wav","durationMs":1000,"historyError":null})",
                    ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike a failed history save, a failed copy fails the whole import. Nothing may be saved in that
// case, so the copy has to come before the save.
TEST_F(Import, FailedCopyFailsTheImport) {
  struct {
    std::optional<std::string> open_error, write_error;
    std::string expected;
  } cases[] = {
      {{}, "selection lost", "Failed to copy imported transcription: Failed to copy to clipboard: selection lost"},
      {"no display", {}, "Failed to copy imported transcription: Failed to initialize clipboard: no display"},
  };
  // Both errors are assigned on each pass, which clears the one left by the pass before. The
  // second pass also needs the first failed import to have ended properly, or it would get the
  // "already running" error.
  for (const auto& c : cases) {
    clipboard->open_error = c.open_error;
    clipboard->error = c.write_error;
    auto answer = run(audio, {true, ImportHistoryMode::Save});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_TRUE(saved.empty());
  }
}

// Null stands for options that weren't given and yields the defaults. Unknown keys are ignored,
// but a known key with a wrong type or an unknown value is refused: "yes" isn't converted to true.
TEST(ImportOptionsJson, DefaultsAndRefusals) {
  auto absent = commands::parse_import_options(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->auto_copy);
  auto given = commands::parse_import_options({{"autoCopy", true}, {"historyMode", "private"}, {"extra", 1}});
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->auto_copy);
  EXPECT_EQ(given->history_mode, ImportHistoryMode::Private);
  EXPECT_FALSE(commands::parse_import_options({{"autoCopy", "yes"}}));
  EXPECT_FALSE(commands::parse_import_options({{"historyMode", "never"}}));
}

// ---- cancellation ----

struct CancelCase {
  // One of the three flags picks the hook that sends the cancel; `cancelled` is the outcome
  // expected from it.
  const char* name;
  bool during_decode;
  bool during_transcription;
  bool after_last_chunk;
  bool cancelled;
};

class ImportCancel : public Import, public ::testing::WithParamInterface<CancelCase> {};

// The fake engine polls for cancellation right after decode_hook and after transcribe_hook, so a
// cancel sent from either is seen at once. last_chunk_hook runs after that poll.
TEST_P(ImportCancel, AtEachPollPoint) {
  const auto& c = GetParam();
  // The request answers true while the import is running, even when it comes too late to have an
  // effect.
  auto cancel = [&] { EXPECT_TRUE(commands::cancel_imported_audio_transcription(*events)); };
  if (c.during_decode) engine->decode_hook = cancel;
  if (c.during_transcription) engine->transcribe_hook = cancel;
  // Past the last poll, while the last chunk is recognised: the cancel comes too late.
  if (c.after_last_chunk) engine->last_chunk_hook = cancel;
  auto answer = run(audio);
  if (c.cancelled) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Imported transcription cancelled.");
    // A cancelled import ends with the bare cancellation text, without the "Error: " prefix that
    // failures get.
    EXPECT_EQ(progress_texts(*events),
              (std::vector<std::string>{"Preparing imported audio: talk.wav", "Cancelling imported audio...",
                                        "Imported transcription cancelled."}));
    EXPECT_TRUE(saved.empty());
  } else {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "imported words");
    // A late cancel is still announced, but the import then completes and is saved as usual.
    EXPECT_EQ(progress_texts(*events),
              (std::vector<std::string>{"Preparing imported audio: talk.wav", "Cancelling imported audio...",
                                        "Imported transcription complete!"}));
    EXPECT_EQ(saved.size(), 1U);
  }
  EXPECT_FALSE(commands::import_is_running());
}

INSTANTIATE_TEST_SUITE_P(Table, ImportCancel,
                         ::testing::Values(CancelCase{"during_decode", true, false, false, true},
                                           CancelCase{"during_transcription", false, true, false, true},
                                           CancelCase{"after_last_chunk", false, false, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The four events are "Preparing", one "Cancelling" for each of the two requests, and the final
// cancellation. With no import running, a request emits nothing.
TEST_F(Import, CancelWithoutImportAnswersFalseAndTwiceEmitsTwice) {
  EXPECT_FALSE(commands::cancel_imported_audio_transcription(*events));
  EXPECT_TRUE(events->events().empty());
  engine->decode_hook = [&] {
    EXPECT_TRUE(commands::cancel_imported_audio_transcription(*events));
    EXPECT_TRUE(commands::cancel_imported_audio_transcription(*events));
  };
  EXPECT_FALSE(run(audio));
  EXPECT_EQ(events->named("transcription-progress").size(), 4U);
}

// Only the exact cancellation text is a cancellation: a corrupt file named "Cancelled
// meeting.mp3" is reported as the failure it is.
TEST(ImportCancelledError, OnlyTheExactText) {
  EXPECT_TRUE(commands::is_import_cancelled_error("Imported transcription cancelled."));
  EXPECT_FALSE(commands::is_import_cancelled_error(
      "Audio data in Cancelled meeting.mp3 is corrupt or unsupported. The file appears to be truncated."));
  EXPECT_FALSE(commands::is_import_cancelled_error(""));
}

// Looking for the word "cancelled" inside the message would mistake this failure for a
// cancellation; the "Error: " prefix shows that it wasn't.
TEST_F(Import, CorruptFileNamedCancelledIsAnError) {
  const auto path = temp / "Cancelled meeting.mp3";
  make_file(path, 10);
  engine->decode_result = std::unexpected(std::string("Audio data in Cancelled meeting.mp3 is corrupt or unsupported."));
  auto answer = run(path);
  ASSERT_FALSE(answer);
  EXPECT_EQ(progress_texts(*events).back(), "Error: Audio data in Cancelled meeting.mp3 is corrupt or unsupported.");
}

// ---- one import at a time, and no recording beside it ----

TEST_F(Import, SecondImportAndRecordingRefusedWhileOneRuns) {
  testing_support::RecordingEmitter second_events;
  // All three start as failures reading "not run", so a hook that is never reached shows up as a
  // wrong message.
  Result<commands::ImportedTranscriptionResponse> second = std::unexpected(std::string("not run"));
  Result<std::string> recording = std::unexpected(std::string("not run"));
  Status mic = fail("not run");
  engine->decode_hook = [&] {
    auto other = services;
    // The second import gets its own emitter to keep the two event lists apart. The emitter lives
    // on the stack, so the shared pointer is given a deleter that does nothing.
    other.events = std::shared_ptr<murlin::Emitter>(&second_events, [](murlin::Emitter*) {});
    second = commands::transcribe_imported_audio_command(other, saver(), audio, {});
    recording = commands::start_recording_command(services);
    mic = commands::start_mic_check(services);
  };
  auto first = run(audio);
  ASSERT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another imported transcription is already running");
  EXPECT_EQ(progress_texts(second_events),
            (std::vector<std::string>{"Preparing imported audio: talk.wav",
                                      "Error: Another imported transcription is already running"}));
  ASSERT_FALSE(recording);
  EXPECT_EQ(recording.error(), "Imported audio transcription is already running");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "Wait for imported audio transcription to finish before running Mic Check");
  // Both the recording and the mic check must be refused before they open an input stream.
  EXPECT_EQ(host->streams_built, 0);
}

TEST_F(Import, RefusedWhileARecordingStartsAndStopsTheMicCheck) {
  {
    // Stands for a recording that is just starting. It is released at the end of this block, so
    // the later import can go ahead.
    auto starting = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(starting);
    auto answer = run(audio);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Stop recording before importing an audio file");
    // Here the refusal comes before the "Preparing" event, whereas a second import is announced
    // and then reports its error.
    EXPECT_TRUE(events->events().empty());
  }
  ASSERT_TRUE(commands::start_mic_check(services));
  ASSERT_TRUE(run(audio));
  // A running mic check doesn't block an import: the import stops it, which leaves the shared
  // stream empty. The stream is read under its own mutex.
  std::lock_guard lock(commands::MIC_CHECK_STREAM.mutex);
  EXPECT_EQ(commands::MIC_CHECK_STREAM.stream, nullptr);
}

// A path ending in ".." has no usable file name as its last component, so the whole path is shown.
TEST(ImportSourceName, LastComponentOrWholePath) {
  EXPECT_EQ(commands::import_source_name("/home/u/talk.mp3"), "talk.mp3");
  EXPECT_EQ(commands::import_source_name("/home/u/.."), "/home/u/..");
}

}  // namespace
