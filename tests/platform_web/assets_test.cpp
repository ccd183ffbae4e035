// The embedded asset table: request path resolution, content types, and the generated table
// against the folder it was made from.
#include <filesystem>
#include <fstream>
#include <map>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asset_test_support.hpp"
#include "platform/assets/asset_table.hpp"
#include "platform/assets/prefetch.hpp"

namespace {

using platform::assets::resolve_request_path;

// Small files that each serve some lookup rule below: a plain page, a folder with its own index, a
// name with a space, and files that are not pages.
const std::map<std::string, std::string> kSite = {
    {"/index.html", "<!doctype html><title>Murlin</title>"},
    {"/about.html", "about"},
    {"/docs/index.html", "docs"},
    {"/assets/index-a_b-C.js", "export {};"},
    {"/fonts/my font.woff2", "font"},
    {"/icon.png", "png"},
};

struct ResolveCase {
  const char* path;
  const char* key;  // nullptr: not found
};

class ResolveRequestPath : public ::testing::TestWithParam<ResolveCase> {};

// Builds a fresh site for each case, so the cases do not depend on one another.
TEST_P(ResolveRequestPath, FindsTheKey) {
  testing_support::InMemoryAssets site(kSite);
  const auto& c = GetParam();
  auto key = resolve_request_path(site.table(), c.path);
  ASSERT_TRUE(key.has_value()) << c.path;
  EXPECT_EQ(*key, c.key) << c.path;
}

// An exact key wins; otherwise the path may name a page without ".html" or a folder with an index,
// with or without a trailing slash. What matches nothing gets /index.html, as "/settings" does.
// Escapes are decoded first: %69 is "i", so "/%69con.png" finds the icon. A stray "%", a ".." or a
// doubled slash is not tidied up into a match and ends at the start page too.
INSTANTIATE_TEST_SUITE_P(Paths, ResolveRequestPath, ::testing::Values(
    ResolveCase{"/", "/index.html"},
    ResolveCase{"", "/index.html"},
    ResolveCase{"/index.html", "/index.html"},
    ResolveCase{"index.html", "/index.html"},
    ResolveCase{"/settings", "/index.html"},
    ResolveCase{"/settings/", "/index.html"},
    ResolveCase{"/about", "/about.html"},
    ResolveCase{"/about/", "/about.html"},
    ResolveCase{"/docs", "/docs/index.html"},
    ResolveCase{"/docs/", "/docs/index.html"},
    ResolveCase{"/assets/index-a_b-C.js", "/assets/index-a_b-C.js"},
    ResolveCase{"/fonts/my%20font.woff2", "/fonts/my font.woff2"},
    ResolveCase{"/%69con.png", "/icon.png"},
    ResolveCase{"/icon.png%", "/index.html"},
    ResolveCase{"/../icon.png", "/index.html"},
    ResolveCase{"//icon.png", "/index.html"}));

// The fallback needs an /index.html in the table; without one, an unknown path gives no key, while
// an exact key is still found.
TEST(ResolveRequestPathWithoutPage, FailsWhenNothingMatches) {
  testing_support::InMemoryAssets site(std::map<std::string, std::string>{{"/app.js", "x"}});
  EXPECT_FALSE(resolve_request_path(site.table(), "/missing").has_value());
  EXPECT_FALSE(resolve_request_path(site.table(), "/").has_value());
  EXPECT_EQ(resolve_request_path(site.table(), "/app.js"), "/app.js");
}

TEST(AssetTable, DecodesBodiesAndReportsMissingKeys) {
  testing_support::InMemoryAssets site(kSite);
  for (const auto& [key, content] : kSite) {
    auto body = site.table().get(key);
    ASSERT_TRUE(body.has_value()) << key << ": " << body.error();
    EXPECT_EQ(*body, content);
  }
  auto missing = site.table().get("/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "asset not found");
}

TEST(Prefetch, HandsOutEachStartPageBodyOnce) {
  testing_support::InMemoryAssets site(kSite);
  // The document first, then the scripts, style sheets and fonts; not other pages or images.
  const auto keys = platform::assets::start_page_keys(site.table(), "/index.html");
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/assets/index-a_b-C.js", "/fonts/my font.woff2"}));

  auto prefetch = platform::assets::Prefetch::start(site.table(), keys);
  // The bodies are decoded in order: once the last is there, all are.
  std::optional<std::string> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // take() hands a body over, so the loop keeps it in last and stops at the first success. The
  // deadline turns a prefetch that does not finish into a failure instead of a hang.
  while (!(last = prefetch->take(keys.back())) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, kSite.at(keys.back()));
  for (const auto& key : keys) {
    // This body was already taken by the loop above, so asking for it again would give nothing.
    if (key == keys.back()) continue;
    EXPECT_EQ(prefetch->take(key), kSite.at(key)) << key;
  }
  // Handed out once; what was not prefetched is left to the table.
  for (const auto& key : keys) EXPECT_FALSE(prefetch->take(key).has_value()) << key;
  EXPECT_FALSE(prefetch->take("/icon.png").has_value());
}

TEST(DecodeBrotli, RefusesDamagedStreams) {
  // The long run of one letter compresses well, and the different ending gives the stream
  // something to carry after it.
  testing_support::InMemoryAssets site(
      std::map<std::string, std::string>{{"/a.txt", std::string(5000, 'a') + "tail"}});
  auto stored = *site.table().stored("/a.txt");
  // A copy of the compressed bytes, so they can be damaged without touching the table.
  std::vector<unsigned char> bytes(stored.begin(), stored.end());

  std::vector<unsigned char> truncated(bytes.begin(), bytes.end() - 2);
  EXPECT_FALSE(platform::assets::decode_brotli(truncated).has_value());

  // The stream itself is complete here, so the decoder has to notice that input is left over after
  // its end.
  std::vector<unsigned char> trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(platform::assets::decode_brotli(trailing).has_value());

  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(platform::assets::decode_brotli(garbage).has_value());
}

TEST(ContentType, FollowsTheExtension) {
  // The extension is matched without regard to case, and unknown or missing ones give the general
  // binary type. In "/v1.2/readme" the dot belongs to a folder, so it does not count as an
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DFuouv6m.js", "text/javascript"},
      {"/assets/index-C-lAdGKd.css", "text/css"},
      {"/icon.png", "image/png"},
      {"/fonts/raleway-v37-latin-variable.woff2", "font/woff2"},
      {"/ICON.PNG", "image/png"},
      {"/LICENSE", "application/octet-stream"},
      {"/v1.2/readme", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) {
    EXPECT_EQ(platform::assets::content_type_for(key), type) << key;
  }
}

// Binary mode keeps the bytes as they are on disk, which the exact comparison below relies on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedAssets, EveryStoredBodyDecodesToExactlyItsDistFile) {
  const std::filesystem::path dist = MURLIN_ASSETS_DIST;
  ASSERT_TRUE(std::filesystem::is_directory(dist)) << dist;
  const auto& table = platform::assets::embedded();

  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // Builds the key form of the table: assets/x.js under the folder becomes "/assets/x.js", with
    // forward slashes on any platform.
    files["/" + std::filesystem::relative(entry.path(), dist).generic_string()] = read_file(entry.path());
  }
  std::set<std::string> keys;
  for (auto key : table.keys()) keys.emplace(key);
  std::set<std::string> file_keys;
  for (const auto& [key, content] : files) file_keys.insert(key);
  // Comparing whole sets finds both a file that was not embedded and a key whose file is gone.
  EXPECT_EQ(keys, file_keys);
  ASSERT_TRUE(table.contains("/index.html"));

  for (const auto& [key, content] : files) {
    auto body = table.get(key);
    ASSERT_TRUE(body.has_value()) << key << ": " << body.error();
    EXPECT_EQ(body->size(), content.size()) << key;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files; the size
    // check above gives a first hint.
    EXPECT_TRUE(*body == content) << key;
  }
  // Files with the same bytes share one stored body; different files never do.
  for (const auto& [a, content_a] : files) {
    for (const auto& [b, content_b] : files) {
      // Takes each pair of different keys once: three files give three comparisons instead of
      // nine.
      if (a >= b) continue;
      // Equal addresses show that the storage is shared, which comparing the bytes could not tell.
      const bool same_body = table.stored(a)->data() == table.stored(b)->data();
      EXPECT_EQ(same_body, content_a == content_b) << a << " and " << b;
    }
  }
}

}  // namespace
