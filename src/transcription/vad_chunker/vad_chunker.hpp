#pragma once
// Voice-activity segmentation with the Silero detector, in two forms: a long-lived incremental
// segmenter for one live recording (VadChunker) and a one-shot pass over a whole recording
// (detect_speech_segments). Audio here is always mono 32-bit float at 16 kHz.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "transcription/config.hpp"
#include "transcription/safe_sherpa.hpp"

namespace transcription::vad_chunker {

// The detector settings both entry points use for a configuration and sample rate, with the
// model found by the model lookup.
Result<safe_sherpa::SileroVadSettings> silero_settings(std::uint32_t sample_rate, const TranscriptionConfig& config);

// rate x max_chunk_secs in single precision, rounded half away from zero, at least 1
// (NaN, zero and negative give 1), saturating.
std::uint64_t chunk_samples_for(std::uint32_t sample_rate, float max_chunk_secs);

// Samples [begin, end) of a recording, counted from its first sample.
struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

// Where the live worker looks for a cut after the detector closed a segment: samples
// [from, until) among all samples of the recording, and the level of the segment's sound.
struct PendingCut {
  std::uint64_t from = 0;
  std::uint64_t until = 0;
  double sound_rms = 0.0;  // root mean square of the closed segment
  std::uint64_t closed_at = 0;  // how far the recording had been fed to the detector when it closed it
  bool operator==(const PendingCut&) const = default;
};

// The mean squares of the last 1 500 frames of 20 ms (30 s at 16 kHz) of the samples added, a
// ring. NaN samples count as silence.
class FrameLevels {
 public:
  void add(float sample);
  // The levels of the whole frames, oldest first.
  std::vector<double> in_order() const;
  std::size_t size() const { return levels_.size(); }
  void clear();

 private:
  std::vector<double> levels_;
  std::size_t next_ = 0;       // where the next level goes once the ring is full
  double partial_sum_ = 0.0;   // the frame being filled
  std::size_t partial_count_ = 0;
};

// The background level of a recording: the level (root mean square) that one in twenty of the
// stretches of 11 frames of 20 ms (220 ms, as the stretches of transcription::quiet_border) in
// its last 30 s stays below. In a room with steady background sound that is the level of its
// pauses; a moment of digital silence at the start of a stream, or a cough, barely moves it.
class BackgroundLevel {
 public:
  // Adds the next samples of the recording (16 kHz); frames are counted from its first sample.
  // NaN samples count as silence.
  void add(std::span<const float> samples);
  // 0 before the first whole frame.
  double rms() const;

 private:
  FrameLevels frames_;
};

// The background level of a recording as its pauses show it: the level of the detector's
// silences, measured the way transcription::quiet_border measures a pause, by the mean of
// stretches of 11 frames of 20 ms (220 ms). (For noise whose single frames vary, as typing,
// rain, a fan or pink noise, single frames stay well below any stretch of it: a background
// taken from frames would make every pause in such a room look louder than the room.) Once
// the detector has heard no speech for 0.3 s (what it still counts after the end of a word,
// and a sound that outlasts it, are behind), the frames that follow are the silence's. When a
// silence of at least 10 frames ends, the background is the level that one in five of the
// stretches of the latest silences stays below: of that silence alone when it is long (40
// frames, 0.8 s more) and its frames kept a steady level (the frame that four in five stay
// below holds at most 1.35 times the energy of the one that one in five stay below; its last
// 0.3 s, where the next speech may already begin, aside), so a room that grew louder or
// quieter is known from the next such pause on; else of it together with the silences just
// before it, back to the last that makes at least two silences and 80 frames (1.6 s) in all.
// So a silence that is short, or holds a sound coming and going, a run of tones, quiet speech
// the detector's score dips in or noise whose frames vary, never sets the background alone.
// While a long silence goes on and its frames keep a steady level, its own level is the
// background already, so a pause just after a change is known too.
class SilenceLevel {
 public:
  // The next samples fed to the detector (16 kHz), and whether it was inside speech after
  // them. NaN samples count as silence.
  void add(std::span<const float> samples, bool in_speech);
  // None before the first silence of at least 10 frames has ended (or grown long and steady).
  std::optional<double> rms() const;

 private:
  void close_silence();
  std::optional<double> steady_level() const;

  FrameLevels frames_;                       // of the current silence, from 0.3 s into it
  std::uint64_t quiet_for_ = 0;              // samples since the detector was last inside speech
  std::vector<std::vector<double>> recent_;  // frame levels of the silences the background is taken from
  std::optional<double> level_;              // the background as the silences that ended show it
};

// How many samples one detector is fed before the live worker starts a fresh one: after its
// first cut once it has been fed this many, or where it stands after twice as many. The
// detector counts samples in 32 bits (2^31 samples is about 37 hours at 16 kHz); 2^29 is
// about 9.3 hours.
inline constexpr std::uint64_t kDetectorRestartAfter = std::uint64_t{1} << 29;
// A fresh detector that cannot be created (its model file gone, a disk error) is tried again
// once the recording has gone on this far past the failed try (1 s at 16 kHz), then twice as
// far after each further failure, up to kLongestDetectorRetry (5 minutes) between tries.
inline constexpr std::uint64_t kFirstDetectorRetry = 16000;
inline constexpr std::uint64_t kLongestDetectorRetry = 300 * 16000;

// The incremental segmenter owned by one live recording's worker task.
class VadChunker {
 public:
  // Looks up the model and creates a detector with a buffer of vad_buffer_secs. Errors: the
  // lookup's text, or "VAD init failed: {}". `restart_after`: see kDetectorRestartAfter (tests
  // use a few seconds).
  static Result<VadChunker> create(std::uint32_t sample_rate, const TranscriptionConfig& config,
                                   std::uint64_t restart_after = kDetectorRestartAfter);
  // Replaces the detector (or puts one where there is none) with a fresh one (same settings)
  // whose first sample is the recording's sample `start`; on an error the old one stays.
  Status replace_detector(std::uint64_t start);

  std::vector<float> buffer;             // 16 kHz samples fed since the last cut (not yet recognised)
  std::uint64_t buffer_start = 0;         // position of buffer[0] among all samples of the recording
  // None once a detector has been fed twice restart_after samples and no fresh one could be
  // created; the worker then goes on without one until a fresh one can be.
  std::optional<safe_sherpa::SafeSileroVad> vad;
  std::uint64_t detector_start = 0;       // position of the first sample the detector was fed
  std::uint64_t restart_after;            // samples a detector is fed before a fresh one is started
  std::uint64_t failed_detector_tries = 0;  // fresh detectors that could not be created since one could
  std::uint64_t next_detector_try = 0;    // after a failed try: where the next one may be made
  std::uint64_t samples_since_flush = 0;  // fed since the detector's last successful flush or the last cut
  std::vector<PendingCut> pending_cuts;   // searches waiting for their audio, oldest first
  // Where the detector was last inside speech, or where one stopped without a fresh one taking
  // over (a recording position).
  std::uint64_t last_speech = 0;
  BackgroundLevel background;             // of everything fed (until the silences tell)
  SilenceLevel silences;                  // of the detector's silences
  std::uint64_t max_chunk_samples;        // flush at least this often
  TranscriptionConfig config;
  std::uint32_t sample_rate;

 private:
  VadChunker(safe_sherpa::SafeSileroVad detector, const TranscriptionConfig& cfg, std::uint32_t rate,
             std::uint64_t restart_after);
};

// Creates a detector sized for the whole recording, feeds it everything, flushes and returns
// where every non-empty speech segment lies, in time order. When none is found the whole input
// is the one region (logged at Info).
Result<std::vector<SampleRange>> detect_speech_regions(std::span<const float> samples, std::uint32_t sample_rate,
                                                       const TranscriptionConfig& config);
// The same regions as copies of their samples.
Result<std::vector<std::vector<float>>> detect_speech_segments(std::span<const float> samples,
                                                               std::uint32_t sample_rate,
                                                               const TranscriptionConfig& config);

// The detector's window: it makes one speech decision per this many samples.
inline constexpr std::size_t kDetectorWindow = 512;

// Feeds samples to the detector one window (512 samples) at a time. The detector makes one
// speech decision per call, so a long buffer given in one call would be judged as a whole and
// come back as a single fragment at its end. More than 2 147 483 647 samples are refused with
// "VAD audio chunk is too large for Sherpa", as the detector counts samples in 32 bits.
Status feed_detector(safe_sherpa::SafeSileroVad& vad, std::span<const float> samples);

// Takes every ready segment out of the detector and gives where those with at least one
// sample lie, as positions among all samples fed to it.
Result<std::vector<SampleRange>> drain_segments(safe_sherpa::SafeSileroVad& vad);

// A segment the detector closed, and how many samples it had been fed when it closed it (the
// detector closes a segment once the minimum silence has passed after the segment's end).
struct ClosedSegment {
  SampleRange range;
  std::uint64_t reached = 0;
  bool operator==(const ClosedSegment&) const = default;
};

// What the detector made of the samples fed to it: the segments it closed, and how many samples
// it had been fed after the last window at whose end it was inside speech (none: not once).
struct FedWindows {
  std::vector<ClosedSegment> closed;
  std::vector<bool> in_speech;  // per window fed (the last may be shorter), in order
  std::optional<std::uint64_t> last_speech;
};

// Feeds samples one window at a time, like feed_detector, and takes out the segments the
// detector closes after each window. `fed_before` is the number of samples fed before these.
Result<FedWindows> feed_and_drain(safe_sherpa::SafeSileroVad& vad, std::span<const float> samples,
                                  std::uint64_t fed_before);

}  // namespace transcription::vad_chunker
