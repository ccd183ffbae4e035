// The command `download_models` as the page calls it: through the command table, with the
// manifest shipped with the application, or a test's manifest when the window is driven by
// automation. The downloads folder is blocked by a file, so a run ends before any network request.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "model_downloader/download_command.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct DownloadRun {
  Result<ordered_json> answer;
  std::vector<std::string> steps;
  ordered_json last_event;
};

// One `download_models` call through the command table.
DownloadRun run_download(bool automation) {
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  app::App app;
  app.emitter = events;
  app.automation = automation;
  app::CommandTable table;
  app::register_commands(table, app);
  const auto* command = table.find("download_models");
  EXPECT_NE(command, nullptr);
  if (command == nullptr) return {fail("no command"), {}, {}};
  EXPECT_EQ(command->mode, app::Mode::async);
  EXPECT_TRUE(command->params.empty());

  std::promise<Result<ordered_json>> answer;
  EXPECT_TRUE(table.dispatch("download_models", json::object(), [&](Result<ordered_json> r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {fail("no answer within 30 s"), {}, {}};
  DownloadRun run{future.get(), {}, {}};
  for (const auto& e : events->named("model-download-state")) run.steps.push_back(e.payload["type"]);
  if (!events->events().empty()) run.last_event = events->events().back().payload;
  return run;
}

const char* const kShippedManifestFailure = "Failed to create download directory: ";

TEST(DownloadModelsCommand, RunsFromTheTableWithTheShippedManifest) {
  if (!model_downloader::default_manifest_url().starts_with("file://")) {
    GTEST_SKIP() << "built with MURLIN_RELEASE_BASE_URL " << model_downloader::release_base_url();
  }
  testing_support::TempDir home;
  testing_support::ScopedEnv env{"HOME", home.path().c_str()};
  testing_support::ScopedEnv test_url{model_downloader::kTestManifestUrlVariable, nullptr};
  const auto models = home.path() / ".quenby" / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "downloads") << "a file where the downloads folder belongs";

  const DownloadRun run = run_download(false);
  ASSERT_FALSE(run.answer);
  EXPECT_TRUE(run.answer.error().starts_with(kShippedManifestFailure)) << run.answer.error();
  EXPECT_EQ(run.steps, (std::vector<std::string>{"FetchingManifest", "CheckingLocal", "Error"}));
  EXPECT_EQ(run.last_event["data"], run.answer.error());
}

// The test's manifest address is taken only from a window driven by automation; a normal run
// reads the shipped manifest whatever the environment holds.
TEST(DownloadModelsCommand, TakesTheTestManifestOnlyUnderAutomation) {
  if (!model_downloader::default_manifest_url().starts_with("file://")) {
    GTEST_SKIP() << "built with MURLIN_RELEASE_BASE_URL " << model_downloader::release_base_url();
  }
  testing_support::TempDir home;
  testing_support::ScopedEnv env{"HOME", home.path().c_str()};
  const auto models = home.path() / ".quenby" / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "downloads") << "a file where the downloads folder belongs";
  const auto test_manifest = home.path() / "test manifest.json";
  std::ofstream(test_manifest) << R"({"schema_version": 1})";
  const std::string test_url = model_downloader::file_url(test_manifest);

  const struct {
    bool automation;
    const char* variable;
    std::string error_start;
  } cases[] = {
      {false, test_url.c_str(), kShippedManifestFailure},
      {true, test_url.c_str(), "Failed to parse manifest: "},
      {true, "", kShippedManifestFailure},
      {true, nullptr, kShippedManifestFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "automation " << c.automation << ", variable " << (c.variable ? c.variable : "unset"));
    testing_support::ScopedEnv variable{model_downloader::kTestManifestUrlVariable, c.variable};
    const DownloadRun run = run_download(c.automation);
    ASSERT_FALSE(run.answer);
    EXPECT_TRUE(run.answer.error().starts_with(c.error_start)) << run.answer.error();
  }
}

}  // namespace
