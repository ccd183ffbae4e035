#include "platform/main_window.hpp"

namespace platform {

struct MainWindow::Impl {};

Result<std::unique_ptr<MainWindow>> MainWindow::create(const AppConfig&, WindowOptions) {
  return fail("Failed to create the window: not available yet");
}
MainWindow::MainWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MainWindow::~MainWindow() = default;
std::shared_ptr<murlin::Emitter> MainWindow::emitter() const {
  return std::make_shared<murlin::NullEmitter>();
}
void MainWindow::show_unminimise_focus() {}
bool MainWindow::is_focused() const { return false; }
bool MainWindow::is_visible() const { return false; }
void MainWindow::save_state() {}
GtkWindow* MainWindow::gtk_window() const { return nullptr; }
WebKitWebView* MainWindow::web_view() const { return nullptr; }

}  // namespace platform
