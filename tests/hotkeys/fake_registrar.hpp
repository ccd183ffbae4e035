/*
 * Stands in for the system's shortcut grabs with a set of held combinations and a log of calls.
 * Both are keyed by the canonical text of a hotkey and guarded by one mutex, so a test can read
 * them while another thread grabs. The public settings are plain fields without that lock, so set
 * them before the service is in use.
 */
#pragma once
// A shortcut service that records what was grabbed and refuses chosen combinations, for the
// runtime and set-up tests.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hotkeys/registrar.hpp"

namespace hotkeys_test {

class FakeHotkeyService final : public hotkeys::HotkeyService {
 public:
  // Canonical texts ("CTRL+SHIFT+Space") whose grab is refused as taken by another program.
  std::set<std::string> refused;
  bool refuse_ungrab = false;
  std::optional<std::string> limited;

  Status grab(const hotkeys::ParsedHotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    const auto text = hotkeys::hotkey_text(hotkey);
    // Logged before the refusal, so failed attempts appear in the log too.
    calls_.push_back("grab " + text);
    if (refused.contains(text)) return fail("{} is already in use by another program", text);
    grabbed_.insert(text);
    return {};
  }
  Status ungrab(const hotkeys::ParsedHotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    const auto text = hotkeys::hotkey_text(hotkey);
    calls_.push_back("ungrab " + text);
    if (refuse_ungrab) return fail("{} cannot be released", text);
    // Releasing a combination that is not held is an error, which exposes a double release.
    if (grabbed_.erase(text) == 0) return fail("{} is not registered", text);
    return {};
  }
  std::shared_ptr<hotkeys::HotkeyEventQueue> events() override { return queue_; }
  std::optional<std::string> limitation() const override { return limited; }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    // Empties the log, so the next call returns only what came after this one.
    return std::exchange(calls_, {});
  }
  std::set<std::string> grabbed() const {
    std::lock_guard lock(mutex_);
    return grabbed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> grabbed_;
  std::shared_ptr<hotkeys::HotkeyEventQueue> queue_ = std::make_shared<hotkeys::HotkeyEventQueue>();
};

}  // namespace hotkeys_test
