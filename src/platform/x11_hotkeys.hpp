#pragma once
// The global shortcut on X11: passive key grabs on the root window over a connection of our
// own (XCB, not GDK's).
//
// - Keys are grabbed by physical key code: the W3C `code` name maps to the evdev code + 8, so
//   CTRL+KeyZ is the key right of Shift whatever the layout prints on it.
// - Each combination is grabbed with and without NumLock and CapsLock, so it fires whichever
//   lock is on. Super is the modifier that holds Super_L (Alt the one that holds Alt_L).
// - A combination another client holds already (BadAccess) is refused at once.
// - XKB detectable auto-repeat is on, and a press while the key is down is dropped: holding the
//   shortcut gives one press and one release.
// - Events go to an unbounded queue from a reader thread of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotkeys/registrar.hpp"

namespace platform {

// The X11 key code of a W3C code name of the key table; nullopt for other names.
std::optional<std::uint8_t> x11_keycode_for_code(std::string_view code);

inline constexpr const char* kNoXDisplay = "Global shortcut needs an X11 session (no X display)";
inline constexpr const char* kWaylandLimitation =
    "Global shortcut needs an X11 session: under Wayland it only reacts while a window of an X11 program has focus";

// The desktop's shortcut service for the set-up step: unavailable without DISPLAY, limited in
// a Wayland session, an error when the X server cannot be reached.
hotkeys::HotkeyServiceStart create_x11_hotkey_service();

class X11HotkeyService final : public hotkeys::HotkeyService {
 public:
  // Connects to `display` (the DISPLAY variable's value when null).
  static Result<std::shared_ptr<X11HotkeyService>> connect(const char* display = nullptr);
  ~X11HotkeyService() override;
  X11HotkeyService(const X11HotkeyService&) = delete;
  X11HotkeyService& operator=(const X11HotkeyService&) = delete;

  Status grab(const hotkeys::ParsedHotkey& hotkey) override;
  Status ungrab(const hotkeys::ParsedHotkey& hotkey) override;
  std::shared_ptr<hotkeys::HotkeyEventQueue> events() override;
  std::optional<std::string> limitation() const override { return limitation_; }
  void set_limitation(std::optional<std::string> text) { limitation_ = std::move(text); }

  // Whether the server turned on detectable auto-repeat for this connection.
  bool detectable_auto_repeat() const;

  struct Impl;

 private:
  explicit X11HotkeyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<std::string> limitation_;
};

}  // namespace platform
