/*
 * Builds a RIFF/WAVE image in memory from a header description and raw sample bytes, then
 * optionally writes it to disk. Sample vectors are first turned into byte strings, which the
 * builder places behind the header chunks without checking that they match the declared format. A
 * test can therefore declare a block alignment or data size that disagrees with the samples.
 */
#pragma once
// Writes small WAV files byte by byte, so tests control every header field.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace audio_test {

struct WavSpec {
  std::uint16_t format_tag = 1;  // 1 integer PCM, 3 float, 0xFFFE extensible
  std::uint16_t sub_format = 1;  // inside an extensible header
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t block_align = 0;   // 0: channels * ceil(bits / 8)
  std::int64_t data_size = -1;     // -1: the real size of `data`
};

// Low byte first whatever the host's byte order: 0x1234 is appended as 34 12.
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string wav_bytes(const WavSpec& wav, const std::string& data) {
  const bool extensible = wav.format_tag == 0xFFFE;
  // Bits round up to whole bytes per sample: 24-bit stereo gives 2 * 3 = 6, and 12-bit mono gives
  // 2.
  const std::uint16_t block_align = wav.block_align != 0
                                        ? wav.block_align
                                        : static_cast<std::uint16_t>(wav.channels * ((wav.bits_per_sample + 7) / 8));
  std::string fmt_body;
  put16(fmt_body, wav.format_tag);
  put16(fmt_body, wav.channels);
  put32(fmt_body, wav.sample_rate);
  put32(fmt_body, wav.sample_rate * block_align);
  put16(fmt_body, block_align);
  put16(fmt_body, wav.bits_per_sample);
  if (extensible) {
    // Counts the extension bytes that follow this field: 2 + 4 + 2 + 14 = 22, making the whole fmt
    // body 40 bytes instead of 16.
    put16(fmt_body, 22);
    put16(fmt_body, wav.bits_per_sample);
    put32(fmt_body, 0);
    put16(fmt_body, wav.sub_format);
    // The explicit length is needed because the literal starts with a zero byte, where a plain
    // C-string conversion would stop.
    fmt_body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt_body.size()));
  body += fmt_body;
  body += "LIST";  // an unknown chunk with an odd size, which must be skipped with its pad byte
  put32(body, 3);
  body += std::string("abc\0", 4);
  body += "data";
  // Any negative size selects the real one; an override changes only this field, not the bytes
  // appended.
  put32(body, wav.data_size < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(wav.data_size));
  body += data;
  // Counts the bytes really present after this field, even when the data size is overridden: 48
  // plus the data for a non-extensible header.
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string s;
  // The cast keeps the two's complement bits, so -2 becomes FE FF.
  for (auto v : samples) put16(s, static_cast<std::uint16_t>(v));
  return s;
}

inline std::string float32(const std::vector<float>& samples) {
  std::string s(samples.size() * 4, '\0');
  // Copies each float's bits in the host's byte order, unlike put16 and put32.
  for (std::size_t i = 0; i < samples.size(); ++i) std::memcpy(s.data() + 4 * i, &samples[i], 4);
  return s;
}

// A 32-bit float mono WAV file.
inline void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                            std::uint32_t sample_rate = 16000);

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps sample bytes that look like newlines from being translated on platforms that
  // do so.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                            std::uint32_t sample_rate) {
  // Channels and block alignment keep their defaults, so the header declares 1 * 4 = 4 bytes per
  // frame.
  write_file(path, wav_bytes({.format_tag = 3, .sample_rate = sample_rate, .bits_per_sample = 32}, float32(samples)));
}

}  // namespace audio_test
