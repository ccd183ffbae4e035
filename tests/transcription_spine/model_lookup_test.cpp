// Model file lookup in a temporary home folder: layouts, developer mode, the archive path and
// hostile or damaged archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_writer.hpp"
#include "support/temp_dir.hpp"
#include "transcription/models/models.hpp"

namespace fs = std::filesystem;
namespace models = transcription::models;
using spine_test::ArchiveEntry;
using spine_test::EntryKind;

namespace {

// Checks the model lookup against real files in a temporary home folder. The fixture points HOME
// there, each test lays out files or writes an archive, and lookup() returns the outcome with the
// progress percentages reported on the way. Those numbers show the route taken: 5, 95, 100 when
// the files are simply there, 15 when they are not, 25 and 70 around the archive step, and a final
// 10 when a download is needed. Some tests also change the environment or the working folder,
// which belong to the whole process.
const std::string kModelDir(models::kModelDirName);
const std::string kArchive(models::kModelArchiveName);

// Creates missing parent folders and replaces the content of a file that already exists.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Every path below `root` that is a file named tokens.txt (the marker of a present model).
std::vector<fs::path> tokens_files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Compares the name alone and also looks inside hidden folders, so a half-filled staging
    // folder would be noticed. The root must exist, or the iterator throws.
    if (it->path().filename() == "tokens.txt") out.push_back(it->path());
  }
  return out;
}

// Looks at direct children only. The archive tests use it to show that no dot-named staging folder
// stays behind in the models folder.
std::vector<fs::path> hidden_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path());
  }
  return out;
}

class ModelLookup : public ::testing::Test {
 protected:
  fs::path user_models() const { return home_.path() / ".quenby" / "models"; }
  fs::path model_dir() const { return user_models() / kModelDir; }

  std::pair<Result<models::ModelFiles>, std::vector<int>> lookup() {
    std::vector<int> steps;
    // Widens each percentage to int, so that a failed comparison prints numbers and not
    // characters.
    auto result = models::ensure_model_files_with_progress(
        [&](uint8_t percent, const std::string&) { steps.push_back(percent); });
    return {std::move(result), steps};
  }

  // The order matters to callers: the truncation test swaps index 1 (encoder) with index 4
  // (tokens.txt), and the hostile test inserts at index 2, after the folder and the encoder.
  static std::vector<ArchiveEntry> good_entries() {
    return {{kModelDir + "/", EntryKind::Folder, ""},
            {kModelDir + "/encoder.int8.onnx", EntryKind::File, "encoder"},
            {kModelDir + "/decoder.int8.onnx", EntryKind::File, "decoder"},
            {kModelDir + "/joiner.int8.onnx", EntryKind::File, "joiner"},
            {kModelDir + "/tokens.txt", EntryKind::File, "<blk> 0\n"}};
  }

  // Has to stay above home_env_, whose initializer reads its path; members are initialized in the
  // order they are declared.
  testing_support::TempDir home_{"murlin-lookup-home"};
  testing_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing_support::ScopedEnv dev_env_{"QUENBY_DEV", nullptr};
};

struct FlatCase {
  const char* name;
  std::vector<std::string> files;    // relative to the user models folder; a trailing "/" makes a folder
  std::string expected_encoder;      // empty: nothing is found
};

TEST_F(ModelLookup, FlatLayouts) {
  const std::string m = kModelDir + "/";
  const std::vector<FlatCase> cases = {
      {"model folder", {m + "tokens.txt", m + "encoder.int8.onnx", m + "decoder.int8.onnx", m + "joiner.int8.onnx"},
       m + "encoder.int8.onnx"},
      {"user folder itself", {"tokens.txt", "encoder.onnx", "decoder.onnx", "joiner.onnx"}, "encoder.onnx"},
      {"letter case ignored",
       {m + "tokens.txt", m + "Encoder-epoch-99.INT8.ONNX", m + "decoder.int8.onnx", m + "joiner.onnx"},
       m + "Encoder-epoch-99.INT8.ONNX"},
      {"tokens.txt may be a folder", {m + "tokens.txt/", m + "encoder.onnx", m + "decoder.onnx", m + "joiner.onnx"},
       m + "encoder.onnx"},
      {"backup file is no model", {m + "tokens.txt", m + "encoder.onnx.bak", m + "decoder.onnx", m + "joiner.onnx"}, ""},
      {"folder named .onnx is no model",
       {m + "tokens.txt", m + "encoder.onnx/", m + "decoder.onnx", m + "joiner.onnx"}, ""},
      {"joiner missing", {m + "tokens.txt", m + "encoder.onnx", m + "decoder.onnx"}, ""},
      {"tokens missing", {m + "encoder.onnx", m + "decoder.onnx", m + "joiner.onnx"}, ""},
      {"files spread over sub-folders need developer mode",
       {m + "a/tokens.txt", m + "b/encoder.onnx", m + "c/decoder.onnx", m + "d/joiner.onnx"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home folder. Without this, the "joiner missing" case would find the
    // joiner.onnx left by the case before it.
    fs::remove_all(user_models());
    for (const auto& f : c.files) {
      if (f.ends_with("/")) fs::create_directories(user_models() / f);
      else touch(user_models() / f);
    }
    auto [found, steps] = lookup();
    // The two quick checks must agree with the full lookup in every case, so they are compared
    // with the same expectation.
    EXPECT_EQ(models::models_available_locally(), !c.expected_encoder.empty());
    EXPECT_EQ(models::models_missing_check(), c.expected_encoder.empty());
    if (c.expected_encoder.empty()) {
      // An ASSERT leaves the whole test, so later cases do not run, but it keeps error() from
      // being read on a lookup that succeeded.
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), "MODELS_NEED_DOWNLOAD");
      EXPECT_EQ(steps, (std::vector<int>{5, 15, 10}));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error();
      // The path must keep the spelling on disk: Encoder-epoch-99.INT8.ONNX is matched without
      // regard to case but returned unchanged.
      EXPECT_EQ(found->encoder, user_models() / c.expected_encoder);
      EXPECT_EQ(found->tokens.filename(), "tokens.txt");
      EXPECT_EQ(steps, (std::vector<int>{5, 95, 100}));
    }
  }
}

TEST_F(ModelLookup, FirstListedOfTwoEncodersIsTaken) {
  for (const char* f : {"tokens.txt", "encoder-a.onnx", "encoder-b.onnx", "decoder.onnx", "joiner.onnx"}) {
    touch(model_dir() / f);
  }
  fs::path first;
  // Directory order is not sorted, so the expected file is taken from a listing of the same
  // unchanged folder; encoder-a.onnx need not come first.
  for (const auto& e : fs::directory_iterator(model_dir())) {
    if (e.path().filename().string().starts_with("encoder")) {
      first = e.path();
      break;
    }
  }
  EXPECT_EQ(models::find_prefixed_onnx_in_dir(model_dir(), "encoder"), first);
}

TEST_F(ModelLookup, DeveloperModeSearchesSubFoldersAndSurvivesLinkCycles) {
  testing_support::ScopedEnv dev("QUENBY_DEV", "");
  touch(model_dir() / "a" / "tokens.txt");
  touch(model_dir() / "b" / "encoder.onnx");
  touch(model_dir() / "c" / "deeper" / "decoder.onnx");
  touch(model_dir() / "d" / "joiner.onnx");
  // Links back up the tree must not make the walk loop.
  fs::create_directory_symlink(model_dir(), model_dir() / "0-loop");
  // A longer cycle than the first: a/up leads to the models folder, which holds the model folder,
  // which holds a/up again.
  fs::create_directory_symlink(user_models(), model_dir() / "a" / "up");

  auto [found, steps] = lookup();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->decoder.filename(), "decoder.onnx");
  EXPECT_EQ(found->joiner.filename(), "joiner.onnx");
  EXPECT_EQ(steps, (std::vector<int>{5, 95, 100}));
  EXPECT_TRUE(models::search_for_exact_file(model_dir()).has_value());
  // A search that finds its file may stop early. One for a missing name has to exhaust the tree,
  // so returning at all shows that the links do not trap it.
  EXPECT_FALSE(models::search_for_prefixed_onnx(model_dir(), "missing").has_value());
}

TEST_F(ModelLookup, FailedDeveloperLookupListsEveryRoot) {
  testing_support::ScopedEnv dev("QUENBY_DEV", "1");
  testing_support::TempDir work{"murlin-lookup-cwd"};
  const fs::path old_cwd = fs::current_path();
  // Moves to an empty folder, so that nothing in the folder the tests were started from can
  // satisfy the lookup.
  fs::current_path(work.path());
  auto [found, steps] = lookup();
  std::string listed;
  // Built before the old working folder is restored, so the roots are computed under the same
  // conditions as in the lookup above.
  for (const auto& root : models::candidate_roots()) listed += (listed.empty() ? "" : ", ") + root.string();
  // Restored ahead of the assertions, because a failing ASSERT returns at once and would leave
  // later tests in a folder that is being removed.
  fs::current_path(old_cwd);

  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "Sherpa model files not found. Place `" + kArchive +
                               "` or its extracted contents inside one of: " + listed);
  EXPECT_TRUE(listed.starts_with(user_models().string() + ", " + model_dir().string() + ", models, ")) << listed;
  // Developer mode ends with its own message and without the final 10 that goes with
  // MODELS_NEED_DOWNLOAD.
  EXPECT_EQ(steps, (std::vector<int>{5, 15}));
}

TEST_F(ModelLookup, DeveloperSearchWalksTheWorkingFolderButNotItsAncestors) {
  testing_support::ScopedEnv dev("QUENBY_DEV", "");
  testing_support::TempDir top{"murlin-lookup-top"};
  const fs::path cwd = top.path() / "checkout" / "app";
  fs::create_directories(cwd);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);
  // Puts each of the four files in a folder of its own, so that only a search through sub-folders
  // can bring them together.
  const auto spread_below = [](const fs::path& base) {
    touch(base / "t" / "tokens.txt");
    touch(base / "e" / "encoder.onnx");
    touch(base / "d" / "decoder.onnx");
    touch(base / "j" / "joiner.onnx");
  };
  // Spread below an ancestor of the working folder: a deep search there would walk the disk.
  spread_below(top.path() / "checkout" / "elsewhere");
  // Has to run before the files below cwd exist, or it would succeed through them. The answer is
  // kept and checked once the working folder is restored.
  const bool found_from_ancestor = models::ensure_model_files().has_value();
  spread_below(cwd / "build");
  auto from_cwd = models::ensure_model_files();
  fs::current_path(old_cwd);

  EXPECT_FALSE(found_from_ancestor);
  ASSERT_TRUE(from_cwd.has_value()) << from_cwd.error();
  EXPECT_EQ(from_cwd->tokens, cwd / "build" / "t" / "tokens.txt");
}

TEST_F(ModelLookup, CandidateRootsStartWithTheUserModelsFolder) {
  auto roots = models::candidate_roots();
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(roots[0], user_models());
  EXPECT_EQ(roots[1], model_dir());
  char exe[4096] = {};
  // readlink() adds no terminator. The zeroed buffer and the size reduced by one guarantee that
  // the path ends in a null byte.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(roots[2], fs::path(exe).parent_path());
  EXPECT_EQ(roots.back(), fs::path(exe).parent_path() / "resources" / "models");
}

TEST_F(ModelLookup, PushUniqueComparesComponents) {
  std::vector<fs::path> list;
  // Six spellings leave three entries. A trailing slash or a "." part makes no new path, so
  // "/a/b/" and "/a/./b" fall to "/a/b". The relative "a/b" is different from "/a/b", and the
  // spelling that came first is kept.
  for (const char* p : {"/a/b", "/a/b/", "/a/./b", "a/b", "/a/b/c", "a/b/."}) models::push_unique(list, p);
  EXPECT_EQ(list, (std::vector<fs::path>{"/a/b", "a/b", "/a/b/c"}));

  std::vector<fs::path> parents;
  // Each level adds four paths: itself, models, resources and resources/models. Going from /x/y
  // through /x to / gives 3 x 4 = 12, nearest level first.
  models::add_with_parents(parents, "/x/y");
  EXPECT_EQ(parents, (std::vector<fs::path>{"/x/y", "/x/y/models", "/x/y/resources", "/x/y/resources/models", "/x",
                                            "/x/models", "/x/resources", "/x/resources/models", "/", "/models",
                                            "/resources", "/resources/models"}));
}

TEST_F(ModelLookup, SileroModelIsFoundInARootOrItsSileroFolderOnly) {
  EXPECT_EQ(models::locate_silero_vad_model().error(),
            "Silero VAD model not found; place silero_vad.onnx in a models directory (e.g. models/silero_vad)");
  // Files are added from the least to the most preferred place, so each step changes the answer:
  // too deep is ignored, the second root's silero_vad folder is found, then a file directly in the
  // first root wins.
  touch(user_models() / "deeper" / "silero_vad" / "silero_vad.onnx");
  EXPECT_FALSE(models::locate_silero_vad_model().has_value());
  touch(model_dir() / "silero_vad" / "silero_vad.onnx");
  EXPECT_EQ(models::locate_silero_vad_model().value(), model_dir() / "silero_vad" / "silero_vad.onnx");
  touch(user_models() / "silero_vad.onnx");
  EXPECT_EQ(models::locate_silero_vad_model().value(), user_models() / "silero_vad.onnx");
}

TEST_F(ModelLookup, PathsMustBeUtf8) {
  EXPECT_EQ(models::path_to_string("/models/ok").value(), "/models/ok");
  // The byte FF cannot occur in UTF-8. The error text shows the replacement character U+FFFD in
  // its place, which keeps the message itself valid.
  EXPECT_EQ(models::path_to_string(fs::path("/models/\xFF")).error(), "Invalid path: /models/\xEF\xBF\xBD");
}

// ---- the archive path ----

TEST_F(ModelLookup, ArchiveIsUnpackedOnFirstUseOnly) {
  fs::create_directories(user_models());
  spine_test::write_tar_bz2(user_models() / kArchive, good_entries());
  EXPECT_FALSE(models::models_available_locally()) << "an archive alone is not a model";

  auto [found, steps] = lookup();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->tokens, model_dir() / "tokens.txt");
  EXPECT_EQ(steps, (std::vector<int>{5, 15, 25, 70, 95, 100}));
  std::ifstream encoder(found->encoder);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(encoder), {}), "encoder");
  EXPECT_TRUE(fs::exists(user_models() / kArchive)) << "the archive stays";
  EXPECT_TRUE(hidden_entries(user_models()).empty()) << "no staging folder is left";

  auto [again, again_steps] = lookup();
  ASSERT_TRUE(again.has_value());
  // The steps 15, 25 and 70 are gone: the second lookup finds the unpacked files and does not
  // reach the archive.
  EXPECT_EQ(again_steps, (std::vector<int>{5, 95, 100}));
}

TEST_F(ModelLookup, ConcurrentLookupsUnpackOneAtATime) {
  fs::create_directories(user_models());
  spine_test::write_tar_bz2(user_models() / kArchive, good_entries());
  std::vector<std::thread> threads;
  // Ints and not bools, because vector<bool> packs its flags into shared words and threads writing
  // neighbouring ones would race. The size is fixed up front, so the references held by the
  // threads stay valid.
  std::vector<int> ok(4, 0);
  for (auto& flag : ok) {
    threads.emplace_back([&flag] { flag = models::ensure_model_files().has_value() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_TRUE(hidden_entries(user_models()).empty());
}

// A model folder without tokens.txt counts as not unpacked. The archive is then merged into it:
// files of the same name are replaced and others stay.
TEST_F(ModelLookup, ArchiveCompletesAFolderWithoutTokens) {
  touch(model_dir() / "encoder.int8.onnx", "stale");
  touch(model_dir() / "notes.md", "kept");
  spine_test::write_tar_bz2(user_models() / kArchive, good_entries());
  auto [found, steps] = lookup();
  ASSERT_TRUE(found.has_value()) << found.error();
  std::ifstream encoder(found->encoder);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(encoder), {}), "encoder");
  EXPECT_TRUE(fs::exists(model_dir() / "notes.md"));
  EXPECT_TRUE(hidden_entries(user_models()).empty());
}

// Here tokens.txt is present, which marks the folder as already unpacked. Steps 25 and 70 are
// still reported, but no encoder is written and the lookup ends by asking for a download.
TEST_F(ModelLookup, ArchiveBesideAnIncompleteFolderIsNotUnpackedAgain) {
  touch(model_dir() / "tokens.txt");
  touch(model_dir() / "decoder.onnx");
  touch(model_dir() / "joiner.onnx");
  spine_test::write_tar_bz2(user_models() / kArchive, good_entries());
  auto [found, steps] = lookup();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "MODELS_NEED_DOWNLOAD");
  EXPECT_EQ(steps, (std::vector<int>{5, 15, 25, 70, 10}));
  EXPECT_FALSE(fs::exists(model_dir() / "encoder.int8.onnx"));
}

// The damaged archive lies in the first root and the good one in the second. The error ends the
// lookup at 25, so the later archive is not tried.
TEST_F(ModelLookup, DamagedArchiveStopsTheLookupEvenWithAGoodOneLater) {
  touch(user_models() / kArchive, "this is not bzip2 data");
  fs::create_directories(model_dir());
  spine_test::write_tar_bz2(model_dir() / kArchive, good_entries());
  auto [found, steps] = lookup();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().starts_with("Failed to unpack Sherpa archive " + (user_models() / kArchive).string() +
                                        ": "))
      << found.error();
  EXPECT_EQ(steps, (std::vector<int>{5, 15, 25}));
}

TEST_F(ModelLookup, TruncatedArchiveLeavesNothingThatLooksPresent) {
  // Kept outside the models folder, where the lookup does not see it, so that it can replace the
  // cut copy later.
  const fs::path whole = home_.path() / "whole.tar.bz2";
  std::vector<ArchiveEntry> entries = good_entries();
  // Incompressible content so that a cut in the middle falls inside the encoder.
  std::string noise(400000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after short periods. The
    // fixed seed makes the content the same on each run, starting with byte 211.
    c = static_cast<char>(x >> 24);
  }
  entries[1].content = noise;
  // tokens.txt first, as an unpacker writing in place would leave it beside a cut encoder.
  std::swap(entries[1], entries[4]);
  spine_test::write_tar_bz2(whole, entries);

  fs::create_directories(user_models());
  fs::copy_file(whole, user_models() / kArchive);
  fs::resize_file(user_models() / kArchive, fs::file_size(whole) / 2);

  auto [found, steps] = lookup();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().starts_with("Failed to unpack Sherpa archive ")) << found.error();
  EXPECT_TRUE(tokens_files_below(user_models()).empty());
  EXPECT_TRUE(hidden_entries(user_models()).empty());
  EXPECT_FALSE(models::models_available_locally());

  // A complete archive put in its place later is unpacked normally.
  fs::copy_file(whole, user_models() / kArchive, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(models::ensure_model_files().has_value());
}

struct HostileCase {
  const char* name;
  ArchiveEntry entry;
};

TEST_F(ModelLookup, HostileArchivesAreRefusedWithoutWritingAnything) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  const std::vector<HostileCase> cases = {
      {"absolute path", {(outside / "abs.txt").string(), EntryKind::File, "x"}},
      {"parent folder", {"../outside/up.txt", EntryKind::File, "x"}},
      {"parent folder inside", {kModelDir + "/../../outside/up.txt", EntryKind::File, "x"}},
      {"symbolic link", {kModelDir + "/link", EntryKind::Symlink, outside.string()}},
      {"hard link", {kModelDir + "/hard", EntryKind::Hardlink, kModelDir + "/tokens.txt"}},
      {"fifo", {kModelDir + "/fifo", EntryKind::Fifo, ""}},
      {"device", {kModelDir + "/null", EntryKind::CharDevice, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_models());
    fs::create_directories(user_models());
    auto entries = good_entries();
    // Valid entries come before the hostile one, so the checks below also show that what was
    // already read does not remain in the models folder.
    entries.insert(entries.begin() + 2, c.entry);
    // Something after the hostile entry that would land outside through a link.
    entries.push_back({kModelDir + "/link/escaped.txt", EntryKind::File, "x"});
    spine_test::write_tar_bz2(user_models() / kArchive, entries);

    auto status = models::extract_archive(user_models() / kArchive, user_models());
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with("Failed to unpack Sherpa archive ")) << status.error();
    EXPECT_TRUE(fs::is_empty(outside));
    // From the models folder, both "../outside" and the longer path through the model folder
    // resolve to .quenby/outside and not to the outside folder above, so this place is checked as
    // well.
    EXPECT_FALSE(fs::exists(home_.path() / ".quenby" / "outside"));
    EXPECT_FALSE(fs::exists(model_dir()));
    EXPECT_TRUE(hidden_entries(user_models()).empty());
  }
}

}  // namespace
