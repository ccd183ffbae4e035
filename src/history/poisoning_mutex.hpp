#pragma once
// A value behind a mutex that stays broken once a holder failed with an exception while
// holding it: the data it guarded may be half-changed, so every later caller gets
// "Lock error: poisoned lock: another task failed inside" instead of the value.
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/result.hpp"

namespace history {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisoningMutex {
 public:
  explicit PoisoningMutex(T value) : value_(std::move(value)) {}

  // Runs body(value) under the lock and answers its result (a Result<...> or Status). A body
  // that throws marks the lock broken and answers `on_throw` filled with the exception's text.
  template <class F>
  auto with_lock(fmt::format_string<std::string> on_throw, F&& body) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail("Lock error: {}", kPoisonedLockText);
    try {
      return std::forward<F>(body)(value_);
    } catch (const std::exception& e) {
      poisoned_ = true;
      return fail(on_throw, std::string(e.what()));
    } catch (...) {
      poisoned_ = true;
      return fail(on_throw, std::string("unknown exception"));
    }
  }

  // Direct access without the lock, for the owner's construction and destruction only.
  T& unlocked() { return value_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace history
