/*
 * Fills the command table with the bodies behind the page's calls, each turning a JSON request
 * into a call on the history, settings, shortcut or model code and its result back into JSON. The
 * bodies hold app by reference, so it must outlive the table. They look up the store, shortcut and
 * emitter at call time, which lets registration happen before those exist. Failures are passed on
 * as error answers, and quick commands run on the calling thread while the model check and
 * download go to the blocking pool.
 */
#include "app/commands.hpp"

#include "app/background_tasks.hpp"
#include "app/dictation_commands.hpp"
#include "commands/recording_state.hpp"
#include "model_downloader/download_command.hpp"
#include "runtime/task_pool.hpp"
#include "transcription/models/models.hpp"
#include "transcription/recognizer.hpp"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns a store that is not set into an error answer instead of a null dereference. The pointer is
// borrowed: app.history keeps ownership, so use it within the call and do not store it.
Result<history::HistoryStore*> history_of(App& app) {
  if (!app.history) return fail("History store is not ready");
  return app.history.get();
}

// Trial parse for the dispatcher, which needs a yes or no. The parsed update is thrown away, and
// update_settings parses the same value again.
Status check_settings_update(const json& value) {
  if (auto parsed = settings::update_from_json(value); !parsed) return fail(parsed.error());
  return {};
}

void register_history_commands(CommandTable& table, App& app) {
  table.add_sync("get_transcription_history", {optional_int64_param("limit")}, [&app](const json& args) -> Result<ordered_json> {
    auto store = history_of(app);
    if (!store) return std::unexpected(store.error());
    // A missing or null limit reaches get_all as nullopt.
    auto entries = (*store)->get_all(arg_optional_int64(args, "limit"));
    if (!entries) return std::unexpected(entries.error());
    return history::to_json(*entries);
  });

  table.add_sync("search_transcription_history", {text_param("query")}, [&app](const json& args) -> Result<ordered_json> {
    auto store = history_of(app);
    if (!store) return std::unexpected(store.error());
    auto entries = (*store)->search(arg_text(args, "query"));
    if (!entries) return std::unexpected(entries.error());
    return history::to_json(*entries);
  });

  table.add_sync("delete_transcription_entry", {int64_param("id")}, [&app](const json& args) -> Result<ordered_json> {
    auto store = history_of(app);
    if (!store) return std::unexpected(store.error());
    if (auto deleted = (*store)->delete_entry(arg_int64(args, "id")); !deleted) return std::unexpected(deleted.error());
    // Reached only after a successful delete, so a failed one tells listeners nothing. The event
    // goes out before the answer is returned.
    app.emitter->emit("history-updated", nullptr);
    return ordered_json(nullptr);
  });

  table.add_sync("save_transcription_entry", {text_param("text")}, [&app](const json& args) -> Result<ordered_json> {
    auto store = history_of(app);
    if (!store) return std::unexpected(store.error());
    // Text saved this way carries the microphone source, the same as a dictation saved by
    // stop_recording.
    auto entry = (*store)->save_entry(arg_text(args, "text"), history::HistorySource::microphone());
    if (!entry) return std::unexpected(entry.error());
    app.emitter->emit("history-updated", nullptr);
    return history::to_json(*entry);
  });
}

void register_settings_commands(CommandTable& table, App& app) {
  table.add_sync("get_settings", {}, [&app](const json&) -> Result<ordered_json> {
    return settings::to_json(settings::get_settings(app.settings_context(), app.settings));
  });

  table.add_sync("update_settings", {object_param("updates", true, check_settings_update)},
                 [&app](const json& args) -> Result<ordered_json> {
                   auto update = settings::update_from_json(arg_value(args, "updates"));
                   if (!update) return std::unexpected(update.error());
                   auto snapshot = settings::update_settings(app.settings_context(), app.settings, *update);
                   if (!snapshot) return std::unexpected(snapshot.error());
                   // Answers with the snapshot that update_settings returned, not with the
                   // request, so the page sees the resulting settings.
                   return settings::to_json(*snapshot);
                 });

  table.add_sync("get_autostart_status", {}, [&app](const json&) -> Result<ordered_json> {
    return settings::get_autostart_status(app.settings_context(), app.settings);
  });
}

void register_hotkey_commands(CommandTable& table, App& app) {
  table.add_sync("get_hotkey_status", {}, [&app](const json&) -> Result<ordered_json> {
    // The shortcut object may be unset, so both commands that dereference it test it first.
    if (!app.hotkeys) return fail("Global shortcut is not set up");
    return hotkeys::to_json(hotkeys::get_hotkey_status_command(*app.hotkeys));
  });

  table.add_sync("set_hotkey", {text_param("combo")}, [&app](const json& args) -> Result<ordered_json> {
    if (!app.hotkeys) return fail("Global shortcut is not set up");
    auto status = hotkeys::set_hotkey_command(*app.hotkeys, *app.emitter, arg_text(args, "combo"));
    if (!status) return std::unexpected(status.error());
    return hotkeys::to_json(*status);
  });

  table.add_sync("set_hotkey_capture_active", {bool_param("active")}, [&app](const json& args) -> Result<ordered_json> {
    // The same flag is set to false when a page loads or goes away, so a page that disappears
    // during a capture does not leave it on. The release store publishes earlier writes to a
    // thread that reads the flag with acquire.
    app.hotkey_capture_active->store(arg_bool(args, "active"), std::memory_order_release);
    return ordered_json(nullptr);
  });
}

}  // namespace

void register_commands(CommandTable& table, App& app) {
  table.add_sync("is_recording", {}, [](const json&) -> Result<ordered_json> { return !commands::recording_is_idle(); });

  table.add_sync("is_sherpa_ready", {}, [](const json&) -> Result<ordered_json> { return transcription::is_sherpa_ready(); });

  // Answers true when the check itself fails, never an error.
  table.add_async("models_need_download", {}, [](const json&, Reply reply) {
    // The body returns at once and leaves the reply to the completion callback, so no task-pool
    // thread waits for the check.
    runtime::spawn_blocking([] { return transcription::models::models_missing_check(); },
                            [reply](runtime::JobOutcome<bool> missing) { reply(ordered_json(missing ? *missing : true)); });
  });

  // The whole download runs on the blocking pool; one run at a time (the body refuses a second).
  // A run that ends with "Complete" starts the warm-up again, so the page learns that the
  // recogniser is ready without a restart.
  table.add_async("download_models", {}, [&app](const json&, Reply reply) {
    runtime::spawn_blocking(
        [emitter = app.emitter, automation = app.automation]() -> Result<ordered_json> {
          auto done = model_downloader::download_models_command(*emitter, model_downloader::manifest_url_for_run(automation));
          if (!done) return std::unexpected(done.error());
          // The returned bool can be ignored: false means a warm-up is already running, which has
          // noted the request and repeats if it fails. This must follow the check of done, or a
          // failed download would start a pointless warm-up.
          start_warmup(emitter);
          return ordered_json(nullptr);
        },
        [reply](runtime::JobOutcome<Result<ordered_json>> outcome) {
          // An ordinary download error sits inside the outcome and passes through unchanged; the
          // text built here covers a job that ended abnormally.
          reply(outcome ? *outcome : fail("Command download_models failed: {}", outcome.error()));
        });
  });

  register_history_commands(table, app);
  register_settings_commands(table, app);

  table.add_sync("send_error_log", {}, [&app](const json&) -> Result<ordered_json> {
    if (!app.opener) return fail("Failed to open email client: no opener");
    if (auto sent = logging::open_support_email_with_log(*app.opener, app.log_folders); !sent)
      return std::unexpected(sent.error());
    return ordered_json(nullptr);
  });

  register_hotkey_commands(table, app);

  // Comes last, so a dictation command sharing a name with one registered above would replace it.
  register_dictation_commands(table, app);
}

}  // namespace app
