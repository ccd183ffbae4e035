#pragma once
// The application's command table: every command the page can call.
#include "app/app.hpp"
#include "app/command_table.hpp"

namespace app {

// Registers the shell's own commands (recording state, recogniser readiness, model check,
// history, settings, launch at login, error report) and the dictation commands.
void register_commands(CommandTable& table, App& app);

}  // namespace app
