#pragma once
// Hands a link or a folder to the desktop's default handler (mail client, file manager, ...).
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace murlin {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URI ("mailto:...", "https://...") with the user's default handler for its scheme.
  // Returns once the handler is launched; does not wait for it. Call on the main thread.
  virtual Status open_uri(std::string_view uri) = 0;
  // Shows a folder in the user's file manager; same rules.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace murlin
