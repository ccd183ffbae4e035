/*
 * Tests how one device sample becomes the float that is handed on and the 16-bit value written to
 * the recording. Each table row is encoded to raw bytes in its device format, converted to float,
 * then converted to 16 bits from the buffer and that float together. The remaining tests cover
 * which formats are accepted and how an already scaled number is cut to 16 bits.
 */
#include "commands/sample_convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using murlin::SampleFormat;

struct ConversionCase {
  const char* name;
  SampleFormat format;
  // A double holds every 8, 16 and 32-bit integer exactly, so one field serves all the formats in
  // the table.
  double raw;           // the device sample, in its own type
  float expected_f32;   // handed on (NaN means NaN)
  std::int16_t expected_i16;  // written to the file
};

// One sample of `format` holding `raw`, as raw bytes.
std::vector<unsigned char> encode(SampleFormat format, double raw) {
  std::vector<unsigned char> bytes;
  // The size follows the type of the value passed in: 2 bytes for an I16, 8 for an F64. Hence the
  // casts below.
  auto put = [&](auto value) {
    bytes.resize(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
  };
  switch (format) {
    case SampleFormat::I8: put(static_cast<std::int8_t>(raw)); break;
    case SampleFormat::I16: put(static_cast<std::int16_t>(raw)); break;
    case SampleFormat::I32: put(static_cast<std::int32_t>(raw)); break;
    case SampleFormat::F32: put(static_cast<float>(raw)); break;
    case SampleFormat::F64: put(raw); break;
    // Gives no bytes, while the test always announces one sample, so a row with a new format needs
    // its own case first.
    default: break;
  }
  return bytes;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The file value is the float limited to -1..1, times 32767, truncated toward zero. I8 64 gives 64
// / 127 = 0.5039, times 32767 = 16512.5, written as 16512. I8 -128 would be -1.008, is limited to
// -1 and gives -32767. Float samples are handed on unlimited: 1.5 stays 1.5, and only the file
// gets 32767. I16 is written unchanged, so -32768 survives there.
const ConversionCase kCases[] = {
    {"i8_min_clamps", SampleFormat::I8, -128, -1.0F, -32767},
    {"i8_max", SampleFormat::I8, 127, 1.0F, 32767},
    {"i8_zero", SampleFormat::I8, 0, 0.0F, 0},
    {"i8_half_truncates", SampleFormat::I8, 64, 64.0F / 127.0F, 16512},
    {"i16_min_written_as_is", SampleFormat::I16, -32768, -1.0F, -32768},
    {"i16_max", SampleFormat::I16, 32767, 1.0F, 32767},
    {"i16_small", SampleFormat::I16, -3, -3.0F / 32767.0F, -3},
    {"i32_min_clamps", SampleFormat::I32, -2147483648.0, -1.0F, -32767},
    {"i32_max", SampleFormat::I32, 2147483647.0, 1.0F, 32767},
    {"i32_half", SampleFormat::I32, 1073741824.0, 0.5F, 16383},
    {"f32_above_one_not_clamped", SampleFormat::F32, 1.5, 1.5F, 32767},
    {"f32_below_minus_one", SampleFormat::F32, -7.0, -7.0F, -32767},
    {"f32_nan_written_as_zero", SampleFormat::F32, kNaN, std::numeric_limits<float>::quiet_NaN(), 0},
    {"f32_infinity_saturates", SampleFormat::F32, kInf, std::numeric_limits<float>::infinity(), 32767},
    {"f32_negative_truncates_toward_zero", SampleFormat::F32, -0.5, -0.5F, -16383},
    {"f64_quarter", SampleFormat::F64, 0.25, 0.25F, 8191},
    {"f64_huge_is_infinite_float", SampleFormat::F64, 1e300, std::numeric_limits<float>::infinity(), 32767},
    {"f64_nan", SampleFormat::F64, kNaN, std::numeric_limits<float>::quiet_NaN(), 0},
    {"f64_minus_one", SampleFormat::F64, -1.0, -1.0F, -32767},
};

class SampleConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SampleConversion, FloatAndFileValue) {
  const auto& c = GetParam();
  const auto bytes = encode(c.format, c.raw);
  // The buffer only points at `bytes`, which must outlive both conversions.
  const murlin::InputBuffer buffer{c.format, bytes.data(), 1};
  const auto f = commands::convert_to_f32(buffer);
  ASSERT_EQ(f.size(), 1U);
  // NaN compares unequal even to itself, so it needs its own check.
  if (std::isnan(c.expected_f32)) {
    EXPECT_TRUE(std::isnan(f[0]));
  } else {
    EXPECT_FLOAT_EQ(f[0], c.expected_f32);
  }
  // Takes the device buffer as well as the floats because I16 -32768 cannot be recovered from its
  // float, -1.0, which would give -32767.
  const auto i16 = commands::convert_to_i16(buffer, f);
  ASSERT_EQ(i16.size(), 1U);
  EXPECT_EQ(i16[0], c.expected_i16);
}

INSTANTIATE_TEST_SUITE_P(Table, SampleConversion, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// U8 is also the format with which the mic check test expects "Unsupported sample format".
TEST(SampleFormats, OnlySignedIntegersAndFloatsAreRecorded) {
  EXPECT_TRUE(commands::is_supported_sample_format(SampleFormat::I8));
  EXPECT_TRUE(commands::is_supported_sample_format(SampleFormat::F64));
  EXPECT_FALSE(commands::is_supported_sample_format(SampleFormat::U8));
  EXPECT_FALSE(commands::is_supported_sample_format(SampleFormat::I24));
}

// Takes a number already on the 16-bit scale, so here the lower end is -32768, not the -32767 that
// a sample limited to -1 reaches. Casting a NaN or an out-of-range double to an integer is
// undefined in C++, so those inputs need an answer before any cast: 0 for NaN, the nearer end for
// the others.
TEST(SaturateToI16, TruncatesAndSaturates) {
  EXPECT_EQ(commands::saturate_to_i16(32767.9), 32767);
  EXPECT_EQ(commands::saturate_to_i16(1e12), 32767);
  EXPECT_EQ(commands::saturate_to_i16(-1e12), -32768);
  EXPECT_EQ(commands::saturate_to_i16(-0.99), 0);
  EXPECT_EQ(commands::saturate_to_i16(-kInf), -32768);
  EXPECT_EQ(commands::saturate_to_i16(kNaN), 0);
}

}  // namespace
