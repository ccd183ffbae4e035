#include "app/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "build_config.hpp"
#include "logging/logger.hpp"
#include "platform/app_config.hpp"
#include "platform/autostart_xdg.hpp"
#include "platform/error_dialog.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window.hpp"
#include "platform/opener_gio.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/x11_hotkeys.hpp"
#include "runtime/task_pool.hpp"

namespace {

constexpr int kStartFailed = 101;

int g_exit_status = 0;

// The report of a start that failed, on standard error (after the log's records).
void print_start_failure(const std::string& report) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
}

[[noreturn]] void fail_start(const std::string& report) {
  print_start_failure(report);
  std::_Exit(kStartFailed);
}

// The end of the process: the window state was saved as the window closed or moved; the
// single-instance socket goes; running tasks are dropped without waiting for them.
[[noreturn]] void finish(platform::SingleInstance* instance, int status) {
  if (instance != nullptr) instance->release();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The set-up step (state objects, tray, global shortcut, background tasks), run once on the
// main thread; a failure ends the start, at once or once the user has seen why.
struct SetUpStep {
  std::function<Status()> run;
  // Called with the error of a failed step; ends the start.
  std::function<void(const std::string& error)> failed;
  bool done = false;
  std::optional<std::string> error;  // the failed step's error

  void ensure() {
    if (done) return;
    done = true;
    if (auto set_up = run(); !set_up) {
      error = set_up.error();
      failed(*error);
    }
  }
};
SetUpStep g_set_up;

std::string working_folder() {
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

}  // namespace

namespace app {

int run_application(int argc, char** argv, RunHooks hooks) {
  // The configuration (its icons take a while to decode) is built on its own thread while the
  // log file is chosen, the single instance claimed and GTK started. It logs nothing.
  auto pending_config = platform::PendingAppConfig::start();

  // The log file is chosen before anything else that logs, so that every record of the start
  // (the single-instance hand-over's warnings, for one) reaches it. A failure leaves standard
  // output.
  const logging::LogFolders log_folders = logging::log_folders_from_environment();
  (void)logging::init_from_app(log_folders);
  platform::mark_main_thread();
  auto log = logging::get("murlin");

  // A later launch hands over here, before any of our own set-up.
  auto instance = platform::SingleInstance::claim(build_config::app_id, std::vector<std::string>(argv + 1, argv + argc),
                                                  working_folder());
  if (instance->role() == platform::SingleInstance::Role::handed_over) finish(nullptr, 0);
  if (instance->role() == platform::SingleInstance::Role::unguarded)
    log->warn("Single-instance hand-over unavailable: {}", instance->problem());
  // Only the one running instance may take what a killed write left (another might be writing).
  if (instance->role() == platform::SingleInstance::Role::primary) app::remove_stale_temporary_files();

  if (!gtk_init_check(&argc, &argv)) fail_start("error while running application: Failed to initialize GTK: no display");
  runtime::set_main_thread_executor(platform::post_to_main_thread);
  static auto config = pending_config.wait();
  if (!config) fail_start(config.error());

  static app::App app;
  static app::CommandTable table;
  app.log_folders = log_folders;
  app.opener = std::make_shared<platform::GioOpener>();
  app.clipboard = std::make_shared<platform::GtkClipboard>();
  {
    auto executable = platform::XdgAutostart::current_executable();
    app.autostart = std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::entry_file_for(build_config::app_id),
                                                             executable ? *executable : std::filesystem::path(),
                                                             config->product_name);
  }
  app.exit = [](int status) {
    g_exit_status = status;
    gtk_main_quit();
  };
  app.automation = std::find(argv + 1, argv + argc, std::string_view("--automation")) != argv + argc;
  app::register_commands(table, app);

  platform::WindowOptions options;
  options.automation = app.automation;
  if (auto config_dir = app::app_config_dir(); config_dir) options.state_dir = *config_dir;
  static RunHooks run_hooks;
  run_hooks = std::move(hooks);
  options.on_command = [](std::string name, nlohmann::json args, platform::Reply reply) {
    g_set_up.ensure();
    if (g_set_up.error) return reply(fail("{}", app::setup_failure_report(*g_set_up.error)));
    table.dispatch_or_reject(name, args, [name, reply = std::move(reply)](Result<nlohmann::ordered_json> answer) {
      reply(std::move(answer));
      if (run_hooks.on_answer) run_hooks.on_answer(name);
    });
  };
  options.on_page_load = [] { app.hotkey_capture_active->store(false); };
  options.on_page_gone = [] { app.hotkey_capture_active->store(false); };
  static bool window_closed = false;
  options.on_closed = [] {
    window_closed = true;
    app.exit(0);
  };
  auto window = platform::MainWindow::create(*config, std::move(options));
  if (!window) fail_start("error while running application: " + window.error());
  app.emitter = (*window)->emitter();
  platform::MainWindow* main_window = window->get();
  app.focus_main_window = [main_window] { main_window->show_unminimise_focus(); };

  if (instance->role() == platform::SingleInstance::Role::primary)
    instance->listen([](platform::SecondLaunch) { runtime::task_pool().post([] { app::handle_second_launch(app); }); });

  g_set_up.run = [] {
    static std::unique_ptr<platform::Tray> tray;
    return app::setup_app(app, [](const std::vector<app::MenuItem>& items) -> Status {
      std::vector<platform::TrayItem> tray_items;
      for (const auto& item : items) tray_items.push_back({item.id, item.label});
      auto icon_folder = platform::Tray::icon_folder(build_config::app_id);
      if (!icon_folder) logging::get("murlin")->warn("{}", icon_folder.error());
      auto built = platform::Tray::create("murlin", config->default_window_icon,
                                          icon_folder ? *icon_folder : std::filesystem::path(), std::move(tray_items),
                                          [](const std::string& id) { app::handle_tray_menu_event(app, id); });
      if (!built) return std::unexpected(built.error());
      tray = std::move(*built);
      return {};
    }, platform::create_x11_hotkey_service);
  };
  g_set_up.failed = [main_window](const std::string& error) {
    const std::string report = app::setup_failure_report(error);
    if (app.setup_failure_file.empty()) fail_start(report);
    // A file of the user's cannot be used: the start ends once the user has seen why and which
    // file (the commands of the page are refused meanwhile).
    print_start_failure(report);
    platform::show_error_dialog(main_window->gtk_window(), "Murlin cannot start", error,
                                fmt::format("File: {}\nThe file was left as it is.", app.setup_failure_file.string()),
                                [] { app.exit(kStartFailed); });
  };
  // The set-up step runs as soon as the main loop has started: WebKit hands the new web
  // process its first messages from the main loop, so the page loads while the set-up step
  // runs instead of after it. A command of the page that came first would run it first.
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
    g_set_up.ensure();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);

  gtk_main();
  if (!window_closed) main_window->save_state();  // a closed window saved its state as it closed
  finish(instance.get(), g_set_up.error ? kStartFailed : g_exit_status);
}

}  // namespace app
