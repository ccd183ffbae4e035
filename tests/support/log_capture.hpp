#pragma once
// Captures the records of one log target while it lives, as "[level] message" lines.
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/logger.hpp"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(logging::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("[%l] %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Read once the code that logs has finished.
  std::string text() const {
    logger_->flush();
    return stream_.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines logged at `level` ("error", "warning", "info", ...), without the level.
  std::vector<std::string> at(std::string_view level) const {
    const std::string prefix = "[" + std::string(level) + "] ";
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testing_support
