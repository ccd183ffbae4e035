// The GTK clipboard written from a worker thread, as the dictation stop and the import do (run
// inside scripts/desktop-session): a write the main loop takes up in time lands; one whose
// waiter gave up (the loop was blocked past the limit) never lands, not even once the loop runs;
// and a dictation whose copy gives up still delivers its text.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "../commands/fakes.hpp"
#include "commands/dictation.hpp"
#include "hotkeys/hotkey_thread.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs the main loop for a while.
void run_loop_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Writes `text` from a worker thread while the main loop runs, and answers the writer's result.
Status write_while_the_loop_runs(platform::GtkClipboard& clipboard, const std::string& text) {
  Status written = fail("not run");
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    written = clipboard.write_text(text);
    finished = true;
  });
  while (!finished) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  return written;
}

TEST(GtkClipboardFromAWorker, AWriteGivenUpOnNeverLands) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/desktop-session";
  platform::mark_main_thread();
  platform::GtkClipboard clipboard;  // the usual limit
  platform::GtkClipboard impatient(std::chrono::milliseconds(200));

  ASSERT_EQ(write_while_the_loop_runs(clipboard, "the user's text"), Status{});
  ASSERT_EQ(clipboard_text(), "the user's text");

  // The main loop is blocked (this thread, its owner, waits for the writer) past the limit.
  Status late = fail("not run");
  std::thread([&] { late = impatient.write_text("late text"); }).join();
  EXPECT_EQ(late, Status(fail("Failed to write clipboard: the main loop did not answer")));
  // Released: the loop now runs whatever was posted to it.
  run_loop_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboard_text(), "the user's text");

  // The next write the loop takes up in time lands as usual.
  ASSERT_EQ(write_while_the_loop_runs(impatient, "next text"), Status{});
  EXPECT_EQ(clipboard_text(), "next text");
}

// The main loop is busy (blocked here) when a dictation stops: the copy gives up, and the text
// reaches the window's answer and history and the shortcut's "stop-recording" all the same, with
// the failure told before "Transcription complete!".
TEST(GtkClipboardFromAWorker, AStopWhoseCopyGivesUpStillDeliversItsText) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside scripts/desktop-session";
  platform::mark_main_thread();
  testing_support::TempDir temp("murlin-clipboard-stop");
  auto engine = std::make_shared<fakes::FakeEngine>();
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  commands::DictationServices services{std::make_shared<fakes::FakeAudioHost>(), engine,
                                       std::make_shared<platform::GtkClipboard>(std::chrono::milliseconds(200)), events,
                                       temp.path()};
  const std::string told = "Could not copy to the clipboard: Failed to initialize clipboard: the main loop did not answer";
  const std::vector<std::string> progress{"Stopping recording and preparing audio...", told, "Transcription complete!"};
  auto progress_texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : events->named("transcription-progress")) out.push_back(e.payload.get<std::string>());
    return out;
  };

  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "shortcut");
    events->clear();
    engine->live->transcript = window ? "window words" : "shortcut words";
    ASSERT_TRUE(commands::start_recording(services));
    std::vector<std::string> saved;
    Result<std::string> answer = fail("not run");
    // The stop runs on its own thread while this one, the main loop's owner, waits for it.
    std::thread([&] {
      if (window) {
        answer = commands::stop_recording_command(services, [&](std::string_view text) -> Status {
          saved.emplace_back(text);
          return {};
        });
      } else {
        hotkeys::handle_stop_recording(hotkeys::dictation_actions(services), *events, commands::kStopTimeLimit);
      }
    }).join();
    EXPECT_EQ(progress_texts(), progress);
    if (window) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "window words");
      EXPECT_EQ(saved, std::vector<std::string>{"window words"});
    } else {
      ASSERT_EQ(events->named("stop-recording").size(), 1U);
      EXPECT_EQ(events->named("stop-recording")[0].payload, "shortcut words");
      EXPECT_TRUE(events->named("recording-error").empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));  // the recording is deleted as usual
  }
  run_loop_for(std::chrono::milliseconds(100));
}

}  // namespace
