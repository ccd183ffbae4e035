#include "loopback_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace testing_support {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++hits_[request.path];
      auto it = routes_.find(request.path);
      if (it == routes_.end()) {
        response.status = 404;
        return;
      }
      route = it->second;
    }
    response.status = route.status;
    const auto body = std::make_shared<std::string>(route.body);
    const std::size_t pieces = static_cast<std::size_t>(std::max(route.pieces, 1));
    const std::size_t piece = std::max<std::size_t>(1, (body->size() + pieces - 1) / pieces);
    auto before = std::make_shared<std::function<void()>>(route.before_body);
    switch (route.mode) {
      case Route::Mode::whole:
        if (*before) (*before)();
        response.set_content(*body, "application/octet-stream");
        break;
      case Route::Mode::redirect:
        response.set_header("Location", route.location);
        break;
      case Route::Mode::slow:
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [body, piece, gap = route.gap, before](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        if (offset == 0 && *before) (*before)();
                                        if (offset > 0) std::this_thread::sleep_for(gap);
                                        sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                        return true;
                                      });
        break;
      case Route::Mode::chunked:
        response.set_chunked_content_provider("application/octet-stream",
                                              [body, piece, gap = route.gap](std::size_t offset, httplib::DataSink& sink) {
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
                                        if (offset < sent) return sink.write(body->data() + offset, sent - offset);
                                        const auto until = std::chrono::steady_clock::now() + hold;
                                        while (!stopping_ && std::chrono::steady_clock::now() < until) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                        }
                                        return false;
                                      });
        break;
      case Route::Mode::cut_off:
        // Announces the whole body, sends half of it and closes the connection.
        response.set_content_provider(body->size(), "application/octet-stream",
                                      [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        if (offset > 0) return false;
                                        sink.write(body->data(), body->size() / 2);
                                        return true;
                                      });
        break;
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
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

}  // namespace testing_support
