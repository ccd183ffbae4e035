#include "app/background_tasks.hpp"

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

void warmup_task(std::shared_ptr<murlin::Emitter> emitter, WarmupEngine engine) {
  auto log = logging::get("murlin");
  log->info("Sherpa warm-up task started");
  emit_progress(*emitter, {"Checking for models...", 0, WarmupState::Warming});

  transcription::WarmupNotifier notifier = [emitter](WarmupProgress step) {
    emit_progress(*emitter, step);
    logging::get("murlin")->info("{}", step.message);
  };
  runtime::spawn_blocking(
      [engine = std::move(engine), notifier = std::move(notifier)] { return engine(notifier); },
      [emitter, log](runtime::JobOutcome<Status> outcome) {
        if (!outcome) {
          log->error("Sherpa warm-up task panicked: {}", outcome.error());
          emit_progress(*emitter, {"Sherpa warm-up task failed unexpectedly.", std::nullopt, WarmupState::Error});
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
      });
}

void start_history_cleanup(std::shared_ptr<history::HistoryStore> store) {
  runtime::task_pool().post([store = std::move(store)] { history_cleanup_task(store); });
}

void start_warmup(std::shared_ptr<murlin::Emitter> emitter) {
  runtime::task_pool().post([emitter = std::move(emitter)] {
    warmup_task(emitter, [](const transcription::WarmupNotifier& notifier) {
      return transcription::ensure_sherpa_ready_with_notifier(notifier);
    });
  });
}

}  // namespace app
