// The window-state file fed any bytes: a geometry is either refused or holds exactly the
// numbers the file gives, within their ranges; saving it back and loading gives it again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "platform/window_state.hpp"

namespace {

constexpr int kMaxSide = 32767;

// True when the file's value at `key` is exactly the integer `value`.
bool holds_exactly(const nlohmann::json& entry, const char* key, int value) {
  const auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (it->is_number_unsigned()) return value >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(value);
  if (it->is_number_integer()) return it->get<std::int64_t>() == value;
  return false;
}

bool same(const platform::WindowGeometry& a, const platform::WindowGeometry& b) {
  return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.maximized == b.maximized &&
         a.fullscreen == b.fullscreen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const auto file = fuzz_support::work_dir() / platform::kWindowStateFileName;
  fuzz_support::write_file(file, input);
  const auto geometry = platform::load_window_geometry(file, "main");
  if (!geometry) return 0;

  const auto root = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(root.is_object() && root.contains("main"));
  const auto& entry = root["main"];
  FUZZ_CHECK(geometry->width >= 1 && geometry->width <= kMaxSide && holds_exactly(entry, "width", geometry->width));
  FUZZ_CHECK(geometry->height >= 1 && geometry->height <= kMaxSide && holds_exactly(entry, "height", geometry->height));
  FUZZ_CHECK(geometry->x.has_value() == geometry->y.has_value());
  if (geometry->x) {
    FUZZ_CHECK(*geometry->x >= -kMaxSide && *geometry->x <= kMaxSide && holds_exactly(entry, "x", *geometry->x));
    FUZZ_CHECK(*geometry->y >= -kMaxSide && *geometry->y <= kMaxSide && holds_exactly(entry, "y", *geometry->y));
  }

  // Another window's entry is saved beside it; both read back as they were.
  platform::WindowGeometry other{.width = 640, .height = 480, .x = -5, .y = 7, .maximized = true};
  FUZZ_CHECK(platform::save_window_geometry(file, "other", other).has_value());
  const auto again = platform::load_window_geometry(file, "main");
  FUZZ_CHECK(again && same(*again, *geometry));
  const auto other_again = platform::load_window_geometry(file, "other");
  FUZZ_CHECK(other_again && same(*other_again, other));
  return 0;
}
