#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/task_pool.hpp"

using namespace std::chrono_literals;

// Jobs that wait for each other only finish when the pool gives each its own thread.
TEST(TaskPool, GrowsSoWaitingJobsDoNotStarveEachOther) {
  runtime::TaskPool pool("test", 8);
  std::latch all_started(6);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      all_started.arrive_and_wait();
      done++;
    });
  }
  for (int i = 0; i < 1000 && done.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 6);
}

TEST(TaskPool, DestructorRunsQueuedJobsAndIdleThreadsEnd) {
  std::atomic<int> done{0};
  {
    runtime::TaskPool pool("test", 2, 20ms);
    for (int i = 0; i < 50; ++i) pool.post([&] { done++; });
    pool.post([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 1000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads should have ended";
    EXPECT_TRUE(pool.post([&] { done++; }));
  }
  EXPECT_EQ(done.load(), 51);
}

TEST(SpawnBlocking, DeliversValueOrAbnormalEndOnTheTaskPool) {
  runtime::TaskPool blocking("blocking", 2);
  runtime::TaskPool tasks("tasks", 2);
  struct Case {
    bool throws;
    std::string expect;
  };
  for (const Case& c : {Case{false, "value 7"}, Case{true, "error bad model"}}) {
    std::promise<std::string> seen;
    runtime::spawn_blocking(
        [&c]() -> int {
          if (c.throws) throw std::runtime_error("bad model");
          return 7;
        },
        [&seen](runtime::JobOutcome<int> outcome) {
          seen.set_value(outcome ? "value " + std::to_string(*outcome) : "error " + outcome.error());
        },
        blocking, tasks);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expect);
  }
}

TEST(WaitFor, GivesUpAfterTheLimit) {
  std::promise<int> never;
  auto pending = never.get_future();
  EXPECT_EQ(runtime::wait_for(pending, 20ms), std::nullopt);
  std::promise<int> ready;
  ready.set_value(3);
  auto done = ready.get_future();
  EXPECT_EQ(runtime::wait_for(done, 20ms), 3);
}

// A pool whose threads the system refuses: a job that nothing could ever run is refused, while
// a pool that already has a thread keeps the job for it.
TEST(TaskPool, PostFailsOnlyWhenNoThreadCouldEverRunTheJob) {
  std::atomic<bool> refuse{true};
  auto starter = [&refuse](std::function<void()> body) -> Status {
    if (refuse) return fail("Resource temporarily unavailable");
    return runtime::start_detached_thread(std::move(body));
  };
  runtime::TaskPool pool("test pool", 4, 10s, starter);
  std::atomic<int> ran{0};

  auto refused = pool.post([&] { ran++; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unable to start a thread for test pool: Resource temporarily unavailable");
  EXPECT_EQ(pool.threads(), 0u);

  // One thread, busy until released; a second thread cannot be started, but the busy one
  // will take the job.
  refuse = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.post([released] { released.wait(); }));
  refuse = true;
  ASSERT_TRUE(pool.post([&] { ran++; }));
  release.set_value();
  for (int i = 0; i < 1000 && ran.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 1);
}

// A blocking job that cannot be started still reaches `then`, as an abnormal end.
TEST(SpawnBlocking, AJobThatCannotStartArrivesAsAnAbnormalEnd) {
  runtime::TaskPool blocking("blocking", 2, 10s, [](std::function<void()>) -> Status { return fail("no threads"); });
  runtime::TaskPool tasks("tasks", 2);
  std::promise<std::string> seen;
  runtime::spawn_blocking([] { return 7; },
                          [&seen](runtime::JobOutcome<int> outcome) {
                            seen.set_value(outcome ? "value" : "error " + outcome.error());
                          },
                          blocking, tasks);
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), "error Unable to start a thread for blocking: no threads");
}
