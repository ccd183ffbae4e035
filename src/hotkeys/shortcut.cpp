/*
 * Turns shortcut texts into a set of modifiers plus a key code, and makes texts and labels for
 * display. parse_hotkey() cuts the text at "+", takes modifiers by word and finds the key through
 * parse_key(), in a word map built from key_table() on first use. The labels take a separate path:
 * describe_combo() and format_key_token() work on the text without the parser, so they also label
 * texts that parse_hotkey() refuses.
 */
#include "hotkeys/shortcut.hpp"

#include <map>

#include "common/utf8.hpp"

namespace hotkeys {
namespace {

// Changes a to z and leaves other bytes alone, whatever the locale, so multi-byte UTF-8 characters
// pass through whole.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Returns at least one piece: "" gives one empty piece, "CTRL+" gives "CTRL" and "". Empty pieces
// are kept so that parse_hotkey() can report them. The views point into the text, which must
// outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

// An alias must not contain "+", because split_plus() cuts there before the lookup. It must also
// differ from the modifier words, which parse_hotkey() tries first.
std::vector<KeyName> build_key_table() {
  std::vector<KeyName> keys;
  // "KeyK" gets the alias "K", so "CTRL+K" and "CTRL+KeyK" parse to the same shortcut.
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back({std::string("Key") + c, {std::string(1, c)}});
  for (char c = '0'; c <= '9'; ++c) keys.push_back({std::string("Digit") + c, {std::string(1, c)}});
  const std::vector<KeyName> fixed = {
      {"Backquote", {"`"}},
      {"Backslash", {"\\"}},
      {"BracketLeft", {"["}},
      {"BracketRight", {"]"}},
      {"Comma", {","}},
      {"Equal", {"="}},
      {"Minus", {"-"}},
      {"Period", {"."}},
      {"Quote", {"'"}},
      {"Semicolon", {";"}},
      {"Slash", {"/"}},
      {"Backspace", {}},
      {"CapsLock", {}},
      {"Enter", {}},
      {"Space", {}},
      {"Tab", {}},
      {"Delete", {}},
      {"End", {}},
      {"Home", {}},
      {"Insert", {}},
      {"PageDown", {}},
      {"PageUp", {}},
      {"PrintScreen", {}},
      {"ScrollLock", {}},
      {"NumLock", {}},
      {"Pause", {"PAUSEBREAK"}},
      {"Escape", {"ESC"}},
      {"ArrowUp", {"UP"}},
      {"ArrowDown", {"DOWN"}},
      {"ArrowLeft", {"LEFT"}},
      {"ArrowRight", {"RIGHT"}},
  };
  keys.insert(keys.end(), fixed.begin(), fixed.end());
  for (char c = '0'; c <= '9'; ++c) keys.push_back({std::string("Numpad") + c, {std::string("NUM") + c}});
  const std::vector<KeyName> numpad_and_media = {
      {"NumpadAdd", {"NUMADD", "NUMPADPLUS", "NUMPLUS"}},
      {"NumpadDecimal", {"NUMDECIMAL"}},
      {"NumpadDivide", {"NUMDIVIDE"}},
      {"NumpadEnter", {"NUMENTER"}},
      {"NumpadEqual", {"NUMEQUAL"}},
      {"NumpadMultiply", {"NUMMULTIPLY"}},
      {"NumpadSubtract", {"NUMSUBTRACT"}},
  };
  keys.insert(keys.end(), numpad_and_media.begin(), numpad_and_media.end());
  for (int n = 1; n <= 24; ++n) keys.push_back({"F" + std::to_string(n), {}});
  const std::vector<KeyName> media = {
      {"AudioVolumeUp", {"VOLUMEUP"}},
      {"AudioVolumeDown", {"VOLUMEDOWN"}},
      {"AudioVolumeMute", {"VOLUMEMUTE"}},
      {"MediaPlay", {}},
      {"MediaPause", {}},
      {"MediaPlayPause", {}},
      {"MediaStop", {}},
      {"MediaTrackNext", {}},
      {"MediaTrackPrevious", {"MEDIATRACKPREV"}},
  };
  keys.insert(keys.end(), media.begin(), media.end());
  return keys;
}

// Upper-cased code names and aliases -> code name.
const std::map<std::string, std::string, std::less<>>& key_words() {
  // Left allocated until the process ends, so lookups still work while static objects are being
  // destroyed.
  static const auto* words = [] {
    auto* map = new std::map<std::string, std::string, std::less<>>();
    for (const auto& key : key_table()) {
      // emplace() keeps the first entry for a word, so a repeated alias would be ignored without
      // an error.
      map->emplace(upper_ascii(key.code), key.code);
      for (const auto& alias : key.aliases) map->emplace(upper_ascii(alias), key.code);
    }
    return map;
  }();
  return *words;
}

std::string invalid_format(std::string_view text) {
  return fmt::format(
      "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, for "
      "example: \"Shift + Alt + K\"",
      text);
}

// The modifier a (trimmed) piece names, or 0.
std::uint8_t modifier_of(std::string_view piece) {
  const std::string word = upper_ascii(piece);
  if (word == "OPTION" || word == "ALT") return kAlt;
  if (word == "CONTROL" || word == "CTRL") return kControl;
  if (word == "COMMAND" || word == "CMD" || word == "SUPER") return kSuper;
  if (word == "SHIFT") return kShift;
  // On Linux the platform's command key is Control.
  if (word == "COMMANDORCONTROL" || word == "COMMANDORCTRL" || word == "CMDORCTRL" || word == "CMDORCONTROL")
    return kControl;
  return 0;
}

}  // namespace

const std::vector<KeyName>& key_table() {
  static const auto* table = new std::vector<KeyName>(build_key_table());
  return *table;
}

std::string_view trim_unicode_space(std::string_view text) { return trim_white_space(text); }

Result<std::string> parse_key(std::string_view piece) {
  const auto& words = key_words();
  if (auto it = words.find(upper_ascii(piece)); it != words.end()) return it->second;
  return fail("Couldn't recognize \"{}\" as a valid key for hotkey", piece);
}

Result<ParsedHotkey> parse_hotkey(std::string_view text) {
  const auto pieces = split_plus(text);
  ParsedHotkey hotkey;
  // A text without "+" goes to parse_key() untrimmed and is not tried as a modifier, so "CTRL"
  // alone or an empty text ends with the unrecognized key error, while "F5" gives a shortcut
  // without modifiers.
  if (pieces.size() == 1) {
    auto key = parse_key(pieces.front());
    if (!key) return std::unexpected(key.error());
    hotkey.code = std::move(*key);
    return hotkey;
  }
  bool have_key = false;
  for (std::string_view raw : pieces) {
    const std::string_view piece = trim_white_space(raw);
    // Tested before have_key, so "CTRL+K+" reports an empty token and not a format error.
    if (piece.empty()) return fail("Found empty token while parsing hotkey: {}", text);
    // Refuses whatever follows the key, be it a second key ("A+B") or a late modifier ("K+CTRL").
    if (have_key) return fail(invalid_format(text));
    if (const std::uint8_t modifier = modifier_of(piece); modifier != 0) {
      // A repeated modifier sets the same bit again: "CTRL+CONTROL+K" is just Control and K.
      hotkey.modifiers |= modifier;
      continue;
    }
    auto key = parse_key(piece);
    if (!key) return std::unexpected(key.error());
    hotkey.code = std::move(*key);
    have_key = true;
  }
  // Reached with modifiers alone, as in "CTRL+SHIFT".
  if (!have_key) return fail(invalid_format(text));
  return hotkey;
}

// The fixed modifier order gives equal shortcuts equal texts: "shift+ctrl+k" parses to Control,
// Shift and "KeyK" and comes out as "CTRL+SHIFT+KeyK". The words written here must stay ones that
// modifier_of() accepts, or the text would not parse back.
std::string hotkey_text(const ParsedHotkey& hotkey) {
  std::string text;
  if (hotkey.modifiers & kControl) text += "CTRL+";
  if (hotkey.modifiers & kAlt) text += "ALT+";
  if (hotkey.modifiers & kShift) text += "SHIFT+";
  if (hotkey.modifiers & kSuper) text += "SUPER+";
  return text + hotkey.code;
}

// Tries the prefixes, then the name table, and returns a word found in neither in upper case, so
// "f5" becomes "F5". Nothing is checked against key_table().
std::string format_key_token(std::string_view token) {
  const std::string_view trimmed = trim_white_space(token);
  if (trimmed.empty()) return "Key";
  const std::string word = upper_ascii(trimmed);
  // The length test keeps a bare "KEY" from becoming an empty label; "KeyK" becomes "KEYK" and
  // then "K".
  if (word.size() > 3 && word.starts_with("KEY")) return word.substr(3);
  if (word.size() > 5 && word.starts_with("DIGIT")) return word.substr(5);
  // Must come before the prefix test, which would turn the bare word into "Num " with nothing
  // after it.
  if (word == "NUMPAD") return "Numpad";
  if (word.starts_with("NUMPAD")) return "Num " + word.substr(6);
  static const std::map<std::string_view, std::string_view> names = {
      {"TAB", "Tab"},
      {"ESC", "Escape"},
      {"ESCAPE", "Escape"},
      {"END", "End"},
      {"HOME", "Home"},
      {"SPACE", "Space"},
      {"ENTER", "Enter"},
      {"BACKSPACE", "Backspace"},
      {"PAGEUP", "Page Up"},
      {"INSERT", "Insert"},
      {"DELETE", "Delete"},
      {"ARROWUP", "Arrow Up"},
      {"ARROWDOWN", "Arrow Down"},
      {"ARROWLEFT", "Arrow Left"},
      {"ARROWRIGHT", "Arrow Right"},
      {"PAGEDOWN", "Page Down"},
      {"CAPSLOCK", "Caps Lock"},
      {"PRINTSCREEN", "Print Screen"},
      {"MINUS", "-"},
      {"EQUAL", "="},
      {"QUOTE", "'"},
      {"COMMA", ","},
      {"SLASH", "/"},
      {"PERIOD", "."},
      {"SEMICOLON", ";"},
      {"BACKQUOTE", "`"},
      {"BACKSLASH", "\\"},
      {"BRACKETLEFT", "["},
      {"BRACKETRIGHT", "]"},
  };
  if (auto it = names.find(word); it != names.end()) return std::string(it->second);
  return word;
}

// Drops empty pieces, takes the last one left as the key and those before it as modifiers, in the
// order written: "ctrl + +shift+KeyK" becomes "Ctrl + Shift + K".
std::string describe_combo(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::string_view raw : split_plus(text)) {
    const std::string_view piece = trim_white_space(raw);
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return format_key_token("");
  if (pieces.size() == 1) return format_key_token(pieces.front());
  static const std::map<std::string_view, std::string_view> modifier_names = {
      {"ALT", "Alt"},
      {"OPTION", "Alt"},
      {"CTRL", "Ctrl"},
      {"CONTROL", "Ctrl"},
      {"CMDORCTRL", "Ctrl"},
      {"CMDORCONTROL", "Ctrl"},
      {"COMMANDORCTRL", "Ctrl"},
      {"COMMANDORCONTROL", "Ctrl"},
      {"SHIFT", "Shift"},
      {"SUPER", "Super"},
      {"CMD", "Super"},
      {"COMMAND", "Super"},
      {"META", "Super"},
      {"WINDOWS", "Super"},
  };
  std::string label;
  auto append = [&label](std::string_view name) {
    if (!label.empty()) label += " + ";
    label += name;
  };
  // Words missing from the modifier names are left out of the label without an error, so "A+B" is
  // shown as "B".
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (auto it = modifier_names.find(upper_ascii(pieces[i])); it != modifier_names.end()) append(it->second);
  append(format_key_token(pieces.back()));
  return label;
}

}  // namespace hotkeys
