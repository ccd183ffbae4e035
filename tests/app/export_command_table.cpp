// Prints the application's command table as JSON, for the page's tests: every command's mode,
// the keys it reads and, per key, the dispatcher's own rejection texts; and the plug-in commands
// the page may call. The page's fake bridge refuses calls with these texts, and a page test checks
// every command the page calls against this list, so the page and the back end cannot drift apart.
//
// Usage: export_command_table [OUTPUT]   (standard output when no file is named)
//
// Rejection texts are taken from the dispatcher by probing each key with one value of every JSON
// kind. A text that quotes the value has it replaced by "{value}" (the page renders its own value
// the way the dispatcher does: strings as JSON, numbers and booleans as written).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "platform/app_config.hpp"
#include "platform/plugin_commands.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Probe {
  const char* kind;
  const char* wire;         // the value as the page's JSON carries it
  const char* quoted;       // how a rejection quotes it...
  const char* placeholder;  // ...and what stands there instead in the export
};

// One value of every kind, written as the page sends them (a non-negative integer arrives unsigned).
constexpr Probe kProbes[] = {
    {"null", "null", nullptr, nullptr},
    {"boolean", "true", "`true`", "`{value}`"},
    {"integer", "987654321", "`987654321`", "`{value}`"},
    {"float", "0.5", "`0.5`", "`{value}`"},
    {"string", "\"murlin-probe\"", "\"murlin-probe\"", "{value}"},
    {"array", "[]", nullptr, nullptr},
    {"object", "{}", nullptr, nullptr},
};

std::string with_placeholder(std::string text, const Probe& probe) {
  if (probe.quoted == nullptr) return text;
  auto at = text.find(probe.quoted);
  if (at == std::string::npos) return text;
  return text.replace(at, std::string_view(probe.quoted).size(), probe.placeholder);
}

ordered_json describe_param(const app::CommandTable::Command& command, const app::ParamSpec& param) {
  // The same dispatcher check, on this key alone.
  app::CommandTable::Command alone{command.name, command.mode, {param}, {}, {}};
  ordered_json out;
  out["key"] = param.key;
  out["required"] = param.required;
  if (param.required) {
    auto missing = app::CommandTable::check_args(alone, json::object());
    out["missing"] = missing ? json(nullptr) : json(missing.error());
  }
  ordered_json rejects = ordered_json::object();
  for (const Probe& probe : kProbes) {
    json args = json::object();
    args[param.key] = json::parse(probe.wire);
    auto checked = app::CommandTable::check_args(alone, args);
    if (checked) continue;
    rejects[probe.kind] = with_placeholder(checked.error(), probe);
  }
  out["rejects"] = rejects;
  return out;
}

ordered_json export_table() {
  app::App app;
  app::CommandTable table;
  app::register_commands(table, app);

  ordered_json commands = ordered_json::object();
  for (const auto& name : table.names()) {
    const auto* command = table.find(name);
    ordered_json entry;
    entry["mode"] = command->mode == app::Mode::sync ? "sync" : "async";
    entry["params"] = ordered_json::array();
    for (const auto& param : command->params) entry["params"].push_back(describe_param(*command, param));
    commands[name] = entry;
  }

  // The plug-in commands granted to the page, and whether this desktop carries each out.
  ordered_json plugins = ordered_json::object();
  auto config = platform::build_app_config();
  if (!config) {
    std::cerr << "export_command_table: " << config.error() << "\n";
    std::exit(1);
  }
  for (const auto& name : config->granted_commands) {
    plugins[name] = {{"supported", platform::is_supported_plugin_command(name)}};
  }

  ordered_json out;
  out["notFound"] = app::command_not_found("{name}");
  out["commands"] = commands;
  out["plugins"] = plugins;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = export_table().dump(2) + "\n";
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  // Written whole under a temporary name, then renamed, so a reader never sees half a file.
  const std::string path = argv[1];
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::cerr << "export_command_table: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "export_command_table: cannot rename to " << path << "\n";
    return 1;
  }
  return 0;
}
