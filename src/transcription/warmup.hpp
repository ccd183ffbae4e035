#pragma once
// Recogniser warm-up: finds (or unpacks) the model files and creates the shared recogniser,
// reporting each step.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "transcription/recognizer.hpp"

namespace transcription {

enum class WarmupState { Warming, Ready, Error };

// Payload of "transcription-progress": {"message", "progress" (0-100 or null), "state"}.
struct WarmupProgress {
  std::string message;
  std::optional<uint8_t> progress;
  WarmupState state = WarmupState::Warming;
};

// "warming", "ready" or "error".
const char* to_string(WarmupState state);
nlohmann::ordered_json to_json(const WarmupProgress& progress);

using WarmupNotifier = std::function<void(WarmupProgress)>;

// Runs the warm-up on the calling thread, calling the notifier once per step on that thread.
// Returns the failing step's error text unchanged ("MODELS_NEED_DOWNLOAD" among them).
Status ensure_sherpa_ready_with_notifier(const WarmupNotifier& notifier);
// The same with the recogniser fetched through `get_recognizer` (tests inject it).
Status ensure_sherpa_ready_with_notifier(const WarmupNotifier& notifier,
                                         const std::function<Result<SharedRecognizer>()>& get_recognizer);

// A duration with `decimals` decimals and a unit by size: "s" from one second up, otherwise
// "ms", "µs" or "ns" (2.3 s with one decimal: "2.3s").
std::string format_duration(std::chrono::nanoseconds duration, int decimals);

}  // namespace transcription
