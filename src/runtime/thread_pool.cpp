/*
 * Starts a fixed set of threads that take jobs from one shared channel, so each job goes to
 * whichever worker receives it first.
 */
#include "runtime/thread_pool.hpp"

#include <exception>

#include "logging/logger.hpp"

namespace runtime {

ThreadPool::ThreadPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      while (auto job = jobs_.recv()) {
        try {
          (*job)();
        } catch (const std::exception& e) {
          logging::get("murlin")->error("Task on {} failed: {}", name_, e.what());
        } catch (...) {
          logging::get("murlin")->error("Task on {} failed with an unknown error", name_);
        }
      }
    });
  }
}

ThreadPool::~ThreadPool() {
  // Closing must come before joining: recv() ends a worker's loop only once the channel is closed
  // and drained.
  jobs_.close();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPool::post(std::function<void()> job) { return jobs_.send(std::move(job)); }

}  // namespace runtime
