#pragma once
// A small blocking HTTP GET over libcurl for the model downloads: TLS verification on, no
// content decoding. The body is handed over chunk by chunk.
//
// Transport rule (check_transport): https always; plain http only to this computer (a loopback
// address); file:// only for the manifest shipped with the application. Redirects are followed
// one by one, each checked by the same rule, never to file:// and never from https back to http.
// A redirect is followed as soon as its head has arrived: its own body is never read.
// https requests honour the proxy environment variables as libcurl does; plain http (to this
// computer) never goes through a proxy, so no other machine sees what is fetched there.
// A transfer ends with an error when it cannot connect in time, receives nothing for a while,
// or receives too little for a longer while (TransferLimits).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace model_downloader {

// The user agent of every request.
inline constexpr const char* kUserAgent = "Quenby/0.1.0";
// Redirects followed at most per request.
inline constexpr int kMaxRedirects = 10;

// The standard reason phrase of an HTTP status code, or nothing.
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// Which URL schemes a request may start with: `web` is https (or http to a loopback address);
// `web_or_file` also allows file://. Redirects are always `web`.
enum class Schemes { web, web_or_file };

// Nothing when `url` may be fetched, else why not. `after_https`: the URL is a redirect's target
// in a chain that has been on https, so only https is allowed.
Status check_transport(std::string_view url, Schemes schemes, bool after_https = false);

// The lowest average rate a transfer may keep up for a whole window once connected.
struct RateFloor {
  std::uint64_t bytes_per_second = 1024;
  std::chrono::milliseconds window = std::chrono::seconds(60);
};

// The limits of one request; each hop of a redirect starts them again, except `total`.
struct TransferLimits {
  // To connect to the server: name lookup, TCP and TLS handshakes (and a proxy's tunnel).
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Once connected, with nothing received: the transfer has stalled.
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  // Once connected, fewer body bytes over the last window than the floor allows: the transfer
  // is too slow (a server that trickles a byte now and then never stalls).
  RateFloor floor;
  // The whole request; none: no limit.
  std::optional<std::chrono::milliseconds> total;
};

struct ResponseHead {
  long status = 0;                               // 200 for a file:// URL that could be read
  std::optional<std::uint64_t> content_length;   // none when the response has none
};

// What the caller does with the response: `on_head` sees the final response's status before
// any of its body (false stops the transfer); `on_chunk` gets each piece of the body in order
// (false stops the transfer).
struct ResponseHandler {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(const char* data, std::size_t size)> on_chunk;
};

enum class GetOutcome {
  complete,         // the whole body arrived
  stopped,          // a handler returned false
  no_response,      // no response arrived (refused URL, connection, TLS, protocol, redirect, ...)
  stream_failed,    // the response began but its body broke off
};

struct GetResult {
  GetOutcome outcome = GetOutcome::no_response;
  std::string error;       // the description for no_response and stream_failed
  bool timed_out = false;  // a limit of TransferLimits ended the transfer
};

// Sends one GET and streams the answer through `handler`. Blocks until the transfer ends.
GetResult http_get(const std::string& url, Schemes schemes, const ResponseHandler& handler, const TransferLimits& limits = {});

}  // namespace model_downloader
