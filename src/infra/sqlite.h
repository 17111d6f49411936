#pragma once
// A thin RAII wrapper over SQLite (with FTS5): a connection opened read-write and created
// when missing, with a busy timeout; prepared statements with "?N" parameters and text,
// integer and blob columns; a transaction guard that rolls back unless committed.
//
// Errors are SQLite's own display texts (sqlite3_errmsg of the connection, e.g. "database
// is locked", "no such table: meta"). A connection and its statements are used by one
// thread at a time; several connections to one file are ordered by SQLite's file locking.
// Blobs travel as std::string holding the raw bytes.
//
// A connection also keeps a cache of prepared statements keyed by their fixed SQL text
// (prepare_cached), so that work repeated on one connection does not prepare again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvet::sqlite {

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// A column's storage class as SQLite reports it for the current row.
enum class ColumnType { integer, real, text, blob, null };

class Database;

// One prepared statement. Parameters are numbered from 1 ("?1", "?2", ...); columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view text);
  Status bind_int(int index, std::int64_t value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // Binds the values to ?1, ?2, ... in order: texts, integers and blobs (Blob).
  template <class... Values>
  Status bind_all(const Values&... values) {
    int index = 0;
    Status status = ok();
    ((status = status ? bind_value(++index, values) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows (inserts, updates, deletes).
  Status run();
  // Makes the statement ready to run again; the bindings stay.
  Status reset();
  // Sets every parameter back to NULL.
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int column) const;
  // The column of the current row. A NULL or a value of another storage class fails with
  // "Invalid column type {Type} at index: {column}, name: {name}".
  Result<std::string> column_text(int column) const;
  Result<std::int64_t> column_int(int column) const;
  Result<std::string> column_blob(int column) const;
  // The blob's bytes in place, valid until the next step, reset or column read of the row.
  Result<std::string_view> column_blob_view(int column) const;

  // Wraps blob bytes for bind_all.
  struct Blob {
    std::string_view bytes;
  };

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind_value(int index, std::string_view text) { return bind_text(index, text); }
  Status bind_value(int index, const std::string& text) { return bind_text(index, text); }
  Status bind_value(int index, const char* text) { return bind_text(index, text); }
  Status bind_value(int index, std::int64_t value) { return bind_int(index, value); }
  Status bind_value(int index, int value) { return bind_int(index, value); }
  Status bind_value(int index, Blob blob) { return bind_blob(index, blob.bytes); }
  Status column_type_error(int column, ColumnType found) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection; closed when destroyed.
class Database {
 public:
  // Opens (read-write, creating the file when missing, SQLite's per-connection mutex off)
  // and sets the busy timeout; `uri_filenames` also lets the name be a "file:" URI. The
  // parent folder must exist. SQLite's error text on failure.
  static Result<Database> open(const std::filesystem::path& path,
                               std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout,
                               bool uri_filenames = false);

  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements separated by ";" (no parameters, rows ignored).
  Status execute_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The connection's prepared statement of this fixed text, prepared on first use and kept
  // until the connection closes; reset with its bindings cleared each time it is handed
  // out. The pointer stays valid while the connection lives; one user at a time.
  Result<Statement*> prepare_cached(std::string_view sql);
  // Prepares, binds ?1.. to the values and runs to the end.
  template <class... Values>
  Status execute(std::string_view sql, const Values&... values) {
    auto statement = prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_all(values...); !bound) return bound;
    return statement->run();
  }
  // Rows changed by the last insert, update or delete of this connection.
  std::int64_t changes() const;
  // The text of the connection's last error.
  std::string last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  using StatementCache = std::map<std::string, Statement, std::less<>>;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// BEGIN on creation, ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { deferred, immediate };

  static Result<Transaction> begin(Database& db, Mode mode = Mode::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. On failure the transaction is still open and the destructor rolls it back.
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace halvet::sqlite
