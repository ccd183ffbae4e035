#include "model_downloader/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/result.hpp"

namespace model_downloader {
namespace {

// Bytes libcurl hands over per body chunk at most.
constexpr long kChunkBytes = 256 * 1024;
// The rate floor's window is measured in steps of a 60th of it.
constexpr int kFloorSteps = 60;

// libcurl is loaded with the first download rather than at every start: with the TLS, LDAP,
// SSH and RTMP libraries it pulls in, it is a dozen shared libraries that each start would
// otherwise map and relocate before main(). "libcurl.so.4" has been its name since 7.16.
#define MURLIN_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(easy_init)                   \
  X(easy_cleanup)                \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_perform)                \
  X(easy_strerror)               \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_set)                     \
  X(url_get)                     \
  X(free)

struct Curl {
#define MURLIN_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  MURLIN_CURL_FUNCTIONS(MURLIN_CURL_MEMBER)
#undef MURLIN_CURL_MEMBER
};

Result<Curl> load_curl() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // never closed
  if (library == nullptr) return fail("could not load the HTTP client: {}", dlerror());
  Curl curl;
#define MURLIN_CURL_LOOKUP(name)                                                       \
  curl.name = reinterpret_cast<decltype(curl.name)>(dlsym(library, "curl_" #name));   \
  if (curl.name == nullptr) return fail("could not load the HTTP client: libcurl.so.4 has no curl_" #name);
  MURLIN_CURL_FUNCTIONS(MURLIN_CURL_LOOKUP)
#undef MURLIN_CURL_LOOKUP
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

// Loaded and initialised once per process; every call answers the same table or error.
Result<const Curl*> curl_library() {
  static std::once_flag once;
  static Result<Curl> loaded = fail("not loaded");
  std::call_once(once, [] { loaded = load_curl(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

struct CurlDeleter {
  const Curl* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A header's value as libcurl reads it: from the first character that is not white space up
// to the line's end, without trailing white space.
std::string header_value(std::string_view rest) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = rest.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  rest.remove_prefix(first);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  const auto last = rest.find_last_not_of(kSpace);
  return std::string(rest.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// A URL's scheme and host as libcurl itself reads them (lower-case; an IPv6 host in brackets).
struct UrlParts {
  std::string scheme;
  std::string host;
};

Result<UrlParts> url_parts(const Curl& curl, std::string_view url) {
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> handle(curl.url(), curl.url_cleanup);
  if (!handle) return fail("could not read the URL");
  const std::string text(url);
  if (curl.url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return fail("not a valid URL");
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (curl.url_get(handle.get(), part, &value, 0) == CURLUE_OK && value != nullptr) *out = lower(value);
    curl.free(value);
  }
  return parts;
}

// 127.0.0.0/8, ::1 and the name localhost (which libcurl resolves to those itself).
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string rate_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second % 1024 == 0) return fmt::format("{} KiB/s", bytes_per_second / 1024);
  return fmt::format("{} B/s", bytes_per_second);
}

struct Transfer {
  using Clock = std::chrono::steady_clock;

  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  const ResponseHandler* handler = nullptr;
  std::chrono::milliseconds stall{0};
  RateFloor floor;
  bool head_seen = false;
  bool stopped = false;
  bool stalled = false;
  bool too_slow = false;
  // Per response: a Location header was seen, and the first one with a value (libcurl's choice).
  bool has_location = false;
  std::optional<std::string> location;
  // Per request: its answer is a redirect to follow. The request ends with the redirect's head:
  // its own body is never read (a server may send one without end).
  bool redirecting = false;
  // Per request: the connection is up (TLS and a proxy's tunnel included) and the request goes out.
  bool connected = false;
  curl_off_t last_received = 0;
  Clock::time_point last_activity = Clock::now();
  // Body bytes received by a moment, oldest first, from the connection on: a sample at least a
  // step after the one before.
  std::deque<std::pair<Clock::time_point, curl_off_t>> received_by;

  // A new request (the first, or a redirect's).
  void begin_request() {
    redirecting = false;
    has_location = false;
    location.reset();
    connected = false;
    last_received = 0;
    received_by.clear();
  }

  // The request is about to be sent: from now on the stall limit and the rate floor apply.
  void on_connected() {
    connected = true;
    last_activity = Clock::now();
    received_by.emplace_back(last_activity, last_received);
  }

  // Whether the body bytes of the last whole window (or a step more) stay under the floor.
  bool below_floor(Clock::time_point now, curl_off_t received) {
    const auto step = std::max(floor.window / kFloorSteps, std::chrono::milliseconds(1));
    if (now - received_by.back().first >= step) received_by.emplace_back(now, received);
    // The window starts at the newest sample at least a window old.
    while (received_by.size() > 1 && now - received_by[1].first >= floor.window) received_by.pop_front();
    const auto [since, received_then] = received_by.front();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
    if (elapsed < floor.window) return false;
    const auto bytes = static_cast<std::uint64_t>(received - received_then);
    return bytes * 1000 < floor.bytes_per_second * static_cast<std::uint64_t>(elapsed.count());
  }

  // Hands the final response's head to the caller once.
  bool deliver_head() {
    head_seen = true;
    ResponseHead head;
    long code = 0;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    head.status = code == 0 ? 200 : code;  // a file:// URL has no status
    curl_off_t length = -1;
    if (curl->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (!handler->on_head(head)) stopped = true;
    return !stopped;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  t->last_activity = Transfer::Clock::now();
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    t->has_location = false;
    t->location.reset();
  } else if (starts_with_ignoring_case(line, "location:")) {
    t->has_location = true;
    if (!t->location) {
      if (std::string value = header_value(line.substr(std::strlen("location:"))); !value.empty()) t->location = std::move(value);
    }
  } else if ((line == "\r\n" || line == "\n") && !t->head_seen) {
    long code = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    if (code >= 300 && code < 400 && t->has_location) {
      t->redirecting = true;
      return 0;  // ends the request before the redirect's body
    }
    if (!interim && !t->deliver_head()) return 0;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->head_seen && !t->deliver_head()) return 0;
  if (!t->handler->on_chunk(data, bytes)) {
    t->stopped = true;
    return 0;
  }
  return bytes;
}

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->on_connected();
  return CURL_PREREQFUNC_OK;
}

// Called by libcurl while the request runs (about once a second when nothing arrives), from
// the first step of connecting on. Once connected, it ends the transfer when nothing was
// received for the stall limit, or too little over the rate floor's window. Before that, only
// the connect limit applies: a slow connect is reported as such.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->connected) return 0;
  const auto now = Transfer::Clock::now();
  if (received != t->last_received) {
    t->last_received = received;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->stall) {
    t->stalled = true;
    return 1;
  }
  if (t->below_floor(now, received)) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

namespace {

// The scheme of a URL that the transport rule allows, else why not.
Result<std::string> allowed_scheme(const Curl& curl, std::string_view url, Schemes schemes, bool after_https) {
  auto parts = url_parts(curl, url);
  if (!parts) return fail("refused {}: {}", url, parts.error());
  if (parts->scheme == "https") return parts->scheme;
  if (after_https) return fail("refused redirect from https to {}: a transfer that began on https stays on https", url);
  if (parts->scheme == "file" && schemes == Schemes::web_or_file) return parts->scheme;
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return parts->scheme;
  return fail("refused {}: only https is allowed (plain http only to this computer)", url);
}

// The URL a redirect's Location leads to, read against the URL of the request as libcurl reads
// it; a Location that cannot be read so stays as it is (and the transport rule refuses it).
std::string redirect_target(const Curl& curl, const std::string& request_url, const std::string& location) {
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> handle(curl.url(), curl.url_cleanup);
  if (!handle || curl.url_set(handle.get(), CURLUPART_URL, request_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl.url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return location;
  }
  char* resolved = nullptr;
  if (curl.url_get(handle.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || resolved == nullptr) return location;
  std::string out = resolved;
  curl.free(resolved);
  return out;
}

}  // namespace

Status check_transport(std::string_view url, Schemes schemes, bool after_https) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  if (auto scheme = allowed_scheme(**loaded, url, schemes, after_https); !scheme) return std::unexpected(scheme.error());
  return {};
}

GetResult http_get(const std::string& url, Schemes schemes, const ResponseHandler& handler, const TransferLimits& limits) {
  auto loaded = curl_library();
  if (!loaded) return {GetOutcome::no_response, loaded.error()};
  const Curl& curl = **loaded;
  auto scheme = allowed_scheme(curl, url, schemes, false);
  if (!scheme) return {GetOutcome::no_response, scheme.error()};
  std::unique_ptr<CURL, CurlDeleter> handle(curl.easy_init(), CurlDeleter{&curl});
  if (!handle) return {GetOutcome::no_response, "could not create an HTTP client"};
  CURL* h = handle.get();

  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = h;
  transfer.handler = &handler;
  transfer.stall = limits.stall;
  transfer.floor = limits.floor;
  char error_text[CURL_ERROR_SIZE] = {};

  curl.easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl.easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));

  const auto start = std::chrono::steady_clock::now();
  std::string current = url;
  bool on_https = *scheme == "https";
  for (int redirects = 0;; ++redirects) {
    // libcurl's own protocol lists repeat the rule: file:// only for the first request, and
    // nothing but https once on https.
    const char* protocols = on_https ? "https" : (redirects == 0 && schemes == Schemes::web_or_file ? "http,https,file" : "http,https");
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl.easy_setopt(h, CURLOPT_URL, current.c_str());
    // Plain http (to this computer) never through a proxy; https with the user's proxy settings.
    curl.easy_setopt(h, CURLOPT_PROXY, *scheme == "http" ? "" : static_cast<const char*>(nullptr));
    if (limits.total) {
      const auto left = *limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    error_text[0] = '\0';
    transfer.begin_request();

    const CURLcode rc = curl.easy_perform(h);
    if (transfer.stopped) return {GetOutcome::stopped, {}};
    // A redirect's request ends at its head, by the header callback's refusal to go on.
    const bool ended_at_redirect = transfer.redirecting && rc == CURLE_WRITE_ERROR;
    if (rc != CURLE_OK && !ended_at_redirect) {
      const GetOutcome failed = transfer.head_seen ? GetOutcome::stream_failed : GetOutcome::no_response;
      if (transfer.stalled) {
        return {failed, fmt::format("transfer stalled: nothing received for {}", limit_text(limits.stall)), true};
      }
      if (transfer.too_slow) {
        return {failed,
                fmt::format("transfer too slow: under {} for {}", rate_text(limits.floor.bytes_per_second), limit_text(limits.floor.window)),
                true};
      }
      std::string why = curl.easy_strerror(rc);
      if (error_text[0] != '\0') why = fmt::format("{}: {}", why, error_text);
      return {failed, std::move(why), rc == CURLE_OPERATION_TIMEDOUT};
    }
    if (!transfer.redirecting) {
      if (!transfer.head_seen && !transfer.deliver_head()) return {GetOutcome::stopped, {}};
      return {GetOutcome::complete, {}};
    }

    if (!transfer.location) return {GetOutcome::no_response, "redirect without a usable location"};
    if (redirects == kMaxRedirects) return {GetOutcome::no_response, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)};
    std::string next = redirect_target(curl, current, *transfer.location);
    scheme = allowed_scheme(curl, next, Schemes::web, on_https);
    if (!scheme) return {GetOutcome::no_response, scheme.error()};
    on_https = *scheme == "https";
    current = std::move(next);
  }
}

}  // namespace model_downloader
