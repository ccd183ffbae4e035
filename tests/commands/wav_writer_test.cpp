#include "commands/wav_writer.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int open_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
}

struct WavCase {
  const char* name;
  std::uint16_t channels;
  std::uint32_t rate;
  std::size_t frames;
  std::size_t header_bytes;
};

class WavHeader : public ::testing::TestWithParam<WavCase> {};

// sox reads back what we wrote: the format, and every sample that was written. More frames
// than one 8192-byte buffer so the buffered path and the final flush are both exercised.
TEST_P(WavHeader, SoxReadsFormatAndLength) {
  const auto& c = GetParam();
  testing_support::TempDir dir;
  const auto path = dir / "out.wav";
  auto writer = commands::WavWriter::create(open_new(path), c.channels, c.rate);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::int16_t> samples(c.frames * c.channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 % 20000 - 10000);
  // In uneven pieces, as buffers arrive.
  std::size_t at = 0;
  for (std::size_t piece = 1; at < samples.size(); piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece, samples.size() - at);
    ASSERT_TRUE(writer->write_samples(std::span(samples).subspan(at, n)));
    at += n;
  }
  ASSERT_TRUE(writer->finalize());

  const std::string q = "'" + path.string() + "'";
  EXPECT_EQ(run("sox --i -c " + q), std::to_string(c.channels));
  EXPECT_EQ(run("sox --i -r " + q), std::to_string(c.rate));
  EXPECT_EQ(run("sox --i -b " + q), "16");
  EXPECT_EQ(run("sox --i -s " + q), std::to_string(c.frames));
  EXPECT_EQ(run("sox --i -e " + q), "Signed Integer PCM");

  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), c.header_bytes + samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::int16_t>(bytes[c.header_bytes + 2 * i] | (bytes[c.header_bytes + 2 * i + 1] << 8));
    ASSERT_EQ(value, samples[i]) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WavHeader,
                         ::testing::Values(WavCase{"mono", 1, 16000, 10000, 44},
                                           WavCase{"stereo", 2, 48000, 5000, 44},
                                           WavCase{"six_channels_extensible", 6, 44100, 3000, 68}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WavWriter, EmptyRecordingIsAValidFile) {
  testing_support::TempDir dir;
  const auto path = dir / "empty.wav";
  {
    auto writer = commands::WavWriter::create(open_new(path), 1, 16000);
    ASSERT_TRUE(writer);
  }  // destruction finalises
  EXPECT_EQ(std::filesystem::file_size(path), 44U);
  EXPECT_EQ(run("sox --i -s '" + path.string() + "'"), "0");
}

// A write that fails (the file-size limit is reached) is not counted in the header, and the
// partial bytes it left are cut off, so the file stays consistent: whether the failed write is
// a full buffer's while recording or the last one's at finalising (which then answers it).
TEST(WavWriter, HeaderCountsOnlyBytesThatReachedTheFile) {
  for (const bool fails_at_finalize : {false, true}) {
    SCOPED_TRACE(fails_at_finalize ? "the last flush fails" : "a flush while recording fails");
    testing_support::TempDir dir;
    const auto path = dir / "short.wav";
    auto writer = commands::WavWriter::create(open_new(path), 1, 16000);
    ASSERT_TRUE(writer);
    const std::vector<std::int16_t> block(commands::WavWriter::kBufferBytes / 2, 5);
    ASSERT_TRUE(writer->write_samples(block));  // exactly one buffer: flushed
    EXPECT_EQ(writer->data_bytes(), commands::WavWriter::kBufferBytes);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    limited.rlim_cur = 44 + commands::WavWriter::kBufferBytes + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Status finalized;
    if (fails_at_finalize) {
      EXPECT_TRUE(writer->write_samples(std::span(block).first(1000)));  // stays in the buffer
      finalized = writer->finalize();
    } else {
      EXPECT_FALSE(writer->write_samples(block));  // the second buffer does not fit
      finalized = writer->finalize();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    if (fails_at_finalize) {
      EXPECT_EQ(finalized, Status(fail("File too large")));
    } else {
      EXPECT_TRUE(finalized) << finalized.error();
    }

    EXPECT_EQ(writer->data_bytes(), commands::WavWriter::kBufferBytes);
    EXPECT_EQ(std::filesystem::file_size(path), 44 + commands::WavWriter::kBufferBytes);
    EXPECT_EQ(run("sox --i -s '" + path.string() + "'"), std::to_string(block.size()));
    EXPECT_FALSE(writer->write_samples(block));  // finalised
  }
}

TEST(WavWriter, RefusesAFormatWithoutChannels) {
  testing_support::TempDir dir;
  EXPECT_FALSE(commands::WavWriter::create(open_new(dir / "x.wav"), 0, 16000));
}

}  // namespace
