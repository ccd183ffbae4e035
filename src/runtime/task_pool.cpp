/*
 * Runs queued jobs on detached workers that start as posts need them and end after an idle wait.
 * The queue and the thread and idle counts share one mutex, and the destructor waits for the
 * thread count to reach zero. A replaceable hook carries jobs to the main thread.
 */
#include "runtime/task_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "logging/logger.hpp"

namespace runtime {

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

TaskPool::TaskPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                   ThreadStarter start_thread)
    : name_(std::move(name)),
      max_threads_(std::max<std::size_t>(max_threads, 1)),
      idle_timeout_(idle_timeout),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_detached_thread)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_gone_.wait(lock, [&] { return threads_ == 0; });
}

Status TaskPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("The {} is shutting down", name_);
  // A worker counts as idle until it wakes, so jobs already queued are set against it. With one
  // idle and an empty queue, 1 <= 0 is false and no thread starts; a second post before it wakes
  // sees 1 <= 1 and starts one.
  if (idle_ <= queue_.size() && threads_ < max_threads_) {
    // The new worker blocks on the mutex until post() returns, so a starter that ran the body on
    // this thread would deadlock.
    if (auto started = start_thread_([this] { worker(); }); started) {
      ++threads_;
    } else {
      logging::get("murlin")->error("Unable to start a thread for {}: {}", name_, started.error());
      // A busy thread takes the job when it is done; with none, nothing ever would.
      if (threads_ == 0) return fail("Unable to start a thread for {}: {}", name_, started.error());
    }
  }
  queue_.push_back(std::move(job));
  work_ready_.notify_one();
  return {};
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The queue is checked before stopping_, so jobs queued at shutdown still run.
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_ready_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      logging::get("murlin")->error("Task on {} failed: {}", name_, describe_current_exception());
    }
    job = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --threads_;
  // Notified under the lock, so the destructor cannot destroy the condition variable during this
  // call.
  if (threads_ == 0) all_gone_.notify_all();
}

TaskPool& task_pool() {
  // Never destroyed: tasks may still run while the process ends.
  static auto* pool = new TaskPool("task pool", 64);
  return *pool;
}

TaskPool& blocking_pool() {
  static auto* pool = new TaskPool("blocking pool", 256);
  return *pool;
}

std::string describe_current_exception() {
  try {
    // Call this only inside a handler: with no current exception, a bare throw ends in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
std::mutex executor_mutex;
MainThreadExecutor& executor() {
  static MainThreadExecutor value;
  return value;
}
}  // namespace

void set_main_thread_executor(MainThreadExecutor new_executor) {
  std::lock_guard lock(executor_mutex);
  executor() = std::move(new_executor);
}

void post_to_main(std::function<void()> job) {
  MainThreadExecutor current;
  {
    std::lock_guard lock(executor_mutex);
    // Copied so that the job runs without the lock and may itself post or replace the executor.
    current = executor();
  }
  if (current) current(std::move(job));
  else job();
}

}  // namespace runtime
