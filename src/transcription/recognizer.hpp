#pragma once
// The process's one recogniser: created by the first caller that needs it, kept until the
// process ends, and used by one recognition batch at a time under its mutex.
//
//   auto shared = transcription::get_sherpa_recognizer();       // Result<SharedRecognizer>
//   if (!shared) return fail(shared.error());
//   auto guard = (*shared)->lock();                              // Result<RecognizerGuard>
//   if (!guard) return fail(guard.error());                      // "Sherpa recognizer lock poisoned"
//   for (...) auto text = (*guard)->transcribe(16000, samples);  // whole batch under one lock
//
// A batch that copies or collects texts while it holds the lock runs through run_batch, so
// that running out of memory fails that batch only:
//   auto texts = (*shared)->run_batch([&](const safe_sherpa::SafeOfflineRecognizer& r) -> Result<T> { ... });
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "common/result.hpp"
#include "transcription/safe_sherpa.hpp"

namespace transcription {

class RecognizerGuard;

// A mutex owning the recogniser. It remembers a holder that ended abnormally (an exception
// left the scope of its guard): from then on every lock attempt fails.
class RecognizerMutex {
 public:
  explicit RecognizerMutex(safe_sherpa::SafeOfflineRecognizer recognizer) : recognizer_(std::move(recognizer)) {}
  RecognizerMutex(const RecognizerMutex&) = delete;
  RecognizerMutex& operator=(const RecognizerMutex&) = delete;

  // Blocks until the mutex is free. Fails with "Sherpa recognizer lock poisoned" when a
  // previous holder was left by an exception.
  Result<RecognizerGuard> lock();

  // Runs batch(recogniser) under the lock and answers its result (a Result<T>). Running out
  // of memory inside the batch (a text copied, merged or collected) ends the batch, not the
  // lock: the lock is released as after any answer and the batch answers
  // kOutOfMemoryError. Any other exception leaving the batch marks the mutex abandoned.
  template <class Batch>
  auto run_batch(Batch&& batch) -> std::invoke_result_t<Batch, const safe_sherpa::SafeOfflineRecognizer&>;

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class RecognizerGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  safe_sherpa::SafeOfflineRecognizer recognizer_;
};

// Holds the recogniser's mutex; gives access to the recogniser while it lives.
class RecognizerGuard {
 public:
  RecognizerGuard(RecognizerGuard&& other) noexcept;
  RecognizerGuard(const RecognizerGuard&) = delete;
  RecognizerGuard& operator=(const RecognizerGuard&) = delete;
  RecognizerGuard& operator=(RecognizerGuard&&) = delete;
  ~RecognizerGuard();

  const safe_sherpa::SafeOfflineRecognizer& operator*() const noexcept { return owner_->recognizer_; }
  const safe_sherpa::SafeOfflineRecognizer* operator->() const noexcept { return &owner_->recognizer_; }

 private:
  friend class RecognizerMutex;
  RecognizerGuard(RecognizerMutex* owner, std::unique_lock<std::mutex> lock) noexcept;
  RecognizerMutex* owner_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

inline constexpr const char* kOutOfMemoryError = "Not enough memory to transcribe the audio";

template <class Batch>
auto RecognizerMutex::run_batch(Batch&& batch)
    -> std::invoke_result_t<Batch, const safe_sherpa::SafeOfflineRecognizer&> {
  {
    auto guard = lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    try {
      return std::forward<Batch>(batch)(**guard);
    } catch (const std::bad_alloc&) {
      // Handled inside the guard's scope, so the guard ends normally; the answer is made
      // once the lock is free.
    }
  }
  return fail(kOutOfMemoryError);
}

using SharedRecognizer = std::shared_ptr<RecognizerMutex>;

// A once-filled slot (T default-constructible): empty -> being created -> filled (final), or back to empty when the
// creation fails. At most one creation runs at a time; callers that find one running wait for
// it and then either take the result or run their own creation.
template <class T>
class RetryingOnceSlot {
 public:
  // The filled value, creating it with `create` when the slot is empty.
  template <class Create>
  Result<T> get_or_init(Create&& create) {
    if (filled_.load(std::memory_order_acquire)) return value_;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !creating_; });
    if (filled_.load(std::memory_order_relaxed)) return value_;
    creating_ = true;
    lock.unlock();
    Result<T> created = invoke_creation(create);
    lock.lock();
    creating_ = false;
    if (created) {
      value_ = *created;
      filled_.store(true, std::memory_order_release);
    }
    lock.unlock();
    cv_.notify_all();
    return created;
  }

  bool is_filled() const noexcept { return filled_.load(std::memory_order_acquire); }

 private:
  template <class Create>
  static Result<T> invoke_creation(Create& create) noexcept {
    try {
      return create();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("Unknown error while creating the recognizer");
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool creating_ = false;
  std::atomic<bool> filled_{false};
  T value_{};  // meaningful once filled_
};

// The shared recogniser slot of the process.
extern RetryingOnceSlot<SharedRecognizer> SHERPA_RECOGNIZER;

// The shared recogniser, created on first use (blocking the calling thread). Errors of the
// lookup ("MODELS_NEED_DOWNLOAD", ...) come back unchanged; creation failures as
// "Failed to create Sherpa recognizer: {}".
Result<SharedRecognizer> get_sherpa_recognizer();

// The creation routine behind get_sherpa_recognizer: reads the environment, finds the model
// files and creates a new recogniser.
Result<SharedRecognizer> create_sherpa_recognizer();

// True once the shared recogniser exists; never starts a creation.
bool is_sherpa_ready();

}  // namespace transcription
