#pragma once
// Batch recognition of complete audio through the shared recogniser:
//   transcribe_audio                         a whole file: decode, voice-activity regions, pieces
//                                            (the dictation stop's fallback)
//   transcribe_samples_in_chunks_with_cancel 16 kHz samples in fixed pieces, no detection,
//                                            cancellable before every piece (the import)
// Both hold the recogniser's mutex from their first piece to their last.
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "transcription/audio_io/audio_io.hpp"
#include "transcription/config.hpp"

namespace transcription {

// Appends one piece's text to the transcript: the text is trimmed (Unicode white space); a
// blank text changes nothing; one space separates it from a transcript that does not already
// end in white space.
void merge_chunk_transcript(std::string& transcript, std::string_view piece_text);

// Logs the tuning values in use ("Transcription config: ...").
void log_config(const TranscriptionConfig& config);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Transcribes a .wav/.mp3/.m4a/.aac file (never cancelled). Errors: the decoder's, the
// detector's, the recogniser creation's (e.g. "MODELS_NEED_DOWNLOAD"), the recognition's.
Result<std::string> transcribe_audio(const std::filesystem::path& path);

// Transcribes mono 16 kHz samples in pieces of the configured chunk length. The check is asked
// before every piece: true ends with "Imported transcription cancelled.".
Result<std::string> transcribe_samples_in_chunks_with_cancel(std::span<const float> samples,
                                                             const audio_io::CancelCheck& cancelled);

// Where the pieces of `samples` end (each end is the next piece's start; the last is the
// sample count; none for no samples). Every piece but the last ends within its last 2 s,
// counted back from its longest possible end, split into 20 ms frames: first the quietest
// stretch of 11 frames (a frame and 5 on either side, clamped to those 2 s; lowest mean
// energy, the latest on a tie), then the end of that stretch's quietest frame (the latest on
// a tie). No piece is longer than `piece_length`, speech-free audio is cut at exactly
// `piece_length`, and a piece border falls into a pause near it rather than into a word,
// even where a single quiet frame inside a word is quieter than the pause.
std::vector<std::size_t> piece_ends(std::span<const float> samples, std::size_t piece_length);

// A duration the way the log lines show it: "12.3ms", "1.5s", "850.0µs", "20.0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace transcription
