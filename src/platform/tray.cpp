/*
 * Puts an icon with a menu in the desktop tray and reports each chosen item to a callback by its
 * id. Tray::create builds the GTK menu, saves the icon as a PNG and hands both to an AppIndicator,
 * while icon_folder finds a private folder that can be passed to create for that PNG. The signal
 * handlers keep the address of the heap-allocated Impl, which holds the callback and the id
 * strings. A failed icon image costs only the picture; a failed menu or indicator fails create.
 */
#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include "logging/logger.hpp"
#include "platform/single_instance.hpp"

namespace platform {

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::vector<std::unique_ptr<std::string>> ids;  // owned by the items' signal handlers

  // The body runs before the members are destroyed, so the callback and the id strings still exist
  // while these references are dropped. Either pointer can be null when create gives up early.
  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }
};

namespace {

struct ItemBinding {
  Tray::Impl* tray;
  const std::string* id;
};

// The binding holds a plain pointer to Impl. It stays valid when create moves the owning
// unique_ptr into the Tray, because the Impl itself does not move.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  if (binding->tray->on_item) binding->tray->on_item(*binding->id);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// Writes the icon as "<folder>/murlin-tray.png"; answers the file's absolute path.
Result<std::string> write_icon(const RgbaImage& icon, const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return fail("No folder for the tray icon image");
  // The buffer must hold exactly four bytes a pixel with no row padding: 32 by 32 needs 4096.
  // Widening to size_t first keeps the product from overflowing int.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return fail("Invalid tray icon image");
  // The pixbuf borrows the caller's pixels, as no destroy function is passed, so it must not
  // outlive `icon`; it is released right after saving.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return fail("Unable to create the tray icon image");
  const auto file = folder / "murlin-tray.png";
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Unable to write the tray icon {}: {}", file.string(), why);
  }
  return file.string();
}

}  // namespace

Result<std::filesystem::path> Tray::icon_folder(std::string_view app_id) {
  auto run_folder = SingleInstance::private_folder(app_id);
  if (run_folder) return run_folder;
  std::filesystem::path cache;
  // Only absolute values count: with XDG_CACHE_HOME=cache and HOME=/home/u the result is
  // /home/u/.cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return fail("No folder for the tray icon: {}; no cache folder either", run_folder.error());
  }
  std::error_code ec;
  // This makes the parent only. The error code is not read, because the check of the app's own
  // folder below decides the outcome.
  std::filesystem::create_directories(cache, ec);
  const auto folder = cache / std::string(app_id);
  if (auto ok = SingleInstance::ensure_private_folder(folder); !ok) {
    return fail("No folder for the tray icon: {}; {}", run_folder.error(), ok.error());
  }
  return folder;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(const std::string& indicator_id, const RgbaImage& icon,
                                           const std::filesystem::path& icon_folder, std::vector<TrayItem> items,
                                           std::function<void(const std::string&)> on_item) {
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("Failed to create the tray menu");
  // A new widget has a floating reference. Sinking it makes Impl the owner, so the early returns
  // below release the menu too.
  impl->menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    if (widget == nullptr) return fail("Failed to create the menu item {}", item.id);
    // Each id has its own heap string, so the pointer kept in the binding survives growth of the
    // vector.
    impl->ids.push_back(std::make_unique<std::string>(item.id));
    auto* binding = new ItemBinding{impl.get(), impl->ids.back().get()};
    // GLib calls free_binding when the handler goes away, so the binding needs no other owner.
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), binding, free_binding, GConnectFlags(0));
    gtk_widget_set_sensitive(widget, TRUE);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);

  // The image goes to the indicator by its absolute path, never through an icon theme search
  // path: the indicator's fallback (no tray host) reads past the end of the theme's search
  // path list when one has been set.
  std::string icon_name = "audio-input-microphone";
  if (auto written = write_icon(icon, icon_folder); written) {
    icon_name = *written;
  } else {
    logging::get("murlin")->warn("{}", written.error());
  }

  AppIndicator* indicator =
      app_indicator_new(indicator_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("Failed to create the tray icon");
  impl->indicator = indicator;
  app_indicator_set_icon_full(indicator, icon_name.c_str(), "Murlin");
  // The indicator needs a menu to be shown, so the menu is attached before the status becomes
  // active.
  app_indicator_set_menu(indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace platform
