// The command `download_models` as the page calls it: through the command table, with the
// manifest shipped with the application, or a test's manifest when the window is driven by
// automation. In the first tests the downloads folder is blocked by a file, so a run ends before
// any network request; the last one downloads the tone model from a loopback server and warms
// the recogniser up with it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/background_tasks.hpp"
#include "app/commands.hpp"
#include "archive_fixture.hpp"
#include "engine/speech_audio.hpp"
#include "loopback_server.hpp"
#include "model_downloader/download_command.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"
#include "transcription/models/models.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What one call left behind: its answer, the "type" of each "model-download-state" event in order,
// and the payload of the last event of whatever name. `last_event` stays null when nothing was
// emitted.
struct DownloadRun {
  Result<ordered_json> answer;
  std::vector<std::string> steps;
  ordered_json last_event;
};

// One `download_models` call through the command table.
DownloadRun run_download(bool automation, std::shared_ptr<testing_support::RecordingEmitter> events =
                                              std::make_shared<testing_support::RecordingEmitter>()) {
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
  // The command is registered as async, so its answer may come from another thread. The promise
  // carries it back, and the wait below is bounded so that a command that does not answer fails
  // the test instead of hanging it.
  EXPECT_TRUE(table.dispatch("download_models", json::object(), [&](Result<ordered_json> r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {fail("no answer within 30 s"), {}, {}};
  DownloadRun run{future.get(), {}, {}};
  // This reads all that the emitter holds. When a caller passes the same emitter to two runs, the
  // second run's `steps` begin with those of the first, so such a caller should look at the end of
  // the list only.
  for (const auto& e : events->named("model-download-state")) run.steps.push_back(e.payload["type"]);
  if (!events->events().empty()) run.last_event = events->events().back().payload;
  return run;
}

// Only the start of the message is compared, because the path and the system's reason follow it.
const char* const kShippedManifestFailure = "Failed to create download directory: ";

TEST(DownloadModelsCommand, RunsFromTheTableWithTheShippedManifest) {
  // With a web address as the default, the run would need the network before it reached the
  // blocked folder, so the test applies only to a build whose default manifest is a local file.
  if (!model_downloader::default_manifest_url().starts_with("file://")) {
    GTEST_SKIP() << "built with MURLIN_RELEASE_BASE_URL " << model_downloader::release_base_url();
  }
  testing_support::TempDir home;
  testing_support::ScopedEnv env{"HOME", home.path().c_str()};
  // A null value leaves the variable unset, so a value in the developer's own environment cannot
  // change which manifest is read.
  testing_support::ScopedEnv test_url{model_downloader::kTestManifestUrlVariable, nullptr};
  const auto models = home.path() / ".quenby" / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "downloads") << "a file where the downloads folder belongs";

  const DownloadRun run = run_download(false);
  ASSERT_FALSE(run.answer);
  EXPECT_TRUE(run.answer.error().starts_with(kShippedManifestFailure)) << run.answer.error();
  // "CheckingLocal" shows that the shipped manifest was read and accepted; the failure comes after
  // it, when the downloads folder cannot be created.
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
  // Valid JSON, but incomplete as a manifest. Reading it ends in a parse error, while the shipped
  // manifest gets as far as the blocked folder, so the error text alone tells which of the two was
  // used.
  std::ofstream(test_manifest) << R"({"schema_version": 1})";
  const std::string test_url = model_downloader::file_url(test_manifest);

  // The same variable value gives the shipped manifest without automation and the test's with it.
  // An empty variable counts like an unset one: both fall back to the shipped manifest.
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

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A release server on the loopback address with the tone model as the recogniser's archive
// and the Silero model as the detector.
void serve_release(testing_support::LoopbackServer& server) {
  using testing_support::TarEntry;
  namespace fs = std::filesystem;
  const std::string model_dir(transcription::models::kModelDirName);
  std::vector<TarEntry> entries{TarEntry::folder(model_dir + "/")};
  for (const auto& file : fs::directory_iterator(audio_test::tone_model_dir()))
    entries.push_back(TarEntry::file(model_dir + "/" + file.path().filename().string(), read_bytes(file.path())));
  const std::string archive = testing_support::make_tar_bz2(entries);
  const std::string detector = read_bytes(MURLIN_VAD_MODEL);
  // Returns a whole model entry holding one file. The digest and size are taken from the very
  // bytes the server will send, and "files/" plus the name has to match the routes set below,
  // because the downloader joins that path to `base_url`.
  auto file = [](const std::string& name, const std::string& bytes, bool extract) {
    ordered_json f = {{"name", name}, {"path", "files/" + name}, {"sha256", testing_support::sha256_hex(bytes)},
                      {"size_bytes", bytes.size()}, {"extract", extract}};
    if (extract) f["extract_dir"] = std::string(transcription::models::kModelDirName);
    return ordered_json{{"id", name}, {"name", name}, {"version", "1"}, {"files", ordered_json::array({f})}, {"min_app_version", "0.1.0"}};
  };
  const std::string archive_name(transcription::models::kModelArchiveName);
  const ordered_json manifest = {
      {"schema_version", 1},
      {"base_url", server.url()},
      {"models", {{"transcription", file(archive_name, archive, true)}, {"vad", file("silero_vad.onnx", detector, false)}}},
      {"app_compatibility", ordered_json::object()}};
  testing_support::Route r;
  r.body = manifest.dump();
  server.set("/models/manifest.json", r);
  r.body = archive;
  server.set("/files/" + archive_name, r);
  r.body = detector;
  server.set("/files/silero_vad.onnx", r);
}

// A download that fails starts no warm-up; the one that then ends with "Complete" starts the
// warm-up again: its records follow, it ends ready, and `is_sherpa_ready` then answers true,
// all without a restart.
TEST(DownloadModelsCommand, OnlyACompleteDownloadIsFollowedByAWarmUp) {
  testing_support::TempDir home;
  testing_support::ScopedEnv env{"HOME", home.path().c_str()};
  testing_support::ScopedEnv dev{"QUENBY_DEV", nullptr};
  testing_support::ScopedEnv threads{"QUENBY_NUM_THREADS", "1"};
  testing_support::LoopbackServer server;
  serve_release(server);
  testing_support::ScopedEnv test_url{model_downloader::kTestManifestUrlVariable, server.url("/models/manifest.json").c_str()};

  app::App app;
  app::CommandTable table;
  app::register_commands(table, app);
  // Asks through the command table, as the page does, and blocks until the answer arrives. A
  // failed answer becomes a null value, which is not equal to true, so it counts as not ready.
  auto ready = [&] {
    std::promise<Result<ordered_json>> answer;
    table.dispatch("is_sherpa_ready", json::object(), [&](Result<ordered_json> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get().value_or(ordered_json()) == true;
  };
  // The home folder is new and empty, so there is no model yet that could be ready.
  ASSERT_FALSE(ready());

  // The recogniser arrives, then the detector's body runs past its size.
  const std::string detector = read_bytes(MURLIN_VAD_MODEL);
  // The first half of the body is the right detector. A chunked response announces no length, so
  // the surplus shows only once more bytes have arrived than the manifest states.
  testing_support::Route longer;
  longer.mode = testing_support::Route::Mode::chunked;
  longer.body = detector + detector;
  server.set("/files/silero_vad.onnx", longer);
  auto events = std::make_shared<testing_support::RecordingEmitter>();
  const DownloadRun failed = run_download(true, events);
  ASSERT_FALSE(failed.answer);
  EXPECT_EQ(failed.steps.back(), "Error");
  EXPECT_FALSE(app::warmup_running());

  testing_support::Route right;
  right.body = detector;
  server.set("/files/silero_vad.onnx", right);
  // The emitter is shared with the failed run, so the order check below also covers any warm-up
  // record that run might have caused.
  const DownloadRun run = run_download(true, events);
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.steps.back(), "Complete");

  // The warm-up's last record is its ready one.
  auto last_progress = [&] {
    auto progress = events->named("transcription-progress");
    return progress.empty() ? ordered_json() : progress.back().payload;
  };
  // Waits up to 60 s (1200 times 50 ms). A null value means that no record has arrived yet, so it
  // counts as still warming; without that test the loop would end before the warm-up had begun.
  for (int i = 0; i < 1200 && (last_progress().is_null() || last_progress()["state"] == "warming"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The last record can arrive shortly before the warm-up counts as ended, so this allows up to 2
  // s more (200 times 10 ms).
  for (int i = 0; i < 200 && app::warmup_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto all = events->events();
  std::vector<ordered_json> after_complete;
  // Events are walked in order of arrival. The failed run emitted no "Complete", so a warm-up
  // record from it would be met while this is still false and fail the test.
  bool complete_seen = false;
  for (const auto& e : all) {
    if (e.name == "model-download-state" && e.payload["type"] == "Complete") complete_seen = true;
    else if (e.name == "transcription-progress") {
      EXPECT_TRUE(complete_seen) << "a warm-up record before \"Complete\": " << e.payload.dump();
      after_complete.push_back(e.payload);
    }
  }
  // With three or more records the first, the last but one and the last are different ones, and
  // the index `size() - 2` below is in range.
  ASSERT_GE(after_complete.size(), 3u);
  EXPECT_EQ(after_complete.front().dump(), R"({"message":"Checking for models...","progress":0,"state":"warming"})");
  // The time taken follows this prefix and differs from run to run, so the text is not compared
  // whole.
  EXPECT_TRUE(after_complete[after_complete.size() - 2]["message"].get<std::string>().starts_with("Sherpa model ready. Warm-up took "))
      << after_complete[after_complete.size() - 2].dump();
  EXPECT_EQ(after_complete.back().dump(), R"({"message":"Sherpa model ready.","progress":100,"state":"ready"})");
  EXPECT_TRUE(events->named("models-need-download").empty());
  EXPECT_TRUE(ready());
}

}  // namespace
