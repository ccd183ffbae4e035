#pragma once
// A fixed pool of worker threads running queued jobs in order of submission.
// Jobs must not throw (an escaping exception is caught and logged, never rethrown).
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/channel.hpp"

namespace runtime {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads);
  ~ThreadPool();  // drains the queue, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; false once the pool is shutting down.
  bool post(std::function<void()> job);

  // Queues a callable and returns a future of its result (for callers off the main thread).
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  UnboundedChannel<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace runtime
