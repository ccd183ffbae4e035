/*
 * Finds the recogniser's four model files and the Silero model among an ordered list of folders.
 * candidate_roots builds that list, and find_in tests one folder: first flat, then in developer
 * mode by a deep walk. When no root holds the model, ensure_model_files_impl unpacks an archive
 * found in a root and looks there again. A LookupContext carries the visited folders from one
 * find_in to the next, so it belongs to a single lookup. The order of the roots decides which copy
 * wins.
 */
#include "transcription/models/models.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "build_config.hpp"
#include "common/utf8.hpp"
#include "logging/logger.hpp"
#include "model_downloader/user_models_dir.hpp"

namespace fs = std::filesystem;

namespace transcription::models {

namespace {

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(const std::string& bytes) { return lossy_utf8(bytes) == bytes; }

// A file name that starts with the prefix and ends with ".onnx", ASCII case ignored.
bool matches_prefixed_onnx(const std::string& name, std::string_view prefix) {
  if (!is_valid_utf8(name)) return false;
  const std::string lower = lower_ascii(name);
  // With the prefix "encoder", the name "Encoder.int8.ONNX" matches.
  return lower.starts_with(lower_ascii(prefix)) && lower.ends_with(".onnx");
}

bool exists_following_links(const fs::path& path) {
  // The error form of the call makes an unreadable path count as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_folder_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Breaks a path into parts for comparing, without touching the disk: "./models/" and "models" both
// give just "models". A ".." is kept as a part and not resolved.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Depth-first walk in listing order; each folder (by device and inode) is entered once, so
// link cycles and links back up the tree end the walk instead of looping.
template <class Match>
std::optional<fs::path> walk(const fs::path& folder, const Match& match, std::set<std::pair<dev_t, ino_t>>& visited) {
  // stat follows links, so a link to a folder has the same device and inode as the folder itself
  // and is recognised as already visited.
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  if (!visited.insert({info.st_dev, info.st_ino}).second) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path path = it->path();
    // A folder is entered, not matched, even if its own name fits. When a subfolder yields nothing
    // or cannot be read, the walk goes on with the next entry.
    if (is_folder_following_links(path)) {
      if (auto found = walk(path, match, visited)) return found;
    } else if (match(path.filename().string())) {
      return path;
    }
  }
  if (ec) return std::nullopt;
  return std::nullopt;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// State shared by the checks of one lookup. In developer mode the deep searches skip folders
// that an earlier search of the same kind already walked, and the bare ancestors of the
// working and executable folders get only the flat check: a deep search there would walk
// the whole disk (and could pick up unrelated files).
struct LookupContext {
  std::vector<fs::path> flat_only;
  // One set per kind of file: the tokens walk has already marked the folders that the encoder walk
  // must enter again, so a shared set would hide the ONNX files.
  Visited tokens_seen, encoder_seen, decoder_seen, joiner_seen;

  bool deep_allowed(const fs::path& folder) const {
    if (!developer_mode()) return false;
    const auto parts = components(folder);
    for (const auto& ancestor : flat_only) {
      // The absolute flag is compared as well as the parts, as in push_unique, so a relative
      // folder does not match an absolute ancestor.
      if (ancestor.is_absolute() == folder.is_absolute() && components(ancestor) == parts) return false;
    }
    return true;
  }
};

// Adds the folders above the given one, nearest first, but not the folder itself: "/home/u/app"
// adds "/home/u", "/home" and "/".
void add_proper_ancestors(std::vector<fs::path>& out, const fs::path& folder) {
  fs::path current = folder;
  while (current.has_relative_path()) {
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    out.push_back(parent);
    current = std::move(parent);
  }
}

LookupContext make_context() {
  LookupContext context;
  {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) add_proper_ancestors(context.flat_only, cwd);
    if (auto exe = executable_dir()) add_proper_ancestors(context.flat_only, *exe);
  }
  return context;
}

bool tokens_name(const std::string& name) { return lower_ascii(name) == kTokensFileName; }

// The flat check wants all four files in this one folder, with tokens.txt spelled exactly so. The
// deep search ignores ASCII case and accepts files spread over subfolders.
std::optional<ModelFiles> find_in(const fs::path& folder, LookupContext& context) {
  if (!is_folder_following_links(folder)) return std::nullopt;

  const fs::path tokens = folder / kTokensFileName;
  if (exists_following_links(tokens)) {
    auto encoder = find_prefixed_onnx_in_dir(folder, "encoder");
    // Each search runs only if the one before succeeded, so a found joiner proves that the encoder
    // and decoder are there too and may be dereferenced.
    auto decoder = encoder ? find_prefixed_onnx_in_dir(folder, "decoder") : std::nullopt;
    auto joiner = decoder ? find_prefixed_onnx_in_dir(folder, "joiner") : std::nullopt;
    if (joiner) return ModelFiles{std::move(*encoder), std::move(*decoder), std::move(*joiner), tokens};
  }

  if (context.deep_allowed(folder)) {
    auto found_tokens = walk(folder, tokens_name, context.tokens_seen);
    // Without a tokens file the three ONNX walks are skipped, which also leaves their visited sets
    // unchanged.
    if (!found_tokens) return std::nullopt;
    const auto onnx = [&](std::string_view prefix, Visited& seen) {
      return walk(folder, [prefix](const std::string& name) { return matches_prefixed_onnx(name, prefix); }, seen);
    };
    auto encoder = onnx("encoder", context.encoder_seen);
    auto decoder = encoder ? onnx("decoder", context.decoder_seen) : std::nullopt;
    auto joiner = decoder ? onnx("joiner", context.joiner_seen) : std::nullopt;
    if (joiner) return ModelFiles{std::move(*encoder), std::move(*decoder), std::move(*joiner), std::move(*found_tokens)};
  }
  return std::nullopt;
}

void report(const ProgressCallback* progress, uint8_t percent, const std::string& text) {
  // Copes with both a null pointer, passed by ensure_model_files, and a callback object that holds
  // no function.
  if (progress != nullptr && *progress) (*progress)(percent, text);
}

// Tries the roots as they are before looking at archives, so nothing is unpacked while a usable
// model exists. Progress runs 5, 95, 100 when the files are there, and 5, 15, 25, 70, 95, 100 when
// the first archive found supplies them.
Result<ModelFiles> ensure_model_files_impl(const ProgressCallback* progress) {
  report(progress, 5, "Checking cached Sherpa models...");
  const std::vector<fs::path> roots = candidate_roots();
  LookupContext context = make_context();

  const auto found = [&](ModelFiles files) -> Result<ModelFiles> {
    report(progress, 95, "Sherpa model assets verified.");
    report(progress, 100, "Sherpa model ready.");
    return files;
  };

  for (const auto& root : roots) {
    if (auto files = find_in(root, context)) return found(std::move(*files));
    if (auto files = find_in(root / kModelDirName, context)) return found(std::move(*files));
  }

  report(progress, 15, "Looking for Sherpa model archive...");
  for (const auto& root : roots) {
    const fs::path archive = root / kModelArchiveName;
    if (!exists_following_links(archive)) continue;
    report(progress, 25, "Found model archive. Extracting (first run)...");
    // A failed unpacking ends the lookup with its error, and later roots are not tried. An archive
    // that unpacks but yields no complete model lets the loop go on.
    if (auto status = extract_archive(archive, root); !status) return std::unexpected(std::move(status.error()));
    report(progress, 70, "Verifying extracted model assets...");
    LookupContext fresh = make_context();  // the unpacked folders are new
    if (auto files = find_in(root / kModelDirName, fresh)) return found(std::move(*files));
    if (auto files = find_in(root, fresh)) return found(std::move(*files));
  }

  if (developer_mode()) {
    std::string listed;
    for (const auto& root : roots) {
      if (!listed.empty()) listed += ", ";
      listed += lossy_utf8(root.string());
    }
    return fail("Sherpa model files not found. Place `{}` or its extracted contents inside one of: {}",
                kModelArchiveName, listed);
  }
  report(progress, 10, "Models not found. Download required...");
  // The error text is the bare marker with nothing added, unlike the developer-mode message, which
  // lists the folders searched.
  return fail(std::string(kModelsNeedDownload));
}

}  // namespace

// Being set is what counts, not the value: QUENBY_DEV=0 turns developer mode on as well.
bool developer_mode() {
  const char* value = std::getenv("QUENBY_DEV");
  return value != nullptr && is_valid_utf8(value);
}

// Keeps the first occurrence, so a folder holds its earliest place in the search order. Paths are
// compared as written: relative "models" and an absolute path to the same folder both stay in the
// list.
void push_unique(std::vector<fs::path>& list, const fs::path& path) {
  const bool absolute = path.is_absolute();
  const auto parts = components(path);
  for (const auto& existing : list) {
    if (existing.is_absolute() == absolute && components(existing) == parts) return;
  }
  list.push_back(path);
}

// Goes from the folder up to the root and adds four places at each level, so nearer folders are
// searched first. "/a/b" covers three levels and adds up to 12 entries.
void add_with_parents(std::vector<fs::path>& list, const fs::path& folder) {
  fs::path current = folder;
  while (true) {
    push_unique(list, current);
    push_unique(list, current / "models");
    push_unique(list, current / "resources");
    push_unique(list, current / "resources" / "models");
    if (!current.has_relative_path()) break;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
}

// The user's models folder comes first in both modes. Developer mode then adds relative folders,
// the source tree and the parents of the working and executable folders; otherwise only places
// beside the executable are added, and the working folder plays no part.
std::vector<fs::path> candidate_roots() {
  std::vector<fs::path> roots;
  if (auto user = model_downloader::get_user_models_dir()) {
    push_unique(roots, *user);
    push_unique(roots, *user / kModelDirName);
  }
  const auto exe_dir = executable_dir();
  if (developer_mode()) {
    push_unique(roots, fs::path("models"));
    push_unique(roots, fs::path(build_config::source_dir) / "models");
    push_unique(roots, fs::path("..") / "models");
    push_unique(roots, fs::path("..") / ".." / "models");
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) add_with_parents(roots, cwd);
    if (exe_dir) add_with_parents(roots, *exe_dir);
  } else if (exe_dir) {
    push_unique(roots, *exe_dir);
    push_unique(roots, *exe_dir / "models");
    push_unique(roots, *exe_dir / "resources");
    push_unique(roots, *exe_dir / "resources" / "models");
  }
  return roots;
}

// Returns the first match in listing order, which the file system decides, so with several
// matching files the choice is not fixed. Subfolders are not entered.
std::optional<fs::path> find_prefixed_onnx_in_dir(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end;) {
    // Errors about a single entry go into their own variable, so an unreadable file is passed over
    // while only a failed listing step ends the loop.
    std::error_code entry_ec;
    const fs::path path = it->path();
    if (fs::is_regular_file(path, entry_ec) && matches_prefixed_onnx(path.filename().string(), prefix)) return path;
    it.increment(ec);
    if (ec) break;
  }
  return std::nullopt;
}

// Always walks deep, whatever the mode, with its own visited set. Despite the name, tokens_name
// ignores ASCII case.
std::optional<fs::path> search_for_exact_file(const fs::path& folder) {
  Visited visited;
  return walk(folder, tokens_name, visited);
}

std::optional<fs::path> search_for_prefixed_onnx(const fs::path& folder, std::string_view prefix) {
  std::set<std::pair<dev_t, ino_t>> visited;
  return walk(
      folder, [prefix](const std::string& name) { return matches_prefixed_onnx(name, prefix); }, visited);
}

std::optional<ModelFiles> try_find_model_files(const fs::path& folder) {
  // With no ancestors listed in the context, developer mode searches any given folder in depth;
  // otherwise only the flat check runs.
  LookupContext context;
  return find_in(folder, context);
}

Result<ModelFiles> ensure_model_files() { return ensure_model_files_impl(nullptr); }

Result<ModelFiles> ensure_model_files_with_progress(const ProgressCallback& progress) {
  return ensure_model_files_impl(&progress);
}

Result<fs::path> locate_silero_vad_model() {
  for (const auto& root : candidate_roots()) {
    // Looks directly in each root and then in its Silero subfolder, with no deep walk. All places
    // in one root are tried before the next root.
    for (const fs::path& candidate : {root / kSileroFileName, root / kSileroDirName / kSileroFileName}) {
      if (exists_following_links(candidate)) return candidate;
    }
  }
  return fail("Silero VAD model not found; place {} in a models directory (e.g. models/silero_vad)", kSileroFileName);
}

// Looks only for files already in place and never unpacks, so a root holding nothing but the
// archive counts as having no model.
bool models_available_locally() {
  LookupContext context = make_context();
  for (const auto& root : candidate_roots()) {
    if (find_in(root, context) || find_in(root / kModelDirName, context)) return true;
  }
  return false;
}

bool models_missing_check() { return !models_available_locally(); }

// Refuses a path that is not valid UTF-8 instead of returning the altered text, which would name a
// different file; the altered form appears only in the error message.
Result<std::string> path_to_string(const fs::path& path) {
  std::string text = path.string();
  if (is_valid_utf8(text)) return text;
  return fail("Invalid path: {}", lossy_utf8(text));
}

}  // namespace transcription::models
