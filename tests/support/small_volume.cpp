/*
 * Mounts a size-limited tmpfs over a folder, directly when the process has the privilege,
 * otherwise after moving the process into its own user and mount namespace. The constructor
 * settles the outcome once, as either mounted_ or a text in skip_reason_. Later size changes are
 * remounts of the same folder, with the new size worked out from statvfs figures, and the
 * destructor unmounts. Sizes are rounded up to whole pages before they reach the kernel.
 */
#include "support/small_volume.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace testing_support {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::uint64_t whole_pages(std::uint64_t bytes) {
  const std::uint64_t page = page_size();
  // With 4096-byte pages, 1 becomes 4096, 4096 stays as it is and 0 stays 0.
  return (bytes + page - 1) / page * page;
}

int mount_tmpfs(const std::filesystem::path& folder, std::uint64_t bytes, unsigned long extra_flags) {
  // A remount arrives with MS_REMOUNT in extra_flags and passes the size alone.
  const std::string options = "size=" + std::to_string(whole_pages(bytes)) + (extra_flags == 0 ? ",mode=0700" : "");
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | extra_flags, options.c_str());
}

bool write_proc_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  // An unreadable status file gives 0, which the caller's test for exactly one thread also
  // refuses.
  return 0;
}

// Enters a user namespace (this user as its root) with a mount namespace of its own; the
// empty string on success, else why not.
std::string enter_own_namespace() {
  // The kernel refuses CLONE_NEWUSER to a multi-threaded process; checking first gives a clearer
  // reason than its EINVAL.
  if (thread_count() != 1) return "the process already runs several threads, so it cannot enter a user namespace";
  // Both ids are read before unshare, because inside the new namespace they show as the overflow
  // id until the maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare: " + errno_text(errno);
  // Without privilege, gid_map can be written only after setgroups is denied, hence the order. A
  // map line holds the inside id, the outside id and a count: "0 1000 1" makes user 1000 root
  // inside and maps nobody else.
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "cannot map the user into the new namespace: " + errno_text(errno);
  // Mounts made from now on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate: " + errno_text(errno);
  return {};
}

}  // namespace

SmallVolume::SmallVolume(std::filesystem::path folder, std::uint64_t bytes) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    skip_reason_ = "cannot create " + folder_.string() + ": " + ec.message();
    return;
  }
  if (mount_tmpfs(folder_, bytes, 0) == 0) {
    mounted_ = true;
    return;
  }
  std::string why = "mount: " + errno_text(errno);
  // Only EPERM leads to the namespace attempt; other mount errors go straight into skip_reason_.
  if (errno == EPERM) {
    if (std::string entered = enter_own_namespace(); !entered.empty()) {
      why += "; " + entered;
    } else if (mount_tmpfs(folder_, bytes, 0) == 0) {
      mounted_ = true;
      return;
    } else {
      why += "; in a user namespace: " + errno_text(errno);
    }
  }
  skip_reason_ = "cannot mount a small tmpfs here (" + why + "); needs root, CAP_SYS_ADMIN or unprivileged user namespaces";
}

SmallVolume::~SmallVolume() {
  // MNT_DETACH takes the mount off the folder at once, even while a file on it is still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallVolume::resize(std::uint64_t bytes) {
  if (bytes == 0) {  // tmpfs reads size 0 as "no limit"
    // Set by hand so that callers can read errno here as they do after a refusal by the kernel.
    errno = EINVAL;
    return false;
  }
  return mount_tmpfs(folder_, bytes, MS_REMOUNT) == 0;
}

bool SmallVolume::leave_free(std::uint64_t bytes) {
  struct statvfs now {};
  if (::statvfs(folder_.c_str(), &now) != 0) return false;
  // With ten 4096-byte pages in use, leave_free(0) resizes to 40960 and leave_free(5000) to 49152.
  // A sum of zero is refused by resize.
  const std::uint64_t used = static_cast<std::uint64_t>(now.f_blocks - now.f_bfree) * now.f_frsize;
  return resize(used + whole_pages(bytes));
}

std::uint64_t SmallVolume::free_bytes() const {
  struct statvfs now {};
  if (::statvfs(folder_.c_str(), &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.f_bavail) * now.f_frsize;
}

}  // namespace testing_support
