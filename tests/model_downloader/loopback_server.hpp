#pragma once
// An HTTP server on 127.0.0.1 (a free port) for the download tests, with routes that answer
// whole, chunked (no Content-Length), slowly, cut off mid-body, held until released, stalled
// (the head and a few bytes, then nothing), trickling (a byte now and then), or with a
// redirect (whose own body may have no end). Beside it, two bare listeners: one that stands in for a proxy, and one that no
// connection gets through to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

struct Route {
  enum class Mode { whole, chunked, slow, cut_off, redirect, stall, trickle };
  Mode mode = Mode::whole;
  int status = 200;
  std::string body;
  std::string location;                              // redirect
  bool endless = false;                              // redirect: a chunked body without end follows the head
  int pieces = 1;                                    // slow, chunked: body sent in this many pieces
  std::chrono::milliseconds gap{0};                  // slow, chunked, trickle: pause before each piece after the first
  std::function<void()> before_body;                 // runs before the first byte of the body
  std::size_t stall_after = 0;                       // stall: bytes sent before nothing more comes
  std::chrono::milliseconds stall_for{20000};        // stall, trickle, endless: then the connection is closed
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "") const;
  void set(const std::string& path, Route route);
  // Requests received for the path so far.
  int hits(const std::string& path) const;
  // Bytes of endless bodies handed to the connections of the path so far.
  std::uint64_t endless_bytes(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stopping_{false};  // ends every stall at once
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::uint64_t> endless_bytes_;
};

// A listener on 127.0.0.1 that stands in for a proxy: it records the first line of every
// connection (as "CONNECT example.org:443 HTTP/1.1" or "GET http://... HTTP/1.1") and answers
// 502 Bad Gateway.
class ProxyListener {
 public:
  ProxyListener();
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<std::string> requests() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A listener on 127.0.0.1 whose queue of connections is full and never accepted: the kernel
// drops every new connection's first packet, so connecting to it takes until the client gives
// up.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A gate a route can wait at until the test opens it.
class Gate {
 public:
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // The first caller waits until open(); later ones pass at once.
  void enter_and_wait() {
    std::unique_lock lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace testing_support
