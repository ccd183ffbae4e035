#pragma once
// The back end's clipboard writer.
#include <string_view>

#include "common/result.hpp"

namespace murlin {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Makes sure the system clipboard can be reached (a display, a clipboard to write to).
  // Callable from any thread. An error is a human-readable message.
  virtual Status open() { return {}; }
  // Puts text on the system clipboard. Callable from any thread; the real one performs the
  // write on the main thread. An error is a human-readable message.
  virtual Status write_text(std::string_view text) = 0;
};

}  // namespace murlin
