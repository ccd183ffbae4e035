#pragma once
// One running instance per user. The first launch holds an exclusive lock for its whole life
// and listens on a Unix socket; a later launch connects, hands over its arguments and working
// folder, and exits. Both files live in a private folder:
//   $XDG_RUNTIME_DIR/<app id>/    (else /tmp/<app id>-<uid>/), mode 0700, owned by the user;
// a folder that is a symbolic link, belongs to someone else or that others can enter is refused.
// Connections from other users are refused (SO_PEERCRED). No display or bus is needed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_folder;
};

class SingleInstance {
 public:
  enum class Role {
    primary,      // this process is the running instance and listens for later launches
    handed_over,  // a running instance took this launch over: exit now with status 0
    unguarded,    // the hand-over failed in another way: run without listening
  };

  // Claims the instance for `app_id`, or hands this launch over to the running one.
  static std::unique_ptr<SingleInstance> claim(std::string_view app_id, std::vector<std::string> args,
                                               std::string working_folder);
  // Stops listening, removes the socket and releases the lock (primary only).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Why the role is `unguarded` (empty otherwise).
  const std::string& problem() const { return problem_; }

  // Primary only: calls `on_launch` on a listener thread for every later launch.
  void listen(std::function<void(SecondLaunch)> on_launch);
  // Same as the destructor, earlier.
  void release();

  // The private folder for `app_id` (created when missing), or why it cannot be used.
  static Result<std::filesystem::path> private_folder(std::string_view app_id);
  // Creates `folder` (mode 0700) when missing and checks it as the private folder is checked:
  // a real folder, not a link, owned by this user, closed to others.
  static Status ensure_private_folder(const std::filesystem::path& folder);

 private:
  SingleInstance() = default;
  struct Listener;

  Role role_ = Role::unguarded;
  std::string problem_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace platform
