// The log file is chosen once per process, so every test that chooses one runs in its own
// process (ctest runs each discovered test separately); run alone, such a test skips itself
// when another test of the same process already chose a file.
#include "logging/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Checks how records reach standard output and the log file, which folder the file goes to, and
// how the support mail finds it. The fixture points the candidate folders into a temporary
// directory, init() makes the choice for the whole process, and the tests then log through named
// targets and read the file back. Standard output is captured around the logging, both to compare
// it and to keep it out of the test report. Reading a file that does not exist gives an empty
// string here, so a missing log shows up as a content mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Builds the expected prefix in the logger's own shape, for example "[1970-01-01][00:00:00]" for
// time zero. That is 22 characters, so the buffer of 32 has room to spare. gmtime_r keeps it
// independent of TZ.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "[%Y-%m-%d][%H:%M:%S]", &utc);
  return buffer;
}

// Records what it was asked to open; fails the mail link when told to.
class FakeOpener final : public murlin::Opener {
 public:
  Status open_uri(std::string_view uri) override {
    // Recorded before the failure is decided, so a refused link still counts as one attempt.
    opened.push_back(std::string(uri));
    if (fail_uri) return fail("no mail client");
    return {};
  }
  Status open_folder(const fs::path& folder) override {
    opened.push_back("folder " + folder.string());
    // Failing each time lets the mail test show that a folder which cannot be opened does not turn
    // a sent mail into an error.
    return fail("no file manager");  // ignored by the mail
  }
  bool fail_uri = false;
  std::vector<std::string> opened;
};

// Holds the three candidate folders, best first: the log folder, the data folder and the private
// temporary one. A test clears a path to make that candidate unknown.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test works with a file chosen
    // by another one.
    if (logging::current_log_path()) GTEST_SKIP() << "a log file was already chosen in this process";
    // Only paths are set; the folders do not exist yet, so a test that calls init() straight away
    // also checks that they get created.
    folders.log_dir = dir / "state" / "logs";
    folders.data_dir = dir / "data";
    folders.private_temp_dir = dir / "tmp" / "private";
  }
  fs::path init() {
    auto path = logging::init_from_app(folders);
    EXPECT_TRUE(path.has_value()) << path.error();
    // After a failure the test goes on with an empty path instead of reading a value that is not
    // there.
    return path.value_or(fs::path());
  }

  TempDir dir{"murlin-logging"};
  logging::LogFolders folders;
};

TEST_F(LogFileTest, LinesAreStampedInUtcOnBothOutputsWhateverTheTimeZone) {
  // The sign is reversed in POSIX zone strings, so this zone is 5 hours 30 minutes ahead of UTC. A
  // stamp in local time would be off by that much and could not match.
  ScopedEnv tz("TZ", "XYZ-5:30");
  // Makes the C library read the changed TZ now.
  tzset();
  fs::path path = init();
  EXPECT_EQ(path, dir / "state" / "logs" / "Murlin.log");
  EXPECT_EQ(logging::current_log_path(), path);

  testing::internal::CaptureStdout();
  auto before = std::chrono::system_clock::now();
  // Carries a line feed and a carriage return. Both must come out as the two visible characters \n
  // and \r, so that one record stays one line and message text cannot pass for a record of its
  // own.
  logging::get("murlin::hotkeys")->warn("first line\nsecond line\r{}", 3);
  logging::get("murlin")->info("plain");
  auto after = std::chrono::system_clock::now();
  std::string out = testing::internal::GetCapturedStdout();

  std::string file = read_file(path);
  EXPECT_EQ(out, file);
  static const std::regex line_shape(
      R"((\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])\[murlin::hotkeys\]\[WARN\] first line\\nsecond line\\r3\n)"
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[murlin\]\[INFO\] plain\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(file, match, line_shape)) << file;
  // The second may change between the two clock readings, so the stamp may equal either of them.
  EXPECT_TRUE(match[1] == utc_stamp(before) || match[1] == utc_stamp(after)) << match[1];
}

// The rows fix a threshold per target: Info in general, Warn for murlin::http and what lies below
// it, Error for murlin::clipboard. A target's rule reaches its children only across "::", so
// murlin::http::protocol inherits it while murlin::httpd keeps the general one.
TEST_F(LogFileTest, LevelsPassPerTarget) {
  fs::path path = init();
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
    const char* shown_as;  // nullptr: dropped
  };
  const Case cases[] = {
      {"murlin", spdlog::level::trace, nullptr},
      {"murlin::history", spdlog::level::debug, nullptr},
      {"murlin::history", spdlog::level::info, "INFO"},
      {"murlin::commands", spdlog::level::warn, "WARN"},
      {"murlin::commands", spdlog::level::err, "ERROR"},
      {"murlin::clipboard", spdlog::level::warn, nullptr},
      {"murlin::clipboard", spdlog::level::err, "ERROR"},
      {"murlin::http", spdlog::level::info, nullptr},
      {"murlin::http", spdlog::level::warn, "WARN"},
      {"murlin::http::protocol", spdlog::level::info, nullptr},
      {"murlin::http::protocol", spdlog::level::err, "ERROR"},
      {"murlin::httpd", spdlog::level::info, "INFO"},  // not the HTTP client
  };
  testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    logging::get(cases[i].target)->log(cases[i].level, "record {}", i);
  std::string out = testing::internal::GetCapturedStdout();
  std::string file = read_file(path);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string tail = fmt::format("[{}][{}] record {}\n", c.target, c.shown_as ? c.shown_as : "", i);
    // The index makes each message unique, and the line end keeps "record 1" from being found
    // inside "record 10". Target and level are left out, so a record that should be dropped is
    // detected whatever it was labelled with.
    std::string message = fmt::format("] record {}\n", i);
    if (c.shown_as) {
      EXPECT_NE(file.find(tail), std::string::npos) << "case " << i;
      EXPECT_NE(out.find(tail), std::string::npos) << "case " << i;
    } else {
      EXPECT_EQ(file.find(message), std::string::npos) << "case " << i;
      EXPECT_EQ(out.find(message), std::string::npos) << "case " << i;
    }
  }
}

TEST_F(LogFileTest, FileStartsAgainBeforeARecordWouldPassTheLimit) {
  fs::path path = init();
  auto logger = logging::get("murlin");
  // Gives a record of 1015 bytes: 22 for the stamp, 8 for [murlin], 6 for [INFO], a space, the 977
  // letters and the line end.
  const std::string message(977, 'x');
  testing::internal::CaptureStdout();
  logger->info("{}", message);
  const auto record = fs::file_size(path);  // every record below has this length
  std::uintmax_t size = record;
  int restarts = 0;
  for (int i = 0; i < 100; ++i) {
    logger->info("{}", message);
    // Works out the size from the rule: a record that would pass the limit starts the file again
    // and is then its only content, while one that lands exactly on the limit still fits.
    std::uintmax_t expected = size + record > logging::kMaxLogFileBytes ? record : size + record;
    // The file already holds at least one record here, so a size of just one record can only mean
    // a restart.
    if (expected == record) ++restarts;
    size = fs::file_size(path);
    ASSERT_EQ(size, expected) << "record " << i;
    ASSERT_LE(size, logging::kMaxLogFileBytes);
  }
  EXPECT_EQ(restarts, 2);
  // A record larger than the limit still goes into an empty file whole.
  logger->info("{}", std::string(50'000, 'y'));
  // The file is already over the limit because of the big record, so this one starts it again and
  // ends up alone in it.
  logger->info("after");
  testing::internal::GetCapturedStdout();
  std::string file = read_file(path);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << "only the newest record is kept";
  EXPECT_NE(file.find("[murlin][INFO] after\n"), std::string::npos);
}

// Records logged before the file is chosen (early in the start) reach it first, in order.
TEST_F(LogFileTest, RecordsBeforeTheFileIsChosenReachItInOrder) {
  testing::internal::CaptureStdout();
  logging::get("murlin")->warn("Single-instance hand-over unavailable: early");
  logging::get("murlin::commands")->info("second early record");
  // Must leave no trace: the expression below has to match the whole file, so one extra line would
  // fail it.
  logging::get("murlin")->debug("dropped below Info");
  fs::path path = init();
  logging::get("murlin")->info("after the choice");
  testing::internal::GetCapturedStdout();
  const std::string file = read_file(path);
  const std::regex lines(
      R"(^\[[0-9-]{10}\]\[[0-9:]{8}\]\[murlin\]\[WARN\] Single-instance hand-over unavailable: early\n)"
      R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[murlin::commands\]\[INFO\] second early record\n)"
      R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[murlin\]\[INFO\] after the choice\n$)");
  EXPECT_TRUE(std::regex_match(file, lines)) << file;
}

// A failed choice is not final. It must leave no current path, and a later init in the same
// process must work once the obstacle is gone.
TEST_F(LogFileTest, FolderThatIsAFileLeavesNoPathUntilARetrySucceeds) {
  fs::create_directories(folders.log_dir.parent_path());
  { std::ofstream(folders.log_dir) << "in the way"; }
  auto failed = logging::init_from_app(folders);
  ASSERT_FALSE(failed.has_value());
  // Only the beginning is compared, since the system's own reason follows the colon.
  EXPECT_TRUE(failed.error().starts_with(fmt::format("Unable to create log dir {}: ", folders.log_dir.string())))
      << failed.error();
  EXPECT_EQ(logging::current_log_path(), std::nullopt);

  FakeOpener opener;
  auto mail = logging::open_support_email_with_log(opener, folders);
  ASSERT_FALSE(mail.has_value());
  EXPECT_EQ(mail.error(), "Unable to resolve log path");
  // With no log to attach, the mail stops before the opener is asked for anything.
  EXPECT_TRUE(opener.opened.empty());

  fs::remove(folders.log_dir);
  fs::path path = init();
  EXPECT_EQ(path, folders.log_dir / "Murlin.log");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(LogFileTest, DataFolderServesWhenNoLogFolderIsKnown) {
  folders.log_dir.clear();
  // In the data folder the file lies directly inside, with no "logs" folder in between.
  EXPECT_EQ(init(), dir / "data" / "Murlin.log");
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "Murlin.log"));
}

TEST_F(LogFileTest, LastResortFolderIsPrivateToTheUser) {
  folders.log_dir.clear();
  folders.data_dir.clear();
  fs::create_directories(folders.private_temp_dir);
  // Starts with mode 0777, so the check below proves that an existing folder is tightened to 0700,
  // not merely that a new one is created that way.
  fs::permissions(folders.private_temp_dir, fs::perms::all);  // left behind too open
  EXPECT_EQ(init(), folders.private_temp_dir / "Murlin.log");
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link in its place would not pass for the folder
  // it points to.
  ASSERT_EQ(::lstat(folders.private_temp_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The temporary directory is shared, so its fixed folder name can be occupied by others first.
// Each row plants one such occupant, and the choice must then fail instead of logging there.
TEST_F(LogFileTest, LastResortFolderIsRefusedWhenSomeoneElseControlsIt) {
  folders.log_dir.clear();
  folders.data_dir.clear();
  fs::create_directories(dir / "tmp" / "elsewhere");
  struct Case {
    const char* what;
    std::function<bool()> plant;  // false: cannot be set up here
  };
  const fs::path folder = folders.private_temp_dir;
  const Case cases[] = {
      {"a symbolic link", [&] { fs::create_directory_symlink(dir / "tmp" / "elsewhere", folder); return true; }},
      {"a plain file", [&] { std::ofstream(folder) << "x"; return true; }},
      {"another user's folder",
       [&] {
         // Giving a folder to another user takes root rights; without them this row is passed
         // over.
         if (::geteuid() != 0) return false;
         fs::create_directory(folder);
         return ::chown(folder.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    if (!c.plant()) continue;
    auto chosen = logging::init_from_app(folders);
    ASSERT_FALSE(chosen.has_value()) << c.what;
    EXPECT_TRUE(chosen.error().starts_with(fmt::format("Unable to create log dir {}: ", folder.string())))
        << chosen.error();
    EXPECT_EQ(logging::current_log_path(), std::nullopt) << c.what;
    // For the link row this shows that the refusal came before a file was created at the link's
    // target.
    EXPECT_FALSE(fs::exists(dir / "tmp" / "elsewhere" / "Murlin.log")) << c.what;
    // Clears the name for the next row. For a link this deletes only the link and not the folder
    // behind it.
    fs::remove(folder);
  }
}

TEST_F(LogFileTest, LinkPlantedAtTheLogPathIsNeverWrittenThrough) {
  fs::create_directories(folders.log_dir);
  const fs::path victim = dir / "victim.txt";
  { std::ofstream(victim) << std::string(39'990, 'v'); }
  fs::create_symlink(victim, folders.log_dir / "Murlin.log");
  // Its result is not needed, but init() still expects success: a link at the path must not
  // prevent logging altogether.
  init();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) logging::get("murlin")->info("record that would truncate the target");
  testing::internal::GetCapturedStdout();
  // Comparing the full content catches both an added record and a truncated file.
  EXPECT_EQ(read_file(victim), std::string(39'990, 'v'));
}

TEST_F(LogFileTest, MailRecreatesADeletedLogThenOpensTheLinkAndTheFolder) {
  fs::path path = init();
  // Removes only the name. A logger that still had the old file open could go on writing without
  // the text appearing under this path.
  fs::remove(path);
  FakeOpener opener;
  auto mail = logging::open_support_email_with_log(opener, folders);
  ASSERT_TRUE(mail.has_value()) << mail.error();
  // The whole content is this one line without a stamp, so the file was made anew and nothing was
  // carried over.
  EXPECT_EQ(read_file(path), "Murlin log initialized.\n");
  // The order is part of the check: the mail link first, then the folder that holds the log. The
  // failing folder did not spoil the result above.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{logging::support_mail_link(path),
                                                     "folder " + path.parent_path().string()}));
  // The logger follows the new file instead of writing into the deleted one.
  testing::internal::CaptureStdout();
  logging::warn_log("after the mail");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(read_file(path).find("[murlin::logging][WARN] after the mail\n"), std::string::npos);

  // A fresh opener forgets the first mail, so the count below covers the refused attempt alone.
  opener = FakeOpener{};
  opener.fail_uri = true;
  auto refused = logging::open_support_email_with_log(opener, folders);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to open email client: no mail client");
  EXPECT_EQ(opener.opened.size(), 1u) << "the folder is not opened after a failed mail";
}

// The path is encoded byte by byte from its UTF-8 form: ë becomes %C3%AB, and even the slash
// becomes %2F. An ampersand left as it is would end the body field early and cut the path short.
TEST(SupportMail, LinkEncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(logging::support_mail_link("/home/zoë/My Logs/é&x/Murlin.log"),
            fmt::format("mailto:{}?subject=Murlin%20error%20report&body=Describe%20what%20happened%20and%20attach"
                        "%20the%20log%20file.%0A%0ALog%20file%20location%3A%0A%2Fhome%2Fzo%C3%AB%2FMy%20Logs%2F"
                        "%C3%A9%26x%2FMurlin.log",
                        build_config::support_email));
  // A space becomes %20 and never "+", and a real plus sign becomes %2B. The tab shows that small
  // values keep two digits: %09.
  EXPECT_EQ(logging::percent_encode("AZaz09-._~ !*'()?=#+%\t"),
            "AZaz09-._~%20%21%2A%27%28%29%3F%3D%23%2B%25%09");
}

// Two environments cover the choices: a given state folder is used and a missing one falls back to
// .local/state under the home folder, a relative data folder is ignored in favour of .local/share,
// and without TMPDIR the temporary folder lies under /tmp.
TEST(LogFolders, NamedAfterTheApplicationUnderXdgFolders) {
  TempDir dir("murlin-logging");
  const std::string app_id = build_config::app_id;
  const std::string home = (dir / "home").string();
  const std::string state = (dir / "state").string();
  const std::string tmp = (dir / "tmp").string();
  // The user's number is part of the name, so users sharing one temporary directory get separate
  // folders.
  const std::string private_tmp = fmt::format("{}/{}-{}", tmp, app_id, ::getuid());
  struct Case {
    // These pointers refer to the strings declared above, which must stay alive and unchanged
    // while the cases are used.
    const char* home;
    const char* state;
    const char* data;
    const char* tmpdir;
    std::string log_dir, data_dir, temp_dir;
  };
  const Case cases[] = {
      {home.c_str(), nullptr, nullptr, tmp.c_str(), home + "/.local/state/" + app_id + "/logs",
       home + "/.local/share/" + app_id, private_tmp},
      {home.c_str(), state.c_str(), "relative/ignored", nullptr, state + "/" + app_id + "/logs",
       home + "/.local/share/" + app_id, fmt::format("/tmp/{}-{}", app_id, ::getuid())},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home), s("XDG_STATE_HOME", c.state), d("XDG_DATA_HOME", c.data), t("TMPDIR", c.tmpdir);
    auto folders = logging::log_folders_from_environment();
    EXPECT_EQ(folders.log_dir, c.log_dir);
    EXPECT_EQ(folders.data_dir, c.data_dir);
    EXPECT_EQ(folders.private_temp_dir, c.temp_dir);
  }
}

}  // namespace
