#pragma once
// A small tmpfs mounted on a folder for the object's lifetime, so a test can run the disk out of
// space on purpose:
//
//   testing_support::SmallVolume volume(dir / "data", 256 * 1024);
//   if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
//   ... write the files the test starts from ...
//   volume.leave_free(0);               // the next write needing a new page fails (ENOSPC)
//   ... the write under test ...
//   volume.leave_free(1024 * 1024);     // room again
//
// Mounting needs root or CAP_SYS_ADMIN. Without them, a process that is still single-threaded
// enters a user and mount namespace of its own (unprivileged user namespaces) and mounts there;
// it stays in that namespace afterwards, as root mapped onto the real user. When neither
// works, mounted() is false and skip_reason() says why.
#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallVolume {
 public:
  // Mounts a tmpfs of `bytes` (whole pages) on `folder`, creating the folder when missing.
  SmallVolume(std::filesystem::path folder, std::uint64_t bytes);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& path() const { return folder_; }

  // Resizes the volume, keeping its files; false (errno kept) when the kernel refuses, as it
  // does below the space in use.
  bool resize(std::uint64_t bytes);
  // Shrinks or grows the volume so that `bytes` (rounded up to whole pages) stay free beyond
  // what its files use now. No filler file: listings of the volume show only the test's files.
  bool leave_free(std::uint64_t bytes);
  // Bytes free for new data now.
  std::uint64_t free_bytes() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace testing_support
