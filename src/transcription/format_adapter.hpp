#pragma once
// The import gate: decides by a file's extension whether an audio import may go ahead.
// It only checks names: it neither opens the file nor asks the cancellation check.
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "transcription/audio_io/audio_io.hpp"

namespace transcription::format_adapter {

struct PreparedImportAudio {
  std::filesystem::path source_path;               // the file to decode, as given
  std::vector<std::filesystem::path> artifacts;    // temporary files to delete afterwards

  // Deletes the artefacts in order; missing files are skipped. The first other failure stops
  // with "Failed to clean up temporary import artifact {}: {}".
  Status cleanup_artifacts() const;
};

// Accepts .wav, .mp3, .m4a and .aac (any letter case); refuses everything else with a text
// meant for the user.
Result<PreparedImportAudio> resolve_import_audio_with_cancel(const std::filesystem::path& path,
                                                             const audio_io::CancelCheck& cancelled);

}  // namespace transcription::format_adapter
