/*
 * Checks the autostart entry as a desktop would read it: the Exec value must decode to the program
 * path it was built from, and desktop-file-validate must accept the text. The entry is then
 * followed on disk through enabling, disabling and hiding. The last tests put a folder or a file
 * in the way, so that reads and switches fail, and trace such a failure up to the settings
 * answers.
 */
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/autostart_xdg.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Reads an Exec value back the way a desktop environment does: string escapes first, then the
// field codes, then the quoting of the single argument.
std::string decode_exec(const std::string& value) {
  // The passes undo the layers in a fixed order, so one backslash in the path can arrive as four:
  // this pass leaves two and the quoting pass below leaves one.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::string codes;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    codes += unescaped[i];
    // Skipping the second sign turns 50%% into 50%; a lone % and the letter after it stay as they
    // are.
    if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
  }
  if (codes.size() < 2 || codes.front() != '"') return codes;
  std::string arg;
  for (std::size_t i = 1; i + 1 < codes.size(); ++i) {
    // The bound keeps the closing quote from being taken as an escaped character and added to the
    // argument.
    if (codes[i] == '\\' && i + 2 < codes.size()) ++i;
    arg += codes[i];
  }
  return arg;
}

std::string exec_line(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) return line.substr(5);
  return {};
}

// Gives -1 when the command did not exit normally; a shell that cannot find the command exits with
// 127, so a missing validator fails the test too.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AutostartEntry, ExecSurvivesAwkwardPathsAndPassesTheValidator) {
  TempDir dir;
  const char* paths[] = {
      "/opt/murlin/bin/murlin",
      "/home/user/My Apps/100% murlin/murlin",
      "/home/o'neil/\"quoted\" $HOME `x` back\\slash/murlin",
  };
  for (const char* program : paths) {
    std::string text = platform::autostart_entry_text("Murlin", program);
    EXPECT_EQ(decode_exec(exec_line(text)), program) << text;
    auto file = dir / "io.murlin.Murlin.desktop";
    std::ofstream(file) << text;
    EXPECT_EQ(run("desktop-file-validate '" + file.string() + "' >/dev/null 2>&1"), 0) << text;
  }
  EXPECT_EQ(platform::desktop_exec_value("/usr/bin/murlin"), "/usr/bin/murlin");
  EXPECT_EQ(platform::desktop_exec_value("/a b/50%/m"), "\"/a b/50%%/m\"");
}

TEST(XdgAutostart, EnableDisableAndHiddenEntries) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  auto file = platform::XdgAutostart::entry_file_for("io.murlin.Murlin");
  EXPECT_EQ(file, dir / "autostart" / "io.murlin.Murlin.desktop");

  platform::XdgAutostart autostart(file, "/opt/My Apps/murlin", "Murlin");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";

  for (const char* hiding : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The stream makes no folders, so this needs the autostart folder to outlast disable().
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Murlin\nExec=/x\n" << hiding << "\n";
    EXPECT_EQ(autostart.is_enabled(), false) << hiding;
  }
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true) << "enabling replaces a hidden entry";
}

TEST(XdgAutostart, RelativeConfigHomeIsIgnored) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(platform::XdgAutostart::entry_file_for("a.b"), dir / ".config" / "autostart" / "a.b.desktop");
}

TEST(XdgAutostart, UnreadableEntryIsAnError) {
  TempDir dir;
  auto file = dir / "x.desktop";
  // A folder that is not empty can be neither read as an entry nor removed like a file.
  std::filesystem::create_directories(file / "inside");
  platform::XdgAutostart autostart(file, "/usr/bin/murlin", "Murlin");
  // Tests the result itself, not the bool in it: the query must fail here, whereas a missing entry
  // is a successful false.
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_FALSE(autostart.disable());
}

// A file where the autostart folder should be: the entry's state cannot be read and every
// switch is refused. Ticking the box shows the refusal and leaves the box clear, and so does
// every later answer, while the wish stays stored for the next start.
TEST(XdgAutostart, ARefusedSwitchUnderAFileIsNotShownAsMade) {
  TempDir dir;
  std::ofstream(dir / "autostart") << "not a folder";
  platform::XdgAutostart autostart(dir / "autostart" / "io.murlin.Murlin.desktop", "/usr/bin/murlin", "Murlin");
  settings::SettingsState state;
  const settings::SettingsContext context{dir / "settings.json", autostart, [] { return std::optional<std::string>(); }};
  // With the desktop's state unreadable, the answers below fall back to the state last applied,
  // which this refused switch leaves off.
  ASSERT_FALSE(settings::apply_autostart(autostart, state, false));  // the start's switch
  ASSERT_FALSE(autostart.is_enabled());

  auto ticked = settings::update_settings(context, state, {true, std::nullopt, std::nullopt});
  ASSERT_TRUE(ticked) << ticked.error();
  EXPECT_TRUE(ticked->autostart_error);
  EXPECT_FALSE(ticked->autostart_enabled);
  auto silenced = settings::update_settings(context, state, {std::nullopt, true, std::nullopt});
  ASSERT_TRUE(silenced) << silenced.error();
  EXPECT_FALSE(silenced->autostart_error);
  EXPECT_FALSE(silenced->autostart_enabled);
  EXPECT_FALSE(settings::get_settings(context, state).autostart_enabled);
  EXPECT_FALSE(settings::get_autostart_status(context, state));
  // Both wishes are stored: the refused tick from the first update and the silencing from the
  // second.
  EXPECT_EQ(settings_store::load_settings(context.file), (settings::StoredSettings{true, true, false}));
}

}  // namespace
