#pragma once
// A 16-bit PCM WAV writer over an open file descriptor, buffered in 8192-byte blocks.
// One or two channels get the plain 44-byte header, more channels the extensible header with
// a channel mask. The header's sizes are written from the bytes that actually reached the
// file, so a failed write never leaves a header promising data that is not there.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace commands {

class WavWriter {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Takes ownership of `fd` (closed on every path) and writes the header.
  static Result<WavWriter> create(int fd, std::uint16_t channels, std::uint32_t sample_rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Finalises when that has not happened yet (errors are dropped).
  ~WavWriter();

  // Appends samples. A failed write loses those samples only; later writes still land.
  Status write_samples(std::span<const std::int16_t> samples);
  // Flushes the buffer, writes the final sizes into the header and closes the file. When the
  // flush fails (a full disk) the header still gets the sizes of the data that reached the
  // file, so the file stays whole, and the flush's error is answered. The file is closed even
  // when this fails. Further calls do nothing.
  Status finalize();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(int fd, std::uint32_t header_bytes) : fd_(fd), header_bytes_(header_bytes) {}
  Status flush();

  int fd_ = -1;
  std::uint32_t header_bytes_ = 0;
  std::uint64_t data_bytes_ = 0;  // bytes of sample data that reached the file
  std::vector<unsigned char> buffer_;
  std::uint16_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace commands
