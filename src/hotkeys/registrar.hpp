#pragma once
// The system-wide shortcut registrar.
//
// HotkeyService is the desktop's shortcut service (the X11 implementation lives in platform/):
// it grabs and releases key combinations and queues a press and a release event for every
// press of a grabbed combination. GlobalHotkeyRegistrar is the runtime's shared handle of it,
// which turns the service's reasons into the registrar's error texts.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "hotkeys/shortcut.hpp"
#include "runtime/channel.hpp"

namespace hotkeys {

enum class HotkeyEventState { pressed, released };

// One press or release of a registered shortcut.
struct HotkeyEvent {
  ParsedHotkey hotkey;  // which shortcut
  HotkeyEventState state = HotkeyEventState::pressed;
};

// Unbounded: a press is never lost while its reader sleeps.
using HotkeyEventQueue = runtime::UnboundedChannel<HotkeyEvent>;

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Grabs the combination; the error is a reason a person understands.
  virtual Status grab(const ParsedHotkey& hotkey) = 0;
  virtual Status ungrab(const ParsedHotkey& hotkey) = 0;
  // Press and release events of grabbed combinations.
  virtual std::shared_ptr<HotkeyEventQueue> events() = 0;
  // Set when grabs cannot see keys typed into other programs' windows (an X11 connection
  // inside a Wayland session): the text the shortcut's status shows instead of "ready".
  virtual std::optional<std::string> limitation() const { return std::nullopt; }
};

// What creating the desktop's shortcut service gives: the service, or why there is none.
struct HotkeyServiceStart {
  std::shared_ptr<HotkeyService> service;
  // No service and the application runs on without a shortcut (no X display at all).
  std::string unavailable;
  // The service could not be created: the start ends with this text.
  std::string error;
};
using HotkeyServiceFactory = std::function<HotkeyServiceStart()>;

// What the runtime registers shortcuts with.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  // Error: "Failed to register hotkey: {reason}".
  virtual Status register_hotkey(const ParsedHotkey& hotkey) = 0;
  // Error: "Failed to unregister hotkey: {reason}".
  virtual Status unregister_hotkey(const ParsedHotkey& hotkey) = 0;
};

class GlobalHotkeyRegistrar final : public HotkeyRegistrar {
 public:
  explicit GlobalHotkeyRegistrar(std::shared_ptr<HotkeyService> service) : service_(std::move(service)) {}
  Status register_hotkey(const ParsedHotkey& hotkey) override;
  Status unregister_hotkey(const ParsedHotkey& hotkey) override;
  const std::shared_ptr<HotkeyService>& service() const { return service_; }

 private:
  std::shared_ptr<HotkeyService> service_;
};

}  // namespace hotkeys
