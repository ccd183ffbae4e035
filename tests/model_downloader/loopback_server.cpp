#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace testing_support {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  // The pattern matches any path, so the choice of route is made at request time and set() can add
  // or replace routes while the server runs.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      // The lock covers just the count and the copy. before_body may block for a long time, and
      // holding the mutex through it would block set() and hits() too.
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so requests answered with 404 count as hits as well.
      ++hits_[request.path];
      auto it = routes_.find(request.path);
      if (it == routes_.end()) {
        response.status = 404;
        return;
      }
      route = it->second;
    }
    // A redirect route has to set its own 3xx status; the default of 200 would go out together
    // with the Location header.
    response.status = route.status;
    // Shared because the content callbacks run after this handler and its local route are gone.
    const auto body = std::make_shared<std::string>(route.body);
    const std::size_t pieces = static_cast<std::size_t>(std::max(route.pieces, 1));
    // Division rounded up: 10 bytes in 3 pieces give (10 + 2) / 3 = 4, sent as 4, 4 and 2. The
    // outer max keeps the piece at 1 for an empty body, where the division gives 0.
    const std::size_t piece = std::max<std::size_t>(1, (body->size() + pieces - 1) / pieces);
    auto before = std::make_shared<std::function<void()>>(route.before_body);
    switch (route.mode) {
      case Route::Mode::whole:
        // Runs inside the handler, so the client gets not even the status line until it returns.
        if (*before) (*before)();
        response.set_content(*body, "application/octet-stream");
        break;
      case Route::Mode::redirect:
        response.set_header("Location", route.location);
        if (!route.endless) break;
        // Pieces of 64 KiB as fast as the connection takes them, until the client goes away or
        // the time is up (or the server stops); then the connection is closed.
        response.set_chunked_content_provider(
            "text/html", [this, path = request.path, until = std::chrono::steady_clock::now() + route.stall_for](
                             std::size_t, httplib::DataSink& sink) {
              static const std::string piece(64 * 1024, 'r');
              // Returning false makes httplib drop the connection. The deadline was fixed when the
              // request was handled, not at the first piece.
              if (stopping_ || std::chrono::steady_clock::now() >= until) return false;
              if (!sink.write(piece.data(), piece.size())) return false;
              // Taken after the write, so a client that reads slowly does not keep the mutex held,
              // and a failed write is not counted.
              std::lock_guard lock(mutex_);
              endless_bytes_[path] += piece.size();
              return true;
            });
        break;
      case Route::Mode::slow:
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [body, piece, gap = route.gap, before](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        // httplib passes the number of body bytes sent so far as
                                        // offset, so 0 marks the first call. The head has gone out
                                        // by then, unlike in the whole mode.
                                        if (offset == 0 && *before) (*before)();
                                        if (offset > 0) std::this_thread::sleep_for(gap);
                                        sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                        return true;
                                      });
        break;
      case Route::Mode::chunked:
        response.set_chunked_content_provider("application/octet-stream",
                                              [body, piece, gap = route.gap](std::size_t offset, httplib::DataSink& sink) {
                                                // Without a Content-Length the end has to be
                                                // signalled by done(). An empty body gets here on
                                                // the first call.
                                                if (offset >= body->size()) {
                                                  sink.done();
                                                  return true;
                                                }
                                                if (offset > 0) std::this_thread::sleep_for(gap);
                                                sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                                return true;
                                              });
        break;
      case Route::Mode::stall:
        // Announces the whole body, sends its first bytes and then nothing until the time is
        // up (or the server stops); then closes the connection.
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [this, body, sent = std::min(route.stall_after, body->size()),
                                       hold = route.stall_for](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        // The first call sends the opening bytes; the next comes
                                        // with offset == sent and falls through to the wait. With
                                        // stall_after 0 the wait starts right after the head.
                                        if (offset < sent) return sink.write(body->data() + offset, sent - offset);
                                        const auto until = std::chrono::steady_clock::now() + hold;
                                        while (!stopping_ && std::chrono::steady_clock::now() < until) {
                                          // Short sleeps let the loop notice stopping_ within
                                          // about 20 ms instead of after the full hold.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                        }
                                        return false;
                                      });
        break;
      case Route::Mode::trickle:
        // Announces the whole body and sends it a byte at a time, one every `gap`, until the
        // time is up (or the server stops); then closes the connection.
        response.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, gap = route.gap, hold = route.stall_for,
             until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>()](
                std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The time starts at the first call. The deadline sits behind a shared pointer
              // because the lambda cannot change its own captures.
              if (!*until) *until = std::chrono::steady_clock::now() + hold;
              if (offset > 0) std::this_thread::sleep_for(gap);
              // Checked after the pause: with a gap of 10 ms and a hold of 100 ms, at most 10
              // bytes go out.
              if (stopping_ || std::chrono::steady_clock::now() >= **until) return false;
              return sink.write(body->data() + offset, 1);
            });
        break;
      case Route::Mode::cut_off:
        // Announces the whole body, sends half of it and closes the connection.
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        // The second call comes with offset at half the body, so a
                                        // 10-byte body ends after 5 bytes although 10 were
                                        // announced.
                                        if (offset > 0) return false;
                                        sink.write(body->data(), body->size() / 2);
                                        return true;
                                      });
        break;
    }
  });
  // Binding happens here and not on the thread, so port_ is known before url() can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until then, stop() would not reach the listening thread.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  // Set before stop() so that stalled callbacks return; otherwise the join would last until their
  // stall_for ran out. A route still held in before_body has to be released first, as the flag
  // does not reach it.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

void LoopbackServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

int LoopbackServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::uint64_t LoopbackServer::endless_bytes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = endless_bytes_.find(path);
  return it == endless_bytes_.end() ? 0 : it->second;
}

}  // namespace testing_support

namespace testing_support {
namespace {

// A TCP socket listening on 127.0.0.1 at a free port, and that port.
std::pair<int, int> listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

ProxyListener::ProxyListener() {
  std::tie(fd_, port_) = listen_on_loopback(16);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{fd_, POLLIN, 0};
      // Waiting 20 ms at a time keeps the loop checking stopping_; a plain accept could block the
      // destructor's join for good.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[1024];
      // The first line may arrive in several parts. Reading ends at its CRLF, when the client
      // closes, or after two seconds of silence.
      while (head.find("\r\n") == std::string::npos) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        // Without a CRLF, find gives npos and substr keeps whatever arrived, even an empty string.
        // Recording comes before the answer, so a client that has seen the 502 finds its request
        // in requests().
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });
}

ProxyListener::~ProxyListener() {
  stopping_ = true;
  // Joined before fd_ is closed, so the thread cannot poll a descriptor number that has been given
  // to something else.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string ProxyListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ProxyListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FullListener::FullListener() {
  // A backlog of 0 holds one connection; the filler takes it and is never accepted.
  std::tie(fd_, port_) = listen_on_loopback(0);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // The kernel completes this handshake without an accept, so the blocking connect returns and its
  // connection stays in the queue.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when a constructor throws, so both sockets are closed here.
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
    throw std::runtime_error("cannot fill the listener's queue");
  }
}

FullListener::~FullListener() {
  ::close(filler_);
  ::close(fd_);
}

std::string FullListener::url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

}  // namespace testing_support
