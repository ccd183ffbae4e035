/*
 * Loads and saves window geometry as one JSON object keyed by window label, and delays the saves
 * on a background thread. The load and save functions work on the file directly, while
 * WindowStateWriter knows nothing of files and calls the write function it was given. Its callers
 * only store the newest geometry under the mutex; run() picks it up, writes it without the lock
 * and advances a counter that flush() waits on.
 */
#include "platform/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "settings/settings_store.hpp"

namespace platform {
namespace {

constexpr int kMaxSide = 32767;

std::optional<nlohmann::json> read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Answers nothing for a missing key, a value out of range or a number that is not an integer:
// 800.0 is held as a float and refused.
std::optional<int> int_field(const nlohmann::json& entry, const char* key, int low, int high) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // A number above the signed 64-bit range is held unsigned; read as signed it would wrap.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    // A negative `low` must not be cast: -32767 would become a huge unsigned number and refuse a
    // plain 100. An unsigned value is above any negative bound anyway.
    if (value > static_cast<std::uint64_t>(high) || (low > 0 && value < static_cast<std::uint64_t>(low))) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  auto value = it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file,
                                                   const std::string& label) {
  auto root = read_json(file);
  if (!root) return std::nullopt;
  auto it = root->find(label);
  if (it == root->end() || !it->is_object()) return std::nullopt;
  const auto& entry = *it;
  WindowGeometry geometry;
  auto width = int_field(entry, "width", 1, kMaxSide);
  auto height = int_field(entry, "height", 1, kMaxSide);
  if (!width || !height) return std::nullopt;
  geometry.width = *width;
  geometry.height = *height;
  geometry.x = int_field(entry, "x", -kMaxSide, kMaxSide);
  geometry.y = int_field(entry, "y", -kMaxSide, kMaxSide);
  // A position counts only as a pair: x = 10 with y = 40000 leaves both empty, while the size is
  // still used.
  if (!geometry.x || !geometry.y) geometry.x = geometry.y = std::nullopt;
  if (auto m = entry.find("maximized"); m != entry.end() && m->is_boolean()) {
    geometry.maximized = m->get<bool>();
  }
  if (auto f = entry.find("fullscreen"); f != entry.end() && f->is_boolean()) {
    geometry.fullscreen = f->get<bool>();
  }
  return geometry;
}

Status save_window_geometry(const std::filesystem::path& file, const std::string& label,
                            const WindowGeometry& geometry) {
  // A missing or unparsable file counts as an empty object, so the result then holds this label
  // alone.
  nlohmann::json root = read_json(file).value_or(nlohmann::json::object());
  nlohmann::json entry = {{"width", geometry.width}, {"height", geometry.height}};
  if (geometry.x && geometry.y) {
    entry["x"] = *geometry.x;
    entry["y"] = *geometry.y;
  }
  entry["maximized"] = geometry.maximized;
  entry["fullscreen"] = geometry.fullscreen;
  root[label] = std::move(entry);
  return settings_store::write_file_atomically(file, root.dump(2) + "\n");
}

// The thread starts in the initialiser list. `thread_` is declared last in the class, so the
// mutex, conditions and counters that run() uses are already built.
WindowStateWriter::WindowStateWriter(Write write, std::chrono::milliseconds quiet)
    : write_(std::move(write)), quiet_(quiet), thread_([this] { run(); }) {}

// If the flush times out, run() still writes a pending change before it obeys `stopping_`, and
// join waits for that write.
WindowStateWriter::~WindowStateWriter() {
  flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Each call replaces the pending geometry and restarts the wait. With a quiet time of 1000 ms,
// changes at 0, 400 and 900 ms give one write at about 1900 ms.
void WindowStateWriter::changed(const WindowGeometry& geometry) {
  {
    std::lock_guard lock(mutex_);
    pending_ = geometry;
    due_ = std::chrono::steady_clock::now() + quiet_;
    ++changes_;
  }
  wake_.notify_all();
}

// The target is fixed on entry, so changes made during the wait do not prolong it. A timeout is
// not reported to the caller.
void WindowStateWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = changes_;
  if (finished_ >= target) return;
  urgent_ = true;
  wake_.notify_all();
  written_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void WindowStateWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!pending_) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    // After each wake the loop checks everything again, so a newer change that moved `due_` simply
    // leads to another wait.
    if (!urgent_ && !stopping_ && std::chrono::steady_clock::now() < due_) {
      wake_.wait_until(lock, due_);
      continue;
    }
    WindowGeometry geometry = *pending_;
    pending_.reset();
    urgent_ = false;
    // Read together with the pending geometry under the lock. If change 5 arrives while change 4
    // is being written, only 4 is marked finished and a flush for 5 keeps waiting.
    const std::uint64_t covered = changes_;
    lock.unlock();
    Status saved = fail("no writer");
    try {
      // An exception that left the thread function would end the whole process, so it becomes a
      // logged failure.
      saved = write_(geometry);
    } catch (const std::exception& e) {
      saved = fail("{}", e.what());
    }
    if (!saved) logging::get("murlin")->warn("Failed to save the window state: {}", saved.error());
    lock.lock();
    // Advances after a failed write too, so flush() does not wait out its limit on a change that
    // was given up.
    finished_ = covered;
    written_.notify_all();
  }
}

}  // namespace platform
