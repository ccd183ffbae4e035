/*
 * Builds a GTK message dialog, shows it without blocking, and runs the caller's function when the
 * dialog gets its response.
 */
#include "platform/error_dialog.hpp"

#include <utility>

#include <gtk/gtk.h>

namespace platform {

void show_error_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                       const std::string& detail, std::function<void()> on_closed) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  // Owned by the signal connection, whose destroy notifier frees it, so it is released without
  // being run if the dialog goes away together with its parent.
  auto* closed = new std::function<void()>(std::move(on_closed));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
        auto* run = static_cast<std::function<void()>*>(data);
        // Taken out before the dialog is destroyed, so that the call below does not depend on the
        // connection's data still existing.
        auto callback = std::exchange(*run, nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (callback) callback();
      }),
      closed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace platform
