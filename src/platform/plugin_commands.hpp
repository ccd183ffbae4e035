#pragma once
// The plug-in commands the page may call ("plugin:<module>|<command>"), their access check,
// and the ones carried out on this desktop.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/app_config.hpp"
#include "platform/main_window.hpp"

typedef struct _GtkWindow GtkWindow;

namespace platform {

// Whether the page may call a plug-in command: it must be in the configuration's grant, the
// calling window must be `config.window.label` and the page must be our own embedded content.
// Refused: "{name} not allowed".
Status check_plugin_access(const AppConfig& config, std::string_view name,
                           std::string_view window_label, bool local_content);

// Granted commands that this desktop carries out; every other granted name answers
// "{name} is not available".
bool is_supported_plugin_command(std::string_view name);

// The environment variable naming a file whose JSON content (a path, a list of paths, or null)
// answers the file dialog instead of showing it. Read at each dialog, and only when the window
// is driven by automation (a WebDriver session); ignored in every other run.
inline constexpr const char* kTestDialogAnswerVariable = "MURLIN_TEST_DIALOG_ANSWER_FILE";

// Runs one plug-in command for `window` on the main thread and answers through `reply`
// (possibly later, e.g. after the file dialog closes). The caller has checked the access.
class PluginCommands {
 public:
  // `automation`: the window is driven by a WebDriver session (see kTestDialogAnswerVariable).
  PluginCommands(const AppConfig& config, GtkWindow* window, bool automation = false);
  void run(const std::string& name, const nlohmann::json& args, Reply reply);

 private:
  const AppConfig& config_;
  GtkWindow* window_;
  bool automation_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace platform
