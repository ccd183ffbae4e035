#pragma once
// Running work on the GLib main loop (the GTK/WebKit thread) from any thread.
#include <functional>

namespace platform {

// Records the calling thread as the main thread. Call once from main(), before the loop runs.
void mark_main_thread();

// True on the thread recorded by mark_main_thread().
bool on_main_thread();

// Queues fn to run on the main loop at default priority and returns at once; never waits.
// Exceptions escaping fn are caught and logged.
void post_to_main_thread(std::function<void()> fn);

}  // namespace platform
