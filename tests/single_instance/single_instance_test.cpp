/*
 * Runs the instance probe as separate processes and checks what each one prints and leaves on
 * disk. The runtime folder setting is changed before a probe starts and reaches it through the
 * environment, so probes of one test meet in one temporary folder. A primary lives until its
 * standard input closes, which lets a test hold it open while later launches hand over. Folder
 * rules are also checked in this process through private_folder.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Must equal the id the probe claims, because the tests look for a folder of this name.
constexpr const char* kAppId = "io.murlin.InstanceTest";

// One run of the probe program, with pipes on its standard input and output.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    int in[2], out[2];
    // Without O_CLOEXEC a later probe would inherit the write end of this one's standard input,
    // and closing it here would no longer end this probe. The dup2 copies made in the child do not
    // carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = INSTANCE_PROBE;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, reading stdout_ reports end of file once the probe has
    // gone.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // finish() and kill_hard() set pid_ to -1 after reaping, so a process id the system may have
  // reused is not signalled.
  ~Probe() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The next line of output, or "" after `timeout_ms`.
  std::string line(int timeout_ms = 5000) {
    // One deadline covers the whole call, so output arriving in pieces does not extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{stdout_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[256];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes standard input (a primary then ends) and answers the exit status.
  int finish() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A probe ended by a signal gives -1, which no exit status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGKILL cannot be caught, so the probe gets no chance to remove its socket.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Bytes read past the returned line; one read may bring "primary" and a "launch:" line together.
  std::string buffer_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir runtime_dir{"murlin-run"};
  // Declared after runtime_dir, whose path it reads, and therefore destroyed before it.
  ScopedEnv env{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
  void SetUp() override { ::chmod(runtime_dir.path().c_str(), 0700); }
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverAndExitsZero) {
  Probe first({});
  // Waiting for this line makes sure the claim is settled before the second launch starts.
  ASSERT_EQ(first.line(), "primary");
  Probe second({"--minimized", "two words"});
  EXPECT_EQ(second.line(), "handed over");
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(first.line(), "launch: --minimized two words in /work/dir");

  struct stat st {};
  ASSERT_EQ(::stat((runtime_dir / kAppId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime_dir / kAppId / "instance.sock")) << "the primary removes its socket";
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsTakenOver) {
  {
    Probe crashed({});
    ASSERT_EQ(crashed.line(), "primary");
    crashed.kill_hard();
  }
  // Without the leftover file the takeover below would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(runtime_dir / kAppId / "instance.sock"));
  Probe next({});
  EXPECT_EQ(next.line(), "primary");
  Probe later({"x"});
  EXPECT_EQ(later.line(), "handed over");
  EXPECT_EQ(next.line(), "launch: x in /work/dir");
}

TEST_F(SingleInstanceTest, SixSimultaneousLaunchesGiveOnePrimary) {
  std::vector<std::unique_ptr<Probe>> probes;
  // All six start before any output is read, so they really compete. The vector keeps the primary
  // alive until the end; if it quit early, a late starter could become a second primary.
  for (int i = 0; i < 6; ++i) probes.push_back(std::make_unique<Probe>(std::vector<std::string>{std::to_string(i)}));
  int primaries = 0, handed = 0;
  for (auto& p : probes) {
    std::string l = p->line();
    if (l == "primary") ++primaries;
    else if (l == "handed over") ++handed;
    else ADD_FAILURE() << "unexpected: " << l;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, 5);
}

TEST_F(SingleInstanceTest, UnsafeOrUnusableFoldersRunUnguarded) {
  // Open to other users.
  std::filesystem::create_directory(runtime_dir / kAppId);
  ::chmod((runtime_dir / kAppId).c_str(), 0777);
  EXPECT_FALSE(platform::SingleInstance::private_folder(kAppId));
  Probe open_folder({});
  EXPECT_TRUE(open_folder.line().starts_with("unguarded: ")) << "an unsafe folder is not used";
  EXPECT_EQ(open_folder.finish(), 0);
  std::filesystem::remove(runtime_dir / kAppId);

  // A symbolic link in place of the folder.
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), runtime_dir / kAppId);
  EXPECT_FALSE(platform::SingleInstance::private_folder(kAppId));
  std::filesystem::remove(runtime_dir / kAppId);

  // A socket path longer than a Unix socket address allows.
  auto deep = runtime_dir / std::string(100, 'd');
  // The 100-character name plus "/io.murlin.InstanceTest" is 123 characters, already beyond the
  // 108 bytes Linux gives a socket path.
  std::filesystem::create_directory(deep);
  ScopedEnv long_env("XDG_RUNTIME_DIR", deep.c_str());
  auto too_long = platform::SingleInstance::private_folder(kAppId);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("too long"), std::string::npos);
}

TEST(SingleInstanceFallback, WithoutRuntimeDirUsesAPrivateTmpFolder) {
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto folder = platform::SingleInstance::private_folder("io.murlin.FallbackTest");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, std::filesystem::path("/tmp") / ("io.murlin.FallbackTest-" + std::to_string(::getuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // This folder lies in /tmp outside any TempDir, so the test removes it itself.
  std::filesystem::remove_all(*folder);
}

}  // namespace
