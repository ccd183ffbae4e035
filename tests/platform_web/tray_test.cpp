// The tray icon (run inside scripts/desktop-session): where its image is written, the
// indicator's fallback when no tray host runs, and what a tray host reads over the bus.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/app_config.hpp"
#include "platform/tray.hpp"
#include "support/temp_dir.hpp"

// --- A search path list that ends at an unreadable page ---------------------------------
// While `g_guard_search_path` is set, the icon theme's search path is handed out in a copy
// whose terminating null is the last word before an inaccessible page: reading one element
// past the end faults at once instead of going unnoticed.
namespace {
bool g_guard_search_path = false;
struct Mapping {
  char* base;
  std::size_t length;
};
std::map<void*, Mapping>& guarded_lists() {
  static std::map<void*, Mapping> lists;
  return lists;
}
}  // namespace

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
  using Real = void (*)(GtkIconTheme*, gchar***, gint*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path"));
  gchar** list = nullptr;
  gint count = 0;
  real(theme, &list, &count);
  if (!g_guard_search_path || path == nullptr || list == nullptr) {
    if (path != nullptr) *path = list; else g_strfreev(list);
    if (n_elements != nullptr) *n_elements = count;
    return;
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
  const std::size_t data_pages = (bytes + page - 1) / page;
  auto* base = static_cast<char*>(mmap(nullptr, (data_pages + 1) * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  mprotect(base + data_pages * page, page, PROT_NONE);
  auto** copy = reinterpret_cast<gchar**>(base + data_pages * page - bytes);
  for (gint i = 0; i < count; ++i) copy[i] = g_strdup(list[i]);
  copy[count] = nullptr;
  g_strfreev(list);
  guarded_lists()[copy] = Mapping{base, (data_pages + 1) * page};
  *path = copy;
  if (n_elements != nullptr) *n_elements = count;
}

extern "C" void g_strfreev(gchar** list) {
  using Real = void (*)(gchar**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_strfreev"));
  auto it = guarded_lists().find(list);
  if (it == guarded_lists().end()) return real(list);
  for (gchar** p = list; *p != nullptr; ++p) g_free(*p);
  munmap(it->second.base, it->second.length);
  guarded_lists().erase(it);
}

// What the indicator's fallback status icon was given to show: a file or an icon name.
namespace {
std::string g_status_icon_file;
std::string g_status_icon_name;
}  // namespace

extern "C" void gtk_status_icon_set_from_file(GtkStatusIcon* icon, const gchar* filename) {
  using Real = void (*)(GtkStatusIcon*, const gchar*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_status_icon_set_from_file"));
  g_status_icon_file = filename != nullptr ? filename : "";
  real(icon, filename);
}

extern "C" void gtk_status_icon_set_from_icon_name(GtkStatusIcon* icon, const gchar* name) {
  using Real = void (*)(GtkStatusIcon*, const gchar*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gtk_status_icon_set_from_icon_name"));
  g_status_icon_name = name != nullptr ? name : "";
  real(icon, name);
}

namespace {

constexpr const char* kAppId = "org.murlin.TrayTest";

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool have_display = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(have_display) << "no display: run inside scripts/desktop-session";
    auto built = platform::build_app_config();
    ASSERT_TRUE(built.has_value()) << built.error();
    config_ = std::move(*built);
  }

  static void wait_ms(int ms) {
    bool over = false;
    g_timeout_add(static_cast<guint>(ms), [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
  }

  // Each test's indicator has a bus path of its own (an indicator that is going away may still
  // hold the previous one).
  std::unique_ptr<platform::Tray> make_tray(const std::filesystem::path& folder) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string id = std::string("murlin_tray_") + (info != nullptr ? info->name() : "test");
    auto tray = platform::Tray::create(id, config_.default_window_icon, folder,
                                       {{"open", "Show Murlin"}, {"quit", "Quit"}}, {});
    EXPECT_TRUE(tray.has_value()) << tray.error();
    return tray ? std::move(*tray) : nullptr;
  }

  platform::AppConfig config_;
  testing_support::TempDir dir_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The image never lands in the working folder: without a folder of its own the tray writes
// nothing and shows a themed icon.
TEST_F(TrayTest, WithoutAFolderNothingIsWrittenIntoTheWorkingFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto tray = make_tray({});
  std::filesystem::current_path(previous);
  EXPECT_NE(tray, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()))
      << std::filesystem::directory_iterator(dir_.path())->path();
}

// The run folder is preferred; when it is refused (open to others here), a private folder in
// the cache folder takes its place, checked the same way.
TEST_F(TrayTest, IconFolderFallsBackToAPrivateCacheFolder) {
  const auto run = dir_.path() / "run";
  const auto cache = dir_.path() / "cache";
  std::filesystem::create_directories(run);
  chmod(run.c_str(), 0700);
  testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  testing_support::ScopedEnv cache_home("XDG_CACHE_HOME", cache.c_str());

  auto preferred = platform::Tray::icon_folder(kAppId);
  ASSERT_TRUE(preferred.has_value()) << preferred.error();
  EXPECT_EQ(*preferred, run / kAppId);

  chmod((run / kAppId).c_str(), 0755);
  auto fallback = platform::Tray::icon_folder(kAppId);
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, cache / kAppId);
  EXPECT_EQ(mode_of(cache / kAppId), 0700u);

  // A link where the cache folder should be is refused, like a link for the run folder.
  std::filesystem::remove(cache / kAppId);
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  chmod((dir_.path() / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", cache / kAppId);
  auto refused = platform::Tray::icon_folder(kAppId);
  EXPECT_FALSE(refused.has_value()) << *refused;

  // The tray written into the folder it is given: one PNG there.
  auto tray = make_tray(*preferred);
  EXPECT_TRUE(std::filesystem::is_regular_file(*preferred / "murlin-tray.png"));
}

// No tray host runs in this session, so the indicator falls back to a status icon after a
// short timer. That fallback must not walk past the end of the icon theme's search path, and
// the status icon shows our image from its file.
TEST_F(TrayTest, FallbackWithoutATrayHostStaysWithinTheSearchPath) {
  const auto folder = dir_.path() / "icons";
  std::filesystem::create_directories(folder);
  g_guard_search_path = true;
  auto tray = make_tray(folder);
  for (int i = 0; i < 40 && g_status_icon_file.empty() && g_status_icon_name.empty(); ++i) {
    wait_ms(50);  // the indicator gives a tray host 100 ms before it falls back
  }
  g_guard_search_path = false;
  EXPECT_NE(tray, nullptr);
  EXPECT_EQ(g_status_icon_file, (folder / "murlin-tray.png").string()) << "icon name: " << g_status_icon_name;
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(g_status_icon_file.c_str(), nullptr);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), config_.default_window_icon.width);
  g_object_unref(shown);
}

// --- A tray host: a StatusNotifierWatcher of our own on the session bus ------------------
struct Watcher {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::string item_sender;
  std::string item_path;
};

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    watcher->item_sender = sender;
    watcher->item_path = item != nullptr && item[0] == '/' ? item : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// A tray host reads the item's IconName (a file when it is an absolute path, else a name looked
// up in IconThemePath) and shows that image: it is our 32 x 32 icon.
TEST_F(TrayTest, ATrayHostFindsAndShowsTheIcon) {
  Watcher watcher;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(address, nullptr);
  watcher.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_NE(watcher.connection, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
  watcher.registration = g_dbus_connection_register_object(watcher.connection, "/StatusNotifierWatcher",
                                                           node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      watcher.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  const auto folder = dir_.path() / "icons";
  std::filesystem::create_directories(folder);
  auto tray = make_tray(folder);
  for (int i = 0; i < 100 && watcher.item_sender.empty(); ++i) wait_ms(50);
  ASSERT_FALSE(watcher.item_sender.empty()) << "the indicator never registered with the tray host";

  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
  } answer;
  g_dbus_connection_call(watcher.connection, watcher.item_sender.c_str(), watcher.item_path.c_str(),
                         "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                         G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           auto* a = static_cast<Answer*>(data);
                           a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           a->done = true;
                         },
                         &answer);
  for (int i = 0; i < 200 && !answer.done; ++i) wait_ms(25);
  ASSERT_NE(answer.value, nullptr) << "the item's properties could not be read";
  GVariant* properties = g_variant_get_child_value(answer.value, 0);
  const gchar* icon_name = nullptr;
  const gchar* theme_path = nullptr;
  g_variant_lookup(properties, "IconName", "&s", &icon_name);
  g_variant_lookup(properties, "IconThemePath", "&s", &theme_path);
  ASSERT_NE(icon_name, nullptr);
  std::filesystem::path image = icon_name;
  if (!image.is_absolute() && theme_path != nullptr) image = std::filesystem::path(theme_path) / (std::string(icon_name) + ".png");
  std::cout << "IconName: " << icon_name << ", IconThemePath: " << (theme_path != nullptr ? theme_path : "") << "\n";

  GdkPixbuf* shown = gdk_pixbuf_new_from_file(image.c_str(), nullptr);
  ASSERT_NE(shown, nullptr) << "a tray host cannot load " << image;
  EXPECT_EQ(gdk_pixbuf_get_width(shown), config_.default_window_icon.width);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), config_.default_window_icon.height);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
  const int stride = gdk_pixbuf_get_rowstride(shown);
  const guchar* pixels = gdk_pixbuf_read_pixels(shown);
  bool same = true;
  const auto row = static_cast<std::size_t>(config_.default_window_icon.width) * 4;
  for (int y = 0; y < gdk_pixbuf_get_height(shown) && same; ++y) {
    same = std::memcmp(pixels + y * stride, config_.default_window_icon.pixels.data() + static_cast<std::size_t>(y) * row,
                       row) == 0;
  }
  EXPECT_TRUE(same) << "the image a tray host shows is not our icon";
  g_object_unref(shown);
  g_variant_unref(properties);
  g_variant_unref(answer.value);

  tray.reset();
  g_dbus_connection_unregister_object(watcher.connection, watcher.registration);
  g_dbus_node_info_unref(node);
  g_object_unref(watcher.connection);
}

}  // namespace
