// Start-up of the window with the embedded interface: time from process start to the first
// command of the page answered, and the memory of this process and its web-view processes
// once the page has settled. Re-runs itself inside a throw-away desktop session when there is
// no display.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "platform/app_config.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since this process started, from the kernel's start time of the process.
double seconds_since_process_start() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself hold spaces or ")", so parsing starts
  // after the last ")". Skipping two characters lands on field 3, the state.
  auto close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Numbering follows proc(5), where field 22 is the start time in clock ticks since boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  // Both values count from boot, so their difference is the process's age: 12345 ticks at 100 per
  // second is 123.45 s, and an uptime of 125.00 s gives 1.55 s.
  return uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process and every process below it.
std::set<int> process_tree(int root) {
  std::map<int, int> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    // A process can end between the listing and the read, which leaves the text empty; it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  std::set<int> tree{root};
  // The map is ordered by pid, not by ancestry, so a child with a lower pid than its parent is
  // missed in the first pass and picked up in a later one. The loop stops after a pass that adds
  // nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// kB of a field of /proc/PID/smaps_rollup ("Rss:", "Pss:").
long long rollup_kb(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 matches only at the start of the line. atoll then skips the padding
    // and stops before the "kB" unit.
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  // A process that has gone or cannot be read adds nothing to the sums.
  return 0;
}

int run_in_session(char** argv) {
  const std::string session = std::string(MURLIN_SOURCE_DIR) + "/scripts/desktop-session";
  // The variable must be set before execl, because the new program inherits it and main uses it to
  // avoid starting another session. execl returns only on failure.
  setenv("MURLIN_BENCH_IN_SESSION", "1", 1);
  execl(session.c_str(), session.c_str(), argv[0], static_cast<char*>(nullptr));
  std::perror("page_startup_bench: cannot start the desktop session");
  return 1;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("MURLIN_BENCH_IN_SESSION") == nullptr) return run_in_session(argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "page_startup_bench: no display\n");
    return 1;
  }
  platform::mark_main_thread();
  const double gtk_ready = seconds_since_process_start();
  auto config = platform::build_app_config_on_large_stack();
  if (!config) {
    std::fprintf(stderr, "page_startup_bench: %s\n", config.error().c_str());
    return 1;
  }

  const double config_ready = seconds_since_process_start();
  double first_answer = -1;
  int commands = 0;
  platform::WindowOptions options;
  options.on_command = [&](std::string name, nlohmann::json, platform::Reply reply) {
    // The clock is read before the reply goes out, and only for the first command. Every command
    // gets an error reply, since no real handlers exist here.
    if (first_answer < 0) first_answer = seconds_since_process_start();
    ++commands;
    reply(fail("Command {} not found", name));
  };
  auto window = platform::MainWindow::create(*config, std::move(options));
  if (!window) {
    std::fprintf(stderr, "page_startup_bench: %s\n", window.error().c_str());
    return 1;
  }
  const double window_created = seconds_since_process_start();
  // The iterations do not block, so the deadline is checked even when no event arrives; the 1 ms
  // sleep keeps the loop from spinning.
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (first_answer < 0 && Clock::now() < limit) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  if (first_answer < 0) {
    std::fprintf(stderr, "page_startup_bench: the page sent no command\n");
    return 1;
  }
  // Let the page settle before measuring memory.
  const auto settle = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < settle) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);

  long long rss = 0, pss = 0;
  const auto tree = process_tree(getpid());
  for (int pid : tree) {
    // Rss counts a shared page in full for each process, while Pss splits it among its users, so
    // only the Pss sum avoids double counting.
    rss += rollup_kb(pid, "Rss:");
    pss += rollup_kb(pid, "Pss:");
  }
  // Each time is measured from process start, not from the previous stage; subtract neighbours to
  // get a stage's own cost.
  fmt::print("bench page_gtk_ready: {:.0f} ms\n", gtk_ready * 1000.0);
  fmt::print("bench page_config_built: {:.0f} ms\n", config_ready * 1000.0);
  fmt::print("bench page_window_created: {:.0f} ms\n", window_created * 1000.0);
  fmt::print("bench page_first_command_answered: {:.0f} ms\n", first_answer * 1000.0);
  fmt::print("bench page_processes: {} processes\n", tree.size());
  fmt::print("bench page_memory_pss: {:.1f} MB\n", static_cast<double>(pss) / 1024.0);
  fmt::print("bench page_memory_rss: {:.1f} MB\n", static_cast<double>(rss) / 1024.0);
  return 0;
}
