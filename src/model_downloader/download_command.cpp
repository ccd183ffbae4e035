/*
 * Runs one model download from start to end and works out which manifest URL it reads. A
 * process-wide atomic flag, held through a guard object, admits one run at a time; the admitted
 * run fetches the manifest, checks the files on disk and downloads only if that check fails,
 * emitting a state event before each stage. Errors travel back as a Status and are logged in one
 * place, by the public command. The URL helpers choose between a configured base address, the
 * build tree and the installed folder.
 */
#include "model_downloader/download_command.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "logging/logger.hpp"
#include "model_downloader/downloader.hpp"
#include "model_downloader/release_config.hpp"
#include "model_downloader/user_models_dir.hpp"

namespace model_downloader {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_running{false};

// Marks the run as under way for its lifetime.
class RunGuard {
 public:
  // The exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together just one reads false and becomes the owner.
  RunGuard() : owned_(!g_running.exchange(true)) {}
  ~RunGuard() {
    // A refused guard must leave the flag alone, or its destruction would let a third call in
    // while the first run is still going.
    if (owned_) g_running.store(false);
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

void emit(murlin::Emitter& events, const DownloadState& state) { events.emit(kDownloadStateEvent, to_json(state)); }

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  // Compares path text only, without touching the disk: /b/bin/app against /b/bin gives "app" and
  // counts as inside, while /b/lib/app gives "../lib/app" and does not. An empty result means that
  // no relative path exists.
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

Status run_download(murlin::Emitter& events, const std::string& manifest_url, const ModelsDirSource& models_dir,
                    const DownloadLimits& limits) {
  auto log = logging::get("murlin");
  log->info("Starting model download...");
  const auto folder = models_dir();
  if (!folder) return fail("Unable to determine models directory");

  const ModelDownloader downloader(*folder, limits);
  emit(events, DownloadState::simple(DownloadState::Type::FetchingManifest));
  auto manifest = downloader.fetch_manifest(manifest_url);
  if (!manifest) return std::unexpected(manifest.error());

  emit(events, DownloadState::simple(DownloadState::Type::CheckingLocal));
  if (downloader.are_models_ready(*manifest)) {
    log->info("Models already downloaded");
    emit(events, DownloadState::simple(DownloadState::Type::Complete));
    return {};
  }
  auto on_step = [&events](const DownloadState& state) { emit(events, state); };
  if (auto done = downloader.download_all_models(*manifest, on_step); !done) {
    emit(events, DownloadState::error(done.error()));
    return done;
  }
  emit(events, DownloadState::simple(DownloadState::Type::Complete));
  log->info("Model download complete");
  return {};
}

}  // namespace

Status download_models_command(murlin::Emitter& events, const std::string& manifest_url, const ModelsDirSource& models_dir,
                               const DownloadLimits& limits) {
  RunGuard guard;
  // This return comes before run_download, so a refused call emits no event that could be mistaken
  // for the active run's progress.
  if (!guard.owned()) return fail(std::string(kAlreadyRunning));
  auto done = run_download(events, manifest_url, models_dir, limits);
  if (!done) logging::get("murlin::model_downloader")->error("Model download failed: {}", done.error());
  return done;
}

Status download_models_command(murlin::Emitter& events, const std::string& manifest_url) {
  return download_models_command(events, manifest_url, get_user_models_dir);
}

std::string file_url(const fs::path& path) {
  std::string out = "file://";
  // The bytes are read as unsigned so that those from 0x80 up format as two hex digits; a space
  // becomes %20 and a slash stays as the separator.
  for (const unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string release_base_url() {
  std::string configured = release_config::base_url;
  if (!configured.empty()) return configured;
  const fs::path build_dir = release_config::build_dir;
  const auto exe = running_executable();
  // An executable path that cannot be read is treated like a run from the build tree.
  if (!exe || is_inside(*exe, release_config::binary_dir)) return file_url(build_dir);
  return file_url((exe->parent_path() / ".." / release_config::installed_dir).lexically_normal());
}

std::string default_manifest_url() { return release_base_url() + std::string(kManifestPath); }

std::string manifest_url_for_run(bool automation) {
  if (automation) {
    const char* test_url = std::getenv(kTestManifestUrlVariable);
    // A variable that is set but empty counts as unset.
    if (test_url != nullptr && *test_url != '\0') return test_url;
  }
  return default_manifest_url();
}

}  // namespace model_downloader
