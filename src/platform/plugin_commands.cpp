/*
 * Carries out the plug-in commands the page may call on a GTK desktop and answers each one through
 * its `reply` callback. `run` picks a branch by the exact command name: event, window, permission
 * and clipboard commands answer before it returns, while a shown file dialog answers from its
 * response signal and a queued notification from a worker thread. Access is a separate question,
 * settled with `check_plugin_access` beforehand; `run` does not ask it again. Arguments are read
 * through small helpers that treat a missing, null or wrongly typed field alike, so optional
 * fields fall back to defaults.
 */
#include "platform/plugin_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "platform/gtk_clipboard.hpp"
#include "runtime/task_pool.hpp"

namespace platform {
namespace {

// Kept in step by hand with the branches of `run`: a name listed here without a branch there would
// count as supported and still be answered "is not available". The size must match too, since
// spare entries would be empty names.
constexpr std::array<std::string_view, 9> kSupported = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|is_focused",
    "plugin:window|is_visible",
    "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission",
    "plugin:notification|notify",
    "plugin:clipboard-manager|write_text",
    "plugin:dialog|open",
};

// Folds three cases into a null pointer: not an object, no such key, and an explicit JSON null.
// The result points into `object`, so it must not outlive it.
const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Nothing is converted: a title of 5 reads as an empty string, just like a missing title.
std::string string_field(const nlohmann::json& object, const char* key) {
  const auto* value = field(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a real JSON true counts; 1 or "true" reads as false.
bool bool_field(const nlohmann::json& object, const char* key) {
  const auto* value = field(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Window queries name the window by label; only `main` exists.
Status check_label(const AppConfig& config, const nlohmann::json& args) {
  // A call without a label means this window. The type is tested before `get`, which would throw
  // on a number.
  const auto* label = field(args, "label");
  if (label == nullptr) return {};
  if (!label->is_string() || label->get<std::string>() != config.window.label) {
    return fail("window not found");
  }
  return {};
}

// "*.wav" matched in any letter case, built only from letters and digits of the extension.
std::string case_free_pattern(std::string_view extension) {
  // Has to come before the loop, which would reject the star as neither letter nor digit.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // The cctype functions are undefined for negative values, which a plain char may hold for
    // bytes of non-ASCII text.
    auto u = static_cast<unsigned char>(c);
    // One other character rejects the whole extension, because `*`, `?` or `[` would have a
    // meaning in the pattern. "tar.gz" is rejected for its dot, and the caller then skips it.
    if (!std::isalnum(u)) return {};
    if (std::isalpha(u)) {
      // Each letter becomes a set of its two cases and digits stay as they are: "mp3" gives
      // "*.[mM][pP]3".
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  // An empty extension would otherwise leave "*." here; the empty result is the sign for "no
  // pattern".
  return extension.empty() ? std::string() : pattern;
}

// What one open dialog needs until the user answers. `open_dialog` allocates it and the response
// handler deletes it; `dialog` is the reference that keeps the chooser alive in between.
struct DialogRun {
  GtkFileChooserNative* dialog;
  bool multiple;
  Reply reply;
};

// Answers with a path, a list of paths or null, then frees what `open_dialog` set up. Every
// response other than accept counts as a cancel and gives null.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The shape follows the request, not the number of files picked: one file chosen with
    // `multiple` still gives a list of one.
    if (run->multiple) {
      answer = nlohmann::json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = names; it != nullptr; it = it->next) {
        answer.push_back(static_cast<const char*>(it->data));
      }
      // The list and its strings belong to us; the JSON array has copied the texts by now.
      g_slist_free_full(names, g_free);
      if (answer.empty()) answer = nullptr;
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  run->reply(std::move(answer));
  g_object_unref(run->dialog);
  // Last, because both the reply and the dialog pointer are read from `run`.
  delete run;
}

// Returns as soon as the dialog is on screen; `reply` moves into the DialogRun and is called when
// the user answers.
void open_dialog(GtkWindow* parent, const nlohmann::json& args, Reply reply) {
  const nlohmann::json* options_ptr = field(args, "options");
  const nlohmann::json options = options_ptr != nullptr ? *options_ptr : nlohmann::json::object();
  const bool directory = bool_field(options, "directory");
  const bool multiple = bool_field(options, "multiple");
  std::string title = string_field(options, "title");
  if (title.empty()) title = directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The answer is made of file system paths, so files without a local path are not offered.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Type filters apply to files only and are ignored when a folder is picked. Malformed entries
  // are skipped one by one, so the usable ones still appear.
  if (const auto* filters = field(options, "filters"); filters != nullptr && filters->is_array() && !directory) {
    for (const auto& entry : *filters) {
      const auto* extensions = field(entry, "extensions");
      if (extensions == nullptr || !extensions->is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = string_field(entry, "name");
      gtk_file_filter_set_name(filter, name.c_str());
      // Stays false when no extension gave a pattern. Such a filter would match no file and show
      // an empty list, so it is dropped below.
      bool any = false;
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        std::string pattern = case_free_pattern(extension.get<std::string>());
        if (pattern.empty()) continue;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        any = true;
      }
      if (any) {
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      } else {
        // A new filter has a floating reference that nobody has claimed: sinking makes it ours,
        // and the unref then frees it.
        g_object_ref_sink(filter);
        g_object_unref(filter);
      }
    }
  }
  std::string default_path = string_field(options, "defaultPath");
  if (!default_path.empty()) {
    // An existing folder is opened itself; any other path is taken as a file to select, which
    // opens the folder around it.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new DialogRun{dialog, multiple, std::move(reply)};
  // Connected before the dialog is shown. From here on the handler owns `run`.
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The file dialog's answer supplied by a test driving the window (automation only): the JSON
// in the file named by kTestDialogAnswerVariable; a missing or unreadable file is a cancel.
std::optional<nlohmann::ordered_json> test_dialog_answer(bool automation) {
  // No value means "show the real dialog", while a JSON null means "answered: cancelled". `run`
  // relies on this difference.
  if (!automation) return std::nullopt;
  const char* file = std::getenv(kTestDialogAnswerVariable);
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With `false` the parser returns a discarded value instead of throwing. A missing file leaves
  // the text empty, which is not valid JSON either, so it ends as null, as does a number or an
  // object.
  auto answer = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (answer.is_discarded() || !(answer.is_string() || answer.is_array() || answer.is_null())) return nlohmann::ordered_json(nullptr);
  return answer;
}

// Notification servers read the texts as markup; ours are plain text (an import error carries
// the user's file name), so every markup character is escaped.
std::string markup_escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

// Every call into libnotify, which is not safe to call from several threads at once, is made
// by this one worker thread, in the order the notifications were asked for. (Showing one is a
// blocking call to the notification service, so it is not the main thread.)
runtime::TaskPool& notification_worker() {
  // Never destroyed; its one thread waits a day for work before it ends.
  static auto* worker = new runtime::TaskPool("notification worker", 1, std::chrono::hours(24));
  return *worker;
}

// Shows one notification (on the notification worker).
Status show_now(const std::string& app_name, const std::string& title, const std::string& body) {
  // Connects on first use. As only the worker thread comes here, the test and the init cannot
  // race, and a failed init is tried again with the next notification.
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return fail("Failed to show notification: the notification service cannot be reached");
  }
  NotifyNotification* notification =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    // Copied before the GError that owns the text is freed.
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail("Failed to show notification: {}", why);
  }
  return {};
}

// Queues the notification on the notification worker, which answers once it was shown.
void show_notification(const std::string& app_name, const nlohmann::json& args, Reply reply) {
  const nlohmann::json* options_ptr = field(args, "options");
  // Without an `options` object the arguments themselves are read, so a title at the top level
  // works too.
  const nlohmann::json options = options_ptr != nullptr ? *options_ptr : args;
  std::string title = markup_escaped(string_field(options, "title"));
  std::string body = markup_escaped(string_field(options, "body"));
  // The task runs after this function has returned, so it owns copies of its texts and does not
  // touch `args`. `reply` is copied rather than moved because the line after the post still needs
  // it when the task could not be queued.
  auto queued = notification_worker().post([app_name, title = std::move(title), body = std::move(body), reply] {
    auto shown = show_now(app_name, title, body);
    reply(shown ? Result<nlohmann::ordered_json>(nullptr) : Result<nlohmann::ordered_json>(std::unexpected(shown.error())));
  });
  if (!queued) reply(fail("Failed to show notification: {}", queued.error()));
}

}  // namespace

Status check_plugin_access(const AppConfig& config, std::string_view name,
                           std::string_view window_label, bool local_content) {
  // All three conditions must hold, and one message covers them all, so the answer does not tell
  // which one failed.
  if (!local_content || window_label != config.window.label || !config.is_granted(name)) {
    return fail("{} not allowed", name);
  }
  return {};
}

bool is_supported_plugin_command(std::string_view name) {
  return std::find(kSupported.begin(), kSupported.end(), name) != kSupported.end();
}

// Keeps a reference and a plain pointer, so the configuration and the window must outlive this
// object.
PluginCommands::PluginCommands(const AppConfig& config, GtkWindow* window, bool automation)
    : config_(config), window_(window), automation_(automation) {}

void PluginCommands::run(const std::string& name, const nlohmann::json& args, Reply reply) {
  if (name == "plugin:event|listen") {
    // Ids count up from 1 and are not reused. They are not recorded, so unlisten has nothing to
    // look up and accepts any id.
    reply(nlohmann::json(next_listener_id_++));
  } else if (name == "plugin:event|unlisten") {
    reply(nlohmann::json(nullptr));
  } else if (name == "plugin:window|is_focused" || name == "plugin:window|is_visible") {
    // An unknown label gets an error rather than false, which would read as a state of the window.
    if (auto ok = check_label(config_, args); !ok) return reply(std::unexpected(ok.error()));
    bool answer = name == "plugin:window|is_focused"
                      ? static_cast<bool>(gtk_window_is_active(window_))
                      : static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
    reply(nlohmann::json(answer));
  } else if (name == "plugin:notification|is_permission_granted") {
    reply(nlohmann::json(true));  // desktop notifications need no permission here
  } else if (name == "plugin:notification|request_permission") {
    reply(nlohmann::json("granted"));
  } else if (name == "plugin:notification|notify") {
    show_notification(config_.product_name, args, std::move(reply));
  } else if (name == "plugin:clipboard-manager|write_text") {
    const auto* text = field(args, "text");
    // An empty string is accepted and written; only a missing, null or non-string text is an
    // error.
    if (text == nullptr || !text->is_string()) {
      return reply(fail("invalid args `text` for command `write_text`: expected a string"));
    }
    auto written = write_clipboard_text_on_main_thread(text->get<std::string>());
    if (!written) return reply(std::unexpected(written.error()));
    reply(nlohmann::json(nullptr));
  } else if (name == "plugin:dialog|open") {
    // Asked first, so that an automated run gets its answer without a dialog on the screen.
    if (auto answer = test_dialog_answer(automation_)) return reply(std::move(*answer));
    open_dialog(window_, args, std::move(reply));
  } else {
    // Reached by a name that was granted but has no branch above; it still gets an answer, so the
    // page's call does not hang.
    reply(fail("{} is not available", name));
  }
}

}  // namespace platform
