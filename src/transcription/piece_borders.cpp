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
  // quiet (digital silence, a noise gate, steady background noise), and no frame of a sound
  // that stands above them, however soft. Its middle leaves as much of the quiet before the
  // next sound as after the last one.
  const double flat = kFlatRatio * energies[best];
  std::size_t latest = best, earliest = best;
  while (latest > 0 && energies[latest - 1] <= flat) --latest;
  while (earliest + 1 < count && energies[earliest + 1] <= flat) ++earliest;
  // Where it reaches the span's end it may go on into `after`: only as far as matters, that is
  // until its middle lies at or past the span's end.
  std::size_t beyond = 0;
  if (latest == 0) {
    const std::size_t reach = std::min(after.size() / kQuietFrame, earliest + 1);
    while (beyond < reach && frame_energy(after.subspan(beyond * kQuietFrame, kQuietFrame)) <= flat) ++beyond;
  }
  // The run begins `earliest + 1` frames before the span's end and ends `latest` frames before
  // it or `beyond` frames after it; on an odd frame count, the frame border just after its
  // middle, and never past the span's end.
  const std::size_t middle = earliest + 1 > beyond ? (latest + earliest + 1 - beyond) / 2 : 0;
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
