#include "platform/gtk_clipboard.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/main_thread.hpp"

namespace platform {

Status write_clipboard_text_on_main_thread(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("Failed to write clipboard: no display");
  ::GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail("Failed to write clipboard: no clipboard");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

Status GtkClipboard::write_text(std::string_view text) {
  if (on_main_thread()) return write_clipboard_text_on_main_thread(text);
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  post_to_main_thread([done, owned = std::string(text)] {
    done->set_value(write_clipboard_text_on_main_thread(owned));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return fail("Failed to write clipboard: the main loop did not answer");
  }
  return result.get();
}

}  // namespace platform
