#pragma once
// The MCP tool schema index file, mcp/.state/schema_index.sqlite3: one row per indexed MCP
// tool (identity, embedded text, content hash, embedding vector) in `schema_tools`, the
// same texts in the FTS5 table `schema_tools_fts`, and in `meta` the embedding model and
// vector length that produced the stored vectors. Every statement that touches the file is
// here.
//
// Each user (a refresh, a turn's ranking) opens its own connection and drops it when done;
// concurrent writers are ordered by SQLite's locking with a 5000 ms busy timeout. Errors are
// the texts listed below or the SQLite / file-system display text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "infra/sqlite.h"

namespace halvet {

inline constexpr std::string_view kSchemaMetaEmbeddingModel = "embedding_model";
inline constexpr std::string_view kSchemaMetaEmbeddingDimensions = "embedding_dimensions";

// One tool's row as the refresh writes it (the vector travels beside it; updated_at is
// taken at the write).
struct SchemaIndexRow {
  std::string server_name;
  std::string alias_name;
  std::string original_name;
  std::string description;
  std::string role;  // "discovery", "inspect", "execute" or "unknown"
  std::string schema_hash;
  std::string embedding_text;
  bool operator==(const SchemaIndexRow&) const = default;
};

// One stored tool as the semantic ranking reads it; `embedding` is empty when the stored
// blob's length is not a multiple of 4.
struct SchemaEmbeddingRow {
  std::string server_name;
  std::string alias_name;
  std::string embedding_text;
  std::vector<float> embedding;
  bool operator==(const SchemaEmbeddingRow&) const = default;
};

// The index file's path (mcp_dir()/.state/schema_index.sqlite3), without creating anything.
Result<std::filesystem::path> schema_index_path();

// Creates the .state folder when missing and opens the file (read-write, create, busy
// timeout 5000 ms). Tables are made by create_schema_index_tables.
Result<sqlite::Database> open_schema_index();
// The same on a given file (its folder must exist); for tests and tools.
Result<sqlite::Database> open_schema_index_at(const std::filesystem::path& path);

// The three tables, each "IF NOT EXISTS", in one batch; harmless on an existing file.
Status create_schema_index_tables(sqlite::Database& db);

Result<std::optional<std::string>> read_schema_meta(sqlite::Database& db, std::string_view key);
Status write_schema_meta(sqlite::Database& db, std::string_view key, std::string_view value);

// alias_name -> schema_hash of every stored tool.
Result<std::map<std::string, std::string>> load_schema_hashes(sqlite::Database& db);

// Deletes every stored tool whose alias is not among the rows (from both tables, one
// statement at a time, no transaction); the number deleted. The first failure ends it and
// keeps the deletions before it.
Result<std::size_t> prune_schema_tools(sqlite::Database& db, const std::vector<SchemaIndexRow>& rows);
// The same against `stored`, the hashes load_schema_hashes read just before; the deleted
// aliases leave it, so that it goes on standing for the stored tools.
Result<std::size_t> prune_schema_tools(sqlite::Database& db, const std::vector<SchemaIndexRow>& rows,
                                       std::map<std::string, std::string>& stored);

// Writes the tool's row in both tables in one deferred transaction (rolled back on any
// failure), with updated_at = now in rfc3339_utc_offset form.
Status upsert_schema_tool(sqlite::Database& db, const SchemaIndexRow& row, const std::vector<float>& vector);

// With rows stored under another, a blank or no recorded model: deletes every row of both
// tables and both meta keys. Without rows: deletes the recorded dimension only when the
// recorded model differs, so a new model's first vector records its own length. Then
// records the trimmed model.
Status reset_schema_index_for_model(sqlite::Database& db, std::string_view model);

// Before storing a vector of `length`: 0 is refused; a recorded length must match; then
// records the length.
Status check_schema_dimension_meta(sqlite::Database& db, std::size_t length);

// Before comparing stored vectors with a query vector of `query_length`: the index must
// have been built with `model` (trimmed) and vectors of that length. Writes nothing.
Status check_schema_model_meta(sqlite::Database& db, std::string_view model, std::size_t query_length);

// A recorded vector length: trimmed, an optional "+", decimal digits only, within 64 bits,
// above zero; else "Invalid MCP schema embedding dimension metadata: {trimmed}".
Result<std::uint64_t> parse_schema_dimension(std::string_view text);

// The stored tools of the named servers (all columns needed by the semantic ranking), in
// the order the database returns them.
Result<std::vector<SchemaEmbeddingRow>> load_schema_embeddings(sqlite::Database& db,
                                                               const std::set<std::string>& servers);

}  // namespace halvet
