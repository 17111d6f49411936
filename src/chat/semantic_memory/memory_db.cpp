/*
 * Opens the long-term memory database and supplies the basic reads and writes that indexing builds
 * on. Opening makes the folder, runs the schema batch, then adds the one column an older file
 * lacks, and hands out the connection only when all three succeeded. The small queries go through
 * two shared helpers that pass SQLite errors up as results. The lock, the index generation and the
 * rebuild flag live in function-local statics; the database functions here do not take the lock
 * themselves, so a writer must hold it before calling them.
 */
#include "chat/semantic_memory/memory_db.h"

#include <chrono>

#include "infra/files.h"
#include "runtime/app_paths.h"

namespace halvet {
namespace {

// Every object is created only when missing, so an existing file is never altered here.
constexpr std::string_view kMemorySchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_catalog (
  session_id TEXT PRIMARY KEY,
  chat_path TEXT NOT NULL,
  title TEXT NOT NULL,
  skill_context TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  turn_count INTEGER NOT NULL,
  summary_text TEXT NOT NULL,
  summary_embedding BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS session_fragments (
  fragment_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  fragment_index INTEGER NOT NULL,
  user_text TEXT NOT NULL,
  assistant_text TEXT NOT NULL,
  fragment_text TEXT NOT NULL,
  fragment_embedding BLOB NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(session_id) REFERENCES session_catalog(session_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_catalog_updated_at ON session_catalog(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_fragments_session_id ON session_fragments(session_id, fragment_index);
CREATE VIRTUAL TABLE IF NOT EXISTS session_catalog_fts USING fts5(session_id UNINDEXED, summary_text);
)sql";

constexpr std::chrono::milliseconds kMemoryBusyTimeout{2000};

// Runs a query whose first column is a count. No row and a negative value both come back as 0, so
// the cast to unsigned cannot turn -1 into a huge number.
Result<std::uint64_t> count_of(sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return fail(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::uint64_t{0};
  auto value = (*statement)->column_int(0);
  if (!value) return fail(std::move(value.error()));
  return *value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*value);
}

// One text column of at most one row, none without a row.
Result<std::optional<std::string>> single_text(sqlite::Database& db, std::string_view sql, std::string_view key) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = (*statement)->bind_text(1, key); !bound) return fail(std::move(bound.error()));
  auto row = (*statement)->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = (*statement)->column_text(0);
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// Works from the column set read before the ALTER, which is enough because only skill_context is
// added. SQLite demands a non-null default when it adds a NOT NULL column to a table, hence the
// empty string; rows still holding it then take the value of active_skill where that column
// exists.
Status migrate_skill_context(sqlite::Database& db) {
  auto columns = session_catalog_columns(db);
  if (!columns) return fail(std::move(columns.error()));
  if (columns->contains("skill_context")) return ok();
  if (auto added = db.execute_batch("ALTER TABLE session_catalog ADD COLUMN skill_context TEXT NOT NULL DEFAULT ''");
      !added)
    return added;
  if (columns->contains("active_skill"))
    return db.execute_batch("UPDATE session_catalog SET skill_context = active_skill WHERE skill_context = ''");
  return ok();
}

}  // namespace

Result<sqlite::Database> open_session_memory_db_at(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_dir_all(path.parent_path()); !made) return fail(std::move(made.error()));
  }
  auto db = sqlite::Database::open(path, kMemoryBusyTimeout);
  if (!db) return fail(std::move(db.error()));
  if (auto schema = db->execute_batch(kMemorySchema); !schema) return fail(std::move(schema.error()));
  // Must follow the schema batch: on a new file the table would not exist yet, and on an old one
  // CREATE TABLE IF NOT EXISTS leaves the missing column missing.
  if (auto migrated = migrate_skill_context(*db); !migrated) return fail(std::move(migrated.error()));
  return std::move(*db);
}

Result<sqlite::Database> open_session_memory_db() {
  auto dir = long_term_memory_dir();
  if (!dir) return fail(std::move(dir.error()));
  return open_session_memory_db_at(*dir / kMemoryDbFileName);
}

Result<std::set<std::string>> session_catalog_columns(sqlite::Database& db) {
  auto statement = db.prepare("PRAGMA table_info(session_catalog)");
  if (!statement) return fail(std::move(statement.error()));
  std::set<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    // Column 1 of a table_info row is the column's name; column 0 is its position. A missing table
    // yields no rows and so an empty set.
    auto name = statement->column_text(1);
    if (!name) return fail(std::move(name.error()));
    names.insert(std::move(*name));
  }
  return names;
}

Result<std::optional<std::string>> read_memory_meta(sqlite::Database& db, std::string_view key) {
  return single_text(db, "SELECT value FROM meta WHERE key = ?1", key);
}

Status upsert_memory_meta(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto statement = db.prepare_cached(
      "INSERT INTO meta(key, value) VALUES(?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = (*statement)->bind_all(key, value); !bound) return bound;
  return (*statement)->run();
}

// Deletes from each table explicitly: SQLite leaves foreign keys off by default, so the cascade
// from session_catalog cannot be relied on, and the full-text table has no foreign key at all.
// Fragments go before the catalogue rows they refer to, which also holds if enforcement is on.
Status clear_session_memory_tables(sqlite::Database& db) {
  for (std::string_view sql :
       {"DELETE FROM session_fragments", "DELETE FROM session_catalog", "DELETE FROM session_catalog_fts"}) {
    if (auto done = db.execute_batch(sql); !done) return done;
  }
  return db.execute("DELETE FROM meta WHERE key IN (?1, ?2)", kMetaEmbeddingModel, kMetaEmbeddingDimensions);
}

Result<std::uint64_t> count_memory_sessions(sqlite::Database& db) {
  return count_of(db, "SELECT COUNT(*) FROM session_catalog");
}

Result<std::uint64_t> count_memory_fragments(sqlite::Database& db) {
  return count_of(db, "SELECT COUNT(*) FROM session_fragments");
}

Result<std::optional<std::string>> stored_content_hash(sqlite::Database& db, std::string_view session_id) {
  return single_text(db, "SELECT content_hash FROM session_catalog WHERE session_id = ?1", session_id);
}

// The static mutex is built on first use, safely across threads, and the returned guard already
// owns it. It is not recursive, so code running under the guard must not call this again on the
// same thread.
SemanticMemoryGuard lock_semantic_memory() {
  static std::mutex lock;
  return SemanticMemoryGuard(lock);
}

// Index tasks compare this number for equality with the one they were given; one step forward is
// enough to make all earlier tasks stale.
std::atomic<std::uint64_t>& memory_index_generation() {
  static std::atomic<std::uint64_t> generation{1};
  return generation;
}

// Claim it with a compare-and-exchange from false to true, so that of two simultaneous starters
// just one proceeds.
std::atomic<bool>& semantic_memory_rebuild_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace halvet
