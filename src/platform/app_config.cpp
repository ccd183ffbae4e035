/*
 * Builds the start-up configuration and can do so on a thread of its own. build_app_config parses
 * the version text, decodes the icon asset once and scales it to two sizes, then stores the sorted
 * list of plug-in commands that is_granted searches. PendingAppConfig::start hands a
 * heap-allocated Job to the new thread, and wait joins that thread before it moves the result out.
 * Job's result is the only channel between the two threads, and the join makes reading it correct.
 */
#include "platform/app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "build_config.hpp"

namespace platform {
namespace {

// Must stay parseable by parse_semantic_version, since build_app_config returns an error
// otherwise.
constexpr const char* kVersion = "0.4.2";
// 8,388,608 bytes; the error texts in PendingAppConfig::start spell this size out, so change them
// together.
constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;

struct GrantRow {
  const char* module;
  std::vector<const char*> commands;
};

// Flattens the table into full command names, so the row "event" with "emit" becomes
// "plugin:event|emit". Rows and commands may be added in any order because the result is sorted at
// the end.
std::vector<std::string> granted_plugin_commands() {
  const std::vector<GrantRow> rows = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                  "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
      {"clipboard-manager", {"write_text"}},
      {"dialog", {"open"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel",
                        "delete_channel", "get_active", "get_pending", "is_permission_granted",
                        "list_channels", "notify", "permission_state", "register_action_types",
                        "register_listener", "remove_active", "request_permission", "show"}},
  };
  std::vector<std::string> out;
  for (const auto& row : rows) {
    for (const char* command : row.commands) {
      out.push_back(std::string("plugin:") + row.module + "|" + command);
    }
  }
  // Byte order, the same order the comparison in AppConfig::is_granted uses; its binary search
  // would miss entries in an unsorted list.
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts plain decimal digits only: "0" and "10" pass, while "", "01" and "-1" do not.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An error code covers overflow of 64 bits and text without a leading digit; the end check
  // rejects trailing characters, as in "2x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks a dot-separated list of non-empty parts made of letters, digits and "-". For "rc.1" the
// parts are "rc" and "1"; "rc..1" and "rc." fail on an empty part.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    // With a trailing dot this equals the text's length, where substr still gives an empty part
    // instead of throwing.
    start = dot + 1;
  }
}

// The PNG decoded once, at its own size; null when there is none or it does not decode.
GdkPixbuf* decode_png(const std::optional<std::string>& png) {
  if (!png) return nullptr;
  // The stream borrows the bytes without copying them, so `png` has to outlive it; the stream is
  // released before this function returns. The caller owns the returned pixbuf.
  GInputStream* stream = g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// Scales the decoded icon to a square RGBA image (bilinear, as GdkPixbuf's loaders scale);
// a plain navy square when there is no icon.
RgbaImage icon_image(GdkPixbuf* decoded, int size) {
  RgbaImage image{size, size, {}};
  if (decoded != nullptr) {
    GdkPixbuf* pixbuf = gdk_pixbuf_scale_simple(decoded, size, size, GDK_INTERP_BILINEAR);
    if (pixbuf != nullptr) {
      // Either branch yields a reference of its own, so `pixbuf` can be released next whichever
      // was taken. An image without alpha gets a fully opaque channel.
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                         : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      g_object_unref(pixbuf);
      if (rgba != nullptr && gdk_pixbuf_get_width(rgba) == size &&
          gdk_pixbuf_get_height(rgba) == size && gdk_pixbuf_get_n_channels(rgba) == 4) {
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        image.pixels.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
        for (int y = 0; y < size; ++y) {
          const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
          // Rows may be padded to the stride, so only the size * 4 bytes of real pixels are
          // copied; for size 32 that is 128 bytes a row and 4096 in total.
          image.pixels.insert(image.pixels.end(), row, row + size * 4);
        }
      }
      if (rgba != nullptr) g_object_unref(rgba);
      if (!image.pixels.empty()) return image;
    }
  }
  // Also reached when scaling or the conversion to four channels fails, so the image always has
  // size * size pixels.
  for (int i = 0; i < size * size; ++i) {
    image.pixels.insert(image.pixels.end(), {0x1f, 0x2a, 0x44, 0xff});
  }
  return image;
}

}  // namespace

// Peels the text from the right. "1.0.0-rc.1+abc" first gives the build "abc", then the
// pre-release "rc.1", and leaves "1.0.0" for the three numbers.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view rest = text;
  SemanticVersion version;
  // "+" has to be split off before "-" is looked for, because build text may itself contain "-":
  // in "1.0.0+a-b" there is no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build)) return fail("invalid version {}", text);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return fail("invalid version {}", text);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return fail("invalid version {}", text);
    auto number = parse_number(rest.substr(0, dot));
    if (!number) return fail("invalid version {}", text);
    *fields[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

// Only the complete name matches, prefix included; there are no wildcards.
bool AppConfig::is_granted(std::string_view plugin_command) const {
  return std::binary_search(granted_commands.begin(), granted_commands.end(), plugin_command,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.version_text = kVersion;
  auto version = parse_semantic_version(config.version_text);
  if (!version) return fail("Failed to parse the application version: {}", version.error());
  config.version = *version;
  config.identifier = build_config::app_id;
  config.assets = &assets::embedded();
  std::optional<std::string> icon;
  // A missing icon is not an error: `icon` stays empty, decode_png answers null and both images
  // become the plain square.
  if (auto png = config.assets->get("/icon.png")) icon = std::move(*png);
  GdkPixbuf* decoded = decode_png(icon);
  config.default_window_icon = icon_image(decoded, 32);
  config.tray_image = icon_image(decoded, 512);
  if (decoded != nullptr) g_object_unref(decoded);
  config.granted_commands = granted_plugin_commands();
  return config;
}

// Shared between the starting thread and the new one. Until the join, the new thread uses `build`
// and `result`, while `thread` and `running` belong to the owner.
struct PendingAppConfig::Job {
  Builder build;
  Result<AppConfig> result = fail("the configuration was not built");
  pthread_t thread{};
  bool running = false;

  static void* run(void* data) {
    auto* job = static_cast<Job*>(data);
    // An exception leaving a thread's start function would end the whole process, so it is turned
    // into an error result here.
    try {
      job->result = job->build();
    } catch (const std::exception& e) {
      job->result = fail("the generated application context panicked during creation: {}", e.what());
    } catch (...) {
      job->result = fail("the generated application context panicked during creation");
    }
    return nullptr;
  }

  // May be called repeatedly: clearing `running` keeps a thread from being joined twice, which is
  // undefined. It does nothing if no thread was created.
  void join() {
    if (!running) return;
    pthread_join(thread, nullptr);
    running = false;
  }
};

// Never fails directly; a thread that cannot be created shows up as the error that wait() returns.
PendingAppConfig PendingAppConfig::start(Builder build) {
  auto job = std::make_unique<Job>();
  job->build = std::move(build);
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) {
    job->result = fail("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    return PendingAppConfig(std::move(job));
  }
  rc = pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  // The thread keeps this raw pointer. Moving the PendingAppConfig moves only the unique_ptr, so
  // the Job's address stays valid.
  if (rc == 0) rc = pthread_create(&job->thread, &attributes, &Job::run, job.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread exists on this path, so writing the result here cannot race with Job::run.
    job->result = fail("unable to create thread with 8MiB stack: {}", std::strerror(rc));
  } else {
    job->running = true;
    // Linux limits thread names to 16 bytes with the terminator; this one takes 15.
    pthread_setname_np(job->thread, "murlin-context");
  }
  return PendingAppConfig(std::move(job));
}

PendingAppConfig::PendingAppConfig(std::unique_ptr<Job> job) : job_(std::move(job)) {}
PendingAppConfig::PendingAppConfig(PendingAppConfig&& other) noexcept = default;
PendingAppConfig::~PendingAppConfig() {
  // The Job must not be freed while its thread still uses it. `job_` is null after a move or after
  // wait().
  if (job_) job_->join();
}

Result<AppConfig> PendingAppConfig::wait() {
  if (!job_) return fail("the configuration was already taken");
  // Joining comes first, as the result may still be being written until the thread has ended.
  job_->join();
  auto result = std::move(job_->result);
  job_.reset();
  return result;
}

}  // namespace platform
