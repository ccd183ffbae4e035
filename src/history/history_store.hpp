#pragma once
// The transcription history: one SQLite database file ("transcription_history.db" in the
// application data folder) holding every saved transcription.
//
// Usage:
//   auto store = history::HistoryStore::open(data_dir / history::kDatabaseFileName);
//   if (!store) return fail("Failed to initialize history store: {}", store.error());
//   auto entry = store->save_entry("hello world", history::HistorySource::microphone());
//   auto newest = store->get_all(100);          // newest first
//   nlohmann::ordered_json answer = history::to_json(*newest);
//
// Every operation returns its value or an error text ("what failed: lower error"). All
// operations are safe to call from any thread: one mutex serialises every statement. The
// store creates no folder; the caller creates the data folder first. The store never emits
// events: callers emit "history-updated" after a change.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace history {

inline constexpr const char* kDatabaseFileName = "transcription_history.db";

// Where a transcription came from.
struct Microphone {
  bool operator==(const Microphone&) const = default;
};
struct ImportedFile {
  std::string source_name;                 // the imported file's name
  std::optional<std::int64_t> duration_ms;  // the imported audio's length, when known
  bool operator==(const ImportedFile&) const = default;
};

struct HistorySource {
  std::variant<Microphone, ImportedFile> value;

  static HistorySource microphone() { return {Microphone{}}; }
  static HistorySource imported_file(std::string source_name, std::optional<std::int64_t> duration_ms) {
    return {ImportedFile{std::move(source_name), duration_ms}};
  }
  // Builds the source of a stored row: "imported_file" (a missing name reads "Imported
  // audio"), "microphone" (name and duration ignored); any other text logs a warning and
  // reads as microphone. The comparisons are exact and case-sensitive.
  static HistorySource from_db_row(std::string_view source_type, std::optional<std::string> source_name,
                                   std::optional<std::int64_t> duration_ms);

  // "microphone" or "imported_file", as stored in the source_type column.
  std::string_view type_text() const;
  // The imported file's data, or nullptr for a microphone entry.
  const ImportedFile* imported() const { return std::get_if<ImportedFile>(&value); }
  bool operator==(const HistorySource&) const = default;
};

struct HistoryEntry {
  std::int64_t id = 0;
  std::string text;             // as saved: neither trimmed nor checked; may hold U+0000
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  HistorySource source;
  bool operator==(const HistoryEntry&) const = default;
};

// {"id", "text", "createdAt", "sourceType", "sourceName", "durationMs"}, in that order.
// Invalid UTF-8 in the text or the name is replaced by U+FFFD so the JSON always dumps.
nlohmann::ordered_json to_json(const HistoryEntry& entry);
// A JSON array of entries, in the given order.
nlohmann::ordered_json to_json(std::span<const HistoryEntry> entries);

// The wall clock the store stamps entries with; tests inject their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class HistoryStore {
 public:
  // Opens or creates the database at `path`, creates the table and its index when missing
  // and adds the columns an older version lacks. Opening an up-to-date database changes nothing.
  // A database that can only be read (the file or its folder without write permission) is
  // refused, untouched: "Failed to write to database: {}".
  // A missing database file is created readable by this user alone (0600) before SQLite
  // opens it, so SQLite's journal files, which take the database's mode, are private too.
  static Result<HistoryStore> open(const std::filesystem::path& path, Clock clock = {});

  HistoryStore(HistoryStore&&) noexcept;
  HistoryStore& operator=(HistoryStore&&) noexcept;
  ~HistoryStore();

  // Stores a new entry stamped with the current time; answers it with its new id.
  Result<HistoryEntry> save_entry(std::string_view text, const HistorySource& source);
  // save_entry with an ImportedFile source.
  Result<HistoryEntry> save_imported(std::string_view text, std::string_view source_name, std::int64_t duration_ms);
  // Entries newest first; all of them without a limit; a limit below 1 answers an empty list
  // without touching the database.
  Result<std::vector<HistoryEntry>> get_all(std::optional<std::int64_t> limit);
  // Every entry whose text contains `query` (ASCII letters compared without case; no
  // wildcards), newest first. An empty query matches every entry.
  Result<std::vector<HistoryEntry>> search(std::string_view query);
  // Deletes one entry; "Entry with id {} not found" when there is none.
  Status delete_entry(std::int64_t id);
  // Deletes the entries older than `days` whole days; answers how many were deleted.
  Result<std::uint64_t> cleanup_old(std::int64_t days);

 private:
  struct Impl;
  explicit HistoryStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace history
