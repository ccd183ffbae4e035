#include "commands/wav_writer.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <unistd.h>

namespace commands {
namespace {

// The RIFF size field is 32 bits: data beyond this is refused rather than wrapping the header.
constexpr std::uint64_t kMaxRiffBytes = std::numeric_limits<std::uint32_t>::max();

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((v >> shift) & 0xFF));
}
void put_tag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::vector<unsigned char> build_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
  const bool extensible = channels > 2;
  const std::uint32_t fmt_bytes = extensible ? 40 : 16;
  const std::uint32_t header_bytes = 12 + 8 + fmt_bytes + 8;
  const auto block_align = static_cast<std::uint16_t>(channels * 2);
  std::vector<unsigned char> h;
  h.reserve(header_bytes);
  put_tag(h, "RIFF");
  put_u32(h, header_bytes - 8 + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, fmt_bytes);
  put_u16(h, extensible ? 0xFFFE : 1);
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * block_align);
  put_u16(h, block_align);
  put_u16(h, 16);
  if (extensible) {
    put_u16(h, 22);  // extension size
    put_u16(h, 16);  // valid bits per sample
    // The first `channels` standard speaker positions (18 are defined).
    const std::uint32_t mask = channels >= 18 ? 0x3FFFFU : ((1U << channels) - 1U);
    put_u32(h, mask);
    // KSDATAFORMAT_SUBTYPE_PCM
    static constexpr unsigned char kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    h.insert(h.end(), kPcmGuid, kPcmGuid + 16);
  }
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

// Writes all of `bytes` at `offset`; the error text on failure.
Status write_all_at(int fd, const unsigned char* bytes, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return fail("no progress writing the file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<WavWriter> WavWriter::create(int fd, std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels == 0 || sample_rate == 0) {
    if (fd >= 0) ::close(fd);
    return fail("invalid format: {} channels at {} Hz", channels, sample_rate);
  }
  const auto header = build_header(channels, sample_rate, 0);
  if (auto written = write_all_at(fd, header.data(), header.size(), 0); !written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  WavWriter writer(fd, static_cast<std::uint32_t>(header.size()));
  writer.buffer_.reserve(kBufferBytes);
  writer.channels_ = channels;
  writer.sample_rate_ = sample_rate;
  return writer;
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      header_bytes_(other.header_bytes_),
      data_bytes_(other.data_bytes_),
      buffer_(std::move(other.buffer_)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_) {}

WavWriter::~WavWriter() { (void)finalize(); }

Status WavWriter::flush() {
  if (buffer_.empty()) return {};
  const auto offset = static_cast<off_t>(header_bytes_ + data_bytes_);
  auto written = write_all_at(fd_, buffer_.data(), buffer_.size(), offset);
  // Failed bytes are not counted: the next write goes to the same place, over any partial data.
  if (written) data_bytes_ += buffer_.size();
  buffer_.clear();
  return written;
}

Status WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (fd_ < 0) return fail("the file is already finalised");
  const std::uint64_t pending = data_bytes_ + buffer_.size() + samples.size_bytes();
  if (header_bytes_ - 8 + pending > kMaxRiffBytes) return fail("the WAV file has reached its size limit");
  Status result;
  for (const std::int16_t sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    buffer_.push_back(static_cast<unsigned char>(bits & 0xFF));
    buffer_.push_back(static_cast<unsigned char>(bits >> 8));
    if (buffer_.size() >= kBufferBytes) {
      if (auto flushed = flush(); !flushed && result) result = flushed;
    }
  }
  return result;
}

Status WavWriter::finalize() {
  if (fd_ < 0) return {};
  // The sizes go into the header even when the last flush fails (a full disk), and anything a
  // failed write left past the counted data is cut off: the file stays a whole WAV of the
  // samples that reached it. The first failure is the answer.
  Status result = flush();
  const auto header = build_header(channels_, sample_rate_, static_cast<std::uint32_t>(data_bytes_));
  if (auto written = write_all_at(fd_, header.data(), header.size(), 0); !written && result) result = written;
  if (::ftruncate(fd_, static_cast<off_t>(header_bytes_ + data_bytes_)) != 0 && result) result = fail(std::strerror(errno));
  if (::close(std::exchange(fd_, -1)) != 0 && result) result = fail(std::strerror(errno));
  return result;
}

}  // namespace commands
