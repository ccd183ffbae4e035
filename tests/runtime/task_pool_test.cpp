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
