/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds text repair and white space tests on
 * that one decoder. utf8_decode reports a length for valid and invalid input alike, and the
 * forward loops advance by it. Trimming the end works backwards instead: it finds a possible start
 * byte and lets the same decoder confirm it.
 */
#include "common/utf8.hpp"

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t c = 0;
  // Bounds for the first continuation byte only; the narrower ones below reject bad forms before
  // another byte is read.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // below: overlong
    if (b0 == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // below: overlong
    if (b0 == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return std::nullopt;  // a continuation byte, C0 and C1 (overlong), F5 to FF
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    c = (c << 6) | (b & 0x3Fu);
    // Grows only after a byte is accepted, so on failure it covers the good prefix. E2 82 41 fails
    // at 41 with length 2, and lossy_utf8 then writes one U+FFFD and keeps the "A".
    length = i + 1;
  }
  return c;
}

std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  return utf8_decode(s, bad) ? bad : 0;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes.substr(i), bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1, so the loop moves on even when the first byte is invalid.
      i += bad;
    }
  }
  return out;
}

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    const auto c = utf8_decode(text.substr(i), length);
    if (!c || !is_unicode_white_space(*c)) return false;
    i += length;
  }
  return true;
}

namespace {

// Where the White_Space character that ends `text` (not empty) starts, or none.
std::optional<std::size_t> white_space_at_end(std::string_view text) {
  std::size_t start = text.size() - 1;
  // Steps back over at most three continuation bytes, as a sequence has four bytes at most.
  for (int steps = 0; start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++steps) --start;
  std::size_t length = 0;
  const auto c = utf8_decode(text.substr(start), length);
  // The sequence must end exactly at the end of the text. For a space followed by a stray 80,
  // decoding starts at the space and covers one byte of two, so the answer is none.
  if (!c || start + length != text.size() || !is_unicode_white_space(*c)) return std::nullopt;
  return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    const auto c = utf8_decode(text, length);
    if (!c || !is_unicode_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const auto start = white_space_at_end(text);
    if (!start) break;
    text = text.substr(0, *start);
  }
  return text;
}

bool ends_in_white_space(std::string_view text) { return !text.empty() && white_space_at_end(text).has_value(); }
