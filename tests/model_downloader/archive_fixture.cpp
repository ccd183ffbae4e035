/*
 * Builds tar archives in memory with libarchive and hashes byte strings with OpenSSL, so a test
 * can serve an archive and state its digest without writing either to disk. Entries are written in
 * the order given, which lets a test decide what has been unpacked before a bad entry is met. A
 * failure to open the writer or to write a header is thrown as a runtime_error.
 */
#include "archive_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

std::string make_tar_bz2(const std::vector<TarEntry>& entries) {
  // The memory writer fills this fixed buffer and does not grow it, so the compressed archive has
  // to fit in 16 MiB.
  std::vector<char> buffer(16 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory failed");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link is a regular-file entry that names its source and carries no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::char_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == TarEntry::Kind::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor's last block, so `used` is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char two[3];
  for (unsigned char c : digest) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

}  // namespace testing_support
