#pragma once
// Makes file modes bind the calling thread as they bind any user, root included: for the
// object's lifetime the thread works without the capabilities that let root read, write and
// search any file (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as after `setpriv` drops them. So a
// test of a file without write (or read) permission runs the same as root (how CI runs) and as
// a normal user. Capabilities belong to each thread: the rest of the process keeps its own, and
// the thread gets its capabilities back when the object goes away. For a user without these
// capabilities it changes nothing.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

class FileModesBind {
 public:
  FileModesBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FileModesBind() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  FileModesBind(const FileModesBind&) = delete;
  FileModesBind& operator=(const FileModesBind&) = delete;

  // Whether the thread works without those capabilities now.
  bool bound() const {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct now[2]{};
    if (::syscall(SYS_capget, &header, now) != 0) return false;
    return (now[0].effective & ((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH))) == 0;
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace testing_support
