#include "transcription/piece_borders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace transcription {

namespace {

constexpr std::size_t kQuietFrame = 320;     // 20 ms at 16 kHz
constexpr std::size_t kQuietSearch = 32000;  // the last 2 s of a full piece
constexpr std::size_t kQuietReach = 5;       // frames on either side of a frame in a quiet stretch
// The frames of a flat run hold at most this many times the energy of its quietest frame (about
// 1.5 dB). The 20 ms frames of steady noise stay within it (its quietest frame lies a little
// under the rest); a soft sound over that noise, one and a half times its energy, does not.
constexpr double kFlatRatio = 1.4;
constexpr double kFlatMost = 8.0;       // 9 dB
constexpr std::size_t kFlatBridge = 2;  // 40 ms

// Energy (sum of squares) of one frame; NaN samples count as silence.
double frame_energy(std::span<const float> frame) {
  double sum = 0.0;
  for (float s : frame)
    if (!std::isnan(s)) sum += static_cast<double>(s) * static_cast<double>(s);
  return sum;
}

}  // namespace

double rms_of(std::span<const float> samples) {
  return samples.empty() ? 0.0 : std::sqrt(frame_energy(samples) / static_cast<double>(samples.size()));
}

QuietBorder quiet_border(std::span<const float> span, std::span<const float> after) {
  const std::size_t count = span.size() / kQuietFrame;
  if (count == 0) return {span.size(), std::numeric_limits<double>::infinity()};
  // energies[i]: the frame ending i frames before the span's end.
  std::vector<double> energies(count);
  for (std::size_t i = 0; i < count; ++i)
    energies[i] = frame_energy(span.subspan(span.size() - (i + 1) * kQuietFrame, kQuietFrame));
  // The frames from `i - kQuietReach` to `i + kQuietReach`, clamped to the span.
  const auto around = [&](std::size_t i) {
    return std::pair{i >= kQuietReach ? i - kQuietReach : 0, std::min(count - 1, i + kQuietReach)};
  };
  double quietest = std::numeric_limits<double>::infinity();
  std::size_t centre = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [lo, hi] = around(i);
    double sum = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) sum += energies[j];
    const double mean = sum / static_cast<double>(hi - lo + 1);
    if (mean < quietest) {
      quietest = mean;
      centre = i;
    }
  }
  const auto [lo, hi] = around(centre);
  std::size_t best = lo;
  for (std::size_t j = lo + 1; j <= hi; ++j)
    if (energies[j] < energies[best]) best = j;
  // The flat run around that frame: the frames next to it, on either side, that are about as
  // quiet (digital silence, a noise gate, background noise), and no frame of a sound that
  // stands above them, however soft. "About as quiet": at most 1.4 times its energy, or, where
  // the stretch's frames stray further (pink or brown noise, a fan, rain, typing), as far above
  // the stretch's middle frame (its median) as that frame lies below it, at most 8 times its
  // energy. Up to kFlatBridge louder frames inside the run (a key's click, a drop) do not end
  // it when two frames about as quiet follow them. Its middle leaves as much of the quiet
  // before the next sound as after the last one.
  std::vector<double> stretch(energies.begin() + static_cast<std::ptrdiff_t>(lo),
                              energies.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
  const auto median = stretch.begin() + static_cast<std::ptrdiff_t>((stretch.size() - 1) / 2);
  std::nth_element(stretch.begin(), median, stretch.end());
  const double quiet = energies[best];
  const double stray = quiet > 0.0 ? (*median / quiet) * (*median / quiet) : 0.0;
  const double flat = quiet * std::clamp(stray, kFlatRatio, kFlatMost);
  // Frame positions as counts back from the span's end: 0 .. count - 1 inside it, -1, -2, ...
  // the frames of `after`, of which `reach` may be taken.
  std::vector<double> later;  // energies of the frames of `after`, in time order
  const auto is_flat = [&](std::ptrdiff_t at) {
    return (at >= 0 ? energies[static_cast<std::size_t>(at)] : later[static_cast<std::size_t>(-at - 1)]) <= flat;
  };
  // From `best` with `step` (+1 earlier, -1 later) through frames in [first, last]: the last flat
  // frame reached, going on across at most kFlatBridge louder ones onto two flat ones.
  const auto walk = [&](std::ptrdiff_t step, std::ptrdiff_t first, std::ptrdiff_t last) {
    const auto inside = [&](std::ptrdiff_t at) { return at >= first && at <= last; };
    std::ptrdiff_t reached = static_cast<std::ptrdiff_t>(best);
    while (true) {
      std::ptrdiff_t next = reached + step;
      std::size_t louder = 0;
      while (inside(next) && !is_flat(next) && louder < kFlatBridge) {
        next += step;
        ++louder;
      }
      if (!inside(next) || !is_flat(next)) return reached;
      if (louder > 0 && !(inside(next + step) && is_flat(next + step))) return reached;
      reached = next;
    }
  };
  const std::ptrdiff_t earliest = walk(+1, 0, static_cast<std::ptrdiff_t>(count) - 1);
  // Where the run reaches the span's end it may go on into `after`: only as far as matters,
  // that is until its middle lies at or past the span's end.
  const std::size_t reach = std::min(after.size() / kQuietFrame, static_cast<std::size_t>(earliest) + 1);
  for (std::size_t k = 0; k < reach; ++k) later.push_back(frame_energy(after.subspan(k * kQuietFrame, kQuietFrame)));
  const std::ptrdiff_t latest_at = walk(-1, -static_cast<std::ptrdiff_t>(reach), static_cast<std::ptrdiff_t>(count) - 1);
  const std::size_t latest = latest_at > 0 ? static_cast<std::size_t>(latest_at) : 0;
  const std::size_t beyond = latest_at < 0 ? static_cast<std::size_t>(-latest_at) : 0;
  // The run begins `earliest + 1` frames before the span's end and ends `latest` frames before
  // it or `beyond` frames after it; on an odd frame count, the frame border just after its
  // middle, and never past the span's end.
  const auto run_earliest = static_cast<std::size_t>(earliest);
  const std::size_t middle = run_earliest + 1 > beyond ? (latest + run_earliest + 1 - beyond) / 2 : 0;
  return {span.size() - middle * kQuietFrame, std::sqrt(quietest / static_cast<double>(kQuietFrame))};
}

std::size_t full_piece_end(std::span<const float> samples, std::size_t piece_length) {
  const std::size_t search = std::min(kQuietSearch, piece_length);
  const std::size_t from = piece_length - search;
  const std::size_t ahead = std::min(search, samples.size() - piece_length);
  return from + quiet_border(samples.subspan(from, search), samples.subspan(piece_length, ahead)).at;
}

std::vector<std::size_t> piece_ends(std::span<const float> samples, std::size_t piece_length) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (samples.size() - start > piece_length) {
    start += full_piece_end(samples.subspan(start), piece_length);
    ends.push_back(start);
  }
  if (start < samples.size()) ends.push_back(samples.size());
  return ends;
}

}  // namespace transcription
