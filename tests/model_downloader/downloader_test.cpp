// The download command against a loopback HTTP server: the event sequence, the answer and
// what is on disk for each case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"
#include "loopback_server.hpp"
#include "model_downloader/download_command.hpp"
#include "model_downloader/downloader.hpp"
#include "model_downloader/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"
#include "transcription/models/models.hpp"

namespace md = model_downloader;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::LoopbackServer;
using testing_support::Route;
using testing_support::TarEntry;

namespace {

constexpr std::string_view kModelDir = transcription::models::kModelDirName;

// Records every event with the time it arrived.
class TimedEmitter final : public murlin::Emitter {
 public:
  struct Event {
    std::string name;
    ordered_json payload;
    std::chrono::steady_clock::time_point at;
  };
  // The callback runs while `mutex_` is held, so that events are handled one at a time. It must
  // therefore not call `events()`, `steps()` or `clear()` on the same emitter, which would lock
  // the mutex again. It must not throw either: the method is noexcept, so an exception would end
  // the program.
  void emit(std::string_view event, const ordered_json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
    if (on_event) on_event(events_.back());
  }
  // Runs as each event arrives (set before the run).
  std::function<void(const Event&)> on_event;
  // Returns a copy, so a test can walk the events without the lock while a run is still adding to
  // them.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // The step names, with runs of "Downloading" folded into one.
  std::vector<std::string> steps() const {
    // The number of progress reports depends on timing, so tests compare this folded form.
    // Downloading, Downloading, Verifying, Downloading becomes Downloading, Verifying,
    // Downloading: only neighbours are folded, and the downloads of two files stay apart. An event
    // with another name fails the test here.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      EXPECT_EQ(e.name, "model-download-state");
      const std::string type = e.payload.at("type");
      if (type == "Downloading" && !out.empty() && out.back() == "Downloading") continue;
      out.push_back(type);
    }
    return out;
  }
  std::vector<ordered_json> downloading() const {
    std::vector<ordered_json> out;
    for (const auto& e : events()) {
      if (e.payload.at("type") == "Downloading") out.push_back(e.payload.at("data"));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A missing file reads as an empty string, so comparing with non-empty content also checks that
// the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Repeatable bytes that differ by seed and by position. With seed 1, byte 0 is 7 and byte 1 is
// 138. The term `i >> 9` shifts each block of 512 bytes by one, so byte 512 is 8 and not 7 again;
// a block written twice or in the wrong place therefore changes the content.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return out;
}

// tokens.txt comes last because it is the file whose presence marks the recogniser as installed.
// An entry that a test appends is thus met after the marker has been unpacked.
std::vector<TarEntry> model_entries() {
  const std::string dir(kModelDir);
  return {TarEntry::folder(dir + "/"), TarEntry::file(dir + "/encoder.int8.onnx", pattern(3000, 1)),
          TarEntry::file(dir + "/decoder.int8.onnx", pattern(2000, 2)), TarEntry::file(dir + "/joiner.int8.onnx", pattern(1000, 3)),
          TarEntry::file(dir + "/tokens.txt", "a 0\nb 1\n")};
}

// One file as the server holds it and as the manifest describes it. The manifest's digest and size
// follow `content` unless the optional fields override them, which is how a test makes the two
// disagree.
struct FileSpec {
  std::string name;
  std::string server_path;  // below the base URL, without the leading "/"
  std::string content;
  bool extract = false;
  std::optional<std::string> sha256;  // default: the content's digest
  std::optional<std::uint64_t> size_bytes;
};

// Builds a manifest entry for one model, with `name` serving as both id and display name.
// "extract_dir" is written only for a file that is to be unpacked.
ordered_json model_json(const std::string& name, const std::vector<FileSpec>& files) {
  ordered_json list = ordered_json::array();
  for (const auto& f : files) {
    ordered_json j = {{"name", f.name},
                      {"path", f.server_path},
                      {"sha256", f.sha256.value_or(testing_support::sha256_hex(f.content))},
                      {"size_bytes", f.size_bytes.value_or(f.content.size())},
                      {"extract", f.extract}};
    if (f.extract) j["extract_dir"] = kModelDir;
    list.push_back(j);
  }
  return {{"id", name}, {"name", name}, {"version", "1"}, {"files", list}, {"min_app_version", "0.1.0"}};
}

// Runs the real command against a loopback server and a temporary models folder. The order
// matters: change `archive`, `vad` or `models` first, then call `publish()`, which computes the
// manifest from them, then replace single routes, and then call `run()`. A change to a file's
// content after `publish()` reaches neither the manifest nor the server.
class DownloadFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    archive.name = "model.tar.bz2";
    archive.server_path = "assets/model.tar.bz2";
    archive.content = testing_support::make_tar_bz2(model_entries());
    archive.extract = true;
    vad.name = "silero_vad.onnx";
    vad.server_path = "assets/silero_vad.onnx";
    // Many tests spell this size out, as 300000 in messages and in percentages, so it cannot
    // change alone.
    vad.content = pattern(300'000, 9);
  }

  // The manifest of the two files, served from `base_url` (default: this server's "/files").
  std::string manifest_text(int schema = 1, std::string base_url = "") const {
    if (base_url.empty()) base_url = server.url("/files");
    const ordered_json manifest = {{"schema_version", schema},
                                   {"base_url", base_url},
                                   {"models", {{"transcription", model_json("Recogniser", {archive})}, {"vad", model_json("Detector", {vad})}}},
                                   {"app_compatibility", ordered_json::object()}};
    return manifest.dump();
  }
  // Publishes the manifest and serves the two files whole (a test may replace a route after).
  void publish(int schema = 1, std::string base_url = "") {
    // Sets the manifest route and both file routes again, so it also undoes whatever an earlier
    // step put in their place. A test's own route has to be set after this call.
    Route r;
    r.body = manifest_text(schema, std::move(base_url));
    server.set("/models/manifest.json", r);
    serve(archive, {});
    serve(vad, {});
  }
  // The body is replaced by the file's content whatever the route held. A test that needs other
  // bytes calls `server.set` directly.
  void serve(const FileSpec& f, Route route) {
    route.body = f.content;
    server.set("/files/" + f.server_path, std::move(route));
  }
  // The count goes on when a route is replaced, so it covers the whole test and not just the
  // latest route.
  int hits(const FileSpec& f) const { return server.hits("/files/" + f.server_path); }

  // The folder is handed over as a callable that reads `models` when it is called, so a test may
  // point `models` at a fresh folder between runs.
  Status run() { return md::download_models_command(events, server.url("/models/manifest.json"), [this] { return models; }, limits); }

  // A failed run logged its message at Error, once, under the downloader's target.
  void expect_failure_logged(const Status& done) {
    // `log` collects from the start of the test and the comparison wants exactly one error record,
    // so this suits a test's first failure. Tests that fail several times use a LogCapture for
    // each round. The assertion leaves this helper only; the calling test goes on.
    ASSERT_FALSE(done);
    EXPECT_EQ(log.at("error"), std::vector<std::string>{"Model download failed: " + done.error()});
  }

  // The marker file alone is enough for the local check to take the recogniser as present, so a
  // test can deal with the detector by itself.
  void place_recogniser() { write_file(models / kModelDir / "tokens.txt", "a 0\n"); }
  void place_vad() { write_file(models / "silero_vad.onnx", vad.content); }

  bool recogniser_found() const { return transcription::models::try_find_model_files(models / kModelDir).has_value(); }
  // Everything left in the downloads folder (temporary files included).
  std::vector<std::string> downloads_left() const {
    // A missing folder sets `ec` and gives an empty list, the same as an empty folder. Directories
    // are left out, so an empty subfolder does not show.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(models / "downloads", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory()) out.push_back(it->path().lexically_relative(models / "downloads").string());
    }
    return out;
  }

  testing_support::TempDir home{"murlin-download"};
  // Initialised from `home`, so it has to be declared after it.
  fs::path models = home.path() / ".quenby" / "models";
  // Short limits, so that a stalled or trickling transfer ends within a second or two; the rate
  // floor's window is twice the stall limit, as in the shipped limits.
  md::DownloadLimits limits{{std::chrono::seconds(5), std::chrono::seconds(1), {1024, std::chrono::seconds(2)}, std::nullopt},
                            {std::chrono::seconds(5), std::chrono::seconds(1), {1024, std::chrono::seconds(2)}, std::chrono::seconds(10)}};
  // Declared before the server and the emitter, and in place for the whole test.
  testing_support::LogCapture log{"murlin::model_downloader"};
  LoopbackServer server;
  TimedEmitter events;
  FileSpec archive;
  FileSpec vad;
};

using Steps = std::vector<std::string>;

TEST_F(DownloadFlow, FirstRunDownloadsUnpacksAndPlacesBothModels) {
  publish();
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  // The archive passes through "Extracting", while the detector is only verified and moved, which
  // is why the two halves differ.
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Downloading", "Verifying", "Extracting",
                                   "Downloading", "Verifying", "Complete"}));
  EXPECT_TRUE(recogniser_found());
  EXPECT_EQ(read_file(models / kModelDir / "encoder.int8.onnx"), pattern(3000, 1));
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
  EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();  // archive deleted, file moved

  const auto all = events.events();
  const auto verifying = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.payload["type"] == "Verifying"; });
  ASSERT_NE(verifying, all.end());
  EXPECT_EQ(verifying->payload.dump(), R"({"type":"Verifying","data":{"file_name":"model.tar.bz2"}})");
  // The closing report gives the full size, 100 percent and a speed of 0 whatever the transfer's
  // real speed was, so it can be compared as exact text.
  EXPECT_EQ(events.downloading().back().dump(),
            R"({"model_name":"Detector","file_name":"silero_vad.onnx","bytes_downloaded":300000,"total_bytes":300000,"percentage":100,"speed_bps":0})");
  EXPECT_EQ(all.back().payload.dump(), R"({"type":"Complete"})");

  // A second run finds both in place and requests no file.
  const int before = hits(archive) + hits(vad);
  events.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Complete"}));
  // The manifest is fetched on each run, even with both models in place; only the file routes stay
  // untouched.
  EXPECT_EQ(hits(archive) + hits(vad), before);
}

TEST_F(DownloadFlow, OnlyTheMissingDetectorIsDownloaded) {
  publish();
  place_recogniser();
  ASSERT_TRUE(run());
  // Nothing is said about the model that is already there: one round of downloading and verifying
  // stands for the detector alone.
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Downloading", "Verifying", "Complete"}));
  EXPECT_EQ(hits(archive), 0);
  EXPECT_EQ(hits(vad), 1);
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);

  // A detector whose bytes changed on disk is absent and downloaded again.
  write_file(models / "silero_vad.onnx", "changed");
  events.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(hits(vad), 2);
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
}

TEST_F(DownloadFlow, HttpErrorLeavesAnEarlierDownloadByteForByte) {
  publish();
  place_recogniser();
  const std::string older = pattern(5000, 4);
  // An older file at the very path the download would take. A failed request must not truncate or
  // delete it, so the new bytes must not be written over it before the server has answered well.
  write_file(models / "downloads" / "silero_vad.onnx", older);
  Route not_found;
  not_found.status = 404;
  serve(vad, not_found);

  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Download failed: HTTP 404 Not Found");
  expect_failure_logged(done);
  // There is no "Downloading" step, because the status is judged before any of the body counts as
  // progress.
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Error"}));
  EXPECT_EQ(events.events().back().payload.dump(), R"({"type":"Error","data":"Download failed: HTTP 404 Not Found"})");
  EXPECT_EQ(read_file(models / "downloads" / "silero_vad.onnx"), older);
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
  EXPECT_EQ(downloads_left(), std::vector<std::string>{"silero_vad.onnx"});

  Route unusual;
  // A status without a standard reason phrase gets a fixed placeholder in the message instead of
  // an empty one.
  unusual.status = 599;
  serve(vad, unusual);
  EXPECT_EQ(run().error(), "Download failed: HTTP 599 <unknown status code>");
}

TEST_F(DownloadFlow, ManifestFailuresEndTheRunBeforeAnyModelStep) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each `arrange` runs after `publish()`, so it breaks a manifest route that was good and leaves
  // the file routes working. That gives the check of zero file requests its meaning.
  const std::vector<Case> cases = {
      {"status 500",
       [&] {
         Route r;
         r.status = 500;
         server.set("/models/manifest.json", r);
       },
       "Failed to fetch manifest: HTTP 500 Internal Server Error"},
      {"schema 2", [&] { publish(2); }, "Unsupported manifest schema version: 2 (expected 1)"},
      {"not a manifest",
       [&] {
         Route r;
         r.body = R"({"schema_version": 1})";
         server.set("/models/manifest.json", r);
       },
       "Failed to parse manifest: missing field `base_url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish();
    c.arrange();
    events.clear();
    // The fixture's log would still hold the records of earlier cases, so each round captures its
    // own.
    testing_support::LogCapture failures{"murlin::model_downloader"};
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(failures.at("error"), std::vector<std::string>{"Model download failed: " + c.error});
    // A manifest failure emits no "Error" event. It is told by the answer and the log only, unlike
    // failures after "CheckingLocal".
    EXPECT_EQ(events.steps(), Steps{"FetchingManifest"});
  }
  EXPECT_EQ(hits(archive) + hits(vad), 0);

  events.clear();
  // A connection failure here, not an HTTP status. The reason comes from the transport, so only
  // the prefix is compared.
  auto refused = md::download_models_command(events, "http://127.0.0.1:1/models/manifest.json", [this] { return models; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to fetch manifest: ")) << refused.error();
}

TEST_F(DownloadFlow, WithoutContentLengthTheManifestSizeIsTheTotal) {
  publish();
  place_recogniser();
  Route chunked;
  chunked.mode = Route::Mode::chunked;
  // Eight pieces have seven gaps between them, 7 times 60 ms, which leaves time for several
  // reports at one per 100 ms.
  chunked.pieces = 8;
  chunked.gap = std::chrono::milliseconds(60);
  serve(vad, chunked);

  ASSERT_TRUE(run());
  const auto reports = events.downloading();
  ASSERT_GE(reports.size(), 3u);  // at least two reports during the 420 ms body, and the last
  for (const auto& r : reports) {
    EXPECT_EQ(r["total_bytes"], 300'000) << r.dump();
    // The percentage is rounded down: one piece of 37500 bytes is 12.5 percent of 300000 and is
    // reported as 12.
    EXPECT_EQ(r["percentage"].get<std::uint64_t>(), r["bytes_downloaded"].get<std::uint64_t>() * 100 / 300'000) << r.dump();
  }
  EXPECT_EQ(reports.back()["bytes_downloaded"], 300'000);
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
}

// The largest regular file in a folder (and below it) while it looks, every millisecond.
class LargestFileSeen {
 public:
  explicit LargestFileSeen(fs::path folder)
      : thread_([this, folder = std::move(folder)] {
          while (!stopping_) {
            std::error_code ec;
            // A file can vanish between being listed and being measured. The error then ends only
            // this pass, and the next one starts afresh, so the watcher survives temporary files
            // that come and go.
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
              const auto size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
              // Only this thread writes `largest_`, so a separate load and store cannot lose a
              // larger value. A size that could not be read is left out.
              if (!ec) largest_ = std::max<std::uintmax_t>(largest_, size);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~LargestFileSeen() { stop(); }
  // May be called more than once: the test calls it for the result and the destructor calls it
  // again, when the thread is no longer joinable. The result comes from samples, so it is a lower
  // bound on what was ever on disk.
  std::uintmax_t stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return largest_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uintmax_t> largest_{0};
  // Declared last so that both atomics are initialised before the thread starts to use them.
  std::thread thread_;
};

TEST_F(DownloadFlow, ASlowBodyIsReportedAtMostEvery100Milliseconds) {
  publish();
  place_recogniser();
  Route slow;
  slow.mode = Route::Mode::slow;
  slow.pieces = 10;
  slow.gap = std::chrono::milliseconds(50);
  serve(vad, slow);

  ASSERT_TRUE(run());
  std::vector<TimedEmitter::Event> reports;
  for (const auto& e : events.events()) {
    if (e.payload["type"] == "Downloading") reports.push_back(e);
  }
  // Three reports are the fewest with which the spacing check below compares at least one pair.
  ASSERT_GE(reports.size(), 3u);
  // The last report is left out because its speed is fixed at 0.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    const auto& data = reports[i].payload["data"];
    EXPECT_GT(data["speed_bps"].get<std::uint64_t>(), 0u) << data.dump();
    EXPECT_EQ(data["total_bytes"], 300'000);
    const auto bytes = data["bytes_downloaded"].get<std::uint64_t>();
    EXPECT_EQ(data["percentage"].get<std::uint64_t>(), bytes * 100 / 300'000) << data.dump();
    // The step to the last report is not held to 100 ms, because that one is sent as soon as the
    // body is complete. With five reports, the pairs 0-1, 1-2 and 2-3 are checked and 3-4 is not.
    if (i + 2 < reports.size()) {
      EXPECT_GE(reports[i + 1].at - reports[i].at, std::chrono::milliseconds(100)) << i;
    }
  }
  EXPECT_EQ(reports.back().payload["data"]["percentage"], 100);
  EXPECT_EQ(reports.back().payload["data"]["speed_bps"], 0);
  EXPECT_EQ(reports.back().payload["data"]["bytes_downloaded"], 300'000);
}

TEST_F(DownloadFlow, AConnectionDroppedMidBodyLeavesNothingBehind) {
  publish();
  place_recogniser();
  Route cut;
  // The server ends the connection before the whole body has been sent, so the failure comes while
  // bytes are being written and the partial file has to be cleaned up.
  cut.mode = Route::Mode::cut_off;
  serve(vad, cut);

  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Download stream error: ")) << done.error();
  expect_failure_logged(done);
  EXPECT_EQ(events.events().back().payload["data"], done.error());
  EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
}

TEST_F(DownloadFlow, AChecksumMismatchDeletesTheFileAndStopsBeforeTheDetector) {
  const std::string right = testing_support::sha256_hex(archive.content);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second value is the right digest in upper case. It must be refused too, because digests
  // are compared as exact text.
  for (const std::string& expected : {std::string(64, '0'), upper}) {
    testing_support::TempDir fresh{"murlin-download"};
    models = fresh.path() / "models";
    const std::string older_vad = "an older detector";
    // This detector does not match the manifest either, so it would be replaced if the run got
    // that far. Its unchanged bytes, together with zero requests, show that the run stopped at the
    // archive.
    write_file(models / "silero_vad.onnx", older_vad);
    archive.sha256 = expected;
    publish();
    events.clear();
    const fs::path downloaded = models / "downloads" / "model.tar.bz2";
    // Stays empty if no "Error" event arrives, so the check below tells "deleted in time" from
    // "never reported".
    std::optional<bool> kept_at_error;
    // Looks at the disk at the moment the error is emitted. A check after the run could not tell
    // whether the file went before or after the report.
    events.on_event = [&](const TimedEmitter::Event& e) {
      if (e.payload["type"] == "Error") kept_at_error = fs::exists(downloaded);
    };
    testing_support::LogCapture failures{"murlin::model_downloader"};

    auto done = run();
    // The callback refers to variables of this loop round, so it is removed before they go out of
    // scope.
    events.on_event = nullptr;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Checksum mismatch for " + downloaded.string() + ": expected " + expected + ", got " + right);
    EXPECT_EQ(failures.at("error"), std::vector<std::string>{"Model download failed: " + done.error()});
    EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Downloading", "Verifying", "Error"}));
    EXPECT_EQ(events.events().back().payload["data"], done.error());
    EXPECT_EQ(kept_at_error, std::optional<bool>(false)) << "deleted before the error is reported";
    EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();
    EXPECT_FALSE(fs::exists(models / kModelDir));
    EXPECT_EQ(read_file(models / "silero_vad.onnx"), older_vad);
    EXPECT_EQ(hits(vad), 0);
  }
}

TEST_F(DownloadFlow, HostileArchivesLeaveNothingThatLooksPresent) {
  const std::string dir(kModelDir);
  // Lies outside each round's models folder, which is in `fresh`. It is the absolute path one
  // entry is written to and the target of the symbolic link.
  const fs::path outside = home.path() / "escaped";
  struct Case {
    std::string name;
    TarEntry entry;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // The first two entries are refused by their path and have one fixed message. The others have
  // harmless paths and are refused for what they are: a link, a device, or a mode with the
  // set-user-id bit (04755 is 0755 plus 04000). Their reason follows the prefix.
  const std::vector<Case> cases = {
      {"parent", TarEntry::file(dir + "/../../../escaped", "x"), "Archive entry attempted to write outside models directory"},
      {"absolute", TarEntry::file(outside.string(), "x"), "Archive entry attempted to write outside models directory"},
      {"symlink", TarEntry::link_to(dir + "/link", TarEntry::Kind::symlink, outside.string()), "Failed to extract archive entry: "},
      {"hard link", TarEntry::link_to(dir + "/hard", TarEntry::Kind::hardlink, "/etc/passwd"), "Failed to extract archive entry: "},
      {"device", TarEntry::device(dir + "/null"), "Failed to extract archive entry: "},
      {"setuid", TarEntry::file(dir + "/tool", "#!/bin/sh\n", 04755), "Failed to extract archive entry: "},
  };
  for (const auto& c : cases) {
    testing_support::TempDir fresh{"murlin-download"};
    models = fresh.path() / "models";
    auto entries = model_entries();
    // The hostile entry comes after the marker: nothing may be left that looks present.
    entries.push_back(c.entry);
    // With no digest override the manifest states the digest of this very archive, so the run
    // passes "Verifying" and fails in the unpacking, which is what the test is after.
    archive.content = testing_support::make_tar_bz2(entries);
    archive.sha256.reset();
    publish();
    events.clear();

    auto done = run();
    ASSERT_FALSE(done) << c.name;
    if (c.error.ends_with(": ")) EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    else EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Downloading", "Verifying", "Extracting", "Error"}));
    // The good entries come first in the archive, so the marker would be here if files were
    // unpacked straight into place and left there on failure.
    EXPECT_FALSE(fs::exists(models / kModelDir / "tokens.txt")) << c.name;
    EXPECT_FALSE(recogniser_found()) << c.name;
    // `symlink_status` looks at the path itself. Plain `exists` follows links and would answer
    // false for a link that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    EXPECT_FALSE(fs::exists(fresh.path() / "escaped")) << c.name;
    EXPECT_EQ(hits(vad), 0);
    // Only the downloaded archive is left; no staging folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"downloads"}) << c.name;
  }
}

Route redirect_to(std::string location) {
  Route r;
  r.mode = Route::Mode::redirect;
  r.status = 302;
  r.location = std::move(location);
  return r;
}

// A redirect from plain http leads only to https or to plain http on this computer; the
// redirect's own response is not held to the file's size. A Location is read against the
// request's URL (here http://127.0.0.1:<port>/files/assets/silero_vad.onnx).
TEST_F(DownloadFlow, RedirectsAreFollowedOnlyToHttp) {
  const std::string only_https = ": only https is allowed (plain http only to this computer)";
  const std::string authority = server.url().substr(std::strlen("http:"));
  struct Case {
    std::string location;
    std::string error;  // empty: followed
  };
  // The first five forms all lead to "/files/elsewhere". "../elsewhere" does so because the
  // request's folder is "/files/assets/", and one step up from it is "/files/". The blanks around
  // the fifth are trimmed. An address without a scheme is judged after it has been completed, so
  // its message names the full http address.
  const std::vector<Case> cases = {
      {server.url("/files/elsewhere"), ""},
      {"/files/elsewhere", ""},
      {"../elsewhere", ""},
      {authority + "/files/elsewhere", ""},
      {"  " + server.url("/files/elsewhere") + " \t", ""},
      {"file:///etc/passwd", "refused file:///etc/passwd" + only_https},
      {"ftp://127.0.0.1/silero_vad.onnx", "refused ftp://127.0.0.1/silero_vad.onnx" + only_https},
      {"http://example.invalid/silero_vad.onnx", "refused http://example.invalid/silero_vad.onnx" + only_https},
      {"//example.invalid/v.onnx", "refused http://example.invalid/v.onnx" + only_https},
      {"", "redirect without a usable location"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir fresh{"murlin-download"};
    models = fresh.path() / "models";
    place_recogniser();
    publish();
    serve(vad, redirect_to(c.location));
    Route target;
    target.body = vad.content;
    server.set("/files/elsewhere", target);

    auto done = run();
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.location << ": " << done.error();
      EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content) << c.location;
      continue;
    }
    ASSERT_FALSE(done) << c.location;
    // A refusal counts as a failed request, not as a failed stream, because no model data has been
    // taken yet.
    EXPECT_EQ(done.error(), "Download request failed: " + c.error);
    EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
    EXPECT_TRUE(downloads_left().empty());
  }
}

// Ten redirects in a row are followed; a loop is refused at its eleventh redirect.
TEST_F(DownloadFlow, TenRedirectsAreFollowedAndALoopIsRefused) {
  place_recogniser();
  publish();
  serve(vad, redirect_to(server.url("/files/hop/1")));
  // The detector's own route redirects to hop 1, and hops 1 to 9 each redirect to the next. That
  // makes 1 + 9 = 10 redirects, and hop 10 answers with the file, exactly at the limit.
  for (int hop = 1; hop < 10; ++hop) server.set("/files/hop/" + std::to_string(hop), redirect_to(server.url("/files/hop/" + std::to_string(hop + 1))));
  Route last;
  last.body = vad.content;
  server.set("/files/hop/10", last);
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);

  // The first run installed the detector. Unless it is removed, the next run would find it in
  // place and send no request that could loop.
  fs::remove(models / "silero_vad.onnx");
  serve(vad, redirect_to(server.url("/files/loop")));
  server.set("/files/loop", redirect_to(server.url("/files/loop")));
  events.clear();
  auto looped = run();
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Download request failed: Maximum (10) redirects followed");
  EXPECT_EQ(server.hits("/files/loop"), 10);  // and the first request, eleven redirects in all
  // One request to the detector's own address in each of the two runs; the loop itself is counted
  // on its own route.
  EXPECT_EQ(hits(vad), 2);
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Error"}));
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
}

// Plain http to this computer never goes through a proxy, whatever the environment says; https
// still does (here the proxy refuses the tunnel).
TEST_F(DownloadFlow, PlainHttpBypassesTheProxyAndHttpsUsesIt) {
  testing_support::ProxyListener proxy;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;
  // Both spellings are set because the variables are read in lower or upper case depending on the
  // name. The objects stay in the vector so that the settings last until the end of the test.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) env.push_back(std::make_unique<testing_support::ScopedEnv>(name, proxy.url().c_str()));
  // A "no_proxy" entry could keep requests away from the proxy by itself and hide the rule under
  // test. With the https variables and "all_proxy" unset, ALL_PROXY is the one that decides for
  // https.
  for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy"}) env.push_back(std::make_unique<testing_support::ScopedEnv>(name, nullptr));

  publish();
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
  // The whole run, manifest and both files, went by without the proxy seeing a request.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{});

  auto https = md::download_models_command(events, "https://example.invalid/models/manifest.json", [this] { return models; }, limits);
  ASSERT_FALSE(https);
  EXPECT_TRUE(https.error().starts_with("Failed to fetch manifest: ")) << https.error();
  // An https request asks the proxy for a tunnel to host and port before anything else is sent.
  // This one line shows both that the proxy was used and that the request was not tried again.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT example.invalid:443 HTTP/1.1"});
}

// Connecting has its own limit: a connect that does not complete is reported as a connect
// time-out, not as a stalled transfer.
TEST_F(DownloadFlow, ASlowConnectIsReportedAsAConnectTimeOut) {
  testing_support::FullListener unreachable;
  place_recogniser();
  // The manifest still comes from the working server; only the files are looked for at the address
  // that does not complete a connection.
  publish(1, unreachable.url("/files"));
  // Longer than the stall limit of 1 s. If that limit also ran while connecting, it would fire
  // first and the message would name a stall.
  limits.files.connect = std::chrono::seconds(2);
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Download request failed: Timeout was reached: Failed to connect to 127.0.0.1 port ")) << done.error();
  EXPECT_EQ(events.steps(), (Steps{"FetchingManifest", "CheckingLocal", "Error"}));
}

// A downloaded file that failed its checksum and cannot be removed is named in the log; the
// run still ends with the checksum's error.
TEST_F(DownloadFlow, AnUnverifiedFileThatCannotBeRemovedIsLogged) {
  place_recogniser();
  publish();
  const fs::path downloaded = models / "downloads" / "silero_vad.onnx";
  // The "Verifying" event is emitted before the file is opened for hashing, and the callback runs
  // within that emit, so the swap is finished by the time the checksum reads the path.
  events.on_event = [&](const TimedEmitter::Event& e) {
    if (e.payload["type"] != "Verifying") return;
    // In its place, a folder that is not empty: it can be opened but neither read nor removed.
    fs::remove(downloaded);
    write_file(downloaded / "held", "x");
  };
  auto done = run();
  events.on_event = nullptr;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to read file for checksum: Is a directory");
  expect_failure_logged(done);
  const std::string kept = "Could not remove the unverified download " + downloaded.string() + ": Directory not empty";
  const auto warnings = log.at("warning");
  // Counts this one message instead of comparing the whole list, so other warnings may be present,
  // but it must not be logged twice.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), kept), 1) << testing::PrintToString(warnings);
}

TEST_F(DownloadFlow, AManifestBaseUrlMayNotBeAFileUrl) {
  write_file(home.path() / "elsewhere" / "assets" / "silero_vad.onnx", vad.content);
  place_recogniser();
  publish(1, md::file_url(home.path() / "elsewhere"));
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Download request failed: ")) << done.error();
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
}

TEST_F(DownloadFlow, ASecondRunWhileOneIsUnderWayIsRefused) {
  publish();
  place_recogniser();
  testing_support::Gate gate;
  Route held;
  held.mode = Route::Mode::slow;
  // Holds the server just before it sends the body, which keeps the first run under way for as
  // long as the gate is closed.
  held.before_body = [&gate] { gate.enter_and_wait(); };
  serve(vad, held);

  // `std::launch::async` is needed: with the default policy the run might be put off until
  // `first.get()`, and the wait for the gate below would not end.
  auto first = std::async(std::launch::async, [this] { return run(); });
  gate.wait_entered();
  TimedEmitter second_events;
  auto second = md::download_models_command(second_events, server.url("/models/manifest.json"), [this] { return models; });
  // Opened before the first assertion. An assertion that fails leaves the test at once, and the
  // future's destructor would then wait for a run still held at the gate.
  gate.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A model download is already in progress");
  // The refused run emits nothing, so a page that listens to the events does not take it for a new
  // download.
  EXPECT_TRUE(second_events.events().empty());
  auto done = first.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);

  // Once the first has ended, a new run may start.
  EXPECT_TRUE(md::download_models_command(second_events, server.url("/models/manifest.json"), [this] { return models; }));
}

// A server that sends the head and a few bytes and then nothing, drips the manifest slower than
// its limit, trickles a model file far below the rate floor, or sends a model file of another
// size than the manifest states (announced, or running past it or short of it without a
// length): the run ends with the cause named, well before the server would close the
// connection; at no moment is a file larger than the manifest states on disk; nothing that looks
// present is left; and the next run (the server answering again) succeeds. A redirect whose own
// body has no end is followed, or refused for where it leads, as soon as its head has arrived.
TEST_F(DownloadFlow, ATransferThatGoesWrongEndsTheRunAndTheNextOneSucceeds) {
  auto stall = [](std::size_t bytes_before) {
    Route r;
    r.mode = Route::Mode::stall;
    r.stall_after = bytes_before;
    return r;
  };
  Route drip;
  // A piece every 250 ms keeps within the stall limit of 1 s, so only the limit on the manifest's
  // total time can end this one.
  drip.mode = Route::Mode::slow;
  drip.pieces = 40;
  drip.gap = std::chrono::milliseconds(250);  // 10 s for the whole manifest, a piece every 250 ms
  Route trickle;
  trickle.mode = Route::Mode::trickle;
  trickle.gap = std::chrono::milliseconds(50);  // 20 bytes a second, never a whole second without one
  trickle.stall_for = std::chrono::seconds(6);
  // A model file's body in 16 pieces, one every 40 ms.
  auto sized = [](Route::Mode mode, std::string body) {
    Route r;
    r.mode = mode;
    r.body = std::move(body);
    // Sixteen pieces have 15 gaps of 40 ms, about 600 ms in all. The longer body comes in pieces
    // of 62500 bytes, so the fifth piece passes 300000 after some 160 ms. That is late enough for
    // a first progress report, hence "Downloading" in its steps.
    r.pieces = 16;
    r.gap = std::chrono::milliseconds(40);
    return r;
  };
  // A redirect followed by a body without end, closed by the server only after 10 s.
  auto endless_redirect = [](std::string location) {
    Route r = redirect_to(std::move(location));
    r.endless = true;
    r.stall_for = std::chrono::seconds(10);
    return r;
  };
  Route whole;
  whole.body = vad.content;
  server.set("/files/elsewhere", whole);
  // 300000 + 700000 gives the 1000000 bytes in the expected message. The beginning is the right
  // detector, so only the length is wrong.
  const std::string longer = vad.content + pattern(700'000, 3);
  const std::string shorter = vad.content.substr(0, 200'000);
  struct Case {
    std::string name;
    bool manifest;
    Route route;        // without a body: the manifest's or the detector's
    std::string error;  // exact, or a prefix ending in " after "; empty: the run succeeds
    Steps steps;
  };
  // `refused` is for runs that end on the response's head, before any progress; `cut` is for those
  // that end while the body is coming in.
  const Steps refused{"FetchingManifest", "CheckingLocal", "Error"};
  const Steps cut{"FetchingManifest", "CheckingLocal", "Downloading", "Error"};
  const std::vector<Case> cases = {
      {"manifest", true, stall(10), "Failed to fetch manifest: transfer stalled: nothing received for 1 s", {"FetchingManifest"}},
      {"manifest dripping", true, drip, "Failed to fetch manifest: Timeout was reached: Operation timed out after ", {"FetchingManifest"}},
      {"model file", false, stall(10), "Download stream error: transfer stalled: nothing received for 1 s",
       {"FetchingManifest", "CheckingLocal", "Error"}},
      {"model file trickling", false, trickle, "Download stream error: transfer too slow: under 1 KiB/s for 2 s", cut},
      {"longer, announced", false, sized(Route::Mode::whole, longer),
       "Download failed: the server announced 1000000 bytes, the manifest states 300000", refused},
      {"shorter, announced", false, sized(Route::Mode::whole, shorter),
       "Download failed: the server announced 200000 bytes, the manifest states 300000", refused},
      {"longer, no length", false, sized(Route::Mode::chunked, longer),
       "Download failed: the server sent more than the 300000 bytes the manifest states", cut},
      {"shorter, no length", false, sized(Route::Mode::chunked, shorter),
       "Download failed: the server sent 200000 bytes, the manifest states 300000", cut},
      {"redirect, endless body", false, endless_redirect(server.url("/files/elsewhere")), "",
       {"FetchingManifest", "CheckingLocal", "Downloading", "Verifying", "Complete"}},
      {"refused redirect, endless body", false, endless_redirect("http://example.invalid/silero_vad.onnx"),
       "Download request failed: refused http://example.invalid/silero_vad.onnx: only https is allowed (plain http only to this computer)",
       refused},
  };
  // Long enough for a manifest sent whole, so the recovery run in each round is not affected, and
  // far shorter than the 10 s of the dripping one.
  limits.manifest.total = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir fresh{"murlin-download"};
    models = fresh.path() / "models";
    place_recogniser();
    publish();
    Route route = c.route;
    // Filled in here and not in the table, because the manifest text depends on the server's
    // address and the current specs. The route then goes to `server.set` directly, since `serve`
    // would overwrite the bodies of the wrong size.
    if (route.body.empty()) route.body = c.manifest ? manifest_text() : vad.content;
    server.set(c.manifest ? "/models/manifest.json" : "/files/" + vad.server_path, route);
    events.clear();
    testing_support::LogCapture failures{"murlin::model_downloader"};

    fs::create_directories(models / "downloads");
    LargestFileSeen largest(models / "downloads");
    // Taken as a starting value, because two cases send an endless body from the same route and
    // only this round's share counts.
    const auto endless_before = server.endless_bytes("/files/" + vad.server_path);
    const auto start = std::chrono::steady_clock::now();
    auto done = run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Checked while the run was going on and not just at its end: surplus bytes must be refused
    // before they are written, not written and deleted afterwards.
    EXPECT_LE(largest.stop(), vad.content.size());
    EXPECT_LT(took, std::chrono::seconds(8)) << "ended by the limit, not by the server";
    EXPECT_EQ(events.steps(), c.steps);
    // Of an endless body, no more than the connection's buffers took before it was closed.
    EXPECT_LT(server.endless_bytes("/files/" + vad.server_path) - endless_before, 16u << 20);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
    } else {
      ASSERT_FALSE(done);
      // The elapsed milliseconds follow "after" and vary, so that message is compared by its
      // beginning.
      if (c.error.ends_with(" after ")) EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      else EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(failures.at("error"), std::vector<std::string>{"Model download failed: " + done.error()});
      EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();
      EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
    }

    publish();  // the server answers again
    events.clear();
    // Uses the same models folder, so it also shows that the failed run left nothing in the way
    // and no longer counts as being in progress.
    auto again = run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(events.steps().back(), "Complete");
    EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
  }
}

// The transport rule: https, the shipped file:// manifest and plain http to this computer only;
// a redirect never leaves https; and a manifest larger than the cap is refused.
TEST_F(DownloadFlow, TransportRuleAndManifestCap) {
  using md::Schemes;
  // `after_https` says whether the address is reached by a redirect from an https one, which makes
  // the rule stricter.
  struct Case {
    std::string url;
    Schemes schemes;
    bool after_https;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.org/models/manifest.json", Schemes::web_or_file, false, true},
      {"https://example.org/asr-models/silero_vad.onnx", Schemes::web, false, true},
      {"HTTPS://Example.org/asr-models/silero_vad.onnx", Schemes::web, false, true},
      {"file:///usr/share/murlin/release/models/manifest.json", Schemes::web_or_file, false, true},
      {"file:///usr/share/murlin/release/asr-models/silero_vad.onnx", Schemes::web, false, false},
      {"http://127.0.0.1:8000/models/manifest.json", Schemes::web_or_file, false, true},
      {"http://127.0.0.1:8000/asr-models/silero_vad.onnx", Schemes::web, false, true},
      {"http://127.3.2.1/silero_vad.onnx", Schemes::web, false, true},
      {"http://[::1]:8000/asr-models/silero_vad.onnx", Schemes::web, false, true},
      {"http://localhost:8000/asr-models/silero_vad.onnx", Schemes::web, false, true},
      {"http://example.org/models/manifest.json", Schemes::web_or_file, false, false},
      {"http://example.org/asr-models/silero_vad.onnx", Schemes::web, false, false},
      {"http://10.0.0.5/silero_vad.onnx", Schemes::web, false, false},
      {"http://[::2]/silero_vad.onnx", Schemes::web, false, false},
      {"http://127.0.0.1.example.org/silero_vad.onnx", Schemes::web, false, false},
      {"http://localhost@example.org/silero_vad.onnx", Schemes::web, false, false},
      {"http://localhost.example.org/silero_vad.onnx", Schemes::web, false, false},
      {"ftp://127.0.0.1/silero_vad.onnx", Schemes::web, false, false},
      {"127.0.0.1/silero_vad.onnx", Schemes::web, false, false},
      // Redirect targets after a hop on https.
      {"https://cdn.example.org/silero_vad.onnx", Schemes::web, true, true},
      {"http://example.org/silero_vad.onnx", Schemes::web, true, false},
      {"http://127.0.0.1:8000/silero_vad.onnx", Schemes::web, true, false},
  };
  for (const auto& c : cases) {
    auto checked = md::check_transport(c.url, c.schemes, c.after_https);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url << (checked ? "" : ": " + checked.error());
  }
  EXPECT_EQ(md::check_transport("http://example.org/m.json", Schemes::web_or_file).error(),
            "refused http://example.org/m.json: only https is allowed (plain http only to this computer)");
  EXPECT_EQ(md::check_transport("http://example.org/v.onnx", Schemes::web, true).error(),
            "refused redirect from https to http://example.org/v.onnx: a transfer that began on https stays on https");

  // Refused before any request: a manifest over plain http elsewhere, and model files it lists there.
  auto insecure = md::download_models_command(events, "http://example.invalid/models/manifest.json", [this] { return models; }, limits);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "Failed to fetch manifest: refused http://example.invalid/models/manifest.json: only https is allowed (plain http only to this computer)");
  // The manifest itself comes from the loopback server and is accepted. The rule is applied again
  // to each file's address, and the archive is the first one asked for.
  publish(1, "http://example.invalid/files");
  events.clear();
  auto insecure_file = run();
  ASSERT_FALSE(insecure_file);
  EXPECT_EQ(insecure_file.error(), "Download request failed: refused http://example.invalid/files/assets/model.tar.bz2: only https is allowed (plain http only to this computer)");

  // The manifest cap, announced by Content-Length or not.
  for (const auto mode : {Route::Mode::whole, Route::Mode::chunked}) {
    Route large;
    large.mode = mode;
    large.pieces = 8;
    // One byte over the cap. In the chunked round no length is announced, so the cap has to hold
    // for the bytes received as well.
    large.body = std::string(md::kManifestMaxBytes + 1, ' ');
    server.set("/models/manifest.json", large);
    events.clear();
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to fetch manifest: the manifest is larger than 4 MiB");
    EXPECT_EQ(events.steps(), Steps{"FetchingManifest"});
  }
  // A manifest of just the cap is read (here: padded with blanks after the JSON).
  publish();
  std::string padded = manifest_text();
  // JSON allows blanks after the value, so the padding changes the size and not the meaning. The
  // cap itself is still allowed.
  padded.resize(md::kManifestMaxBytes, ' ');
  Route at_cap;
  at_cap.body = padded;
  server.set("/models/manifest.json", at_cap);
  auto fits = run();
  EXPECT_TRUE(fits) << fits.error();
}

TEST_F(DownloadFlow, WithoutAHomeFolderNothingIsSent) {
  publish();
  // The empty optional means that no models folder could be determined. It ends the run before the
  // first event and before the manifest is requested.
  auto done = md::download_models_command(events, server.url("/models/manifest.json"), [] { return std::optional<fs::path>(); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Unable to determine models directory");
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(server.hits("/models/manifest.json"), 0);
}

// The downloads folder on a small tmpfs of its own: a full disk fails the write and leaves
// nothing; a roomy one makes the final placement cross volumes (copy, then delete).
TEST_F(DownloadFlow, DownloadsFolderOnAnotherSmallVolume) {
  const fs::path downloads = models / "downloads";
  // 64 KiB is less than the detector's 300000 bytes, so the disk fills while the body is being
  // written. The recogniser is put in place beforehand, so the detector is the only download.
  testing_support::SmallVolume volume(downloads, 64 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();

  publish();
  place_recogniser();
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to write chunk: No space left on device");
  EXPECT_EQ(events.events().back().payload["data"], done.error());
  EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();
  EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));

  // 4 MiB is ample for the same file, so the second run gets as far as moving it to the other
  // volume.
  ASSERT_TRUE(volume.resize(4 * 1024 * 1024)) << std::strerror(errno);
  events.clear();
  auto placed = run();
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(read_file(models / "silero_vad.onnx"), vad.content);
  EXPECT_TRUE(downloads_left().empty()) << downloads_left().front();
  // Placing a file across volumes means writing a copy on the target side. The listing shows that
  // no partial or temporary copy stays beside the models.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(models)) beside.push_back(e.path().filename().string());
  // Directory order is not defined, so the names are sorted first. The expected list relies on the
  // recogniser's folder name sorting between the other two.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"downloads", std::string(kModelDir), "silero_vad.onnx"}));
}

TEST(ProgressRule, PercentageAndSpeed) {
  using namespace std::chrono;
  struct Case {
    std::uint64_t bytes, total;
    nanoseconds elapsed;
    int percentage;
    std::uint64_t speed;
  };
  // 1000000 of 3000000 bytes is 33.3 percent, rounded down to 33, and over 2.5 s it gives 400000 a
  // second. A total of 0 counts as 100 percent, and more bytes than the total stay at 100. No
  // elapsed time gives a speed of 0 instead of a division by zero, and 3 bytes in 3 ns show that
  // nanoseconds are not rounded away.
  const std::vector<Case> cases = {
      {1'000'000, 3'000'000, milliseconds(2500), 33, 400'000},
      {0, 0, milliseconds(200), 100, 0},
      {500, 0, milliseconds(200), 100, 2500},
      {5000, 1000, seconds(1), 100, 5000},
      {999, 1000, seconds(1), 99, 999},
      {10, 100, nanoseconds(0), 10, 0},
      {3, 1, nanoseconds(3), 100, 1'000'000'000},
  };
  for (const auto& c : cases) {
    const auto p = md::progress_report("m", "f", c.bytes, c.total, c.elapsed);
    EXPECT_EQ(p.percentage, c.percentage) << c.bytes << "/" << c.total;
    EXPECT_EQ(p.speed_bps, c.speed) << c.bytes << "/" << c.total;
  }
  // The limit is inclusive: one microsecond short of 100 ms is too early, exactly 100 ms is due.
  EXPECT_FALSE(md::progress_report_due(microseconds(99'999)));
  EXPECT_TRUE(md::progress_report_due(milliseconds(100)));
}

TEST(Checksum, ComparesLowerCaseDigitsExactly) {
  testing_support::TempDir dir;
  const fs::path file = dir / "f";
  const std::string bytes = pattern(20'000, 5);  // more than one read
  write_file(file, bytes);
  const std::string digest = testing_support::sha256_hex(bytes);
  EXPECT_TRUE(md::verify_checksum_sync(file, digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(md::verify_checksum_sync(file, upper).error(),
            "Checksum mismatch for " + file.string() + ": expected " + upper + ", got " + digest);
  // The expected text is not trimmed, so one blank after the right digest is enough to fail.
  EXPECT_FALSE(md::verify_checksum_sync(file, digest + " "));
  EXPECT_EQ(md::verify_checksum_sync(dir / "missing", digest).error(), "Failed to open file for checksum: No such file or directory");
  // A directory can be opened for reading and fails only at the first read, so it gives the read
  // error and not the open error above.
  EXPECT_EQ(md::verify_checksum_sync(dir.path(), digest).error(), "Failed to read file for checksum: Is a directory");
}

TEST(Placement, SamePathStaysAndRenameReplacesAnOlderFile) {
  testing_support::TempDir dir;
  const md::ModelDownloader downloader(dir.path());
  md::ModelFile same;
  same.name = "v.onnx";
  // The target folder is the one the file already lies in, so source and destination are the same
  // path. The move must then leave the file alone instead of deleting it as a leftover source.
  same.target_dir = "downloads";
  write_file(dir / "downloads/v.onnx", "new");
  ASSERT_TRUE(downloader.move_to_final_location(dir / "downloads/v.onnx", same));
  EXPECT_EQ(read_file(dir / "downloads/v.onnx"), "new");

  md::ModelFile nested;
  // The subfolder in the name is kept below the models folder: downloads/x/y.onnx goes to
  // x/y.onnx, where it takes the place of the older file.
  nested.name = "x/y.onnx";
  write_file(dir / "downloads/x/y.onnx", "fresh");
  write_file(dir / "x/y.onnx", "old");
  ASSERT_TRUE(downloader.move_to_final_location(dir / "downloads/x/y.onnx", nested));
  EXPECT_EQ(read_file(dir / "x/y.onnx"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "downloads/x/y.onnx"));
}

}  // namespace
