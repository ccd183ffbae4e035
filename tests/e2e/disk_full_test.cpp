// The kept files on a full disk: the settings file, the shortcut file and the window-state
// file live on a small tmpfs that the test runs out of space. A write with no room at all, and
// one that runs out partway through its content, each fail with the writer's error text, leave
// the previous file byte for byte and no temporary file; once there is room the same process
// writes the new content.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/kept_files.hpp"
#include "hotkeys/storage.hpp"
#include "platform/window_state.hpp"
#include "settings/settings_store.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kept_files;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// A member the format keeps across rewrites, long enough that a rewrite spans several pages.
const std::string kPadding(12000, 'p');

struct KeptFile {
  const char* name;
  const char* file_name;
  std::string start;  // the file the test starts from
  // Writes a value with the app's own store code.
  Status (*write)(const fs::path& file, const std::string& value);
  // The value a complete file holds; "" when it does not parse.
  std::string (*read)(const fs::path& file);
  std::string old_value;
  std::string new_value;
  std::string long_value;  // a value whose file spans several pages
  std::string error;       // the error on a full disk (a regular expression: temporary names vary)
};

void PrintTo(const KeptFile& c, std::ostream* os) { *os << c.name; }

Status write_settings(const fs::path& file, const std::string& value) {
  const int bits = std::stoi(value);
  return settings_store::save_settings(file, settings::StoredSettings{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
}

Status write_hotkey(const fs::path& file, const std::string& value) { return hotkeys::FileHotkeyStorage(file).save(value); }

Status write_window_state(const fs::path& file, const std::string& value) {
  return platform::save_window_geometry(file, "main", platform::WindowGeometry{std::stoi(value), 700, 10, 20, false, false});
}

class FullDisk : public ::testing::TestWithParam<KeptFile> {};

TEST_P(FullDisk, WriteFailsWithItsTextAndLeavesTheOldFileWhole) {
  const KeptFile& c = GetParam();
  testing_support::TempDir dir("murlin-disk-full");
  testing_support::SmallVolume volume(dir / "volume", 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  const fs::path folder = volume.path() / "config";
  const fs::path file = folder / c.file_name;
  fs::create_directories(folder);
  std::ofstream(file, std::ios::binary) << c.start;
  ASSERT_EQ(c.read(file), c.old_value);

  struct Attempt {
    const char* what;
    std::uint64_t room;
    const std::string& value;
  };
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const Attempt& attempt : {Attempt{"no room at all", 0, c.new_value},
                                 Attempt{"room for part of the file", static_cast<std::uint64_t>(page), c.long_value}}) {
    SCOPED_TRACE(attempt.what);
    ASSERT_TRUE(volume.leave_free(attempt.room)) << std::strerror(errno);
    ASSERT_EQ(volume.free_bytes(), attempt.room);
    auto written = c.write(file, attempt.value);
    ASSERT_FALSE(written) << "a write on a full disk reported success";
    EXPECT_THAT(written.error(), ::testing::MatchesRegex(c.error));
    EXPECT_EQ(read_file(file), c.start);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.file_name});
  }

  ASSERT_TRUE(volume.leave_free(256 * 1024)) << std::strerror(errno);
  for (const std::string& value : {c.new_value, c.long_value}) {
    auto written = c.write(file, value);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(c.read(file), value);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.file_name});
  }
}

const std::string kNoSpace = ": No space left on device";

INSTANTIATE_TEST_SUITE_P(
    KeptFiles, FullDisk,
    ::testing::Values(
        // Other keys of the settings file are kept on every rewrite.
        KeptFile{"settings", settings_store::kSettingsFileName,
                 R"({"app_settings": {"autostartEnabled": false, "notificationsSilenced": true, "onboardingCompleted": false},)"
                 R"( "padding": ")" + kPadding + R"("})",
                 write_settings, read_settings, "2", "5", "7",
                 R"(Settings save failed: Unable to write .*/\.settings\.json\.[A-Za-z0-9]{6})" + kNoSpace},
        KeptFile{"hotkey", hotkeys::kHotkeyFileName, "{\n  \"combo\": \"CTRL+Space\"\n}", write_hotkey, read_hotkey,
                 "CTRL+Space", "CTRL+ALT+KeyM", "CTRL+" + std::string(12000, 'K'),
                 R"(Failed to persist hotkey config .*/config/hotkey\.json)" + kNoSpace},
        // Other windows' entries are kept on every rewrite.
        KeptFile{"window_state", platform::kWindowStateFileName,
                 R"({"main": {"width": 600, "height": 700, "maximized": false, "fullscreen": false},)"
                 R"( ")" + kPadding + R"(": {"width": 1, "height": 1}})",
                 write_window_state, read_window_state, "600", "1024", "777",
                 R"(Unable to write .*/\.\.window-state\.json\.[A-Za-z0-9]{6})" + kNoSpace}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
