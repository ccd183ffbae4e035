// History store at 10k, 100k and 1M entries: the newest-100 listing (served by the created_at
// index, so it should stay flat) and a search for a rare word (a full scan, so it grows with
// the table). Prints each time and the growth per 10x.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/history_store.hpp"

namespace {

// Builds one database per size in a scratch folder, times two queries on it through HistoryStore
// and prints the medians, then the ratios between neighbouring sizes. populate lets HistoryStore
// create the file and its table, then writes the rows through a raw SQLite connection; main opens
// the store again to measure. A query that fails, or a search that finds nothing, ends the program
// with status 1.
constexpr const char* kRareWord = "zyzzyva";

// Fills a fresh database with `count` dictation-like entries in one transaction; one entry
// in 100,000 (at least one) holds the rare word.
bool populate(const std::filesystem::path& path, int count) {
  { auto created = history::HistoryStore::open(path); if (!created) return false; }
  // The inner block above ends the store's life before this second connection to the same file is
  // opened.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  static const std::array<const char*, 24> words = {
      "the", "meeting", "is", "moved", "to", "thursday", "please", "send", "notes", "about", "budget", "and",
      "project", "review", "remember", "call", "mother", "after", "lunch", "buy", "milk", "tomorrow", "we", "agreed"};
  // The fixed seed makes repeated runs of the same build fill the table with the same texts.
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(8, 40);
  // Without one enclosing transaction, SQLite would commit each INSERT on its own, up to a million
  // times.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcription_history (text, created_at, source_type, source_name, duration_ms) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  // 10,000 entries give a step of 10,000 and one hit, at row 5,000; 1,000,000 give a step of
  // 100,000 and ten hits, at 50,000, 150,000 and so on. The lower bound of 1 keeps the modulo
  // below from dividing by zero.
  const int rare_every = std::max(1, std::min(count, 100'000));
  const std::int64_t start = 1'700'000'000'000;
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int w = length(random); w > 0; --w) {
      text += words[pick(random)];
      text += ' ';
    }
    if (i % rare_every == rare_every / 2) text += kRareWord;
    // SQLITE_TRANSIENT makes SQLite copy the text, because the binding outlasts this string. The
    // literals below live as long as the program, so they can be bound as SQLITE_STATIC.
    sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    // Times rise by one second per row, so the newest 100 entries are the last 100 inserted.
    sqlite3_bind_int64(insert, 2, start + std::int64_t{i} * 1000);
    bool imported = i % 10 == 0;
    sqlite3_bind_text(insert, 3, imported ? "imported_file" : "microphone", -1, SQLITE_STATIC);
    if (imported) {
      sqlite3_bind_text(insert, 4, "recording.m4a", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 60'000);
    } else {
      // Resetting a statement keeps its bindings, so without these nulls a microphone row would
      // inherit the name and duration of the import before it.
      sqlite3_bind_null(insert, 4);
      sqlite3_bind_null(insert, 5);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) break;
    sqlite3_reset(insert);
  }
  // The statement must be finalized first: sqlite3_close refuses to close a connection that still
  // has one.
  sqlite3_finalize(insert);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Median wall time of `runs` calls, in microseconds.
template <class F>
double median_micros(int runs, F&& call) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto begin = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  // For an even number of runs this is the upper of the two middle values: 200 runs give the 101st
  // smallest. `runs` must be at least 1.
  return times[times.size() / 2];
}

// A scratch folder removed when the program ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "murlin-history-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `templ`. On failure `path` stays empty, which
    // main tests before use.
    if (mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~ScratchDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

int main() {
  struct Size {
    int count;
    const char* label;
  };
  const Size sizes[] = {{10'000, "10k"}, {100'000, "100k"}, {1'000'000, "1m"}};
  std::vector<double> list_times, search_times;
  ScratchDir dir;
  if (dir.path.empty()) return 1;
  for (const auto& size : sizes) {
    auto path = dir.path / fmt::format("history_{}.db", size.label);
    if (!populate(path, size.count)) {
      std::fprintf(stderr, "could not build the %s database\n", size.label);
      return 1;
    }
    auto store = history::HistoryStore::open(path);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    bool ok = true;
    // After a first failure `ok` short-circuits the remaining calls, so they take almost no time;
    // the check below then rejects the whole measurement.
    double list = median_micros(200, [&] { ok = ok && store->get_all(100).has_value(); });
    std::size_t found = 0;
    // The largest table gets fewer runs because each search reads all of it. Both counts are odd,
    // so the median is a true middle value.
    double search = median_micros(size.count >= 1'000'000 ? 5 : 21, [&] {
      auto hits = store->search(kRareWord);
      ok = ok && hits.has_value();
      found = hits ? hits->size() : 0;
    });
    if (!ok || found == 0) {
      std::fprintf(stderr, "history queries failed at %s entries\n", size.label);
      return 1;
    }
    list_times.push_back(list);
    search_times.push_back(search);
    fmt::print("bench history_list_newest_100_{}: {:.1f} us\n", size.label, list);
    fmt::print("bench history_search_rare_word_{}: {:.1f} us\n", size.label, search);
    std::fflush(stdout);
    std::filesystem::remove(path);
  }
  // Both vectors were filled in the order of `sizes`, so one index fits all three. A listing of 50
  // us after one of 40 us prints 1.25 x.
  for (std::size_t i = 1; i < list_times.size(); ++i) {
    fmt::print("bench history_list_growth_{}_to_{}: {:.2f} x\n", sizes[i - 1].label, sizes[i].label,
               list_times[i] / list_times[i - 1]);
    fmt::print("bench history_search_growth_{}_to_{}: {:.2f} x\n", sizes[i - 1].label, sizes[i].label,
               search_times[i] / search_times[i - 1]);
  }
  return 0;
}
