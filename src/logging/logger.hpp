#pragma once
// One leveled logger per target ("murlin", "murlin::transcription", ...), all writing to
// standard output and the log file.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

// The logger of a target; created on first use, shared afterwards. Never null.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace logging
