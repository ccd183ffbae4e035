#include "transcription/transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "transcription/config.hpp"
#include "transcription/piece_borders.hpp"
#include "transcription/recognizer.hpp"
#include "transcription/vad_chunker/vad_chunker.hpp"
#include "transcription/warmup.hpp"

namespace transcription {

namespace {

constexpr const char* kLogTarget = "murlin::transcription";
constexpr std::size_t kRegionPadding = 4800;  // 0.3 s at 16 kHz
using Clock = std::chrono::steady_clock;

// Copies of the pieces of `samples` (see piece_ends).
std::vector<std::vector<float>> cut_pieces(std::span<const float> samples, std::size_t piece_length) {
  std::vector<std::vector<float>> pieces;
  std::size_t start = 0;
  for (std::size_t end : piece_ends(samples, piece_length)) {
    pieces.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(start),
                        samples.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return pieces;
}

// Every detected region widened by `pad` samples on both sides (within the recording), with
// regions that then overlap or touch merged into one.
std::vector<vad_chunker::SampleRange> padded_regions(const std::vector<vad_chunker::SampleRange>& regions,
                                                     std::size_t pad, std::size_t total) {
  std::vector<vad_chunker::SampleRange> out;
  for (const auto& region : regions) {
    const std::size_t begin = region.begin > pad ? region.begin - pad : 0;
    const std::size_t end = std::min(total, region.end + pad);
    if (!out.empty() && begin <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back({begin, end});
    }
  }
  return out;
}

// The path as a quoted, escaped text, the way a debug print shows it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
        else out.push_back(c);
    }
  }
  return out + "\"";
}


}  // namespace

void log_config(const TranscriptionConfig& config) {
  logging::get(kLogTarget)
      ->info("Transcription config: chunk {:.1f}s, silence {:.2f}s, speech {:.2f}s, vad_thresh {:.2f}, buffer {:.1f}s, "
             "threads {}",
             config.max_chunk_secs, config.min_silence_secs, config.min_speech_secs, config.vad_threshold,
             config.vad_buffer_secs, config.num_threads);
}

std::string_view trim_unicode_whitespace(std::string_view text) { return trim_white_space(text); }

void merge_chunk_transcript(std::string& transcript, std::string_view piece_text) {
  const std::string_view trimmed = trim_white_space(piece_text);
  if (trimmed.empty()) return;
  if (!transcript.empty() && !ends_in_white_space(transcript)) transcript.push_back(' ');
  transcript.append(trimmed);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) { return format_duration(elapsed, 1); }

namespace {

// Recognises the pieces in order under one hold of the recogniser's lock and merges their
// texts, logging each as "{label} {n} -> {chars} chars in {time}"; `cancelled` is asked before
// every piece.
Result<std::string> recognise_pieces(RecognizerMutex& shared, const std::vector<std::vector<float>>& pieces,
                                     std::string_view label, const audio_io::CancelCheck& cancelled) {
  auto log = logging::get(kLogTarget);
  return shared.run_batch([&](const safe_sherpa::SafeOfflineRecognizer& recognizer) -> Result<std::string> {
    std::string transcript;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (cancelled()) return fail(audio_io::import_cancelled_error());
      const auto started = Clock::now();
      auto text = recognizer.transcribe(16000, pieces[i]);
      if (!text) return std::unexpected(std::move(text.error()));
      log->info("{} {} -> {} chars in {}", label, i + 1, trim_unicode_whitespace(*text).size(),
                format_elapsed(Clock::now() - started));
      merge_chunk_transcript(transcript, *text);
    }
    return transcript;
  });
}

}  // namespace

Result<std::string> transcribe_samples_in_chunks_with_cancel(std::span<const float> samples,
                                                             const audio_io::CancelCheck& cancelled) {
  if (samples.empty()) return fail("Audio file is empty");
  const TranscriptionConfig config = TranscriptionConfig::from_env();
  auto shared = get_sherpa_recognizer();
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The pieces are cut before the lock is taken: running out of memory here must fail this
  // import only, never leave the recogniser's lock marked as abandoned.
  std::vector<std::vector<float>> pieces;
  try {
    pieces = cut_pieces(samples, config.chunk_length_samples());
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemoryError);
  } catch (const std::length_error&) {
    return fail(kOutOfMemoryError);
  }
  return recognise_pieces(**shared, pieces, "Import chunk", cancelled);
}

Result<std::string> transcribe_audio(const std::filesystem::path& path) {
  auto log = logging::get(kLogTarget);
  const auto started = Clock::now();
  log->info("Starting Sherpa-ONNX transcription for: {}", debug_quoted(path.string()));
  const TranscriptionConfig config = TranscriptionConfig::from_env();
  log_config(config);

  auto decoded = audio_io::load_audio_file_with_metadata(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->samples.empty()) return fail("Audio file is empty");

  const auto detect_started = Clock::now();
  auto regions = vad_chunker::detect_speech_regions(decoded->samples, 16000, config);
  if (!regions) return std::unexpected(std::move(regions.error()));
  log->info("VAD detected {} speech region(s) in {}", regions->size(), format_elapsed(Clock::now() - detect_started));

  // The detector ends a region where silence began and starts it shortly before speech was
  // declared: soft word endings and onsets lie just outside. Each region is read with 0.3 s
  // of its surroundings.
  const std::span<const float> all(decoded->samples);
  const std::size_t piece_length = config.chunk_length_samples();
  std::vector<std::vector<float>> pieces;
  std::size_t piece_samples = 0;
  for (const auto& region : padded_regions(*regions, kRegionPadding, all.size())) {
    for (auto& piece : cut_pieces(all.subspan(region.begin, region.end - region.begin), piece_length)) {
      piece_samples += piece.size();
      pieces.push_back(std::move(piece));
    }
  }

  auto shared = get_sherpa_recognizer();
  if (!shared) return std::unexpected(std::move(shared.error()));
  static const audio_io::CancelCheck never = [] { return false; };
  auto recognised = recognise_pieces(**shared, pieces, "Chunk", never);
  if (!recognised) return recognised;
  std::string transcript = std::move(*recognised);

  if (piece_samples < decoded->samples.size() && trim_unicode_whitespace(transcript).empty()) {
    log->warn("VAD-selected audio produced no text; retrying the full recording");
    auto retried = transcribe_samples_in_chunks_with_cancel(decoded->samples, never);
    if (!retried) return retried;
    transcript = std::move(*retried);
  }
  log->info("Sherpa transcription complete ({} characters) in {}", transcript.size(),
            format_elapsed(Clock::now() - started));
  return transcript;
}

}  // namespace transcription
