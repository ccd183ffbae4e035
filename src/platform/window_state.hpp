#pragma once
// The window-state service: each window's size, place, maximised and full-screen state,
// kept in ".window-state.json" in the application configuration folder across runs.
#include <filesystem>
#include <optional>
#include <string>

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
// temporary file in the same folder, flushed, then renamed over the old one.
Status save_window_geometry(const std::filesystem::path& file, const std::string& label,
                            const WindowGeometry& geometry);

}  // namespace platform
