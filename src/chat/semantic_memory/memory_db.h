#pragma once
// The long-term memory database, session_memory.sqlite3 in the long-term memory folder:
// opening it with its schema and its one migration, the `meta` table, clearing, the two
// counts, the content-hash lookup, and the process-wide state every writer shares (the
// write lock, the index generation and the rebuild flag).
//
// Each caller opens its own connection for one piece of work and drops it when done.
// Errors are SQLite's or the operating system's own texts, without a code.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "infra/sqlite.h"

namespace halvet {

inline constexpr std::string_view kMemoryDbFileName = "session_memory.sqlite3";
inline constexpr std::string_view kMetaEmbeddingModel = "embedding_model";
inline constexpr std::string_view kMetaEmbeddingDimensions = "embedding_dimensions";
inline constexpr std::string_view kMetaEnabled = "enabled";

// Opens (creating the folders and the file when missing) with a busy timeout of 2 s, runs
// the schema batch and the skill_context migration. Journal mode and foreign keys stay
// the engine's defaults.
Result<sqlite::Database> open_session_memory_db();
// The same on a given file (the folder must be creatable); tests and the benchmark.
Result<sqlite::Database> open_session_memory_db_at(const std::filesystem::path& path);

// Column names of session_catalog.
Result<std::set<std::string>> session_catalog_columns(sqlite::Database& db);
Result<std::optional<std::string>> read_memory_meta(sqlite::Database& db, std::string_view key);
Status upsert_memory_meta(sqlite::Database& db, std::string_view key, std::string_view value);
// Deletes every fragment, catalogue and full-text row and the embedding signature, one
// statement at a time; the first failure stops and is returned. `enabled` survives.
Status clear_session_memory_tables(sqlite::Database& db);
Result<std::uint64_t> count_memory_sessions(sqlite::Database& db);
Result<std::uint64_t> count_memory_fragments(sqlite::Database& db);
Result<std::optional<std::string>> stored_content_hash(sqlite::Database& db, std::string_view session_id);

// The process-wide lock every writer of the database and of state.json holds for its whole
// work. A plain mutex: a thread that throws releases it through its guard.
using SemanticMemoryGuard = std::unique_lock<std::mutex>;
SemanticMemoryGuard lock_semantic_memory();

// Advanced (under the lock) by a rebuild, a clear and switching memory off, so that index
// tasks prepared before the change drop their result. Starts at 1.
std::atomic<std::uint64_t>& memory_index_generation();
// Set while a rebuild runs in this process.
std::atomic<bool>& semantic_memory_rebuild_running();

}  // namespace halvet
