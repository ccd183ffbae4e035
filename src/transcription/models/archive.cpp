// Unpacking the model archive (a bzip2-compressed tar).
//
// The archive is unpacked into a fresh staging folder beside the target and moved into place
// only once every entry has been written, so an interrupted or failed unpacking never leaves a
// model folder that looks complete. Only plain files and folders are unpacked: links of any
// kind, devices, set-id bits, absolute paths and ".." are refused, and folders are created and
// opened without following links. One unpacking runs at a time in the process.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "transcription/models/models.hpp"

namespace fs = std::filesystem;

namespace transcription::models {

namespace {

// Held for the whole of an unpacking.
std::mutex g_unpack_mutex;

// Used both as the block size for reading the archive file and as the size of the buffer that
// carries entry data to disk.
constexpr std::size_t kReadBlock = 8192;

std::string shown(const fs::path& path) { return lossy_utf8(path.string()); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sole owner of a descriptor, with -1 meaning empty. Declaring the move operations removes
// copying, so two objects cannot close the same number.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  // Marks the object empty after closing, so a later reset or the destructor does not close a
  // number that may since have been reused.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// Frees the libarchive handle on every way out of unpack_into. The handle is null when
// archive_read_new fails, so it must be checked before use.
struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() {
    if (handle != nullptr) archive_read_free(handle);
  }
};

using Unpacked = std::expected<void, UnpackError>;

// Pairs the message with a kind; extract_archive later picks its wording by that kind.
template <class... Args>
std::unexpected<UnpackError> unpack_fail(UnpackFailure kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(UnpackError{kind, fmt::format(f, std::forward<Args>(args)...)});
}

std::string archive_error(archive* a) {
  // libarchive returns null when no message has been recorded, and a std::string must not be built
  // from null.
  const char* text = archive_error_string(a);
  return text != nullptr ? lossy_utf8(text) : std::string("unknown archive error");
}

// The entry's path split into its parts; refuses absolute paths and "..".
std::expected<std::vector<std::string>, UnpackError> entry_parts(std::string_view name) {
  if (name.empty()) return unpack_fail(UnpackFailure::entry, "entry with an empty path");
  if (name.front() == '/') {
    return unpack_fail(UnpackFailure::outside, "entry {} has an absolute path", lossy_utf8(name));
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a trailing slash is visited too; it is empty
  // and gets dropped. "./a//b/" gives "a" and "b", while "./" gives an empty list, which
  // unpack_entry takes as nothing to do.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside. Only a whole part
    // counts, so a name like "..a" is accepted.
    if (part == "..") {
      return unpack_fail(UnpackFailure::outside, "entry {} leaves the model folder", lossy_utf8(name));
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Opens (creating when missing) the folder `name` inside `parent`, never following a link.
Result<FileDescriptor> open_child_folder(int parent, const std::string& name) {
  // An existing name is fine here, since earlier entries often made the folder. If the name
  // belongs to a file or a link instead, the openat below refuses it through O_DIRECTORY and
  // O_NOFOLLOW.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("cannot create folder {}: {}", lossy_utf8(name), errno_text(errno));
  }
  FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail("cannot open folder {}: {}", lossy_utf8(name), errno_text(errno));
  return fd;
}

// write may take only part of the data, so the loop moves on by what was written and repeats until
// nothing is left. A call interrupted by a signal is simply tried again.
Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("write failed: {}", errno_text(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Writes one entry below the staging folder.
Unpacked unpack_entry(archive* a, archive_entry* entry, int staging_fd) {
  const char* raw_name = archive_entry_pathname(entry);
  // A missing name becomes an empty one, which entry_parts refuses.
  const std::string_view name = raw_name != nullptr ? raw_name : "";
  const std::string shown_name = lossy_utf8(name);
  constexpr auto refused = UnpackFailure::entry;

  // A hard link is recorded apart from the file type and can look like a regular file, so it needs
  // its own test. Symbolic links fall to the type test below.
  if (archive_entry_hardlink(entry) != nullptr) return unpack_fail(refused, "entry {} is a link", shown_name);
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return unpack_fail(refused, "entry {} is not a regular file or folder", shown_name);
  if ((archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) return unpack_fail(refused, "entry {} has set-id bits", shown_name);

  auto parts = entry_parts(name);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty()) return {};  // the archive's own top folder "./"

  // A folder entry creates all its parts; a file entry leaves out the last one, which is the file
  // name. For the file "m/a/b.onnx" there are three parts and two folders to open.
  const std::size_t folder_depth = type == AE_IFDIR ? parts->size() : parts->size() - 1;
  FileDescriptor current;
  int parent = staging_fd;
  for (std::size_t i = 0; i < folder_depth; ++i) {
    auto next = open_child_folder(parent, (*parts)[i]);
    if (!next) return unpack_fail(UnpackFailure::write, "{}: {}", shown_name, next.error());
    // The next folder is opened through parent before this assignment closes the previous one, and
    // parent is then set to the new descriptor. The staging descriptor is not owned by current, so
    // it stays open for later entries.
    current = std::move(*next);
    parent = current.get();
  }
  if (type == AE_IFDIR) return {};

  // Drops write permission for group and others and makes sure the owner can read and write: 0666
  // and 0444 both become 0644, and 0777 becomes 0755. The process umask still applies on top.
  const mode_t mode = static_cast<mode_t>((archive_entry_perm(entry) & 0755) | 0600);
  // The last part is opened relative to the folder just walked, without following a link. If the
  // archive repeats a name, the later entry overwrites the earlier one.
  FileDescriptor file(::openat(parent, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return unpack_fail(UnpackFailure::write, "cannot create {}: {}", shown_name, errno_text(errno));

  std::vector<char> buffer(kReadBlock);
  while (true) {
    const la_ssize_t read = archive_read_data(a, buffer.data(), buffer.size());
    if (read == 0) break;
    // Any negative result counts as failure, warnings included, so an entry whose data was not
    // read cleanly is not kept.
    if (read < 0) return unpack_fail(UnpackFailure::write, "{}", archive_error(a));
    if (auto status = write_all(file.get(), buffer.data(), static_cast<std::size_t>(read)); !status) {
      return unpack_fail(UnpackFailure::write, "{}: {}", shown_name, status.error());
    }
  }
  // The contents are flushed while the file is still in staging, before move_into_place gives it
  // its final name.
  if (::fsync(file.get()) != 0) return unpack_fail(UnpackFailure::write, "cannot flush {}: {}", shown_name, errno_text(errno));
  return {};
}

// Moves everything from `from` into `to`. Missing targets are renamed in one step; existing
// folders are merged; "tokens.txt" files are moved last (collected in `tokens_last`) so the
// model looks present only once its other files are in place.
Status merge_into(const fs::path& from, const fs::path& to, std::vector<std::pair<fs::path, fs::path>>& tokens_last) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    // symlink_status looks at the name itself. A link in the target that points to a folder is
    // therefore not treated as a folder, and the merge does not descend through it.
    const auto source_status = fs::symlink_status(source, ec);
    if (ec) break;
    const auto target_status = fs::symlink_status(target, ec);
    // A missing target is the usual case and can leave an error in ec. Without this reset the loop
    // condition would end the listing after the first new file.
    ec.clear();
    if (fs::is_directory(source_status) && fs::is_directory(target_status)) {
      if (auto status = merge_into(source, target, tokens_last); !status) return status;
      continue;
    }
    // Two folders were merged above, so here a file would have to replace a folder, which is
    // refused.
    if (fs::is_directory(target_status)) return fail("{} is in the way", shown(target));
    // Matters only in folders that are being merged. A folder missing from the target is renamed
    // whole, and its tokens.txt arrives together with the other files in that one step.
    if (!fs::is_directory(source_status) && source.filename() == kTokensFileName) {
      tokens_last.emplace_back(source, target);
      continue;
    }
    fs::rename(source, target, ec);
    if (ec) return fail("cannot move {} into place: {}", shown(target), ec.message());
  }
  // Reports both a failed step of the listing and the break above for a source that could not be
  // examined.
  if (ec) return fail("cannot list {}: {}", shown(from), ec.message());
  return {};
}

// The second pass starts only after merge_into has succeeded. If that fails, the collected
// tokens.txt files are not moved.
Status move_into_place(const fs::path& staging, const fs::path& root) {
  std::vector<std::pair<fs::path, fs::path>> tokens_last;
  if (auto status = merge_into(staging, root, tokens_last); !status) return status;
  for (const auto& [source, target] : tokens_last) {
    std::error_code ec;
    fs::rename(source, target, ec);
    if (ec) return fail("cannot move {} into place: {}", shown(target), ec.message());
  }
  return {};
}

// Removes staging folders left behind by an unpacking that was killed.
void remove_stale_staging(const fs::path& root, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the extra test is needed to leave a link with this prefix
    // alone. Failures are ignored, as a leftover folder does not stop a new unpacking.
    if (it->path().filename().string().starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Reads the archive from start to end and writes each entry below staging, stopping at the first
// failure. What was written by then stays there for unpack_staged to remove. The archive
// descriptor remains the caller's to close.
Unpacked unpack_into(const fs::path& archive_path, int archive_fd, const fs::path& staging) {
  FileDescriptor staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd.valid()) {
    return unpack_fail(UnpackFailure::write, "cannot open staging folder {}: {}", shown(staging), errno_text(errno));
  }

  ArchiveReader reader;
  if (reader.handle == nullptr) return unpack_fail(UnpackFailure::read, "out of memory");
  archive_read_support_filter_bzip2(reader.handle);
  archive_read_support_format_tar(reader.handle);
  if (archive_read_open_fd(reader.handle, archive_fd, kReadBlock) != ARCHIVE_OK) {
    return unpack_fail(UnpackFailure::read, "{}", archive_error(reader.handle));
  }
  // libarchive also opens a plain, uncompressed tar with only these two formats enabled, so the
  // bzip2 layer has to be checked explicitly.
  if (archive_filter_code(reader.handle, 0) != ARCHIVE_FILTER_BZIP2) {
    return unpack_fail(UnpackFailure::read, "{} is not compressed with bzip2", shown(archive_path));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(reader.handle, &entry);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the entry is still usable, so unpacking goes on. Other results mean the
    // archive cannot be read further.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unpack_fail(UnpackFailure::read_entry, "{}", archive_error(reader.handle));
    if (auto status = unpack_entry(reader.handle, entry, staging_fd.get()); !status) return status;
  }
  return {};
}

// The unpacking itself; the caller holds g_unpack_mutex.
Unpacked unpack_staged(const fs::path& archive_path, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return unpack_fail(UnpackFailure::create_root, "{}", ec.message());

  // Opened before any staging folder is made, so a missing archive fails with its own kind and
  // leaves no staging behind.
  FileDescriptor archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd.valid()) return unpack_fail(UnpackFailure::open, "{}", errno_text(errno));

  const std::string staging_prefix = "." + std::string(kModelDirName) + ".unpacking-";
  remove_stale_staging(root, staging_prefix);
  std::string staging_template = (root / (staging_prefix + "XXXXXX")).string();
  // mkdtemp replaces the X letters in the string itself, so the path is taken from it only
  // afterwards. Placing the folder inside root lets the later renames stay within one file system
  // in the usual case.
  if (::mkdtemp(staging_template.data()) == nullptr) return unpack_fail(UnpackFailure::create_root, "{}", errno_text(errno));
  const fs::path staging = staging_template;

  Unpacked status = unpack_into(archive_path, archive_fd.get(), staging);
  if (status) {
    if (auto moved = move_into_place(staging, root); !moved) status = unpack_fail(UnpackFailure::write, "{}", moved.error());
  }
  std::error_code ignored;
  // Runs after success as well as failure: merged folders stay behind in staging, emptied of their
  // files. An error here does not change the result.
  fs::remove_all(staging, ignored);
  return status;
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& root) {
  auto log = logging::get("murlin::transcription::models");
  std::lock_guard lock(g_unpack_mutex);

  const fs::path model_dir = root / kModelDirName;
  std::error_code ec;
  // Checked under the lock, so a caller that waited for another unpacking finds its result and
  // returns at once. tokens.txt stands for the whole model because it does not appear before the
  // other files.
  if (fs::exists(model_dir / kTokensFileName, ec)) {
    log->info("Sherpa model assets already exist at {}", shown(model_dir));
    return {};
  }
  log->info("Extracting Sherpa model archive: {}", shown(archive_path));

  auto unpacked = unpack_staged(archive_path, root);
  if (unpacked) return {};
  const UnpackError& error = unpacked.error();
  switch (error.kind) {
    case UnpackFailure::create_root: return fail("Failed to create model directory {}: {}", shown(root), error.detail);
    case UnpackFailure::open: return fail("Failed to open Sherpa archive {}: {}", shown(archive_path), error.detail);
    // Failures of reading, writing and refused entries share this wording; the detail tells them
    // apart.
    default: return fail("Failed to unpack Sherpa archive {}: {}", shown(archive_path), error.detail);
  }
}

// Unlike extract_archive it does not look for an existing model first, so files already there are
// replaced. The caller gets the failure kind along with the text.
std::expected<void, UnpackError> unpack_archive(const fs::path& archive_path, const fs::path& root) {
  std::lock_guard lock(g_unpack_mutex);
  return unpack_staged(archive_path, root);
}

}  // namespace transcription::models
