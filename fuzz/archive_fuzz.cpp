// The model archive unpacker fed any tar (compressed with bzip2 here, as the unpacker only
// takes bzip2 archives) into a temporary folder. Whatever the archive holds, nothing is written
// outside the models folder, no link of any kind exists afterwards and no staging folder is
// left behind.
#include <bzlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.hpp"
#include "transcription/models/models.hpp"

namespace fs = std::filesystem;
namespace models = transcription::models;

namespace {

constexpr int kDepth = 4;  // folders between the work folder and the models folder

std::string bzip2(std::string_view raw) {
  std::vector<char> out(raw.size() + raw.size() / 100 + 601);
  auto out_size = static_cast<unsigned int>(out.size());
  std::string input(raw);
  if (BZ2_bzBuffToBuffCompress(out.data(), &out_size, input.data(), static_cast<unsigned int>(input.size()), 1, 0, 0) !=
      BZ_OK) {
    fuzz_support::fail("bzip2 compression failed");
  }
  return {out.data(), out_size};
}

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Everything below `root` is a plain folder or a plain file with one name.
void check_no_links(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; it != end; it.increment(ec)) {
    FUZZ_CHECK(!ec);
    struct stat info {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &info) == 0);
    FUZZ_CHECK(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
    if (S_ISREG(info.st_mode)) FUZZ_CHECK(info.st_nlink == 1);
    FUZZ_CHECK(!it->path().filename().string().starts_with(".") ||
               !it->path().filename().string().contains(".unpacking-"));
  }
  FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t counter = 0;
  const fs::path top = fuzz_support::work_dir() / ("case-" + std::to_string(counter++));
  // top/0/1/2/3/models, with a bystander file beside every level.
  std::vector<fs::path> levels{top};
  for (int i = 0; i < kDepth; ++i) levels.push_back(levels.back() / std::to_string(i));
  const fs::path root = levels.back() / "models";
  fs::create_directories(root);
  for (const auto& level : levels) fuzz_support::write_file(level / "bystander", "untouched");
  const fs::path archive = top / "model.tar.bz2";
  fuzz_support::write_file(archive, bzip2(fuzz_support::as_text(data, size)));

  auto status = models::extract_archive(archive, root);
  if (!status) FUZZ_CHECK(!status.error().empty());

  FUZZ_CHECK(listing(fuzz_support::work_dir()) == std::set<std::string>{top.filename().string()});
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::set<std::string> expected{"bystander", i + 1 < levels.size() ? levels[i + 1].filename().string() : "models"};
    if (i == 0) expected.insert("model.tar.bz2");
    FUZZ_CHECK(listing(levels[i]) == expected);
    struct stat info {};
    FUZZ_CHECK(::lstat((levels[i] / "bystander").c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 9);
  }
  check_no_links(root);

  std::error_code ignored;
  fs::remove_all(top, ignored);
  return 0;
}
