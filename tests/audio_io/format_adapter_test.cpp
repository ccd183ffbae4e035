// The import gate: which names may be imported, and the clean-up of temporary artefacts.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "transcription/format_adapter.hpp"

namespace {

using transcription::format_adapter::PreparedImportAudio;
using transcription::format_adapter::resolve_import_audio_with_cancel;

// The rows of the table with no readable extension share this text: no dot, a leading dot only,
// `..`, the root, the empty path and bytes that are not UTF-8. It is compared in full, so any
// change of wording in the gate has to be made here too.
constexpr const char* kUnknown = "Unable to determine the file type. Supported imports are .wav, .mp3, .m4a, and .aac.";

// Matching ignores case, and a refused extension is quoted in lower case: `take.FLAC` gives
// `.flac`. For `take.` the extension is a lone dot, so the message reads `type ..`, the second dot
// ending the sentence.
TEST(ImportGate, AcceptsTheDecodableFormatsAndRefusesTheRest) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"/music/take.wav", nullptr},
      {"/music/take.mp3", nullptr},
      {"/music/Take.M4A", nullptr},
      {"/music/take.aac", nullptr},
      {"/music/take.WaV", nullptr},
      {"relative/take.mp3", nullptr},
      {"/music/does-not-exist.m4a", nullptr},  // existence is the import command's check
      {"/music/take.wav/", nullptr},            // trailing separators name the same file
      {"/music/take.mp3/.", nullptr},
      {"/music/archive.tar.aac", nullptr},
      {"/music/dictation.DS2",
       ".ds2 files are not available in this version of Murlin. Supported imports are .wav, .mp3, .m4a, and .aac. "
       "If you need this recording now, convert it to WAV or MP3 first, then import the converted file."},
      {"/music/dictation.dss",
       ".dss files are not available in this version of Murlin. Supported imports are .wav, .mp3, .m4a, and .aac. "
       "If you need this recording now, convert it to WAV or MP3 first, then import the converted file."},
      {"/music/dictation.dss2",
       "Unsupported audio file type .dss2. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/music/take.FLAC", "Unsupported audio file type .flac. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/music/take.", "Unsupported audio file type .. Supported import types are .wav, .mp3, .m4a, and .aac."},
      {"/music/take", kUnknown},
      {"/music/.wav", kUnknown},  // a hidden file named ".wav" has no extension
      {"/music/..", kUnknown},
      {"/", kUnknown},
      {"", kUnknown},
      {"/music/take.w\xe4v", kUnknown},  // not UTF-8
  };
  // ADD_FAILURE records the failure and carries on, which lets the lambda still return the bool
  // its type needs.
  const transcription::audio_io::CancelCheck never_asked = [] {
    ADD_FAILURE() << "the gate must not ask the cancellation check";
    return true;
  };
  for (const auto& c : cases) {
    auto prepared = resolve_import_audio_with_cancel(c.path, never_asked);
    if (c.error) {
      // ASSERT leaves the test at the first wrong row, so `error()` is read only from a refused
      // result.
      ASSERT_FALSE(prepared.has_value()) << c.path;
      EXPECT_EQ(prepared.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(prepared.has_value()) << c.path << ": " << prepared.error();
      // The path must come back as it was given: `/music/take.wav/` does not compare equal to
      // `/music/take.wav`.
      EXPECT_EQ(prepared->source_path, std::filesystem::path(c.path)) << c.path;
      EXPECT_TRUE(prepared->artifacts.empty());
      EXPECT_TRUE(prepared->cleanup_artifacts().has_value());
    }
  }
}

TEST(ImportGate, CleanupDeletesArtifactsInOrderAndSkipsMissingOnes) {
  testing_support::TempDir dir("murlin-gate");
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the clean-up runs.
  std::ofstream(dir / "a.wav") << "x";
  std::ofstream(dir / "b.wav") << "x";
  // `gone.wav` is never created and stands between two real files, so the removal of `b.wav` shows
  // that a missing artefact does not end the loop.
  PreparedImportAudio prepared{dir / "source.mp3", {dir / "a.wav", dir / "gone.wav", dir / "b.wav"}};
  ASSERT_TRUE(prepared.cleanup_artifacts().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.wav"));

  // A folder that is not empty cannot be deleted: the first failure stops the work.
  std::filesystem::create_directories(dir / "busy" / "inner");
  std::ofstream(dir / "c.wav") << "x";
  PreparedImportAudio stuck{dir / "source.mp3", {dir / "busy", dir / "c.wav"}};
  auto result = stuck.cleanup_artifacts();
  ASSERT_FALSE(result.has_value());
  // Only the start of the message is fixed; the reason after the colon is left open.
  EXPECT_TRUE(result.error().starts_with("Failed to clean up temporary import artifact " + (dir / "busy").string() + ": "))
      << result.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "c.wav"));
}

}  // namespace
