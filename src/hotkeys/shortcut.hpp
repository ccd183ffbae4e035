#pragma once
// Shortcut texts: tokens joined with "+", modifiers first, then one key named by its W3C UI
// Events `code` (as "CTRL+Space" or "CTRL+SHIFT+KeyK"), in any letter case, plus the short
// aliases of the key table. parse_hotkey() turns a text into a parsed shortcut; describe_combo()
// and format_key_token() make the labels the page shows.
//
// The parser and the labels are plain functions of text: no I/O, no global state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace hotkeys {

enum Modifier : std::uint8_t {
  kAlt = 1U << 0U,
  kControl = 1U << 1U,
  kShift = 1U << 2U,
  kSuper = 1U << 3U,
};

// A set of modifiers and one key. Two shortcuts are the same when both are equal, however
// their texts were written.
struct ParsedHotkey {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // the key's W3C code name as the key table spells it ("KeyK")
  bool operator==(const ParsedHotkey&) const = default;
};

// One row of the key table: the code name and the other words accepted for it.
struct KeyName {
  std::string code;
  std::vector<std::string> aliases;
};
// Every key a shortcut may use.
const std::vector<KeyName>& key_table();

// Parses a shortcut text. Errors:
//   "Found empty token while parsing hotkey: {text}"
//   "Invalid hotkey format: "{text}", an hotkey should have the modifiers first and only one main key, for example: "Shift + Alt + K""
//   "Couldn't recognize "{piece}" as a valid key for hotkey"
Result<ParsedHotkey> parse_hotkey(std::string_view text);

// The key of a code name or alias (compared without regard to letter case), or an error
// naming the piece as given.
Result<std::string> parse_key(std::string_view piece);

// A canonical text of a parsed shortcut ("CTRL+SHIFT+Space"), which parses back to it.
std::string hotkey_text(const ParsedHotkey& hotkey);

// The readable label of a shortcut text ("Ctrl + Shift + K").
std::string describe_combo(std::string_view text);
// The readable label of one key token ("K", "Num 7", "Arrow Up", "F5").
std::string format_key_token(std::string_view token);

// Removes Unicode white space from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace hotkeys
