/*
 * Decodes a list of assets on a pool thread into a map guarded by a mutex, from which take moves
 * each body out. start works through the keys in the order given, so start_page_keys puts the
 * document first.
 */
#include "platform/assets/prefetch.hpp"

#include "runtime/task_pool.hpp"

namespace platform::assets {

std::shared_ptr<Prefetch> Prefetch::start(const AssetTable& table, std::vector<std::string> keys) {
  // The task shares ownership of this object but only refers to the table, which must outlive it.
  auto prefetch = std::make_shared<Prefetch>();
  (void)runtime::blocking_pool().post([prefetch, &table, keys = std::move(keys)] {
    for (const auto& key : keys) {
      auto body = table.get(key);
      if (!body) continue;  // the request reports the failure when it decodes the body itself
      // Locked after decoding, so take never waits for a decompression.
      std::lock_guard lock(prefetch->mutex_);
      prefetch->ready_.emplace(key, std::move(*body));
    }
  });
  return prefetch;
}

std::optional<std::string> Prefetch::take(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = ready_.find(key);
  if (found == ready_.end()) return std::nullopt;
  std::string body = std::move(found->second);
  ready_.erase(found);
  return body;
}

std::vector<std::string> start_page_keys(const AssetTable& table, std::string_view document_key) {
  std::vector<std::string> keys;
  if (table.contains(document_key)) keys.emplace_back(document_key);
  for (auto key : table.keys()) {
    // Already added above.
    if (key == document_key) continue;
    const auto type = content_type_for(key);
    if (type == "text/javascript" || type == "text/css" || type.starts_with("font/")) keys.emplace_back(key);
  }
  return keys;
}

}  // namespace platform::assets
