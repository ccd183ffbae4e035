/*
 * Adds a string-backed spdlog sink to a target's logger and takes it out again on destruction, so
 * that a test reads just what was logged in between.
 */
#pragma once
// Captures the records of one log target as "[level] message" lines while it lives.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/logger.hpp"

namespace hotkeys_test {

class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("[%l] %v");
    logging::get(target_)->sinks().push_back(sink_);
  }
  // Removes this capture's own sink and leaves others on the same target, before out_, which the
  // sink writes to, goes away.
  ~LogCapture() { std::erase(logging::get(target_)->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    logging::get(target_)->flush();
    return out_.str();
  }

 private:
  std::string target_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace hotkeys_test
