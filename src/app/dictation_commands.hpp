#pragma once
#include "app/app.hpp"
#include "app/command_table.hpp"
#include "commands/dictation.hpp"

namespace app {

// Registers the recording, import and microphone-check commands.
void register_dictation_commands(CommandTable& table, App& app);

// What the recording, import and level-check operations work with (also used by the shortcut).
commands::DictationServices dictation_services(App& app);

}  // namespace app
