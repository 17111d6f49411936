/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects, and turns
 * SQLite's error codes into results that carry its message. A Database prepares statements and can
 * cache them by their SQL text; a Statement is bound, stepped and then read column by column, and
 * keeps the connection pointer for error texts. A Transaction rolls back when destroyed unless its
 * commit succeeded. Cached statements are finalized before their connection closes.
 */
#include "infra/sqlite.h"

#include <sqlite3.h>

#include <climits>

#include "infra/text.h"

namespace halvet::sqlite {
namespace {

// SQLite keeps only the latest error per connection and reuses its buffer, so the message must be
// fetched before another call on `db` and is copied out here.
std::string connection_error(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  return sqlite3_errmsg(db);
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  return "Null";
}

Status check(sqlite3* db, int code) {
  if (code == SQLITE_OK) return ok();
  return fail(connection_error(db));
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement would leak if its pointer were just overwritten. The exchanges below leave
    // `other` null, so that its destructor does not finalize the same statement again.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so `text` need not outlive this call.
  // Parameter indexes start at 1, column indexes at 0.
  return check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int(int index, std::int64_t value) {
  return check(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds a BLOB, not NULL: SQLite needs a non-null pointer.
  static const char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check(db_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(connection_error(db_));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    // Rows are discarded, so a statement that returns some still runs to its end.
    if (!row) return fail(std::move(row.error()));
    if (!*row) return ok();
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the last step's error; the statement is reusable either way.
  sqlite3_reset(stmt_);
  return ok();
}

// A reset keeps the bound values; after this call the parameters are NULL.
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

Status Statement::column_type_error(int column, ColumnType found) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(concat("Invalid column type ", column_type_name(found), " at index: ", column,
                     ", name: ", name == nullptr ? "" : name));
}

Result<std::string> Statement::column_text(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::text) return fail(column_type_error(column, type).error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so it is the length of the UTF-8 form; using it keeps zero
  // bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data == nullptr ? "" : data, static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int(int column) const {
  const ColumnType type = column_type(column);
  // Without this check SQLite would convert silently, turning NULL into 0.
  if (type != ColumnType::integer) return fail(column_type_error(column, type).error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::column_blob(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::blob) return fail(column_type_error(column, type).error());
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Unlike column_blob this copies nothing: the view points into SQLite's memory and ends with the
// next step, reset or finalize of the statement.
Result<std::string_view> Statement::column_blob_view(int column) const {
  const ColumnType type = column_type(column);
  if (type != ColumnType::blob) return fail(column_type_error(column, type).error());
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string_view();
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                bool uri_filenames) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection, so two threads must not use the connection or
  // its statements at the same time.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri_filenames ? SQLITE_OPEN_URI : 0);
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message and has to be
    // closed after reading it.
    std::string error = db != nullptr ? connection_error(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  const auto ms = busy_timeout.count();
  // Clamped to what SQLite's int parameter holds; a negative timeout becomes 0, which means no
  // waiting.
  sqlite3_busy_timeout(db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms));
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    cache_.reset();  // statements go before their connection
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    // Cached statements stay valid across the move, since they refer to the SQLite handle and not
    // to the Database object.
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// Members are destroyed after this body, so the cache is emptied by hand to finalize its
// statements before the connection closes.
Database::~Database() {
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Database::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  // Stops at the first failing statement; what earlier ones did stays unless a surrounding
  // transaction is rolled back.
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return ok();
  std::string error = message != nullptr ? message : connection_error(db_);
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(connection_error(db_));
  }
  // Blank or comment-only SQL compiles without an error but gives no statement.
  if (stmt == nullptr) return fail("empty SQL statement");
  return Statement(db_, stmt);
}

// The cache keeps ownership of the returned statement. Asking again for the same text gives the
// same statement, reset and with its bindings cleared, so an earlier use must be finished by then.
Result<Statement*> Database::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->find(sql);
  if (found == cache_->end()) {
    auto prepared = prepare(sql);
    if (!prepared) return fail(std::move(prepared.error()));
    found = cache_->emplace(std::string(sql), std::move(*prepared)).first;
  } else {
    (void)found->second.reset();
    found->second.clear_bindings();
  }
  return &found->second;
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::string Database::last_error() const { return connection_error(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here; DEFERRED takes locks
  // only when a later statement needs them.
  auto begun = db.execute_batch(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return fail(std::move(begun.error()));
  // The address is kept, so `db` must stay in place until the transaction ends.
  return Transaction(&db);
}

Status Transaction::commit() {
  if (db_ == nullptr) return ok();
  auto committed = db_->execute_batch("COMMIT");
  // After a failed COMMIT the pointer stays, so the caller can try again or let the destructor
  // roll back.
  if (committed) db_ = nullptr;
  return committed;
}

Transaction::~Transaction() {
  // A destructor cannot report a failure, so the result is dropped.
  if (db_ != nullptr) (void)db_->execute_batch("ROLLBACK");
}

}  // namespace halvet::sqlite
