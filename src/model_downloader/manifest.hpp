#pragma once
// The model manifest: the JSON document that lists the recogniser ("transcription") and the
// voice-activity model ("vad") with their files, and the rules that turn its names into places
// below the models folder.
//
// Both the reader and the path rule are plain functions over bytes and text, so they can be
// fed anything (tests, fuzzing) without a network or a file system.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace model_downloader {

// The format version the download command accepts.
inline constexpr std::uint32_t kSupportedSchemaVersion = 1;
// Path of the manifest below the release base address.
inline constexpr std::string_view kManifestPath = "/models/manifest.json";
// The sub-folder of the models folder that receives every download.
inline constexpr std::string_view kDownloadsDirName = "downloads";
// The file that marks an unpacked archive as present.
inline constexpr std::string_view kCompletionMarker = "tokens.txt";

struct ModelFile {
  std::string name;        // relative path in the downloads folder (and final place of a plain file)
  std::string path;        // path on the server, appended to "base_url" after "/"
  std::string sha256;      // expected digest, 64 lower-case hexadecimal digits
  std::uint64_t size_bytes = 0;
  bool extract = false;    // a bzip2 tar archive unpacked into the models folder
  std::optional<std::string> extract_dir;
  std::optional<std::string> target_dir;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string version;
  std::vector<ModelFile> files;
  std::string min_app_version;
};

struct Models {
  ModelInfo transcription;
  ModelInfo vad;
};

struct AppModelMapping {
  std::string transcription;
  std::string vad;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string base_url;
  Models models;
  std::map<std::string, AppModelMapping> app_compatibility;
};

// Reads a manifest. Keys are matched exactly; keys not listed are skipped with their value at
// every level; a missing required key, a key given twice or a value of the wrong JSON type
// fails the whole manifest. "extract_dir" and "target_dir" may be missing or null.
Result<Manifest> parse_manifest(std::string_view bytes);

// The path rule for one manifest name: nothing, or the refusal text.
Status validate_path_component(std::string_view value);

// <models>/downloads/<name>, or the refusal text of "name".
Result<std::filesystem::path> download_path_for(const std::filesystem::path& models_dir, const ModelFile& file);
// Where a file ends up: <models>/<extract_dir>/tokens.txt for an archive with "extract_dir",
// else <models>/<target_dir>/<name> or <models>/<name>; or the first refusal text.
Result<std::filesystem::path> final_path_for(const std::filesystem::path& models_dir, const ModelFile& file);

}  // namespace model_downloader
