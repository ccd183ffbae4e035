// Our RIFF WAV reader, fed any bytes as a .wav file, under the import's two-hour limit: it
// either refuses the file with a text or gives 16 kHz audio within the limit.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace audio_io = transcription::audio_io;

namespace {
constexpr std::uint64_t kImportLimitMs = 7'200'000;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz_support::work_dir() / "input.wav";
  fuzz_support::write_file(path, fuzz_support::as_text(data, size));
  const audio_io::CancelCheck never = [] { return false; };
  auto decoded = audio_io::load_audio_file_with_metadata_and_cancel(path, never, {.max_duration_ms = kImportLimitMs});
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  FUZZ_CHECK(decoded->duration_ms == decoded->samples.size() / 16);
  FUZZ_CHECK(decoded->duration_ms <= kImportLimitMs);
  return 0;
}
