// Our RIFF WAV reader: integer PCM (8 to 32 bits, any container width), 32-bit IEEE float,
// and WAVE_FORMAT_EXTENSIBLE wrapping either. Samples are streamed through the mono sink, so
// a long file never sits in memory at its own rate.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "logging/logger.hpp"
#include "transcription/audio_io/decoders.hpp"
#include "transcription/audio_io/mono_sink.hpp"

namespace transcription::audio_io::detail {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kPollInterval = 16384;
// Writers that stream (pipes) leave the data size at its maximum: read to the end instead.
constexpr std::uint32_t kUnknownDataSize = 0xFFFFFFFFu;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct WavHeader {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t container_bytes = 0;  // bytes each sample occupies in the data chunk
  std::uint64_t data_bytes = 0;
  bool data_to_end = false;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Bytes from the current position to the end of a regular file; the largest count for
// anything else (its length is not known in advance).
std::uint64_t bytes_left(std::FILE* f) {
  struct stat info {};
  const long at = std::ftell(f);
  if (::fstat(::fileno(f), &info) != 0 || !S_ISREG(info.st_mode) || at < 0 || info.st_size < at) return UINT64_MAX;
  return static_cast<std::uint64_t>(info.st_size - at);
}

bool read_exact(std::FILE* f, void* buf, std::size_t n) { return std::fread(buf, 1, n, f) == n; }

bool skip_bytes(std::FILE* f, std::uint64_t n) {
  while (n > 0) {
    const long step = static_cast<long>(std::min<std::uint64_t>(n, 1u << 30));
    if (std::fseek(f, step, SEEK_CUR) != 0) return false;
    n -= static_cast<std::uint64_t>(step);
  }
  return true;
}

// Parses the RIFF header up to the start of the data chunk; the file is left positioned there.
Result<WavHeader> read_header(std::FILE* f) {
  unsigned char riff[12];
  if (!read_exact(f, riff, sizeof riff)) return fail("file is too short to be a WAV file");
  if (std::memcmp(riff, "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

  WavHeader header;
  bool have_fmt = false;
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(f, chunk, sizeof chunk)) {
      return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail("fmt chunk is too short ({} bytes)", size);
      if (size > 4096) return fail("fmt chunk is too long ({} bytes)", size);
      std::array<unsigned char, 4096> body{};
      if (!read_exact(f, body.data(), size)) return fail("unexpected end of file in the fmt chunk");
      if ((size & 1u) != 0 && !skip_bytes(f, 1)) return fail("unexpected end of file in the fmt chunk");
      std::uint16_t tag = le16(body.data());
      header.channels = le16(body.data() + 2);
      header.sample_rate = le32(body.data() + 4);
      const std::uint16_t block_align = le16(body.data() + 12);
      header.bits_per_sample = le16(body.data() + 14);
      if (tag == kFormatExtensible) {
        static constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (size < 40 || le16(body.data() + 16) < 22) return fail("extensible fmt chunk is too short");
        if (std::memcmp(body.data() + 26, kGuidTail, sizeof kGuidTail) != 0)
          return fail("unsupported extensible sub-format");
        tag = le16(body.data() + 24);
      }
      if (tag != kFormatPcm && tag != kFormatFloat) return fail("unsupported format tag {:#06x}", tag);
      header.is_float = tag == kFormatFloat;
      if (header.channels == 0) return fail("the file declares 0 channels");
      if (block_align == 0 || block_align % header.channels != 0)
        return fail("block alignment {} does not fit {} channels", block_align, header.channels);
      header.container_bytes = static_cast<std::uint16_t>(block_align / header.channels);
      if (header.bits_per_sample > 8u * header.container_bytes)
        return fail("{} bits per sample do not fit the block alignment {}", header.bits_per_sample, block_align);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return fail("data chunk found before the fmt chunk");
      header.data_to_end = size == kUnknownDataSize;
      header.data_bytes = size;
      return header;
    } else {
      // Chunks are padded to an even size.
      if (!skip_bytes(f, static_cast<std::uint64_t>(size) + (size & 1u))) return fail("unexpected end of file");
    }
  }
}

// Decodes one little-endian integer sample of `bytes` bytes holding `bits` significant bits
// (left-justified, as WAV stores them). 8-bit WAV samples are unsigned around 128.
inline std::int64_t integer_sample(const unsigned char* p, std::uint16_t bytes, std::uint16_t bits) {
  if (bytes == 1) {
    std::int64_t v = static_cast<std::int64_t>(p[0]) - 128;
    return v >> (8 - bits);
  }
  std::uint64_t raw = 0;
  for (std::uint16_t i = 0; i < bytes; ++i) raw |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  const unsigned width = 8u * bytes;
  // Sign-extend from the container width, then drop the unused low bits.
  std::int64_t v = static_cast<std::int64_t>(raw << (64 - width)) >> (64 - width);
  return v >> (width - bits);
}

}  // namespace

Result<StreamedAudio> decode_wav(const DecodeRequest& request) {
  auto log = logging::get(kLogTarget);
  File file(std::fopen(request.path.c_str(), "rb"));
  if (!file) return fail("Failed to open audio file: {}", std::strerror(errno));
  auto header = read_header(file.get());
  if (!header) return fail("Failed to open audio file: {}", header.error());
  const WavHeader& h = *header;
  if (h.sample_rate == 0) return fail("Invalid WAV file: sample rate is 0");
  log->info("Audio file: {}Hz, {} channels, {} bits", h.sample_rate, h.channels, h.bits_per_sample);

  float scale = 1.0f;
  if (!h.is_float) {
    if (h.bits_per_sample == 0) return fail("Invalid WAV file: bits_per_sample is 0");
    scale = std::exp2(static_cast<float>(h.bits_per_sample - 1));
    if (!std::isfinite(scale) || scale == 0.0f)
      return fail("Invalid WAV file: unsupported bits_per_sample value {}", h.bits_per_sample);
  }
  const std::uint16_t width = h.container_bytes;
  // Integer samples wider than 32 bits and float samples other than 32-bit are refused when
  // the first sample is read.
  std::string read_refusal;
  if (h.is_float && (h.bits_per_sample != 32 || width != 4))
    read_refusal = fmt::format("{}-bit float samples are not supported", h.bits_per_sample);
  else if (!h.is_float && h.bits_per_sample > 32)
    read_refusal = fmt::format("{}-bit integer samples are not supported", h.bits_per_sample);
  else if (!h.is_float && width > 4)
    read_refusal = fmt::format("{}-byte integer sample containers are not supported", width);

  const std::uint64_t total_samples = h.data_to_end ? 0 : h.data_bytes / width;
  const std::uint64_t announced_frames = total_samples / h.channels + (total_samples % h.channels != 0 ? 1 : 0);
  // A header that states its data size gives the length before anything is decoded: an
  // over-long file is refused here with the length the whole file would decode to. A header
  // stating more data than the file holds is judged by what the file holds (its read fails
  // at the end); one that leaves the size open is read to its end under the limit.
  if (const auto& limit = request.options.max_duration_ms; limit && !h.data_to_end) {
    const std::uint64_t present_samples = std::min(h.data_bytes, bytes_left(file.get())) / width;
    const std::uint64_t frames = present_samples / h.channels + (present_samples % h.channels != 0 ? 1 : 0);
    const std::uint64_t duration_ms = frames * kTargetSampleRate / h.sample_rate / 16;
    if (duration_ms > *limit) return fail(audio_too_long_error(duration_ms, *limit));
  }
  auto created = MonoSink::create(h.sample_rate, &request.cancelled, request.options.max_duration_ms,
                                  announced_frames * kTargetSampleRate / h.sample_rate);
  if (!created) return std::unexpected(std::move(created.error()));
  MonoSink& sink = **created;

  std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * std::max<std::size_t>(1, 65536 / width));
  std::vector<float> mono;
  mono.reserve(4096);
  const float channel_divisor = static_cast<float>(h.channels);
  std::uint64_t sample_index = 0;
  std::uint16_t channel = 0;
  float frame_sum = 0.0f;
  std::size_t carry = 0;  // bytes of a sample split across two reads
  bool at_end = false;
  while (!at_end) {
    std::size_t want = bytes.size() - carry;
    if (!h.data_to_end) {
      const std::uint64_t left = total_samples * width - sample_index * width - carry;
      if (left == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    }
    const std::size_t got = std::fread(bytes.data() + carry, 1, want, file.get());
    if (got < want) {
      if (std::ferror(file.get())) return fail("Failed to read audio samples: {}", std::strerror(errno));
      if (!h.data_to_end) return fail("Failed to read audio samples: unexpected end of file");
      at_end = true;
    }
    const std::size_t available = carry + got;
    const std::size_t whole = available / width;
    mono.clear();
    for (std::size_t k = 0; k < whole; ++k, ++sample_index) {
      if (sample_index % kPollInterval == 0 && request.cancelled()) return fail(import_cancelled_error());
      if (!read_refusal.empty()) return fail("Failed to read audio samples: {}", read_refusal);
      const unsigned char* p = bytes.data() + k * width;
      float value;
      if (h.is_float) {
        std::memcpy(&value, p, sizeof value);
      } else {
        value = static_cast<float>(integer_sample(p, width, h.bits_per_sample)) / scale;
      }
      frame_sum += value;
      if (++channel == h.channels) {
        mono.push_back(frame_sum / channel_divisor);
        frame_sum = 0.0f;
        channel = 0;
      }
    }
    carry = available - whole * width;
    if (carry > 0) std::memmove(bytes.data(), bytes.data() + whole * width, carry);
    if (auto pushed = sink.push(mono); !pushed) return std::unexpected(pushed.error());
  }
  // A trailing partial frame still yields a sample: its sum over the full channel count.
  if (channel != 0) {
    if (auto pushed = sink.push_one(frame_sum / channel_divisor); !pushed) return std::unexpected(pushed.error());
  }
  if (sample_index == 0) return fail("Audio file is empty");
  auto samples = sink.finish();
  if (!samples) return std::unexpected(samples.error());
  return StreamedAudio{std::move(*samples), h.sample_rate};
}

}  // namespace transcription::audio_io::detail
