/*
 * Checks that the channel delivers values sent before close in order and across threads, and that
 * a throwing job does not stop the pool.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/thread_pool.hpp"

TEST(UnboundedChannel, DeliversInOrderThenEndsAfterClose) {
  runtime::UnboundedChannel<int> ch;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(-1));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.recv(), i);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(UnboundedChannel, ManyProducersOneConsumerLoseNothing) {
  runtime::UnboundedChannel<int> ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] { for (int i = 0; i < 10000; ++i) ch.send(1); });
  long sum = 0;
  std::thread consumer([&] { while (auto v = ch.recv()) sum += *v; });
  for (auto& t : producers) t.join();
  // Closing waits for the producers, since a later send is refused; without it the consumer's loop
  // would never end.
  ch.close();
  consumer.join();
  EXPECT_EQ(sum, 40000);
}

TEST(ThreadPool, RunsEveryJobAndSurvivesAThrowingOne) {
  std::atomic<int> done{0};
  {
    runtime::ThreadPool pool("test", 3);
    pool.post([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) pool.post([&] { done++; });
    auto f = pool.submit([] { return 42; });
    EXPECT_EQ(f.get(), 42);
  }
  // Read after the inner scope, whose end destroys the pool: queued jobs must have run by then.
  EXPECT_EQ(done.load(), 100);
}
