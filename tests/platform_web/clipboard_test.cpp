// The GTK clipboard written from a worker thread, as the dictation stop and the import do (run
// inside scripts/desktop-session): a write the main loop takes up in time lands; one whose
// waiter gave up (the loop was blocked past the limit) never lands, not even once the loop runs.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"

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

}  // namespace
