#pragma once
// How often the window loads its page again after the page's web process ended (a crash, out
// of memory): at most `per_minute` loads within any 60 seconds, so a page that ends at once
// every time is not loaded in a tight loop; a later end waits until the oldest of those loads
// is a minute old.
#include <chrono>
#include <cstddef>
#include <deque>

namespace platform {

class ReloadLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadLimit(std::size_t per_minute) : per_minute_(per_minute == 0 ? 1 : per_minute) {}

  // The wait before the next load, asked at `now` (zero: at once); that load is counted.
  Clock::duration next(Clock::time_point now) {
    while (!loads_.empty() && now - loads_.front() >= std::chrono::minutes(1)) loads_.pop_front();
    Clock::time_point at = now;
    if (loads_.size() >= per_minute_) {
      at = loads_.front() + std::chrono::minutes(1);
      loads_.pop_front();
    }
    loads_.push_back(at);
    return at - now;
  }

 private:
  std::size_t per_minute_;
  std::deque<Clock::time_point> loads_;  // the counted loads, oldest first
};

}  // namespace platform
