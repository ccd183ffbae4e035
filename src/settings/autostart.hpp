#pragma once
// Launch at login, as the operating system keeps it. The Linux implementation is an XDG
// autostart entry (platform/autostart_xdg.hpp); tests use a fake.
#include "common/result.hpp"

namespace settings {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  // Whether the application is set to open at login; an error when that cannot be read.
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace settings
