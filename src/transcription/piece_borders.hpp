#pragma once
// Where to end a piece of 16 kHz audio so that no sound is cut in two: the one rule behind the
// import's piece borders and the live worker's cuts.
//
//   std::size_t at = transcription::quiet_border(span).at;     // an offset into span
//   auto ends = transcription::piece_ends(samples, 240000);    // import pieces of at most 15 s
//   std::size_t end = transcription::full_piece_end(samples, 240000);  // the first of them
#include <cstddef>
#include <span>
#include <vector>

namespace transcription {

// Where to cut inside a span of samples, and how quiet it is there.
struct QuietBorder {
  std::size_t at = 0;       // offset of the cut from the span's start, at most the span's size
  double stretch_rms = 0.0;  // root mean square of the quietest stretch; infinite when none
};

// Root mean square of `samples` (0 for none); NaN samples count as silence.
double rms_of(std::span<const float> samples);

// Where to cut inside `span`. The span is split into 20 ms frames counted back from its end (a
// remainder shorter than a frame at its start is not considered); first the quietest stretch
// of 11 frames (a frame and 5 on either side, clamped to the span; lowest mean energy, the
// latest on a tie), then that stretch's quietest frame (the latest on a tie), then the flat
// run around it: that frame and the frames next to it that are about as quiet, within the
// span and, where the run reaches the span's end, on into `after` (the samples that follow the
// span, in 20 ms frames from its end). "About as quiet": at most 1.4 times the frame's energy
// (a soft sound just above steady noise is no part of it) or, where the stretch's frames stray
// further (noise whose frames vary: pink or brown noise, a fan, rain, typing), up to as far
// above the stretch's median frame as the quietest lies below it (at most 8 times its energy);
// up to two louder frames (a key's click, a drop) do not end the run when two such frames
// follow them. The cut falls in the middle of the run, on
// the frame border just after it when the run has an odd number of frames (so a lone frame is
// cut at its end), and never past the span's end. A lone quiet frame is often a closure inside
// a word; a quiet stretch is a pause between words; the middle of a flat pause leaves quiet on
// both sides of the cut. A span shorter than one frame is cut at its end, with no stretch. NaN
// samples count as silence.
QuietBorder quiet_border(std::span<const float> span, std::span<const float> after = {});

// Where a piece that starts at samples[0] ends when it cannot hold all of them (at least
// `piece_length` samples): at the quiet border of its last 2 s, counted back from its longest
// possible end `piece_length` (or of all of it when `piece_length` is shorter), with the
// samples after that end as what follows. Always at least 1 and at most `piece_length`.
std::size_t full_piece_end(std::span<const float> samples, std::size_t piece_length);

// Where the pieces of `samples` end (each end is the next piece's start; the last is the
// sample count; none for no samples). Every piece but the last ends at its full_piece_end.
// No piece is longer than `piece_length`, speech-free audio is cut at exactly `piece_length`
// (where 2 s more follow), and a piece border falls into a pause near it rather than into a
// word, even where a single quiet frame inside a word is quieter than the pause.
std::vector<std::size_t> piece_ends(std::span<const float> samples, std::size_t piece_length);

}  // namespace transcription
