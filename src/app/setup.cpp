#include "app/setup.hpp"

#include <system_error>

#include "app/background_tasks.hpp"
#include "logging/logger.hpp"

namespace app {

Status setup_app(App& app, const TrayBuilder& build_tray) {
  auto log = logging::get("murlin");
  if (app.hotkey_capture_active) app.hotkey_capture_active->store(false);

  [[maybe_unused]] auto log_path = logging::init_from_app(app.log_folders);
  log->info("Murlin setup started");

  auto data_dir = app_data_dir();
  app.settings_file = data_dir ? *data_dir / settings_store::kSettingsFileName : std::filesystem::path();
  const settings::StoredSettings stored = settings_store::load_settings(app.settings_file);
  if (app.autostart) settings::apply_autostart(*app.autostart, stored.autostart_enabled);
  app.settings.set(stored);

  if (!data_dir) return fail("Failed to get app data dir: {}", data_dir.error());
  const auto database = *data_dir / history::kDatabaseFileName;
  (void)create_private_folders(database.parent_path());  // a failure is left to the store's open
  auto store = history::HistoryStore::open(database);
  if (!store) return fail("Failed to initialize history store: {}", store.error());
  app.history = std::make_shared<history::HistoryStore>(std::move(*store));
  start_history_cleanup(app.history);

  if (auto tray = build_tray(std::vector<MenuItem>(std::begin(kTrayMenu), std::end(kTrayMenu))); !tray)
    return std::unexpected(tray.error());

  // The global shortcut and its thread are set up here once they exist.

  start_warmup(app.emitter);
  return {};
}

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
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

}  // namespace app
