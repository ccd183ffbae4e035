#pragma once
// A small blocking HTTP GET over libcurl for the model downloads: redirects followed (http and
// https only), TLS verification on, the proxy environment variables honoured as libcurl does,
// no content decoding, no time-out of our own. The body is handed over chunk by chunk.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace model_downloader {

// The user agent of every request.
inline constexpr const char* kUserAgent = "Quenby/0.1.0";

// The standard reason phrase of an HTTP status code, or nothing.
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// Which URL schemes a request may start with. Redirects are always http or https.
enum class Schemes { web, web_or_file };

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
  no_response,      // no response arrived (connection, TLS, protocol, redirect refused, ...)
  stream_failed,    // the response began but its body broke off
};

struct GetResult {
  GetOutcome outcome = GetOutcome::no_response;
  std::string error;  // libcurl's description for no_response and stream_failed
};

// Sends one GET and streams the answer through `handler`. Blocks until the transfer ends.
GetResult http_get(const std::string& url, Schemes schemes, const ResponseHandler& handler);

}  // namespace model_downloader
