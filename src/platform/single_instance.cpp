/*
 * Keeps one primary process per user and application id and passes the arguments and working
 * folder of later launches to it. They meet in a private folder with a socket and a lock file:
 * `claim` first tries to reach a listener on the socket, and only when there is none tries for the
 * lock, whose holder binds the socket and becomes primary. `listen` then starts a thread that
 * receives launches and calls the handler on that thread. `release` ends the thread first, then
 * closes the socket, and gives up the lock last.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
// One MiB. Tested before each read of up to 4096 bytes, so a message can pass it by at most 4095.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a launch waits for another one that holds the lock but does not listen yet: about 250
// tries, 20 ms apart.
constexpr auto kClaimPatience = std::chrono::seconds(5);
// Limits each single wait, not a whole transfer; a peer that keeps making progress may take
// longer.
constexpr int kIoTimeoutMs = 2000;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// Makes (or checks) a private folder: a real directory owned by us, no access for others.
Status SingleInstance::ensure_private_folder(const std::filesystem::path& folder) {
  // An existing entry is not yet a success: the checks below decide whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Unable to create {}: {}", folder.string(), errno_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the folder test even if it points to a
  // folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail("Unable to inspect {}: {}", folder.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.string());
  if (st.st_uid != ::getuid()) return fail("{} belongs to another user", folder.string());
  // The mask covers the group and other bits: 0700 passes, while 0750 leaves 0050 and is refused.
  if ((st.st_mode & 0077) != 0) return fail("{} is open to other users", folder.string());
  return {};
}

namespace {

bool fits_socket_path(const std::filesystem::path& path) {
  // Strictly less, to leave room for the closing zero: with Linux's 108 bytes a path may have 107.
  return path.string().size() < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the closing zero too. The path must have passed `fits_socket_path`, which
  // `private_folder` checks for this same socket name.
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records the peer's user, so the peer cannot state it itself. A failed query counts
  // as "not us".
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// True also when the peer hung up, since poll reports that unasked; the next send or recv then
// finds out. An interrupted wait starts again with the full time.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
    // process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only `no_listener` lets `claim` go on to the lock; the other two end it.
enum class HandOver { done, no_listener, failed };

HandOver try_hand_over(const std::filesystem::path& socket_path, const std::string& message, std::string& why) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = fmt::format("Unable to create socket: {}", errno_text(errno));
    return HandOver::failed;
  }
  sockaddr_un addr = socket_address(socket_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may change errno.
    int err = errno;
    ::close(fd);
    // Either there is no socket file, or there is one that nobody listens on, as a process that
    // died leaves behind.
    if (err == ENOENT || err == ECONNREFUSED) return HandOver::no_listener;
    why = fmt::format("Unable to reach the running instance: {}", errno_text(err));
    return HandOver::failed;
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    why = "The instance socket belongs to another user";
    return HandOver::failed;
  }
  // The shutdown marks the end of the message. Without it the listener would keep waiting for more
  // until its timeout.
  bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  // Only holds this process back until the launch was read. The content is not looked at, and no
  // answer within two seconds still counts as done.
  if (sent && wait_fd(fd, POLLIN, kIoTimeoutMs)) {
    char ack[8];
    [[maybe_unused]] auto ignored = ::recv(fd, ack, sizeof ack, 0);
  }
  ::close(fd);
  if (!sent) {
    why = "Unable to send the launch to the running instance";
    return HandOver::failed;
  }
  return HandOver::done;
}

}  // namespace

// The thread and the pipe that stops it: a byte written to `wake_write` ends the thread's endless
// poll.
struct SingleInstance::Listener {
  int wake_read = -1;
  int wake_write = -1;
  std::thread thread;
};

Result<std::filesystem::path> SingleInstance::private_folder(std::string_view app_id) {
  std::filesystem::path folder;
  // Only an absolute path is used; an unset, empty or relative value falls back to /tmp.
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir == '/') {
    folder = std::filesystem::path(runtime_dir) / std::string(app_id);
  } else {
    // /tmp is shared, so the user id keeps users apart: id "app" for user 1000 gives
    // /tmp/app-1000.
    folder = std::filesystem::path("/tmp") / fmt::format("{}-{}", app_id, ::getuid());
  }
  if (!fits_socket_path(folder / kSocketName)) return fail("The instance socket path under {} is too long", folder.string());
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

// The result is never null: it is primary, has handed over, or carries the problem text. A primary
// keeps the lock descriptor open until `release`.
std::unique_ptr<SingleInstance> SingleInstance::claim(std::string_view app_id, std::vector<std::string> args,
                                                      std::string working_folder) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  auto folder = private_folder(app_id);
  if (!folder) {
    self->problem_ = folder.error();
    return self;
  }
  const auto socket_path = *folder / kSocketName;
  const auto lock_path = *folder / kLockName;
  nlohmann::json launch = {{"args", args}, {"cwd", working_folder}};
  // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; they are
  // replaced instead.
  const std::string message = launch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Only the lock on this file counts. Its content is not used, and the file stays in place after
  // `release`.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) {
    self->problem_ = fmt::format("Unable to open {}: {}", lock_path.string(), errno_text(errno));
    return self;
  }

  const auto deadline = Clock::now() + kClaimPatience;
  // Both steps are repeated in each round. When two launches start together, one gets the lock;
  // the other finds no listener, fails to lock, sleeps 20 ms and then reaches the new socket.
  for (;;) {
    std::string why;
    switch (try_hand_over(socket_path, message, why)) {
      case HandOver::done: self->role_ = Role::handed_over; return self;
      case HandOver::failed: self->problem_ = why; return self;
      case HandOver::no_listener: break;
    }
    // This break leaves the loop, while the one in the switch only leaves the switch. The lock
    // does not block, so the hand-over is tried again and the deadline holds. The kernel drops it
    // when its holder dies, so a crash does not shut out later launches.
    if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      self->problem_ = fmt::format("Unable to lock {}: {}", lock_path.string(), errno_text(errno));
      return self;
    }
    // Another launch holds the lock and is about to listen.
    if (Clock::now() > deadline) {
      self->problem_ = "The running instance does not answer";
      return self;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // We hold the lock: whatever socket is there was left by an instance that is gone.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socket_address(socket_path);
  // bind refuses a path that exists, hence the unlink above. From listen on, the kernel queues
  // launches that connect before our thread runs.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    self->problem_ = fmt::format("Unable to listen on {}: {}", socket_path.string(), errno_text(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(socket_path.c_str());
    ::close(self->lock_fd_);
    self->lock_fd_ = -1;
    return self;
  }
  self->listen_fd_ = fd;
  self->socket_path_ = socket_path;
  self->role_ = Role::primary;
  return self;
}

void SingleInstance::listen(std::function<void(SecondLaunch)> on_launch) {
  // Does nothing for a process that is not primary, or on a second call.
  if (role_ != Role::primary || listener_) return;
  auto listener = std::make_unique<Listener>();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    logging::get("murlin")->warn("Unable to listen for later launches: {}", errno_text(errno));
    return;
  }
  listener->wake_read = pipe_fds[0];
  listener->wake_write = pipe_fds[1];
  // The thread gets copies of the descriptors, not `this`. They stay valid because `release` joins
  // the thread before closing them.
  const int listen_fd = listen_fd_;
  const int wake_fd = listener->wake_read;
  listener->thread = std::thread([listen_fd, wake_fd, on_launch = std::move(on_launch)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested first, so a stop wins over a launch that is waiting at the same moment.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (!peer_is_us(client)) {
        ::close(client);
        continue;
      }
      std::string message;
      char buffer[4096];
      // Reads until the sender's shutdown gives 0 bytes, the size limit is reached or two seconds
      // pass in silence. Clients are served one after another.
      while (message.size() < kMaxMessage && wait_fd(client, POLLIN, kIoTimeoutMs)) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
      }
      // Sent before the handler runs, so the other process does not wait for it.
      write_all(client, "ok\n");
      ::close(client);
      SecondLaunch launch;
      auto parsed = nlohmann::json::parse(message, nullptr, false);
      // A message that is not a JSON object still reaches the handler, with a launch left at its
      // defaults.
      if (parsed.is_object()) {
        if (auto it = parsed.find("args"); it != parsed.end() && it->is_array())
          for (const auto& a : *it)
            if (a.is_string()) launch.args.push_back(a.get<std::string>());
        if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) launch.working_folder = it->get<std::string>();
      }
      // An exception that leaves a thread's function ends the whole process; here it is logged and
      // the loop goes on.
      try {
        on_launch(std::move(launch));
      } catch (const std::exception& e) {
        logging::get("murlin")->error("Second-launch handler failed: {}", e.what());
      }
    }
  });
  listener_ = std::move(listener);
}

// May be called again, as each part is reset once it is closed. It waits for a running handler to
// finish, so the handler must not call it: a thread cannot join itself.
void SingleInstance::release() {
  if (listener_) {
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(listener_->wake_write, &byte, 1);
    if (listener_->thread.joinable()) listener_->thread.join();
    ::close(listener_->wake_read);
    ::close(listener_->wake_write);
    listener_.reset();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());  // before the lock goes, so a new instance's socket is never removed
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace platform
