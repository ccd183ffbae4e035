/*
 * Brings the speech recogniser up step by step, and turns progress and elapsed time into the JSON
 * and text that are reported. The one-argument warm-up passes the real recogniser getter to the
 * two-argument one, which checks the model files first and then creates the recogniser. Both steps
 * stop at the first error and hand it back without sending an Error progress, so telling the user
 * about a failure is left to the caller.
 */
#include "transcription/warmup.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "transcription/models/models.hpp"

namespace transcription {

const char* to_string(WarmupState state) {
  switch (state) {
    case WarmupState::Warming: return "warming";
    case WarmupState::Ready: return "ready";
    case WarmupState::Error: return "error";
  }
  // Reached only by a value outside the enum; without a default label the compiler can still warn
  // about an unhandled state.
  return "error";
}

nlohmann::ordered_json to_json(const WarmupProgress& progress) {
  nlohmann::ordered_json json;
  json["message"] = progress.message;
  // An absent percentage is written as an explicit null, so the key is present in both cases.
  json["progress"] = progress.progress ? nlohmann::ordered_json(*progress.progress) : nlohmann::ordered_json(nullptr);
  json["state"] = to_string(progress.state);
  return json;
}

std::string format_duration(std::chrono::nanoseconds duration, int decimals) {
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  uint64_t unit = 1;
  const char* suffix = "ns";
  if (nanos >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (nanos >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (nanos >= 1'000) {
    unit = 1'000;
    suffix = "µs";
  }
  if (decimals < 0) decimals = 0;
  // Nine digits at most are computed: rest and scale then stay at or below 10^9, so their product
  // fits in 64 bits. Further decimals are appended as zeros.
  const int used = decimals > 9 ? 9 : decimals;
  uint64_t scale = 1;
  for (int i = 0; i < used; ++i) scale *= 10;

  uint64_t whole = nanos / unit;
  const uint64_t rest = nanos % unit;
  uint64_t fraction = rest * scale / unit;
  // Half-way and above rounds up, carrying into the whole part.
  if ((rest * scale % unit) * 2 >= unit && rest * scale % unit != 0) ++fraction;
  // The carry does not change the unit: 999,999,999 ns with one decimal gives "1000.0ms", not
  // "1.0s".
  if (fraction >= scale) {
    fraction -= scale;
    ++whole;
  }
  if (decimals == 0) return fmt::format("{}{}", whole, suffix);
  return fmt::format("{}.{:0{}}{}{}", whole, fraction, used, std::string(static_cast<std::size_t>(decimals - used), '0'),
                     suffix);
}

Status ensure_sherpa_ready_with_notifier(const WarmupNotifier& notifier) {
  return ensure_sherpa_ready_with_notifier(notifier, [] { return get_sherpa_recognizer(); });
}

Status ensure_sherpa_ready_with_notifier(const WarmupNotifier& notifier,
                                         const std::function<Result<SharedRecognizer>()>& get_recognizer) {
  using Clock = std::chrono::steady_clock;
  auto log = logging::get("murlin::transcription");

  log->info("Sherpa warm-up: ensuring recognizer is ready...");
  const auto start = Clock::now();
  notifier({"Preparing Sherpa model (first launch may take a minute)...", 5, WarmupState::Warming});

  auto files = models::ensure_model_files_with_progress(
      [&](uint8_t percent, const std::string& text) { notifier({text, percent, WarmupState::Warming}); });
  if (!files) return std::unexpected(std::move(files.error()));
  log->info("Sherpa warm-up: model assets verified in {}", format_duration(Clock::now() - start, 2));

  notifier({"Initialising Sherpa recognizer...", 90, WarmupState::Warming});
  // A second clock start, so this log line covers the recogniser alone while the closing ones
  // cover the whole warm-up.
  const auto init_start = Clock::now();
  auto recognizer = get_recognizer();
  if (!recognizer) return std::unexpected(std::move(recognizer.error()));
  log->info("Sherpa warm-up: recognizer init took {}", format_duration(Clock::now() - init_start, 2));

  notifier({fmt::format("Sherpa model ready. Warm-up took {}", format_duration(Clock::now() - start, 1)), 100,
            WarmupState::Ready});
  log->info("Sherpa warm-up complete in {}", format_duration(Clock::now() - start, 1));
  return {};
}

}  // namespace transcription
