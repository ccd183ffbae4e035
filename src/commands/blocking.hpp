#pragma once
// Runs a job on the blocking pool and waits for it (for command bodies, which run on the task
// pool). An exception leaving the job arrives as the outcome's error.
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "runtime/task_pool.hpp"

namespace commands {

template <class F>
runtime::JobOutcome<std::invoke_result_t<F&>> run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<runtime::JobOutcome<R>>>();
  auto future = promise->get_future();
  auto posted = runtime::blocking_pool().post([job = std::move(job), promise]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_value(std::unexpected(runtime::describe_current_exception()));
    }
  });
  if (!posted) return std::unexpected(posted.error());
  return future.get();
}

}  // namespace commands
