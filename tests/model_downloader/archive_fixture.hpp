#pragma once
// bzip2-compressed tar archives built in memory for the unpacking tests.
#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink, char_device };
  std::string path;
  Kind kind = Kind::file;
  std::string content;   // file
  std::string link;      // symlink target or hard link source
  unsigned mode = 0644;  // permission bits, set-id bits included

  static TarEntry file(std::string path, std::string content, unsigned mode = 0644) {
    return {std::move(path), Kind::file, std::move(content), {}, mode};
  }
  static TarEntry folder(std::string path) { return {std::move(path), Kind::folder, {}, {}, 0755}; }
  static TarEntry link_to(std::string path, Kind kind, std::string target) {
    return {std::move(path), kind, {}, std::move(target), 0777};
  }
  static TarEntry device(std::string path) { return {std::move(path), Kind::char_device, {}, {}, 0666}; }
};

std::string make_tar_bz2(const std::vector<TarEntry>& entries);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace testing_support
