#pragma once
// The system clipboard through GTK. Callable from any thread: on the main thread the text is
// written at once; from another thread the write is posted to the main thread and the caller
// waits (at most a few seconds) for its result.
#include "seams/clipboard.hpp"

namespace platform {

class GtkClipboard final : public murlin::Clipboard {
 public:
  Status open() override;
  Status write_text(std::string_view text) override;
};

// Main thread only: whether the CLIPBOARD selection of the default display can be reached.
Status open_clipboard_on_main_thread();

// Main thread only: puts text on the CLIPBOARD selection.
Status write_clipboard_text_on_main_thread(std::string_view text);

}  // namespace platform
