#pragma once
// UTF-8 text from bytes that may not be UTF-8 (paths, native messages).
#include <cstddef>
#include <string>
#include <string_view>

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not
// valid; on 0, `bad` receives the length of the maximal invalid prefix to replace with one
// U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad);

// Bytes as UTF-8 text, each invalid sequence replaced with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
