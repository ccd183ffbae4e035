#pragma once
// Downloading, checking and placing the model files of a manifest.
//
// Each file is streamed into a temporary file in the downloads folder and renamed to its
// download path only after it was flushed, so a failed or refused transfer never truncates an
// earlier file. Its size is held to the manifest's "size_bytes": a response announcing another
// length is refused before anything is written, a body running past it is stopped before the
// piece that would pass it is written, and a shorter one fails. Its SHA-256 is then checked (a
// file that fails is deleted), and the file is unpacked (an archive, through the model lookup's
// staging unpacker) or moved to its final place (a plain file; across volumes by a temporary
// copy beside the final path and a rename).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "model_downloader/http_client.hpp"
#include "model_downloader/manifest.hpp"

namespace model_downloader {

struct DownloadProgress {
  std::string model_name;
  std::string file_name;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t percentage = 0;
  std::uint64_t speed_bps = 0;
};

// One step of a run, sent to the page on "model-download-state" as {"type", "data"}.
struct DownloadState {
  enum class Type { FetchingManifest, CheckingLocal, Downloading, Verifying, Extracting, Complete, Error };
  Type type = Type::FetchingManifest;
  DownloadProgress progress;  // Downloading
  std::string file_name;      // Verifying, Extracting
  std::string message;        // Error

  static DownloadState simple(Type type) { return {type, {}, {}, {}}; }
  static DownloadState downloading(DownloadProgress p) { return {Type::Downloading, std::move(p), {}, {}}; }
  static DownloadState verifying(std::string file) { return {Type::Verifying, {}, std::move(file), {}}; }
  static DownloadState extracting(std::string file) { return {Type::Extracting, {}, std::move(file), {}}; }
  static DownloadState error(std::string message) { return {Type::Error, {}, {}, std::move(message)}; }
};

nlohmann::ordered_json to_json(const DownloadProgress& progress);
nlohmann::ordered_json to_json(const DownloadState& state);

using StepCallback = std::function<void(const DownloadState&)>;

// The progress rule: a report is due when at least 100 whole milliseconds have passed since the
// last one.
bool progress_report_due(std::chrono::nanoseconds since_last_report);
// A "Downloading" report `elapsed` after the file's transfer began.
DownloadProgress progress_report(std::string model_name, std::string file_name, std::uint64_t bytes,
                                 std::uint64_t total, std::chrono::nanoseconds elapsed);

// Hashes the file in reads of at most 8192 bytes and compares the lower-case hexadecimal digest
// with `expected` exactly. Blocking.
Status verify_checksum_sync(const std::filesystem::path& file, std::string_view expected_sha256);
// Unpacks a bzip2 tar archive below `destination`. Blocking.
Status extract_archive_sync(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The most bytes a manifest may have.
inline constexpr std::size_t kManifestMaxBytes = 4 * 1024 * 1024;

// The limits of the downloads: a request that cannot connect in time, that receives nothing
// for the stall limit, or less than the rate floor over its window, fails; fetching the
// manifest has a limit of its own for the whole fetch.
struct DownloadLimits {
  TransferLimits files;
  TransferLimits manifest{std::chrono::seconds(30), std::chrono::seconds(30), {}, std::chrono::seconds(60)};
};

class ModelDownloader {
 public:
  explicit ModelDownloader(std::filesystem::path models_dir, DownloadLimits limits = {});

  const std::filesystem::path& models_dir() const { return models_dir_; }

  Result<std::filesystem::path> get_download_path(const ModelFile& file) const;
  Result<std::filesystem::path> get_final_file_path(const ModelFile& file) const;

  // Whether every file of the model is in place (plain files hashed, archives by their marker).
  bool is_model_valid(const ModelInfo& model) const;
  // "transcription" first, "vad" only when the first is present.
  bool are_models_ready(const Manifest& manifest) const;

  // Fetches and reads the manifest; refuses a format version other than 1 and a body larger
  // than kManifestMaxBytes. `url` may be a file:// URL (the manifest shipped with the
  // application).
  Result<Manifest> fetch_manifest(const std::string& url) const;

  // Downloads each absent model, "transcription" first; the first failure ends the run and is
  // returned (the other model is not tried).
  Status download_all_models(const Manifest& manifest, const StepCallback& on_step) const;
  // Downloads every file of the model in manifest order; the first failure ends it (a file that
  // failed its checksum deleted first).
  Status download_model(const ModelInfo& model, std::string_view base_url, const StepCallback& on_step) const;
  // The transfer of one file to `download_path` with "Downloading" reports.
  Status download_file_with_progress(const std::string& url, const std::filesystem::path& download_path,
                                     const ModelInfo& model, const ModelFile& file, const StepCallback& on_step) const;
  // Places a downloaded plain file at its final path.
  Status move_to_final_location(const std::filesystem::path& download_path, const ModelFile& file) const;

 private:
  std::filesystem::path models_dir_;
  DownloadLimits limits_;
};

}  // namespace model_downloader
