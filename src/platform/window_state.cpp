#include "platform/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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

std::optional<int> int_field(const nlohmann::json& entry, const char* key, int low, int high) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<long long>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

Status write_atomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("Failed to create {}: {}", file.parent_path().string(), ec.message());
  std::string temp = file.string() + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return fail("Failed to write {}: {}", file.string(), std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("Failed to write {}: {}", file.string(), why);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail("Failed to write {}: {}", file.string(), why);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail("Failed to write {}: {}", file.string(), why);
  }
  return {};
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
  nlohmann::json root = read_json(file).value_or(nlohmann::json::object());
  nlohmann::json entry = {{"width", geometry.width}, {"height", geometry.height}};
  if (geometry.x && geometry.y) {
    entry["x"] = *geometry.x;
    entry["y"] = *geometry.y;
  }
  entry["maximized"] = geometry.maximized;
  entry["fullscreen"] = geometry.fullscreen;
  root[label] = std::move(entry);
  return write_atomically(file, root.dump(2) + "\n");
}

}  // namespace platform
