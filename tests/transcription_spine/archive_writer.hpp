/*
 * Builds bzip2-compressed tar files through libarchive from a list of entries held in memory.
 * Entries are written in list order, and each kind fills in only the header fields it needs; only
 * regular files carry a body. Packing a folder means reading its direct entries into such a list
 * and handing that to the same writer. Failures to open the output or write a header are thrown as
 * std::runtime_error with libarchive's text.
 */
#pragma once
// Writes small bzip2-compressed tar archives for the unpacking tests, hostile entries included.
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace spine_test {

enum class EntryKind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };

struct ArchiveEntry {
  // Handed to libarchive as given, so a test may use an absolute path or one containing "..".
  std::string path;
  EntryKind kind = EntryKind::File;
  std::string content;  // file content, or the link target
};

inline void write_tar_bz2(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  // This format writes plain ustar headers and adds pax records only for entries that need them,
  // such as very long names.
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case EntryKind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header goes out before the body and fixes its length, so the size has to be known
        // here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case EntryKind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Replaces the 0644 set above: without the execute bits an unpacked folder could not be
        // entered.
        archive_entry_set_perm(entry, 0755);
        break;
      case EntryKind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case EntryKind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A hard link is stored as a reference to another path in the archive, so no size is set
        // and no body follows.
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case EntryKind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case EntryKind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // For links, content is the target and already sits in the header; writing it again as a body
    // would be wrong.
    if (e.kind == EntryKind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing finishes the last entry, writes the end of the archive and flushes the compressor.
  archive_write_close(a);
  archive_write_free(a);
}

// An archive of every file below `folder`, stored under `name_in_archive`.
inline void archive_folder(const std::filesystem::path& out, const std::filesystem::path& folder,
                           const std::string& name_in_archive) {
  // The folder's own entry comes first, so that an unpacker meets it before the files inside.
  std::vector<ArchiveEntry> entries{{name_in_archive + "/", EntryKind::Folder, ""}};
  // The iteration order is unspecified, so tests cannot rely on the order of the files in the
  // archive.
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back({name_in_archive + "/" + file.path().filename().string(), EntryKind::File, content});
  }
  write_tar_bz2(out, entries);
}

}  // namespace spine_test
