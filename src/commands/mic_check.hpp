#pragma once
// The microphone level check: while it runs, "mic-level" events carry the level and the peak
// of the captured audio, at most every 40 ms (the first buffer at once).
#include <chrono>
#include <functional>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "commands/dictation.hpp"
#include "common/result.hpp"
#include "seams/emitter.hpp"

namespace commands {

struct MicLevelPayload {
  float level = 0.0F;  // RMS x 1.2, limited to 0..1
  float peak = 0.0F;   // largest absolute sample, limited to 0..1
};
nlohmann::ordered_json to_json(const MicLevelPayload& payload);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kMicLevelInterval{40};

// The time of the last "mic-level" event of one check.
struct LastMicLevelEmit {
  std::mutex mutex;
  std::chrono::steady_clock::time_point at;
};

// The level and peak of a mono block. NaN samples count as 0 for the level and are skipped
// for the peak.
MicLevelPayload measure_mic_level(std::span<const float> mono);

// Emits "mic-level" for a non-empty block when at least 40 ms have passed since the last one.
void emit_mic_level(murlin::Emitter& events, std::span<const float> mono, LastMicLevelEmit& last_emit,
                    const MonotonicClock& now);

// Starts the check on the recording's device. Refused while a recording starts or runs, or an
// import runs; does nothing while a check already runs. Waits for the sound system for
// kAudioReplyLimit at most, the device choice and the stream's start together.
Status start_mic_check(const DictationServices& services, MonotonicClock clock = {});

}  // namespace commands
