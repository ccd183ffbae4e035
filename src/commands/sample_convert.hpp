#pragma once
// Conversion of captured device samples: to 32-bit floats for transcription and the level
// check, and to 16-bit PCM for the recording file. Saturating; NaN is written as 0.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "seams/audio_host.hpp"

namespace commands {

// True for the formats that can be recorded: signed 8/16/32-bit integers, 32/64-bit floats.
bool is_supported_sample_format(murlin::SampleFormat format);

// The float handed on for each sample: integers divided by 127, 32767 or 2147483647 and
// clamped to [-1, 1]; floats unchanged (64-bit ones rounded to single precision).
std::vector<float> convert_to_f32(const murlin::InputBuffer& buffer);

// The 16-bit value written to the file for each sample: 16-bit samples unchanged, everything
// else trunc(clamp(f, -1, 1) x 32767) with saturation.
std::vector<std::int16_t> convert_to_i16(const murlin::InputBuffer& buffer, const std::vector<float>& as_f32);

// trunc toward zero, saturated to [-32768, 32767]; NaN gives 0.
std::int16_t saturate_to_i16(double value);

}  // namespace commands
