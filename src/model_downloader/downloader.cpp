/*
 * Fetches a manifest, compares the model files on disk with it, and downloads, verifies and
 * installs the models that fail that comparison. Each file is streamed into a temporary file
 * beside its download path, renamed there once complete, hashed, and only then unpacked or moved
 * to its final place. The HTTP callbacks stop a transfer by returning false and leave the reason
 * in a local string that the calling method turns into its error. Failures are passed up as Status
 * values, and the first one ends the whole download.
 */
#include "model_downloader/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "model_downloader/http_client.hpp"
#include "transcription/models/models.hpp"

namespace model_downloader {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHashReadBytes = 8192;
constexpr std::size_t kCopyBytes = 1 << 20;

std::shared_ptr<spdlog::logger> log() { return logging::get("murlin::model_downloader"); }

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A file descriptor closed when it goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (errno set) when close reports an error.
  bool close_checked() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A temporary file beside a target path: created with a unique name, renamed onto the target by
// commit(), removed when it goes away without a commit.
class TempFile {
 public:
  // The temporary file shares the target's folder so that the later rename stays within one file
  // system and can replace the target in a single step. For the target model.bin the name is
  // .model.bin.part- followed by six generated characters.
  static Result<TempFile> create_beside(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".part-";
    // This deletes every leftover for the same target, even one that is still being written, so
    // two downloads of one target must not overlap.
    remove_stale(target.parent_path(), prefix);
    std::string name = (target.parent_path() / (prefix + "XXXXXX")).string();
    // mkostemp overwrites the six X characters in name, so afterwards the string holds the real
    // file name. It creates the file with mode 0600, which the fchmod below widens so that other
    // users can read the installed model.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    ::fchmod(fd, 0644);
    return TempFile(fd, name, target);
  }
  // The source is left with no descriptor and marked as committed, so its destructor neither
  // closes nor deletes the file that the new object now owns.
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), target_(std::move(other.target_)),
        committed_(std::exchange(other.committed_, true)) {}
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  Status write_all(const char* data, std::size_t size) {
    while (size > 0) {
      // A write may accept only part of the data: if 4 of 10 bytes are taken, the pointer moves on
      // by 4 and the loop continues with the remaining 6. A call interrupted by a signal is simply
      // repeated.
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }
  // Flushes the data to the disk and closes the file.
  Status flush_and_close() {
    // The data must reach the disk before commit() renames the file; otherwise a crash could leave
    // the target name on a file with missing content.
    if (::fsync(fd_) != 0) return fail(errno_text(errno));
    // The descriptor is given up before close is called, so that even after a failed close the
    // destructor does not close the same number again, which might by then belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
  }
  // Renames the closed file onto the target.
  Status commit() {
    // The rename replaces an existing target in one step. If it fails, committed_ stays false and
    // the destructor deletes the temporary file.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(errno_text(errno));
    committed_ = true;
    return {};
  }

 private:
  TempFile(int fd, fs::path path, fs::path target) : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}

  // Temporary files of an earlier run that was killed.
  static void remove_stale(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The length test allows exactly the six characters mkostemp fills in, so a longer name that
      // merely starts with the prefix is left alone. Errors are ignored, since a leftover does not
      // prevent a new download.
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && it->is_regular_file(ec)) ::unlink(it->path().c_str());
    }
  }

  int fd_ = -1;
  fs::path path_;
  fs::path target_;
  bool committed_ = false;
};

std::string_view type_name(DownloadState::Type type) {
  switch (type) {
    case DownloadState::Type::FetchingManifest: return "FetchingManifest";
    case DownloadState::Type::CheckingLocal: return "CheckingLocal";
    case DownloadState::Type::Downloading: return "Downloading";
    case DownloadState::Type::Verifying: return "Verifying";
    case DownloadState::Type::Extracting: return "Extracting";
    case DownloadState::Type::Complete: return "Complete";
    case DownloadState::Type::Error: return "Error";
  }
  // Reached only for a value outside the enumeration.
  return "Error";
}

// Copies `from` to a temporary file beside `to`, flushes it and renames it onto `to`.
Status copy_file_atomically(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_text(errno));
  // Every early return below destroys `out`, which removes the partial copy and leaves an existing
  // target untouched.
  auto out = TempFile::create_beside(to);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(kCopyBytes);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) break;
    if (auto written = out->write_all(buffer.data(), static_cast<std::size_t>(got)); !written) return written;
  }
  if (auto flushed = out->flush_and_close(); !flushed) return flushed;
  return out->commit();
}

// A downloaded file that did not pass its checksum is never kept; when it cannot be removed,
// the log says where it stays.
void remove_unverified(const fs::path& file) {
  std::error_code ec;
  // remove also returns false when the file was not there; testing ec as well keeps that harmless
  // case out of the log.
  if (!fs::remove(file, ec) && ec) log()->warn("Could not remove the unverified download {}: {}", shown(file), ec.message());
}

// Must be called from inside a catch block: the bare throw raises the current exception again to
// find its type, and with none active it would end the process.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json out;
  // The ordered JSON type keeps the keys in the order they are added here.
  out["model_name"] = p.model_name;
  out["file_name"] = p.file_name;
  out["bytes_downloaded"] = p.bytes_downloaded;
  out["total_bytes"] = p.total_bytes;
  out["percentage"] = p.percentage;
  out["speed_bps"] = p.speed_bps;
  return out;
}

nlohmann::ordered_json to_json(const DownloadState& state) {
  nlohmann::ordered_json out;
  out["type"] = type_name(state.type);
  // The shape of "data" depends on the type: an object for Downloading, Verifying and Extracting,
  // a plain string for Error. The other states carry no "data" key at all.
  switch (state.type) {
    case DownloadState::Type::Downloading: out["data"] = to_json(state.progress); break;
    case DownloadState::Type::Verifying:
    case DownloadState::Type::Extracting: out["data"] = {{"file_name", state.file_name}}; break;
    case DownloadState::Type::Error: out["data"] = state.message; break;
    default: break;
  }
  return out;
}

bool progress_report_due(std::chrono::nanoseconds since_last_report) {
  // The cast drops fractions, so 99.9 ms counts as 99 and is not yet due.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_last_report).count() >= 100;
}

DownloadProgress progress_report(std::string model_name, std::string file_name, std::uint64_t bytes, std::uint64_t total,
                                 std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // Average speed since the start, not the current rate: 50 bytes after 0.5 s give 100 bytes per
  // second. With no measurable time elapsed it is 0, which avoids dividing by zero.
  const std::uint64_t speed = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
  double percent = 100.0;
  // An unknown or zero total reports 100. The cap keeps the value within the 8-bit field, and the
  // later cast rounds down, so 999 of 1000 bytes shows 99 rather than 100.
  if (total > 0) percent = std::min(100.0, static_cast<double>(bytes) / static_cast<double>(total) * 100.0);
  return {std::move(model_name), std::move(file_name), bytes, total, static_cast<std::uint8_t>(percent), speed};
}

// Hashes the file in small blocks, so memory use does not grow with the model's size. Failure to
// open, failure to read and a differing hash all come back as errors, and callers such as
// is_model_valid treat them alike.
Status verify_checksum_sync(const fs::path& file, std::string_view expected) {
  log()->info("Verifying checksum for {}", shown(file));
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail("Failed to open file for checksum: {}", errno_text(errno));

  // The smart pointer frees the digest context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("Failed to read file for checksum: cannot start SHA-256");
  }
  std::vector<unsigned char> buffer(kHashReadBytes);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read file for checksum: {}", errno_text(errno));
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string actual;
  actual.reserve(length * 2);
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the 32 digest bytes become 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) actual += fmt::format("{:02x}", digest[i]);

  // This is an exact text comparison, so the expected value has to be written in lower-case hex.
  if (actual != expected) return fail("Checksum mismatch for {}: expected {}, got {}", shown(file), expected, actual);
  log()->info("Checksum verified: {}", shown(file));
  return {};
}

Status extract_archive_sync(const fs::path& archive, const fs::path& destination) {
  log()->info("Extracting archive: {}", shown(archive));
  auto unpacked = transcription::models::unpack_archive(archive, destination);
  if (!unpacked) {
    using transcription::models::UnpackFailure;
    const auto& error = unpacked.error();
    // Translates the unpacker's failure kinds into messages for the user; the kinds not named here
    // share the general extraction message.
    switch (error.kind) {
      case UnpackFailure::open: return fail("Failed to open archive: {}", error.detail);
      case UnpackFailure::read: return fail("Failed to read archive entries: {}", error.detail);
      case UnpackFailure::read_entry: return fail("Invalid archive entry: {}", error.detail);
      case UnpackFailure::outside: return fail("Archive entry attempted to write outside models directory");
      default: return fail("Failed to extract archive entry: {}", error.detail);
    }
  }
  log()->info("Archive extracted to {}", shown(destination));
  return {};
}

ModelDownloader::ModelDownloader(fs::path models_dir, DownloadLimits limits)
    : models_dir_(std::move(models_dir)), limits_(limits) {}

Result<fs::path> ModelDownloader::get_download_path(const ModelFile& file) const { return download_path_for(models_dir_, file); }

Result<fs::path> ModelDownloader::get_final_file_path(const ModelFile& file) const { return final_path_for(models_dir_, file); }

// A model is valid when all its files pass; the first bad one ends the check and is named in the
// log. A model that lists no files counts as valid.
bool ModelDownloader::is_model_valid(const ModelInfo& model) const {
  for (const auto& file : model.files) {
    auto final_path = get_final_file_path(file);
    if (!final_path) {
      log()->warn("Model file path invalid: {}", final_path.error());
      return false;
    }
    std::error_code ec;
    const auto status = fs::status(*final_path, ec);
    if (ec || !fs::exists(status)) {
      log()->warn("Model file missing: {}", shown(*final_path));
      return false;
    }
    // For an archive the manifest's hash describes the packed file, which download_model deletes
    // after unpacking, so here the unpacked result is checked only for existence. Other files are
    // hashed in full on each call, which takes time for large models.
    if (!file.extract && !verify_checksum_sync(*final_path, file.sha256)) {
      log()->warn("Model file checksum mismatch: {}", shown(*final_path));
      return false;
    }
  }
  return true;
}

bool ModelDownloader::are_models_ready(const Manifest& manifest) const {
  // The second model is not checked when the first already fails; download_all_models repeats the
  // check for each model by itself.
  return is_model_valid(manifest.models.transcription) && is_model_valid(manifest.models.vad);
}

Result<Manifest> ModelDownloader::fetch_manifest(const std::string& url) const {
  log()->info("Fetching manifest from {}", url);
  // Filled by whichever callback returns false, and read only for the outcome `stopped`.
  std::string refusal;
  std::string body;
  const std::string too_large = fmt::format("the manifest is larger than {} MiB", kManifestMaxBytes / (1024 * 1024));
  ResponseHandler handler{
      [&](const ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
          refusal = fmt::format("HTTP {}", status_text(head.status));
          return false;
        }
        // An announced size over the limit is refused before any of the body is read; the body
        // callback enforces the same limit when no size was announced.
        if (head.content_length && *head.content_length > kManifestMaxBytes) {
          refusal = too_large;
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        // Written as a subtraction from the limit so that a large size cannot overflow a sum. It
        // cannot go below zero, because the body is never allowed past the limit.
        if (size > kManifestMaxBytes - body.size()) {
          refusal = too_large;
          return false;
        }
        body.append(data, size);
        return true;
      }};
  const GetResult got = http_get(url, Schemes::web_or_file, handler, limits_.manifest);
  // Checked ahead of the outcome so that a timeout is reported as a failed fetch even if it struck
  // in the middle of the body, where stream_failed would call it a parse failure.
  if (got.timed_out) return fail("Failed to fetch manifest: {}", got.error);
  switch (got.outcome) {
    case GetOutcome::no_response: return fail("Failed to fetch manifest: {}", got.error);
    case GetOutcome::stopped: return fail("Failed to fetch manifest: {}", refusal);
    case GetOutcome::stream_failed: return fail("Failed to parse manifest: {}", got.error);
    case GetOutcome::complete: break;
  }
  auto manifest = parse_manifest(body);
  if (!manifest) return fail("Failed to parse manifest: {}", manifest.error());
  // Only the exact version is accepted; older and newer manifests are both refused.
  if (manifest->schema_version != kSupportedSchemaVersion) {
    return fail("Unsupported manifest schema version: {} (expected {})", manifest->schema_version, kSupportedSchemaVersion);
  }
  log()->info("Manifest fetched successfully");
  return manifest;
}

Status ModelDownloader::download_all_models(const Manifest& manifest, const StepCallback& on_step) const {
  for (const ModelInfo* model : {&manifest.models.transcription, &manifest.models.vad}) {
    // Checked again for each model, so a model that is already valid is not downloaded because the
    // other one is missing. Models finished before a failure stay in place for the next run.
    if (is_model_valid(*model)) continue;
    if (auto done = download_model(*model, manifest.base_url, on_step); !done) return done;
  }
  return {};
}

// Fetches every file of the model, including those that were already valid, and finishes each one
// before starting the next. The order per file matters: download, verify, then unpack or move, so
// that unverified data does not reach the unpacker or the final path.
Status ModelDownloader::download_model(const ModelInfo& model, std::string_view base_url, const StepCallback& on_step) const {
  log()->info("Downloading model: {}", model.name);
  for (const auto& file : model.files) {
    const std::string url = fmt::format("{}/{}", base_url, file.path);
    auto download_path = get_download_path(file);
    if (!download_path) return std::unexpected(download_path.error());
    std::error_code ec;
    fs::create_directories(download_path->parent_path(), ec);
    if (ec) return fail("Failed to create download directory: {}", ec.message());

    log()->info("Downloading {} from {}", file.name, url);
    if (auto done = download_file_with_progress(url, *download_path, model, file, on_step); !done) return done;

    on_step(DownloadState::verifying(file.name));
    Status checked;
    // Exceptions, such as running out of memory, are turned into an error Status here so that they
    // take the same clean-up path as a failed checksum.
    try {
      checked = verify_checksum_sync(*download_path, file.sha256);
    } catch (...) {
      checked = fail("Checksum task failed: {}", exception_text());
    }
    if (!checked) {
      // The file goes before the error is returned, which matters most when the download path is
      // also the final path.
      remove_unverified(*download_path);
      return checked;
    }

    if (file.extract) {
      on_step(DownloadState::extracting(file.name));
      Status extracted;
      try {
        extracted = extract_archive_sync(*download_path, models_dir_);
      } catch (...) {
        return fail("Extract task failed: {}", exception_text());
      }
      if (!extracted) return extracted;
      // The model is already unpacked at this point, so a failure to delete the archive is
      // ignored.
      fs::remove(*download_path, ec);
    } else if (auto placed = move_to_final_location(*download_path, file); !placed) {
      return placed;
    }
  }
  log()->info("Model download complete: {}", model.name);
  return {};
}

Status ModelDownloader::download_file_with_progress(const std::string& url, const fs::path& download_path,
                                                    const ModelInfo& model, const ModelFile& file,
                                                    const StepCallback& on_step) const {
  // Stays empty until the response head is accepted, so a refused response creates no file. On any
  // later error return its destructor deletes the partial download.
  std::optional<TempFile> temp;
  std::string failure;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  Clock::time_point start;
  Clock::time_point last_report;

  ResponseHandler handler{
      [&](const ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
          failure = fmt::format("Download failed: HTTP {}", status_text(head.status));
          return false;
        }
        // A wrong announced size is refused before the first byte is written. When no size is
        // announced, the running count and the final comparison below do the checking.
        if (head.content_length && *head.content_length != file.size_bytes) {
          failure = fmt::format("Download failed: the server announced {} bytes, the manifest states {}", *head.content_length,
                                file.size_bytes);
          return false;
        }
        total = head.content_length.value_or(file.size_bytes);
        auto created = TempFile::create_beside(download_path);
        if (!created) {
          failure = fmt::format("Failed to create file: {}", created.error());
          return false;
        }
        temp.emplace(std::move(*created));
        // The clock starts once the head has arrived, so connecting and waiting for the server do
        // not lower the reported speed.
        start = last_report = Clock::now();
        return true;
      },
      [&](const char* data, std::size_t size) {
        // With 100 bytes expected and 90 received, a block of 11 is refused because only 10
        // remain. The subtraction cannot wrap, since this test keeps `bytes` from passing the
        // stated size, and it also bounds what a server can put on the disk.
        if (size > file.size_bytes - bytes) {
          failure = fmt::format("Download failed: the server sent more than the {} bytes the manifest states", file.size_bytes);
          return false;
        }
        if (auto written = temp->write_all(data, size); !written) {
          failure = fmt::format("Failed to write chunk: {}", written.error());
          return false;
        }
        bytes += size;
        const auto now = Clock::now();
        if (progress_report_due(now - last_report)) {
          on_step(DownloadState::downloading(progress_report(model.name, file.name, bytes, total, now - start)));
          // The time is read again after the callback, so a slow receiver does not use up the
          // interval before the next report.
          last_report = Clock::now();
        }
        return true;
      }};

  const GetResult got = http_get(url, Schemes::web, handler, limits_.files);
  switch (got.outcome) {
    case GetOutcome::stopped: return fail(std::move(failure));
    case GetOutcome::no_response: return fail("Download request failed: {}", got.error);
    case GetOutcome::stream_failed: return fail("Download stream error: {}", got.error);
    case GetOutcome::complete: break;
  }
  // Catches a transfer that ended normally but too short, which the per-block test cannot see.
  if (bytes != file.size_bytes) {
    return fail("Download failed: the server sent {} bytes, the manifest states {}", bytes, file.size_bytes);
  }
  // Flush and close come before the rename, so the download path only ever receives a file of full
  // length that has been written out.
  if (auto flushed = temp->flush_and_close(); !flushed) return fail("Failed to flush file: {}", flushed.error());
  if (auto renamed = temp->commit(); !renamed) return fail("Failed to create file: {}", renamed.error());
  // Sent regardless of the 100 ms spacing, so even a file that arrives within one interval
  // produces a report at 100 percent. The speed is given as 0 because nothing is being transferred
  // any more.
  on_step(DownloadState::downloading({model.name, file.name, bytes, total, 100, 0}));
  log()->info("Download complete: {} ({} bytes)", file.name, bytes);
  return {};
}

Status ModelDownloader::move_to_final_location(const fs::path& download_path, const ModelFile& file) const {
  auto final_path = get_final_file_path(file);
  if (!final_path) return std::unexpected(final_path.error());
  std::error_code ec;
  fs::create_directories(final_path->parent_path(), ec);
  if (ec) return fail("Failed to create target directory: {}", ec.message());
  // Both paths may name the same place, in which case the verified file is already where it
  // belongs and there is nothing to move.
  if (download_path.lexically_normal() == final_path->lexically_normal()) return {};

  // A rename cannot cross file systems, so on failure the content is copied instead. The copy also
  // goes through a temporary file, which keeps a half-written model from appearing at the final
  // path, and the source is deleted only after the copy has succeeded.
  if (::rename(download_path.c_str(), final_path->c_str()) != 0) {
    if (auto copied = copy_file_atomically(download_path, *final_path); !copied) {
      return fail("Failed to copy file: {}", copied.error());
    }
    ::unlink(download_path.c_str());
  }
  log()->info("File moved to {}", shown(*final_path));
  return {};
}

}  // namespace model_downloader
