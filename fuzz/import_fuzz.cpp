// The audio-file import: the format gate on any name, then, for a name it accepts, the decoder
// (our WAV reader or FFmpeg) on any content under the import's two-hour limit.
// Input: the name, a line feed, the file's content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/format_adapter.hpp"

namespace audio_io = transcription::audio_io;

namespace {
constexpr std::uint64_t kImportLimitMs = 7'200'000;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::as_text(data, size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return -1;
  std::string_view name = input.substr(0, line_end);
  if (name.find('\0') != std::string_view::npos) return -1;  // not a path a caller can give
  const std::string_view content = input.substr(line_end + 1);

  const audio_io::CancelCheck never = [] { return false; };
  auto gate = transcription::format_adapter::resolve_import_audio_with_cancel(std::string(name), never);
  const auto extension = audio_io::path_extension(std::string(name));
  const std::string lower = extension ? audio_io::ascii_lowercase(*extension) : std::string();
  const bool known = lower == "wav" || lower == "mp3" || lower == "m4a" || lower == "aac";
  if (!gate) {
    FUZZ_CHECK(!gate.error().empty());
    FUZZ_CHECK(!known);
    return 0;
  }
  FUZZ_CHECK(known);
  FUZZ_CHECK(gate->artifacts.empty());

  // The accepted file, under a name of ours with the same extension.
  const auto path = fuzz_support::work_dir() / ("input." + *extension);
  fuzz_support::write_file(path, content);
  auto decoded = audio_io::load_audio_file_with_metadata_and_cancel(path, never, {.max_duration_ms = kImportLimitMs});
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  FUZZ_CHECK(decoded->duration_ms == decoded->samples.size() / 16);
  FUZZ_CHECK(decoded->duration_ms <= kImportLimitMs);
  return 0;
}
