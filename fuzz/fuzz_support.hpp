#pragma once
// Shared pieces of the fuzz targets: a private work folder for the process, writing an input
// to a file there, and a failure that stops the fuzzer with a message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz_support {

// A folder of this process's own in /dev/shm (else $TMPDIR, else /tmp), created on first use and
// removed at exit. Standard output (where our log lines go) is sent to /dev/null on first use.
const std::filesystem::path& work_dir();

// Writes `data` to `path`, replacing it; aborts when the write fails.
void write_file(const std::filesystem::path& path, std::string_view data);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken invariant on stderr and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(std::string_view what);

}  // namespace fuzz_support

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz_support::fail("check failed: " #condition); \
  } while (false)
