// Reading the manifest, the path rule, and the manifest shipped with the application.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model_downloader/download_command.hpp"
#include "model_downloader/downloader.hpp"
#include "model_downloader/manifest.hpp"
#include "transcription/models/models.hpp"

namespace md = model_downloader;
using nlohmann::ordered_json;

namespace {

// The base that the reading tests start from: each bad variant changes one thing in it, so a
// failure can be put down to that change. The two files differ on purpose, one with extract_dir
// and the other with target_dir. Some tests search the dumped text, so the key order, which
// ordered_json keeps, matters.
ordered_json valid_manifest() {
  return ordered_json::parse(R"({
    "schema_version": 1,
    "base_url": "https://example.org/models",
    "models": {
      "transcription": {
        "id": "t", "name": "Recogniser", "version": "1",
        "files": [{"name": "m.tar.bz2", "path": "a/m.tar.bz2", "sha256": "00", "size_bytes": 10,
                   "extract": true, "extract_dir": "m"}],
        "min_app_version": "0.1.0"
      },
      "vad": {
        "id": "v", "name": "Detector", "version": "1",
        "files": [{"name": "v.onnx", "path": "a/v.onnx", "sha256": "11", "size_bytes": 18446744073709551615,
                   "extract": false, "target_dir": "silero_vad"}],
        "min_app_version": "0.1.0"
      }
    },
    "app_compatibility": {"0.1.0": {"transcription": "t", "vad": "v"}}
  })");
}

// Gives an empty string when the file cannot be opened, so callers have to check for that
// themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ManifestReading, ValidManifestReadsEveryField) {
  auto m = md::parse_manifest(valid_manifest().dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 1u);
  EXPECT_EQ(m->base_url, "https://example.org/models");
  ASSERT_EQ(m->models.transcription.files.size(), 1u);
  const auto& archive = m->models.transcription.files[0];
  EXPECT_EQ(archive.name, "m.tar.bz2");
  EXPECT_EQ(archive.path, "a/m.tar.bz2");
  EXPECT_TRUE(archive.extract);
  // Compared as optionals, so a missing directory and an empty one do not count as equal.
  EXPECT_EQ(archive.extract_dir, std::optional<std::string>("m"));
  EXPECT_EQ(archive.target_dir, std::nullopt);
  const auto& vad = m->models.vad.files.at(0);
  // This is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a signed integer or a
  // double would not give it back exactly.
  EXPECT_EQ(vad.size_bytes, 18446744073709551615ull);
  EXPECT_EQ(vad.target_dir, std::optional<std::string>("silero_vad"));
  EXPECT_EQ(m->models.vad.name, "Detector");
  EXPECT_EQ(m->app_compatibility.at("0.1.0").vad, "v");
}

// Every required key, removed in turn, fails the manifest naming it.
TEST(ManifestReading, EachMissingRequiredKeyFails) {
  // JSON pointers to the keys that must be present. extract_dir and target_dir are left out
  // because a file may lack them.
  const std::vector<std::string> required = {
      "/schema_version", "/base_url", "/models", "/app_compatibility",
      "/models/transcription", "/models/vad",
      "/models/vad/id", "/models/vad/name", "/models/vad/version", "/models/vad/files", "/models/vad/min_app_version",
      "/models/transcription/files/0/name", "/models/transcription/files/0/path", "/models/transcription/files/0/sha256",
      "/models/transcription/files/0/size_bytes", "/models/transcription/files/0/extract",
      "/app_compatibility/0.1.0/transcription", "/app_compatibility/0.1.0/vad"};
  for (const auto& pointer : required) {
    ordered_json j = valid_manifest();
    const auto slash = pointer.rfind('/');
    // Splits at the last slash: "/models/vad/id" becomes the parent "/models/vad" and the key
    // "id". For "/base_url" the parent is the empty pointer, which means the whole document.
    j[ordered_json::json_pointer(pointer.substr(0, slash))].erase(pointer.substr(slash + 1));
    auto m = md::parse_manifest(j.dump());
    ASSERT_FALSE(m) << pointer;
    // Failing is not enough; the message has to name the key that was removed, as in "missing
    // field `id`".
    EXPECT_NE(m.error().find("missing field `" + pointer.substr(slash + 1) + "`"), std::string::npos) << pointer << ": " << m.error();
  }
}

TEST(ManifestReading, WrongTypesFail) {
  struct Case {
    std::string pointer;
    ordered_json value;
  };
  // No value is converted to fit. The text "1" and the float 1.0 are refused as a version, and 0
  // is refused as a boolean. 4294967296 is 2^32, one more than an unsigned 32-bit version can
  // hold. A null fails for required keys, while for the two optional directories it counts as
  // missing, as a later test shows.
  const std::vector<Case> cases = {
      {"/schema_version", "1"},
      {"/schema_version", -1},
      {"/schema_version", 1.0},
      {"/schema_version", 4294967296ull},
      {"/base_url", nullptr},
      {"/models", ordered_json::array()},
      {"/models/vad/files", ordered_json::object()},
      {"/models/vad/name", 5},
      {"/models/vad/files/0/size_bytes", -1},
      {"/models/vad/files/0/size_bytes", "10"},
      {"/models/vad/files/0/extract", "false"},
      {"/models/vad/files/0/extract", 0},
      {"/models/vad/files/0/extract_dir", 1},
      {"/models/vad/files/0/target_dir", ordered_json::array()},
      {"/models/vad/files/0/sha256", nullptr},
      {"/app_compatibility", ordered_json::array()},
      {"/app_compatibility/0.1.0", "t"},
  };
  for (const auto& c : cases) {
    ordered_json j = valid_manifest();
    j[ordered_json::json_pointer(c.pointer)] = c.value;
    auto m = md::parse_manifest(j.dump());
    // An EXPECT, so one wrongly accepted value does not hide the cases after it.
    EXPECT_FALSE(m) << c.pointer << " = " << c.value.dump();
  }
}

// A JSON object in memory keeps one value per key, so the second copy has to be put into the
// dumped text.
TEST(ManifestReading, KeyGivenTwiceFailsAtEveryLevel) {
  const std::string text = valid_manifest().dump();
  // Pairs of text to find and its replacement. They match the compact form of dump(), without
  // spaces, and the key order of valid_manifest(), so a change to that fixture may need a change
  // here. The "models" entry puts a full second "vad" ahead of the first, which covers a repeated
  // key whose value is an object.
  const std::vector<std::pair<std::string, std::string>> insertions = {
      {R"("schema_version":1)", R"("schema_version":1,"schema_version":1)"},
      {R"("models":{)", R"("models":{"vad":)" + valid_manifest()["models"]["vad"].dump() + ","},
      {R"("id":"v")", R"("id":"v","id":"v")"},
      {R"("extract":false)", R"("extract":false,"extract":false)"},
      {R"({"transcription":"t")", R"({"transcription":"t","transcription":"t")"},
  };
  for (const auto& [from, to] : insertions) {
    std::string changed = text;
    const auto at = changed.find(from);
    // Without this check, a pattern that no longer matches would leave the manifest unchanged or
    // make replace throw.
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    changed.replace(at, from.size(), to);
    auto m = md::parse_manifest(changed);
    ASSERT_FALSE(m) << to;
    EXPECT_NE(m.error().find("duplicate field"), std::string::npos) << m.error();
  }
}

TEST(ManifestReading, NullDirsMeanMissingAndUnknownKeysAreSkippedEverywhere) {
  ordered_json j = valid_manifest();
  j["/models/transcription/files/0/extract_dir"_json_pointer] = nullptr;
  j["/models/vad/files/0/target_dir"_json_pointer] = nullptr;
  // The value holds an object and a list, so skipping an unknown key means passing over everything
  // nested in it, including an inner "name".
  const ordered_json odd = {{"nested", {{"name", 1}, {"name", 2}}}, {"list", {1, "x", nullptr}}};
  // The empty pointer stands for the document itself, so the extra keys are added at the top level
  // as well as further down.
  for (const char* object : {"", "/models", "/models/vad", "/models/vad/files/0", "/app_compatibility/0.1.0"}) {
    j[ordered_json::json_pointer(std::string(object))]["Name"] = odd;  // keys match with their letter case
    j[ordered_json::json_pointer(std::string(object))]["future_key"] = odd;
  }
  auto m = md::parse_manifest(j.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->models.transcription.files[0].extract_dir, std::nullopt);
  EXPECT_EQ(m->models.vad.files[0].target_dir, std::nullopt);
  // "Name" was added beside "name" in this model. Matching without regard to case would have met
  // an object where a string belongs.
  EXPECT_EQ(m->models.vad.name, "Detector");
}

TEST(ManifestReading, OtherSchemaVersionsReadAndNonJsonFails) {
  ordered_json j = valid_manifest();
  // parse_manifest has to hand back version 2 as it stands; refusing a version is not its part.
  j["schema_version"] = 2;
  auto m = md::parse_manifest(j.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 2u);

  // In turn: no text, a root that is not an object, an unclosed object, a valid manifest with text
  // after it, arrays nested 200 deep, and a string with the byte 0xff, which cannot occur in
  // UTF-8.
  for (std::string bad : {std::string(""), std::string("[]"), std::string("{"), j.dump() + " x",
                          std::string(200, '[') + std::string(200, ']'), std::string("{\"base_url\": \"\xff\"}")}) {
    EXPECT_FALSE(md::parse_manifest(bad)) << bad;
  }
}

TEST(PathRule, RefusesWhatCouldLeaveTheModelsFolder) {
  struct Case {
    std::string value;
    std::string refusal;  // empty: accepted
  };
  // A "." is refused at the start but accepted further on, and ".." is refused anywhere. Dots that
  // are part of a longer name, as in "..a/b..", are fine. Doubled and trailing slashes pass.
  // "./.." reports CurDir, so the first bad component decides the message.
  const std::vector<Case> cases = {
      {"a/./b", ""},
      {"a//b/", ""},
      {"silero_vad.onnx", ""},
      {"x/y.onnx", ""},
      {"a/.", ""},
      {"..a/b..", ""},
      {"./a", "Path contains invalid component: CurDir"},
      {".", "Path contains invalid component: CurDir"},
      {"a/../b", "Path contains invalid component: ParentDir"},
      {"..", "Path contains invalid component: ParentDir"},
      {"a/..", "Path contains invalid component: ParentDir"},
      {"./..", "Path contains invalid component: CurDir"},
      {"/tmp/x", "Path must not be absolute: /tmp/x"},
      {"//x", "Path must not be absolute: //x"},
      {"", "Path is empty"},
  };
  for (const auto& c : cases) {
    auto result = md::validate_path_component(c.value);
    if (c.refusal.empty()) EXPECT_TRUE(result) << c.value << ": " << result.error();
    else EXPECT_EQ(result ? std::string("accepted") : result.error(), c.refusal) << c.value;
  }
}

TEST(PathRule, DownloadAndFinalPaths) {
  const std::filesystem::path models = "/home/u/.quenby/models";
  struct Case {
    md::ModelFile file;
    std::string download;  // "!" + refusal
    std::string final_path;
  };
  // Fills in just the fields that the two paths depend on.
  auto file = [](std::string name, bool extract, std::optional<std::string> extract_dir, std::optional<std::string> target_dir) {
    md::ModelFile f;
    f.name = std::move(name);
    f.extract = extract;
    f.extract_dir = std::move(extract_dir);
    f.target_dir = std::move(target_dir);
    return f;
  };
  // The download path depends on the name alone, so a bad directory spoils just the final path.
  // With extract set, extract_dir decides the final path and target_dir is ignored: "m" gives
  // m/tokens.txt, and no extract_dir falls back to the file name. Without extract it is the other
  // way round: target_dir "silero_vad" gives silero_vad/v.onnx. In the last case the length 4 is
  // needed, because a plain literal would end at the NUL and test just "v".
  const std::vector<Case> cases = {
      {file("x/y.onnx", false, {}, {}), "/home/u/.quenby/models/downloads/x/y.onnx", "/home/u/.quenby/models/x/y.onnx"},
      {file("a/./b", false, {}, {}), "/home/u/.quenby/models/downloads/a/b", "/home/u/.quenby/models/a/b"},
      {file("m.tar.bz2", true, "m", "ignored"), "/home/u/.quenby/models/downloads/m.tar.bz2", "/home/u/.quenby/models/m/tokens.txt"},
      {file("m.tar.bz2", true, {}, {}), "/home/u/.quenby/models/downloads/m.tar.bz2", "/home/u/.quenby/models/m.tar.bz2"},
      {file("v.onnx", false, "m", "silero_vad"), "/home/u/.quenby/models/downloads/v.onnx", "/home/u/.quenby/models/silero_vad/v.onnx"},
      {file("v.onnx", false, {}, "downloads"), "/home/u/.quenby/models/downloads/v.onnx", "/home/u/.quenby/models/downloads/v.onnx"},
      {file("../v.onnx", false, {}, {}), "!Path contains invalid component: ParentDir", "!Path contains invalid component: ParentDir"},
      {file("m.tar.bz2", true, "/etc", {}), "/home/u/.quenby/models/downloads/m.tar.bz2", "!Path must not be absolute: /etc"},
      {file("v.onnx", false, {}, "a/../.."), "/home/u/.quenby/models/downloads/v.onnx", "!Path contains invalid component: ParentDir"},
      {file("v.onnx", false, {}, ""), "/home/u/.quenby/models/downloads/v.onnx", "!Path is empty"},
      {file(std::string("v\0/x", 4), false, {}, {}), "!Path contains a NUL byte", "!Path contains a NUL byte"},
  };
  const md::ModelDownloader downloader(models);
  for (const auto& c : cases) {
    // Turns a path or a refusal into one string, so a single comparison covers both outcomes.
    auto shown = [](const Result<std::filesystem::path>& p) { return p ? p->string() : "!" + p.error(); };
    EXPECT_EQ(shown(downloader.get_download_path(c.file)), c.download) << c.file.name;
    EXPECT_EQ(shown(downloader.get_final_file_path(c.file)), c.final_path) << c.file.name;
  }
}

// The manifest shipped with the application (source and build-tree copy) reads, passes the
// path rule, and places the models where the model lookup finds them.
TEST(ShippedManifest, ReadsAndMatchesTheModelLookup) {
  const std::string source = read_file(std::filesystem::path(MURLIN_SOURCE_DIR) / "resources/release/models/manifest.json");
  const std::string built = read_file(std::filesystem::path(MURLIN_BINARY_DIR) / "release/models/manifest.json");
  // read_file gives an empty string for a missing file, so without this two missing files would
  // compare as equal.
  ASSERT_FALSE(source.empty());
  // Fails when the source manifest was changed but the build tree still holds the old copy.
  EXPECT_EQ(source, built);

  auto m = md::parse_manifest(source);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, md::kSupportedSchemaVersion);
  EXPECT_EQ(m->base_url, "https://github.com/k2-fsa/sherpa-onnx/releases/download");

  ASSERT_EQ(m->models.transcription.files.size(), 1u);
  const auto& archive = m->models.transcription.files[0];
  // Path, size and hash are pinned, so switching to another archive means editing the manifest and
  // these lines together.
  EXPECT_EQ(archive.path, "asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2");
  EXPECT_EQ(archive.size_bytes, 487211443u);
  EXPECT_EQ(archive.sha256, "1495e91b59d7fc53ddca91f3431758ec99f8fa253fdb0e1e851be0f72b14b0f9");
  EXPECT_TRUE(archive.extract);
  // The folder unpacked from the archive has to carry the name the model lookup uses.
  EXPECT_EQ(archive.extract_dir, std::optional<std::string>(transcription::models::kModelDirName));

  ASSERT_EQ(m->models.vad.files.size(), 1u);
  const auto& vad = m->models.vad.files[0];
  EXPECT_EQ(vad.path, "asr-models/silero_vad.onnx");
  EXPECT_EQ(vad.size_bytes, 643854u);
  EXPECT_EQ(vad.sha256, "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6");
  EXPECT_FALSE(vad.extract);
  EXPECT_EQ(vad.name, transcription::models::kSileroFileName);
  EXPECT_TRUE(!vad.target_dir || *vad.target_dir == transcription::models::kSileroDirName);

  const std::filesystem::path models = "/m";
  const md::ModelDownloader downloader(models);
  for (const auto& f : {archive, vad}) {
    EXPECT_TRUE(md::validate_path_component(f.name)) << f.name;
    EXPECT_TRUE(downloader.get_download_path(f)) << f.name;
  }
  // For an archive the final path is the tokens file inside the extracted folder, not the archive
  // itself.
  EXPECT_EQ(downloader.get_final_file_path(archive).value(),
            models / transcription::models::kModelDirName / transcription::models::kTokensFileName);
  // A target_dir would add a folder to this path, so the check holds while the manifest leaves it
  // out.
  EXPECT_EQ(downloader.get_final_file_path(vad).value(), models / transcription::models::kSileroFileName);
}

TEST(ShippedManifest, TheDefaultManifestUrlIsTheBuildTreeCopy) {
  const std::string url = md::default_manifest_url();
  // A build with a release address has no local default to compare with, so the test is skipped
  // there.
  if (!url.starts_with("file://")) GTEST_SKIP() << "built with MURLIN_RELEASE_BASE_URL " << md::release_base_url();
  EXPECT_EQ(url, md::file_url(std::filesystem::path(MURLIN_BINARY_DIR) / "release/models/manifest.json"));
  const md::ModelDownloader downloader("/nonexistent");
  // Reads the copy through its file address, so the default works without a network.
  auto m = downloader.fetch_manifest(url);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->models.vad.files.at(0).name, "silero_vad.onnx");
}

TEST(ShippedManifest, FileUrlsEscapeUnusualBytes) {
  // Escaping goes byte by byte: "ü" is two bytes in UTF-8 and becomes %C3%BC, and "%" itself
  // becomes %25. Slashes stay as they are.
  EXPECT_EQ(md::file_url("/a b/ü%/x.json"), "file:///a%20b/%C3%BC%25/x.json");
}

}  // namespace
