// A 200 MB model file from a loopback HTTP server through the download command (streamed to
// disk, flushed, checksummed, placed) against `curl -o` + `sha256sum` of the same file, and the
// command's peak memory during the download.
//
// Prints:
//   bench download: ratio <r> vs curl+sha256sum
//   bench download_seconds: <s> s
//   bench download_peak_rss: <v> MB      (peak resident size during the downloads)
//   bench download_rss_growth: <v> MB    (that peak less the resident size before them)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "model_downloader/download_command.hpp"

namespace fs = std::filesystem;

namespace {

// Setup has a fixed order: the payload and its digest, then the forked server, whose port the
// manifest's base URL needs, then the manifest, which the server opens only when asked. Each round
// deletes the earlier copies and times curl first and the command second; the best round of each
// side counts. Memory is read from this process alone, just before the first round and just after
// the last, and then the server is stopped and the temporary tree removed.
constexpr std::size_t kFileBytes = 200u << 20;
constexpr std::size_t kBlock = 1u << 20;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "download_bench: %s\n", why.c_str());
  std::exit(1);
}

// Writes kFileBytes of incompressible bytes and answers their SHA-256.
std::string write_payload(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
  // The shifts and exclusive-ors below would keep a zero state at zero for ever, so the start must
  // not be zero. Being fixed, it gives the same payload in every run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Only whole blocks are written, so kFileBytes must stay a multiple of kBlock, here 200 blocks
  // of 1 MiB. With a remainder the file would be longer than the size the server and the manifest
  // announce.
  for (std::size_t written = 0; written < kFileBytes; written += kBlock) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), kBlock);
    EVP_DigestUpdate(ctx, block.data(), kBlock);
  }
  // A stream's failure state stays set, so this one test notices a failed write in any earlier
  // block.
  if (!out) die("cannot write the payload");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two hex digits and the terminating zero. The padding in %02x matters: byte 0x0a must give
  // "0a", so that 32 digest bytes make 64 characters.
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The server runs in a child process so the figures of this process are the command's own.
// It reads the manifest from the folder at each request (the parent writes it once it knows
// the port).
pid_t start_server(const fs::path& folder, int& port) {
  // The pipe brings the port from the child to the parent.
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  // The child leaves through _exit and not by returning, so it neither runs main's remaining steps
  // nor flushes output buffers copied from the parent.
  if (pid == 0) {
    ::close(fds[0]);
    httplib::Server server;
    server.Get("/models/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(folder / "manifest.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.set_content(text, "application/json");
    });
    server.Get("/files/big.bin", [&](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider after this handler has returned, so shared pointers keep the
      // descriptor number and the buffer alive until then. The last callback closes the descriptor
      // when the response is finished with.
      auto fd = std::make_shared<int>(::open((folder / "big.bin").c_str(), O_RDONLY | O_CLOEXEC));
      auto buffer = std::make_shared<std::vector<char>>(kBlock);
      res.set_content_provider(
          kFileBytes, "application/octet-stream",
          [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Sends at most 1 MiB per call. A short read needs no handling, as httplib asks again
            // from the offset reached; nothing read before the announced length ends the transfer.
            const ssize_t got = ::pread(*fd, buffer->data(), std::min(length, buffer->size()), static_cast<off_t>(offset));
            if (got <= 0) return false;
            sink.write(buffer->data(), static_cast<std::size_t>(got));
            return true;
          },
          [fd](bool) { ::close(*fd); });
    });
    // The port is known as soon as the socket is bound, so it can be sent before listen_after_bind
    // blocks.
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    ::close(fds[1]);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  // Waits for the child's port. If the child dies first, the read returns 0 bytes, but only
  // because the parent has closed its own write end above. A failed bind arrives as a negative
  // port and is refused too.
  if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) die("the server did not start");
  ::close(fds[0]);
  return pid;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks and stops at the unit: "VmHWM:   51200 kB" gives 51200.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts counting the peak resident size afresh.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  for (const char* target : {"murlin", "murlin::model_downloader"}) logging::get(target)->set_level(spdlog::level::err);

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char templ[] = "/tmp/murlin-download-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) die("mkdtemp failed");
  const fs::path root = templ;
  const fs::path served = root / "served";
  const fs::path models = root / "models";
  const fs::path by_curl = root / "curl";
  fs::create_directories(served);
  fs::create_directories(models);
  fs::create_directories(by_curl);

  const std::string digest = write_payload(served / "big.bin");
  int port = 0;
  const pid_t server = start_server(served, port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto model = [](std::string name, nlohmann::ordered_json files) {
    return nlohmann::ordered_json{{"id", name}, {"name", name}, {"version", "1"}, {"files", files}, {"min_app_version", "0.1.0"}};
  };
  const nlohmann::ordered_json file = {{"name", "big.bin"}, {"path", "big.bin"}, {"sha256", digest},
                                       {"size_bytes", kFileBytes}, {"extract", false}};
  // The transcription entry has an empty file list, so the payload under vad is all there is to
  // fetch.
  const nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"base_url", base + "/files"},
      {"models", {{"transcription", model("none", nlohmann::ordered_json::array())}, {"vad", model("big", {file})}}},
      {"app_compatibility", nlohmann::ordered_json::object()}};
  // The temporary stream closes at the end of this statement, so the manifest is complete on disk
  // before the first request.
  std::ofstream(served / "manifest.json") << manifest.dump();

  const std::string curl_command = "curl -sS -o '" + (by_curl / "big.bin").string() + "' '" + base + "/files/big.bin' && sha256sum '" +
                                   (by_curl / "big.bin").string() + "' >/dev/null";
  murlin::NullEmitter events;
  // Drops the peak left by building the payload. curl and sha256sum run as other processes and add
  // nothing to these figures.
  reset_peak_rss();
  const long rss_before = status_kib("VmRSS");
  double best_ours = 1e9;
  double best_peer = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(by_curl / "big.bin");
    auto start = std::chrono::steady_clock::now();
    if (std::system(curl_command.c_str()) != 0) die("curl + sha256sum failed");
    best_peer = std::min(best_peer, seconds_since(start));

    // A copy left from the round before could spare the command the download.
    fs::remove(models / "big.bin");
    start = std::chrono::steady_clock::now();
    auto done = model_downloader::download_models_command(events, base + "/models/manifest.json", [&] { return models; });
    if (!done) die(done.error());
    best_ours = std::min(best_ours, seconds_since(start));
  }
  const long rss_peak = status_kib("VmHWM");

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // With an error code remove_all reports failure without throwing, so the figures below still
  // print.
  std::error_code ignored;
  fs::remove_all(root, ignored);

  // Below 1 the command was faster: 0.60 s against 0.80 s prints 0.75.
  std::printf("bench download: ratio %.2f vs curl+sha256sum\n", best_ours / best_peer);
  std::printf("bench download_seconds: %.2f s\n", best_ours);
  std::printf("bench download_peak_rss: %.1f MB\n", static_cast<double>(rss_peak) / 1024.0);
  std::printf("bench download_rss_growth: %.1f MB\n", static_cast<double>(rss_peak - rss_before) / 1024.0);
  return 0;
}
