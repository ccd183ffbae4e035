/*
 * Provides global shortcuts on X11 by grabbing key combinations on the root window and turning key
 * events into pressed and released events on a queue. connect() opens a connection of its own and
 * starts a reader thread, which sleeps in poll until the X socket or an eventfd has something.
 * grab() and ungrab() run on the caller's thread, talk to the server over the same connection and
 * change the list of grabs under a mutex that the reader takes for each key event. Because their
 * requests can also pull events into xcb's memory, they wake the reader afterwards. Destruction
 * stops the reader first, then gives up the grabs and the connection.
 */
#include "platform/x11_hotkeys.hpp"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace platform {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("murlin::hotkeys"); }

// The X protocol's BadAccess error, which a key grab returns when another client already holds the
// combination.
constexpr std::uint8_t kBadAccess = 10;

// Maps key names that stand for physical places on the keyboard to Linux input codes. The map is
// built on first use and never freed, so a lookup stays valid even while static objects are
// destroyed at exit.
const std::map<std::string_view, int>& evdev_codes() {
  static const auto* codes = new std::map<std::string_view, int>{
      {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E}, {"KeyF", KEY_F},
      {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L},
      {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O}, {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R},
      {"KeyS", KEY_S}, {"KeyT", KEY_T}, {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X},
      {"KeyY", KEY_Y}, {"KeyZ", KEY_Z},
      {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
      {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
      {"Backquote", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"BracketLeft", KEY_LEFTBRACE},
      {"BracketRight", KEY_RIGHTBRACE}, {"Comma", KEY_COMMA}, {"Equal", KEY_EQUAL}, {"Minus", KEY_MINUS},
      {"Period", KEY_DOT}, {"Quote", KEY_APOSTROPHE}, {"Semicolon", KEY_SEMICOLON}, {"Slash", KEY_SLASH},
      {"Backspace", KEY_BACKSPACE}, {"CapsLock", KEY_CAPSLOCK}, {"Enter", KEY_ENTER}, {"Space", KEY_SPACE},
      {"Tab", KEY_TAB}, {"Delete", KEY_DELETE}, {"End", KEY_END}, {"Home", KEY_HOME}, {"Insert", KEY_INSERT},
      {"PageDown", KEY_PAGEDOWN}, {"PageUp", KEY_PAGEUP}, {"PrintScreen", KEY_SYSRQ},
      {"ScrollLock", KEY_SCROLLLOCK}, {"NumLock", KEY_NUMLOCK}, {"Pause", KEY_PAUSE}, {"Escape", KEY_ESC},
      {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
      {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
      {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
      {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadAdd", KEY_KPPLUS}, {"NumpadDecimal", KEY_KPDOT},
      {"NumpadDivide", KEY_KPSLASH}, {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL},
      {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadSubtract", KEY_KPMINUS},
      {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6},
      {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10}, {"F11", KEY_F11}, {"F12", KEY_F12},
      {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15}, {"F16", KEY_F16}, {"F17", KEY_F17},
      {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20}, {"F21", KEY_F21}, {"F22", KEY_F22},
      {"F23", KEY_F23}, {"F24", KEY_F24},
      {"AudioVolumeUp", KEY_VOLUMEUP}, {"AudioVolumeDown", KEY_VOLUMEDOWN}, {"AudioVolumeMute", KEY_MUTE},
      {"MediaPlay", KEY_PLAYCD}, {"MediaPause", KEY_PAUSECD}, {"MediaPlayPause", KEY_PLAYPAUSE},
      {"MediaStop", KEY_STOPCD}, {"MediaTrackNext", KEY_NEXTSONG}, {"MediaTrackPrevious", KEY_PREVIOUSSONG},
  };
  return *codes;
}

// An event's state also carries mouse button and keyboard group bits above these eight. Masking
// with this value keeps a held mouse button or a second layout from spoiling the comparison in
// handle().
constexpr std::uint16_t kModifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                        XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// One grabbed combination.
struct Grab {
  hotkeys::ParsedHotkey hotkey;
  std::uint8_t keycode = 0;
  std::uint16_t modifiers = 0;  // the X modifier mask of the combination
  std::uint16_t ignored = 0;    // NumLock and CapsLock bits, whatever their state
  // Lock-key bits to add to `modifiers`, one entry for each grab made on the server; ungrabbing
  // must go through the same list.
  std::vector<std::uint16_t> variants;
};

std::string label_of(const hotkeys::ParsedHotkey& hotkey) { return hotkeys::describe_combo(hotkeys::hotkey_text(hotkey)); }

}  // namespace

// X key codes on Linux are the input code plus 8: KEY_A is 30, so KeyA gives 38. The cast loses
// nothing, since the highest code in the table, KEY_PAUSECD at 201, gives 209. An unknown name
// gives nothing.
std::optional<std::uint8_t> x11_keycode_for_code(std::string_view code) {
  const auto& codes = evdev_codes();
  auto it = codes.find(code);
  if (it == codes.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it->second + 8);
}

// State shared by the caller's threads and the reader. The connection, root and wake descriptor
// are set before the reader starts and stay unchanged until it has been joined, so they are read
// without the mutex.
struct X11HotkeyService::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t min_keycode = 8;
  std::uint8_t max_keycode = 255;
  bool detectable_auto_repeat = false;
  int wake_fd = -1;
  // Set before the wake-up, so the reader sees it once poll returns.
  std::atomic<bool> stopping{false};
  std::shared_ptr<hotkeys::HotkeyEventQueue> queue = std::make_shared<hotkeys::HotkeyEventQueue>();
  std::mutex mutex;  // guards grabs and down
  std::vector<Grab> grabs;
  // A key enters on its first reported press and leaves on release, which is how repeats are told
  // from new presses.
  std::set<std::uint8_t> down;  // key codes of grabbed combinations held down
  std::thread reader;

  ~Impl() {
    // The reader uses the connection and the wake descriptor, so it must end before either is
    // closed. When connect() fails early there is no thread, and the connection may be null or the
    // descriptor -1; each is checked by itself.
    if (reader.joinable()) {
      stopping = true;
      wake();
      reader.join();
    }
    if (connection != nullptr) {
      for (const auto& grab : grabs)
        for (auto variant : grab.variants)
          xcb_ungrab_key(connection, grab.keycode, root, static_cast<std::uint16_t>(grab.modifiers | variant));
      xcb_flush(connection);
      xcb_disconnect(connection);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds one to the eventfd counter, which makes poll return in read_events(). Several calls
  // before the reader runs merge into a single wake-up.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // The modifier bit of the first modifier whose keys include `keysym`; `fallback` if none.
  std::uint16_t modifier_holding(xcb_keysym_t keysym, std::uint16_t fallback) const {
    // Finds the key codes that produce `keysym`, then looks for one of them in the server's
    // modifier table. Both the key code list and the reply are allocated by xcb and must be freed
    // here.
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    if (symbols == nullptr) return fallback;
    xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(symbols, keysym);
    xcb_key_symbols_free(symbols);
    if (keycodes == nullptr) return fallback;
    std::uint16_t mask = fallback;
    auto reply = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (reply != nullptr) {
      const int per_modifier = reply->keycodes_per_modifier;
      const xcb_keycode_t* mapped = xcb_get_modifier_mapping_keycodes(reply);
      bool found = false;
      for (int modifier = 0; modifier < 8 && !found; ++modifier) {
        for (int k = 0; k < per_modifier && !found; ++k) {
          // The table has eight rows of `per_modifier` key codes, in the order Shift, Lock,
          // Control, Mod1 to Mod5. A NumLock key found in row 4 gives 1 << 4 = 0x10, which is
          // Mod2. Unused slots hold 0 and are skipped.
          const xcb_keycode_t code = mapped[modifier * per_modifier + k];
          if (code == 0) continue;
          for (xcb_keycode_t* c = keycodes; *c != XCB_NO_SYMBOL; ++c) {
            if (*c == code) {
              mask = static_cast<std::uint16_t>(1U << modifier);
              found = true;
              break;
            }
          }
        }
      }
      std::free(reply);
    }
    std::free(keycodes);
    return mask;
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client and is not part of the type. Errors have
    // type 0 and leave at the next line.
    const std::uint8_t type = event->response_type & 0x7F;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    std::lock_guard lock(mutex);
    if (type == XCB_KEY_PRESS) {
      for (const auto& grab : grabs) {
        if (grab.keycode != key->detail) continue;
        // The lock keys are removed before comparing. For Ctrl+Shift (0x05) pressed with NumLock
        // on, the state is 0x15; with `ignored` at 0x12 the rest is 0x05 and matches.
        if ((key->state & kModifierBits & ~grab.ignored) != grab.modifiers) continue;
        if (!down.insert(key->detail).second) return;  // auto-repeat while held
        queue->send({grab.hotkey, hotkeys::HotkeyEventState::pressed});
        return;
      }
      return;
    }
    // Only a key whose press was reported can be released. The modifiers are not compared, because
    // the user may let go of Ctrl before the key itself.
    if (down.erase(key->detail) == 0) return;
    for (const auto& grab : grabs) {
      if (grab.keycode != key->detail) continue;
      queue->send({grab.hotkey, hotkeys::HotkeyEventState::released});
      return;
    }
  }

  // Without detectable auto-repeat a held key sends release+press pairs with one time stamp:
  // true when `release` is such a release (its press is then dropped as a repeat too).
  bool is_repeat_release(xcb_generic_event_t* release) {
    // With detectable auto-repeat the server sends only further presses while a key is held, and
    // the `down` set in handle() already drops those.
    if (detectable_auto_repeat) return false;
    auto* next = xcb_poll_for_queued_event(connection);
    if (next == nullptr) return false;
    auto* r = reinterpret_cast<xcb_key_release_event_t*>(release);
    auto* n = reinterpret_cast<xcb_key_press_event_t*>(next);
    // For key 38, a release and a press both stamped 5000 are a repeat; a press stamped 5030 is a
    // new one.
    const bool repeat = (next->response_type & 0x7F) == XCB_KEY_PRESS && n->detail == r->detail && n->time == r->time;
    if (!repeat) handle(next);
    std::free(next);
    return repeat;
  }

  void read_events() {
    while (!stopping) {
      // The queue is emptied before poll, because events xcb has already read into memory no
      // longer make the socket readable and the thread would sleep on them.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const bool release = (event->response_type & 0x7F) == XCB_KEY_RELEASE;
        if (!(release && is_repeat_release(event))) handle(event);
        std::free(event);
      }
      // xcb_poll_for_event returns null both for an empty queue and for a broken connection, so
      // the two are told apart here. Without this exit the loop would spin on a closed socket.
      if (const int error = xcb_connection_has_error(connection); error != 0) {
        log()->error("Hotkey connection to the X server lost (error {})", error);
        return;
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // No timeout: the thread rests until there is an X event or a wake-up. A signal only starts
      // another round, with the result fields still zero.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        // Reading sets the counter back to zero; left unread, it would make each later poll return
        // at once.
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
      }
    }
  }
};

X11HotkeyService::X11HotkeyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11HotkeyService::~X11HotkeyService() = default;

Result<std::shared_ptr<X11HotkeyService>> X11HotkeyService::connect(const char* display) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->connection = xcb_connect(display, &screen_number);
  // xcb_connect returns an object even on failure, and that object must still be disconnected.
  // Clearing the pointer afterwards keeps ~Impl from doing it a second time.
  if (const int error = xcb_connection_has_error(impl->connection); error != 0) {
    xcb_disconnect(impl->connection);
    impl->connection = nullptr;
    const char* name = display != nullptr ? display : std::getenv("DISPLAY");
    return fail("cannot connect to the X display {} (error {})", name != nullptr ? name : "", error);
  }
  const xcb_setup_t* setup = xcb_get_setup(impl->connection);
  auto screens = xcb_setup_roots_iterator(setup);
  // Steps to the screen named by the display string: for ":0.1" the number is 1 and the iterator
  // advances once. If the list runs out, `rem` is 0 and the connection is refused.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return fail("the X display has no screen {}", screen_number);
  impl->root = screens.data->root;
  impl->min_keycode = setup->min_keycode;
  impl->max_keycode = setup->max_keycode;

  // Holding the shortcut must not look like many presses.
  auto xkb = xcb_xkb_use_extension_reply(impl->connection, xcb_xkb_use_extension(impl->connection, 1, 0), nullptr);
  // The XKB extension must be negotiated before its other requests are used. The flag is taken
  // from the server's reply rather than assumed, and it stays false when the extension or the
  // reply is missing.
  if (xkb != nullptr && xkb->supported) {
    auto flags = xcb_xkb_per_client_flags_reply(
        impl->connection,
        xcb_xkb_per_client_flags(impl->connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr);
    if (flags != nullptr) {
      impl->detectable_auto_repeat = (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
      std::free(flags);
    }
  }
  std::free(xkb);
  if (!impl->detectable_auto_repeat) log()->warn("X server without detectable auto-repeat: held shortcuts are filtered by time");

  // Created before the thread starts, since the reader polls it from its first round. Non-blocking
  // mode keeps a read or write on it from stalling either side.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail("cannot create an event descriptor: {}", std::strerror(errno));
  // The thread keeps this plain pointer. Moving the unique_ptr into the service does not move the
  // Impl, and ~Impl joins the thread before the object is gone.
  Impl* raw = impl.get();
  // std::thread throws when no thread can be started. The thread is then not joinable, and ~Impl
  // closes the connection and the descriptor on return.
  try {
    impl->reader = std::thread([raw] { raw->read_events(); });
  } catch (const std::exception& error) {
    return fail("cannot start the hotkey reader thread: {}", error.what());
  }
  return std::shared_ptr<X11HotkeyService>(new X11HotkeyService(std::move(impl)));
}

bool X11HotkeyService::detectable_auto_repeat() const { return impl_->detectable_auto_repeat; }

// Ownership is shared, so a consumer can go on holding the queue after the service has been
// destroyed.
std::shared_ptr<hotkeys::HotkeyEventQueue> X11HotkeyService::events() { return impl_->queue; }

// Registers the combination with the server once for each state of the lock keys, and records it
// only when all of those grabs succeed.
Status X11HotkeyService::grab(const hotkeys::ParsedHotkey& hotkey) {
  Impl& x = *impl_;
  const std::string label = label_of(hotkey);
  auto keycode = x11_keycode_for_code(hotkey.code);
  if (!keycode) return fail("the key of {} has no X11 key code", label);
  // The server rejects key codes outside the range it announced at connection, so this gives a
  // clearer message than an X error.
  if (*keycode < x.min_keycode || *keycode > x.max_keycode) return fail("the key of {} is not on this keyboard", label);

  Grab grab;
  grab.hotkey = hotkey;
  grab.keycode = *keycode;
  if (hotkey.modifiers & hotkeys::kShift) grab.modifiers |= XCB_MOD_MASK_SHIFT;
  if (hotkey.modifiers & hotkeys::kControl) grab.modifiers |= XCB_MOD_MASK_CONTROL;
  // Shift and Control have fixed bits, but Alt, Super and NumLock sit on whichever Mod bit the
  // server's table gives them. The usual positions serve as fallbacks.
  if (hotkey.modifiers & hotkeys::kAlt) grab.modifiers |= x.modifier_holding(XK_Alt_L, XCB_MOD_MASK_1);
  if (hotkey.modifiers & hotkeys::kSuper) grab.modifiers |= x.modifier_holding(XK_Super_L, XCB_MOD_MASK_4);
  const std::uint16_t num_lock = x.modifier_holding(XK_Num_Lock, XCB_MOD_MASK_2);
  // A bit that belongs to the combination itself must not be ignored, or handle() would remove it
  // from the state and never match.
  grab.ignored = static_cast<std::uint16_t>((num_lock | XCB_MOD_MASK_LOCK) & ~grab.modifiers);
  // The server matches modifiers exactly, so each lock state needs its own grab. For Ctrl+Shift
  // (0x05) with NumLock on 0x10 and CapsLock on 0x02, the grabs are 0x05, 0x15, 0x07 and 0x17.
  for (std::uint16_t variant : {std::uint16_t{0}, num_lock, std::uint16_t{XCB_MOD_MASK_LOCK},
                                static_cast<std::uint16_t>(num_lock | XCB_MOD_MASK_LOCK)}) {
    variant = static_cast<std::uint16_t>(variant & grab.ignored);
    // Masking can make variants equal. If only 0x02 is ignored, the four become 0, 0, 2 and 2, and
    // just 0 and 2 are kept.
    if (std::find(grab.variants.begin(), grab.variants.end(), variant) == grab.variants.end())
      grab.variants.push_back(variant);
  }

  // Held until the grab is recorded. A press that arrives as soon as the server accepts the grab
  // makes the reader wait in handle(), and it then finds the entry.
  std::lock_guard lock(x.mutex);
  std::vector<xcb_void_cookie_t> cookies;
  // All requests go out before the first reply is awaited, which saves a round trip for each
  // variant. The checked form ties an error to its cookie instead of putting it in the event
  // queue.
  for (auto variant : grab.variants)
    cookies.push_back(xcb_grab_key_checked(x.connection, 1, x.root, static_cast<std::uint16_t>(grab.modifiers | variant),
                                           grab.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::optional<std::uint8_t> refused;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(x.connection, cookie)) {
      // Only the first error is kept for the message, but each one has to be freed.
      if (!refused) refused = error->error_code;
      std::free(error);
    }
  }
  x.wake();  // the checks above may have queued events for the reader
  if (refused) {
    // Leave nothing half-grabbed (ungrabbing a combination another client holds does nothing).
    bool ours_already = false;
    // If this service already holds the same hotkey, its earlier grab and entry are left alone, as
    // ungrabbing here would silence a working shortcut.
    for (const auto& g : x.grabs) ours_already = ours_already || g.hotkey == hotkey;
    if (!ours_already) {
      for (auto variant : grab.variants)
        xcb_ungrab_key(x.connection, grab.keycode, x.root, static_cast<std::uint16_t>(grab.modifiers | variant));
      xcb_flush(x.connection);
    }
    if (*refused == kBadAccess) return fail("{} is already in use by another program", label);
    return fail("the X server refused {} (X error {})", label, *refused);
  }
  // Grabbing a hotkey again replaces its entry, so the list holds one entry for each hotkey and a
  // single ungrab() is enough.
  std::erase_if(x.grabs, [&](const Grab& g) { return g.hotkey == hotkey; });
  x.grabs.push_back(std::move(grab));
  return {};
}

// Uses the key code and modifiers stored at grab time instead of working them out again, so it
// releases what was grabbed even if the modifier table has changed since.
Status X11HotkeyService::ungrab(const hotkeys::ParsedHotkey& hotkey) {
  Impl& x = *impl_;
  std::lock_guard lock(x.mutex);
  auto it = std::find_if(x.grabs.begin(), x.grabs.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
  if (it == x.grabs.end()) return fail("{} is not registered", label_of(hotkey));
  std::vector<xcb_void_cookie_t> cookies;
  for (auto variant : it->variants)
    cookies.push_back(
        xcb_ungrab_key_checked(x.connection, it->keycode, x.root, static_cast<std::uint16_t>(it->modifiers | variant)));
  std::optional<std::uint8_t> refused;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(x.connection, cookie)) {
      if (!refused) refused = error->error_code;
      std::free(error);
    }
  }
  x.wake();
  // Copied because erasing the entry invalidates the iterator.
  const std::uint8_t keycode = it->keycode;
  x.grabs.erase(it);
  // If the key is still held, handle() will ignore its release, so no released event follows for a
  // removed hotkey. The entry goes even when the server reported an error.
  x.down.erase(keycode);
  if (refused) return fail("the X server refused to release it (X error {})", *refused);
  return {};
}

// An unset or empty DISPLAY and a failed connection are answered in different fields, so the
// caller can tell a missing X display from a real error.
hotkeys::HotkeyServiceStart create_x11_hotkey_service() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return {nullptr, kNoXDisplay, {}};
  auto service = X11HotkeyService::connect(display);
  if (!service) return {nullptr, {}, service.error()};
  // In a Wayland session DISPLAY leads to an X server running inside it, which does not see keys
  // typed into native Wayland windows. The service still starts, with that limitation attached.
  if (const char* session = std::getenv("XDG_SESSION_TYPE"); session != nullptr && std::string_view(session) == "wayland")
    (*service)->set_limitation(kWaylandLimitation);
  return {*service, {}, {}};
}

}  // namespace platform
