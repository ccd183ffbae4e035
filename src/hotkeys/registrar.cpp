/*
 * Passes registration on to the desktop service and puts the failed operation's name before the
 * service's reason.
 */
#include "hotkeys/registrar.hpp"

namespace hotkeys {

Status GlobalHotkeyRegistrar::register_hotkey(const ParsedHotkey& hotkey) {
  if (auto grabbed = service_->grab(hotkey); !grabbed) return fail("Failed to register hotkey: {}", grabbed.error());
  return {};
}

Status GlobalHotkeyRegistrar::unregister_hotkey(const ParsedHotkey& hotkey) {
  if (auto released = service_->ungrab(hotkey); !released) return fail("Failed to unregister hotkey: {}", released.error());
  return {};
}

}  // namespace hotkeys
