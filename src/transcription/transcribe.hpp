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

// A duration the way the log lines show it: "12.3ms", "1.5s", "850.0µs", "20.0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace transcription
