// A plain X client that holds key grabs, as another program would: grabs each combination
// given ("ctrl+space", "ctrl+shift+space") with and without NumLock/CapsLock on the root
// window, prints "ready" and keeps the grabs until standard input closes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  const Window root = DefaultRootWindow(display);
  for (int i = 1; i < argc; ++i) {
    std::string combo = argv[i];
    unsigned modifiers = 0;
    if (combo.find("ctrl+") != std::string::npos) modifiers |= ControlMask;
    if (combo.find("shift+") != std::string::npos) modifiers |= ShiftMask;
    const KeyCode key = XKeysymToKeycode(display, XK_space);
    for (unsigned lock : {0U, unsigned{Mod2Mask}, unsigned{LockMask}, unsigned{Mod2Mask | LockMask}})
      XGrabKey(display, key, modifiers | lock, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  int c = 0;
  while ((c = std::getchar()) != EOF) {
  }
  XCloseDisplay(display);
  return 0;
}
