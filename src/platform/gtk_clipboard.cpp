#include "platform/gtk_clipboard.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/main_thread.hpp"

namespace platform {

namespace {

Result<::GtkClipboard*> default_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail("no clipboard");
  return clipboard;
}

// Runs `work` on the main thread: at once when already there, else posted, waiting a few seconds
// (`timed_out` is the answer when the main loop does not run it in time).
Status on_main(std::function<Status()> work, std::string_view timed_out) {
  if (on_main_thread()) return work();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  post_to_main_thread([done, work = std::move(work)] { done->set_value(work()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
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
  return on_main([] { return open_clipboard_on_main_thread(); }, "the main loop did not answer");
}

Status GtkClipboard::write_text(std::string_view text) {
  return on_main([owned = std::string(text)] { return write_clipboard_text_on_main_thread(owned); },
                 "Failed to write clipboard: the main loop did not answer");
}

}  // namespace platform
