#pragma once
// The one global shortcut of the application: which text is active, its registration and its
// persistence in "hotkey.json", and the status the page's hotkey card shows.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hotkeys/registrar.hpp"
#include "hotkeys/shortcut.hpp"
#include "hotkeys/storage.hpp"
#include "seams/emitter.hpp"

namespace hotkeys {

inline constexpr const char* kDefaultHotkey = "CTRL+Space";
inline constexpr const char* kFallbackHotkey = "CTRL+SHIFT+Space";

// What the page is told about the shortcut ("hotkey-status", get_hotkey_status, set_hotkey).
struct HotkeyStatus {
  bool ok = false;
  std::string message;
  std::optional<std::string> accelerator;

  // {true, "{label} hotkey ready", label} for a shortcut text.
  static HotkeyStatus ready(std::string_view text);
  // {false, message, null}.
  static HotkeyStatus failure(std::string message);
  bool operator==(const HotkeyStatus&) const = default;
};
// {"ok", "message", "accelerator"} in that order.
nlohmann::ordered_json to_json(const HotkeyStatus& status);

class HotkeyRuntime {
 public:
  // Registers the stored shortcut, else the default (saved once registered), else the fallback
  // "CTRL+SHIFT+Space" (saved). Errors: "Invalid default hotkey: {}" (after the stored text's
  // parse error and "; " when there was one), "Failed to register fallback hotkey: {}".
  static Result<HotkeyRuntime> initialize(std::string_view default_text, std::shared_ptr<HotkeyRegistrar> registrar,
                                          FileHotkeyStorage storage);

  // Changes the shortcut; on error the runtime keeps its text and shortcut (registered again
  // if it had been unregistered). Errors: "Invalid hotkey: {}", the registrar's
  // "Failed to register hotkey: {}", the save's error text.
  Result<HotkeyStatus> set_hotkey(std::string_view text);

  // The ready status of the active text, or {false, reason, null} when a failed change could
  // not register the previous shortcut again and nothing is registered.
  HotkeyStatus status() const;

  const std::string& combo() const { return combo_; }
  const ParsedHotkey& hotkey() const { return hotkey_; }
  bool registered() const { return registered_; }

 private:
  HotkeyRuntime(std::string combo, ParsedHotkey hotkey, std::shared_ptr<HotkeyRegistrar> registrar,
                FileHotkeyStorage storage)
      : combo_(std::move(combo)), hotkey_(std::move(hotkey)), registrar_(std::move(registrar)), storage_(std::move(storage)) {}
  // Registers the active shortcut again after a failed change; records the outcome.
  void restore_previous();

  std::string combo_;
  ParsedHotkey hotkey_;
  std::shared_ptr<HotkeyRegistrar> registrar_;
  FileHotkeyStorage storage_;
  bool registered_ = true;
  std::string failure_;  // why nothing is registered, when !registered_
};

// The shortcut's state object: the runtime behind its mutex, and the capture flag.
struct HotkeyState {
  std::mutex mutex;
  // None when the desktop offers no shortcut service (no X display); `unavailable` says why.
  std::optional<HotkeyRuntime> runtime;
  std::string unavailable;
  // Set when grabs only see X11 windows (a Wayland session): shown instead of "ready".
  std::optional<std::string> limitation;
  // Set while the page captures a new shortcut; the hotkey thread then ignores presses.
  std::shared_ptr<std::atomic<bool>> capture_active = std::make_shared<std::atomic<bool>>(false);

  // The status to show; call with `mutex` held.
  HotkeyStatus status_locked() const;
};

// The command `set_hotkey`: under the lock, changes the shortcut, emits "hotkey-status" (the
// new status, or the unchanged one after a refusal) and answers the new status or the error.
Result<HotkeyStatus> set_hotkey_command(HotkeyState& state, murlin::Emitter& events, std::string_view text);
// The command `get_hotkey_status`.
HotkeyStatus get_hotkey_status_command(HotkeyState& state);

}  // namespace hotkeys
