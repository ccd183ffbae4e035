#include "app/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "build_config.hpp"

namespace app {
namespace {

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

Result<std::filesystem::path> app_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> app_config_dir() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> App::log_path_text() {
  auto path = logging::current_log_path();
  if (!path) {
    auto chosen = logging::init_from_app(log_folders);
    if (!chosen) return std::nullopt;
    path = *chosen;
  }
  return path->string();
}

settings::SettingsContext App::settings_context() {
  return settings::SettingsContext{settings_file, *autostart, [this] { return log_path_text(); }};
}

}  // namespace app
