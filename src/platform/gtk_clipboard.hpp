#pragma once
// The system clipboard through GTK. Callable from any thread: on the main thread the text is
// written at once; from another thread the write is posted to the main thread and the caller
// waits (at most a few seconds) for its result. A write the caller has given up on never
// happens: the text does not land on the clipboard later.
#include <chrono>

#include "seams/clipboard.hpp"

namespace platform {

// How long a caller off the main thread waits for the main loop to take up its request.
inline constexpr std::chrono::milliseconds kClipboardAnswerLimit = std::chrono::seconds(5);

class GtkClipboard final : public murlin::Clipboard {
 public:
  explicit GtkClipboard(std::chrono::milliseconds answer_limit = kClipboardAnswerLimit) : answer_limit_(answer_limit) {}
  Status open() override;
  Status write_text(std::string_view text) override;

 private:
  std::chrono::milliseconds answer_limit_;
};

// Main thread only: whether the CLIPBOARD selection of the default display can be reached.
Status open_clipboard_on_main_thread();

// Main thread only: puts text on the CLIPBOARD selection.
Status write_clipboard_text_on_main_thread(std::string_view text);

}  // namespace platform
