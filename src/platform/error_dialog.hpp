#pragma once
// An error dialog on the desktop, for a failure the user must see before the application ends.
#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace platform {

// Shows a modal error dialog (title, message, and a detail line below it) over `parent` (may be
// null) and returns at once; `on_closed` runs on the main thread once the user has closed it
// (its button, Escape, or the window's close). Main thread only, with a display.
void show_error_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                       const std::string& detail, std::function<void()> on_closed);

}  // namespace platform
