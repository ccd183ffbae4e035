#pragma once
// The process's two worker pools and the helpers around them.
//
// - task_pool(): asynchronous command bodies and background tasks. A task must not wait on
//   long work itself; it hands that work to the blocking pool and continues in a callback.
// - blocking_pool(): long jobs that hold a thread for their whole run (decoding, recognition,
//   checksums, archive unpacking, model warm-up).
//
// Both pools grow on demand up to a thread limit and let idle threads go after a while, so a
// burst of work never waits behind a single busy thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace runtime {

// Starts one detached thread running `body`; the system's refusal as an error text.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
// The system's threads (std::thread, detached).
Status start_detached_thread(std::function<void()> body);

class TaskPool {
 public:
  // max_threads: the most threads alive at once (at least 1). idle_timeout: how long an idle
  // thread waits for work before it ends. start_thread: how a worker thread is started.
  TaskPool(std::string name, std::size_t max_threads,
           std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
           ThreadStarter start_thread = start_detached_thread);
  // Runs every queued job, then waits for all threads to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job that a worker thread will run. Fails, without keeping the job, when nothing
  // could ever run it: the pool is shutting down, or it has no thread and cannot start one
  // ("Unable to start a thread for {name}: {reason}"). An exception escaping a job is caught
  // and logged.
  Status post(std::function<void()> job);

  const std::string& name() const { return name_; }
  std::size_t threads() const;

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools. Created on first use and kept until the process ends.
TaskPool& task_pool();
TaskPool& blocking_pool();

// What a job that ended abnormally (threw) leaves behind: a description of how it ended.
template <class T>
using JobOutcome = std::expected<T, std::string>;

// Describes the exception currently being handled, for a job that ended abnormally.
std::string describe_current_exception();

// Runs `job` on `blocking` and then `then(JobOutcome<R>)` on `tasks`, where R is the job's
// result type; an exception from the job arrives as the outcome's error, and so does a job
// that cannot be started (`then` then runs on the caller's thread). `then` always runs once.
// Nothing waits.
template <class F, class Then>
void spawn_blocking(F job, Then then, TaskPool& blocking = blocking_pool(), TaskPool& tasks = task_pool()) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking job returns a value");
  // Shared so that a job refused by a pool still leaves `then` to the caller.
  auto then_once = std::make_shared<Then>(std::move(then));
  auto posted = blocking.post([job = std::move(job), then_once, &tasks]() mutable {
    JobOutcome<R> outcome = std::unexpected(std::string("job did not run"));
    try {
      outcome = job();
    } catch (...) {
      outcome = std::unexpected(describe_current_exception());
    }
    auto deliver = [then_once, outcome = std::make_shared<JobOutcome<R>>(std::move(outcome))] {
      (*then_once)(std::move(*outcome));
    };
    if (!tasks.post(deliver)) deliver();
  });
  if (!posted) (*then_once)(JobOutcome<R>(std::unexpected(posted.error())));
}

// Waits at most `limit` for a future; nullopt when the time ran out (the work goes on).
template <class T, class Rep, class Period>
std::optional<T> wait_for(std::future<T>& future, std::chrono::duration<Rep, Period> limit) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Main-loop post: runs a job on the GUI thread. The application installs the executor at
// start; until then (and in programs without a GUI) jobs run at once on the calling thread.
using MainThreadExecutor = std::function<void(std::function<void()>)>;
void set_main_thread_executor(MainThreadExecutor executor);
void post_to_main(std::function<void()> job);

}  // namespace runtime
