/*
 * Tests the microphone level check from the arithmetic up to the running stream. The level numbers
 * are tested on plain sample blocks, then the spacing of the events with a clock the test sets.
 * The fixture tests run start and stop against a fake audio host and read the results back from
 * that host and from a recording emitter. The running check and the recording and import guards
 * are process-wide state, so tests here release what they take before the next one runs.
 */
#include "commands/mic_check.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dictation.hpp"
#include "commands/import.hpp"
#include "commands/recording_state.hpp"
#include "fakes.hpp"
#include "support/recording_emitter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `level` and `peak` are the expected values after limiting to 1. `name` becomes part of the
// test's name, so it must be unique in the table and made of letters, digits and underscores.
struct LevelCase {
  const char* name;
  std::vector<float> samples;
  float level;
  float peak;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class MicLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(MicLevel, LevelAndPeak) {
  const auto& c = GetParam();
  const auto measured = commands::measure_mic_level(c.samples);
  EXPECT_NEAR(measured.level, c.level, 1e-6);
  EXPECT_NEAR(measured.peak, c.peak, 1e-6);
  const auto json = commands::to_json(measured);
  // The JSON library writes NaN and infinity as null, so finding that word would mean a bad sample
  // had leaked into the payload.
  EXPECT_EQ(json.dump().find("null"), std::string::npos);
  EXPECT_EQ(json.begin().key(), "level");
}

// The level is the root mean square times 1.2, limited to 1; the peak is the largest magnitude,
// also limited to 1. For {0.25, -0.25} the mean square is 0.0625, its root 0.25, the level 0.3.
// For {NaN, 0.5} the NaN adds nothing to the sum but still counts in the length: sqrt(0.25 / 2) *
// 1.2, about 0.424.
INSTANTIATE_TEST_SUITE_P(
    Table, MicLevel,
    ::testing::Values(LevelCase{"silence", {0, 0, 0, 0}, 0.0F, 0.0F},
                      LevelCase{"full_scale_alternating_is_limited", {1, -1, 1, -1}, 1.0F, 1.0F},
                      LevelCase{"quiet_square", {0.25F, -0.25F}, 0.3F, 0.25F},
                      LevelCase{"float_above_one_peak_limited", {1.5F, 0.0F}, 1.0F, 1.0F},
                      LevelCase{"nan_counts_as_zero", {kNaN, 0.5F}, std::sqrt(0.25F / 2) * 1.2F, 0.5F},
                      LevelCase{"only_nan", {kNaN, kNaN}, 0.0F, 0.0F}),
    [](const auto& p) { return std::string(p.param.name); });

// Buffers 10 ms apart: the first at once, then one every 40 ms.
TEST(EmitMicLevel, ThrottlesToOneEventPer40Milliseconds) {
  testing_support::RecordingEmitter events;
  const Clock::time_point start{};
  Clock::time_point now = start;
  commands::LastMicLevelEmit last;
  // More than one interval in the past, so the buffer at t = 0 is due at once.
  last.at = start - milliseconds(50);
  std::vector<int> emitted_at;
  const std::vector<float> block(160, 0.1F);
  // After the event at 0 the buffers at 10, 20 and 30 are dropped and the one at 40 goes out,
  // exactly 40 ms being enough. The next is due at 80, and 90 is only 10 ms later.
  for (int t = 0; t <= 90; t += 10) {
    now = start + milliseconds(t);
    const auto before = events.events().size();
    commands::emit_mic_level(events, block, last, [&] { return now; });
    if (events.events().size() > before) emitted_at.push_back(t);
  }
  EXPECT_EQ(emitted_at, (std::vector<int>{0, 40, 80}));
  ASSERT_EQ(events.named("mic-level").size(), 3U);
  EXPECT_NEAR(events.events()[0].payload["level"].get<double>(), 0.12, 1e-6);
}

TEST(EmitMicLevel, EmptyBlockDoesNotRestartTheInterval) {
  testing_support::RecordingEmitter events;
  commands::LastMicLevelEmit last;
  const Clock::time_point now{milliseconds(1000)};
  last.at = now - milliseconds(50);
  // An empty block must leave `last` alone. Had it stored `now`, the real block below, sent at the
  // same instant, would come 0 ms after it and be held back.
  commands::emit_mic_level(events, {}, last, [&] { return now; });
  EXPECT_TRUE(events.events().empty());
  const std::vector<float> block{0.5F};
  commands::emit_mic_level(events, block, last, [&] { return now; });
  EXPECT_EQ(events.events().size(), 1U);
}

class MicCheck : public ::testing::Test {
 public:
  void SetUp() override {
    // The services share the host and emitter with the fixture, so a test can arrange failures and
    // read events through its own pointers.
    services.audio = host;
    services.engine = std::make_shared<fakes::FakeEngine>();
    services.clipboard = std::make_shared<fakes::FakeClipboard>();
    services.events = events;
  }
  // Also runs after a failed ASSERT, so a check still running cannot carry over into the next
  // test, where a start would succeed without building a stream.
  void TearDown() override { commands::stop_mic_check(); }

  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<testing_support::RecordingEmitter> events = std::make_shared<testing_support::RecordingEmitter>();
  commands::DictationServices services;
};

TEST_F(MicCheck, StreamsLevelsUntilStoppedAndStartsOnlyOnce) {
  Clock::time_point now{milliseconds(5000)};
  ASSERT_TRUE(commands::start_mic_check(services, [&] { return now; }));
  // Starting while a check runs is a success, not an error, and the stream count below stays at 1.
  ASSERT_TRUE(commands::start_mic_check(services, [&] { return now; }));
  EXPECT_EQ(host->streams_built, 1);

  // The first buffer is reported although the clock has not moved since the start. Both samples
  // have magnitude 0.5, so the level is 0.5 * 1.2 = 0.6.
  ASSERT_TRUE(host->deliver(murlin::SampleFormat::F32, std::vector<float>{0.5F, -0.5F}));
  ASSERT_EQ(events->named("mic-level").size(), 1U);
  EXPECT_NEAR(events->named("mic-level")[0].payload["level"].get<double>(), 0.6, 1e-6);

  commands::stop_mic_check();
  EXPECT_FALSE(host->stream_alive());
  commands::stop_mic_check();  // nothing running: nothing happens
}

// The check runs on the main thread: one look at the devices, and the stream's start within the
// same time limit, so a sound system that does not answer holds the window for that limit at most.
TEST_F(MicCheck, DeviceChoiceAndStreamStartShareOneTimeLimit) {
  // The start reads the real clock itself, so its deadline can only be bracketed between the
  // readings before and after the call.
  const auto before = Clock::now();
  ASSERT_TRUE(commands::start_mic_check(services));
  const auto after = Clock::now();
  const auto lists = host->list_deadlines();
  ASSERT_EQ(lists.size(), 1U);
  const auto deadline = lists.front();
  EXPECT_GE(deadline, before + commands::kAudioReplyLimit);
  EXPECT_LE(deadline, after + commands::kAudioReplyLimit);
  std::lock_guard lock(host->last->mutex);
  // Equality matters here: a fresh limit worked out just before playing would be a later time
  // point and would let the two waits add up.
  EXPECT_EQ(host->last->play_deadline, deadline);
}

TEST_F(MicCheck, RefusedWhileRecordingStartsOrImportRuns) {
  {
    // Holding the start guard is enough for a refusal; no recording has to be running yet. The
    // inner block releases it, so that the second half sees the import alone.
    auto guard = commands::RecordingStartGuard::acquire();
    ASSERT_TRUE(guard);
    auto refused = commands::start_mic_check(services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stop recording before running Mic Check");
  }
  {
    auto import = commands::ImportTranscriptionGuard::acquire();
    ASSERT_TRUE(import);
    auto refused = commands::start_mic_check(services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Wait for imported audio transcription to finish before running Mic Check");
  }
  // Both refusals come before the audio host is asked for a stream.
  EXPECT_EQ(host->streams_built, 0);
}

// `arrange` spoils the fake host before the start; `error` is the whole text the caller must get.
struct MicFailureCase {
  const char* name;
  std::function<void(fakes::FakeAudioHost&)> arrange;
  const char* error;
};

// `MicCheck` already derives from the test base class, so the parameter comes from
// `WithParamInterface`; `TestWithParam` would bring in that base a second time.
class MicCheckFailure : public MicCheck, public ::testing::WithParamInterface<MicFailureCase> {};

TEST_P(MicCheckFailure, NothingIsStored) {
  GetParam().arrange(*host);
  auto result = commands::start_mic_check(services);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().error);
  // The lock ends with the test body, before TearDown calls `stop_mic_check`.
  std::lock_guard lock(commands::MIC_CHECK_STREAM.mutex);
  EXPECT_EQ(commands::MIC_CHECK_STREAM.stream, nullptr);
}

// The host's own text is kept behind a prefix naming the step that failed: "busy" from building
// gives "Failed to build mic check stream: busy".
INSTANTIATE_TEST_SUITE_P(
    Table, MicCheckFailure,
    ::testing::Values(
        MicFailureCase{"unsigned_format",
                       [](auto& h) { h.configs["default_mic"] = murlin::InputConfig{1, 16000, murlin::SampleFormat::U8}; },
                       "Unsupported sample format"},
        MicFailureCase{"build", [](auto& h) { h.build_error = "busy"; }, "Failed to build mic check stream: busy"},
        MicFailureCase{"play", [](auto& h) { h.play_error = "gone"; }, "Failed to start mic check: gone"},
        MicFailureCase{"no_device",
                       [](auto& h) {
                         // Default and list are both emptied, so that no device is left to fall
                         // back on.
                         h.default_device.reset();
                         h.device_list.clear();
                       },
                       "No microphone input device available. Connect a microphone in the host OS and try again."}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
