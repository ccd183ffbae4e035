#pragma once
// UTF-8 text from bytes that may not be UTF-8 (paths, native messages).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The code point of the valid UTF-8 sequence at the start of `s` (not empty), with the
// sequence's length in `length`; none when the sequence is not valid (an overlong form, a
// surrogate, a value past U+10FFFF, a stray or missing continuation byte), and then `length`
// is that of the maximal invalid prefix, to replace with one U+FFFD.
std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& length);

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not
// valid; on 0, `bad` receives the length of the maximal invalid prefix to replace with one
// U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad);

// Bytes as UTF-8 text, each invalid sequence replaced with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `text` holds nothing but Unicode's White_Space characters (U+0085 among them, U+FEFF
// not); empty text does. A sequence that is not valid UTF-8 is never white space.
bool is_blank_text(std::string_view text);

// `text` without the White_Space characters (as is_blank_text counts them) at its start and end.
std::string_view trim_white_space(std::string_view text);

// Whether `text` ends with a White_Space character.
bool ends_in_white_space(std::string_view text);
