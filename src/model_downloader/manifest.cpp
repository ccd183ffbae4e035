/*
 * Turns the bytes of a manifest into a Manifest and works out where each of its files belongs on
 * disk. The JSON parser feeds events to a builder that keeps the whole document as a tree, and
 * small reader functions then walk that tree, each filling one struct and passing the first
 * failure up as text with its position. Parsing does not look at names and folders as paths. They
 * are checked when a download or final path is asked for, so both path functions can fail on a
 * manifest that parsed well.
 */
#include "model_downloader/manifest.hpp"

#include <functional>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace model_downloader {
namespace {

namespace fs = std::filesystem;

// A JSON value as read, with an object's members in document order and duplicates kept, so
// the reader can refuse a key given twice.
struct Member;
// The kind decides which of the other fields counts; the rest keep their defaults. Member is still
// incomplete here, which std::vector allows as long as it is completed before the vector is used.
struct Node {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;  // a string's value, or a floating-point number as written
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

// Nesting deeper than this is refused (keeps every later walk over the tree shallow).
constexpr std::size_t kMaxDepth = 128;

// Builds the tree from parser events with a stack of the containers still open. For {"a":[1]} the
// object is pushed, "a" waits in its key slot, the array is pushed with a slot of its own and
// takes the 1. Closing the array pops it and attaches it to the object under "a". A handler that
// returns false ends the parse.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return value(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return value(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return value(std::move(n));
  }
  // The text as written is kept instead of the parsed number, so an error can quote it exactly. No
  // reader here accepts this kind: a size_bytes of 1.0 fails with "invalid type: floating point
  // `1.0`, expected u64".
  bool number_float(number_float_t, const string_t& written) override {
    Node n;
    n.kind = Node::Kind::floating;
    n.text = written;
    return value(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return value(std::move(n));
  }
  // The base class demands this override, but JSON text has no binary values.
  bool binary(binary_t&) override { return value(Node{}); }
  bool start_object(std::size_t) override { return open(Node::Kind::object); }
  bool key(string_t& k) override {
    // The key waits in the slot of the innermost open object until its value is complete, which
    // may be after many nested events.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string::npos) what.erase(0, end + 2);
    error_ = std::move(what);
    return false;
  }

  const std::string& error() const { return error_; }
  // Moves the tree out, so it can be taken once, after a successful parse.
  Node take_root() { return std::move(root_); }

 private:
  bool open(Node::Kind kind) {
    // The outermost container counts too: 128 may be open at once and the 129th ends the parse.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The node is moved out before the pop destroys it, and both stacks are popped before value()
    // runs, because value() attaches to whatever is then on top: the parent.
    Node done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return value(std::move(done));
  }
  bool value(Node n) {
    // With no container open, this value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Node& parent = stack_.back();
    // Moving the key out is fine, since the parser reports a new key before the object's next
    // value.
    if (parent.kind == Node::Kind::array) parent.items.push_back(std::move(n));
    else parent.members.push_back(Member{std::move(keys_.back()), std::move(n)});
    return true;
  }

  std::vector<Node> stack_;
  // Always as long as stack_: one pending key per open container, left empty for arrays.
  std::vector<std::string> keys_;
  Node root_;
  std::string error_;
};

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::integer: return fmt::format("integer `{}`", n.integer);
    case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::floating: return fmt::format("floating point `{}`", n.text);
    // dump() adds the quotes and escapes; the replace handler keeps it from throwing on invalid
    // UTF-8 while an error is being described.
    case Node::Kind::string: return fmt::format("string {}", nlohmann::json(n.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

// An empty position means the document's root, where the message stands without " at ...".
std::unexpected<std::string> at(const std::string& where, std::string what) {
  if (where.empty()) return fail(std::move(what));
  return fail("{} at {}", what, where);
}

// Gives, for example, "invalid type: string "5", expected u64 at models.vad.files[0].size_bytes".
std::unexpected<std::string> wrong_type(const Node& n, std::string_view expected, const std::string& where) {
  return at(where, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

Result<std::string> read_string(const Node& n, const std::string& where) {
  if (n.kind != Node::Kind::string) return wrong_type(n, "a string", where);
  return n.text;
}

Result<std::optional<std::string>> read_optional_string(const Node& n, const std::string& where) {
  // An explicit null reads the same as an absent key: no value.
  if (n.kind == Node::Kind::null) return std::optional<std::string>();
  auto s = read_string(n, where);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> read_bool(const Node& n, const std::string& where) {
  if (n.kind != Node::Kind::boolean) return wrong_type(n, "a boolean", where);
  return n.boolean;
}

Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view expected, const std::string& where) {
  // The parser uses this kind only for numbers written with a minus sign, so they are out of range
  // here whatever their size. An integer too large for 64 bits arrives as floating point instead
  // and is refused below as a wrong type.
  if (n.kind == Node::Kind::integer) return at(where, fmt::format("invalid value: integer `{}`, expected {}", n.integer, expected));
  if (n.kind != Node::Kind::unsigned_integer) return wrong_type(n, expected, where);
  // Lets a caller narrow the result without loss: with the 32-bit limit, 4294967295 passes and
  // 4294967296 is refused.
  if (n.unsigned_integer > max) {
    return at(where, fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_integer, expected));
  }
  return n.unsigned_integer;
}

// Extends a position by one key: "models" and "vad" give "models.vad", while at the root the key
// stands alone.
std::string child(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// One key of a record: its reader stores the value.
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Node&, const std::string& where)> read;
};

// Reads a JSON object as a record: listed keys once each, other keys skipped.
Status read_record(const Node& n, std::string_view expected, const std::string& where, const std::vector<Field>& fields) {
  if (n.kind != Node::Kind::object) return wrong_type(n, expected, where);
  // Runs parallel to the listed fields and serves both the duplicate check and the search for
  // missing ones.
  std::vector<bool> seen(fields.size(), false);
  // Members are read in document order, so the first bad one is reported, and before any missing
  // field. A key that matches no field falls through the inner loop with its value never examined.
  for (const auto& [key, value] : n.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // Tested before the value is read, so a repeated key is refused even when both values agree.
      if (seen[i]) return at(where, fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (auto read = fields[i].read(value, child(where, key)); !read) return read;
      break;
    }
  }
  // An absent optional field is no error and leaves the caller's variable as it was.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return at(where, fmt::format("missing field `{}`", fields[i].key));
  }
  return {};
}

// The returned Field refers to `out`, so it must not outlive that variable; the readers below use
// their fields within one read_record call. `out` is assigned only when the reader succeeds.
template <class T, class Reader>
Field field(std::string_view key, T& out, Reader reader, bool required = true) {
  return {key, required, [&out, reader](const Node& n, const std::string& where) -> Status {
            auto v = reader(n, where);
            if (!v) return std::unexpected(v.error());
            out = std::move(*v);
            return {};
          }};
}

Field text_field(std::string_view key, std::string& out) { return field(key, out, read_string); }

Result<ModelFile> read_model_file(const Node& n, const std::string& where) {
  ModelFile f;
  auto read = read_record(n, "struct ModelFile", where,
                          {text_field("name", f.name), text_field("path", f.path), text_field("sha256", f.sha256),
                           field("size_bytes", f.size_bytes,
                                 [](const Node& v, const std::string& w) {
                                   return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", w);
                                 }),
                           field("extract", f.extract, read_bool),
                           field("extract_dir", f.extract_dir, read_optional_string, false),
                           field("target_dir", f.target_dir, read_optional_string, false)});
  if (!read) return std::unexpected(read.error());
  return f;
}

Result<std::vector<ModelFile>> read_files(const Node& n, const std::string& where) {
  if (n.kind != Node::Kind::array) return wrong_type(n, "a sequence", where);
  std::vector<ModelFile> files;
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    // The index becomes part of the position, as in "models.vad.files[0]". An empty array gives an
    // empty list.
    auto f = read_model_file(n.items[i], fmt::format("{}[{}]", where, i));
    if (!f) return std::unexpected(f.error());
    files.push_back(std::move(*f));
  }
  return files;
}

Result<ModelInfo> read_model_info(const Node& n, const std::string& where) {
  ModelInfo m;
  auto read = read_record(n, "struct ModelInfo", where,
                          {text_field("id", m.id), text_field("name", m.name), text_field("version", m.version),
                           field("files", m.files, read_files), text_field("min_app_version", m.min_app_version)});
  if (!read) return std::unexpected(read.error());
  return m;
}

Result<Models> read_models(const Node& n, const std::string& where) {
  Models m;
  auto read = read_record(n, "struct Models", where,
                          {field("transcription", m.transcription, read_model_info), field("vad", m.vad, read_model_info)});
  if (!read) return std::unexpected(read.error());
  return m;
}

Result<AppModelMapping> read_mapping(const Node& n, const std::string& where) {
  AppModelMapping m;
  auto read = read_record(n, "struct AppModelMapping", where, {text_field("transcription", m.transcription), text_field("vad", m.vad)});
  if (!read) return std::unexpected(read.error());
  return m;
}

// Any keys; a key given twice keeps its last value, as a map does.
Result<std::map<std::string, AppModelMapping>> read_compatibility(const Node& n, const std::string& where) {
  if (n.kind != Node::Kind::object) return wrong_type(n, "a map", where);
  std::map<std::string, AppModelMapping> out;
  for (const auto& [key, value] : n.members) {
    // An entry that a later duplicate replaces must still be readable, or the whole manifest
    // fails.
    auto m = read_mapping(value, child(where, key));
    if (!m) return std::unexpected(m.error());
    out.insert_or_assign(key, std::move(*m));
  }
  return out;
}

// The parts of a name that the path rule accepted, without empty and "." parts.
fs::path joined_parts(std::string_view value) {
  fs::path out;
  std::size_t start = 0;
  // The bound includes the end, where substr still gives an empty part; that covers a trailing
  // slash. The next start lies past the end and stops the loop.
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    // "a//b/./c" becomes a/b/c. Appending an empty part would leave a trailing separator on the
    // path.
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// The path rule, plus a refusal of NUL bytes: the operating system would cut the name there.
Result<fs::path> checked_relative(std::string_view value) {
  // Must come before the joining, which would keep a ".." part.
  if (auto ok = validate_path_component(value); !ok) return std::unexpected(ok.error());
  if (value.find('\0') != std::string_view::npos) return fail("Path contains a NUL byte");
  return joined_parts(value);
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view bytes) {
  TreeBuilder builder;
  // The last argument makes the parser refuse anything but white space after the JSON value.
  const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!parsed) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  const Node root = builder.take_root();

  Manifest m;
  auto read = read_record(root, "struct Manifest", "",
                          {field("schema_version", m.schema_version,
                                 [](const Node& v, const std::string& w) -> Result<std::uint32_t> {
                                   auto u = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", w);
                                   if (!u) return std::unexpected(u.error());
                                   return static_cast<std::uint32_t>(*u);
                                 }),
                           text_field("base_url", m.base_url), field("models", m.models, read_models),
                           field("app_compatibility", m.app_compatibility, read_compatibility)});
  if (!read) return std::unexpected(read.error());
  return m;
}

Status validate_path_component(std::string_view value) {
  if (!value.empty() && value.front() == '/') return fail("Path must not be absolute: {}", value);
  if (value.empty()) return fail("Path is empty");
  std::size_t start = 0;
  bool first = true;
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    // A "." is refused only as the first part; in "a/./b" it passes here and is dropped on
    // joining. With empty and absolute values already refused, an accepted value therefore always
    // has a real first part, and the joined path is never empty.
    if (first && part == ".") return fail("Path contains invalid component: CurDir");
    // Whole parts are compared, so "a/../b" is refused but "a..b" is an ordinary name.
    if (part == "..") return fail("Path contains invalid component: ParentDir");
    first = false;
    start = end + 1;
  }
  return {};
}

Result<fs::path> download_path_for(const fs::path& models_dir, const ModelFile& file) {
  auto name = checked_relative(file.name);
  if (!name) return std::unexpected(name.error());
  // A name may hold folders: "a/b.bin" keeps its "a" below the downloads folder. Nothing is
  // created on disk here.
  return models_dir / kDownloadsDirName / *name;
}

Result<fs::path> final_path_for(const fs::path& models_dir, const ModelFile& file) {
  // Checked first in every case, even for an archive whose result does not contain the name.
  auto name = checked_relative(file.name);
  if (!name) return std::unexpected(name.error());
  // For an archive with its own folder the result is the completion marker inside that folder, not
  // the archive, and target_dir is not consulted. An archive without extract_dir is placed like a
  // plain file.
  if (file.extract && file.extract_dir) {
    auto dir = checked_relative(*file.extract_dir);
    if (!dir) return std::unexpected(dir.error());
    return models_dir / *dir / kCompletionMarker;
  }
  if (file.target_dir) {
    auto dir = checked_relative(*file.target_dir);
    if (!dir) return std::unexpected(dir.error());
    return models_dir / *dir / *name;
  }
  return models_dir / *name;
}

}  // namespace model_downloader
