/*
 * Sorts an import by its lower-cased extension into accepted, known but unavailable, or
 * unsupported. An accepted path is returned unchanged with an empty artefact list, so
 * cleanup_artifacts has nothing to delete for results made here.
 */
#include "transcription/format_adapter.hpp"

#include <system_error>

namespace transcription::format_adapter {

Result<PreparedImportAudio> resolve_import_audio_with_cancel(const std::filesystem::path& path,
                                                             const audio_io::CancelCheck& /*cancelled*/) {
  auto extension = audio_io::path_extension(path);
  // Tested before the extension is used, because the refusals below print it in their text.
  if (!extension || !audio_io::is_valid_utf8(*extension)) {
    return fail("Unable to determine the file type. Supported imports are .wav, .mp3, .m4a, and .aac.");
  }
  const std::string ext = audio_io::ascii_lowercase(*extension);
  if (ext == "wav" || ext == "mp3" || ext == "m4a" || ext == "aac") {
    return PreparedImportAudio{path, {}};
  }
  if (ext == "dss" || ext == "ds2") {
    return fail(
        ".{} files are not available in this version of Murlin. Supported imports are .wav, .mp3, .m4a, and .aac. "
        "If you need this recording now, convert it to WAV or MP3 first, then import the converted file.",
        ext);
  }
  return fail("Unsupported audio file type .{}. Supported import types are .wav, .mp3, .m4a, and .aac.", ext);
}

Status PreparedImportAudio::cleanup_artifacts() const {
  for (const auto& artifact : artifacts) {
    std::error_code ec;
    // remove returns false without an error when the file was already gone, so the absence of an
    // error is enough to go on to the next artefact.
    if (std::filesystem::remove(artifact, ec) || !ec) continue;
    if (ec == std::errc::no_such_file_or_directory) continue;
    return fail("Failed to clean up temporary import artifact {}: {}", artifact.string(), ec.message());
  }
  return {};
}

}  // namespace transcription::format_adapter
