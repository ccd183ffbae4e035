#include "platform/opener_gio.hpp"

#include <gio/gio.h>

#include <string>

namespace platform {
namespace {

// The handler is looked up from the desktop's MIME associations and launched directly: no
// shell ever sees the link, so nothing in it can be read as a command.
Status launch_default_for(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler could be launched";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace

Status GioOpener::open_uri(std::string_view uri) { return launch_default_for(std::string(uri).c_str()); }

Status GioOpener::open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  Status launched = launch_default_for(uri);
  g_free(uri);
  g_object_unref(file);
  return launched;
}

}  // namespace platform
