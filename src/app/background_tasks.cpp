/*
 * Runs the two start-up jobs away from the calling thread: deleting old history entries and
 * preparing the speech model. start_warmup claims the process-wide run state, run_warmup posts
 * warmup_task to the task pool, and that task hands the engine to the blocking pool. The
 * completion callback there emits the final state and then calls on_end, which either frees the
 * run state or keeps it and posts another run. A direct call of warmup_task bypasses this state,
 * so warmup_running does not count it.
 */
#include "app/background_tasks.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "runtime/task_pool.hpp"
#include "transcription/models/models.hpp"

namespace app {
namespace {

using transcription::WarmupProgress;
using transcription::WarmupState;

void emit_progress(murlin::Emitter& emitter, const WarmupProgress& progress) {
  emitter.emit("transcription-progress", transcription::to_json(progress));
}

// Whether a warm-up runs, and whether another was asked for meanwhile.
struct WarmupRuns {
  std::mutex mutex;
  bool running = false;
  bool requested_again = false;
};

WarmupRuns& warmup_runs() {
  static WarmupRuns runs;
  return runs;
}

void run_warmup(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine) {
  auto job = [emitter, engine] {
    // The callback needs its own copies of emitter and engine: warmup_task returns once the engine
    // is handed over, so this job may be gone before the callback runs.
    warmup_task(emitter, engine, [emitter, engine](bool succeeded) {
      auto& runs = warmup_runs();
      bool again = false;
      {
        std::lock_guard lock(runs.mutex);
        // A request made during the run matters only if that run fails. Example: a second
        // start_warmup sets requested_again and the engine then fails, so again is true and
        // running stays true without a gap another caller could slip into. Had the engine
        // succeeded, the request would simply be dropped. A request during the repeat can earn a
        // further one.
        again = runs.requested_again && !succeeded;
        runs.requested_again = false;
        runs.running = again;
      }
      // Must stay outside the locked block: run_warmup takes the same non-recursive mutex when its
      // post fails.
      if (again) run_warmup(emitter, engine);
    });
  };
  // A refused post means on_end will not run, so the state is reset here; otherwise start_warmup
  // would answer false from then on.
  if (auto posted = runtime::task_pool().post(job); !posted) {
    logging::get("murlin")->error("Sherpa warm-up could not start: {}", posted.error());
    std::lock_guard lock(warmup_runs().mutex);
    warmup_runs().running = false;
    warmup_runs().requested_again = false;
  }
}

}  // namespace

void history_cleanup_task(const std::shared_ptr<history::HistoryStore>& store) {
  auto log = logging::get("murlin");
  auto removed = store->cleanup_old(kHistoryRetentionDays);
  if (!removed) {
    log->warn("History cleanup failed: {}", removed.error());
  } else if (*removed > 0) {
    log->info("Cleaned up {} old transcription history entries", *removed);
  }
}

void warmup_task(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine, std::function<void(bool)> on_end) {
  auto log = logging::get("murlin");
  log->info("Sherpa warm-up task started");
  emit_progress(*emitter, {"Checking for models...", 0, WarmupState::Warming});

  transcription::WarmupNotifier notifier = [emitter](WarmupProgress step) {
    emit_progress(*emitter, step);
    logging::get("murlin")->info("{}", step.message);
  };
  runtime::spawn_blocking(
      [engine = std::move(engine), notifier = std::move(notifier)] { return engine(notifier); },
      [emitter, log, on_end = std::move(on_end)](runtime::JobOutcome<Status> outcome) {
        // Two layers: the outer outcome tells whether the job ended normally, the inner Status is
        // the engine's own answer. Both must hold for success.
        const bool succeeded = outcome && *outcome;
        if (!outcome) {
          log->error("Sherpa warm-up task panicked: {}", outcome.error());
          emit_progress(*emitter, {"Sherpa warm-up task failed unexpectedly.", std::nullopt, WarmupState::Error});
          if (on_end) on_end(false);
          return;
        }
        const Status& result = *outcome;
        if (result) {
          log->info("Sherpa warm-up task completed");
          emit_progress(*emitter, {"Sherpa model ready.", 100, WarmupState::Ready});
        } else if (result.error() == transcription::models::kModelsNeedDownload) {
          log->warn("Models not found, download required");
          emit_progress(*emitter, {"Models not found. Please download models to continue.", std::nullopt, WarmupState::Error});
          emitter->emit("models-need-download", nullptr);
        } else {
          log->error("Failed to warm up Sherpa model: {}", result.error());
          emit_progress(*emitter, {fmt::format("Warm-up failed: {}", result.error()), std::nullopt, WarmupState::Error});
        }
        // Comes after the final event, so the "Checking for models..." of a repeat run cannot
        // overtake the result of this one.
        if (on_end) on_end(succeeded);
      });
}

void start_history_cleanup(std::shared_ptr<history::HistoryStore> store) {
  runtime::task_pool().post([store = std::move(store)] { history_cleanup_task(store); });
}

bool start_warmup(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine) {
  auto& runs = warmup_runs();
  {
    std::lock_guard lock(runs.mutex);
    if (runs.running) {
      runs.requested_again = true;
      logging::get("murlin")->info("Sherpa warm-up already running");
      return false;
    }
    runs.running = true;
  }
  run_warmup(std::move(emitter), std::move(engine));
  return true;
}

bool warmup_running() {
  std::lock_guard lock(warmup_runs().mutex);
  return warmup_runs().running;
}

bool start_warmup(std::shared_ptr<murlin::Emitter> emitter) {
  return start_warmup(std::move(emitter), [](const transcription::WarmupNotifier& notifier) {
    return transcription::ensure_sherpa_ready_with_notifier(notifier);
  });
}

}  // namespace app
