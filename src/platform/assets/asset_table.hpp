#pragma once
// The web interface's files, compiled into the executable: a read-only table from key
// ("/index.html") to body, each body one brotli stream. Bodies are decoded on every read.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform::assets {

struct StoredBody {
  const unsigned char* data;
  std::size_t size;
};

struct AssetEntry {
  std::string_view key;  // begins with "/"
  std::size_t body;      // index into the body list; identical files share one body
};

class AssetTable {
 public:
  // Entries need not be sorted; every entry's body index must be inside `bodies`.
  AssetTable(std::span<const AssetEntry> entries, std::span<const StoredBody> bodies);

  bool contains(std::string_view key) const;
  // The stored (compressed) bytes of a key, or nothing.
  std::optional<std::span<const unsigned char>> stored(std::string_view key) const;
  // The decoded body of a key: "asset not found" when no entry has it.
  Result<std::string> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;  // sorted

 private:
  std::vector<AssetEntry> entries_;  // sorted by key
  std::span<const StoredBody> bodies_;
};

// The table generated at build time from the built interface.
const AssetTable& embedded();

// Decodes one brotli stream.
Result<std::string> decode_brotli(std::span<const unsigned char> stream);

// Maps a request path to a key of the table: the trailing "/" is removed, the path
// percent-decoded, the empty path means "index.html", then the key is tried as is, with
// ".html", with "/index.html", and finally "/index.html" itself. Nothing when even that fails.
std::optional<std::string> resolve_request_path(const AssetTable& table, std::string_view path);

// Content type of a key from its extension ("text/javascript" for .js, ...).
std::string_view content_type_for(std::string_view key);

}  // namespace platform::assets
