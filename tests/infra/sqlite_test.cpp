// The SQLite wrapper: open-create, numbered binds and typed columns, batch errors, the
// rollback of an uncommitted transaction guard, FTS5, and the busy timeout against a
// second connection holding the write lock.
#include "infra/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Throws instead of using ASSERT_TRUE, because GoogleTest's fatal assertions work only in
// functions returning void. GoogleTest catches the exception and fails just the test that called.
sqlite::Database open_db_or_die(const std::filesystem::path& path,
                                std::chrono::milliseconds busy = sqlite::kDefaultBusyTimeout) {
  auto db = sqlite::Database::open(path, busy);
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

// The table argument is pasted into the SQL as it stands, so it may carry a condition too: "t
// WHERE y IS NULL" counts only those rows. Pass literals from the tests, since nothing is quoted
// here.
std::int64_t count_rows_of(sqlite::Database& db, std::string_view table) {
  auto statement = db.prepare(std::string("SELECT COUNT(*) FROM ") + std::string(table));
  // value_or(false) folds a failed step and a missing row into one case, and both throw. COUNT(*)
  // yields a row even for an empty table, so a missing row would be an error as well.
  if (!statement || !statement->step().value_or(false)) throw std::runtime_error("count failed");
  return statement->column_int(0).value();
}

TEST(SqliteTest, OpensCreatingTheFileAndFailsInAMissingFolder) {
  TempDir dir;
  const auto path = dir.path() / "a.sqlite3";
  {
    // The inner scope closes the connection before the file is looked for, so the check sees what
    // stays on disk.
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x INTEGER)"));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // SQLite creates a missing file but not its parent folders, so this open has to fail.
  auto missing = sqlite::Database::open(dir.path() / "no" / "such" / "b.sqlite3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
}

TEST(SqliteTest, NumberedBindsAndTypedColumnsRoundTrip) {
  TempDir dir;
  auto db = open_db_or_die(dir.path() / "t.sqlite3");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d TEXT)"));
  // The length is given because the first byte is NUL: built from the pointer alone, the string
  // would be empty. 0xFF and 0x80 are not valid UTF-8, so the blob cannot pass through a text
  // conversion unchanged.
  const std::string bytes("\x00\x01\xff\x80", 4);
  // ?2 comes before ?1 in the text: the numbers decide, not the order of appearance.
  ASSERT_TRUE(db.execute("INSERT INTO t (b, a, c, d) VALUES (?2, ?1, ?3, NULL)", "héllo", std::int64_t{-7},
                         sqlite::Statement::Blob{bytes}));
  // This row leaves d out and stores an empty text and an empty blob, which must stay distinct
  // from NULL when read back.
  ASSERT_TRUE(db.execute("INSERT INTO t (a, b, c) VALUES (?1, ?2, ?3)", "", 0, sqlite::Statement::Blob{""}));
  // Two rows have been inserted by now, so 1 shows that the count covers the latest statement
  // alone.
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  // step() gives true while there is a row to read and false once the rows are used up, as the
  // third call below shows.
  ASSERT_TRUE(select->step().value());
  // Columns are counted from 0, while bind numbers start at 1.
  EXPECT_EQ(select->column_text(0).value(), "héllo");
  EXPECT_EQ(select->column_int(1).value(), -7);
  EXPECT_EQ(select->column_blob(2).value(), bytes);
  EXPECT_EQ(select->column_type(3), sqlite::ColumnType::null);
  // A NULL or another storage class is an error, never a silent default.
  EXPECT_EQ(select->column_text(3).error(), "Invalid column type Null at index: 3, name: d");
  EXPECT_EQ(select->column_int(0).error(), "Invalid column type Text at index: 0, name: a");
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_text(0).value(), "");
  EXPECT_EQ(select->column_type(2), sqlite::ColumnType::blob);  // an empty blob stays a blob
  EXPECT_EQ(select->column_blob(2).value(), "");
  EXPECT_FALSE(select->step().value());

  // A statement runs again after reset, with new bindings.
  auto by_b = db.prepare("SELECT a FROM t WHERE b = ?1");
  ASSERT_TRUE(by_b);
  // The second pass proves the rebinding: had ?1 stayed at -7, the text would be "héllo" again and
  // not the empty string stored with 0.
  for (auto [b, a] : {std::pair{-7, "héllo"}, std::pair{0, ""}}) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind. On the first pass it changes nothing.
    ASSERT_TRUE(by_b->reset());
    ASSERT_TRUE(by_b->bind_int(1, b));
    ASSERT_TRUE(by_b->step().value());
    EXPECT_EQ(by_b->column_text(0).value(), a);
  }
}

TEST(SqliteTest, ErrorsAreSqliteTexts) {
  TempDir dir;
  auto db = open_db_or_die(dir.path() / "e.sqlite3");
  EXPECT_EQ(db.prepare("SELECT value FROM meta").error(), "no such table: meta");
  // The batch runs statement by statement. The table is created before the misspelt second
  // statement fails, and it stays, which the inserts below depend on.
  EXPECT_EQ(db.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY); SELEC 1").error(),
            "near \"SELEC\": syntax error");
  ASSERT_TRUE(db.execute("INSERT INTO t (k) VALUES (?1)", "x"));
  EXPECT_EQ(db.execute("INSERT INTO t (k) VALUES (?1)", "x").error(), "UNIQUE constraint failed: t.k");
  auto statement = db.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  // The statement has a single parameter, so number 2 does not exist.
  EXPECT_EQ(statement->bind_text(2, "x").error(), "column index out of range");
}

TEST(SqliteTest, TransactionGuardRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_db_or_die(dir.path() / "tx.sqlite3");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (x INTEGER)"));
  {
    // The guard is destroyed at the closing brace without a commit, and that takes the insert
    // back: the count below is 0, not 1.
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (x) VALUES (?1)", 1));
  }
  EXPECT_EQ(count_rows_of(db, "t"), 0);
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (x) VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  // Only the committed row is there; a surviving first insert would make this 2.
  EXPECT_EQ(count_rows_of(db, "t"), 1);
  // The connection is usable for a new transaction after both outcomes.
  auto again = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::immediate);
  EXPECT_TRUE(again);
}

TEST(SqliteTest, Fts5IsAvailable) {
  TempDir dir;
  auto db = open_db_or_die(dir.path() / "f.sqlite3");
  ASSERT_TRUE(db.execute_batch("CREATE VIRTUAL TABLE docs USING fts5(title, body)"));
  ASSERT_TRUE(db.execute("INSERT INTO docs (title, body) VALUES (?1, ?2)", "alpha", "search the patent corpus"));
  // The table name on the left of MATCH searches all its columns, so "patent" is found in the body
  // although the query returns the title.
  auto match = db.prepare("SELECT title FROM docs WHERE docs MATCH ?1");
  ASSERT_TRUE(match);
  ASSERT_TRUE(match->bind_text(1, "patent"));
  ASSERT_TRUE(match->step().value());
  EXPECT_EQ(match->column_text(0).value(), "alpha");
}

TEST(SqliteTest, ALockedDatabaseWaitsForTheBusyTimeoutThenFails) {
  TempDir dir;
  const auto path = dir.path() / "lock.sqlite3";
  auto holder = open_db_or_die(path);
  ASSERT_TRUE(holder.execute_batch("CREATE TABLE t (x INTEGER)"));
  // Immediate mode takes the write lock at once. A deferred transaction would hold no lock before
  // its first write, and the insert on the second connection would succeed.
  auto lock = sqlite::Transaction::begin(holder, sqlite::Transaction::Mode::immediate);
  ASSERT_TRUE(lock);

  // The short timeout belongs to this connection alone and bounds how long the insert below
  // blocks.
  auto waiter = open_db_or_die(path, 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto blocked = waiter.execute("INSERT INTO t (x) VALUES (1)");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "database is locked");
  // The bound lies 50 ms under the timeout, because the wait is made of separate sleeps and need
  // not reach 200 ms exactly.
  EXPECT_GE(waited, 150ms);  // it waited instead of failing at once

  ASSERT_TRUE(lock->commit());
  // The same connection succeeds once the lock is gone, so the timeout left it usable.
  EXPECT_TRUE(waiter.execute("INSERT INTO t (x) VALUES (1)"));
}

TEST(SqliteTest, CachedStatementsAreReusedResetAndUnbound) {
  TempDir dir;
  auto db = open_db_or_die(dir.path() / "c.sqlite3");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (x INTEGER, y TEXT)"));
  auto first = db.prepare_cached("INSERT INTO t (x, y) VALUES (?1, ?2)");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->bind_all(1, "one"));
  ASSERT_TRUE((*first)->run());
  auto again = db.prepare_cached("INSERT INTO t (x, y) VALUES (?1, ?2)");
  ASSERT_TRUE(again);
  // The handles are pointers, so equality means the very same statement and not merely one with
  // equal SQL.
  EXPECT_EQ(*again, *first);
  // A plain SQLite reset keeps old bindings. Without the separate clearing, "one" would be stored
  // a second time and the count of NULL rows below would be 0.
  ASSERT_TRUE((*again)->bind_int(1, 2));  // ?2 was cleared: NULL
  ASSERT_TRUE((*again)->run());
  EXPECT_EQ(count_rows_of(db, "t WHERE y IS NULL"), 1);
  // A half-read query is reset when handed out again.
  auto select = db.prepare_cached("SELECT x FROM t ORDER BY x");
  // Reads the row with x = 1 and leaves x = 2 unread. Were the query not reset, the next step
  // would return 2.
  ASSERT_TRUE(select && (*select)->step().value());
  auto reread = db.prepare_cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(reread && (*reread)->step().value());
  EXPECT_EQ((*reread)->column_int(0).value(), 1);
  EXPECT_FALSE(db.prepare_cached("SELECT nope FROM t"));
  sqlite::Database moved = std::move(db);
  auto after_move = moved.prepare_cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(after_move);
  // Moving the database keeps the cached statement at its old address, so a handle taken before
  // the move still points to it.
  EXPECT_EQ(*after_move, *select);
}

}  // namespace
}  // namespace halvet
