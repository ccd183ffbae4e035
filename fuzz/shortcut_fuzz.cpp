// The shortcut text parser and the labels fed any text: a parsed shortcut's own text parses
// back to it, and a label made from UTF-8 text is UTF-8 (labels go to the page as JSON).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "hotkeys/shortcut.hpp"
#include "transcription/audio_io/audio_io.hpp"

using transcription::audio_io::is_valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto parsed = hotkeys::parse_hotkey(text);
  if (parsed) {
    FUZZ_CHECK(!parsed->code.empty());
    const std::string canonical = hotkeys::hotkey_text(*parsed);
    const auto again = hotkeys::parse_hotkey(canonical);
    FUZZ_CHECK(again && *again == *parsed);
    FUZZ_CHECK(hotkeys::describe_combo(canonical) == hotkeys::describe_combo(hotkeys::hotkey_text(*again)));
  } else {
    FUZZ_CHECK(!parsed.error().empty());
  }
  const std::string label = hotkeys::describe_combo(text);
  const std::string token = hotkeys::format_key_token(text);
  FUZZ_CHECK(!label.empty() && !token.empty());
  if (is_valid_utf8(text)) {
    FUZZ_CHECK(is_valid_utf8(label));
    FUZZ_CHECK(is_valid_utf8(token));
    FUZZ_CHECK(is_valid_utf8(hotkeys::trim_unicode_space(text)));
  }
  return 0;
}
