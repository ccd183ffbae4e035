#include "logging/logger.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace logging {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace logging
