#pragma once
// The two background tasks of start-up: the history clean-up and the recogniser warm-up.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "history/history_store.hpp"
#include "seams/emitter.hpp"
#include "transcription/warmup.hpp"

namespace app {

// Entries older than this many days are removed at start.
inline constexpr std::int64_t kHistoryRetentionDays = 30;

// Deletes the old entries; logs the count when there were any, a warning on failure.
void history_cleanup_task(const std::shared_ptr<history::HistoryStore>& store);

// The engine step of the warm-up: finds the models and creates the shared recogniser,
// reporting each step through the notifier (tests give their own).
using WarmupEngine = std::function<Status(const transcription::WarmupNotifier&)>;

// Emits "transcription-progress" {"Checking for models...", 0, warming}, runs the engine on
// the blocking pool with a notifier that forwards every step, and emits the final state
// (ready, missing models with "models-need-download", failure, or abnormal end).
// Returns at once; the end is reported from the task pool, then `on_end` runs with whether
// the warm-up succeeded.
void warmup_task(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine,
                 std::function<void(bool succeeded)> on_end = {});

// Starts the history clean-up on the task pool; nobody waits for it.
void start_history_cleanup(std::shared_ptr<history::HistoryStore> store);

// Starts the warm-up on the task pool (at start-up, and again after a model download);
// nobody waits for it. Never two at once: while one runs, a new request answers false and
// is remembered, and when the running warm-up then fails (the models may have arrived since
// it looked for them) it runs once more.
bool start_warmup(std::shared_ptr<murlin::Emitter> emitter);
bool start_warmup(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine);
// Whether a warm-up started by start_warmup runs now (or is about to run once more).
bool warmup_running();

}  // namespace app
