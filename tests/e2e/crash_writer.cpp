// A small process that writes one kept file with the app's own store code, for the crash
// tests (crash_test.cpp kills it with SIGKILL at random moments):
//
//   crash_writer settings FOLDER VALUE      settings.json, the three flags = VALUE's bits
//   crash_writer hotkey FOLDER COMBO        hotkey.json
//   crash_writer window-state FOLDER WIDTH  the window state, WIDTH x 700
//   crash_writer history DATABASE COUNT     COUNT saves in a burst; prints "saved ID TEXT" for
//                                           each save that answered
// Prints "writing" (flushed) just before it writes; exits 0 when the write answered.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "history/history_store.hpp"
#include "hotkeys/storage.hpp"
#include "platform/window_state.hpp"
#include "settings/settings_store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view mode = argv[1];
  const std::filesystem::path where = argv[2];
  const std::string value = argv[3];
  auto writing = [] {
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
  };
  Status done;
  if (mode == "settings") {
    const int bits = std::atoi(value.c_str());
    settings::StoredSettings stored{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    writing();
    done = settings_store::save_settings(where / settings_store::kSettingsFileName, stored);
  } else if (mode == "hotkey") {
    hotkeys::FileHotkeyStorage storage(where / hotkeys::kHotkeyFileName);
    writing();
    done = storage.save(value);
  } else if (mode == "window-state") {
    platform::WindowGeometry geometry;
    geometry.width = std::atoi(value.c_str());
    geometry.height = 700;
    geometry.x = 10;
    geometry.y = 20;
    writing();
    done = platform::save_window_geometry(where / platform::kWindowStateFileName, "main", geometry);
  } else if (mode == "history") {
    auto store = history::HistoryStore::open(where);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    writing();
    const int count = std::atoi(value.c_str());
    for (int i = 0; i < count; ++i) {
      const std::string text = "entry " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 50), 'x');
      auto saved = store->save_entry(text, history::HistorySource::microphone());
      if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
      }
      std::printf("saved %lld %s\n", static_cast<long long>(saved->id), text.c_str());
      std::fflush(stdout);
    }
  } else {
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
