// The error-report mail reaches the desktop's default mail client and file manager. Fake
// handlers are registered in a private XDG data folder (.desktop files) and made the defaults
// in a private mimeapps.list; each records the link it was started with. GIO reads these
// folders at first use, so the environment is set before anything touches GIO.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "platform/opener_gio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Waits for a handler (a separate process) to record its argument.
std::string wait_for_record(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// A handler named `id` for `mime_type` that appends its argument to `record`.
void register_handler(const fs::path& data_home, const std::string& id, const std::string& mime_type,
                      const fs::path& record) {
  fs::path script = data_home / (id + ".sh");
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(data_home / "applications" / (id + ".desktop"),
             "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + script.string() +
                 " %u\nMimeType=" + mime_type + ";\nNoDisplay=true\n");
}

TEST(MailHandler, ReceivesTheReportLinkAndTheFileManagerTheLogFolder) {
  TempDir dir("murlin-mail");
  const fs::path data_home = dir / "data", config_home = dir / "config";
  const fs::path mail_record = dir / "mail.txt", folder_record = dir / "folder.txt";
  register_handler(data_home, "murlin-test-mail", "x-scheme-handler/mailto", mail_record);
  register_handler(data_home, "murlin-test-files", "inode/directory", folder_record);
  write_file(config_home / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/mailto=murlin-test-mail.desktop\n"
             "inode/directory=murlin-test-files.desktop\n");
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv data("XDG_DATA_HOME", data_home.c_str());
  ScopedEnv config("XDG_CONFIG_HOME", config_home.c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "no-system-apps").c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murlin-test-bus");

  logging::LogFolders folders;
  folders.log_dir = dir / "Log Folder é&";
  platform::GioOpener opener;
  auto mail = logging::open_support_email_with_log(opener, folders);
  ASSERT_TRUE(mail.has_value()) << mail.error();

  const fs::path log_path = folders.log_dir / "Murlin.log";
  EXPECT_EQ(logging::current_log_path(), log_path);
  EXPECT_EQ(wait_for_record(mail_record), logging::support_mail_link(log_path) + "\n");
  // GIO hands a local folder to its handler as a plain path.
  EXPECT_EQ(wait_for_record(folder_record), folders.log_dir.string() + "\n");
}

TEST(MailHandler, MissingMailClientIsReported) {
  TempDir dir("murlin-mail");
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "no-system-apps").c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murlin-test-bus");

  logging::LogFolders folders;
  folders.log_dir = dir / "logs";
  platform::GioOpener opener;
  auto mail = logging::open_support_email_with_log(opener, folders);
  ASSERT_FALSE(mail.has_value());
  EXPECT_TRUE(mail.error().starts_with("Failed to open email client: ")) << mail.error();
}

}  // namespace
