#pragma once
// A pause in the middle of writing a kept file, for crash tests only: with the environment
// variable MURLIN_TEST_WRITE_PAUSE_MS set to a number of milliseconds (at most 10 000), each
// atomic file write sleeps that long after writing the first half of its content, so a test can
// kill the process mid-write. Unset (every normal run), it does nothing.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace murlin {

inline void pause_mid_write_for_tests() {
  static const long pause_ms = [] {
    const char* text = std::getenv("MURLIN_TEST_WRITE_PAUSE_MS");
    if (text == nullptr) return 0L;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 && value <= 10000 ? value : 0L;
  }();
  if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

}  // namespace murlin
