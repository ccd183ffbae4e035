#pragma once
// The application configuration: fixed at build time, built once at start, never written.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/assets/asset_table.hpp"

namespace platform {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", may be empty
  std::string build;        // after "+", may be empty
};

// "0.4.2", "1.0.0-rc.1+abc"; an error names the text that does not parse.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

struct WindowConfig {
  std::string label = "main";
  std::string content = "index.html";  // key in the embedded assets, without the leading "/"
  std::string title = "Murlin";
  int width = 600;  // logical pixels, used when no saved window state exists
  int height = 700;
  bool create_at_start = true;
};

struct AppConfig {
  std::string product_name = "Murlin";
  std::string main_binary_name = "murlin";
  std::string version_text;
  SemanticVersion version;
  std::string identifier;  // reverse-domain application identifier
  WindowConfig window;
  const assets::AssetTable* assets = nullptr;  // the embedded web interface
  RgbaImage default_window_icon;               // 32 x 32
  RgbaImage tray_image;                        // 512 x 512
  // Plug-in commands the page of window `main` may call, as "plugin:<module>|<command>".
  std::vector<std::string> granted_commands;   // sorted

  bool is_granted(std::string_view plugin_command) const;
};

// Builds the configuration (parses the version, decodes the icons from the embedded assets).
Result<AppConfig> build_app_config();

// build_app_config() (or `build`) running on a new thread with an 8 MiB stack, so that the
// caller can go on with other start-up work meanwhile. wait() answers the result (once). Errors:
// "unable to create thread with 8MiB stack: {}" (the system's error) and
// "the generated application context panicked during creation: {}".
class PendingAppConfig {
 public:
  using Builder = std::function<Result<AppConfig>()>;
  static PendingAppConfig start(Builder build = build_app_config);
  PendingAppConfig(PendingAppConfig&& other) noexcept;
  PendingAppConfig& operator=(PendingAppConfig&&) = delete;
  PendingAppConfig(const PendingAppConfig&) = delete;
  ~PendingAppConfig();  // waits for a thread not waited for

  Result<AppConfig> wait();

 private:
  struct Job;
  explicit PendingAppConfig(std::unique_ptr<Job> job);
  std::unique_ptr<Job> job_;
};

}  // namespace platform
