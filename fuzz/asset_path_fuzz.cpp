// The page's request path resolver fed any path: it answers nothing or a key of the table,
// whose body then decodes.
#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/assets/asset_table.hpp"

namespace assets = platform::assets;

namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &out_size, out.data())) {
    fuzz_support::fail("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

// A table shaped like the built page: nested folders, an index in a folder, a page without
// its extension, names with a space and a literal "%".
const assets::AssetTable& table() {
  static const std::array<std::string_view, 3> texts = {"<!doctype html><p>page</p>", "console.log(1)", ""};
  static const std::vector<std::vector<unsigned char>> stored = [] {
    std::vector<std::vector<unsigned char>> bodies;
    for (auto text : texts) bodies.push_back(compress(text));
    return bodies;
  }();
  static const std::vector<assets::StoredBody> bodies = [] {
    std::vector<assets::StoredBody> list;
    for (const auto& body : stored) list.push_back({body.data(), body.size()});
    return list;
  }();
  static const std::array<assets::AssetEntry, 8> entries = {{
      {"/index.html", 0},
      {"/about.html", 0},
      {"/docs/index.html", 0},
      {"/assets/index-3f2a.js", 1},
      {"/assets/a b.js", 1},
      {"/assets/100%.js", 1},
      {"/fonts/raleway.woff2", 2},
      {"/assets/empty.txt", 2},
  }};
  static const assets::AssetTable instance(entries, bodies);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto key = assets::resolve_request_path(table(), fuzz_support::as_text(data, size));
  if (!key) return 0;
  FUZZ_CHECK(table().contains(*key));
  FUZZ_CHECK(table().get(*key).has_value());
  FUZZ_CHECK(!assets::content_type_for(*key).empty());
  return 0;
}
