// The shortcut text grammar and the labels.
#include <gtest/gtest.h>

#include "hotkeys/shortcut.hpp"

namespace {

using hotkeys::kAlt;
using hotkeys::kControl;
using hotkeys::kShift;
using hotkeys::kSuper;

// Checks two readings of the same shortcut text: the strict parse into modifiers and a key code,
// and the lenient label shown to people. The parse tests compare parse_hotkey's value or its exact
// error text; the label tests compare the results of format_key_token and describe_combo. The two
// readings differ on purpose of the tables: "CTRL+" is a parse error, yet it has the label "CTRL".
// kFormat is the tail of the format error and opens with the quote that closes the echoed text, so
// an expected message is the prefix, the text as typed, then this constant.
constexpr const char* kFormat =
    "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";

// A row is either a success, with code set and error empty, or a failure, with code null and error
// filled. The modifiers are compared for successes alone, so failure rows just carry 0.
struct ParseCase {
  const char* text;
  std::uint8_t modifiers;
  const char* code;   // expected key, or nullptr when an error is expected
  std::string error;  // expected error
};

// The error rows also fix which complaint wins. "KeyA+" reports the empty piece, not the misplaced
// key. "CTRL+META+K" stops at META: a word that is no modifier is looked up as a key, and that
// lookup fails before K matters. "CTRL+SHIFT" is a format error because no main key follows, while
// a lone "CTRL" is looked up as a key and is not found. The unknown-key message echoes the trimmed
// piece, the other two the whole text.
TEST(ParseHotkey, Table) {
  const std::vector<ParseCase> cases = {
      {"CTRL+Space", kControl, "Space", ""},
      {"ctrl+space", kControl, "Space", ""},
      {"CONTROL+Space", kControl, "Space", ""},
      {"CTRL+SHIFT+KeyK", kControl | kShift, "KeyK", ""},
      {" ctrl + shift + keyk ", kControl | kShift, "KeyK", ""},
      {"\xC2\xA0" "Ctrl\t+\xE2\x80\x83K", kControl, "KeyK", ""},  // Unicode blanks around pieces
      {"SHIFT+CTRL+KeyA", kControl | kShift, "KeyA", ""},
      {"ALT+OPTION+k", kAlt, "KeyK", ""},           // a modifier may repeat
      {"Ctrl+Ctrl+Space", kControl, "Space", ""},
      {"SUPER+CMD+COMMAND+F5", kSuper, "F5", ""},
      {"CMDORCTRL+KeyQ", kControl, "KeyQ", ""},      // the command key is Control here
      {"CommandOrControl+q", kControl, "KeyQ", ""},
      {"COMMANDORCTRL+Q", kControl, "KeyQ", ""},
      {"CmdOrControl+Q", kControl, "KeyQ", ""},
      {"CTRL+`", kControl, "Backquote", ""},
      {"CTRL+\\", kControl, "Backslash", ""},
      {"CTRL+[", kControl, "BracketLeft", ""},
      {"CTRL+]", kControl, "BracketRight", ""},
      {"CTRL+,", kControl, "Comma", ""},
      {"CTRL+=", kControl, "Equal", ""},
      {"CTRL+-", kControl, "Minus", ""},
      {"CTRL+.", kControl, "Period", ""},
      {"CTRL+'", kControl, "Quote", ""},
      {"CTRL+;", kControl, "Semicolon", ""},
      {"CTRL+/", kControl, "Slash", ""},
      {"CTRL+7", kControl, "Digit7", ""},
      {"CTRL+digit0", kControl, "Digit0", ""},
      {"CTRL+PAUSEBREAK", kControl, "Pause", ""},
      {"CTRL+esc", kControl, "Escape", ""},
      {"CTRL+up", kControl, "ArrowUp", ""},
      {"CTRL+RIGHT", kControl, "ArrowRight", ""},
      {"CTRL+NUM7", kControl, "Numpad7", ""},
      {"CTRL+numpadplus", kControl, "NumpadAdd", ""},
      {"CTRL+NUMPLUS", kControl, "NumpadAdd", ""},
      {"CTRL+NUMADD", kControl, "NumpadAdd", ""},
      {"CTRL+NUMENTER", kControl, "NumpadEnter", ""},
      {"CTRL+F24", kControl, "F24", ""},
      {"CTRL+VOLUMEMUTE", kControl, "AudioVolumeMute", ""},
      {"CTRL+MediaTrackPrev", kControl, "MediaTrackPrevious", ""},
      {"CTRL+MediaPlayPause", kControl, "MediaPlayPause", ""},
      {"Space", 0, "Space", ""},  // one piece: the key alone
      {"F5", 0, "F5", ""},
      // Errors.
      {"CTRL+", 0, nullptr, "Found empty token while parsing hotkey: CTRL+"},
      {"CTRL++Space", 0, nullptr, "Found empty token while parsing hotkey: CTRL++Space"},
      {"CTRL+ +Space", 0, nullptr, "Found empty token while parsing hotkey: CTRL+ +Space"},
      {"+", 0, nullptr, "Found empty token while parsing hotkey: +"},
      {"KeyA+CTRL", 0, nullptr, std::string("Invalid hotkey format: \"KeyA+CTRL") + kFormat},
      {"CTRL+KeyA+KeyB", 0, nullptr, std::string("Invalid hotkey format: \"CTRL+KeyA+KeyB") + kFormat},
      {"CTRL+SHIFT", 0, nullptr, std::string("Invalid hotkey format: \"CTRL+SHIFT") + kFormat},
      {"KeyA+", 0, nullptr, "Found empty token while parsing hotkey: KeyA+"},
      {"CTRL+IntlBackslash", 0, nullptr, "Couldn't recognize \"IntlBackslash\" as a valid key for hotkey"},
      {"CTRL+ Hyper ", 0, nullptr, "Couldn't recognize \"Hyper\" as a valid key for hotkey"},
      {"CTRL+META+K", 0, nullptr, "Couldn't recognize \"META\" as a valid key for hotkey"},
      {"CTRL+F25", 0, nullptr, "Couldn't recognize \"F25\" as a valid key for hotkey"},
      {" Space", 0, nullptr, "Couldn't recognize \" Space\" as a valid key for hotkey"},  // one piece is not trimmed
      {"", 0, nullptr, "Couldn't recognize \"\" as a valid key for hotkey"},
      {"CTRL", 0, nullptr, "Couldn't recognize \"CTRL\" as a valid key for hotkey"},
  };
  for (const auto& c : cases) {
    // The assertions below do not print the input, so the trace is what tells which row failed. An
    // ASSERT ends the whole test, leaving the later rows unchecked.
    SCOPED_TRACE(c.text);
    auto parsed = hotkeys::parse_hotkey(c.text);
    if (c.code == nullptr) {
      // Must be fatal: error() on the next line may be read only when the parse really failed.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      // Fatal as well, because the lines below dereference the result. The streamed error() is
      // evaluated only when the check fails, which is when an error exists.
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->code, c.code);
      EXPECT_EQ(parsed->modifiers, c.modifiers);
    }
  }
}

// Every key of the table parses from its code name in any case and from each alias, and its
// canonical text parses back to the same shortcut.
TEST(ParseHotkey, EveryKeyAndAliasRoundTrips) {
  for (const auto& key : hotkeys::key_table()) {
    // A copy, so that adding words leaves the shared key table unchanged. For a key with the code
    // "KeyK" the list ends up as its aliases, "KeyK" and "keyk".
    std::vector<std::string> words = key.aliases;
    words.push_back(key.code);
    std::string lower = key.code;
    // The inner cast matters where char is signed: std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    words.push_back(lower);
    for (const auto& word : words) {
      // With two modifiers in front the word is parsed as the last of three pieces, so the
      // combined path is tested, not the one for a single piece.
      auto parsed = hotkeys::parse_hotkey("ctrl+alt+" + word);
      ASSERT_TRUE(parsed) << word;
      EXPECT_EQ(parsed->code, key.code) << word;
      // The second parse starts from the text the program itself writes, so a key whose canonical
      // text the parser refused or mapped to another key would fail here.
      auto again = hotkeys::parse_hotkey(hotkeys::hotkey_text(*parsed));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *parsed);
    }
  }
}

// Equality must depend on the modifier set and the key, not on case, alias or modifier order. The
// results are dereferenced unchecked, so each text used here has to be valid. The unequal pairs
// share the key and differ only in modifiers.
TEST(ParseHotkey, SameShortcutHoweverWritten) {
  EXPECT_EQ(*hotkeys::parse_hotkey("ctrl+space"), *hotkeys::parse_hotkey("CONTROL+Space"));
  EXPECT_EQ(*hotkeys::parse_hotkey("SHIFT+CTRL+KeyA"), *hotkeys::parse_hotkey("ctrl+shift+a"));
  EXPECT_NE(*hotkeys::parse_hotkey("CTRL+Space"), *hotkeys::parse_hotkey("CTRL+SHIFT+Space"));
  EXPECT_NE(*hotkeys::parse_hotkey("CTRL+Space"), *hotkeys::parse_hotkey("SUPER+Space"));
}

// The prefixes "Key" and "Digit" are dropped in either case, but only when something follows:
// "keyk" gives "K", while "KEY" and "DIGIT" stay whole. "Numpad" becomes "Num " plus the rest in
// capitals. Words without a label of their own are put in capitals, so "up" gives "UP" and not
// "Arrow Up", although the parser takes "up" as ArrowUp.
TEST(Labels, KeyTokenTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "Key"}, {"  ", "Key"}, {"KeyK", "K"}, {"keyk", "K"}, {"KEY", "KEY"}, {"Digit1", "1"}, {"DIGIT", "DIGIT"},
      {"Numpad", "Numpad"}, {"NUMPAD7", "Num 7"}, {"NumpadAdd", "Num ADD"}, {"numpadDecimal", "Num DECIMAL"},
      {"Tab", "Tab"}, {"ESC", "Escape"}, {"Escape", "Escape"}, {"End", "End"}, {"Home", "Home"},
      {"Space", "Space"}, {" space ", "Space"}, {"Enter", "Enter"}, {"Backspace", "Backspace"},
      {"PageUp", "Page Up"}, {"Insert", "Insert"}, {"Delete", "Delete"}, {"ArrowUp", "Arrow Up"},
      {"ArrowDown", "Arrow Down"}, {"ArrowLeft", "Arrow Left"}, {"ArrowRight", "Arrow Right"},
      {"PageDown", "Page Down"}, {"CapsLock", "Caps Lock"}, {"PrintScreen", "Print Screen"}, {"Minus", "-"},
      {"Equal", "="}, {"Quote", "'"}, {"Comma", ","}, {"Slash", "/"}, {"Period", "."}, {"Semicolon", ";"},
      {"Backquote", "`"}, {"Backslash", "\\"}, {"BracketLeft", "["}, {"BracketRight", "]"}, {"F5", "F5"},
      {"a", "A"}, {"NumLock", "NUMLOCK"}, {"up", "UP"}, {"Pause", "PAUSE"}, {"AudioVolumeUp", "AUDIOVOLUMEUP"},
  };
  for (const auto& [token, label] : cases) EXPECT_EQ(hotkeys::format_key_token(token), label) << token;
}

// The label is built piece by piece from the text, not from a parsed shortcut. That is why
// repeated modifiers are repeated, their order is kept, and META is shown as Super although the
// parser refuses it. Empty pieces go first and the rest are counted afterwards: "CTRL+" leaves one
// piece, which is labelled as a key, hence "CTRL" and not "Ctrl".
TEST(Labels, ComboTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"CTRL+Space", "Ctrl + Space"},
      {"control+space", "Ctrl + Space"},
      {"CTRL+SHIFT+Space", "Ctrl + Shift + Space"},
      {"ctrl+shift+keyk", "Ctrl + Shift + K"},
      {"SHIFT+CTRL+KeyA", "Shift + Ctrl + A"},  // the order of the text
      {"CTRL+NumpadAdd", "Ctrl + Num ADD"},
      {"CTRL+Backquote", "Ctrl + `"},
      {"CMDORCTRL+KeyQ", "Ctrl + Q"},
      {"CommandOrControl+KeyQ", "Ctrl + Q"},
      {"ALT+OPTION+K", "Alt + Alt + K"},
      {"SUPER+CMD+COMMAND+META+WINDOWS+F1", "Super + Super + Super + Super + Super + F1"},
      {"HYPER+CTRL+Digit5", "Ctrl + 5"},  // a word not in the table contributes nothing
      {"Space", "Space"},
      {"CTRL", "CTRL"},                   // one piece: the key's label alone
      {" CTRL + + Space ", "Ctrl + Space"},  // empty pieces are dropped
      {"CTRL+", "CTRL"},
      {"", "Key"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(hotkeys::describe_combo(text), label) << text;
}

}  // namespace
