#pragma once
// The tray icon with its menu (AppIndicator). A left click opens the menu as a right click
// does: AppIndicator reports no clicks on the icon itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/app_config.hpp"

namespace platform {

struct TrayItem {
  std::string id;
  std::string label;
};

class Tray {
 public:
  // Main thread, after gtk_init. `indicator_id` names the indicator on the session bus
  // (/org/ayatana/NotificationItem/<id>); the icon image is written as a PNG into
  // `icon_folder` and handed to the indicator by its absolute path. Without an absolute
  // `icon_folder` nothing is written and a themed icon stands in. `on_item` receives the id of
  // each activated item, on the main thread.
  static Result<std::unique_ptr<Tray>> create(const std::string& indicator_id, const RgbaImage& icon,
                                              const std::filesystem::path& icon_folder, std::vector<TrayItem> items,
                                              std::function<void(const std::string&)> on_item);
  // Where the icon image goes: the private run folder of `app_id`, else a private folder
  // $XDG_CACHE_HOME/<app id> (~/.cache when unset), created 0700 and checked the same way.
  static Result<std::filesystem::path> icon_folder(std::string_view app_id);

  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
