// Kill -9 during writes of the kept files: a writer process (crash_writer, the app's own store
// code) is killed at a random moment of its write, 200 times per file, with the writers'
// mid-write pause on (MURLIN_TEST_WRITE_PAUSE_MS). Afterwards each file parses and holds the old
// or the new content, and the start-up clean-up removes every temporary file left behind
// (and nothing else). History: kill -9 during a burst of saves; the database passes
// `PRAGMA integrity_check` and holds every save that answered.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/kept_files.hpp"
#include "hotkeys/storage.hpp"
#include "platform/window_state.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kept_files;

// A running crash_writer whose standard output is read line by line.
class Writer {
 public:
  Writer(const std::vector<std::string>& args, int pause_ms) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("MURLIN_TEST_WRITE_PAUSE_MS=", 0) != 0) env_text.emplace_back(*e);
    if (pause_ms > 0) env_text.push_back("MURLIN_TEST_WRITE_PAUSE_MS=" + std::to_string(pause_ms));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{CRASH_WRITER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CRASH_WRITER, &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Writer() {
    if (pid_ > 0) kill_now();
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next line of output without its line feed; empty at the end.
  std::string line() {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

std::vector<fs::path> temporary_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') found.push_back(entry.path());
  }
  return found;
}

struct FileCase {
  const char* mode;
  const char* file_name;
  std::vector<std::string> values;  // written in turn
  // The value a complete file holds, or "" when it does not parse.
  std::string (*read)(const fs::path& file);
};

class KillDuringWrite : public ::testing::TestWithParam<FileCase> {};

TEST_P(KillDuringWrite, LeavesTheOldOrTheNewFileAndTheStartRemovesTheRest) {
  const FileCase& c = GetParam();
  testing_support::TempDir dir("murlin-crash");
  const fs::path folder = dir.path();
  const fs::path file = folder / c.file_name;
  // A first complete write.
  {
    Writer first({c.mode, folder.string(), c.values[0]}, 0);
    ASSERT_EQ(first.wait(), 0);
  }
  ASSERT_EQ(c.read(file), c.values[0]);
  std::mt19937 random(12345);
  std::string current = c.values[0];
  int killed_mid_write = 0;
  constexpr int kPauseMs = 8;
  for (int run = 0; run < 200; ++run) {
    const std::string next = c.values[static_cast<std::size_t>(run + 1) % c.values.size()];
    Writer writer({c.mode, folder.string(), next}, kPauseMs);
    ASSERT_EQ(writer.line(), "writing");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (kPauseMs * 2000)));
    writer.kill_now();
    const std::string now = c.read(file);
    ASSERT_TRUE(now == current || now == next) << "run " << run << ": the file holds '" << now << "' (old '" << current
                                               << "', new '" << next << "'):\n" << read_file(file);
    if (now == current && !temporary_files(folder).empty()) ++killed_mid_write;
    current = now;
  }
  // The kills fell inside writes (else this test shows nothing).
  EXPECT_GT(killed_mid_write, 0);
  EXPECT_FALSE(temporary_files(folder).empty());
  // What the start-up clean-up must leave: another program's file and a link of our name.
  std::ofstream(folder / ".other.json.abc123") << "x";
  fs::create_symlink(folder / c.file_name, folder / ("." + std::string(c.file_name) + ".lnk123"));
  const std::vector<std::string_view> names{settings_store::kSettingsFileName, hotkeys::kHotkeyFileName,
                                            platform::kWindowStateFileName};
  settings_store::remove_stale_temporary_files(folder, names);
  const auto left = temporary_files(folder);
  EXPECT_EQ(left.size(), 2U);
  EXPECT_TRUE(fs::exists(folder / ".other.json.abc123"));
  EXPECT_TRUE(fs::is_symlink(folder / ("." + std::string(c.file_name) + ".lnk123")));
  EXPECT_EQ(c.read(file), current);
}

INSTANTIATE_TEST_SUITE_P(
    KeptFiles, KillDuringWrite,
    ::testing::Values(FileCase{"settings", settings_store::kSettingsFileName, {"5", "2", "7", "0"}, read_settings},
                      FileCase{"hotkey", hotkeys::kHotkeyFileName, {"CTRL+SPACE", "CTRL+ALT+M", "SUPER+SHIFT+F5"}, read_hotkey},
                      FileCase{"window-state", platform::kWindowStateFileName, {"600", "1024", "777"}, read_window_state}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

TEST(KillDuringHistorySaves, EveryAnsweredSaveIsKeptAndTheDatabaseIsSound) {
  testing_support::TempDir dir("murlin-crash-history");
  const fs::path database = dir.path() / "transcription_history.db";
  std::map<long long, std::string> answered;
  std::mt19937 random(777);
  for (int run = 0; run < 20; ++run) {
    Writer writer({"history", database.string(), "100000"}, 0);
    ASSERT_EQ(writer.line(), "writing");
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 80);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < stop_at) {
      std::string line = writer.line();
      if (line.empty()) break;
      lines.push_back(std::move(line));
    }
    writer.kill_now();
    for (const auto& line : lines) {
      long long id = 0;
      int offset = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "saved %lld %n", &id, &offset), 1) << line;
      answered[id] = line.substr(static_cast<std::size_t>(offset));
    }
  }
  ASSERT_GT(answered.size(), 20U);

  // Opened for writing, as the next start of the app opens it: a kill inside a transaction
  // leaves a hot journal, which only a connection that may write rolls back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM transcription_history WHERE id = ?", -1, &select, nullptr), SQLITE_OK);
  std::size_t missing = 0;
  for (const auto& [id, text] : answered) {
    sqlite3_reset(select);
    sqlite3_bind_int64(select, 1, id);
    if (sqlite3_step(select) != SQLITE_ROW || reinterpret_cast<const char*>(sqlite3_column_text(select, 0)) != text) ++missing;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  EXPECT_EQ(missing, 0U) << "of " << answered.size() << " answered saves";
}

}  // namespace
