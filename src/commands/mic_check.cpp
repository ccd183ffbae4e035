#include "commands/mic_check.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "commands/recording_state.hpp"
#include "commands/sample_convert.hpp"
#include "logging/logger.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace commands {
namespace {

float limit_unit(float value) {
  if (!(value > 0.0F)) return 0.0F;  // negative or NaN
  return value > 1.0F ? 1.0F : value;
}

}  // namespace

nlohmann::ordered_json to_json(const MicLevelPayload& payload) {
  nlohmann::ordered_json out;
  out["level"] = payload.level;
  out["peak"] = payload.peak;
  return out;
}

MicLevelPayload measure_mic_level(std::span<const float> mono) {
  if (mono.empty()) return {};
  float sum = 0.0F;
  float peak = 0.0F;
  for (const float sample : mono) {
    if (std::isnan(sample)) continue;
    sum += sample * sample;
    peak = std::max(peak, std::fabs(sample));
  }
  const float level = std::sqrt(sum / static_cast<float>(mono.size())) * 1.2F;
  return {limit_unit(level), limit_unit(peak)};
}

void emit_mic_level(murlin::Emitter& events, std::span<const float> mono, LastMicLevelEmit& last_emit,
                    const MonotonicClock& now) {
  if (mono.empty()) return;
  {
    std::lock_guard lock(last_emit.mutex);
    const auto current = now();
    if (current - last_emit.at < kMicLevelInterval) return;
    last_emit.at = current;
  }
  events.emit("mic-level", to_json(measure_mic_level(mono)));
}

Status start_mic_check(const DictationServices& services, MonotonicClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  if (!recording_is_idle()) return fail("Stop recording before running Mic Check");
  if (import_is_running()) return fail("Wait for imported audio transcription to finish before running Mic Check");
  {
    std::lock_guard lock(MIC_CHECK_STREAM.mutex);
    if (MIC_CHECK_STREAM.stream) return {};
  }

  // The check runs on the main thread: the device choice and the stream's start share one
  // time limit, so a sound system that does not answer holds the window for that long at most.
  const murlin::Deadline deadline = std::chrono::steady_clock::now() + kAudioReplyLimit;
  auto selected = select_input_device_and_config(*services.audio, deadline);
  if (!selected) return std::unexpected(selected.error());
  const auto& [device, config] = *selected;

  auto last_emit = std::make_shared<LastMicLevelEmit>();
  last_emit->at = clock() - std::chrono::milliseconds(50);

  if (!is_supported_sample_format(config.format)) return fail("Unsupported sample format");
  const std::uint16_t channels = config.channels;
  auto on_data = [events = services.events, last_emit, channels, clock](const murlin::InputBuffer& buffer) {
    const auto samples = convert_to_f32(buffer);
    const auto mono = transcription::audio_io::downmix_interleaved_to_mono(samples, channels);
    emit_mic_level(*events, mono, *last_emit, clock);
  };
  auto on_error = [](const std::string& error) {
    logging::get("murlin::commands")->error("Mic check stream error: {}", error);
  };
  auto stream = services.audio->build_input_stream(device, config, std::move(on_data), std::move(on_error));
  if (!stream) return fail("Failed to build mic check stream: {}", stream.error());
  if (auto played = (*stream)->play(deadline); !played) return fail("Failed to start mic check: {}", played.error());

  // Publish the check, then look again: a recording or an import that started while the
  // stream was being built found no check to stop, so this one backs out itself.
  const murlin::InputStream* ours = stream->get();
  std::unique_ptr<murlin::InputStream> replaced;
  {
    std::lock_guard lock(MIC_CHECK_STREAM.mutex);
    replaced = std::exchange(MIC_CHECK_STREAM.stream, std::move(*stream));
  }
  replaced.reset();
  std::optional<std::string> refusal;
  if (!recording_is_idle()) {
    refusal = "Stop recording before running Mic Check";
  } else if (import_is_running()) {
    refusal = "Wait for imported audio transcription to finish before running Mic Check";
  }
  if (refusal) {
    std::unique_ptr<murlin::InputStream> withdrawn;
    {
      std::lock_guard lock(MIC_CHECK_STREAM.mutex);
      if (MIC_CHECK_STREAM.stream.get() == ours) withdrawn = std::move(MIC_CHECK_STREAM.stream);
    }
    return fail(*refusal);  // `withdrawn` (when the competitor has not stopped it already) ends here
  }
  logging::get("murlin::commands")->info("Mic check started");
  return {};
}

}  // namespace commands
