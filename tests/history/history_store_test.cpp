/*
 * Checks a history store kept in an SQLite file against what that file really holds. The store
 * tests share a fixture with a temporary folder, a database path inside it and a clock moved by
 * hand, because the store takes both its timestamps and its cleanup cutoff from that clock. A
 * second connection prepares or inspects the file behind the store's back. Tests of refused
 * writes, full disks and failed allocations compare the store's answer with the stored rows. The
 * last two tests need no database: one pins the JSON form of an entry, the other a mutex that
 * refuses callers once a holder has thrown.
 */
#include "history/history_store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/allocation_failure.hpp"
#include "history/poisoning_mutex.hpp"
#include "support/file_modes_bind.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"

namespace {

using history::HistoryEntry;
using history::HistorySource;
using history::HistoryStore;
using testing_support::TempDir;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit in which created_at is stored.
constexpr std::int64_t kDay = 86'400'000;

// A second, plain connection to the same file, to set up and inspect what the store sees.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // An error becomes an exception, so a test whose preparation fails stops there instead of
    // going on with a half-made database.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      // SQLite allocates the message, so it has to go back through sqlite3_free, and only after it
      // has been copied.
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  // Every row of a query, its columns joined with '|' (NULL written as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    // SQLite takes a plain C callback, so the lambda captures nothing and receives the result
    // vector through the sink pointer.
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* sink, int n, char** values, char**) {
          std::string row;
          // Values arrive as C strings, so a text with a NUL byte inside would be cut at that
          // byte. Tests that store such a text read it back through the store instead.
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(sink)->push_back(row);
          // Zero asks for the next row; any other value would abort the query.
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that a store holding a copy of the clock sees later calls to set(). Atomic, because
  // the concurrent test has many threads saving while the store reads the time.
  std::shared_ptr<std::atomic<std::int64_t>> millis = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  history::Clock clock() const {
    // Captures the pointer and not the ManualClock, so the returned function stays valid on its
    // own.
    return [m = millis] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void set(std::int64_t ms) const { millis->store(ms); }
};

// googletest builds a new fixture for each test, so no test sees another's database. Calling
// open() again within a test gives another store on the same file, which is how the tests check
// what survives a reopening.
class HistoryStoreTest : public ::testing::Test {
 protected:
  HistoryStore open() {
    auto store = HistoryStore::open(path, clock.clock());
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(*store);
  }
  // Saves texts one millisecond apart, oldest first.
  void save_all(HistoryStore& store, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      // Moves the clock before each save, so no two entries share a created_at and newest first
      // has a single right answer. From the starting value, the first text is stamped
      // 1'700'000'000'001.
      clock.set(clock.millis->load() + 1);
      // ASSERT macros return from the enclosing function without a value, which is why this helper
      // is void.
      ASSERT_TRUE(store.save_entry(text, HistorySource::microphone()).has_value());
    }
  }
  static std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
  }

  TempDir dir{"murlin-history"};
  // Built from dir, so it has to be declared after it. The full disk test points it at another
  // folder before calling open().
  std::filesystem::path path = dir / "transcription_history.db";
  ManualClock clock;
};

// Starts from a table with only id, text and created_at, as an older database would have. The
// first opening must add the missing columns and the index and keep both rows; the second must
// find nothing left to do.
TEST_F(HistoryStoreTest, UpgradesLegacyTableAndReopeningChangesNothing) {
  {
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
        "created_at INTEGER NOT NULL);"
        "INSERT INTO transcription_history (text, created_at) VALUES ('old one', 1000), ('old two', 2000);");
  }
  // Collects everything an upgrade could alter: the SQL of each table and index, the column list
  // and the rows themselves. Comparing two such snapshots catches a column added twice or a row
  // rewritten.
  auto schema = [&] {
    RawDb raw(path);
    auto rows = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    for (auto& r : raw.rows("PRAGMA table_info(transcription_history)")) rows.push_back(r);
    for (auto& r : raw.rows("SELECT * FROM transcription_history ORDER BY id")) rows.push_back(r);
    return rows;
  };
  {
    auto store = open();
    auto listed = store.get_all(std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // Old rows carry no source, so they read as microphone entries with a null name and duration.
    // The row stamped 2000 comes before the one stamped 1000.
    EXPECT_EQ(history::to_json(*listed).dump(),
              R"([{"id":2,"text":"old two","createdAt":2000,"sourceType":"microphone","sourceName":null,"durationMs":null},)"
              R"({"id":1,"text":"old one","createdAt":1000,"sourceType":"microphone","sourceName":null,"durationMs":null}])");
  }
  // Taken once the first store has been closed by the end of its block, so it shows the finished
  // upgrade.
  auto after_first = schema();
  RawDb raw(path);
  // Joins the column names into one string, which checks their order as well as their presence.
  EXPECT_EQ(raw.rows("SELECT group_concat(name, ',') FROM pragma_table_info('transcription_history')"),
            std::vector<std::string>{"id,text,created_at,source_type,source_label,source_name,duration_ms"});
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_created_at'").size(), 1u);

  { auto again = open(); }
  EXPECT_EQ(schema(), after_first);
}

TEST_F(HistoryStoreTest, ReadsStoredSourcesIncludingLegacyLabelAndUnknownTypes) {
  { auto store = open(); }
  {
    // The rows go in directly, because they hold combinations of type, label and name that the
    // save calls in these tests do not produce.
    RawDb raw(path);
    raw.exec(
        "INSERT INTO transcription_history (text, created_at, source_type, source_label, source_name, duration_ms) "
        "VALUES ('labelled', 1, 'imported_file', 'old.wav', NULL, 1500),"
        "       ('nameless', 2, 'imported_file', NULL, NULL, NULL),"
        "       ('named', 3, 'imported_file', 'old.wav', 'new.mp3', 20),"
        "       ('shouting', 4, 'MICROPHONE', NULL, 'x.wav', 9),"
        "       ('mic with leftovers', 5, 'microphone', NULL, 'y.wav', 7)");
  }
  auto store = open();
  // Capturing starts after the opening, so the warning found below must come from reading the
  // rows.
  testing::internal::CaptureStdout();
  auto listed = store.get_all(std::nullopt);
  std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, HistorySource> by_text;
  for (const auto& e : *listed) by_text.emplace(e.text, e.source);
  // With no source_name, the older source_label supplies the name.
  EXPECT_EQ(by_text.at("labelled"), HistorySource::imported_file("old.wav", 1500));
  // With neither name nor label a fixed name stands in, and the missing duration stays missing.
  EXPECT_EQ(by_text.at("nameless"), HistorySource::imported_file("Imported audio", std::nullopt));
  // When both are present source_name wins over source_label.
  EXPECT_EQ(by_text.at("named"), HistorySource::imported_file("new.mp3", 20));
  // Types are matched with their case, so MICROPHONE counts as unknown. It falls back to a
  // microphone source, and the stored name and duration are dropped.
  EXPECT_EQ(by_text.at("shouting"), HistorySource::microphone());
  // A known microphone row drops leftover file details too, but without needing the fallback.
  EXPECT_EQ(by_text.at("mic with leftovers"), HistorySource::microphone());
  EXPECT_NE(logged.find("[murlin::history][WARN] Unknown history source type MICROPHONE, defaulting to microphone\n"),
            std::string::npos)
      << logged;
}

TEST_F(HistoryStoreTest, SaveReturnsTheStoredEntryAndKeepsTextWhole) {
  auto store = open();
  clock.set(1'234'567);
  // The length is given because construction from a bare literal would stop at the NUL and keep
  // only "a".
  const std::string with_nul("a\0b", 3);
  auto mic = store.save_entry(with_nul, HistorySource::microphone());
  // An empty text is a valid entry: it is stored and gets an id like the others.
  auto imported = store.save_imported("", "talk.m4a", 61'000);
  ASSERT_TRUE(mic.has_value()) << mic.error();
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(*mic, (HistoryEntry{1, with_nul, 1'234'567, HistorySource::microphone()}));
  EXPECT_EQ(*imported, (HistoryEntry{2, "", 1'234'567, HistorySource::imported_file("talk.m4a", 61'000)}));
  auto listed = store.get_all(std::nullopt);
  ASSERT_TRUE(listed.has_value());
  auto listed_texts = texts(*listed);
  // Both entries were saved at the same clock reading, so the comparison ignores their order.
  std::set<std::string> stored(listed_texts.begin(), listed_texts.end());
  EXPECT_EQ(stored, (std::set<std::string>{with_nul, ""}));
  RawDb raw(path);
  // Leaves out the text column, whose NUL byte the C string callback would cut. A microphone entry
  // stores NULL for name and duration, not an empty string and zero.
  EXPECT_EQ(raw.rows("SELECT source_type, source_name, duration_ms FROM transcription_history ORDER BY id"),
            (std::vector<std::string>{"microphone|NULL|NULL", "imported_file|talk.m4a|61000"}));
}

TEST_F(HistoryStoreTest, ListsNewestFirstWithinTheLimit) {
  auto store = open();
  save_all(store, {"first", "second", "third"});
  struct Case {
    std::optional<std::int64_t> limit;
    std::vector<std::string> expected;
  };
  // No limit lists everything, and a limit above the row count does the same. Zero and negative
  // limits give an empty list; a negative value handed straight to SQL would have the opposite
  // effect, since SQLite reads a negative LIMIT as no limit.
  const Case cases[] = {
      {std::nullopt, {"third", "second", "first"}},
      {100, {"third", "second", "first"}},
      {2, {"third", "second"}},
      {1, {"third"}},
      {0, {}},
      {-5, {}},
  };
  for (const auto& c : cases) {
    auto listed = store.get_all(c.limit);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // Here -999 only marks the case without a limit in a failure message; it is never passed to
    // the store.
    EXPECT_EQ(texts(*listed), c.expected) << "limit " << c.limit.value_or(-999);
  }
}

TEST_F(HistoryStoreTest, LimitBelowOneRunsNoStatement) {
  auto store = open();
  // Dropping the table behind the store's back makes any query on it fail, so a successful answer
  // proves that none was run.
  RawDb(path).exec("DROP TABLE transcription_history");
  EXPECT_EQ(store.get_all(0), (Result<std::vector<HistoryEntry>>(std::vector<HistoryEntry>{})));
  // The counterpart: a limit of 1 does reach the table and must report that it is gone.
  auto one = store.get_all(1);
  ASSERT_FALSE(one.has_value());
  // The connection still holds the old schema, so the engine may notice at prepare or at step.
  EXPECT_TRUE(one.error().ends_with(": no such table: transcription_history")) << one.error();
}

TEST_F(HistoryStoreTest, SearchIsAPlainSubstringIgnoringAsciiCase) {
  auto store = open();
  // Saved from oldest to newest, so the expected lists below run the other way.
  save_all(store, {"hello world", "100% sure", "snake_case name", "Crème Brûlée", "CRÈME", "plain"});
  struct Case {
    std::string query;
    std::vector<std::string> expected;  // newest first
  };
  // Percent and underscore are wildcards in SQL LIKE, but here they match only themselves. As
  // patterns, "hel%" and "h_llo" would both find "hello world"; as plain text they find nothing.
  // An empty query is contained in every text and so lists them all.
  const Case cases[] = {
      {"", {"plain", "CRÈME", "Crème Brûlée", "snake_case name", "100% sure", "hello world"}},
      {"HELLO", {"hello world"}},
      {"Lo WoR", {"hello world"}},
      {"%", {"100% sure"}},
      {"_", {"snake_case name"}},
      {"hel%", {}},
      {"h_llo", {}},
      {"crème", {"Crème Brûlée"}},   // only the ASCII C is folded
      {"CRÈME", {"CRÈME"}},          // È does not fold to è
      {"brÛlée", {}},
      {" plain", {}},                // the query is not trimmed
  };
  for (const auto& c : cases) {
    auto found = store.search(c.query);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(texts(*found), c.expected) << "query '" << c.query << "'";
  }
}

// The cutoff is 30 * 86'400'000 = 2'592'000'000 ms before now, that is 1'797'408'000'000. Only the
// entry one millisecond below it goes; the one exactly on it stays, so the comparison must be
// strict.
TEST_F(HistoryStoreTest, CleanupDeletesOnlyEntriesOlderThanTheCutoff) {
  auto store = open();
  const std::int64_t now = 1'800'000'000'000;
  const std::pair<std::int64_t, const char*> saved[] = {
      {now - 30 * kDay - 1, "one millisecond too old"},
      {now - 30 * kDay, "exactly thirty days"},
      {now - 30 * kDay + 1, "just inside"},
      {now, "fresh"},
  };
  for (const auto& [at, text] : saved) {
    // The store stamps entries from the clock, so setting it back is how an old entry is made.
    clock.set(at);
    ASSERT_TRUE(store.save_entry(text, HistorySource::microphone()).has_value());
  }
  clock.set(now);
  auto deleted = store.cleanup_old(30);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, 1u);
  auto left = store.get_all(std::nullopt);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(texts(*left), (std::vector<std::string>{"fresh", "just inside", "exactly thirty days"}));
  // A second run with the clock unmoved finds nothing to delete and reports zero, not an error.
  EXPECT_EQ(store.cleanup_old(30), Result<std::uint64_t>(0u));
}

TEST_F(HistoryStoreTest, DeleteRemovesOneEntryAndIdsAreNeverReused) {
  auto store = open();
  save_all(store, {"a", "b", "c"});
  // Removes the two highest ids, leaving 1 as the largest. A table that simply took the largest id
  // plus one would give the next entry 2; the test expects 4, so a deleted id never comes to mean
  // another entry.
  ASSERT_TRUE(store.delete_entry(3).has_value());
  ASSERT_TRUE(store.delete_entry(2).has_value());
  // Deleting an entry that is already gone is reported as an error instead of passing silently.
  auto missing = store.delete_entry(2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Entry with id 2 not found");
  auto next = store.save_entry("d", HistorySource::microphone());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, 4);
  auto left = store.get_all(std::nullopt);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(texts(*left), (std::vector<std::string>{"d", "a"}));
}

// Eight threads save 40 entries each through one store, 320 in all. Each returned id must belong
// to the caller's own insert, which fails if another thread can insert between a save and the
// reading of its new id.
TEST_F(HistoryStoreTest, ConcurrentSavesEachGetTheirOwnId) {
  auto store = open();
  constexpr int kThreads = 8, kEach = 40;
  // One vector per thread, so the threads record their results without a lock of their own.
  std::vector<std::vector<HistoryEntry>> saved(kThreads);
  // Holds the threads back until all of them exist; otherwise the first could finish before the
  // last has started.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        auto entry = store.save_entry(fmt::format("thread {} entry {}", t, i), HistorySource::microphone());
        // A failed save is left out here, and the size check after the joins then reports it.
        if (entry) saved[t].push_back(*entry);
      }
    });
  }
  go = true;
  // The joins also make the vectors filled by the threads readable here without a data race.
  for (auto& th : threads) th.join();

  auto listed = store.get_all(std::nullopt);
  ASSERT_TRUE(listed.has_value());
  std::map<std::int64_t, std::string> stored;
  for (const auto& e : *listed) stored[e.id] = e.text;
  std::set<std::int64_t> ids;
  for (const auto& per_thread : saved) {
    ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kEach));
    for (const auto& e : per_thread) {
      EXPECT_TRUE(ids.insert(e.id).second) << "id " << e.id << " handed out twice";
      // Looking up an id that was never stored yields an empty text, which fails this comparison
      // as well.
      EXPECT_EQ(stored[e.id], e.text) << "id " << e.id << " belongs to another insert";
    }
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(HistoryStoreTest, FailuresReportWhatFailed) {
  auto store = open();
  // The trigger makes the insert itself fail with a text of its own, which shows that SQLite's
  // message reaches the caller behind the store's prefix.
  RawDb(path).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, 'history is frozen'); END");
  auto refused = store.save_entry("text", HistorySource::microphone());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to insert: history is frozen");

  // One millisecond before the epoch. The trigger is still in place, yet the time error is the one
  // reported, so the save works out its timestamp before it tries to insert.
  clock.set(-1);
  auto before_epoch = store.save_entry("text", HistorySource::microphone());
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_TRUE(before_epoch.error().starts_with("System time error: ")) << before_epoch.error();
  auto cleanup = store.cleanup_old(30);
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_TRUE(cleanup.error().starts_with("System time error: ")) << cleanup.error();

  // SQLite creates a missing file but not a missing folder, so this fails at the opening itself.
  auto no_folder = HistoryStore::open(dir / "missing" / "transcription_history.db");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "Failed to open database: unable to open database file");

  // SQLite does not read the header when it opens a file, so 4096 bytes of garbage open well
  // enough and are refused by the first statement, the creation of the table.
  auto not_a_database = dir / "not_a_database";
  { std::ofstream(not_a_database) << std::string(4096, 'x'); }
  auto garbage = HistoryStore::open(not_a_database);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(), "Failed to create table: file is not a database");
}

// Reads the file whole and in binary, so two results are equal only if no byte changed.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A database that can only be read is refused at the opening, not at the first save, and left
// as it was: the file or its folder without write permission (file modes bind root too here),
// and a file SQLite itself opens read-only. A database that takes writes keeps its bytes through
// the same check.
TEST_F(HistoryStoreTest, ADatabaseThatCanOnlyBeReadIsRefusedAndLeftAsItIs) {
  namespace fs = std::filesystem;
  // A folder of its own inside the temporary one, so its write permission can be taken away
  // without touching the parent.
  const auto folder = dir / "data";
  const auto database = folder / "transcription_history.db";
  struct Case {
    const char* name;
    fs::perms file_mode;
    fs::perms folder_mode;
    std::string opened;  // what the store is given
    const char* error;
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto rwx = rw | fs::perms::owner_exec;
  // In the second case the file is writable, but SQLite has to create its rollback journal next to
  // it, so the write is refused all the same and the message names the folder. The third case
  // leaves the modes alone and asks for read-only access through a URI file name.
  const Case cases[] = {
      {"a file without write permission", fs::perms::owner_read, rwx, database.string(),
       "Failed to write to database: attempt to write a readonly database"},
      {"a folder without write permission", rw, fs::perms::owner_read | fs::perms::owner_exec, database.string(),
       "Failed to write to database: attempt to write a readonly database (its folder cannot be written)"},
      {"opened read-only by SQLite", rw, rwx, "file:" + database.string() + "?mode=ro",
       "Failed to write to database: attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new database, so modes or files from the one before cannot affect
    // it.
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
      auto store = HistoryStore::open(database, clock.clock());
      ASSERT_TRUE(store) << store.error();
      ASSERT_TRUE(store->save_entry("kept words", HistorySource::microphone()));
    }
    // Read after the store above is closed and before the modes change, so it is the state that
    // the refused opening must keep.
    const std::string before = file_bytes(database);
    fs::permissions(database, c.file_mode);
    fs::permissions(folder, c.folder_mode);
    {
      // Lives only for the refused opening. Without it a run as root would pass through the file
      // modes, and the first two cases would not be refused.
      testing_support::FileModesBind modes;
      ASSERT_TRUE(modes.bound());
      auto refused = HistoryStore::open(fs::path(c.opened), clock.clock());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), c.error);
    }
    // Write access has to come back before the reopening below, which would otherwise be refused
    // too.
    fs::permissions(folder, rwx);
    fs::permissions(database, rw);
    EXPECT_EQ(file_bytes(database), before);
    // The database must be alone in the folder: a journal left by the write check would show up
    // here.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{database});
    auto reopened = HistoryStore::open(database, clock.clock());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(texts(*reopened->get_all(std::nullopt)), std::vector<std::string>{"kept words"});
  }
  // The check itself writes nothing that stays.
  const std::string before = file_bytes(database);
  // The store is a temporary that is closed at the end of this statement, so the bytes compared
  // next are final.
  ASSERT_TRUE(HistoryStore::open(database, clock.clock()));
  EXPECT_EQ(file_bytes(database), before);
}

// The database on a small volume that runs out of space at each point of a save in turn: from
// no room at all, through room for the rollback journal but not for the grown database, to
// enough. A save either fails with its text and leaves the database as it was, or is there
// whole; the database always passes its integrity check, and the same store saves again once
// there is room.
TEST_F(HistoryStoreTest, FullDiskAtEachPointOfASaveLeavesTheDatabaseWhole) {
  testing_support::SmallVolume volume(dir / "volume", 2 * 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  // Free space is handed out in steps of one memory page, so each round lets the save get a little
  // further.
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::string long_text(20000, 'w');  // overflow pages: the file grows during the commit
  // An unreadable listing returns a marker that matches no expected list, so the comparison fails
  // instead of dereferencing an error.
  const auto listed = [](HistoryStore& store) {
    auto entries = store.get_all(std::nullopt);
    EXPECT_TRUE(entries.has_value()) << entries.error();
    return entries ? texts(*entries) : std::vector<std::string>{"(unreadable)"};
  };
  int failed_partway = 0;
  bool saved = false;
  // Adds one free page per round and stops at the first save that fits. The bound of 32 keeps a
  // save that never fits from looping forever; the check after the loop reports it.
  for (std::uint64_t pages = 0; !saved && pages < 32; ++pages) {
    SCOPED_TRACE(testing::Message() << pages << " pages free");
    const auto folder = volume.path() / "data";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Makes ample room first, so creating the database and its three entries cannot be what fails.
    ASSERT_TRUE(volume.leave_free(1024 * 1024));
    // Replaces the fixture's path, so that open() works on the small volume.
    path = folder / "transcription_history.db";
    auto store = open();
    save_all(store, {"first", "second", "third"});

    ASSERT_TRUE(volume.leave_free(pages * page));
    if (pages == 0) {
      // A full disk is no read-only database: the store opens, and its saves say what fails.
      auto reopened = HistoryStore::open(path, clock.clock());
      ASSERT_TRUE(reopened.has_value()) << reopened.error();
    }
    clock.set(clock.millis->load() + 1);
    auto result = store.save_entry(long_text, HistorySource::microphone());
    saved = result.has_value();
    if (!saved) {
      EXPECT_EQ(result.error(), "Failed to insert: database or disk is full");
      // Round zero has no room at all, so only later failures count as running out partway. The
      // last check needs at least one of them.
      if (pages > 0) ++failed_partway;
    }
    const std::vector<std::string> earlier{"third", "second", "first"};
    std::vector<std::string> expected = earlier;
    // The clock moved before this save, so a stored text must come first in the list.
    if (saved) expected.insert(expected.begin(), long_text);
    EXPECT_EQ(listed(store), expected);
    EXPECT_EQ(RawDb(path).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    // A journal still lying here would mean that the failed save was not fully rolled back.
    EXPECT_EQ(files, std::vector<std::string>{"transcription_history.db"}) << "a journal was left behind";

    ASSERT_TRUE(volume.leave_free(1024 * 1024));
    clock.set(clock.millis->load() + 1);
    // Uses the same store on purpose: a failed save must not leave its connection inside an open
    // transaction.
    auto after = store.save_entry("after", HistorySource::microphone());
    ASSERT_TRUE(after.has_value()) << after.error();
    expected.insert(expected.begin(), "after");
    EXPECT_EQ(listed(store), expected);
    EXPECT_EQ(RawDb(path).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  EXPECT_TRUE(saved) << "the save never fitted";
  EXPECT_GT(failed_partway, 0) << "no save ran out of space partway";
}

// Every allocation of each call that allocates made to fail in turn: the answer is true (a save
// reported done is stored, one reported failed is not; a listing is whole or an error), and
// the call after it is answered, so the store's lock was never left broken.
TEST_F(HistoryStoreTest, RunningOutOfMemoryAnywhereInACallLeavesTheAnswerTrueAndTheStoreUsable) {
  auto store = open();
  save_all(store, {"hello first", "second"});
  RawDb raw(path);
  const auto rows = [&](const std::string& sql) { return raw.rows(sql); };
  const std::string text(300, 't');  // every copy of the text or the name allocates
  const std::string name(300, 'n');
  const HistorySource source = HistorySource::imported_file(name, 5);
  const std::string stored_row = text + "|imported_file|" + name + "|5";

  Result<HistoryEntry> saved;
  Result<std::vector<HistoryEntry>> listed;
  std::vector<std::string> before;
  // A save reported as done must add exactly one row, with the id it returned; a failed one must
  // leave the rows as prepare saw them. The clock does not move between the call and this check,
  // so its reading is also the expected created_at.
  const auto saved_iff_reported = [&](bool ok) {
    const auto after = rows("SELECT id, text, source_type, source_name, duration_ms FROM transcription_history");
    auto expected = before;
    if (ok) {
      expected.push_back(std::to_string(saved->id) + "|" + stored_row);
      EXPECT_EQ(*saved, (HistoryEntry{saved->id, text, *clock.millis, source}));
    }
    EXPECT_EQ(after, expected);
  };
  // Preparation, call and check are kept apart because allocations fail only around the call; the
  // test's own strings and queries must not use up the count.
  struct Case {
    const char* name;
    std::function<void()> prepare;      // before the call, allocating freely
    std::function<bool()> call;         // the call alone; true when it answered success
    std::function<void(bool)> check;    // after the call, given its success
  } cases[] = {
      {"save_entry", [&] { before = rows("SELECT id, text, source_type, source_name, duration_ms FROM transcription_history"); },
       [&] { return (saved = store.save_entry(text, source)).has_value(); }, saved_iff_reported},
      {"save_imported", [&] { before = rows("SELECT id, text, source_type, source_name, duration_ms FROM transcription_history"); },
       [&] { return (saved = store.save_imported(text, name, 5)).has_value(); }, saved_iff_reported},
      {"get_all", [&] { before = rows("SELECT text FROM transcription_history ORDER BY created_at DESC, id DESC"); },
       [&] { return (listed = store.get_all(std::nullopt)).has_value(); },
       [&](bool ok) {
         if (ok) {
           EXPECT_EQ(texts(*listed), before);
         }
       }},
      {"search", [] {}, [&] { return (listed = store.search("HELLO")).has_value(); },
       [&](bool ok) {
         if (ok) {
           // The rows added by the save cases hold only the letter t, so they never match, and one
           // hit is right in every round.
           EXPECT_EQ(texts(*listed), std::vector<std::string>{"hello first"});
         }
       }},
  };
  for (const auto& c : cases) {
    std::size_t failures = 0;
    // Fails the first allocation, then the second, and so on. The loop ends when the call finishes
    // before reaching the nth, which means that every allocation on its path has had its turn.
    for (std::size_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << c.name << ", allocation " << nth);
      clock.set(clock.millis->load() + 1);
      c.prepare();
      bool ok = false;
      bool failed = false;
      {
        audio_test::FailNthAllocation fail(nth);
        // The call may answer with an error or let bad_alloc escape. Both leave ok false, and the
        // check then demands that nothing was stored.
        try {
          ok = c.call();
        } catch (const std::bad_alloc&) {
        }
        // Copied out because the object goes away with this block, which also lets allocations
        // succeed again for the check.
        failed = fail.failed();
      }
      c.check(ok);
      // Asked after each failure: a lock broken by an exception would turn this into an error.
      auto next = store.get_all(1);
      ASSERT_TRUE(next.has_value()) << next.error();
      if (!failed) {
        EXPECT_TRUE(ok);
        break;
      }
      ++failures;
    }
    // With no failure at all the injection never reached the call, and the rounds would have
    // proved nothing.
    EXPECT_GT(failures, 0u) << c.name;
  }
}

TEST(HistoryEntryJson, SixKeysInOrder) {
  struct Case {
    HistoryEntry entry;
    const char* json;
  };
  const Case cases[] = {
      {{7, "hi", 42, HistorySource::microphone()},
       R"({"id":7,"text":"hi","createdAt":42,"sourceType":"microphone","sourceName":null,"durationMs":null})"},
      {{8, "talk", 43, HistorySource::imported_file("a b.mp3", 1500)},
       R"({"id":8,"text":"talk","createdAt":43,"sourceType":"imported_file","sourceName":"a b.mp3","durationMs":1500})"},
      {{9, "", 44, HistorySource::imported_file("x.wav", std::nullopt)},
       R"({"id":9,"text":"","createdAt":44,"sourceType":"imported_file","sourceName":"x.wav","durationMs":null})"},
      // Broken UTF-8 (a stray byte, a cut sequence, an encoded surrogate) is replaced, never thrown on.
      {{10, "a\xFF" "b\xE2\x82" "c\xED\xA0\x80", 45, HistorySource::imported_file("n\xC3", 1)},
       "{\"id\":10,\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"createdAt\":45,"
       "\"sourceType\":\"imported_file\",\"sourceName\":\"n\xEF\xBF\xBD\",\"durationMs\":1}"},
      {{11, std::string("nul\0here", 8) + " \xC3\xA9", 46, HistorySource::microphone()},
       R"({"id":11,"text":"nul\u0000here é","createdAt":46,"sourceType":"microphone","sourceName":null,"durationMs":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::to_json(c.entry).dump(), c.json) << "id " << c.entry.id;
}

// An exception leaves the guarded value in an unknown state, so the lock refuses later callers
// instead of showing it to them. The throwing call itself gets its own message, put into the text
// it passed in.
TEST(PoisoningMutex, AHolderThatThrowsBreaksTheLockForEveryoneAfter) {
  history::PoisoningMutex<int> guarded(5);
  auto ok = guarded.with_lock("Failed to read: {}", [](int& v) -> Result<int> { return v; });
  EXPECT_EQ(ok, Result<int>(5));
  auto thrown = guarded.with_lock("Failed to read: {}", [](int&) -> Result<int> { throw std::length_error("too long"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "Failed to read: too long");
  // This callback would succeed, but it is never reached: the answer is the lock error, without
  // the caller's "Failed to read" text.
  auto after = guarded.with_lock("Failed to read: {}", [](int& v) -> Result<int> { return v; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
