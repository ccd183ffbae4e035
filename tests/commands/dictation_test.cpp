#include "commands/dictation.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "commands/import.hpp"
#include "commands/mic_check.hpp"
#include "commands/recording_state.hpp"
#include "commands/wav_writer.hpp"
#include "fakes.hpp"
#include "hotkeys/hotkey_thread.hpp"
#include "support/log_capture.hpp"
#include "logging/logger.hpp"
#include "support/recording_emitter.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"

namespace {

using murlin::SampleFormat;
namespace fs = std::filesystem;

int state_index() {
  std::lock_guard lock(commands::RECORDING_STATE.mutex);
  return static_cast<int>(commands::RECORDING_STATE.value.index());  // 0 Idle, 1 Starting, 2 Recording
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

std::vector<std::string> progress_texts(const testing_support::RecordingEmitter& events) {
  std::vector<std::string> out;
  for (const auto& e : events.named("transcription-progress")) out.push_back(e.payload.get<std::string>());
  return out;
}

class Dictation : public ::testing::Test {
 public:
  void SetUp() override {
    services.audio = host;
    services.engine = engine;
    services.clipboard = clipboard;
    services.events = events;
    services.temp_dir = temp.path();
    ASSERT_EQ(state_index(), 0);
  }
  void TearDown() override {
    engine->live->release();
    if (state_index() == 2) (void)commands::stop_recording(services);
    commands::stop_mic_check();
  }

  commands::SaveDictation saver() {
    return [this](std::string_view text) -> Status {
      files_when_saving.push_back(files_in(services.temp_dir));
      if (history_error) return fail(*history_error);
      saved.emplace_back(text);
      return {};
    };
  }

  testing_support::TempDir temp{"murlin-dictation"};
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<fakes::FakeEngine> engine = std::make_shared<fakes::FakeEngine>();
  std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
  std::shared_ptr<testing_support::RecordingEmitter> events = std::make_shared<testing_support::RecordingEmitter>();
  commands::DictationServices services;
  std::optional<std::string> history_error;
  std::vector<std::string> saved;
  std::vector<std::vector<fs::path>> files_when_saving;  // the recordings folder at each save
};

// ---- start failures ----

struct StartFailureCase {
  const char* name;
  std::function<void(Dictation&, fakes::FakeAudioHost&, fakes::FakeEngine&)> arrange;
  const char* error;
};

class StartFailure : public Dictation, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailure, LeavesNothingBehind) {
  const auto& c = GetParam();
  // A file under the fixed per-second name, as another user or an earlier build would leave it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const auto other = temp / ("quenby_recording_" + std::to_string(seconds) + ".wav");
  std::ofstream(other) << "not ours";
  // A running level check is stopped even when the start then fails.
  ASSERT_TRUE(commands::start_mic_check(services));
  c.arrange(*this, *host, *engine);

  auto result = commands::start_recording(services);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  EXPECT_EQ(state_index(), 0);
  EXPECT_EQ(files_in(temp.path()), std::vector<fs::path>{other});
  std::ifstream in(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");
  std::lock_guard lock(commands::MIC_CHECK_STREAM.mutex);
  EXPECT_EQ(commands::MIC_CHECK_STREAM.stream, nullptr);
  EXPECT_TRUE(events->events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailure,
    ::testing::Values(
        StartFailureCase{"no_device",
                         [](auto&, auto& h, auto&) {
                           h.default_device.reset();
                           h.device_list = {{"speaker", 0, "Speaker"}};
                         },
                         "No microphone input device available. Connect a microphone in the host OS and try again."},
        StartFailureCase{"enumeration",
                         [](auto&, auto& h, auto&) {
                           h.default_device.reset();
                           h.enumerate_error = "server gone";
                         },
                         "Failed to enumerate input devices: server gone"},
        StartFailureCase{"temp_folder_missing",
                         [](Dictation& fx, auto&, auto&) { fx.services.temp_dir = fx.temp / "missing"; },
                         "Failed to create file: No such file or directory"},
        StartFailureCase{"worker", [](auto&, auto&, auto& e) { e.start_error = "MODELS_NEED_DOWNLOAD"; },
                         "Failed to start chunked transcription worker: MODELS_NEED_DOWNLOAD"},
        StartFailureCase{"unsigned_format",
                         [](auto&, auto& h, auto&) {
                           h.configs["default_mic"] = murlin::InputConfig{1, 48000, SampleFormat::U8};
                         },
                         "Unsupported sample format"},
        StartFailureCase{"build", [](auto&, auto& h, auto&) { h.build_error = "device busy"; },
                         "Failed to build input stream: device busy"},
        StartFailureCase{"play", [](auto&, auto& h, auto&) { h.play_error = "cannot start"; },
                         "Failed to play stream: cannot start"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Dictation, StartRefusedWhileImportRunsOrRecordingStarts) {
  {
    auto import = commands::ImportTranscriptionGuard::acquire();
    ASSERT_TRUE(import);
    auto command = commands::start_recording_command(services);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), "Imported audio transcription is already running");
    auto direct = commands::start_recording(services);  // the shortcut path
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Imported audio transcription is already running");
    EXPECT_EQ(state_index(), 0);
  }
  {
    auto starting = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(starting);
    auto refused = commands::start_recording_command(services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Already recording");
    EXPECT_EQ(state_index(), 1);
  }
  EXPECT_EQ(host->streams_built, 0);
}

// ---- a recording start, an import and a level check racing ----
// Each start checks for the others, publishes itself, then checks again. A hook holds one start
// between its first checks and its publication while a competitor passes; once released, the
// held start must notice the competitor: a start or an import backs out, a level check is
// stopped. Whatever the order, at most one of them runs afterwards.

class Race : public Dictation {
 public:
  void SetUp() override {
    Dictation::SetUp();
    std::ofstream(audio_file) << "RIFF";
  }
  void TearDown() override {
    commands::set_before_publish_hook(nullptr);
    decode_gate.release();
    Dictation::TearDown();
  }
  // Holds the first `start` at its publication point until `gate` is released.
  void hold_before_publishing(commands::PublishingStart start, fakes::Gate& gate) {
    commands::set_before_publish_hook([start, &gate](commands::PublishingStart s) {
      if (s == start) gate.pass();
    });
  }
  std::future<Result<commands::ImportedTranscript>> import_in_background() {
    return std::async(std::launch::async,
                      [this] { return commands::transcribe_imported_audio(services, audio_file, false); });
  }
  bool mic_check_stored() {
    std::lock_guard lock(commands::MIC_CHECK_STREAM.mutex);
    return commands::MIC_CHECK_STREAM.stream != nullptr;
  }

  fs::path audio_file = temp / "a.wav";
  fakes::Gate publish_gate;
  fakes::Gate decode_gate;  // holds a running import in its decoding
};

TEST_F(Race, RecordingStartBacksOutForAnImportThatRegisteredFirst) {
  hold_before_publishing(commands::PublishingStart::recording, publish_gate);
  engine->decode_hook = [this] { decode_gate.pass(); };
  auto start = std::async(std::launch::async, [this] { return commands::start_recording(services); });
  EXPECT_TRUE(publish_gate.wait_held());
  auto import = import_in_background();
  EXPECT_TRUE(decode_gate.wait_held());  // the import is registered and running

  publish_gate.release();
  auto started = start.get();
  const int streams_during_import = host->running_streams();
  decode_gate.release();
  auto imported = import.get();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Imported audio transcription is already running");
  EXPECT_EQ(state_index(), 0);
  EXPECT_EQ(streams_during_import, 0);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->text, "imported words");
}

TEST_F(Race, ImportBacksOutForARecordingThatStartedFirst) {
  hold_before_publishing(commands::PublishingStart::import, publish_gate);
  auto import = import_in_background();
  EXPECT_TRUE(publish_gate.wait_held());
  const bool started = commands::start_recording(services).has_value();
  publish_gate.release();
  auto imported = import.get();

  ASSERT_TRUE(started);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "Stop the active recording before importing a file");
  EXPECT_FALSE(commands::import_is_running());
  EXPECT_EQ(engine->decodes.load(), 0);
  EXPECT_EQ(state_index(), 2);
}

// A level check that started while the recording start or the import was held is stopped by it.
TEST_F(Race, HeldStartOrImportStopsALevelCheckThatStartedMeanwhile) {
  for (auto held : {commands::PublishingStart::recording, commands::PublishingStart::import}) {
    const bool recording = held == commands::PublishingStart::recording;
    SCOPED_TRACE(recording ? "recording start" : "import");
    fakes::Gate gate;
    hold_before_publishing(held, gate);
    std::atomic<int> streams_while_decoding{-1};
    engine->decode_hook = [&] { streams_while_decoding = host->running_streams(); };
    std::future<bool> other = std::async(std::launch::async, [&] {
      return recording ? commands::start_recording(services).has_value()
                       : commands::transcribe_imported_audio(services, audio_file, false).has_value();
    });
    EXPECT_TRUE(gate.wait_held());
    EXPECT_TRUE(commands::start_mic_check(services));
    EXPECT_EQ(host->running_streams(), 1);
    gate.release();

    EXPECT_TRUE(other.get());
    EXPECT_FALSE(mic_check_stored());
    EXPECT_EQ(host->running_streams(), recording ? 1 : 0);  // the recording's own stream, or none
    if (recording) {
      EXPECT_TRUE(commands::stop_recording(services));
    } else {
      EXPECT_EQ(streams_while_decoding.load(), 0);
    }
    commands::stop_mic_check();
    commands::set_before_publish_hook(nullptr);
    engine->decode_hook = nullptr;
  }
}

// A level check whose stream is slow to build (held here until the competitor has started)
// stores it, sees the recording or the import, and withdraws it again.
TEST_F(Race, LevelCheckStillBuildingBacksOutForARecordingOrAnImport) {
  for (const bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "recording start" : "import");
    fakes::Gate build_gate;
    fakes::Gate import_gate;
    host->before_build = [&] { build_gate.pass(); };  // only the first build: the level check's
    engine->decode_hook = [&] { import_gate.pass(); };
    auto check = std::async(std::launch::async, [this] { return commands::start_mic_check(services); });
    EXPECT_TRUE(build_gate.wait_held());

    std::future<Result<commands::ImportedTranscript>> import;
    if (recording) {
      EXPECT_TRUE(commands::start_recording(services));
    } else {
      import = import_in_background();
      EXPECT_TRUE(import_gate.wait_held());
    }
    build_gate.release();
    auto checked = check.get();
    const int streams = host->running_streams();
    const bool stored = mic_check_stored();
    import_gate.release();
    if (recording) {
      EXPECT_TRUE(commands::stop_recording(services));
    } else {
      EXPECT_TRUE(import.get());
    }
    commands::stop_mic_check();
    host->before_build = nullptr;
    engine->decode_hook = nullptr;

    EXPECT_EQ(checked, Status(fail(recording ? "Stop recording before running Mic Check"
                                             : "Wait for imported audio transcription to finish before running Mic Check")));
    EXPECT_FALSE(stored);
    EXPECT_EQ(streams, recording ? 1 : 0);
  }
}

// ---- the data path ----

TEST_F(Dictation, FileGetsEveryBufferWorkerOnlyThoseWhileRecording) {
  host->configs["default_mic"] = murlin::InputConfig{2, 16000, SampleFormat::I16};
  const std::vector<std::int16_t> early{100, 300, -32768, 32767};
  const std::vector<std::int16_t> later{1000, 3000};
  host->on_play = [&] { host->deliver(SampleFormat::I16, early); };
  auto started = commands::start_recording(services);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "Recording started");
  EXPECT_EQ(state_index(), 2);
  ASSERT_TRUE(host->deliver(SampleFormat::I16, later));

  const auto files = files_in(temp.path());
  ASSERT_EQ(files.size(), 1U);
  const auto name = files[0].filename().string();
  EXPECT_EQ(name.rfind("quenby_recording_", 0), 0U) << name;
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A stop that fails keeps the file for inspection.
  engine->live->transcript = std::nullopt;
  engine->file_result = std::unexpected(std::string("not transcribed"));
  auto stopped = commands::stop_recording(services);
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(host->stream_alive());

  std::ifstream in(files[0], std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(bytes.size(), 44U + 12U);
  std::vector<std::int16_t> written;
  for (std::size_t i = 44; i < bytes.size(); i += 2) {
    written.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  EXPECT_EQ(written, (std::vector<std::int16_t>{100, 300, -32768, 32767, 1000, 3000}));
  ASSERT_EQ(engine->live->blocks.size(), 1U);
  ASSERT_EQ(engine->live->blocks[0].size(), 1U);  // one stereo frame, down-mixed
  EXPECT_FLOAT_EQ(engine->live->blocks[0][0], (1000.0F / 32767 + 3000.0F / 32767) / 2);
}

// ---- stop outcomes through the window command ----

struct StopCase {
  const char* name;
  std::optional<std::string> live;
  Result<std::string> fallback;
  std::optional<std::string> clipboard_error;
  std::optional<std::string> history_error;
  Result<std::string> answer;
  std::vector<std::string> progress;
  bool fallback_used;
  bool saved;
  bool file_remains;
  std::optional<std::string> clipboard_open_error;
  std::vector<std::string> clipboard_after;  // what reached the clipboard
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopOutcome : public Dictation, public ::testing::WithParamInterface<StopCase> {
 protected:
  // A recording with one buffer, about to stop the way the case says; answers its file.
  fs::path record(const StopCase& c) {
    EXPECT_TRUE(commands::start_recording(services));
    EXPECT_TRUE(host->deliver(SampleFormat::F32, std::vector<float>(160, 0.25F)));
    engine->live->transcript = c.live;
    engine->file_result = c.fallback;
    clipboard->error = c.clipboard_error;
    clipboard->open_error = c.clipboard_open_error;
    history_error = c.history_error;
    return files_in(temp.path()).at(0);
  }
};

TEST_P(StopOutcome, AnswerEventsHistoryAndFile) {
  const auto& c = GetParam();
  const auto recording_file = record(c);
  ASSERT_FALSE(HasFailure());

  auto answer = commands::stop_recording_command(services, saver());
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(progress_texts(*events), c.progress);
  EXPECT_EQ(state_index(), 0);
  EXPECT_FALSE(host->stream_alive());
  EXPECT_TRUE(engine->live->finished);
  EXPECT_EQ(engine->transcribed_files.size(), c.fallback_used ? 1U : 0U);
  if (c.fallback_used) {
    EXPECT_EQ(engine->transcribed_files[0], recording_file);
  }
  EXPECT_EQ(saved, c.saved ? std::vector<std::string>{*c.answer} : std::vector<std::string>{});
  EXPECT_EQ(events->named("history-updated").size(), c.saved ? 1U : 0U);
  EXPECT_EQ(clipboard->copied(), c.clipboard_after);
  EXPECT_EQ(fs::exists(recording_file), c.file_remains);
  // The recording is deleted only after the save: a kill during the stop loses neither.
  const bool save_wanted = answer && commands::has_non_whitespace(*answer);
  EXPECT_EQ(files_when_saving, save_wanted ? std::vector<std::vector<fs::path>>{{recording_file}}
                                           : std::vector<std::vector<fs::path>>{});
}

// The same stops through the shortcut: the same progress texts (without the history's, as the
// shortcut saves nothing), then "stop-recording" with the text or "recording-error".
TEST_P(StopOutcome, ShortcutDeliversTheSameTextAndSavesNothing) {
  const auto& c = GetParam();
  const auto recording_file = record(c);
  ASSERT_FALSE(HasFailure());

  hotkeys::handle_stop_recording(hotkeys::dictation_actions(services), *events, commands::kStopTimeLimit);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> expected;
  for (const auto& text : c.progress) {
    if (!text.starts_with("Not saved to history: ")) expected.emplace_back("transcription-progress", text);
  }
  if (c.answer) {
    expected.emplace_back("stop-recording", *c.answer);
  } else {
    expected.emplace_back("recording-error", c.answer.error());
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
  for (const auto& e : events->events()) emitted.emplace_back(e.name, e.payload);
  EXPECT_EQ(emitted, expected);
  EXPECT_EQ(state_index(), 0);
  EXPECT_TRUE(files_when_saving.empty());
  EXPECT_EQ(clipboard->copied(), c.clipboard_after);
  EXPECT_EQ(fs::exists(recording_file), c.file_remains);
}

const std::vector<std::string> kDone{"Stopping recording and preparing audio...", "Transcription complete!"};
std::vector<std::string> failed_with(const std::string& error) {
  return {"Stopping recording and preparing audio...", "Error: " + error};
}
// A stop whose copy failed: the text is delivered all the same, and the failure told first.
std::vector<std::string> done_without_copy(const std::string& error) {
  return {"Stopping recording and preparing audio...", "Could not copy to the clipboard: " + error,
          "Transcription complete!"};
}
Result<std::string> error(const char* text) { return std::unexpected(std::string(text)); }
// What the real clipboard answers when the main loop does not take up its request in time.
constexpr const char* kGaveUp = "the main loop did not answer";

INSTANTIATE_TEST_SUITE_P(
    Table, StopOutcome,
    ::testing::Values(
        StopCase{"live_text", std::string("hello world"), std::string("unused"), {}, {}, std::string("hello world"), kDone,
                 false, true, false, {}, {"hello world"}},
        StopCase{"live_text_kept_untrimmed", std::string("  padded \n"), std::string("unused"), {}, {},
                 std::string("  padded \n"), kDone, false, true, false, {}, {"  padded \n"}},
        StopCase{"blank_live_text_falls_back", std::string(" \n\t\u3000"), std::string("from the file"), {}, {},
                 std::string("from the file"), kDone, true, true, false, {}, {"from the file"}},
        StopCase{"no_live_text_falls_back", std::nullopt, std::string("from the file"), {}, {}, std::string("from the file"),
                 kDone, true, true, false, {}, {"from the file"}},
        // A recording without speech leaves what the user had copied where it is.
        StopCase{"empty_fallback_answered_not_saved_clipboard_untouched", std::nullopt, std::string(""), {}, {},
                 std::string(""), kDone, true, false, false, {}, {}},
        StopCase{"blank_fallback_never_reaches_a_broken_clipboard", std::nullopt, std::string(" \n\u3000"),
                 std::string("no display"), {}, std::string(" \n\u3000"), kDone, true, false, false,
                 std::string("no display"), {}},
        StopCase{"fallback_failure", std::nullopt, error("Audio file is empty"), {}, {},
                 error("Transcription failed: Audio file is empty"),
                 failed_with("Transcription failed: Audio file is empty"), true, false, true, {}, {}},
        // A clipboard that fails never costs the text: it is answered and saved, and the failure told.
        StopCase{"clipboard_failure", std::string("hi"), std::string("unused"), std::string("no display"), {},
                 std::string("hi"), done_without_copy("Failed to copy to clipboard: no display"), false, true, false, {},
                 {}},
        StopCase{"clipboard_unavailable", std::string("hi"), std::string("unused"), {}, {}, std::string("hi"),
                 done_without_copy("Failed to initialize clipboard: no display"), false, true, false,
                 std::string("no display"), {}},
        StopCase{"clipboard_gives_up_opening", std::string("hi"), std::string("unused"), {}, {}, std::string("hi"),
                 done_without_copy(std::string("Failed to initialize clipboard: ") + kGaveUp), false, true, false,
                 std::string(kGaveUp), {}},
        StopCase{"clipboard_gives_up_writing", std::string("hi"), std::string("unused"),
                 std::string("Failed to write clipboard: ") + kGaveUp, {}, std::string("hi"),
                 done_without_copy(std::string("Failed to copy to clipboard: Failed to write clipboard: ") + kGaveUp),
                 false, true, false, {}, {}},
        // A failed save is told after the stop's end; the answer stays the text.
        StopCase{"history_failure_still_answers", std::string("hi"), std::string("unused"), {}, std::string("disk full"),
                 std::string("hi"),
                 {"Stopping recording and preparing audio...", "Transcription complete!", "Not saved to history: disk full"},
                 false, false, false, {}, {"hi"}},
        StopCase{"clipboard_and_history_failures", std::string("hi"), std::string("unused"), std::string("no display"),
                 std::string("disk full"), std::string("hi"),
                 {"Stopping recording and preparing audio...", "Could not copy to the clipboard: Failed to copy to clipboard: no display",
                  "Transcription complete!", "Not saved to history: disk full"},
                 false, false, false, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- a full disk ----

std::uint32_t u32_at(const std::vector<unsigned char>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The recordings folder on a small volume, with room for the header and a little over one
// buffer of samples: the second buffer's write runs out partway and the file cannot be
// finalised. A complete live text is delivered all the same, from the window (clipboard,
// history) and from the shortcut (clipboard), with a warning, and the file deleted as usual.
// Without a live text (none, or blank) the stop fails with the disk's text, and the file left
// behind is a whole WAV of the samples that fitted; a start on the full disk fails with its text
// and leaves nothing; with room again, the next recording works.
TEST_F(Dictation, FullDiskDeliversTheLiveTextOrFailsWithItsTextAndLeavesAWholeFile) {
  testing_support::SmallVolume volume(temp / "volume", 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  services.temp_dir = volume.path();
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  host->configs["default_mic"] = murlin::InputConfig{1, 16000, SampleFormat::I16};
  const std::uint64_t room = 3 * page;
  ASSERT_GT(room, 44 + commands::WavWriter::kBufferBytes);
  ASSERT_LT(room, 44 + 2 * commands::WavWriter::kBufferBytes);
  const std::string full = "No space left on device";

  // A recording of more than fits, on a volume holding nothing else.
  std::vector<std::int16_t> captured;
  auto record_past_the_room = [&] {
    for (const auto& left : files_in(volume.path())) fs::remove(left);
    ASSERT_TRUE(volume.leave_free(room)) << std::strerror(errno);
    ASSERT_TRUE(commands::start_recording(services));
    captured.clear();
    for (int block = 0; block < 20; ++block) {
      std::vector<std::int16_t> samples(800);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(block * 1000 + i);
      ASSERT_TRUE(host->deliver(SampleFormat::I16, samples));
      captured.insert(captured.end(), samples.begin(), samples.end());
    }
  };

  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "shortcut");
    record_past_the_room();
    ASSERT_FALSE(HasFatalFailure());
    events->clear();
    saved.clear();
    engine->live->transcript = "kept words";
    testing_support::LogCapture log("murlin::commands");
    auto stopped = window ? commands::stop_recording_command(services, saver())
                          : commands::stop_recording_within(services, commands::kStopTimeLimit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, "kept words");
    if (window) {
      EXPECT_EQ(progress_texts(*events), kDone);
    }
    EXPECT_EQ(saved, window ? std::vector<std::string>{"kept words"} : std::vector<std::string>{});
    EXPECT_EQ(events->named("history-updated").size(), window ? 1U : 0U);
    EXPECT_EQ(clipboard->copied().back(), "kept words");
    EXPECT_EQ(state_index(), 0);
    EXPECT_TRUE(engine->transcribed_files.empty());
    EXPECT_TRUE(files_in(volume.path()).empty());
    EXPECT_NE(log.text().find("[warning] Failed to finalize WAV file: " + full), std::string::npos) << log.text();
  }
  const auto copied_before = clipboard->copied();

  for (const std::optional<std::string>& live : {std::optional<std::string>(" \n"), std::optional<std::string>()}) {
    SCOPED_TRACE(live ? "blank live text" : "no live text");
    record_past_the_room();
    ASSERT_FALSE(HasFatalFailure());
    events->clear();
    saved.clear();
    engine->live->transcript = live;
    auto stopped = commands::stop_recording_command(services, saver());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Failed to finalize WAV file: " + full);
    EXPECT_EQ(progress_texts(*events), failed_with("Failed to finalize WAV file: " + full));
    EXPECT_EQ(state_index(), 0);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(clipboard->copied(), copied_before);
    EXPECT_TRUE(engine->transcribed_files.empty());
  }

  // The file stays, its header counting exactly the samples in it: those of the first buffer.
  const auto recording_file = files_in(volume.path()).at(0);
  std::ifstream in(recording_file, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::uint32_t data_bytes = commands::WavWriter::kBufferBytes;
  ASSERT_GE(bytes.size(), 44U);
  EXPECT_EQ(u32_at(bytes, 4), 36U + data_bytes);
  EXPECT_EQ(u32_at(bytes, 40), data_bytes);
  ASSERT_EQ(bytes.size(), 44U + data_bytes);
  for (std::size_t i = 0; i < data_bytes / 2; ++i) {
    ASSERT_EQ(static_cast<std::int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8)), captured[i]) << "sample " << i;
  }

  // Now the disk is full: the header of a new recording does not fit.
  ASSERT_EQ(volume.free_bytes(), 0U);
  auto refused = commands::start_recording_command(services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to create WAV writer: " + full);
  EXPECT_EQ(state_index(), 0);
  EXPECT_EQ(files_in(volume.path()), std::vector<fs::path>{recording_file});

  // Room again: a whole recording goes through.
  ASSERT_TRUE(volume.leave_free(256 * 1024));
  events->clear();
  saved.clear();
  ASSERT_TRUE(commands::start_recording_command(services));
  ASSERT_TRUE(host->deliver(SampleFormat::I16, std::vector<std::int16_t>(16000, 7)));
  engine->live->transcript = "words";
  EXPECT_EQ(commands::stop_recording_command(services, saver()), std::string("words"));
  EXPECT_EQ(progress_texts(*events), kDone);
  EXPECT_EQ(saved, std::vector<std::string>{"words"});
  EXPECT_EQ(files_in(volume.path()), std::vector<fs::path>{recording_file});
}

TEST_F(Dictation, StopWhileIdleSendsNothing) {
  auto answer = commands::stop_recording_command(services, saver());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Not recording");
  EXPECT_TRUE(events->events().empty());
}

TEST_F(Dictation, StopWhileStartIsUnderWayLeavesTheStartAlone) {
  auto guard = commands::RecordingStartGuard::acquire();
  ASSERT_TRUE(guard);
  auto answer = commands::stop_recording_command(services, saver());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Not recording");
  EXPECT_EQ(progress_texts(*events), failed_with("Not recording"));
  EXPECT_EQ(state_index(), 1);
}

TEST_F(Dictation, StopPastItsDeadlineIsAbandonedAndANewRecordingCanStart) {
  ASSERT_TRUE(commands::start_recording(services));
  const auto first_file = files_in(temp.path()).at(0);
  engine->live->block_finish = true;
  engine->live->transcript = "late text";

  auto answer = commands::stop_recording_command(services, saver(), std::chrono::milliseconds(50));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Transcription timed out after 5 minutes");
  EXPECT_EQ(progress_texts(*events), (std::vector<std::string>{"Stopping recording and preparing audio...",
                                                               "Transcription timed out after 5 minutes"}));
  EXPECT_EQ(state_index(), 0);

  // The next recording starts at once, in a file of its own.
  auto second_live = std::make_shared<fakes::FakeLive::Shared>();
  auto first_live = std::exchange(engine->live, second_live);
  ASSERT_TRUE(commands::start_recording(services));
  EXPECT_EQ(files_in(temp.path()).size(), 2U);

  // The abandoned stop finishes in the background (and then lets go of its copy of the
  // services); its text reaches neither clipboard nor history, and its file stays.
  first_live->release();
  for (int i = 0; i < 1000 && engine.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(engine.use_count(), 2);
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(clipboard->texts.empty());
  EXPECT_TRUE(fs::exists(first_file));
  engine->live->transcript = "second";
  auto second = commands::stop_recording_command(services, saver());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
}

// The stop and its caller agree once on the outcome. A slow clipboard (the real one waits for
// the main thread) and a deadline that passes during the copy: the text either reaches the
// clipboard and the caller (the stop claimed its finish before the deadline), or neither, with
// the recording's file kept. Never the time-out answer with the text copied and the file gone.
TEST_F(Dictation, StopAndItsCallerAgreeWhenTheDeadlinePassesDuringTheCopy) {
  ASSERT_TRUE(commands::start_recording(services));
  const auto file = files_in(temp.path()).at(0);
  engine->live->transcript = "late words";
  clipboard->write_time = std::chrono::milliseconds(300);
  auto answer = commands::stop_recording_command(services, saver(), std::chrono::milliseconds(100));
  // Wait until the stop has let go of its copy of the services.
  for (int i = 0; i < 1000 && engine.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(engine.use_count(), 2);
  if (answer) {
    EXPECT_EQ(*answer, "late words");
    EXPECT_EQ(clipboard->copied(), std::vector<std::string>{"late words"});
    EXPECT_EQ(saved, std::vector<std::string>{"late words"});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(progress_texts(*events), kDone);
  } else {
    EXPECT_EQ(answer.error(), "Transcription timed out after 5 minutes");
    EXPECT_TRUE(clipboard->copied().empty()) << "an abandoned stop copied its text";
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(fs::exists(file)) << "an abandoned stop deleted its file";
  }
}

// Abandoned while the whole file is being transcribed: the late text is never copied and the
// file stays.
TEST_F(Dictation, StopAbandonedDuringTheWholeFileFallbackNeverCopies) {
  ASSERT_TRUE(commands::start_recording(services));
  const auto file = files_in(temp.path()).at(0);
  engine->live->transcript = std::nullopt;
  engine->file_result = std::string("late words");
  fakes::Gate fallback;
  engine->file_hook = [&fallback] { fallback.pass(); };
  auto answer = commands::stop_recording_command(services, saver(), std::chrono::milliseconds(500));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Transcription timed out after 5 minutes");
  const bool fallback_started = fallback.wait_held();
  fallback.release();
  ASSERT_TRUE(fallback_started);
  for (int i = 0; i < 1000 && engine.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(engine.use_count(), 2);
  EXPECT_EQ(engine->transcribed_files, std::vector<fs::path>{file});
  EXPECT_TRUE(clipboard->copied().empty());
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(fs::exists(file));
}

// A blank final text says nothing about copying (the clipboard is not touched); the rest of the
// stop runs as usual, from the window and from the shortcut alike.
TEST_F(Dictation, BlankTextSaysNothingAboutCopying) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%v");
  logging::get("murlin::commands")->sinks().push_back(sink);
  ASSERT_TRUE(commands::start_recording(services));
  const auto file = files_in(temp.path()).at(0);
  engine->live->transcript = std::nullopt;
  engine->file_result = std::string("\t \n");
  auto answer = commands::stop_recording_within(services, commands::kStopTimeLimit);  // the shortcut's stop
  std::erase(logging::get("murlin::commands")->sinks(), sink);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\t \n");
  EXPECT_TRUE(clipboard->copied().empty());
  EXPECT_FALSE(fs::exists(file));
  const std::string log = lines.str();
  EXPECT_EQ(log.find("Copying to clipboard..."), std::string::npos) << log;
  EXPECT_NE(log.find("Cleaning up temp file...\nStop recording complete\nRecording stopped and transcription ready\n"),
            std::string::npos)
      << log;
}

// A lost device or a dead server arrives on the error callback: the recording keeps its state
// and the stop still answers from what was captured.
TEST_F(Dictation, StreamErrorLeavesTheRecordingToBeStopped) {
  ASSERT_TRUE(commands::start_recording(services));
  ASSERT_TRUE(host->deliver(SampleFormat::F32, std::vector<float>(160, 0.1F)));
  {
    std::lock_guard lock(host->last->mutex);
    ASSERT_TRUE(host->last->on_error);
    host->last->on_error("device no longer available");
  }
  EXPECT_EQ(state_index(), 2);
  engine->live->transcript = "captured so far";
  auto answer = commands::stop_recording(services);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "captured so far");
}

TEST_F(Dictation, DeviceChoiceFallsBackToTheFirstEnumeratedMicrophone) {
  host->default_device.reset();
  host->device_list = {{"speaker", 0, "Speaker"}, {"usb_mic", 1, "USB mic"}, {"other_mic", 2, "Other mic"}};
  host->configs["usb_mic"] = murlin::InputConfig{1, 44100, SampleFormat::I16};
  auto chosen = commands::select_input_device_and_config(*host, std::chrono::steady_clock::now());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->first.name, "usb_mic");
  EXPECT_EQ(chosen->second.sample_rate, 44100U);
}

// A shared case's text: "text", or "bytes" as hex pairs separated by spaces (bytes that are
// not UTF-8, which JSON text cannot hold).
std::string blank_case_text(const nlohmann::json& c) {
  if (!c.contains("bytes")) return c.at("text").get<std::string>();
  std::string text;
  std::istringstream pairs(c.at("bytes").get<std::string>());
  for (std::string pair; pairs >> pair;) text.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return text;
}

// One line between blank and not, for the back end and the page: both read these cases. Bytes
// that are not UTF-8 are never white space.
TEST(HasNonWhitespace, SharedBlankTextCases) {
  std::ifstream in(BLANK_TEXT_CASES);
  ASSERT_TRUE(in) << BLANK_TEXT_CASES;
  const auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 10U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(commands::has_non_whitespace(blank_case_text(c)), !c.at("blank").get<bool>());
  }
}

TEST(RecordingTempPath, KeepsThePrefixAndSecondsAndIsUnique) {
  const std::chrono::system_clock::time_point at{std::chrono::seconds(1700000000)};
  const auto a = commands::recording_temp_path("/tmp", at);
  const auto b = commands::recording_temp_path("/tmp", at);
  EXPECT_EQ(a.parent_path(), fs::path("/tmp"));
  EXPECT_EQ(a.filename().string().rfind("quenby_recording_1700000000_", 0), 0U);
  EXPECT_EQ(a.extension(), ".wav");
  EXPECT_NE(a, b);
}

}  // namespace
