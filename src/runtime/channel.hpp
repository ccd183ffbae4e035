#pragma once
// An unbounded multi-producer channel. send() never blocks for longer than a short
// critical section (safe to call from the audio thread); recv() blocks until a value
// arrives or every sender is gone and the queue is drained.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace runtime {

template <class T>
class UnboundedChannel {
 public:
  // Returns false when the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next value; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // After close, send() fails; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace runtime
