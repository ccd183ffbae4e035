/*
 * Turns the raw bytes of a captured buffer into two vectors that share its sample positions:
 * floats first, then 16-bit integers. convert_to_i16 takes the float vector as input, so
 * convert_to_f32 has to run first on the same buffer. Integer formats are clamped to [-1, 1] in
 * the float pass, float formats in the 16-bit pass, so a float beyond that range reaches the float
 * output as it is.
 */
#include "commands/sample_convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace commands {
namespace {

using murlin::SampleFormat;

// Copies byte by byte because `data` need not be aligned for T. `index` counts samples, not bytes,
// and is not checked against the buffer.
template <class T>
T load(const void* data, std::size_t index) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(data) + index * sizeof(T), sizeof(T));
  return value;
}

// NaN passes through unchanged (both comparisons are false).
double clamp_unit(double value) {
  if (value < -1.0) return -1.0;
  if (value > 1.0) return 1.0;
  return value;
}

// Doubles beyond the float range become infinities explicitly rather than through an
// out-of-range conversion.
float narrow_to_float(double value) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

bool is_supported_sample_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::F32:
    case SampleFormat::F64:
      return true;
    default:
      return false;
  }
}

// NaN is tested first because it fails both range checks, and casting it, or a value out of range,
// is undefined. 32766.9 gives 32766 and -0.5 gives 0.
std::int16_t saturate_to_i16(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 32767.0) return 32767;
  if (value <= -32768.0) return -32768;
  return static_cast<std::int16_t>(std::trunc(value));
}

std::vector<float> convert_to_f32(const murlin::InputBuffer& buffer) {
  std::vector<float> out(buffer.samples);
  const void* data = buffer.data;
  for (std::size_t i = 0; i < buffer.samples; ++i) {
    switch (buffer.format) {
      case SampleFormat::I8:
        // The negative end has one step more than the divisor: -128 / 127 is about -1.008, which
        // the clamp brings to -1.
        out[i] = static_cast<float>(clamp_unit(static_cast<double>(load<std::int8_t>(data, i)) / 127.0));
        break;
      case SampleFormat::I16:
        out[i] = static_cast<float>(clamp_unit(static_cast<double>(load<std::int16_t>(data, i)) / 32767.0));
        break;
      case SampleFormat::I32:
        out[i] = static_cast<float>(clamp_unit(static_cast<double>(load<std::int32_t>(data, i)) / 2147483647.0));
        break;
      case SampleFormat::F32:
        out[i] = load<float>(data, i);
        break;
      case SampleFormat::F64:
        out[i] = narrow_to_float(load<double>(data, i));
        break;
      default:
        out[i] = 0.0F;
        break;
    }
  }
  return out;
}

// `as_f32` must hold at least buffer.samples values for I8, I32 and F32; I16 and F64 read the
// buffer instead.
std::vector<std::int16_t> convert_to_i16(const murlin::InputBuffer& buffer, const std::vector<float>& as_f32) {
  std::vector<std::int16_t> out(buffer.samples);
  for (std::size_t i = 0; i < buffer.samples; ++i) {
    switch (buffer.format) {
      case SampleFormat::I16:
        out[i] = load<std::int16_t>(buffer.data, i);
        break;
      case SampleFormat::F64:
        // Scales the original double, so the rounding to float does not affect the stored value.
        out[i] = saturate_to_i16(clamp_unit(load<double>(buffer.data, i)) * 32767.0);
        break;
      case SampleFormat::F32:
        out[i] = saturate_to_i16(static_cast<double>(static_cast<float>(clamp_unit(as_f32[i])) * 32767.0F));
        break;
      default:  // I8, I32: the float is already clamped
        // I8 64 is about 0.5039 as a float, times 32767 about 16512.5, stored as 16512.
        out[i] = saturate_to_i16(static_cast<double>(as_f32[i] * 32767.0F));
        break;
    }
  }
  return out;
}

}  // namespace commands
