/*
 * Looks files up by key in a sorted vector and decompresses their bodies on demand.
 * resolve_request_path turns a request path into a key the table holds; get finds that key's
 * stored bytes by binary search and runs them through decode_brotli, while content_type_for needs
 * only the key's text. The entries are sorted once, in the constructor, and every lookup relies on
 * that order.
 */
#include "platform/assets/asset_table.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>

#include "logging/logger.hpp"

namespace platform::assets {

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const StoredBody> bodies)
    : entries_(entries.begin(), entries.end()), bodies_(bodies) {
  // stored() searches by halves, so its comparison must match this one. The keys and bodies_ are
  // views: the characters and the body array behind them must outlive the table.
  std::sort(entries_.begin(), entries_.end(),
            [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

bool AssetTable::contains(std::string_view key) const { return stored(key).has_value(); }

std::optional<std::span<const unsigned char>> AssetTable::stored(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound stops at the first key not less than the wanted one, so a missing key lands on a
  // neighbour or the end. An entry whose body index is out of range counts as absent.
  if (it == entries_.end() || it->key != key || it->body >= bodies_.size()) return std::nullopt;
  const StoredBody& body = bodies_[it->body];
  return std::span<const unsigned char>(body.data, body.size);
}

Result<std::string> AssetTable::get(std::string_view key) const {
  auto body = stored(key);
  if (!body) return fail("asset not found");
  auto decoded = decode_brotli(*body);
  if (!decoded) return fail("Failed to decode asset {}: {}", key, decoded.error());
  return decoded;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

Result<std::string> decode_brotli(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("out of memory");
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  // Starts the loop. All input is offered at once, so a request for more input ends the loop and
  // means the stream was cut short.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out is the unused rest of the buffer: a 40000-byte body arrives as 16384, 16384
    // and 7232 bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    error = "truncated stream";
  } else if (available_in != 0) {
    error = "trailing bytes after the stream";
  }
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, so a final "%4" is copied unchanged. Decoding is a
    // single pass: "%2541" becomes "%41" and no further.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_request_path(const AssetTable& table, std::string_view path) {
  // Removed before decoding, so an encoded "%2F" at the end survives. "/docs/" leads to the key
  // "/docs", and "/" to "/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  std::string key = "/" + decoded;
  if (table.contains(key)) return key;
  auto log = logging::get("murlin");
  // The last candidate answers unknown paths with the start page, so a returned key may name a
  // different file than the one requested.
  for (std::string candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
    log->debug("Asset {} not found; trying {}", key, candidate);
    if (table.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".svg", "image/svg+xml"},       {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},         {".woff2", "font/woff2"},
      {".woff", "font/woff"},          {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".map", "application/json"},
  };
  std::size_t slash = key.rfind('/');
  // Only the last path segment counts: "/v1.2/readme" has no extension, while "/app.js.map" has
  // ".map".
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // tolower is undefined for negative values, which a plain char may hold; hence the cast to
    // unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& t : types) {
      if (t.extension == ext) return t.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::assets
