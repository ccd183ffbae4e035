/*
 * Chooses the shortcut at start, swaps it on request and reports its status. initialize takes the
 * stored text, or the default when that is missing or does not parse, and turns to kFallbackHotkey
 * when registration is refused. Later changes keep the registered shortcut, its text and the
 * stored choice in step, going back to the previous shortcut when a step fails. The command
 * functions hold the state's mutex throughout, so a status read never sees a half-made change.
 */
#include "hotkeys/runtime.hpp"

#include "logging/logger.hpp"

namespace hotkeys {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("murlin::hotkeys"); }

}  // namespace

HotkeyStatus HotkeyStatus::ready(std::string_view text) {
  const std::string label = describe_combo(text);
  return HotkeyStatus{true, fmt::format("{} hotkey ready", label), label};
}

HotkeyStatus HotkeyStatus::failure(std::string message) { return HotkeyStatus{false, std::move(message), std::nullopt}; }

nlohmann::ordered_json to_json(const HotkeyStatus& status) {
  nlohmann::ordered_json out;
  out["ok"] = status.ok;
  out["message"] = status.message;
  // Written as null rather than left out, so the object has the same keys in both cases.
  out["accelerator"] = status.accelerator ? nlohmann::ordered_json(*status.accelerator) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<HotkeyRuntime> HotkeyRuntime::initialize(std::string_view default_text, std::shared_ptr<HotkeyRegistrar> registrar,
                                                FileHotkeyStorage storage) {
  std::optional<std::string> candidate_text;
  std::optional<ParsedHotkey> candidate;
  std::optional<std::string> stored_error;
  if (auto stored = storage.load()) {
    if (auto parsed = parse_hotkey(*stored)) {
      candidate_text = std::move(*stored);
      candidate = std::move(*parsed);
    } else {
      stored_error = parsed.error();
    }
  }
  const bool from_default = !candidate;
  if (from_default) {
    auto parsed = parse_hotkey(default_text);
    if (!parsed) {
      // When the stored text failed to parse too, its reason comes first, separated by "; ".
      return fail("{}Invalid default hotkey: {}", stored_error ? *stored_error + "; " : std::string(), parsed.error());
    }
    candidate_text = std::string(default_text);
    candidate = std::move(*parsed);
  }

  if (auto registered = registrar->register_hotkey(*candidate); !registered) {
    log()->warn("Failed to register hotkey {}: {}. Trying fallback {}...", *candidate_text, registered.error(),
                kFallbackHotkey);
    auto fallback = parse_hotkey(kFallbackHotkey);
    if (auto again = registrar->register_hotkey(*fallback); !again)
      return fail("Failed to register fallback hotkey: {}", again.error());
    // Replaces the refused choice in storage, so the next start loads the fallback. A failed save
    // is only logged, because the shortcut is already registered.
    if (auto saved = storage.save(kFallbackHotkey); !saved) log()->warn("Failed to persist hotkey choice: {}", saved.error());
    return HotkeyRuntime(kFallbackHotkey, std::move(*fallback), std::move(registrar), std::move(storage));
  }

  // A candidate that came from storage needs no second write.
  if (from_default) {
    if (auto saved = storage.save(*candidate_text); !saved) log()->warn("Failed to persist hotkey choice: {}", saved.error());
  }
  return HotkeyRuntime(std::move(*candidate_text), std::move(*candidate), std::move(registrar), std::move(storage));
}

// Registers hotkey_ again after a failed change. If that is refused too, no shortcut is held:
// status() reports failure_, and the next set_hotkey skips the unregister because registered_ is
// false.
void HotkeyRuntime::restore_previous() {
  if (auto again = registrar_->register_hotkey(hotkey_); again) {
    registered_ = true;
  } else {
    registered_ = false;
    failure_ = again.error();
  }
}

Result<HotkeyStatus> HotkeyRuntime::set_hotkey(std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (!parsed) return fail("Invalid hotkey: {}", parsed.error());

  if (*parsed == hotkey_) {
    // The same shortcut under another text: only the text (and so the label) changes. A
    // shortcut that a failed change left unregistered is registered first.
    if (!registered_) {
      if (auto registered = registrar_->register_hotkey(hotkey_); !registered) {
        failure_ = registered.error();
        return std::unexpected(registered.error());
      }
      registered_ = true;
    }
    // Saved before combo_ changes, so a failed save leaves the old label in place.
    if (auto saved = storage_.save(text); !saved) return std::unexpected(saved.error());
    combo_ = std::string(text);
    return status();
  }

  // A refused release is only logged; the change goes on.
  if (registered_) {
    if (auto released = registrar_->unregister_hotkey(hotkey_); !released)
      log()->warn("Failed to unregister previous hotkey: {}", released.error());
  }
  if (auto registered = registrar_->register_hotkey(*parsed); !registered) {
    restore_previous();
    (void)storage_.save(combo_);
    return std::unexpected(registered.error());
  }
  // The new shortcut is already held here, so it is released before the previous one returns.
  // combo_ and hotkey_ still describe the previous one, because they change only after a
  // successful save.
  if (auto saved = storage_.save(text); !saved) {
    (void)registrar_->unregister_hotkey(*parsed);
    restore_previous();
    (void)storage_.save(combo_);
    return std::unexpected(saved.error());
  }
  combo_ = std::string(text);
  hotkey_ = std::move(*parsed);
  registered_ = true;
  return status();
}

HotkeyStatus HotkeyRuntime::status() const {
  if (!registered_) return HotkeyStatus::failure(failure_);
  return HotkeyStatus::ready(combo_);
}

// Takes no lock itself: the caller must hold mutex, as both command functions do.
HotkeyStatus HotkeyState::status_locked() const {
  if (!runtime) return HotkeyStatus::failure(unavailable);
  HotkeyStatus status = runtime->status();
  // Replaces only an ok status, so a failed registration keeps its own message. The accelerator
  // stays set, which leaves the label available beside the limitation text.
  if (status.ok && limitation) {
    status.ok = false;
    status.message = *limitation;
  }
  return status;
}

Result<HotkeyStatus> set_hotkey_command(HotkeyState& state, murlin::Emitter& events, std::string_view text) {
  std::lock_guard lock(state.mutex);
  if (!state.runtime) {
    events.emit("hotkey-status", to_json(state.status_locked()));
    return fail(state.unavailable);
  }
  auto changed = state.runtime->set_hotkey(text);
  // Read after the attempt whether or not it succeeded, so listeners learn what is in force now.
  // If a new shortcut is refused and the old one restored, the event describes the old one while
  // the caller gets the error.
  const HotkeyStatus status = state.status_locked();
  events.emit("hotkey-status", to_json(status));
  if (!changed) return std::unexpected(changed.error());
  return status;
}

HotkeyStatus get_hotkey_status_command(HotkeyState& state) {
  std::lock_guard lock(state.mutex);
  return state.status_locked();
}

}  // namespace hotkeys
