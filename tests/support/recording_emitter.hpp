/*
 * Keeps a copy of each event under a mutex, so code under test may emit from its own threads while
 * a test reads. Readers get copies too, which later events or clear() do not change.
 */
#pragma once
// An Emitter that records every event in order, for assertions.
#include <mutex>
#include <string>
#include <vector>

#include "seams/emitter.hpp"

namespace testing_support {

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingEmitter final : public murlin::Emitter {
 public:
  // Being noexcept, a failed allocation while copying here ends the program.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<EmittedEvent> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace testing_support
