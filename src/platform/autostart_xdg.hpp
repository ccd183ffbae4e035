#pragma once
// Launch at login through an XDG autostart entry:
//   ${XDG_CONFIG_HOME:-~/.config}/autostart/<app id>.desktop
// Enabling writes the entry (Exec = the executable's absolute path, no arguments), disabling
// deletes it. An entry with Hidden=true or X-GNOME-Autostart-enabled=false counts as disabled.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "settings/autostart.hpp"

namespace platform {

class XdgAutostart final : public settings::Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable, std::string name);

  // The entry file for `app_id` in the user's autostart folder; empty when no configuration
  // folder can be resolved (relative XDG_CONFIG_HOME values are ignored).
  static std::filesystem::path entry_file_for(std::string_view app_id);
  // The running program's absolute path (/proc/self/exe), or an error.
  static Result<std::filesystem::path> current_executable();

  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path executable_;
  std::string name_;
};

// The Exec value for a program path without arguments, quoted and escaped as desktop entries
// require: quoted when it holds a reserved character, `"`, `` ` ``, `$` and `\` escaped inside
// the quotes, `%` written `%%`, then the string-value escapes (`\` as `\\`, line breaks and
// tabs as \n \r \t).
std::string desktop_exec_value(const std::filesystem::path& program);

// The whole entry text.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program);

}  // namespace platform
