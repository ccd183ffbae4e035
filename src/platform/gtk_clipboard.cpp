#include "platform/gtk_clipboard.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/main_thread.hpp"
#include "runtime/task_pool.hpp"

namespace platform {

namespace {

Result<::GtkClipboard*> default_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail("no clipboard");
  return clipboard;
}

// Work posted to the main thread, and the one decision between it and its waiter: the main
// thread claims "running" before it starts the work, the waiter claims "given up" when its
// time is over; whoever comes first wins. So work given up on never runs, and a waiter whose
// work has started waits for its answer (a moment: the work is a call into GTK).
struct PostedWork {
  static constexpr int kPending = 0, kRunning = 1, kGivenUp = 2;
  bool claim(int outcome) {
    int expected = kPending;
    return state.compare_exchange_strong(expected, outcome);
  }
  std::atomic<int> state{kPending};
  std::promise<Status> done;
};

// Runs `work` on the main thread: at once when already there, else posted, waiting at most
// `limit` (`timed_out` is the answer when the main loop does not start it in time).
Status on_main(std::function<Status()> work, std::chrono::milliseconds limit, std::string_view timed_out) {
  if (on_main_thread()) return work();
  auto posted = std::make_shared<PostedWork>();
  auto result = posted->done.get_future();
  post_to_main_thread([posted, work = std::move(work)] {
    if (!posted->claim(PostedWork::kRunning)) return;  // given up on: never runs
    try {
      posted->done.set_value(work());
    } catch (...) {
      posted->done.set_value(fail("{}", runtime::describe_current_exception()));
    }
  });
  if (result.wait_for(limit) != std::future_status::ready && posted->claim(PostedWork::kGivenUp)) {
    return fail(std::string(timed_out));
  }
  return result.get();
}

}  // namespace

Status open_clipboard_on_main_thread() {
  auto clipboard = default_clipboard();
  if (!clipboard) return std::unexpected(clipboard.error());
  return {};
}

Status write_clipboard_text_on_main_thread(std::string_view text) {
  auto clipboard = default_clipboard();
  if (!clipboard) return fail("Failed to write clipboard: {}", clipboard.error());
  gtk_clipboard_set_text(*clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

Status GtkClipboard::open() {
  return on_main([] { return open_clipboard_on_main_thread(); }, answer_limit_, "the main loop did not answer");
}

Status GtkClipboard::write_text(std::string_view text) {
  return on_main([owned = std::string(text)] { return write_clipboard_text_on_main_thread(owned); }, answer_limit_,
                 "Failed to write clipboard: the main loop did not answer");
}

}  // namespace platform
