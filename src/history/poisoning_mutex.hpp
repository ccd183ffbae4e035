#pragma once
// A value behind a mutex that stays broken once a holder failed with an exception while
// holding it: the data it guarded may be half-changed, so every later caller gets
// "Lock error: poisoned lock: another task failed inside" instead of the value. Running out of
// memory fails that call only and leaves the lock working: the store's holders run one atomic
// statement each and allocate nothing once their change is made (what a save answers is
// allocated before the lock), so a failed allocation has left the value as it was.
#include <exception>
#include <mutex>
#include <new>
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
  // that throws answers `on_throw` filled with the exception's text, and marks the lock broken
  // unless the exception is an allocation failure.
  template <class F>
  auto with_lock(fmt::format_string<std::string> on_throw, F&& body) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail("Lock error: {}", kPoisonedLockText);
    try {
      return std::forward<F>(body)(value_);
    } catch (const std::bad_alloc& e) {
      return fail(on_throw, std::string(e.what()));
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
