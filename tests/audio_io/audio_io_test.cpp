// Audio file decoding: fixtures made at test time by sox and ffmpeg, and hand-written WAV
// headers for the reader's rules.
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_io/fixture_cache.hpp"
#include "audio_io/wav_writer.hpp"
#include "build_config.hpp"
#include "support/temp_dir.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace {

using namespace transcription::audio_io;
using audio_test::WavSpec;
namespace fs = std::filesystem;

const CancelCheck kNever = [] { return false; };

// The generated fixtures, made once per build folder.
class Fixtures : public ::testing::Environment {
 public:
  static const fs::path& dir() { return dir_; }
  void SetUp() override { dir_ = audio_test::cached_script_fixture("audio", "make_audio_fixtures.sh"); }

 private:
  static inline fs::path dir_;
};
const auto* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

// ---- generated fixtures: samples (with a tolerance) or the exact error text ----

struct FixtureCase {
  const char* file;
  long expected_samples;  // at 16 kHz; ignored when error is set
  long tolerance;
  const char* error;  // exact text, or nullptr
  float peak = 0.5f;  // sox tones are at half scale; ffmpeg's sine source at 1/8 (-3 dB per side in stereo)
};

std::ostream& operator<<(std::ostream& os, const FixtureCase& c) { return os << c.file; }

constexpr float kMono = 0.125f;
constexpr float kStereo = 0.0884f;

class DecodeFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DecodeFixture, GivesTheExpectedOutcome) {
  const FixtureCase& c = GetParam();
  auto decoded = load_audio_file_with_metadata(Fixtures::dir() / c.file);
  if (c.error) {
    ASSERT_FALSE(decoded.has_value()) << "decoded " << decoded->samples.size() << " samples";
    EXPECT_EQ(decoded.error(), c.error);
    return;
  }
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), static_cast<double>(c.expected_samples),
              static_cast<double>(c.tolerance));
  EXPECT_EQ(decoded->duration_ms, decoded->samples.size() / 16);
  // Every fixture is a 440 Hz sine: its level proves the sample scaling and the down-mix.
  float peak = 0.0f;
  for (float s : decoded->samples) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, c.peak, 0.03f);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeFixture,
    ::testing::Values(
        FixtureCase{"s16_mono_16k.wav", 24000, 0, nullptr}, FixtureCase{"u8_mono_8k.wav", 24000, 0, nullptr},
        FixtureCase{"s24_stereo_44k.wav", 24000, 0, nullptr}, FixtureCase{"s32_6ch_48k.wav", 24000, 0, nullptr},
        FixtureCase{"f32_stereo_48k.wav", 24000, 0, nullptr}, FixtureCase{"UPPER.WAV", 24000, 0, nullptr},
        FixtureCase{"f64_mono_48k.wav", 0, 0, "Failed to read audio samples: 64-bit float samples are not supported"},
        FixtureCase{"stereo_44k.mp3", 32000, 800, nullptr, kStereo}, FixtureCase{"Mixed.Mp3", 32000, 800, nullptr, kStereo},
        FixtureCase{"mono_16k.mp3", 32000, 1600, nullptr, kMono}, FixtureCase{"mono_48k.aac", 32000, 800, nullptr, kMono},
        FixtureCase{"channel_change.aac", 32000 + 2 * 341, 400, nullptr, kMono},
        FixtureCase{"stereo_44k.m4a", 32000, 800, nullptr, kStereo}, FixtureCase{"faststart.m4a", 32000, 800, nullptr, kStereo},
        FixtureCase{"alac.m4a", 0, 0,
                    "Unsupported audio codec or container in alac.m4a. The codec is not available in this build: alac."},
        FixtureCase{"ogg_named.mp3", 0, 0,
                    "Unsupported audio codec or container in ogg_named.mp3. The decoder does not support this feature: "
                    "the ogg container is not supported."},
        FixtureCase{"wav_named.mp3", 0, 0,
                    "Unsupported audio codec or container in wav_named.mp3. The decoder does not support this feature: "
                    "the wav container is not supported."},
        FixtureCase{"empty.wav", 0, 0, "Failed to open audio file: file is too short to be a WAV file"},
        FixtureCase{"empty.mp3", 0, 0,
                    "Audio data in empty.mp3 is corrupt or unsupported. The file appears to be truncated."},
        FixtureCase{"empty.aac", 0, 0,
                    "Audio data in empty.aac is corrupt or unsupported. The file appears to be truncated."},
        FixtureCase{"empty.m4a", 0, 0,
                    "Audio data in empty.m4a is corrupt or unsupported. The file appears to be truncated."},
        FixtureCase{"truncated.mp3", 19600, 1200, nullptr, kStereo}, FixtureCase{"truncated.aac", 15300, 1200, nullptr, kMono},
        FixtureCase{"truncated.m4a", 0, 0,
                    "Audio data in truncated.m4a is corrupt or unsupported. The file appears to be truncated."},
        FixtureCase{"truncated.wav", 0, 0, "Failed to read audio samples: unexpected end of file"},
        FixtureCase{"header_only.wav", 0, 0, "Failed to read audio samples: unexpected end of file"},
        FixtureCase{"header_only.m4a", 0, 0,
                    "Audio data in header_only.m4a is corrupt or unsupported. The file appears to be truncated."},
        FixtureCase{"missing.mp3", 0, 0, "Failed to open audio file: No such file or directory"},
        FixtureCase{"missing.wav", 0, 0, "Failed to open audio file: No such file or directory"}));

// ---- extensions ----

TEST(DecodeExtension, RefusesNamesWithoutSupportedExtension) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/tmp/noext", "Unable to determine the audio file type"},
      {"/tmp/.wav", "Unable to determine the audio file type"},
      {"/tmp/dir/..", "Unable to determine the audio file type"},
      {"/tmp/a.flac", "Unsupported audio file type .flac. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/tmp/a.FLAC", "Unsupported audio file type .flac. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/tmp/a.", "Unsupported audio file type .. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/tmp/a.\xff", "Unable to determine the audio file type"},
  };
  for (const auto& c : cases) {
    auto decoded = load_audio_file_with_metadata(c.path);
    ASSERT_FALSE(decoded.has_value()) << c.path;
    EXPECT_EQ(decoded.error(), c.error) << c.path;
  }
}

// ---- hand-written WAV files: exact samples and the header rules ----

class WavRules : public ::testing::Test {
 protected:
  Result<DecodedAudio> decode(const WavSpec& wav, const std::string& data) {
    const fs::path path = dir_ / "case.wav";
    audio_test::write_file(path, audio_test::wav_bytes(wav, data));
    return load_audio_file_with_metadata(path);
  }
  testing_support::TempDir dir_{"murlin-wav"};
};

TEST_F(WavRules, ScalesIntegerSamplesByTheirBitDepth) {
  struct Case {
    const char* name;
    WavSpec wav;
    std::string data;
    std::vector<float> expected;
  } cases[] = {
      {"16-bit", {}, audio_test::pcm16({-32768, 32767, 0, 16384}), {-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}},
      {"8-bit unsigned", {.bits_per_sample = 8}, std::string("\x00\x80\xff", 3), {-1.0f, 0.0f, 127.0f / 128.0f}},
      {"24-bit", {.bits_per_sample = 24}, std::string("\xff\xff\x7f\x00\x00\x80", 6), {8388607.0f / 8388608.0f, -1.0f}},
      {"32-bit", {.bits_per_sample = 32}, std::string("\x00\x00\x00\x40", 4), {0.5f}},
      {"12-bit in 16-bit containers", {.bits_per_sample = 12, .block_align = 2}, audio_test::pcm16({0x7FF0, -32768}),
       {2047.0f / 2048.0f, -1.0f}},
      {"extensible 16-bit", {.format_tag = 0xFFFE}, audio_test::pcm16({16384}), {0.5f}},
      {"32-bit float", {.format_tag = 3, .bits_per_sample = 32}, std::string("\x00\x00\x80\x3e\x00\x00\xc0\x3f", 8),
       {0.25f, 1.5f}},
      {"extensible float", {.format_tag = 0xFFFE, .sub_format = 3, .bits_per_sample = 32},
       std::string("\x00\x00\x80\xbe", 4), {-0.25f}},
      // A stereo file of 5 samples: two frame means, then the lone fifth sample over 2.
      {"stereo with a partial frame", {.channels = 2}, audio_test::pcm16({16384, 0, -16384, -16384, 16384}),
       {0.25f, -0.5f, 0.25f}},
      // A trailing partial sample (one odd byte) is ignored.
      {"odd data byte", {}, audio_test::pcm16({16384}) + std::string("\x01", 1), {0.5f}},
      // Streaming writers leave the data size unknown: the samples run to the end of the file.
      {"unknown data size", {.data_size = 0xFFFFFFFF}, audio_test::pcm16({16384, -16384}), {0.5f, -0.5f}},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.wav, c.data);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->samples, c.expected) << c.name;
  }
}

TEST_F(WavRules, RefusesBrokenHeadersWithTheirTexts) {
  struct Case {
    const char* name;
    WavSpec wav;
    std::string data;
    const char* error;
  } cases[] = {
      {"sample rate 0", {.sample_rate = 0}, audio_test::pcm16({1}), "Invalid WAV file: sample rate is 0"},
      {"integer bits 0", {.bits_per_sample = 0, .block_align = 2}, audio_test::pcm16({1}),
       "Invalid WAV file: bits_per_sample is 0"},
      {"scale overflows", {.bits_per_sample = 200, .block_align = 25}, std::string(25, '\0'),
       "Invalid WAV file: unsupported bits_per_sample value 200"},
      {"40-bit integers", {.bits_per_sample = 40}, std::string(5, '\0'),
       "Failed to read audio samples: 40-bit integer samples are not supported"},
      {"no samples", {}, "", "Audio file is empty"},
      {"data past the end", {.data_size = 1000}, audio_test::pcm16({1, 2}),
       "Failed to read audio samples: unexpected end of file"},
      {"compressed format tag", {.format_tag = 2}, audio_test::pcm16({1}),
       "Failed to open audio file: unsupported format tag 0x0002"},
      {"no channels", {.channels = 0, .block_align = 2}, audio_test::pcm16({1}),
       "Failed to open audio file: the file declares 0 channels"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.wav, c.data);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  audio_test::write_file(dir_ / "junk.wav", "RIFX0000WAVEfmt ");
  EXPECT_EQ(load_audio_file_with_metadata(dir_ / "junk.wav").error(), "Failed to open audio file: no RIFF tag found");
}

TEST_F(WavRules, DurationIsSamplesOverSixteenRoundedDown) {
  for (auto [count, duration] : {std::pair{16000, 1000}, std::pair{15, 0}, std::pair{17, 1}}) {
    auto decoded = decode({}, audio_test::pcm16(std::vector<std::int16_t>(static_cast<std::size_t>(count), 100)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->duration_ms, static_cast<std::uint64_t>(duration)) << count;
  }
}

// The system reads a path only up to a NUL byte: "notes\0.wav" must not decode "notes".
TEST_F(WavRules, PathHoldingANulByteIsRefused) {
  const std::string wav = audio_test::wav_bytes({}, audio_test::pcm16({1, 2, 3}));
  audio_test::write_file(dir_ / "notes", wav);
  audio_test::write_file(dir_ / "notes.wav", wav);
  ASSERT_TRUE(load_audio_file_with_metadata(dir_ / "notes.wav").has_value());  // a valid file
  const fs::path with_nul((dir_ / "notes").native() + std::string("\0.wav", 5));
  auto decoded = load_audio_file_with_metadata_and_cancel(with_nul, kNever);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "Invalid file path: the path contains a NUL byte");
}

// A long 48 kHz tone: the output has exactly a third of the samples and stays in time to the
// end (no drift, no offset): the last second matches the ideal 1 kHz tone at 16 kHz.
TEST_F(WavRules, LongFortyEightKilohertzFileStaysInTime) {
  constexpr std::size_t kFrames = 48000u * 440;  // 7 minutes 20 seconds
  std::vector<std::int16_t> tone(kFrames);
  for (std::size_t n = 0; n < kFrames; ++n)
    tone[n] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * static_cast<double>(n % 48) / 48.0 + 0.3)));
  static_assert(std::endian::native == std::endian::little);
  std::string data(kFrames * 2, '\0');
  std::memcpy(data.data(), tone.data(), data.size());
  auto decoded = decode({.sample_rate = 48000}, data);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->samples.size(), kFrames / 3);
  double worst = 0.0;
  for (std::size_t i = decoded->samples.size() - 16000; i < decoded->samples.size() - 100; ++i) {
    const double ideal = 12000.0 / 32768.0 * std::sin(2.0 * M_PI * static_cast<double>(i % 16) / 16.0 + 0.3);
    worst = std::max(worst, std::fabs(decoded->samples[i] - ideal));
  }
  EXPECT_LT(worst, 0.003);
}

// Running out of memory while decoding gives an error text, not a crash. The address space
// of a child process is capped just above its current use, so the 16 kHz output of a long
// file cannot be allocated.
TEST_F(WavRules, RunningOutOfMemoryIsAnError) {
  if (build_config::sanitized) {
    GTEST_SKIP() << "AddressSanitizer's allocator cannot honour an address-space cap (it reserves terabytes of "
                    "shadow memory up front); this test runs in the normal build";
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  // 20 minutes of 8-bit 8 kHz audio: a 9.6 MB file whose 16 kHz output takes 77 MB.
  const std::string data(8000 * 1200, '\x90');
  audio_test::write_file(dir_ / "long.wav", audio_test::wav_bytes({.sample_rate = 8000, .bits_per_sample = 8}, data));
  const fs::path path = dir_ / "long.wav";
  const auto decode_with_capped_memory = [&path] {
    long vm_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) vm_kib = std::strtol(line.c_str() + 7, nullptr, 10);
    const rlim_t cap = static_cast<rlim_t>(vm_kib) * 1024 + 8 * 1024 * 1024;
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    auto decoded = load_audio_file_with_metadata(path);
    std::fprintf(stderr, "%s\n", decoded ? "decoded" : decoded.error().c_str());
    std::_Exit(decoded ? 1 : 0);
  };
  EXPECT_EXIT(decode_with_capped_memory(), ::testing::ExitedWithCode(0), "Not enough memory to decode the audio file");
}

// ---- cancellation and the length limit ----

TEST_F(WavRules, CancellationIsPolledEverySixteenThousandSamples) {
  const std::string data = audio_test::pcm16(std::vector<std::int16_t>(40000, 5));
  audio_test::write_file(dir_ / "c.wav", audio_test::wav_bytes({}, data));
  // Polls happen before samples 0, 16384 and 32768: cancelling at the third poll stops.
  for (int cancel_at : {1, 3}) {
    int calls = 0;
    CancelCheck check = [&] { return ++calls >= cancel_at; };
    auto decoded = load_audio_file_with_metadata_and_cancel(dir_ / "c.wav", check);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "Imported transcription cancelled.");
    EXPECT_EQ(calls, cancel_at);
  }
  // A cancel raised after the last poll point of a 16 kHz file is left to the caller.
  int calls = 0;
  CancelCheck late = [&] { return ++calls > 3; };
  EXPECT_TRUE(load_audio_file_with_metadata_and_cancel(dir_ / "c.wav", late).has_value());
}

TEST(DecodeCancel, CompressedFilesPollBeforeEveryPacket) {
  for (const char* file : {"stereo_44k.mp3", "stereo_44k.m4a", "mono_48k.aac"}) {
    int calls = 0;
    CancelCheck check = [&] { return ++calls == 10; };
    auto decoded = load_audio_file_with_metadata_and_cancel(Fixtures::dir() / file, check);
    ASSERT_FALSE(decoded.has_value()) << file;
    EXPECT_EQ(decoded.error(), "Imported transcription cancelled.") << file;
    EXPECT_EQ(calls, 10) << file;
  }
}

TEST(DecodeLimit, StopsOnceTheAudioIsLongerThanTheLimit) {
  for (const char* file : {"s16_mono_16k.wav", "f32_stereo_48k.wav", "stereo_44k.mp3", "stereo_44k.m4a"}) {
    auto full = load_audio_file_with_metadata(Fixtures::dir() / file);
    ASSERT_TRUE(full.has_value()) << file;
    // Exactly the decoded length passes; one millisecond less is refused.
    auto at_limit =
        load_audio_file_with_metadata_and_cancel(Fixtures::dir() / file, kNever, {.max_duration_ms = full->duration_ms});
    EXPECT_TRUE(at_limit.has_value()) << file;
    auto over =
        load_audio_file_with_metadata_and_cancel(Fixtures::dir() / file, kNever, {.max_duration_ms = 1000});
    ASSERT_FALSE(over.has_value()) << file;
    EXPECT_TRUE(over.error().starts_with("Imported audio is too long (")) << over.error();
    EXPECT_TRUE(over.error().ends_with("). The current limit is 0 minutes.")) << over.error();
  }
  EXPECT_EQ(audio_too_long_error(7'260'000, 7'200'000),
            "Imported audio is too long (121.0 minutes). The current limit is 120 minutes.");
}

// A file whose length is stated (a WAV header's data size, a container's duration) is refused
// from that before anything is decoded: the decoder never asks the cancellation check. One
// whose length is open (a WAV header leaving the size open, an MP3 whose length FFmpeg guesses
// from the bit rate) is read until the limit is passed, not to its end: the polls made before
// the refusal (one per 16384 WAV samples, one per compressed packet) show how far it read.
TEST_F(WavRules, TooLongAudioIsRefusedWithoutReadingTheRest) {
  constexpr std::uint64_t kLimit = 60000;
  // Three hours at 8 kHz (the header states 172.8 MB of data): a sparse file, no disk used.
  const fs::path sparse = dir_ / "sparse.wav";
  audio_test::write_file(sparse, audio_test::wav_bytes({.sample_rate = 8000, .data_size = 3 * 3600 * 8000 * 2}, ""));
  fs::resize_file(sparse, 44 + 3 * 3600 * 8000 * 2);
  // The same header on a file that holds only 30 s: judged by what it holds, read to its end.
  const fs::path lying = dir_ / "lying.wav";
  audio_test::write_file(lying, audio_test::wav_bytes({.sample_rate = 8000, .data_size = 3 * 3600 * 8000 * 2},
                                                      audio_test::pcm16(std::vector<std::int16_t>(30 * 8000, 1000))));
  // 10 minutes at 16 kHz whose header gives no data size (read to the end of the file).
  audio_test::write_file(dir_ / "streamed.wav",
                         audio_test::wav_bytes({.data_size = 0xFFFFFFFF},
                                               audio_test::pcm16(std::vector<std::int16_t>(600u * 16000, 1000))));
  const std::string too_long = "Imported audio is too long (";
  struct Case {
    fs::path file;
    std::string error;  // exact, or its beginning when it ends in "("
    int least_polls;
    int most_polls;  // reading 60 s and a little more (the whole file takes ten times as many)
  } cases[] = {
      {sparse, too_long + "180.0 minutes). The current limit is 1 minutes.", 0, 0},
      {Fixtures::dir() / "long_16k.mp3", too_long + "10.0 minutes). The current limit is 1 minutes.", 0, 0},
      {Fixtures::dir() / "long_16k.m4a", too_long + "3.0 minutes). The current limit is 1 minutes.", 0, 0},
      {lying, "Failed to read audio samples: unexpected end of file", 10, 1000},
      {dir_ / "streamed.wav", too_long, 10, 60 * 16000 / 16384 + 3},
      {Fixtures::dir() / "long_16k_guessed.mp3", too_long, 10, 60 * 16000 / 576 + 10},
  };
  for (const auto& c : cases) {
    int polls = 0;
    CancelCheck count = [&] {
      ++polls;
      return false;
    };
    auto decoded = load_audio_file_with_metadata_and_cancel(c.file, count, {.max_duration_ms = kLimit});
    ASSERT_FALSE(decoded.has_value()) << c.file;
    if (c.error.ends_with("(")) {
      EXPECT_TRUE(decoded.error().starts_with(c.error)) << decoded.error();
    } else {
      EXPECT_EQ(decoded.error(), c.error) << c.file;
    }
    EXPECT_GE(polls, c.least_polls) << c.file;
    EXPECT_LE(polls, c.most_polls) << c.file;
  }
}

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Peak virtual memory of this process, in KiB.
long peak_vm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPeak:")) return std::strtol(line.c_str() + 7, nullptr, 10);
  return 0;
}

// A WAV file declaring 1 Hz: each input sample becomes 16 000 outputs. The limit is checked
// while resampling, so memory stays bounded by the limit whatever the rate.
TEST_F(WavRules, ATinySampleRateCannotMakeTheDecoderHoardMemory) {
  if (build_config::sanitized) {
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak resident size measures the "
                    "sanitizer rather than the decoder; this test runs in the normal build";
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  // 4000 samples at 1 Hz: 64 million samples (256 MB) at 16 kHz; the limit allows 1 minute.
  const fs::path path = dir_ / "one_hertz.wav";
  audio_test::write_file(path, audio_test::wav_bytes({.sample_rate = 1}, audio_test::pcm16(std::vector<std::int16_t>(4000, 1000))));
  const auto decode_and_measure = [&path] {
    const long before = peak_rss_kib();
    auto decoded = load_audio_file_with_metadata_and_cancel(path, kNever, {.max_duration_ms = 60000});
    const long grown_mib = (peak_rss_kib() - before) / 1024;
    std::fprintf(stderr, "%s; grew %ld MiB\n", decoded ? "decoded" : decoded.error().c_str(), grown_mib);
    std::_Exit(!decoded && grown_mib < 32 ? 0 : 1);
  };
  EXPECT_EXIT(decode_and_measure(), ::testing::ExitedWithCode(0), "Imported audio is too long \\(");
}

// A 48-byte M4A whose compressed movie header announces about 2 GB: FFmpeg would ask for all
// of it at once. Its allocations are capped, so it is refused as a decoder limit.
TEST_F(WavRules, AMalformedM4aCannotMakeFFmpegAskForGigabytes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string bytes;
  const auto box = [&bytes](std::uint32_t size, const char* type) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
    bytes += type;
  };
  box(16, "ftyp");
  bytes += "M4A ";
  bytes += std::string("\0\0\0\0", 4);
  box(32, "cmov");
  box(12, "dcom");
  bytes += "zlib";
  box(12, "cmvd");
  bytes += std::string("\x7f\x00\x00\x00", 4);  // the "uncompressed size"
  const fs::path path = dir_ / "cmov.m4a";
  audio_test::write_file(path, bytes);
  const auto decode_and_measure = [&path] {
    const long before = peak_vm_kib();
    auto decoded = load_audio_file_with_metadata(path);
    const long grown_mib = (peak_vm_kib() - before) / 1024;
    std::fprintf(stderr, "%s; grew %ld MiB\n", decoded ? "decoded" : decoded.error().c_str(), grown_mib);
    std::_Exit(!decoded && grown_mib < 512 ? 0 : 1);
  };
  EXPECT_EXIT(decode_and_measure(), ::testing::ExitedWithCode(0),
              "Unsupported audio codec or container in cmov.m4a. Decoder limits were reached while probing: ");
}

// ---- the resampler's spectrum ----

// Magnitudes of the first n/2 bins of a Blackman-Harris windowed n-point FFT (n a power of 2).
std::vector<double> spectrum(const std::vector<float>& x, std::size_t from, std::size_t n) {
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = w * static_cast<double>(x[from + i]);
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> mag(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) mag[k] = std::abs(a[k]);
  return mag;
}

// The strongest line of a 16 kHz signal more than 50 Hz away from `tone`, in dB relative to the
// tone's own line.
double strongest_false_line_db(const std::vector<float>& out, double tone) {
  constexpr std::size_t kN = 16384;
  const auto mag = spectrum(out, 8000, kN);  // skip the first half second
  double peak = 0.0, other = 0.0;
  for (std::size_t k = 0; k < mag.size(); ++k) {
    const double hz = static_cast<double>(k) * 16000.0 / kN;
    if (std::fabs(hz - tone) <= 50.0) peak = std::max(peak, mag[k]);
    else other = std::max(other, mag[k]);
  }
  return 20.0 * std::log10(other / peak);
}

TEST(ResampledSpectrum, ATonePassesWithoutFalseLines) {
  testing_support::TempDir dir("murlin-spectrum");
  for (auto [rate, tone] : {std::pair<std::uint32_t, double>{22050, 4970.0}, {44100, 5955.0}}) {
    std::vector<float> x(rate * 2);
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * tone * static_cast<double>(i) / rate));
    // A file: one resampler for the whole file.
    const fs::path file = dir.path() / fmt::format("tone_{}.wav", rate);
    audio_test::write_float_wav(file, x, rate);
    auto decoded = load_audio_file_with_metadata(file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_LT(strongest_false_line_db(decoded->samples, tone), -60.0) << "file at " << rate;
    // A recording: one resampler kept across 10 ms blocks, flushed at the end.
    auto live = StreamResampler::create(rate);
    ASSERT_TRUE(live.has_value()) << live.error();
    std::vector<float> out;
    for (std::size_t from = 0, k = 1; from < x.size(); ++k) {
      const std::size_t to = std::min<std::size_t>(x.size(), k * rate / 100);
      ASSERT_TRUE(live->push(std::span<const float>(x.data() + from, to - from), out));
      from = to;
    }
    ASSERT_TRUE(live->flush(out));
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(x.size()) * 16000.0 / rate, 2.0);
    EXPECT_LT(strongest_false_line_db(out, tone), -60.0) << "blocks at " << rate;
  }
}

// ---- down-mix and resampling rules ----

TEST(Downmix, AveragesWholeFramesAndDropsAPartialOne) {
  const std::vector<float> in = {1.0f, 0.0f, 0.5f, 0.5f, 0.25f};
  EXPECT_EQ(downmix_interleaved_to_mono(in, 0), in);
  EXPECT_EQ(downmix_interleaved_to_mono(in, 1), in);
  EXPECT_EQ(downmix_interleaved_to_mono(in, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(downmix_interleaved_to_mono(in, 6), std::vector<float>{});
  EXPECT_EQ(downmix_interleaved_to_mono(std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f}, 6),
            std::vector<float>{4.0f / 6.0f});
}

TEST(Resample, LengthIsTheRateRatioRoundedDown) {
  std::vector<float> ramp(44100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) / 100.0f;
  struct Case {
    std::size_t length;
    std::uint32_t rate;
    std::size_t expected_length;
  } cases[] = {{44100, 44100, 16000}, {441, 44100, 160}, {480, 48000, 160}, {1, 48000, 1},
               {2, 48000, 1},         {100, 16000, 100}, {0, 48000, 0},     {10, 8000, 20},
               {22050, 22050, 16000}, {7, 1, 112000}};
  for (const auto& c : cases) {
    const std::span<const float> in(ramp.data(), c.length);
    EXPECT_EQ(resample_to_target_rate(in, c.rate).size(), c.expected_length) << c.length << "@" << c.rate;
  }
  // 16 kHz is passed through unchanged; a rate of 0 gives nothing.
  EXPECT_EQ(resample_to_target_rate(std::span<const float>(ramp.data(), 100), 16000),
            std::vector<float>(ramp.begin(), ramp.begin() + 100));
  EXPECT_TRUE(resample_to_target_rate(std::span<const float>(ramp.data(), 100), 0).empty());
}

TEST(Resample, CancellationIsPolledEverySixteenThousandOutputs) {
  const std::vector<float> in(48000 * 3, 0.1f);  // 48 000 outputs: polls before 0, 16384, 32768
  for (int cancel_at : {1, 2, 3}) {
    int calls = 0;
    CancelCheck check = [&] { return ++calls == cancel_at; };
    EXPECT_TRUE(resample_to_target_rate_with_cancel(in, 48000, check).empty());
    EXPECT_EQ(calls, cancel_at);
  }
  int calls = 0;
  CancelCheck count = [&] { return ++calls > 3; };
  EXPECT_EQ(resample_to_target_rate_with_cancel(in, 48000, count).size(), 48000u);
  EXPECT_EQ(calls, 3);
}

}  // namespace
