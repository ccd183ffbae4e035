#pragma once
// Finding the recogniser's model files and the voice-activity model on disk. Nothing is
// downloaded here and nothing is cached: every call reads the disk afresh. When only the model
// archive is present it is unpacked in place (one unpacking at a time in the process).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace transcription::models {

inline constexpr std::string_view kModelDirName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kModelArchiveName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2";
inline constexpr std::string_view kTokensFileName = "tokens.txt";
inline constexpr std::string_view kSileroFileName = "silero_vad.onnx";
inline constexpr std::string_view kSileroDirName = "silero_vad";
// The lookup's error when no model files are found outside developer mode.
inline constexpr std::string_view kModelsNeedDownload = "MODELS_NEED_DOWNLOAD";

struct ModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
};

// Progress steps of a lookup: (percent, text).
using ProgressCallback = std::function<void(uint8_t, const std::string&)>;

// True when QUENBY_DEV is set (any value, the empty one included).
bool developer_mode();

// Candidate folders in search order, no two equal: the user models folder first.
std::vector<std::filesystem::path> candidate_roots();
// Appends the path unless an equal one (same components, ignoring "." and a trailing
// separator) is already there.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
// Appends the folder and each of its ancestors, each followed by its "models", "resources"
// and "resources/models" sub-folders.
void add_with_parents(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder);

// The four model files in the folder (flat), or, in developer mode, anywhere below it.
std::optional<ModelFiles> try_find_model_files(const std::filesystem::path& folder);
// First regular file of the folder named <prefix>*.onnx (ASCII case ignored).
std::optional<std::filesystem::path> find_prefixed_onnx_in_dir(const std::filesystem::path& folder,
                                                               std::string_view prefix);
// First "tokens.txt" anywhere below the folder (depth first, each folder visited once).
std::optional<std::filesystem::path> search_for_exact_file(const std::filesystem::path& folder);
// First <prefix>*.onnx anywhere below the folder (depth first, each folder visited once).
std::optional<std::filesystem::path> search_for_prefixed_onnx(const std::filesystem::path& folder,
                                                              std::string_view prefix);

// Unpacks the bzip2 tar archive below root. The model folder appears only once the whole
// archive has been unpacked (staging folder, then rename); entries other than plain files and
// folders, absolute paths and ".." are refused.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& root);

// Why an unpacking failed: the root or staging folder could not be made, the archive could not
// be opened, its stream could not be read as bzip2 tar, an entry header could not be read, an
// entry would land outside the root (absolute path, ".."), an entry of a refused kind (link,
// device, set-id bits), or writing and moving into place failed.
enum class UnpackFailure { create_root, open, read, read_entry, outside, entry, write };
struct UnpackError {
  UnpackFailure kind;
  std::string detail;
};
// The same staged unpacking as extract_archive, always run (no presence check), with the
// failure's kind for callers that word their own errors.
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& root);

// Finds the four model files, unpacking the archive when needed. Fails with
// "MODELS_NEED_DOWNLOAD" (or, in developer mode, a message listing the folders searched).
Result<ModelFiles> ensure_model_files();
Result<ModelFiles> ensure_model_files_with_progress(const ProgressCallback& progress);

// Path of "silero_vad.onnx" in a candidate folder or its "silero_vad" sub-folder.
Result<std::filesystem::path> locate_silero_vad_model();

// True when the model files are present unpacked (archives do not count).
bool models_available_locally();
// The check behind the command models_need_download: !models_available_locally().
bool models_missing_check();

// The path as UTF-8 text, or "Invalid path: {}".
Result<std::string> path_to_string(const std::filesystem::path& path);

}  // namespace transcription::models
