/*
 * Turns launch at login on and off by writing or deleting one desktop entry, and reads that entry
 * back to tell the state. The two static helpers resolve the paths that the constructor takes; an
 * empty entry path is accepted there and makes enable(), disable() and is_enabled() fail with a
 * message. The state is not cached, so a change made to the file by another program counts at the
 * next query.
 */
#include "platform/autostart_xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "settings/settings_store.hpp"

namespace platform {
namespace {

// Relative values are rejected, since they would depend on the working directory. The result is
// empty when neither HOME nor the password database gives an absolute path.
std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return {};
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable, std::string name)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)), name_(std::move(name)) {}

std::filesystem::path XdgAutostart::entry_file_for(std::string_view app_id) {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (auto home = home_folder(); !home.empty()) {
    config = home / ".config";
  } else {
    return {};
  }
  return config / "autostart" / (std::string(app_id) + ".desktop");
}

Result<std::filesystem::path> XdgAutostart::current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Unable to find the program's path: {}", ec.message());
  return path;
}

std::string desktop_exec_value(const std::filesystem::path& program) {
  const std::string path = program.string();
  constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
  std::string argument;
  // First pass, quoting the argument: /opt/my $app becomes "/opt/my \$app", quotes included.
  if (path.find_first_of(reserved) != std::string::npos) {
    argument += '"';
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  } else {
    argument = path;
  }
  // Second pass, over the finished argument. It must come after the quoting, because the
  // backslashes added there have to be doubled too: \$ becomes \\$. A single percent sign would be
  // read as the start of a field code.
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '%': value += "%%"; break;
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(name) + "\n";
  text += "Exec=" + desktop_exec_value(program) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Writes the whole entry anew, so a Hidden=true from an earlier entry does not survive.
Status XdgAutostart::enable() {
  if (entry_file_.empty()) return fail("No autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  if (executable_.empty() || !executable_.is_absolute()) return fail("The program's path is not known");
  if (auto written = settings_store::write_file_atomically(entry_file_, autostart_entry_text(name_, executable_)); !written)
    return fail("Unable to write {}: {}", entry_file_.string(), written.error());
  return {};
}

Status XdgAutostart::disable() {
  if (entry_file_.empty()) return fail("No autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_file_, ec);
  if (ec) return fail("Unable to remove {}: {}", entry_file_.string(), ec.message());
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  if (entry_file_.empty()) return fail("No autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  auto status = std::filesystem::status(entry_file_, ec);
  // A missing file may show as an error code or as a not-found status, and both mean disabled. A
  // dangling link counts as missing, since status() follows links.
  if (ec == std::errc::no_such_file_or_directory || (!ec && !std::filesystem::exists(status))) return false;
  if (ec) return fail("Unable to read {}: {}", entry_file_.string(), ec.message());
  if (!std::filesystem::is_regular_file(status)) return fail("Unable to read {}: not a regular file", entry_file_.string());
  std::ifstream in(entry_file_);
  if (!in) return fail("Unable to read {}", entry_file_.string());
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Keys count just inside the main group; the header of any other group switches this off
      // again.
      in_main_group = (t == "[Desktop Entry]");
      continue;
    }
    if (!in_main_group) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    std::string value = trim(std::string_view(t).substr(eq + 1));
    // Either key is enough to disable the entry, wherever it stands in the main group. Both
    // comparisons are case-sensitive.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

}  // namespace platform
