// Start-up of the whole application (configuration, single instance, window, set-up step,
// background tasks): the time from process start to the page's first answered command, beside
// the same time for a bare GTK window whose WebKitGTK page makes one round trip through a
// script message handler (bare_webview, the floor of this architecture), and the memory of
// the application's processes (the application and its web-view processes) a little after
// its first answer.
//
// Re-runs itself inside a throw-away desktop session. There it starts the application (this
// program with --app) and the bare view in turn, alternating which goes first, and waits for
// each start's processes to end before the next. Each keeps its own XDG folders from start to
// start, as a user's do: one unmeasured start of each (a first start) comes before the measured
// ones (later starts). A start's time runs from just before its fork to the
// answer (both CLOCK_MONOTONIC). The figures are medians; the ratio is the median of the
// ratios of the pairs started back to back (the machine may be busy with other work).
//
//   startup_bench [--runs N] [--verbose]      N measured pairs (default 7); --verbose writes
//                                             each start's time to standard error
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/run.hpp"

namespace {

constexpr int kResultFd = 3;  // where a started program writes its figures

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// This process and every process below it.
std::set<int> process_tree(int root) {
  std::map<int, int> parent_of;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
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

// ---- The application, started by the runner -------------------------------------------------

void measure_memory_and_exit() {
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page and the warm-up settle
  long long rss = 0, pss = 0;
  const auto tree = process_tree(getpid());
  for (int pid : tree) {
    rss += rollup_kb(pid, "Rss:");
    pss += rollup_kb(pid, "Pss:");
  }
  dprintf(kResultFd, "processes %zu\nrss %lld\npss %lld\n", tree.size(), rss, pss);
  std::_Exit(0);
}

int run_app(int argc, char** argv) {
  fcntl(kResultFd, F_SETFD, FD_CLOEXEC);  // not inherited by the web processes
  // The application's log lines go nowhere.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::fprintf(stderr, "startup_bench: the page answered no command within 60 s\n");
    std::_Exit(1);
  }).detach();
  static const bool measure_memory = std::getenv("MURLIN_BENCH_MEMORY") != nullptr;
  static std::atomic<bool> seen{false};
  // The application reads no argument of ours: it starts as it would from a launcher.
  argv[1] = argv[0];
  return app::run_application(argc - 1, argv + 1, app::RunHooks{[](const std::string&) {
    if (seen.exchange(true)) return;
    dprintf(kResultFd, "answer %lld\n", monotonic_ns());
    if (!measure_memory) std::_Exit(0);
    std::thread(measure_memory_and_exit).detach();
  }});
}

// ---- The runner, inside the desktop session -------------------------------------------------

enum class Role { app, bare };

struct Start {
  double seconds = 0;
  std::map<std::string, long long> figures;  // processes, rss, pss (KB) when asked for
};

// Waits for every process left below this one (the web processes of a start that ended),
// killing what is still there after 10 s.
void reap_descendants() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD) return;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      for (int left : process_tree(getpid()))
        if (left != getpid()) kill(left, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<Start> start_once(Role role, const std::filesystem::path& folder, bool measure_memory) {
  for (const char* sub : {"config", "data", "cache"}) std::filesystem::create_directories(folder / sub);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const long long started = monotonic_ns();
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    dup2(fds[1], kResultFd);  // dup2 clears close-on-exec
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("MURLIN_BENCH_RESULT_FD", std::to_string(kResultFd).c_str(), 1);
    if (measure_memory) setenv("MURLIN_BENCH_MEMORY", "1", 1);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    if (role == Role::app) {
      execl("/proc/self/exe", "startup_bench", "--app", static_cast<char*>(nullptr));
    } else {
      execl(MURLIN_BARE_WEBVIEW, "bare_webview", static_cast<char*>(nullptr));
    }
    std::_Exit(127);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  reap_descendants();

  Start start;
  std::optional<long long> answered;
  std::istringstream lines(text);
  std::string key;
  long long value = 0;
  while (lines >> key >> value) {
    if (key == "answer") {
      answered = value;
    } else {
      start.figures[key] = value;
    }
  }
  if (!answered) {
    std::fprintf(stderr, "startup_bench: the %s start gave no answer (status %d)\n",
                 role == Role::app ? "application's" : "bare view's", status);
    return std::nullopt;
  }
  start.seconds = static_cast<double>(*answered - started) / 1e9;
  return start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int run_pairs(FILE* figures, int pairs, bool verbose) {
  // Web processes of an ended start become ours, so that we can wait for them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const char* session = std::getenv("MURLIN_SESSION_DIR");
  const std::filesystem::path root = session != nullptr ? session : std::filesystem::temp_directory_path();
  std::vector<double> app_times, bare_times, ratios;
  std::map<std::string, long long> memory;
  for (int pair = -1; pair < pairs; ++pair) {  // pair -1 warms the session up and is not counted
    const bool app_first = pair % 2 == 0;
    std::optional<Start> app_start, bare_start;
    for (int i = 0; i < 2; ++i) {
      const Role role = (i == 0) == app_first ? Role::app : Role::bare;
      const bool measure_memory = role == Role::app && pair == 0;
      auto start = start_once(role, root / (role == Role::app ? "app" : "bare"), measure_memory);
      if (!start) return 1;
      if (verbose)
        std::fprintf(stderr, "startup_bench: pair %d %s %.0f ms\n", pair, role == Role::app ? "app " : "bare",
                     start->seconds * 1000.0);
      (role == Role::app ? app_start : bare_start) = std::move(start);
    }
    if (pair < 0) continue;
    app_times.push_back(app_start->seconds);
    bare_times.push_back(bare_start->seconds);
    ratios.push_back(app_start->seconds / bare_start->seconds);
    if (!app_start->figures.empty()) memory = app_start->figures;
  }
  fmt::print(figures, "bench startup_first_command_answered: {:.0f} ms\n", median(app_times) * 1000.0);
  fmt::print(figures, "bench startup_bare_webview_answered: {:.0f} ms\n", median(bare_times) * 1000.0);
  fmt::print(figures, "bench startup_first_command: ratio {:.2f} vs bare_webview\n", median(ratios));
  fmt::print(figures, "bench startup_processes: {} processes\n", memory["processes"]);
  fmt::print(figures, "bench startup_memory_rss: {:.1f} MB\n", static_cast<double>(memory["rss"]) / 1024.0);
  fmt::print(figures, "bench startup_memory_pss: {:.1f} MB\n", static_cast<double>(memory["pss"]) / 1024.0);
  std::fflush(figures);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--app") return run_app(argc, argv);

  int pairs = 7;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: startup_bench [--runs N] [--verbose]\n");
      return 2;
    }
  }

  if (std::getenv("MURLIN_BENCH_IN_SESSION") == nullptr) {
    // Only the figures reach standard output; the session's own chatter goes to standard error.
    const int figures_fd = dup(STDOUT_FILENO);
    if (figures_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    setenv("MURLIN_BENCH_FIGURES_FD", std::to_string(figures_fd).c_str(), 1);
    setenv("MURLIN_BENCH_IN_SESSION", "1", 1);
    const std::string session = std::string(MURLIN_SOURCE_DIR) + "/scripts/desktop-session";
    std::vector<char*> args{const_cast<char*>(session.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(session.c_str(), args.data());
    std::perror("startup_bench: cannot start the desktop session");
    return 1;
  }
  const char* figures_fd = std::getenv("MURLIN_BENCH_FIGURES_FD");
  FILE* figures = fdopen(figures_fd != nullptr ? std::atoi(figures_fd) : dup(STDOUT_FILENO), "w");
  if (figures == nullptr) return 1;
  fcntl(fileno(figures), F_SETFD, FD_CLOEXEC);
  return run_pairs(figures, pairs, verbose);
}
