/*
 * Finds and creates the application's own folders and gives the settings code its context. Folder
 * look-up goes from the XDG variable to HOME and then to the user database, taking the first
 * absolute path.
 */
#include "app/app.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_config.hpp"

namespace app {
namespace {

// With XDG_DATA_HOME=/data the result is /data/<app id>; with the relative value "data" it falls
// through to the home folder.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value && *value == '/')
    return std::filesystem::path(value) / build_config::app_id;
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    home = pw->pw_dir;
  } else {
    return fail("No home folder: HOME is not set");
  }
  return home / fallback_below_home / build_config::app_id;
}

}  // namespace

Status create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return fail("No folder given");
  std::filesystem::path partial;
  // For /a/b this tries /, /a and /a/b in turn, since mkdir creates one level at a time.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail("Failed to create folder {}: {}", partial.string(), std::strerror(errno));
  }
  // EEXIST is also reported for a plain file, so the last path is checked to be a folder.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("Failed to create folder {}: not a folder", folder.string());
  return {};
}

Result<std::filesystem::path> app_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> app_config_dir() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> App::log_path_text() {
  auto path = logging::current_log_path();
  if (!path) {
    // A failure is not remembered, so the next call tries again.
    auto chosen = logging::init_from_app(log_folders);
    if (!chosen) return std::nullopt;
    path = *chosen;
  }
  return path->string();
}

settings::SettingsContext App::settings_context() {
  // The callback holds this, so the context must not outlive the App; autostart starts null and
  // must be set first.
  return settings::SettingsContext{settings_file, *autostart, [this] { return log_path_text(); }};
}

}  // namespace app
