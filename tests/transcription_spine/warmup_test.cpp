// Warm-up progress records with the real library and the tone model in a temporary home.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_audio.hpp"
#include "transcription/models/models.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/warmup.hpp"

namespace fs = std::filesystem;
using transcription::WarmupProgress;
using transcription::WarmupState;

namespace {

// Records every progress notification of a warm-up in seen_, in arrival order, so tests can
// compare whole sequences. The records pile up across runs, so a test that checks a second run
// clears seen_ first.
class Warmup : public ::testing::Test {
 protected:
  fs::path user_models() const { return home_.path() / ".quenby" / "models"; }
  fs::path model_dir() const { return user_models() / std::string(transcription::models::kModelDirName); }

  // A null get takes the overload without a factory; otherwise the given function supplies the
  // recognizer, which lets a test force a creation failure.
  Status run(const std::function<Result<transcription::SharedRecognizer>()>* get = nullptr) {
    const auto notifier = [this](WarmupProgress p) { seen_.push_back(std::move(p)); };
    return get ? transcription::ensure_sherpa_ready_with_notifier(notifier, *get)
               : transcription::ensure_sherpa_ready_with_notifier(notifier);
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    // A record without progress shows up as -1, so it still takes its place in the sequence.
    for (const auto& p : seen_) out.push_back(p.progress.value_or(-1));
    return out;
  }

  // Declared before home_env_, whose initialiser reads this folder's path.
  testing_support::TempDir home_{"murlin-warmup-home"};
  testing_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing_support::ScopedEnv dev_env_{"QUENBY_DEV", nullptr};
  testing_support::ScopedEnv threads_env_{"QUENBY_NUM_THREADS", "1"};
  std::vector<WarmupProgress> seen_;
};

TEST_F(Warmup, ModelInPlaceReportsEveryStepThenReady) {
  testing_support::make_tone_model(model_dir());
  auto status = run();
  ASSERT_TRUE(status.has_value()) << status.error();

  // Progress is not monotonic: the asset check ends at 100, then recognizer creation reports 90.
  // The final record is checked separately because its message holds a measured time.
  const std::vector<std::pair<int, std::string>> expected = {
      {5, "Preparing Sherpa model (first launch may take a minute)..."},
      {5, "Checking cached Sherpa models..."},
      {95, "Sherpa model assets verified."},
      {100, "Sherpa model ready."},
      {90, "Initialising Sherpa recognizer..."},
  };
  // Must be fatal, since the loop below indexes seen_ by the size of expected.
  ASSERT_EQ(seen_.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen_[i].progress, expected[i].first);
    EXPECT_EQ(seen_[i].message, expected[i].second);
    EXPECT_EQ(seen_[i].state, WarmupState::Warming);
  }
  const auto& last = seen_.back();
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.state, WarmupState::Ready);
  // regex_match has to cover the whole message, so exactly one decimal and one unit may follow the
  // number, with nothing after them.
  EXPECT_TRUE(std::regex_match(last.message, std::regex(R"(Sherpa model ready\. Warm-up took \d+\.\d(s|ms|µs|ns))")))
      << last.message;
  EXPECT_TRUE(transcription::is_sherpa_ready());

  // The payload keeps its keys in order.
  EXPECT_EQ(transcription::to_json(seen_[0]).dump(),
            R"({"message":"Preparing Sherpa model (first launch may take a minute)...","progress":5,"state":"warming"})");
  // A missing progress value is written as null; the key is not dropped.
  EXPECT_EQ(transcription::to_json({"x", std::nullopt, WarmupState::Error}).dump(),
            R"({"message":"x","progress":null,"state":"error"})");
}

TEST_F(Warmup, ArchiveOnlyIsUnpackedOnceThenTakesTheFirstPass) {
  // The model is built outside the home folder, so the home holds just the archive when the first
  // run starts.
  testing_support::TempDir staging{"murlin-warmup-model"};
  testing_support::make_tone_model(staging.path());
  fs::create_directories(user_models());
  spine_test::archive_folder(user_models() / std::string(transcription::models::kModelArchiveName), staging.path(),
                             std::string(transcription::models::kModelDirName));

  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(percents(), (std::vector<int>{5, 5, 15, 25, 70, 95, 100, 90, 100}));
  seen_.clear();
  ASSERT_TRUE(run().has_value());
  // The steps 15, 25 and 70 are gone because the first run left the unpacked model in place, so
  // this run matches the one with a ready model.
  EXPECT_EQ(percents(), (std::vector<int>{5, 5, 95, 100, 90, 100}));
}

TEST_F(Warmup, NoModelsStopsWithModelsNeedDownload) {
  auto status = run();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "MODELS_NEED_DOWNLOAD");
  // Progress drops from 15 to 10 when neither a model folder nor an archive is found, and the run
  // ends there without reaching 90.
  EXPECT_EQ(percents(), (std::vector<int>{5, 5, 15, 10}));
  EXPECT_EQ(seen_.back().message, "Models not found. Download required...");
  EXPECT_FALSE(transcription::is_sherpa_ready());

  // Models that appear later are picked up without a restart.
  testing_support::make_tone_model(model_dir());
  seen_.clear();
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(transcription::is_sherpa_ready());
}

TEST_F(Warmup, CreationFailureIsReturnedAfterTheStepAtNinety) {
  testing_support::make_tone_model(model_dir());
  // Spelled out as std::function because run takes a pointer to exactly that type, and the address
  // of a lambda would not convert.
  const std::function<Result<transcription::SharedRecognizer>()> failing = [] {
    return Result<transcription::SharedRecognizer>(fail("Failed to create Sherpa recognizer: no luck"));
  };
  auto status = run(&failing);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Failed to create Sherpa recognizer: no luck");
  // Same steps as a successful run with the model in place, minus the closing 100.
  EXPECT_EQ(percents(), (std::vector<int>{5, 5, 95, 100, 90}));
  // The failure reaches the caller through the returned status alone; no record switches to Error
  // or Ready.
  for (const auto& p : seen_) EXPECT_EQ(p.state, WarmupState::Warming);
}

// The unit is chosen from the unrounded value, and rounding comes afterwards. So 999'960 µs is
// 999.96 ms, stays in milliseconds and prints as 1000.0ms, not 1.0s.
TEST(DurationFormat, UnitBySizeAndRoundedDecimals) {
  using namespace std::chrono;
  // The cases also pin ties, where 1.25 ms at one decimal gives 1.3, and both ends of the scale:
  // zero prints in ns with its decimals, and 75 s stays in seconds.
  const struct {
    nanoseconds value;
    int decimals;
    const char* text;
  } cases[] = {
      {milliseconds(2300), 1, "2.3s"},        {microseconds(1500), 2, "1.50ms"},
      {nanoseconds(999), 1, "999.0ns"},       {nanoseconds(1500), 1, "1.5µs"},
      {nanoseconds(1'999'999'999), 1, "2.0s"}, {microseconds(999'960), 1, "1000.0ms"},
      {nanoseconds(0), 2, "0.00ns"},          {microseconds(12'345), 2, "12.35ms"},
      {microseconds(1'250), 1, "1.3ms"},      {seconds(75), 1, "75.0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription::format_duration(c.value, c.decimals), c.text);
}

}  // namespace
