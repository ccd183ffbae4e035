#pragma once
// The window-state service: each window's size, place, maximised and full-screen state,
// kept in ".window-state.json" in the application configuration folder across runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace platform {

struct WindowGeometry {
  int width = 0;  // logical pixels of the window's content, when not maximised
  int height = 0;
  std::optional<int> x;  // position, when known
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;
};

inline constexpr const char* kWindowStateFileName = ".window-state.json";

// The saved geometry of window `label`, or nothing when the file is missing, unreadable or the
// entry is malformed (a size outside 1..32767 counts as malformed).
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file,
                                                   const std::string& label);

// Replaces the entry of `label`, keeping the other windows' entries. Written atomically: a
// temporary file in the same folder, flushed, renamed over the old one, then the folder flushed.
Status save_window_geometry(const std::filesystem::path& file, const std::string& label,
                            const WindowGeometry& geometry);

// Writes the geometry of one window off the calling thread: a change is written once the
// window has been still for `quiet` (no newer change), and `flush` writes the latest change
// at once and waits for it (close and quit). Failures are logged. Thread-safe.
class WindowStateWriter {
 public:
  using Write = std::function<Status(const WindowGeometry&)>;
  static constexpr std::chrono::milliseconds kQuiet{1000};

  WindowStateWriter(Write write, std::chrono::milliseconds quiet = kQuiet);
  // Flushes, then stops the writing thread.
  ~WindowStateWriter();
  WindowStateWriter(const WindowStateWriter&) = delete;
  WindowStateWriter& operator=(const WindowStateWriter&) = delete;

  void changed(const WindowGeometry& geometry);
  // Writes a change not yet written and waits until it is on disk (at most `limit`).
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(3));

 private:
  void run();

  Write write_;
  std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::optional<WindowGeometry> pending_;
  std::chrono::steady_clock::time_point due_{};
  bool urgent_ = false;
  bool stopping_ = false;
  std::uint64_t changes_ = 0;   // changes handed in
  std::uint64_t finished_ = 0;  // changes written (or given up)
  std::thread thread_;
};

}  // namespace platform
