// Start-up of the whole application (configuration, single instance, window, set-up step,
// background tasks): the time from process start to the page's first answered command, and
// the memory of the application's processes (this one and its web-view processes) a little
// after that. Re-runs itself inside a throw-away desktop session.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/run.hpp"

namespace {

// Seconds since this process started, from the kernel's start time of the process.
double seconds_since_process_start() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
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
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

long long rollup_kb(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

FILE* figures = nullptr;

void measure_and_exit(double first_answer) {
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page and the warm-up settle
  long long rss = 0, pss = 0;
  const auto tree = process_tree(getpid());
  for (int pid : tree) {
    rss += rollup_kb(pid, "Rss:");
    pss += rollup_kb(pid, "Pss:");
  }
  fmt::print(figures, "bench startup_first_command_answered: {:.0f} ms\n", first_answer * 1000.0);
  fmt::print(figures, "bench startup_processes: {} processes\n", tree.size());
  fmt::print(figures, "bench startup_memory_rss: {:.1f} MB\n", static_cast<double>(rss) / 1024.0);
  fmt::print(figures, "bench startup_memory_pss: {:.1f} MB\n", static_cast<double>(pss) / 1024.0);
  std::fflush(figures);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MURLIN_BENCH_IN_SESSION") == nullptr) {
    const std::string session = std::string(MURLIN_SOURCE_DIR) + "/scripts/desktop-session";
    setenv("MURLIN_BENCH_IN_SESSION", "1", 1);
    execl(session.c_str(), session.c_str(), argv[0], static_cast<char*>(nullptr));
    std::perror("startup_bench: cannot start the desktop session");
    return 1;
  }
  // The figures go to the real standard output; the application's log lines go nowhere.
  std::fflush(stdout);
  figures = fdopen(dup(STDOUT_FILENO), "w");
  int null_fd = open("/dev/null", O_WRONLY);
  if (figures == nullptr || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::fprintf(stderr, "startup_bench: the page answered no command within 60 s\n");
    std::_Exit(1);
  }).detach();

  static std::atomic<bool> seen{false};
  app::run_application(argc, argv, app::RunHooks{[](const std::string&) {
    if (seen.exchange(true)) return;
    const double at = seconds_since_process_start();
    std::thread(measure_and_exit, at).detach();
  }});
}
