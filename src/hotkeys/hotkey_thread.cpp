/*
 * Polls the shortcut's event queue and turns presses into starts and stops of dictation, run as
 * tasks on a pool the loop owns. The choice depends on the recording state at the moment a press
 * is taken, so the loop keeps no toggle of its own. The tasks call the injected actions and report
 * the outcome through the emitter, since nobody waits for their result.
 */
#include "hotkeys/hotkey_thread.hpp"

#include <memory>
#include <thread>

#include "commands/recording_state.hpp"
#include "logging/logger.hpp"

namespace hotkeys {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("murlin::hotkeys"); }

constexpr const char* kImportRunning = "Imported audio transcription is already running";

std::unique_ptr<runtime::TaskPool> default_pool() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the count is unknown; the pool is then made with 1.
  return std::make_unique<runtime::TaskPool>("hotkeys", cores == 0 ? 1 : cores);
}

}  // namespace

DictationActions dictation_actions(commands::DictationServices services) {
  DictationActions actions;
  actions.start = [services] { return commands::start_recording(services); };
  actions.stop = [services](std::chrono::milliseconds limit) { return commands::stop_recording_within(services, limit); };
  return actions;
}

void handle_start_recording(const DictationActions& actions, murlin::Emitter& events) {
  auto started = actions.start();
  if (started) {
    events.emit("start-recording", nullptr);
    return;
  }
  log()->error("Error starting recording: {}", started.error());
  events.emit("recording-error", started.error());
}

void handle_stop_recording(const DictationActions& actions, murlin::Emitter& events, std::chrono::milliseconds limit) {
  events.emit("transcription-progress", "Stopping recording and preparing audio...");
  auto stopped = actions.stop(limit);
  if (stopped) {
    events.emit("transcription-progress", "Transcription complete!");
    events.emit("stop-recording", *stopped);
    return;
  }
  // The timeout is recognised by its exact text and goes out without the "Error: " prefix.
  if (stopped.error() == commands::kStopTimedOut) {
    events.emit("transcription-progress", commands::kStopTimedOut);
    events.emit("recording-error", commands::kStopTimedOut);
    return;
  }
  log()->error("Error stopping recording: {}", stopped.error());
  events.emit("transcription-progress", "Error: " + stopped.error());
  events.emit("recording-error", stopped.error());
}

void run_hotkey_event_loop(HotkeyLoopOptions options, std::stop_token stop) {
  std::unique_ptr<runtime::TaskPool> pool;
  try {
    pool = options.make_pool ? options.make_pool() : default_pool();
  } catch (...) {
    log()->error("Failed to create the hotkey task pool: {}", runtime::describe_current_exception());
    return;
  }
  if (!pool) {
    log()->error("Failed to create the hotkey task pool: no pool");
    return;
  }
  // Shared, so a queued task keeps the actions alive without copying them.
  auto actions = std::make_shared<const DictationActions>(std::move(options.actions));
  const auto events = options.events;
  const auto limit = options.stop_limit;

  while (!stop.stop_requested()) {
    auto event = options.queue->try_recv();
    if (!event && options.on_queue_empty) options.on_queue_empty();
    // A release only costs a pause, so pressing and letting go toggles once, not twice.
    if (!event || event->state == HotkeyEventState::released) {
      std::this_thread::sleep_for(options.poll_interval);
      continue;
    }
    // The event is already off the queue, so it is dropped for good; without a pause here, a
    // backlog drains quickly.
    if (options.capture_active->load(std::memory_order_acquire)) continue;

    // Tested before the import, so a press can still stop a recording while an import runs.
    if (!commands::recording_is_idle()) {
      pool->post([actions, events, limit] { handle_stop_recording(*actions, *events, limit); });
    } else if (commands::import_is_running()) {
      events->emit("recording-error", kImportRunning);
    } else {
      pool->post([actions, events] { handle_start_recording(*actions, *events); });
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
}

Status spawn_hotkey_event_loop(HotkeyLoopOptions options) {
  auto shared = std::make_shared<HotkeyLoopOptions>(std::move(options));
  // A default stop_token can never be asked to stop, so the loop ends only when it gets no pool.
  auto started = runtime::start_detached_thread([shared] { run_hotkey_event_loop(std::move(*shared), std::stop_token()); });
  if (!started) return fail("Failed to start the hotkey thread: {}", started.error());
  return {};
}

}  // namespace hotkeys
