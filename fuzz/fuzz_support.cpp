/*
 * Gives a fuzz target its scratch folder and its way to stop: the first work_dir() call silences
 * standard output and creates the folder, later calls return the same path, and failures end in
 * fail().
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace fuzz_support {

namespace {

std::filesystem::path make_work_dir() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  // Memory-backed when possible: the code under test flushes its files to disk (fsync), which
  // would otherwise dominate the time of every input.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // A writable /dev/shm wins even over a set TMPDIR.
  if (::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
  std::string pattern = base + "/murlin-fuzz-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create the work folder");
  return pattern;
}

struct WorkDir {
  std::filesystem::path path = make_work_dir();
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a late write error still shows in the check below.
  out.close();
  if (!out) fail("cannot write the input file");
}

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace fuzz_support
