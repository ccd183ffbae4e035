// The application configuration, the page's permission grant and the window-state file.
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/app_config.hpp"
#include "platform/plugin_commands.hpp"
#include "platform/window_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::parse_semantic_version;

TEST(SemanticVersion, ParsesValidAndRefusesInvalidTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
  };
  // Only the accepted rows have their numbers compared; in refused rows they are fillers. The
  // refused texts cover too few and too many parts, a leading zero, a letter, a dash with nothing
  // after it, an empty text and a major number too large for 64 bits.
  const Case cases[] = {
      {"0.4.2", true, 0, 4, 2, ""},
      {"1.10.300", true, 1, 10, 300, ""},
      {"1.0.0-rc.1+build.5", true, 1, 0, 0, "rc.1"},
      {"1.0", false, 0, 0, 0, ""},
      {"1.0.0.0", false, 0, 0, 0, ""},
      {"01.0.0", false, 0, 0, 0, ""},
      {"1.x.0", false, 0, 0, 0, ""},
      {"1.0.0-", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    // Ends the whole test on a mismatch, because the lines below read through v and need it to
    // hold a value.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    // For "1.0.0-rc.1+build.5" this expects "rc.1": neither the dash nor the build part after the
    // plus belongs to the pre-release text.
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
  }
}

// Threads made without a size get the process's default stack: made small here, so that only
// a thread asked for 8 MiB has it.
class SmallDefaultStack {
 public:
  // Changes a setting of the whole process, so the object must exist before the thread under test
  // is created. The old default is saved first for the destructor to put back.
  explicit SmallDefaultStack(std::size_t bytes) {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, bytes);
    // The call returns 0 on success and copies the attributes, so the local ones can be destroyed
    // straight after. The result is kept because a constructor cannot return it; callers ask
    // set().
    set_ = pthread_setattr_default_np(&small) == 0;
    pthread_attr_destroy(&small);
  }
  ~SmallDefaultStack() {
    // The restore reads saved_, so it has to come before saved_ is destroyed.
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  // A copy would restore the default a second time and destroy the same attributes twice.
  SmallDefaultStack(const SmallDefaultStack&) = delete;
  SmallDefaultStack& operator=(const SmallDefaultStack&) = delete;
  bool set() const { return set_; }

 private:
  pthread_attr_t saved_{};
  bool set_ = false;
};

TEST(AppConfig, IsBuiltOnTheLargeStackThread) {
  constexpr std::size_t kLarge = 8u * 1024u * 1024u;
  // With this default a thread made without a size would report about 256 KiB and fail the 8 MiB
  // check below, even on a system whose usual default is 8 MiB.
  SmallDefaultStack small(256u * 1024u);
  ASSERT_TRUE(small.set());
  // Starts as the calling thread, so the check that the builder ran elsewhere fails if the builder
  // never runs or runs right here.
  pthread_t built_on = pthread_self();
  std::size_t stack_size = 0;
  // The builder writes to this test's locals by reference; they are read only after wait() has
  // handed back the result.
  auto config = platform::PendingAppConfig::start([&] {
                  built_on = pthread_self();
                  pthread_attr_t attributes;
                  // Asks for the attributes of the running thread, not the defaults. If the call
                  // fails, stack_size stays 0 and the size check fails.
                  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                    pthread_attr_getstacksize(&attributes, &stack_size);
                    pthread_attr_destroy(&attributes);
                  }
                  return platform::build_app_config();
                }).wait();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_FALSE(pthread_equal(built_on, pthread_self()));
  EXPECT_GE(stack_size, kLarge);
  EXPECT_EQ(config->product_name, "Murlin");
  EXPECT_EQ(config->main_binary_name, "murlin");
  EXPECT_EQ(config->version_text, "0.4.2");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.title, "Murlin");
  EXPECT_EQ(config->window.width, 600);
  EXPECT_EQ(config->window.height, 700);
  EXPECT_EQ(config->window.content, "index.html");
  ASSERT_NE(config->assets, nullptr);
  EXPECT_TRUE(config->assets->contains("/index.html"));
  EXPECT_EQ(config->default_window_icon.width, 32);
  // 4096 bytes fit 32 by 32 pixels at four bytes each; likewise the tray image's 1048576 bytes fit
  // 512 by 512.
  EXPECT_EQ(config->default_window_icon.pixels.size(), 4096u);
  EXPECT_EQ(config->tray_image.width, 512);
  EXPECT_EQ(config->tray_image.pixels.size(), 1048576u);
}

TEST(PluginAccess, FollowsTheGrant) {
  auto config = platform::build_app_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* name;
    const char* label;
    bool local;
    bool allowed;
    bool supported;
  };
  // Allowed and supported are separate answers: "plugin:menu|new" is granted but not supported,
  // while "plugin:window|is_focused" is supported yet refused to the window "other" or to a page
  // that is not local. The capital W row shows that names are matched by case.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true, true},
      {"plugin:event|unlisten", "main", true, true, true},
      {"plugin:window|is_focused", "main", true, true, true},
      {"plugin:window|is_visible", "main", true, true, true},
      {"plugin:notification|is_permission_granted", "main", true, true, true},
      {"plugin:notification|request_permission", "main", true, true, true},
      {"plugin:notification|notify", "main", true, true, true},
      {"plugin:clipboard-manager|write_text", "main", true, true, true},
      {"plugin:dialog|open", "main", true, true, true},
      {"plugin:menu|new", "main", true, true, false},
      {"plugin:window|title", "main", true, true, false},
      {"plugin:window|set_size", "main", true, false, false},
      {"plugin:dialog|save", "main", true, false, false},
      {"plugin:dialog|ask", "main", true, false, false},
      {"plugin:clipboard-manager|read_text", "main", true, false, false},
      {"plugin:autostart|enable", "main", true, false, false},
      {"plugin:store|set", "main", true, false, false},
      {"plugin:Window|is_focused", "main", true, false, false},
      {"plugin:window|is_focused", "other", true, false, true},
      {"plugin:window|is_focused", "main", false, false, true},
  };
  for (const auto& c : cases) {
    auto access = platform::check_plugin_access(*config, c.name, c.label, c.local);
    EXPECT_EQ(access.has_value(), c.allowed) << c.name << " " << c.label << " " << c.local;
    if (!access) {
      EXPECT_EQ(access.error(), std::string(c.name) + " not allowed");
    }
    // Support depends on the name alone, so it is checked for refused rows too.
    EXPECT_EQ(platform::is_supported_plugin_command(c.name), c.supported) << c.name;
  }
}

// Reads the raw bytes for an exact comparison. A file that cannot be opened gives an empty string,
// the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the old content. The temporary stream closes at the end of the statement, so the text
// is in the file before the next call reads it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(WindowState, RoundTripKeepsOtherWindows) {
  testing_support::TempDir dir;
  // The "config" folder is not made here: loading must cope with its absence, and the first save
  // has to create it.
  const auto file = dir / "config" / platform::kWindowStateFileName;
  EXPECT_FALSE(platform::load_window_geometry(file, "main").has_value());

  platform::WindowGeometry geometry{640, 480, 10, -20, true, false};
  // Saved first, so that saving "main" afterwards has an existing entry to preserve. Its position
  // is left unset.
  ASSERT_TRUE(platform::save_window_geometry(file, "other", {300, 200, {}, {}, false, true}));
  ASSERT_TRUE(platform::save_window_geometry(file, "main", geometry));

  auto main = platform::load_window_geometry(file, "main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->width, 640);
  EXPECT_EQ(main->height, 480);
  EXPECT_EQ(main->x, 10);
  EXPECT_EQ(main->y, -20);
  EXPECT_TRUE(main->maximized);
  EXPECT_FALSE(main->fullscreen);
  auto other = platform::load_window_geometry(file, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->width, 300);
  // An unset position must come back unset, not as 0, which would be a real place on the screen.
  EXPECT_FALSE(other->x.has_value());
  EXPECT_TRUE(other->fullscreen);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()), 1);
}

TEST(WindowState, MalformedFilesAndEntriesAreIgnored) {
  testing_support::TempDir dir;
  const auto file = dir / platform::kWindowStateFileName;
  // In order: no JSON, broken JSON, a root that is not an object, an entry that is not an object,
  // a missing width, a width given as text, a zero width, a height too large for 32 bits and a
  // negative width.
  const char* texts[] = {
      "",
      "{",
      "[]",
      R"({"main": 5})",
      R"({"main": {"height": 700}})",
      R"({"main": {"width": "600", "height": 700}})",
      R"({"main": {"width": 0, "height": 700}})",
      R"({"main": {"width": 600, "height": 99999999999}})",
      R"({"main": {"width": -600, "height": 700}})",
  };
  for (const char* text : texts) {
    write_file(file, text);
    EXPECT_FALSE(platform::load_window_geometry(file, "main").has_value()) << text;
  }
  // The size and the position are judged apart, but x and y stand or fall together: the bad x also
  // discards the valid y of 3, while the width of 800 is kept.
  write_file(file, R"({"main": {"width": 800, "height": 500, "x": "left", "y": 3}})");
  auto partial = platform::load_window_geometry(file, "main");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->width, 800);
  EXPECT_FALSE(partial->x.has_value());
  EXPECT_FALSE(partial->y.has_value());
}

// The writer: nothing while changes keep coming, one write of the latest once they stop, on a
// thread of its own; a flush writes at once and waits.
TEST(WindowState, WriterWritesTheLatestOnceStillOffTheCallingThread) {
  // Guards writes, which the writer's thread fills while this one counts. Both are declared before
  // the writer and so outlive it, as its callback refers to them.
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, int>> writes;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return writes.size();
  };
  platform::WindowStateWriter writer([&](const platform::WindowGeometry& g) -> Status {
    std::lock_guard lock(mutex);
    writes.emplace_back(std::this_thread::get_id(), g.width);
    return {};
  });
  // Sends widths 101 to 106 with 20 ms between them. The zero count afterwards holds only if the
  // writer's quiet time is longer than those gaps.
  for (int i = 1; i <= 6; ++i) {
    writer.changed({100 + i, 100, {}, {}, false, false});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count(), 0u);
  // Polls for up to 3 seconds (300 times 10 ms) and leaves as soon as a write shows up, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 300 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(writes[0].second, 106);
  EXPECT_NE(writes[0].first, std::this_thread::get_id());

  writer.changed({200, 100, {}, {}, false, false});
  // The count is read straight after without any polling, so the flush must have finished the
  // write of 200 before returning.
  writer.flush();
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(writes[1].second, 200);
  writer.flush();  // nothing new: no write
  EXPECT_EQ(count(), 2u);
}

// Numbers beyond 2^63 are read as unsigned by the JSON parser: they must be refused, not
// wrapped round into a plausible negative position or size.
TEST(WindowState, OutOfRangeNumbersAreRefusedNotWrapped) {
  testing_support::TempDir dir;
  const auto file = dir / platform::kWindowStateFileName;
  struct Case {
    const char* text;
    bool entry_kept;  // size valid: the entry loads, without the position
  };
  // Wrapped to signed 64 bits, 18446744073709551615 would become -1 and 18446744073709550616 would
  // become -1000. The 1e3 row is in range but written as a floating-point number, which is refused
  // as well.
  const Case cases[] = {
      {R"({"main": {"width": 600, "height": 700, "x": 18446744073709551615, "y": 3}})", true},
      {R"({"main": {"width": 600, "height": 700, "x": 5, "y": 18446744073709550616}})", true},
      {R"({"main": {"width": 600, "height": 700, "x": 9223372036854775808, "y": 3}})", true},
      {R"({"main": {"width": 600, "height": 700, "x": 1e3, "y": 3}})", true},
      {R"({"main": {"width": 18446744073709551615, "height": 700}})", false},
      {R"({"main": {"width": 600, "height": 18446744073709551016}})", false},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto loaded = platform::load_window_geometry(file, "main");
    ASSERT_EQ(loaded.has_value(), c.entry_kept) << c.text;
    if (!loaded) continue;
    EXPECT_EQ(loaded->width, 600) << c.text;
    // Only one coordinate is bad in these rows, yet both must be dropped, so a window is not
    // placed by half a position.
    EXPECT_FALSE(loaded->x.has_value()) << c.text << " x=" << loaded->x.value_or(0);
    EXPECT_FALSE(loaded->y.has_value()) << c.text << " y=" << loaded->y.value_or(0);
  }
}

TEST(WindowState, FailedWriteLeavesTheOldFile) {
  testing_support::TempDir dir;
  const auto file = dir / platform::kWindowStateFileName;
  ASSERT_TRUE(platform::save_window_geometry(file, "main", {600, 700, 1, 2, false, false}));
  const std::string before = read_file(file);
  // A folder in the way of the rename makes the write fail after the temporary file is made.
  const auto blocked = dir / "blocked";
  // A file cannot be renamed over a folder, and the "inside" folder keeps this one from being
  // empty.
  std::filesystem::create_directories(blocked / platform::kWindowStateFileName / "inside");
  EXPECT_FALSE(platform::save_window_geometry(blocked / platform::kWindowStateFileName, "main",
                                              {1, 1, {}, {}, false, false}));
  // The one entry left is the blocking folder itself, so the temporary file was removed after the
  // failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked),
                          std::filesystem::directory_iterator()), 1);
  // A write into a folder that cannot exist fails and leaves the existing file alone.
  write_file(dir / "plainfile", "x");
  // "plainfile" is a regular file, so no folder of that name can be made to hold the state file.
  EXPECT_FALSE(platform::save_window_geometry(dir / "plainfile" / "state.json", "main",
                                              {1, 1, {}, {}, false, false}));
  EXPECT_EQ(read_file(file), before);
}

}  // namespace
