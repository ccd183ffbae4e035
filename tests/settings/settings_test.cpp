#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using settings::StoredSettings;
using testing_support::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FakeAutostart final : public settings::Autostart {
 public:
  bool enabled = false;
  bool fail_changes = false;
  bool fail_query = false;
  int changes = 0;

  Status enable() override { return change(true); }
  Status disable() override { return change(false); }
  Result<bool> is_enabled() override {
    if (fail_query) return fail("query refused");
    return enabled;
  }

 private:
  Status change(bool on) {
    ++changes;
    if (fail_changes) return fail("cannot write entry");
    enabled = on;
    return {};
  }
};

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  StoredSettings expect;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadSettings : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettings, FallsBackToDefaultsOnAnythingButAFullValue) {
  TempDir dir;
  auto file = dir / settings_store::kSettingsFileName;
  if (GetParam().content) write_file(file, GetParam().content);
  EXPECT_EQ(settings_store::load_settings(file), GetParam().expect);
}

const StoredSettings kDefaults{};
std::string CaseName(const ::testing::TestParamInfo<LoadCase>& c) { return c.param.name; }
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSettings,
    ::testing::Values(
        LoadCase{"missing", nullptr, kDefaults},
        LoadCase{"empty", "", kDefaults},
        LoadCase{"truncated", R"({"app_settings": {"autostartEnabled": true, "notificationsSil)", kDefaults},
        LoadCase{"not_an_object", R"([true, true, true])", kDefaults},
        LoadCase{"no_app_settings", R"({"other": 1})", kDefaults},
        LoadCase{"key_missing",
                 R"({"app_settings": {"autostartEnabled": true, "notificationsSilenced": true}})", kDefaults},
        LoadCase{"string_instead_of_bool",
                 R"({"app_settings": {"autostartEnabled": "true", "notificationsSilenced": true, "onboardingCompleted": true}})",
                 kDefaults},
        LoadCase{"number_instead_of_bool",
                 R"({"app_settings": {"autostartEnabled": 1, "notificationsSilenced": true, "onboardingCompleted": true}})",
                 kDefaults},
        LoadCase{"app_settings_not_object", R"({"app_settings": true})", kDefaults},
        LoadCase{"complete_with_extra_keys",
                 R"({"x": 2, "app_settings": {"autostartEnabled": true, "notificationsSilenced": false, "onboardingCompleted": true, "extra": "y"}})",
                 StoredSettings{true, false, true}}),
    CaseName);

TEST(SaveSettings, WritesTheExactLayoutAndKeepsOtherKeys) {
  TempDir dir;
  auto file = dir / "data" / settings_store::kSettingsFileName;  // the folder is created
  ASSERT_TRUE(settings_store::save_settings(file, StoredSettings{true, false, true}));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"app_settings\": {\n"
            "    \"autostartEnabled\": true,\n"
            "    \"notificationsSilenced\": false,\n"
            "    \"onboardingCompleted\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(settings_store::load_settings(file), (StoredSettings{true, false, true}));

  TempDir other;
  auto kept = other / settings_store::kSettingsFileName;
  write_file(kept, R"({"theme": "dark", "app_settings": "broken"})");
  ASSERT_TRUE(settings_store::save_settings(kept, StoredSettings{}));
  auto reread = nlohmann::ordered_json::parse(read_file(kept));
  EXPECT_EQ(reread.dump(), R"({"theme":"dark","app_settings":{"autostartEnabled":false,"notificationsSilenced":false,"onboardingCompleted":false}})");
}

// A write that fails half-way (here: the file size limit) must leave the old file whole.
TEST(SaveSettings, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  auto file = dir / settings_store::kSettingsFileName;
  ASSERT_TRUE(settings_store::save_settings(file, StoredSettings{false, true, false}));
  const std::string before = read_file(file);

  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old_limit;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto saved = settings_store::save_settings(file, StoredSettings{true, true, true});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Settings save failed: ")) << saved.error();
  EXPECT_EQ(read_file(file), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file may be left behind";
}

TEST(SaveSettings, StoreThatCannotBeOpenedReportsInit) {
  TempDir dir;
  auto file = dir / settings_store::kSettingsFileName;
  std::filesystem::create_directory(file);  // a folder where the file should be
  auto saved = settings_store::save_settings(file, StoredSettings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Settings store init failed: ")) << saved.error();
}

// One object per path, read from the file once, until it is forgotten: the next opening then
// reads the file again, and an object already handed out stays usable.
TEST(KeyValueStore, KeepsOneObjectPerPathUntilItIsForgotten) {
  TempDir dir;
  auto file = dir / settings_store::kSettingsFileName;
  write_file(file, R"({"a": 1})");
  auto first = settings_store::KeyValueStore::open(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  write_file(file, R"({"a": 2})");
  auto again = settings_store::KeyValueStore::open(file);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ((*again)->get("a"), nlohmann::ordered_json(1));

  settings_store::KeyValueStore::forget(file);
  auto reread = settings_store::KeyValueStore::open(file);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_NE(reread->get(), first->get());
  EXPECT_EQ((*reread)->get("a"), nlohmann::ordered_json(2));
  EXPECT_EQ((*first)->get("a"), nlohmann::ordered_json(1));
}

struct UpdateFixture {
  TempDir dir;
  FakeAutostart autostart;
  settings::SettingsState state;
  settings::SettingsContext context{dir / settings_store::kSettingsFileName, autostart,
                                    [] { return std::optional<std::string>("/logs/Murlin.log"); }};

  // The state after a start whose launch-at-login switch succeeded.
  void start(const StoredSettings& stored) {
    state.set(stored);
    state.set_applied_autostart(stored.autostart_enabled);
  }
};

TEST(UpdateSettings, OnboardingOnlyWritesAllKeysAndLeavesLoginItemAlone) {
  UpdateFixture f;
  auto parsed = settings::update_from_json(nlohmann::json::parse(R"({"onboardingCompleted": true, "other": 5})"));
  ASSERT_TRUE(parsed);
  auto answer = settings::update_settings(f.context, f.state, *parsed);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(settings::to_json(*answer).dump(),
            R"({"autostartEnabled":false,"notificationsSilenced":false,"onboardingCompleted":true,"logPath":"/logs/Murlin.log",)"
            R"("autostartError":null})");
  EXPECT_EQ(f.autostart.changes, 0);
  EXPECT_EQ(settings_store::load_settings(f.context.file), (StoredSettings{false, false, true}));
}

TEST(UpdateSettings, NullChangesNothingButRewritesTheFile) {
  UpdateFixture f;
  f.state.set(StoredSettings{true, false, false});
  auto parsed = settings::update_from_json(nlohmann::json::parse(R"({"autostartEnabled": null})"));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(settings::update_settings(f.context, f.state, *parsed));
  EXPECT_TRUE(std::filesystem::exists(f.context.file));
  EXPECT_EQ(f.state.get(), (StoredSettings{true, false, false}));
  EXPECT_EQ(f.autostart.changes, 0);
}

// The switch is applied whenever the requested state differs from the stored flag or from what
// the page is shown: the desktop's state (e.g. after the entry was removed outside the
// application), or the state last applied when the desktop's cannot be read.
struct SwitchCase {
  const char* name;
  bool stored;
  std::optional<bool> desktop;  // none: the desktop's state cannot be read
  std::optional<bool> request;  // none: the update does not name the switch
  int changes;                  // how often the desktop's entry is written or removed
  bool shown;                   // the snapshot's autostartEnabled
  std::optional<bool> applied = std::nullopt;  // the state last applied; none: the stored flag
};

TEST(UpdateSettings, LoginItemFollowsARequestThatDiffersFromTheStoredFlagOrTheDesktop) {
  const SwitchCase cases[] = {
      {"turned on", false, false, true, 1, true},
      {"turned on again after the entry was removed outside", true, false, true, 1, true},
      {"turned off again after an entry was made outside", false, true, false, 1, false},
      {"on as stored and on the desktop", true, true, true, 0, true},
      {"off as stored and on the desktop", false, false, false, 0, false},
      {"not named: a removed entry stays removed", true, false, std::nullopt, 0, false},
      {"desktop unreadable, request as stored", true, std::nullopt, true, 0, true},
      {"desktop unreadable, request differs from the stored flag", false, std::nullopt, true, 1, true},
      {"desktop unreadable, request as stored after a refused switch", true, std::nullopt, true, 1, true, false},
      {"desktop unreadable, not named: a refused switch stays unmade", true, std::nullopt, std::nullopt, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    f.start(StoredSettings{c.stored, false, false});
    f.state.set_applied_autostart(c.applied.value_or(c.stored));
    f.autostart.enabled = c.desktop.value_or(false);
    f.autostart.fail_query = !c.desktop.has_value();
    auto answer = settings::update_settings(f.context, f.state, {c.request, std::nullopt, true});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(f.autostart.changes, c.changes);
    if (c.changes > 0) {
      EXPECT_EQ(f.autostart.enabled, *c.request);
    }
    EXPECT_EQ(answer->autostart_enabled, c.shown);
    EXPECT_EQ(f.state.get().autostart_enabled, c.request.value_or(c.stored));
  }
}

TEST(AutostartStatus, TheDesktopsStateOrTheStateAppliedWhenItCannotBeRead) {
  UpdateFixture f;
  f.start(StoredSettings{true, false, false});
  f.autostart.enabled = false;  // removed outside the application
  EXPECT_FALSE(settings::get_autostart_status(f.context, f.state));
  EXPECT_FALSE(settings::get_settings(f.context, f.state).autostart_enabled);
  f.autostart.fail_query = true;
  EXPECT_TRUE(settings::get_autostart_status(f.context, f.state));
  EXPECT_TRUE(settings::get_settings(f.context, f.state).autostart_enabled);
}

TEST(UpdateSettings, FailedSaveChangesNeitherStateNorLoginItem) {
  UpdateFixture f;
  std::filesystem::create_directory(f.context.file);
  auto answer = settings::update_settings(f.context, f.state, {true, true, true});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Settings store init failed: ")) << answer.error();
  EXPECT_EQ(f.state.get(), StoredSettings{});
  EXPECT_EQ(f.autostart.changes, 0);
}

// A switch the desktop refuses warns: "Failed to update autostart setting: {}" under
// murlin::logging, at an update (the stored flag is kept, the snapshot shows the desktop's
// state and, as "autostartError", the same text for the page) and at start. Where the desktop's
// state cannot be read, the page is shown the state last applied, off when no switch has
// succeeded yet, never the refused wish: in the answer, in get_settings, in
// get_autostart_status and in the answer of a later update that does not name the switch.
TEST(ApplyAutostart, ARefusedSwitchWarnsAndTellsThePage) {
  struct WarnCase {
    const char* name;
    bool stored;                  // as stored and, for an update, applied at start
    std::optional<bool> desktop;  // none: the desktop's state cannot be read
    std::optional<bool> request;  // none: the switch applied at start, to the stored flag
    bool refuse;
    bool shown;  // launch at login as the page is shown it afterwards
  };
  const WarnCase cases[] = {
      {"turning on", false, false, true, true, false},
      {"turning off", true, true, false, true, true},
      {"turning on, desktop unreadable", false, std::nullopt, true, true, false},
      {"turning off, desktop unreadable", true, std::nullopt, false, true, true},
      {"at start", true, false, std::nullopt, true, false},
      {"at start, desktop unreadable", true, std::nullopt, std::nullopt, true, false},
      {"accepted", false, false, true, false, true},
      {"accepted, desktop unreadable", false, std::nullopt, true, false, true},
  };
  const std::string refused = "Failed to update autostart setting: cannot write entry";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    f.autostart.enabled = c.desktop.value_or(false);
    f.autostart.fail_query = !c.desktop.has_value();
    f.autostart.fail_changes = c.refuse;
    testing_support::LogCapture warnings("murlin::logging");
    if (c.request) {
      f.start(StoredSettings{c.stored, false, false});
      auto answer = settings::update_settings(f.context, f.state, {c.request, std::nullopt, std::nullopt});
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->autostart_enabled, c.shown);
      EXPECT_EQ(settings::to_json(*answer)["autostartError"],
                c.refuse ? nlohmann::ordered_json(refused) : nlohmann::ordered_json(nullptr));
    } else {
      EXPECT_EQ(settings::apply_autostart(f.autostart, f.state, c.stored), Status(fail(refused)));
      f.state.set(StoredSettings{c.stored, false, false});
    }
    EXPECT_EQ(warnings.text(), c.refuse ? "[warning] " + refused + "\n" : "");

    EXPECT_EQ(settings::get_settings(f.context, f.state).autostart_enabled, c.shown);
    EXPECT_EQ(settings::get_autostart_status(f.context, f.state), c.shown);
    auto later = settings::update_settings(f.context, f.state, {std::nullopt, true, std::nullopt});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->autostart_enabled, c.shown);
    EXPECT_FALSE(later->autostart_error);
    // The wish stays stored, to be applied again at the next start.
    EXPECT_EQ(settings_store::load_settings(f.context.file).autostart_enabled, c.request.value_or(c.stored));
    EXPECT_EQ(f.autostart.changes, 1);
  }
}

TEST(SettingsSnapshot, LogPathNullWhenUnknown) {
  UpdateFixture f;
  f.context.log_path = [] { return std::optional<std::string>(); };
  EXPECT_EQ(settings::to_json(settings::get_settings(f.context, f.state)).dump(),
            R"({"autostartEnabled":false,"notificationsSilenced":false,"onboardingCompleted":false,"logPath":null,"autostartError":null})");
}

TEST(SettingsUpdateJson, RefusesWrongTypes) {
  for (const char* text : {R"("yes")", R"([])", R"({"autostartEnabled": "true"})", R"({"onboardingCompleted": 1})"}) {
    EXPECT_FALSE(settings::update_from_json(nlohmann::json::parse(text))) << text;
  }
}

}  // namespace
