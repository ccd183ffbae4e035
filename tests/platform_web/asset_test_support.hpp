/*
 * Feeds a map of file contents through brotli and lays the results out as keys, bodies and
 * entries, from which the table is made. The object owns all of these, so it has to outlive any
 * use of table(). Keys and compressed bytes are complete before the second loop takes pointers
 * into them.
 */
#pragma once
// Builds an asset table from in-memory files, compressing each body with brotli as the
// build tool does.
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "platform/assets/asset_table.hpp"

namespace testing_support {

class InMemoryAssets {
 public:
  explicit InMemoryAssets(const std::map<std::string, std::string>& files) {
    keys_.reserve(files.size());
    for (const auto& [key, content] : files) {
      keys_.push_back(key);
      std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
      // Goes in as the room available and comes back as the bytes written, hence the resize below.
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data());
      out.resize(size);
      compressed_.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      bodies_.push_back({compressed_[i].data(), compressed_[i].size()});
      // Entry i refers to body i, so equal files are not shared here.
      entries_.push_back({keys_[i], i});
    }
    table_ = std::make_unique<platform::assets::AssetTable>(entries_, bodies_);
  }
  const platform::assets::AssetTable& table() const { return *table_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> compressed_;
  std::vector<platform::assets::StoredBody> bodies_;
  std::vector<platform::assets::AssetEntry> entries_;
  std::unique_ptr<platform::assets::AssetTable> table_;
};

}  // namespace testing_support
