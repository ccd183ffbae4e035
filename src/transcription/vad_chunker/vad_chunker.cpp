#include "transcription/vad_chunker/vad_chunker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/logger.hpp"
#include "transcription/models/models.hpp"

namespace transcription::vad_chunker {

namespace {

// The detector turns its durations into sample counts with plain integer conversions, so a
// NaN, an infinity or an enormous value from the environment must never reach it.
constexpr float kLongestDetectorSeconds = 3600.0f;
// A configured buffer larger than this only wastes memory: the detector's buffer grows by
// itself when a segment needs more.
constexpr float kLargestConfiguredBuffer = 600.0f;

float detector_seconds(float seconds, float fallback) {
  if (std::isnan(seconds)) return fallback;
  return std::clamp(seconds, -kLongestDetectorSeconds, kLongestDetectorSeconds);
}

float buffer_seconds_or_default(float seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0f) return 5.0f;
  return std::min(seconds, kLargestConfiguredBuffer);
}

// The detector's buffer must hold at least the given number of seconds.
Result<safe_sherpa::SafeSileroVad> create_detector(std::uint32_t sample_rate, const TranscriptionConfig& config,
                                                   float buffer_seconds) {
  auto settings = silero_settings(sample_rate, config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto vad = safe_sherpa::SafeSileroVad::create(std::move(*settings), buffer_seconds);
  if (!vad) return fail("VAD init failed: {}", vad.error());
  return std::move(*vad);
}

}  // namespace

Result<safe_sherpa::SileroVadSettings> silero_settings(std::uint32_t sample_rate, const TranscriptionConfig& config) {
  auto model = models::locate_silero_vad_model();
  if (!model) return std::unexpected(std::move(model.error()));
  auto model_text = models::path_to_string(*model);
  if (!model_text) return std::unexpected(std::move(model_text.error()));
  safe_sherpa::SileroVadSettings settings;
  settings.model = std::move(*model_text);
  settings.threshold = config.vad_threshold;
  settings.min_silence_duration = detector_seconds(config.min_silence_secs, 0.0f);
  settings.min_speech_duration = detector_seconds(config.min_speech_secs, 0.0f);
  settings.max_speech_duration = detector_seconds(config.max_chunk_secs, kLongestDetectorSeconds);
  settings.window_size = 512;
  settings.sample_rate = sample_rate;
  // One thread unless the user asked for a count: the detector runs one 32 ms window at a time,
  // where more threads gain nothing and their pool spins between the runs (a core each).
  settings.num_threads = config.num_threads_set ? config.num_threads : 1;
  settings.provider = std::nullopt;
  settings.debug = false;
  return settings;
}

std::uint64_t chunk_samples_for(std::uint32_t sample_rate, float max_chunk_secs) {
  const float product = static_cast<float>(sample_rate) * max_chunk_secs;
  if (std::isnan(product)) return 1;
  const float rounded = std::round(product);  // halves away from zero
  if (rounded < 1.0f) return 1;
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

VadChunker::VadChunker(safe_sherpa::SafeSileroVad detector, const TranscriptionConfig& cfg, std::uint32_t rate,
                       std::uint64_t restart)
    : vad(std::move(detector)),
      restart_after(restart),
      max_chunk_samples(chunk_samples_for(rate, cfg.max_chunk_secs)),
      config(cfg),
      sample_rate(rate) {}

Result<VadChunker> VadChunker::create(std::uint32_t sample_rate, const TranscriptionConfig& config,
                                      std::uint64_t restart_after) {
  auto vad = create_detector(sample_rate, config, buffer_seconds_or_default(config.vad_buffer_secs));
  if (!vad) return std::unexpected(std::move(vad.error()));
  return VadChunker(std::move(*vad), config, sample_rate, restart_after);
}

Status VadChunker::replace_detector(std::uint64_t start) {
  auto fresh = create_detector(sample_rate, config, buffer_seconds_or_default(config.vad_buffer_secs));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  vad = std::move(*fresh);
  detector_start = start;
  return {};
}

namespace {

constexpr std::size_t kLevelFrame = 320;         // 20 ms at 16 kHz
constexpr std::size_t kLevelFrames = 1500;       // 30 s of them
constexpr std::size_t kStretchFrames = 11;       // 220 ms, as the stretches of a search
constexpr std::size_t kBackgroundPermille = 50;  // one in twenty

// The level that `permille` thousandths of `levels` stay below (reorders them).
double level_rank(std::vector<double>& levels, std::size_t permille) {
  const auto rank = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * permille / 1000);
  std::nth_element(levels.begin(), rank, levels.end());
  return *rank;
}

// Appends the mean levels of the stretches of kStretchFrames consecutive frames of `frames`
// (of one stretch of all of them when there are fewer).
void add_stretches(const std::vector<double>& frames, std::vector<double>& out) {
  const std::size_t width = std::min(kStretchFrames, frames.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    sum += frames[k];
    if (k >= width) sum -= frames[k - width];
    if (k + 1 >= width) out.push_back(sum / static_cast<double>(width));
  }
}

}  // namespace

void FrameLevels::add(float sample) {
  if (!std::isnan(sample)) partial_sum_ += static_cast<double>(sample) * static_cast<double>(sample);
  if (++partial_count_ < kLevelFrame) return;
  const double level = partial_sum_ / kLevelFrame;
  if (levels_.size() < kLevelFrames) {
    levels_.push_back(level);
  } else {
    levels_[next_] = level;
    next_ = (next_ + 1) % kLevelFrames;
  }
  partial_sum_ = 0.0;
  partial_count_ = 0;
}

std::vector<double> FrameLevels::in_order() const {
  std::vector<double> out;
  out.reserve(levels_.size());
  for (std::size_t k = 0; k < levels_.size(); ++k) out.push_back(levels_[(next_ + k) % levels_.size()]);
  return out;
}

void FrameLevels::clear() { *this = FrameLevels(); }

void BackgroundLevel::add(std::span<const float> samples) {
  for (float s : samples) frames_.add(s);
}

double BackgroundLevel::rms() const {
  std::vector<double> stretches;
  add_stretches(frames_.in_order(), stretches);
  if (stretches.empty()) return 0.0;
  return std::sqrt(std::max(0.0, level_rank(stretches, kBackgroundPermille)));
}

namespace {

constexpr std::uint64_t kSilenceSettles = 4800;   // 0.3 s at 16 kHz
constexpr std::size_t kSilenceLeastFrames = 10;   // 0.2 s
constexpr std::size_t kSilenceLongFrames = 40;    // 0.8 s
constexpr std::size_t kSilenceOnsetFrames = 15;   // 0.3 s
constexpr std::size_t kSilencePoolFrames = 80;    // 1.6 s
constexpr std::size_t kSilencePoolLeast = 2;      // silences
constexpr std::size_t kSilenceLowPermille = 200;  // one in five
constexpr std::size_t kSilenceHighPermille = 800;  // four in five
constexpr double kSteadyRatio = 1.35;

// The level (root mean square) that one in five of the stretches of these silences stay below.
double stretch_level(const std::vector<std::vector<double>>& silences) {
  std::vector<double> stretches;
  for (const auto& frames : silences) add_stretches(frames, stretches);
  return std::sqrt(std::max(0.0, level_rank(stretches, kSilenceLowPermille)));
}

// Whether frames keep a steady level (the frame that four in five stay below holds at most
// kSteadyRatio times the energy of the one that one in five stay below): steady noise, not a
// soft sound coming and going, nor a run of tones, nor noise whose frames vary.
bool is_steady(std::vector<double> frames) {
  const double high = level_rank(frames, kSilenceHighPermille);
  return high <= kSteadyRatio * level_rank(frames, kSilenceLowPermille);
}

}  // namespace

void SilenceLevel::add(std::span<const float> samples, bool in_speech) {
  if (in_speech) {
    if (frames_.size() >= kSilenceLeastFrames) close_silence();
    frames_.clear();
    quiet_for_ = 0;
    return;
  }
  for (float s : samples) {
    if (quiet_for_ < kSilenceSettles) {
      ++quiet_for_;
      continue;
    }
    frames_.add(s);
  }
}

void SilenceLevel::close_silence() {
  std::vector<double> frames = frames_.in_order();
  // A long silence whose frames kept a steady level tells the background alone: the room as it
  // is now, also just after it grew louder or quieter. (Its last 0.3 s are left out of that
  // test: speech that follows it begins some windows before the detector tells it.) Any other
  // silence joins the latest ones, back to the last that makes, with the later ones, at least
  // kSilencePoolLeast silences of kSilencePoolFrames frames in all.
  if (frames.size() >= kSilenceLongFrames &&
      is_steady(std::vector<double>(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(kSilenceOnsetFrames))))
    recent_.clear();
  recent_.push_back(std::move(frames));
  std::size_t later_frames = 0;
  for (std::size_t k = recent_.size(); k-- > 0;) {
    const std::size_t later_silences = recent_.size() - 1 - k;
    if (later_frames >= kSilencePoolFrames && later_silences >= kSilencePoolLeast) {
      recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(k + 1));
      break;
    }
    later_frames += recent_[k].size();
  }
  level_ = stretch_level(recent_);
}

std::optional<double> SilenceLevel::steady_level() const {
  if (frames_.size() < kSilenceLongFrames) return std::nullopt;
  std::vector<std::vector<double>> current{frames_.in_order()};
  if (!is_steady(current.front())) return std::nullopt;
  return stretch_level(current);
}

std::optional<double> SilenceLevel::rms() const {
  if (auto steady = steady_level()) return steady;
  return level_;
}

Status feed_detector(safe_sherpa::SafeSileroVad& vad, std::span<const float> samples) {
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("{} is too large for Sherpa", "VAD audio chunk");
  }
  for (std::size_t start = 0; start < samples.size(); start += kDetectorWindow) {
    if (auto accepted = vad.accept_waveform(samples.subspan(start, std::min(kDetectorWindow, samples.size() - start)));
        !accepted) {
      return accepted;
    }
  }
  return {};
}

Result<std::vector<SampleRange>> drain_segments(safe_sherpa::SafeSileroVad& vad) {
  std::vector<SampleRange> segments;
  while (!vad.is_empty()) {
    auto segment = vad.front();
    if (!segment) return std::unexpected(std::move(segment.error()));
    if (auto popped = vad.pop(); !popped) return std::unexpected(std::move(popped.error()));
    if (segment->samples.empty() || segment->start < 0) continue;
    const auto begin = static_cast<std::size_t>(segment->start);
    segments.push_back({begin, begin + segment->samples.size()});
  }
  return segments;
}

Result<FedWindows> feed_and_drain(safe_sherpa::SafeSileroVad& vad, std::span<const float> samples,
                                  std::uint64_t fed_before) {
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("{} is too large for Sherpa", "VAD audio chunk");
  }
  FedWindows fed;
  for (std::size_t start = 0; start < samples.size(); start += kDetectorWindow) {
    const std::size_t count = std::min(kDetectorWindow, samples.size() - start);
    if (auto accepted = vad.accept_waveform(samples.subspan(start, count)); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
    const bool in_speech = vad.is_detected();
    fed.in_speech.push_back(in_speech);
    if (in_speech) fed.last_speech = fed_before + start + count;
    if (vad.is_empty()) continue;
    auto segments = drain_segments(vad);
    if (!segments) return std::unexpected(std::move(segments.error()));
    for (const auto& segment : *segments) fed.closed.push_back({segment, fed_before + start + count});
  }
  return fed;
}

Result<std::vector<SampleRange>> detect_speech_regions(std::span<const float> samples, std::uint32_t sample_rate,
                                                       const TranscriptionConfig& config) {
  // The buffer holds the whole recording: max(duration, 1 s, vad_buffer_secs), NaN and
  // infinity skipped (the detector's buffer grows by itself past an hour).
  const float duration = static_cast<float>(samples.size()) / static_cast<float>(sample_rate);
  float buffer_seconds = 1.0f;
  if (std::isfinite(duration)) buffer_seconds = std::max(buffer_seconds, duration);
  if (std::isfinite(config.vad_buffer_secs))
    buffer_seconds = std::max(buffer_seconds, std::min(config.vad_buffer_secs, kLargestConfiguredBuffer));
  buffer_seconds = std::min(buffer_seconds, kLongestDetectorSeconds);

  auto vad = create_detector(sample_rate, config, buffer_seconds);
  if (!vad) return std::unexpected(std::move(vad.error()));
  if (auto accepted = feed_detector(*vad, samples); !accepted) return std::unexpected(std::move(accepted.error()));
  if (auto flushed = vad->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  auto segments = drain_segments(*vad);
  if (!segments) return segments;
  std::vector<SampleRange> regions;
  for (const auto& segment : *segments) {
    // Within what was fed (the detector counts in 32 bits).
    const std::size_t end = std::min(segment.end, samples.size());
    if (segment.begin < end) regions.push_back({segment.begin, end});
  }
  if (regions.empty()) {
    logging::get("murlin::transcription::vad_chunker")
        ->info("VAD produced no segments; using full audio as fallback chunk");
    regions.push_back({0, samples.size()});
  }
  return regions;
}

Result<std::vector<std::vector<float>>> detect_speech_segments(std::span<const float> samples,
                                                               std::uint32_t sample_rate,
                                                               const TranscriptionConfig& config) {
  auto regions = detect_speech_regions(samples, sample_rate, config);
  if (!regions) return std::unexpected(std::move(regions.error()));
  std::vector<std::vector<float>> segments;
  for (const auto& region : *regions)
    segments.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(region.begin),
                          samples.begin() + static_cast<std::ptrdiff_t>(region.end));
  return segments;
}

}  // namespace transcription::vad_chunker
