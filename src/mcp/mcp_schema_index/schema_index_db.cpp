/*
 * Stores the tool index in a SQLite file: one row per tool with its vector, a full-text copy of
 * its texts, and a small key/value table naming the model and vector length the index was built
 * with. The tables must be created before anything else here can query them. A writer first resets
 * the index for its model, then checks the vector length, and then upserts rows; a reader checks
 * model and length against its query vector before comparing vectors. Errors are passed to the
 * caller as results.
 */
#include "mcp/mcp_schema_index/schema_index_db.h"

#include <limits>

#include "infra/files.h"
#include "infra/llm/embedding.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {
namespace {

// The alias is the primary key of the tool table, which the upsert relies on. The full-text table
// has no such key and is not linked to the tool table, so every insert or delete must be made in
// both by hand.
constexpr std::string_view kCreateSchemaIndexTables = R"(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS schema_tools (
  alias_name TEXT PRIMARY KEY,
  server_name TEXT NOT NULL,
  original_name TEXT NOT NULL,
  description TEXT NOT NULL,
  role TEXT NOT NULL,
  schema_hash TEXT NOT NULL,
  embedding_text TEXT NOT NULL,
  embedding BLOB NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS schema_tools_fts USING fts5(
  alias_name, server_name, original_name, description, embedding_text
);
)";

// Here "excluded" names the row that failed to insert, so a known alias has all its other columns
// replaced and remains a single row.
constexpr std::string_view kUpsertSchemaTool = R"(
INSERT INTO schema_tools (alias_name, server_name, original_name, description, role, schema_hash,
                          embedding_text, embedding, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(alias_name) DO UPDATE SET
  server_name = excluded.server_name,
  original_name = excluded.original_name,
  description = excluded.description,
  role = excluded.role,
  schema_hash = excluded.schema_hash,
  embedding_text = excluded.embedding_text,
  embedding = excluded.embedding,
  updated_at = excluded.updated_at
)";

Result<std::int64_t> count_schema_tools(sqlite::Database& db) {
  auto statement = db.prepare("SELECT COUNT(*) FROM schema_tools");
  if (!statement) return fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return fail(std::move(row.error()));
  // COUNT(*) gives one row even for an empty table; a statement that ends without a row is read as
  // zero.
  if (!*row) return 0;
  return statement->column_int(0);
}

// The recorded model, trimmed; none when absent or blank.
Result<std::optional<std::string>> recorded_schema_model(sqlite::Database& db) {
  auto stored = read_schema_meta(db, kSchemaMetaEmbeddingModel);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>{};
  std::string trimmed(trim(**stored));
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(trimmed)};
}

// Without model_too the model entry stays, which suits a caller that overwrites it straight
// afterwards.
Status delete_schema_meta_keys(sqlite::Database& db, bool model_too) {
  if (model_too)
    return db.execute("DELETE FROM meta WHERE key IN (?1, ?2)", kSchemaMetaEmbeddingModel,
                      kSchemaMetaEmbeddingDimensions);
  return db.execute("DELETE FROM meta WHERE key = ?1", kSchemaMetaEmbeddingDimensions);
}

}  // namespace

Result<std::filesystem::path> schema_index_path() {
  auto mcp = mcp_dir();
  if (!mcp) return fail(std::move(mcp.error()));
  return *mcp / ".state" / "schema_index.sqlite3";
}

Result<sqlite::Database> open_schema_index() {
  auto path = schema_index_path();
  if (!path) return fail(std::move(path.error()));
  // SQLite creates a missing database file but not its directory, so the directory has to exist
  // before the open.
  if (auto made = create_dir_all(path->parent_path()); !made) return fail(std::move(made.error()));
  return open_schema_index_at(*path);
}

// Opens the file without creating tables; that is left to create_schema_index_tables. The map size
// belongs to the connection, not the file, so it is set on every open. It is a ceiling of 256 MiB,
// room for about 43,000 vectors of 6 KiB, and pages beyond it are read the ordinary way.
Result<sqlite::Database> open_schema_index_at(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path, sqlite::kDefaultBusyTimeout);
  if (!db) return db;
  // Every decision reads all stored vectors (6 KiB a tool at 1,536 dimensions): through a
  // read-only map of the file they are not copied in page by page.
  if (auto mapped = db->execute_batch("PRAGMA mmap_size = 268435456"); !mapped) return fail(std::move(mapped.error()));
  return db;
}

// Can be repeated on every start, as existing tables are left alone. For the same reason a column
// changed in the SQL above does not reach a file that already has the table.
Status create_schema_index_tables(sqlite::Database& db) { return db.execute_batch(kCreateSchemaIndexTables); }

// Separates three outcomes: an error if the query fails, an empty optional if the key is absent,
// and otherwise the value exactly as stored, untrimmed.
Result<std::optional<std::string>> read_schema_meta(sqlite::Database& db, std::string_view key) {
  auto statement = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, key); !bound) return fail(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto value = statement->column_text(0);
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>{std::move(*value)};
}

Status write_schema_meta(sqlite::Database& db, std::string_view key, std::string_view value) {
  return db.execute("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    key, value);
}

Result<std::map<std::string, std::string>> load_schema_hashes(sqlite::Database& db) {
  auto statement = db.prepare("SELECT alias_name, schema_hash FROM schema_tools");
  if (!statement) return fail(std::move(statement.error()));
  std::map<std::string, std::string> hashes;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    // The end of the rows is the only successful exit. An error on any row discards what was
    // collected, so a caller does not take a partial map for the full index.
    if (!*row) return hashes;
    auto alias = statement->column_text(0);
    if (!alias) return fail(std::move(alias.error()));
    auto hash = statement->column_text(1);
    if (!hash) return fail(std::move(hash.error()));
    hashes.insert_or_assign(std::move(*alias), std::move(*hash));
  }
}

// For callers that have not loaded the stored hashes; the map read here is dropped after pruning.
Result<std::size_t> prune_schema_tools(sqlite::Database& db, const std::vector<SchemaIndexRow>& rows) {
  auto stored = load_schema_hashes(db);
  if (!stored) return fail(std::move(stored.error()));
  return prune_schema_tools(db, rows, *stored);
}

// Removes stored tools that no longer appear in the wanted rows and keeps the caller's map in step
// with the table. With a, b and c stored and only b wanted, it returns 2 and leaves b in the map.
// An empty list of rows removes every tool in the map.
Result<std::size_t> prune_schema_tools(sqlite::Database& db, const std::vector<SchemaIndexRow>& rows,
                                       std::map<std::string, std::string>& stored) {
  // Holds views into the rows' aliases, so the rows must not change while it is in use.
  std::set<std::string_view> wanted;
  for (const SchemaIndexRow& row : rows) wanted.insert(row.alias_name);
  std::size_t pruned = 0;
  for (auto it = stored.begin(); it != stored.end();) {
    const std::string& alias = it->first;
    if (wanted.contains(alias)) {
      ++it;
      continue;
    }
    if (auto deleted = db.execute("DELETE FROM schema_tools WHERE alias_name = ?1", alias); !deleted)
      return fail(std::move(deleted.error()));
    if (auto deleted = db.execute("DELETE FROM schema_tools_fts WHERE alias_name = ?1", alias); !deleted)
      return fail(std::move(deleted.error()));
    // The alias is a reference into this map entry, so the entry may go only after both deletes
    // have used it. If a delete fails, the map still lists that alias.
    it = stored.erase(it);
    ++pruned;
  }
  return pruned;
}

// The tool row and its full-text copy are written in one transaction, and only the last line
// commits. Leaving out that commit, or moving one write outside, could let the two tables
// disagree.
Status upsert_schema_tool(sqlite::Database& db, const SchemaIndexRow& row, const std::vector<float>& vector) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::deferred);
  if (!transaction) return fail(std::move(transaction.error()));
  const std::string blob = f32_vec_to_blob(vector);
  const std::string updated_at = rfc3339_utc_offset(now());
  if (auto written = db.execute(kUpsertSchemaTool, row.alias_name, row.server_name, row.original_name,
                                row.description, row.role, row.schema_hash, row.embedding_text,
                                sqlite::Statement::Blob{blob}, updated_at);
      !written)
    return written;
  // The full-text table has no unique key to conflict on, so the old copy is deleted before the
  // new one is inserted. Otherwise each update of a tool would add another hit for the same alias.
  if (auto cleared = db.execute("DELETE FROM schema_tools_fts WHERE alias_name = ?1", row.alias_name); !cleared)
    return cleared;
  if (auto indexed = db.execute(
          "INSERT INTO schema_tools_fts (alias_name, server_name, original_name, description, embedding_text) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          row.alias_name, row.server_name, row.original_name, row.description, row.embedding_text);
      !indexed)
    return indexed;
  return transaction->commit();
}

// Vectors of different models cannot be compared, so a change of model empties the index. For the
// same model nothing is deleted and the name is merely written again.
Status reset_schema_index_for_model(sqlite::Database& db, std::string_view model) {
  const std::string wanted(trim(model));
  auto count = count_schema_tools(db);
  if (!count) return fail(std::move(count.error()));
  auto recorded = recorded_schema_model(db);
  if (!recorded) return fail(std::move(recorded.error()));
  // An index without a recorded model counts as built by another one, since nothing shows where
  // its vectors came from.
  const bool other_model = !*recorded || **recorded != wanted;
  if (*count != 0 && other_model) {
    if (auto deleted = db.execute_batch("DELETE FROM schema_tools"); !deleted) return deleted;
    if (auto deleted = db.execute_batch("DELETE FROM schema_tools_fts"); !deleted) return deleted;
    if (auto deleted = delete_schema_meta_keys(db, true); !deleted) return deleted;
  } else if (other_model) {
    // No rows, but a length recorded for another model would refuse the new model's vectors.
    if (auto deleted = delete_schema_meta_keys(db, false); !deleted) return deleted;
  }
  return write_schema_meta(db, kSchemaMetaEmbeddingModel, wanted);
}

// The first vector sets the length for the index and later ones must match it. Run it after
// reset_schema_index_for_model: with 1536 recorded for an old model, a new model's vector of 1024
// is refused until the reset has removed the old entry.
Status check_schema_dimension_meta(sqlite::Database& db, std::size_t length) {
  if (length == 0) return fail("Embedding service returned an empty MCP schema vector");
  auto stored = read_schema_meta(db, kSchemaMetaEmbeddingDimensions);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    // An unreadable stored length is reported as an error and is not overwritten with the new one.
    auto recorded = parse_schema_dimension(**stored);
    if (!recorded) return fail(std::move(recorded.error()));
    if (*recorded != length)
      return fail(concat("MCP schema index was built with embedding dimension ", *recorded,
                         " but current schema vector has dimension ", length, ". Rebuild MCP schema index."));
  }
  return write_schema_meta(db, kSchemaMetaEmbeddingDimensions, std::to_string(length));
}

// The reading side's check, which changes nothing. The model is compared before the length because
// two models may give vectors of equal length that still do not belong together.
Status check_schema_model_meta(sqlite::Database& db, std::string_view model, std::size_t query_length) {
  auto recorded = recorded_schema_model(db);
  if (!recorded) return fail(std::move(recorded.error()));
  if (!*recorded) return fail("MCP schema index is missing embedding model metadata");
  const std::string_view wanted = trim(model);
  if (**recorded != wanted)
    return fail(concat("MCP schema index was built with embedding model `", **recorded, "` but current model is `",
                       wanted, "`"));
  auto stored = read_schema_meta(db, kSchemaMetaEmbeddingDimensions);
  if (!stored) return fail(std::move(stored.error()));
  // Unlike on the writing side, an absent length is an error here, as there is nothing to hold the
  // query vector against.
  if (!*stored) return fail("MCP schema index is missing embedding dimension metadata");
  auto dimension = parse_schema_dimension(**stored);
  if (!dimension) return fail(std::move(dimension.error()));
  if (*dimension != query_length)
    return fail(concat("MCP schema index was built with embedding dimension ", *dimension,
                       " but current query vector has dimension ", query_length));
  return ok();
}

// Accepts surrounding blanks and one leading plus sign, so " +1536 " gives 1536. Empty text, "-5",
// "12a" and zero are all invalid.
Result<std::uint64_t> parse_schema_dimension(std::string_view text) {
  const std::string_view trimmed = trim(text);
  auto invalid = [&] { return fail(concat("Invalid MCP schema embedding dimension metadata: ", trimmed)); };
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. The
    // largest value, 18446744073709551615, still passes; with a final 6, (kMax - 6) / 10 is one
    // below the value so far and the text is refused.
    if (value > (kMax - digit) / 10) return invalid();
    value = value * 10 + digit;
  }
  if (value == 0) return invalid();
  return value;
}

// Returns rows in whatever order SQLite yields them, since the query has no ORDER BY. An empty
// server set gives an empty result.
Result<std::vector<SchemaEmbeddingRow>> load_schema_embeddings(sqlite::Database& db,
                                                               const std::set<std::string>& servers) {
  auto statement = db.prepare("SELECT server_name, alias_name, embedding_text, embedding FROM schema_tools");
  if (!statement) return fail(std::move(statement.error()));
  std::vector<SchemaEmbeddingRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return rows;
    auto server = statement->column_text(0);
    if (!server) return fail(std::move(server.error()));
    // The server is checked before the other columns are read, so rows of unwanted servers cost no
    // copy of their text or vector.
    if (!servers.contains(*server)) continue;
    auto alias = statement->column_text(1);
    if (!alias) return fail(std::move(alias.error()));
    auto text = statement->column_text(2);
    if (!text) return fail(std::move(text.error()));
    auto blob = statement->column_blob(3);
    if (!blob) return fail(std::move(blob.error()));
    // A blob that cannot be decoded becomes an empty vector instead of failing the load. The row
    // keeps its text, so whoever compares vectors must expect empty ones.
    rows.push_back(SchemaEmbeddingRow{std::move(*server), std::move(*alias), std::move(*text),
                                      blob_to_f32_vec(*blob).value_or(std::vector<float>{})});
  }
}

}  // namespace halvet
