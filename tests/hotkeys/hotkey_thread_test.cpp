// The hotkey thread against a queue filled by the test and fakes for the dictation start and
// stop: which press leads to what, with every event and log line of each outcome.
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/recording_state.hpp"
#include "hotkeys/hotkey_thread.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"

namespace {

using namespace std::chrono_literals;
using hotkeys::HotkeyEventState;

enum class Rec { idle, starting, recording };

// The state is a process-wide variable that outlives each test. It decides whether a press starts
// or stops a recording, so it is changed under its own mutex while the loop may be reading it.
void set_recording_state(Rec rec) {
  std::lock_guard lock(commands::RECORDING_STATE.mutex);
  if (rec == Rec::idle) commands::RECORDING_STATE.value = commands::Idle{};
  if (rec == Rec::starting) commands::RECORDING_STATE.value = commands::Starting{};
  if (rec == Rec::recording) commands::RECORDING_STATE.value = commands::Recording{};
}

// A non-null flag stands for a running import and null for none. The value inside the flag starts
// as false and plays no part in these tests.
void set_import_running(bool running) {
  std::lock_guard lock(commands::IMPORT_CANCELLATION.mutex);
  commands::IMPORT_CANCELLATION.flag = running ? std::make_shared<std::atomic<bool>>(false) : nullptr;
}

// Runs the loop on a thread of its own for one test.
class HotkeyLoop : public ::testing::Test {
 protected:
  // Fills in the options before run() starts the loop with them. The callbacks can run on threads
  // other than the test's, so each takes the fixture's mutex before it touches a counter or a
  // result.
  void SetUp() override {
    options.queue = queue;
    options.capture_active = capture;
    options.events = events;
    // Short, so that the hanging stop costs the test little time. The time-out text still says 5
    // minutes because it is a constant and not worked out from this limit.
    options.stop_limit = 50ms;
    options.on_queue_empty = [this] {
      std::lock_guard lock(mutex);
      ++empty_polls;
      changed.notify_all();
    };
    options.actions.start = [this]() -> Result<std::string> {
      std::lock_guard lock(mutex);
      ++starts;
      return start_result;
    };
    options.actions.stop = [this](std::chrono::milliseconds limit) -> Result<std::string> {
      std::lock_guard lock(mutex);
      stop_limits.push_back(limit);
      return stop_result;
    };
  }
  // Joins the loop before resetting the global states, so that it cannot act on them halfway, and
  // leaves the next test without a recording or an import. A test that does not call run() has
  // nothing to join.
  void TearDown() override {
    loop.request_stop();
    if (loop.joinable()) loop.join();
    set_recording_state(Rec::idle);
    set_import_running(false);
  }

  void run() {
    loop = std::jthread([this](std::stop_token stop) { hotkeys::run_hotkey_event_loop(options, stop); });
  }
  void press() { queue->send({*hotkeys::parse_hotkey("CTRL+Space"), HotkeyEventState::pressed}); }
  void release() { queue->send({*hotkeys::parse_hotkey("CTRL+Space"), HotkeyEventState::released}); }

  // Waits until the loop has found the queue empty after everything queued so far.
  void wait_until_drained() {
    std::unique_lock lock(mutex);
    // Two more empty polls are needed, not one. With seen at 4, poll 5 may stem from a look at the
    // queue made before the last send and have been held up by the mutex; poll 6 comes from a
    // later look, so the wait ends there.
    const int seen = empty_polls;
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return empty_polls > seen + 1; }));
  }
  // Gives the loop a pool of one thread, so that jobs run one after another in the order posted.
  void use_one_thread_pool() {
    options.make_pool = [this] {
      auto made = std::make_unique<runtime::TaskPool>("hotkeys", 1);
      // The loop owns the pool, so this pointer is good only while the loop runs. It is set on the
      // loop's thread, which is why wait_until_drained() comes before its use.
      pool = made.get();
      return made;
    };
  }
  // With the one-thread pool: waits until every job posted so far has run.
  void wait_until_pool_idle() {
    ASSERT_NE(pool, nullptr);
    // The job holds a share of the promise, so the promise survives even if the wait below gives
    // up first. As the pool has one thread, this marker job runs after the jobs posted before it.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    ASSERT_TRUE(pool->post([done] { done->set_value(); }));
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  }
  // Waits until `count` events were emitted.
  std::vector<std::string> wait_for_events(std::size_t count) {
    // Gives up after about 5 seconds (1000 sleeps of 5 ms) and returns what there is, so a missing
    // event shows up as a failed comparison. Events beyond `count` are returned too, and a count
    // of 0 does not wait.
    for (int i = 0; i < 1000 && events->events().size() < count; ++i) std::this_thread::sleep_for(5ms);
    std::vector<std::string> out;
    // The payload is dumped as JSON, so a text keeps its quotes and an empty payload reads as
    // null, as in "start-recording=null".
    for (const auto& e : events->events()) out.push_back(e.name + "=" + e.payload.dump());
    return out;
  }

  std::shared_ptr<hotkeys::HotkeyEventQueue> queue = std::make_shared<hotkeys::HotkeyEventQueue>();
  std::shared_ptr<std::atomic<bool>> capture = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing_support::RecordingEmitter> events = std::make_shared<testing_support::RecordingEmitter>();
  hotkeys::HotkeyLoopOptions options;
  // Guards the counters, the recorded limits and the two results below, which the test and the
  // fakes share.
  std::mutex mutex;
  std::condition_variable changed;
  int empty_polls = 0;
  int starts = 0;
  std::vector<std::chrono::milliseconds> stop_limits;
  Result<std::string> start_result = std::string("Recording started");
  Result<std::string> stop_result = std::string(" murlin take a note ");
  runtime::TaskPool* pool = nullptr;  // the loop's, with use_one_thread_pool()
  // Declared last so that it is destroyed first: its destructor stops and joins the thread while
  // the members used by the loop still exist.
  std::jthread loop;
};

TEST_F(HotkeyLoop, ScenarioTable) {
  struct Case {
    const char* name;
    Rec state;
    bool import_running;
    bool capturing;
    std::vector<HotkeyEventState> presses;
    Result<std::string> start_result;
    Result<std::string> stop_result;
    int starts;
    int stops;
    std::vector<std::string> events;
    std::string log;
  };
  const auto P = HotkeyEventState::pressed;
  const auto R = HotkeyEventState::released;
  const std::string progress = "transcription-progress=";
  // A failed start or stop is logged as an error, but the time-out and the refusal during an
  // import reach the user as events without a log line.
  const std::vector<Case> cases = {
      {"press while idle starts", Rec::idle, false, false, {P, R}, std::string("Recording started"), std::string(), 1, 0,
       {"start-recording=null"}, ""},
      {"failed start", Rec::idle, false, false, {P}, fail("Failed to start chunked transcription worker: MODELS_NEED_DOWNLOAD"),
       std::string(), 1, 0, {"recording-error=\"Failed to start chunked transcription worker: MODELS_NEED_DOWNLOAD\""},
       "[error] Error starting recording: Failed to start chunked transcription worker: MODELS_NEED_DOWNLOAD\n"},
      {"press while recording stops", Rec::recording, false, false, {P, R}, std::string(), std::string(" murlin "), 0, 1,
       {progress + "\"Stopping recording and preparing audio...\"", progress + "\"Transcription complete!\"",
        "stop-recording=\" murlin \""}, ""},
      {"press while starting stops", Rec::starting, false, false, {P}, std::string(), fail("Not recording"), 0, 1,
       {progress + "\"Stopping recording and preparing audio...\"", progress + "\"Error: Not recording\"",
        "recording-error=\"Not recording\""}, "[error] Error stopping recording: Not recording\n"},
      {"failed transcription", Rec::recording, false, false, {P}, std::string(), fail("Transcription failed: bad file"), 0, 1,
       {progress + "\"Stopping recording and preparing audio...\"", progress + "\"Error: Transcription failed: bad file\"",
        "recording-error=\"Transcription failed: bad file\""}, "[error] Error stopping recording: Transcription failed: bad file\n"},
      {"time-out", Rec::recording, false, false, {P}, std::string(), fail(commands::kStopTimedOut), 0, 1,
       {progress + "\"Stopping recording and preparing audio...\"", progress + "\"Transcription timed out after 5 minutes\"",
        "recording-error=\"Transcription timed out after 5 minutes\""}, ""},
      {"releases do nothing", Rec::idle, false, false, {R, R}, std::string(), std::string(), 0, 0, {}, ""},
      {"capture ignores presses", Rec::idle, false, true, {P, P, P}, std::string(), std::string(), 0, 0, {}, ""},
      {"capture ignores presses while recording", Rec::recording, false, true, {P}, std::string(), std::string(), 0, 0, {}, ""},
      {"import running", Rec::idle, true, false, {P}, std::string(), std::string(), 0, 0,
       {"recording-error=\"Imported audio transcription is already running\""}, ""},
      {"recording beats an import", Rec::recording, true, false, {P}, std::string(), std::string("x"), 0, 1,
       {progress + "\"Stopping recording and preparing audio...\"", progress + "\"Transcription complete!\"",
        "stop-recording=\"x\""}, ""},
  };
  // Must come before run(), because the loop makes its pool as it starts. One loop and one pool
  // then serve all the cases.
  use_one_thread_pool();
  run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("murlin::hotkeys");
    {
      // The previous case's jobs have ended, so its counts can be dropped and the fakes given this
      // case's results.
      std::lock_guard lock(mutex);
      starts = 0;
      stop_limits.clear();
      start_result = c.start_result;
      stop_result = c.stop_result;
    }
    events->clear();
    set_recording_state(c.state);
    set_import_running(c.import_running);
    capture->store(c.capturing);
    // The presses go in last, after the recording, import and capture states they are judged by
    // have been set.
    for (auto p : c.presses) queue->send({*hotkeys::parse_hotkey("CTRL+Space"), p});
    wait_until_drained();
    // A start or stop posted for these presses (rightly or not) has run by now.
    wait_until_pool_idle();
    EXPECT_EQ(wait_for_events(c.events.size()), c.events);
    // Taken only now, since the fakes need the same mutex to finish and would block the two waits
    // above.
    std::lock_guard lock(mutex);
    EXPECT_EQ(starts, c.starts);
    // Checks the number of stops and their limit in one go: one stop expects {50ms}, and none
    // expects an empty list.
    EXPECT_EQ(stop_limits, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(c.stops), 50ms));
    EXPECT_EQ(log.text(), c.log);
  }
}

// Presses after a capture work again; nothing waits for a start or stop in progress: a press
// during a start that hangs goes to the stop at once.
TEST_F(HotkeyLoop, NeverWaitsForTheOperationsItStarts) {
  std::promise<void> release_start;
  // A shared future can be copied, and so can the lambda that captures it. If the test bails out
  // early, destroying the promise also ends the wait, so the start does not hang.
  auto start_may_end = release_start.get_future().share();
  options.actions.start = [this, start_may_end]() -> Result<std::string> {
    // Set before the notification, so that the test's next press finds a start under way and is
    // taken as a stop.
    set_recording_state(Rec::starting);
    {
      std::lock_guard lock(mutex);
      ++starts;
      changed.notify_all();
    }
    // Waits outside the lock, because the fake stop needs the same mutex while this start is still
    // hanging.
    start_may_end.wait();
    return std::string("Recording started");
  };
  // Runs with the default pool: with a single thread the stop would queue up behind the hanging
  // start.
  run();
  capture->store(true);
  press();
  // The press must be handled before capture is switched off, or it could count as a real one and
  // start a recording.
  wait_until_drained();
  capture->store(false);
  press();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return starts == 1; }));
  }
  press();  // the start has not ended: this press stops
  EXPECT_EQ(wait_for_events(3), (std::vector<std::string>{
                                     "transcription-progress=\"Stopping recording and preparing audio...\"",
                                     "transcription-progress=\"Transcription complete!\"",
                                     "stop-recording=\" murlin take a note \"",
                                 }));
  release_start.set_value();
  EXPECT_EQ(wait_for_events(4).back(), "start-recording=null");
}

// A stop that hangs past the limit reports the time-out, and the next press still starts.
TEST_F(HotkeyLoop, TimedOutStopLeavesTheShortcutWorking) {
  std::promise<Result<std::string>> never;
  auto hung = never.get_future().share();
  options.actions.stop = [hung](std::chrono::milliseconds limit) -> Result<std::string> {
    // The promise is not fulfilled during the test, so this wait runs through the whole 50 ms
    // limit and takes the time-out branch.
    if (hung.wait_for(limit) != std::future_status::ready) {
      set_recording_state(Rec::idle);  // an abandoned stop has already taken the recording
      return fail(commands::kStopTimedOut);
    }
    return hung.get();
  };
  run();
  set_recording_state(Rec::recording);
  press();
  EXPECT_EQ(wait_for_events(3), (std::vector<std::string>{
                                     "transcription-progress=\"Stopping recording and preparing audio...\"",
                                     "transcription-progress=\"Transcription timed out after 5 minutes\"",
                                     "recording-error=\"Transcription timed out after 5 minutes\"",
                                 }));
  // The third event comes after the stop has returned, and the stop set the state to idle first,
  // so this press is a start.
  press();
  EXPECT_EQ(wait_for_events(4).back(), "start-recording=null");
}

TEST_F(HotkeyLoop, PoolThatCannotBeCreatedIsLoggedAndTheThreadEnds) {
  testing_support::LogCapture log("murlin::hotkeys");
  options.make_pool = []() -> std::unique_ptr<runtime::TaskPool> { throw std::system_error(EAGAIN, std::generic_category()); };
  // Called directly on the test's thread, with a token that can never ask for a stop. That the
  // call returns at all shows that the failure ended the loop.
  hotkeys::run_hotkey_event_loop(options, std::stop_token());
  EXPECT_TRUE(log.text().starts_with("[error] Failed to create the hotkey task pool: ")) << log.text();
  // No poll took place, so the loop gave up before it looked at the queue.
  EXPECT_EQ(empty_polls, 0);
}

}  // namespace
