#pragma once
// Opens links and folders with the desktop's default handlers through GIO.
#include "seams/opener.hpp"

namespace platform {

class GioOpener final : public murlin::Opener {
 public:
  Status open_uri(std::string_view uri) override;
  Status open_folder(const std::filesystem::path& folder) override;
};

}  // namespace platform
