// The command `download_models` as the page calls it: through the command table, with the
// manifest shipped with the application. The downloads folder is blocked by a file, so the run
// ends before any network request.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "model_downloader/download_command.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(DownloadModelsCommand, RunsFromTheTableWithTheShippedManifest) {
  if (!model_downloader::default_manifest_url().starts_with("file://")) {
    GTEST_SKIP() << "built with MURLIN_RELEASE_BASE_URL " << model_downloader::release_base_url();
  }
  testing_support::TempDir home;
  testing_support::ScopedEnv env{"HOME", home.path().c_str()};
  const auto models = home.path() / ".quenby" / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "downloads") << "a file where the downloads folder belongs";

  auto events = std::make_shared<testing_support::RecordingEmitter>();
  app::App app;
  app.emitter = events;
  app::CommandTable table;
  app::register_commands(table, app);
  const auto* command = table.find("download_models");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, app::Mode::async);
  EXPECT_TRUE(command->params.empty());

  std::promise<Result<ordered_json>> answer;
  ASSERT_TRUE(table.dispatch("download_models", json::object(), [&](Result<ordered_json> r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create download directory: ")) << result.error();

  std::vector<std::string> steps;
  for (const auto& e : events->named("model-download-state")) steps.push_back(e.payload["type"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"FetchingManifest", "CheckingLocal", "Error"}));
  EXPECT_EQ(events->events().back().payload["data"], result.error());
}

}  // namespace
