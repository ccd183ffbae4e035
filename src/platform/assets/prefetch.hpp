#pragma once
// Bodies of the embedded assets decoded ahead of their first request, on a thread of the
// blocking pool, so that the page's first requests are answered without decoding on the main
// thread while the page waits. A prefetched body is handed out once: later requests of the
// same key decode as before, and nothing stays in memory once the start page has loaded.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/asset_table.hpp"

namespace platform::assets {

class Prefetch {
 public:
  // Decodes the bodies of `keys` (those the table has), in that order. When no thread can be
  // had nothing is prefetched and every request decodes its body itself.
  static std::shared_ptr<Prefetch> start(const AssetTable& table, std::vector<std::string> keys);

  // The decoded body of `key` when it has been decoded and not handed out yet.
  std::optional<std::string> take(std::string_view key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> ready_;
};

// What the start page loads first: its document, scripts, style sheets and fonts.
std::vector<std::string> start_page_keys(const AssetTable& table, std::string_view document_key);

}  // namespace platform::assets
