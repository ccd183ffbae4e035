/*
 * Carries the app through its set-up and answers the tray menu and later launches. setup_app works
 * down one App object: log, settings, history database, tray, shortcut, warm-up. The first step to
 * return an error ends the sequence, and what earlier steps stored in App stays there. A missing
 * shortcut service is the tolerated case: its reason becomes the shortcut's status and set-up goes
 * on.
 */
#include "app/setup.hpp"

#include <system_error>

#include "app/background_tasks.hpp"
#include "app/dictation_commands.hpp"
#include "hotkeys/hotkey_thread.hpp"
#include "logging/logger.hpp"
#include "platform/window_state.hpp"
#include "settings/settings_store.hpp"

namespace app {
namespace {

// Emits the shortcut's status; the lock is held while it goes out.
void emit_hotkey_status(App& app, hotkeys::HotkeyState& state) {
  // Covers both the read and the emit, so a change made under this mutex cannot slip between them
  // and leave listeners with the older status last.
  std::lock_guard lock(state.mutex);
  app.emitter->emit("hotkey-status", hotkeys::to_json(state.status_locked()));
}

// The shortcut service, the stored or default shortcut, its state object and the hotkey thread.
Status setup_global_shortcut(App& app, const hotkeys::HotkeyServiceFactory& make_hotkey_service) {
  auto log = logging::get("murlin");
  auto state = std::make_shared<hotkeys::HotkeyState>();
  // The same flag also goes to the event loop below; setup_app has cleared it by now.
  state->capture_active = app.hotkey_capture_active;

  hotkeys::HotkeyServiceStart start = make_hotkey_service ? make_hotkey_service()
                                                          : hotkeys::HotkeyServiceStart{nullptr, {}, "no shortcut service"};
  // No service and no reason is a real failure and ends the start; no service with a reason in
  // `unavailable` is handled by the next branch.
  if (!start.service && start.unavailable.empty()) {
    auto error = fmt::format("Failed to initialize hotkey manager: {}", start.error);
    log->error("{}", error);
    return fail(error);
  }
  if (!start.service) {
    // No X display at all: window dictation, import and history work without the shortcut.
    log->warn("Global shortcut unavailable: {}", start.unavailable);
    state->unavailable = start.unavailable;
    // Stored before the event goes out, so a listener that looks up app.hotkeys finds it.
    // state->runtime is not assigned on this path.
    app.hotkeys = state;
    emit_hotkey_status(app, *state);
    return {};
  }

  auto storage = hotkeys::FileHotkeyStorage::from_app_handle(app_config_dir());
  if (!storage) return fail("Unable to resolve hotkey storage path");
  auto registrar = std::make_shared<hotkeys::GlobalHotkeyRegistrar>(start.service);
  auto runtime = hotkeys::HotkeyRuntime::initialize(hotkeys::kDefaultHotkey, registrar, std::move(*storage));
  if (!runtime) {
    log->error("Failed to prepare hotkey runtime: {}", runtime.error());
    // app.hotkeys is still unassigned here, so the status is built straight from the error.
    app.emitter->emit("hotkey-status", hotkeys::to_json(hotkeys::HotkeyStatus::failure(runtime.error())));
    return std::unexpected(runtime.error());
  }
  // Written without the lock: nothing else holds this state until it is stored in app.hotkeys.
  state->runtime = std::move(*runtime);
  state->limitation = start.service->limitation();
  app.hotkeys = state;
  emit_hotkey_status(app, *state);

  hotkeys::HotkeyLoopOptions loop;
  loop.queue = start.service->events();
  loop.capture_active = state->capture_active;
  loop.events = app.emitter;
  // Holds App by reference, so App must outlive the event loop. The services are gathered anew at
  // each call.
  loop.actions.start = [&app] { return commands::start_recording(dictation_services(app)); };
  loop.actions.stop = [&app](std::chrono::milliseconds limit) {
    return commands::stop_recording_within(dictation_services(app), limit);
  };
  if (auto started = hotkeys::spawn_hotkey_event_loop(std::move(loop)); !started) {
    log->error("{}", started.error());
    return started;
  }
  return {};
}

}  // namespace

std::vector<std::filesystem::path> remove_stale_temporary_files() {
  std::vector<std::filesystem::path> removed;
  auto add = [&](const Result<std::filesystem::path>& folder, std::initializer_list<std::string_view> names) {
    // A folder that could not be resolved is skipped; the other is still cleaned.
    if (!folder) return;
    const std::vector<std::string_view> list(names);
    for (auto& path : settings_store::remove_stale_temporary_files(*folder, list)) removed.push_back(std::move(path));
  };
  add(app_data_dir(), {settings_store::kSettingsFileName});
  add(app_config_dir(), {hotkeys::kHotkeyFileName, platform::kWindowStateFileName});
  for (const auto& path : removed) logging::get("murlin")->info("Removed stale temporary file {}", path.string());
  return removed;
}

Status setup_app(App& app, const TrayBuilder& build_tray, const hotkeys::HotkeyServiceFactory& make_hotkey_service) {
  auto log = logging::get("murlin");
  if (app.hotkey_capture_active) app.hotkey_capture_active->store(false);

  [[maybe_unused]] auto log_path = logging::init_from_app(app.log_folders);
  log->info("Murlin setup started");

  auto data_dir = app_data_dir();
  // Without a data folder the path is empty, yet settings are still loaded and set; the error is
  // returned only afterwards.
  app.settings_file = data_dir ? *data_dir / settings_store::kSettingsFileName : std::filesystem::path();
  const settings::StoredSettings stored = settings_store::load_settings(app.settings_file);
  // Runs before the stored values are set, so it is given app.settings as they were until now.
  if (app.autostart) (void)settings::apply_autostart(*app.autostart, app.settings, stored.autostart_enabled);  // only warns
  app.settings.set(stored);

  if (!data_dir) return fail("Failed to get app data dir: {}", data_dir.error());
  const auto database = *data_dir / history::kDatabaseFileName;
  (void)create_private_folders(database.parent_path());  // a failure is left to the store's open
  auto store = history::HistoryStore::open(database);
  if (!store) {
    // The file is left as it is: the user may want it back.
    auto error = fmt::format("Failed to initialize history store: {}", store.error());
    log->error("{} (history database {})", error, database.string());
    // Tells the caller which file to name to the user; the log line above carries the path too.
    app.setup_failure_file = database;
    return fail(error);
  }
  app.history = std::make_shared<history::HistoryStore>(std::move(*store));
  start_history_cleanup(app.history);

  // build_tray must hold a callable, as an empty std::function throws when called;
  // make_hotkey_service may be empty.
  if (auto tray = build_tray(std::vector<MenuItem>(std::begin(kTrayMenu), std::end(kTrayMenu))); !tray)
    return std::unexpected(tray.error());

  if (auto shortcut = setup_global_shortcut(app, make_hotkey_service); !shortcut) return shortcut;

  start_warmup(app.emitter);
  return {};
}

// The ids must match those in kTrayMenu; an id without a branch here does nothing.
void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    app.focus_main_window();
  } else if (id == "send-log") {
    Status sent = app.opener ? logging::open_support_email_with_log(*app.opener, app.log_folders)
                             : Status(fail("Failed to open email client: no opener"));
    if (!sent) logging::get("murlin")->warn("Failed to open log report: {}", sent.error());
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_second_launch(App& app) { app.focus_main_window(); }

std::string setup_failure_report(std::string_view error) {
  // For example, "Unable to resolve hotkey storage path" becomes "Failed to setup app: error
  // encountered during setup hook: Unable to resolve hotkey storage path".
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

}  // namespace app
