// Whether NumLock is on (kept apart: Xlib's macros clash with other headers).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

bool num_lock_on() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  XCloseDisplay(display);
  return (state.locked_mods & Mod2Mask) != 0;
}
