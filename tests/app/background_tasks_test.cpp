/*
 * Tests the background jobs of the application: the warm-up task, the guard that keeps two
 * warm-ups from overlapping, and the history clean-up. The warm-up tests pass in a fake engine, so
 * no model is needed, and read the outcome from recorded events and captured log text. Since a
 * warm-up may end on another thread, they poll with a time limit instead of expecting the result
 * at once. The clean-up test moves a fake clock to make entries old.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/background_tasks.hpp"
#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::RecordingEmitter;
using testing_support::TempDir;
using transcription::WarmupProgress;
using transcription::WarmupState;

// Captures the "murlin" target's records while it lives.
struct LogCapture : testing_support::LogCapture {
  LogCapture() : testing_support::LogCapture("murlin") {}
};

// Builds the payload text with its keys in the order message, progress, state; the comparison is
// on dumped JSON, so a change of key order fails the tests too.
std::string progress(const char* message, ordered_json value, const char* state) {
  return ordered_json{{"message", message}, {"progress", value}, {"state", state}}.dump();
}

// Waits until the emitter has seen an event that ends the warm-up.
std::vector<std::string> wait_for_warmup(RecordingEmitter& events) {
  // Up to 500 polls 10 ms apart, about five seconds, before the wait is reported as failed.
  for (int i = 0; i < 500; ++i) {
    auto all = events.events();
    if (!all.empty()) {
      const auto& last = all.back();
      bool final_progress = last.name == "transcription-progress" && last.payload.value("state", "") != "warming";
      // The "Models not found" error is not the end, because "models-need-download" follows it;
      // stopping there could miss that last event.
      if (last.name == "models-need-download" ||
          (final_progress && last.payload.value("message", "") != "Models not found. Please download models to continue.")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may follow
        std::vector<std::string> out;
        // The events are read again after the pause, so one sent too late or twice shows up in the
        // result and breaks the comparison.
        for (const auto& e : events.events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the warm-up did not end";
  return {};
}

// One way the engine can end, with the events that must follow the common steps and the log line
// it must leave.
struct WarmupCase {
  const char* name;
  std::function<Status()> outcome;  // may throw
  std::vector<std::string> final_events;
  const char* log_line;
};

TEST(WarmupTask, ReportsEveryStepThenExactlyOneEnd) {
  // The first step comes from the task itself before it calls the engine; the other two are what
  // the fake engine below notifies, one with a percentage and one without.
  const std::string steps[] = {
      "transcription-progress " + progress("Checking for models...", 0, "warming"),
      "transcription-progress " + progress("Loading model", 40, "warming"),
      "transcription-progress " + progress("Model found", nullptr, "warming"),
  };
  // The download request is tied to the exact text "MODELS_NEED_DOWNLOAD": with "lookup: " in
  // front it is reported as an ordinary failure and no "models-need-download" follows. An
  // exception must also end in one error event instead of escaping the task.
  const WarmupCase cases[] = {
      {"ready", [] { return Status{}; },
       {"transcription-progress " + progress("Sherpa model ready.", 100, "ready")},
       "[info] Sherpa warm-up task completed"},
      {"missing models", [] { return Status(fail("MODELS_NEED_DOWNLOAD")); },
       {"transcription-progress " + progress("Models not found. Please download models to continue.", nullptr, "error"),
        "models-need-download null"},
       "[warning] Models not found, download required"},
      {"engine failure", [] { return Status(fail("Failed to create Sherpa recognizer: bad file")); },
       {"transcription-progress " + progress("Warm-up failed: Failed to create Sherpa recognizer: bad file", nullptr, "error")},
       "[error] Failed to warm up Sherpa model: Failed to create Sherpa recognizer: bad file"},
      {"wrapped marker is an ordinary failure", [] { return Status(fail("lookup: MODELS_NEED_DOWNLOAD")); },
       {"transcription-progress " + progress("Warm-up failed: lookup: MODELS_NEED_DOWNLOAD", nullptr, "error")},
       "[error] Failed to warm up Sherpa model: lookup: MODELS_NEED_DOWNLOAD"},
      {"abnormal end", []() -> Status { throw std::runtime_error("boom"); },
       {"transcription-progress " + progress("Sherpa warm-up task failed unexpectedly.", nullptr, "error")},
       "[error] Sherpa warm-up task panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the task starts, otherwise the "task started" line could be missed.
    LogCapture log;
    auto events = std::make_shared<RecordingEmitter>();
    // A copy, so the engine holds no reference into the table of cases.
    auto outcome = c.outcome;
    app::warmup_task(events, [outcome](const transcription::WarmupNotifier& notify) {
      notify(WarmupProgress{"Loading model", 40, WarmupState::Warming});
      notify(WarmupProgress{"Model found", std::nullopt, WarmupState::Warming});
      return outcome();
    });
    std::vector<std::string> expected(std::begin(steps), std::end(steps));
    expected.insert(expected.end(), c.final_events.begin(), c.final_events.end());
    // Equality over the whole list, so a missing, repeated or reordered event fails as well as a
    // wrong one.
    EXPECT_EQ(wait_for_warmup(*events), expected);
    const std::string text = log.text();
    EXPECT_NE(text.find("[info] Sherpa warm-up task started\n"), std::string::npos) << text;
    // Progress messages are expected in the log as well as in the events.
    EXPECT_NE(text.find("[info] Loading model\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.log_line) + "\n"), std::string::npos) << text;
  }
}

// Never two warm-ups at once: a request while one runs answers false and starts nothing; when
// the running one then fails (the models may have arrived since it looked), it runs once more;
// when it succeeds, nothing more runs.
TEST(StartWarmup, NeverTwiceAtOnceAndOnceMoreAfterAFailure) {
  // The runs count the engine calls expected in total, the repeat included.
  const struct {
    const char* name;
    Status first;
    int runs;
  } cases[] = {
      {"the running one succeeds", Status{}, 1},
      {"the running one finds no models", fail("MODELS_NEED_DOWNLOAD"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<RecordingEmitter>();
    // These two promises hold the first run in place: entered tells the test that the engine is
    // inside, and release lets it return.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const Status first = c.first;
    app::WarmupEngine engine = [&entered, released, calls, first](const transcription::WarmupNotifier&) -> Status {
      // Later runs succeed at once. They must not reach set_value, which throws when a promise is
      // set a second time.
      if (++*calls > 1) return {};
      entered.set_value();
      released.wait();
      return first;
    };
    ASSERT_TRUE(app::start_warmup(events, engine));
    // Without this wait the requests below could arrive before the first run has reached the
    // engine.
    entered.get_future().wait();
    EXPECT_TRUE(app::warmup_running());
    // Two refused requests, yet a failure leads to a single repeat: the calls come to 2, not 3.
    EXPECT_FALSE(app::start_warmup(events, engine));
    EXPECT_FALSE(app::start_warmup(events, engine));
    release.set_value();
    // Waits up to ten seconds for the guard to clear, which has to include the repeated run.
    for (int i = 0; i < 1000 && app::warmup_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(app::warmup_running());

    EXPECT_EQ(calls->load(), c.runs);
    int starts = 0;
    // A run announces itself with this message once, so counting it shows the repeat went through
    // the whole task and not just the engine.
    for (const auto& e : events->named("transcription-progress")) starts += e.payload["message"] == "Checking for models...";
    EXPECT_EQ(starts, c.runs);
    // Both cases finish ready: in the second, the repeat succeeds where the first run failed.
    EXPECT_EQ(events->events().back().payload.dump(), progress("Sherpa model ready.", 100, "ready"));
  }
}

TEST(HistoryCleanupTask, RemovesOldEntriesAndLogsOnlyWhenSomethingWentAway) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  // The store reads its time through this shared pointer, so the test can save two entries dated
  // 40 days back and then move the same store to the present.
  auto clock_value = std::make_shared<std::chrono::system_clock::time_point>(now - std::chrono::hours(24 * 40));
  auto opened = history::HistoryStore::open(dir / "transcription_history.db", [clock_value] { return *clock_value; });
  ASSERT_TRUE(opened) << opened.error();
  auto store = std::make_shared<history::HistoryStore>(std::move(*opened));
  ASSERT_TRUE(store->save_entry("old one", history::HistorySource::microphone()));
  ASSERT_TRUE(store->save_entry("old two", history::HistorySource::microphone()));
  *clock_value = now;
  // Saved after the clock has moved to now, so this is the one entry the clean-up must keep.
  ASSERT_TRUE(store->save_entry("fresh", history::HistorySource::microphone()));

  {
    LogCapture log;
    app::history_cleanup_task(store);
    // Compares the complete log, so both the count of 2 and the absence of other lines are
    // checked.
    EXPECT_EQ(log.text(), "[info] Cleaned up 2 old transcription history entries\n");
  }
  EXPECT_EQ(store->get_all(std::nullopt)->size(), 1u);
  {
    LogCapture log;
    // The second pass finds only the fresh entry and must stay silent.
    app::history_cleanup_task(store);
    EXPECT_EQ(log.text(), "") << "nothing removed, nothing logged";
  }
}

}  // namespace
