#pragma once
// The whole life of the process: builds the configuration (on a thread with an 8 MiB stack,
// while the single instance is claimed and GTK starts; a later launch hands over and exits 0
// before any of our own set-up), creates the window, and serves the main loop until the
// application ends; the set-up step runs as the main loop starts, while the page loads (a
// command of the page that came first would run it first). A start that fails exits with
// status 101 and a report on standard error; when the set-up step could not use a file of the
// user's (the history database), an error dialog naming it is shown first, and the start ends
// once the user has closed it. Never returns.
#include <functional>
#include <string>

namespace app {

struct RunHooks {
  // Called after each command of the page has been answered (from the answering thread).
  std::function<void(const std::string& command)> on_answer;
};

[[noreturn]] int run_application(int argc, char** argv, RunHooks hooks = {});

}  // namespace app
