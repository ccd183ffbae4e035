/*
 * Keeps transcripts in one SQLite table and reads them back newest first. Opening checks that the
 * database can be written, then creates or extends the table, before a store is handed out. After
 * that each operation prepares its own statement and runs it inside with_lock on the single
 * connection, which also keeps SQLite's per-connection results (error text, last row id, change
 * count) tied to the call that made them. Rows pass through map_history_entry, which checks the
 * column types, and HistorySource::from_db_row, which turns the source columns into a microphone
 * or imported file value.
 */
#include "history/history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "history/poisoning_mutex.hpp"
#include "logging/logger.hpp"

namespace history {
namespace {

// SQLite keeps this text verbatim in its schema table.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                text TEXT NOT NULL,\n"
    "                created_at INTEGER NOT NULL,\n"
    "                source_type TEXT NOT NULL DEFAULT 'microphone',\n"
    "                source_label TEXT,\n"
    "                source_name TEXT,\n"
    "                duration_ms INTEGER\n"
    "            )";
// An edit that changes the length of the text stops the build; one that keeps the length does not.
static_assert(sizeof(kCreateTable) - 1 == 368);

// Matches the newest-first order of the listings and the created_at comparison of the cleanup.
constexpr char kCreateIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_created_at ON transcription_history(created_at DESC)";

// `id` is left to SQLite, and source_label stays NULL in new rows; it is only read, as a fallback
// for source_name.
constexpr char kInsert[] =
    "INSERT INTO transcription_history (\n"
    "                text,\n"
    "                created_at,\n"
    "                source_type,\n"
    "                source_name,\n"
    "                duration_ms\n"
    "             ) VALUES (?1, ?2, ?3, ?4, ?5)";
static_assert(sizeof(kInsert) - 1 == 214);

// One column list for the three queries. Its order is fixed by map_history_entry, which reads
// columns by index, so a change here needs the same change there.
#define MURLIN_HISTORY_COLUMNS \
  "SELECT id, text, created_at, source_type, COALESCE(source_name, source_label), duration_ms FROM transcription_history"
constexpr char kSelectAll[] = MURLIN_HISTORY_COLUMNS " ORDER BY created_at DESC";
constexpr char kSelectLimit[] = MURLIN_HISTORY_COLUMNS " ORDER BY created_at DESC LIMIT ?1";
// instr looks for the query literally, so % and _ are ordinary characters. SQLite's lower() folds
// only ASCII letters by default, so other letters must match in case. An empty query matches each
// row.
constexpr char kSearch[] = MURLIN_HISTORY_COLUMNS
    "\n"
    "                 WHERE instr(lower(text), lower(?1)) > 0\n"
    "                 ORDER BY created_at DESC";
#undef MURLIN_HISTORY_COLUMNS
static_assert(sizeof(kSearch) - 1 == 216);

constexpr char kDelete[] = "DELETE FROM transcription_history WHERE id = ?1";
// The comparison is strict: an entry created exactly at the cutoff stays.
constexpr char kCleanup[] = "DELETE FROM transcription_history WHERE created_at < ?1";
constexpr std::int64_t kMillisPerDay = 86'400'000;

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// SQLite keeps one message per connection and the next call may replace it, so it is copied out
// right after the failure.
std::string error_text(sqlite3* db) { return sqlite3_errmsg(db); }

// Compiles only the first statement in `sql`, because the pointer to the rest is not asked for.
// The returned Statement finalises itself and must not outlive the connection's use under the
// lock.
Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(error_text(db));
  }
  return Statement(raw);
}

// Text is bound with its length, so a transcript holding U+0000 is stored whole.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";  // a null pointer would bind NULL
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not stay valid until the
  // statement runs.
  return sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// For statements without parameters. Rows they return are stepped over and dropped.
Status execute(sqlite3* db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  while (true) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(error_text(db));
  }
}

// Runs a statement that returns no rows, already bound.
Status run(sqlite3* db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return fail(error_text(db));
  return {};
}

// A time before 1970 is an error, not a negative timestamp. Fractions of a millisecond are cut
// off.
Result<std::int64_t> now_millis(const Clock& clock) {
  auto since_epoch = clock().time_since_epoch();
  if (since_epoch.count() < 0) return fail("System time error: second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string_view column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::unexpected<std::string> wrong_type(sqlite3_stmt* stmt, int column) {
  return fail("Invalid column type {} at index: {}, name: {}", column_type_name(sqlite3_column_type(stmt, column)),
              column, sqlite3_column_name(stmt, column));
}

// The text is fetched before its size because fetching may convert the value, and the size must be
// that of the converted text. Using the size keeps characters after an embedded U+0000.
std::string column_string(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  int size = sqlite3_column_bytes(stmt, column);
  return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

// One row of "id, text, created_at, source_type, COALESCE(source_name, source_label), duration_ms".
Result<HistoryEntry> map_history_entry(sqlite3_stmt* stmt) {
  // SQLite does not hold a column to its declared type, so each value is checked. All checks come
  // before the reads, since a type is no longer defined once a read has converted the value.
  if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER) return wrong_type(stmt, 0);
  if (sqlite3_column_type(stmt, 1) != SQLITE_TEXT) return wrong_type(stmt, 1);
  if (sqlite3_column_type(stmt, 2) != SQLITE_INTEGER) return wrong_type(stmt, 2);
  if (sqlite3_column_type(stmt, 3) != SQLITE_TEXT) return wrong_type(stmt, 3);
  int name_type = sqlite3_column_type(stmt, 4);
  if (name_type != SQLITE_TEXT && name_type != SQLITE_NULL) return wrong_type(stmt, 4);
  int duration_type = sqlite3_column_type(stmt, 5);
  if (duration_type != SQLITE_INTEGER && duration_type != SQLITE_NULL) return wrong_type(stmt, 5);

  HistoryEntry entry;
  entry.id = sqlite3_column_int64(stmt, 0);
  entry.text = column_string(stmt, 1);
  entry.created_at = sqlite3_column_int64(stmt, 2);
  std::optional<std::string> name;
  if (name_type == SQLITE_TEXT) name = column_string(stmt, 4);
  std::optional<std::int64_t> duration;
  if (duration_type == SQLITE_INTEGER) duration = sqlite3_column_int64(stmt, 5);
  // The type text goes in unchecked; from_db_row decides what an unknown one becomes.
  entry.source = HistorySource::from_db_row(column_string(stmt, 3), std::move(name), duration);
  return entry;
}

// All or nothing: one row with a wrong type fails the whole listing, and the entries gathered so
// far are dropped.
Result<std::vector<HistoryEntry>> collect_entries(sqlite3* db, sqlite3_stmt* stmt) {
  std::vector<HistoryEntry> entries;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return entries;
    if (rc != SQLITE_ROW) return fail(error_text(db));
    auto entry = map_history_entry(stmt);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
}

// Adds a column an older version of the table lacks; nothing when it is there already.
Status ensure_column_exists(sqlite3* db, std::string_view column, std::string_view definition) {
  auto stmt = prepare(db, "PRAGMA table_info(transcription_history)");
  if (!stmt) return fail("Failed to inspect schema: {}", stmt.error());
  std::vector<std::string> names;
  while (true) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("Failed to collect schema rows: {}", error_text(db));
    // Column 1 of table_info is the column's name.
    names.push_back(column_string(stmt->get(), 1));
  }
  stmt->reset();
  for (const auto& name : names)
    if (name == column) return {};
  // Names and definitions cannot be bound as parameters, so they are put into the SQL as they are.
  // Pass only constants, as open() does.
  if (auto added = execute(db, fmt::format("ALTER TABLE transcription_history ADD COLUMN {} {}", column, definition));
      !added)
    return fail("Failed to add {} column: {}", column, added.error());
  return {};
}

// Refuses a database that can only be read (the file or its folder without write permission, a
// read-only file system, a read-only open): every save would fail. The check writes a change and
// rolls it back at once, so nothing of it reaches the file. Any other failure of the check (a
// full disk, a lock held elsewhere) is left to the saves, as before.
Status check_writable(sqlite3* db) {
  Status written = execute(db, "BEGIN IMMEDIATE");
  // The code is saved after each step because the ROLLBACK below would replace it.
  int code = sqlite3_extended_errcode(db);
  if (written) {
    written = execute(db, "CREATE TABLE murlin_write_check (x)");
    code = sqlite3_extended_errcode(db);
  }
  // Autocommit is off only while a transaction is open, so a BEGIN that failed is not rolled back.
  if (!sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
  // The low byte of an extended code is its primary code: SQLITE_READONLY_DIRECTORY is 1544, and
  // 1544 & 0xFF is 8, SQLITE_READONLY.
  if (written || (code & 0xFF) != SQLITE_READONLY) return {};
  if (code == SQLITE_READONLY_DIRECTORY) return fail("{} (its folder cannot be written)", written.error());
  return written;
}

}  // namespace

// Accepts any stored type. An import without a name becomes "Imported audio"; for a microphone row
// or an unknown type, the name and duration are dropped.
HistorySource HistorySource::from_db_row(std::string_view source_type, std::optional<std::string> source_name,
                                         std::optional<std::int64_t> duration_ms) {
  if (source_type == "imported_file")
    return imported_file(source_name ? std::move(*source_name) : std::string("Imported audio"), duration_ms);
  if (source_type == "microphone") return microphone();
  logging::get("murlin::history")->warn("Unknown history source type {}, defaulting to microphone", source_type);
  return microphone();
}

// These strings are stored in the table and must stay the ones from_db_row compares with;
// "microphone" is also the column's default.
std::string_view HistorySource::type_text() const { return imported() ? "imported_file" : "microphone"; }

// All six keys are present in each object, with null for a name or duration that does not apply.
// Strings go through lossy_utf8 because the JSON library by default throws on invalid UTF-8 when
// it writes the text out.
nlohmann::ordered_json to_json(const HistoryEntry& entry) {
  nlohmann::ordered_json json;
  json["id"] = entry.id;
  json["text"] = lossy_utf8(entry.text);
  json["createdAt"] = entry.created_at;
  json["sourceType"] = entry.source.type_text();
  const ImportedFile* imported = entry.source.imported();
  json["sourceName"] = imported ? nlohmann::ordered_json(lossy_utf8(imported->source_name)) : nullptr;
  json["durationMs"] = imported && imported->duration_ms ? nlohmann::ordered_json(*imported->duration_ms) : nullptr;
  return json;
}

nlohmann::ordered_json to_json(std::span<const HistoryEntry> entries) {
  // Made an array explicitly, so an empty history becomes [] and not null.
  auto array = nlohmann::ordered_json::array();
  for (const auto& entry : entries) array.push_back(to_json(entry));
  return array;
}

// The connection sits inside the mutex, so the store's methods reach it through with_lock. The
// clock sits outside and is called without the lock, so a supplied clock must cope with concurrent
// calls when the store is shared between threads.
struct HistoryStore::Impl {
  struct Connection {
    sqlite3* db = nullptr;
  };
  explicit Impl(sqlite3* db, Clock c) : conn(Connection{db}), clock(std::move(c)) {}
  // Takes no lock: by the time the store is destroyed no other thread may be using it.
  ~Impl() { sqlite3_close_v2(conn.unlocked().db); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  PoisoningMutex<Connection> conn;
  Clock clock;
};

HistoryStore::HistoryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, as unique_ptr needs that
// to delete it. A moved-from store has no Impl, so it may only be destroyed or assigned to.
HistoryStore::HistoryStore(HistoryStore&&) noexcept = default;
HistoryStore& HistoryStore::operator=(HistoryStore&&) noexcept = default;
HistoryStore::~HistoryStore() = default;

// The order matters: create the file privately, open it, test that it can be written, then bring
// the schema up to date. An empty `clock` means the system clock.
Result<HistoryStore> HistoryStore::open(const std::filesystem::path& path, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // SQLite would create a missing file with the default mode (0644 under the usual umask):
  // create it private first. An existing file is left as it is; a failure here is left to
  // SQLite's own open to report.
  if (!path.native().starts_with("file:") && path.native() != ":memory:") {
    // Names starting with "file:" and ":memory:" are skipped because SQLite reads them as a URI
    // and an in-memory database; creating them here would leave a stray file.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // No per-connection mutex in SQLite: the store's own mutex serialises every use.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and must be closed. The
    // text is copied before the close; without a handle, the result code supplies it.
    std::string why = db != nullptr ? error_text(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail("Failed to open database: {}", why);
  }
  // Owns the connection from here on, closing it on every failure below.
  auto impl = std::make_unique<Impl>(db, std::move(clock));
  sqlite3_extended_result_codes(db, 1);
  // Waits up to five seconds for a lock held by another connection. Set before the write check,
  // whose BEGIN IMMEDIATE is the first statement to need the lock.
  sqlite3_busy_timeout(db, 5000);

  if (auto writable = check_writable(db); !writable) return fail("Failed to write to database: {}", writable.error());

  if (auto done = execute(db, kCreateTable); !done) return fail("Failed to create table: {}", done.error());
  if (auto done = execute(db, kCreateIndex); !done) return fail("Failed to create index: {}", done.error());
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"source_type", "TEXT NOT NULL DEFAULT 'microphone'"},
      {"source_label", "TEXT"},
      {"source_name", "TEXT"},
      {"duration_ms", "INTEGER"},
  };
  // A new table already has these four columns, so this changes only older ones. SQLite adds a NOT
  // NULL column only with a default that is not NULL; existing rows then read as 'microphone'.
  for (const auto& [column, definition] : kColumns)
    if (auto done = ensure_column_exists(db, column, definition); !done) return fail(done.error());
  return HistoryStore(std::move(impl));
}

Result<HistoryEntry> HistoryStore::save_entry(std::string_view text, const HistorySource& source) {
  auto now = now_millis(impl_->clock);  // before the lock
  if (!now) return fail(now.error());
  // The answer is built before the lock: once the row is in, nothing is left that could fail
  // and report a stored row as not saved.
  HistoryEntry entry{0, std::string(text), *now, source};
  return impl_->conn.with_lock("Failed to insert: {}", [&](Impl::Connection& c) -> Result<HistoryEntry> {
    auto stmt = prepare(c.db, kInsert);
    if (!stmt) return fail("Failed to insert: {}", stmt.error());
    sqlite3_stmt* s = stmt->get();
    const ImportedFile* imported = source.imported();
    // The chain stops at the first bind that fails, so the error text below belongs to that one. A
    // microphone entry stores NULL for both name and duration.
    bool bound = bind_text(s, 1, text) == SQLITE_OK && sqlite3_bind_int64(s, 2, *now) == SQLITE_OK &&
                 bind_text(s, 3, source.type_text()) == SQLITE_OK &&
                 (imported ? bind_text(s, 4, imported->source_name) : sqlite3_bind_null(s, 4)) == SQLITE_OK &&
                 (imported && imported->duration_ms ? sqlite3_bind_int64(s, 5, *imported->duration_ms)
                                                    : sqlite3_bind_null(s, 5)) == SQLITE_OK;
    if (!bound) return fail("Failed to insert: {}", error_text(c.db));
    if (auto done = run(c.db, s); !done) return fail("Failed to insert: {}", done.error());
    // Read under the same lock, so the id belongs to this insert.
    entry.id = sqlite3_last_insert_rowid(c.db);
    // `entry` is captured by reference, so a plain return would copy its strings, and that
    // allocation could fail after the row is stored.
    return std::move(entry);
  });
}

Result<HistoryEntry> HistoryStore::save_imported(std::string_view text, std::string_view source_name,
                                                 std::int64_t duration_ms) {
  return save_entry(text, HistorySource::imported_file(std::string(source_name), duration_ms));
}

Result<std::vector<HistoryEntry>> HistoryStore::get_all(std::optional<std::int64_t> limit) {
  return impl_->conn.with_lock(
      "Failed to collect results: {}", [&](Impl::Connection& c) -> Result<std::vector<HistoryEntry>> {
        // Answered here because SQLite takes a negative LIMIT as no limit: -1 would return the
        // whole history.
        if (limit && *limit < 1) return std::vector<HistoryEntry>{};
        auto stmt = prepare(c.db, limit ? kSelectLimit : kSelectAll);
        if (!stmt) return fail("Failed to prepare query: {}", stmt.error());
        if (limit && sqlite3_bind_int64(stmt->get(), 1, *limit) != SQLITE_OK)
          return fail("Query failed: {}", error_text(c.db));
        auto entries = collect_entries(c.db, stmt->get());
        if (!entries) return fail("Failed to collect results: {}", entries.error());
        return entries;
      });
}

Result<std::vector<HistoryEntry>> HistoryStore::search(std::string_view query) {
  return impl_->conn.with_lock(
      "Failed to collect search results: {}", [&](Impl::Connection& c) -> Result<std::vector<HistoryEntry>> {
        auto stmt = prepare(c.db, kSearch);
        if (!stmt) return fail("Failed to prepare search query: {}", stmt.error());
        if (bind_text(stmt->get(), 1, query) != SQLITE_OK) return fail("Search query failed: {}", error_text(c.db));
        auto entries = collect_entries(c.db, stmt->get());
        if (!entries) return fail("Failed to collect search results: {}", entries.error());
        return entries;
      });
}

Status HistoryStore::delete_entry(std::int64_t id) {
  return impl_->conn.with_lock("Failed to delete: {}", [&](Impl::Connection& c) -> Status {
    auto stmt = prepare(c.db, kDelete);
    if (!stmt) return fail("Failed to delete: {}", stmt.error());
    if (sqlite3_bind_int64(stmt->get(), 1, id) != SQLITE_OK) return fail("Failed to delete: {}", error_text(c.db));
    if (auto done = run(c.db, stmt->get()); !done) return fail("Failed to delete: {}", done.error());
    // The count is read under the same lock as the delete, so another thread's change cannot
    // replace it. Zero means that no row had this id, which is an error here.
    if (sqlite3_changes64(c.db) == 0) return fail("Entry with id {} not found", id);
    return {};
  });
}

// Deletes entries older than `days` days and gives their number. With 30 days the span is
// 2,592,000,000 ms, so at 1,700,000,000,000 the cutoff is 1,697,408,000,000. Zero days removes all
// entries dated before now, and a negative count puts the cutoff in the future.
Result<std::uint64_t> HistoryStore::cleanup_old(std::int64_t days) {
  auto now = now_millis(impl_->clock);  // before the lock
  if (!now) return fail(now.error());
  // Saturates instead of overflowing for absurd day counts.
  std::int64_t span = 0;
  // 200,000,000,000 days would be about 1.7e19 ms, past the 64-bit limit of about 9.2e18. The span
  // becomes the maximum, the cutoff falls far below zero, and entries with normal timestamps stay.
  if (__builtin_mul_overflow(days, kMillisPerDay, &span))
    span = days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  std::int64_t cutoff = 0;
  // `now` is not negative, so this overflows only for a hugely negative span, and the cutoff then
  // becomes the maximum.
  if (__builtin_sub_overflow(*now, span, &cutoff))
    cutoff = span > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return impl_->conn.with_lock("Failed to cleanup: {}", [&](Impl::Connection& c) -> Result<std::uint64_t> {
    auto stmt = prepare(c.db, kCleanup);
    if (!stmt) return fail("Failed to cleanup: {}", stmt.error());
    if (sqlite3_bind_int64(stmt->get(), 1, cutoff) != SQLITE_OK) return fail("Failed to cleanup: {}", error_text(c.db));
    if (auto done = run(c.db, stmt->get()); !done) return fail("Failed to cleanup: {}", done.error());
    // Unlike in delete_entry, zero deleted rows is a normal result.
    return static_cast<std::uint64_t>(sqlite3_changes64(c.db));
  });
}

}  // namespace history
