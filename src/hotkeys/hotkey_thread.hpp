#pragma once
// The hotkey thread: watches the shortcut's press events and toggles dictation. A press while
// nothing records starts a recording; a press while a recording starts or runs stops it and
// delivers the text ("stop-recording"). Nothing on this path saves to the history.
//
// The thread polls the event queue every 10 ms and hands each start or stop to a task pool of
// its own, never waiting for them. While the page captures a new shortcut (the capture flag)
// presses are ignored.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "commands/dictation.hpp"
#include "common/result.hpp"
#include "hotkeys/registrar.hpp"
#include "runtime/task_pool.hpp"
#include "seams/emitter.hpp"

namespace hotkeys {

// The dictation operations a press leads to.
struct DictationActions {
  // "Recording started" or an error text.
  std::function<Result<std::string>()> start;
  // The final text (on the clipboard, unless the copy failed: the stop tells that on
  // "transcription-progress" and still answers the text) or an error text;
  // commands::kStopTimedOut when the limit passed.
  std::function<Result<std::string>(std::chrono::milliseconds limit)> stop;
};

// commands::start_recording and commands::stop_recording_within on `services`.
DictationActions dictation_actions(commands::DictationServices services);

struct HotkeyLoopOptions {
  std::shared_ptr<HotkeyEventQueue> queue;
  std::shared_ptr<std::atomic<bool>> capture_active;
  std::shared_ptr<murlin::Emitter> events;
  DictationActions actions;
  std::chrono::milliseconds stop_limit = commands::kStopTimeLimit;
  std::chrono::milliseconds poll_interval{10};
  // Makes the thread's task pool; an exception means it could not be created.
  std::function<std::unique_ptr<runtime::TaskPool>()> make_pool;
  // Called whenever the queue was found empty (tests use it to know every earlier event was
  // handled).
  std::function<void()> on_queue_empty;
};

// Starts the hotkey thread and returns at once; the thread is detached and never joined. A
// thread the system refuses: "Failed to start the hotkey thread: {}".
Status spawn_hotkey_event_loop(HotkeyLoopOptions options);

// The thread's body, until `stop` is requested (the application never requests it).
void run_hotkey_event_loop(HotkeyLoopOptions options, std::stop_token stop);

// A shortcut start: emits "start-recording", or logs "Error starting recording: {}" and emits
// "recording-error".
void handle_start_recording(const DictationActions& actions, murlin::Emitter& events);
// A shortcut stop: progress texts on "transcription-progress", then "stop-recording" with the
// text or "recording-error".
void handle_stop_recording(const DictationActions& actions, murlin::Emitter& events, std::chrono::milliseconds limit);

}  // namespace hotkeys
