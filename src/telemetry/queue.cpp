/*
 * Stores unsent telemetry events as rows of an SQLite table and hands them out in batches. The
 * operations on the table run through with_queue, which takes the process-wide lock, opens the
 * connection when the slot is empty and runs the operation's body with the lock held, so a body
 * must not call another queue operation. Fetching leaves a row in place: the caller settles it
 * afterwards with ack_batch, which deletes it, or increment_retry, which counts a failure. A row
 * settled in neither way comes back with the next fetch.
 */
#include "telemetry/queue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/sqlite.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {

namespace {

// An empty db means that nothing has opened the queue yet, that the last attempt failed, or that a
// test has reset it. In each case with_queue opens it on the next operation.
struct QueueSlot {
  std::timed_mutex mutex;
  std::optional<sqlite::Database> db;  // guarded by mutex
};

QueueSlot& queue_slot() {
  static QueueSlot* slot = new QueueSlot();  // never destroyed: events may be tracked during exit
  return *slot;
}

// WAL mode is recorded in the database file, but the busy timeout belongs to the connection, so
// this batch runs after every open.
constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL;PRAGMA busy_timeout=2000;";
// IF NOT EXISTS lets this text run on each open, but it also leaves an existing table as it is: a
// column added here does not reach a file that already has the table. AUTOINCREMENT keeps the id
// of a deleted row from being used again, so a late ack cannot hit a newer event. The created_at
// text has a fixed width and is in UTC, so comparing it as text compares times, which
// cleanup_stale_events relies on.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS telemetry_queue (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  event_json TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
    "  retry_count INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_telemetry_queue_created_at ON telemetry_queue(created_at);";

// SQLite gives its -wal and -shm files the database file's mode, so the database is made
// owner-only before SQLite opens it (and one left readable by an older run is narrowed,
// with its companions).
Status make_telemetry_queue_private(const std::filesystem::path& path) {
  // The mode given to open applies only when the file is created, so fchmod below is what narrows
  // an existing one. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
  // link.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("Failed to open telemetry queue DB: " + os_error_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) return fail("Failed to open telemetry queue DB: " + os_error_text(errno));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::filesystem::path companion = path.string() + suffix;
    (void)::chmod(companion.c_str(), 0600);  // absent companions are fine
  }
  return ok();
}

Result<sqlite::Database> open_telemetry_queue() {
  auto root = app_data_root();
  if (!root) return fail(std::move(root.error()));
  if (Status made = make_telemetry_queue_private(*root / kTelemetryQueueFile); !made) return fail(made.error());
  auto db = sqlite::Database::open(*root / kTelemetryQueueFile, std::chrono::milliseconds(2000), true);
  if (!db) return fail("Failed to open telemetry queue DB: " + db.error());
  if (Status st = db->execute_batch(kPragmas); !st) return fail("Failed to set PRAGMA: " + st.error());
  if (Status st = db->execute_batch(kSchema); !st) return fail("Failed to create telemetry queue table: " + st.error());
  return db;
}

// The common frame: the lock, then the connection (opened when the slot is empty), then
// the body, all under the lock.
template <class Body>
auto with_queue(QueueLockWait wait, Body&& body) -> decltype(body(std::declval<sqlite::Database&>())) {
  QueueSlot& slot = queue_slot();
  std::unique_lock lock(slot.mutex, std::defer_lock);
  // The limit covers only the wait for the lock. Opening the database and running the body are not
  // bounded by it.
  if (wait) {
    if (!lock.try_lock_for(*wait)) return fail(std::string(kTelemetryQueueBusy));
  } else {
    lock.lock();
  }
  if (!slot.db) {
    auto opened = open_telemetry_queue();
    if (!opened) return fail(std::move(opened.error()));
    slot.db.emplace(std::move(*opened));
  }
  // The reference is valid only while the lock is held, so a body has to return copied values, not
  // statements or references into the connection.
  return body(*slot.db);
}

// A count of 3 gives "?,?,?", and 0 gives an empty string.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The head must end with an open parenthesis, which is closed here: two ids turn "... WHERE id IN
// (" into "... WHERE id IN (?,?)". One statement covers the whole list, so a failure changes none
// of the rows. Ids whose rows are already gone match nothing and are no error.
Status run_with_ids(const std::vector<std::int64_t>& ids, std::string_view sql_head, std::string_view error_prefix) {
  if (ids.empty()) return ok();
  return with_queue(std::nullopt, [&](sqlite::Database& db) -> Status {
    auto statement = db.prepare(concat(sql_head, placeholders(ids.size()), ")"));
    if (!statement) return fail(concat(error_prefix, statement.error()));
    // SQLite numbers its parameters from 1, hence the shift by one.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (Status st = statement->bind_int(static_cast<int>(i + 1), ids[i]); !st) return fail(concat(error_prefix, st.error()));
    }
    if (Status st = statement->run(); !st) return fail(concat(error_prefix, st.error()));
    return ok();
  });
}

}  // namespace

Status enqueue_event(const TelemetryEvent& event, QueueLockWait lock_wait) {
  return with_queue(lock_wait, [&](sqlite::Database& db) -> Status {
    auto text = event.to_stored_json();
    if (!text) return fail(std::move(text.error()));
    if (Status st = db.execute("INSERT INTO telemetry_queue (event_json) VALUES (?1)", *text); !st) {
      return fail("Failed to enqueue event: " + st.error());
    }
    auto count_statement = db.prepare("SELECT COUNT(*) FROM telemetry_queue");
    if (!count_statement) return fail("Failed to count queue: " + count_statement.error());
    auto row = count_statement->step();
    if (!row) return fail("Failed to count queue: " + row.error());
    if (!*row) return fail(std::string("Failed to count queue: no row"));
    auto count = count_statement->column_int(0);
    if (!count) return fail("Failed to count queue: " + count.error());
    // With 10003 rows the three lowest ids go. The event just inserted has the highest id, so it
    // is the last that the trim would reach.
    if (*count > kTelemetryQueueRowCap) {
      if (Status st = db.execute("DELETE FROM telemetry_queue WHERE id IN (\n"
                                 "SELECT id FROM telemetry_queue ORDER BY id ASC LIMIT ?1\n"
                                 ")",
                                 *count - kTelemetryQueueRowCap);
          !st) {
        return fail("Failed to trim queue: " + st.error());
      }
    }
    return ok();
  });
}

Result<std::vector<TelemetryQueueEntry>> fetch_batch(std::uint64_t limit) {
  return with_queue(std::nullopt, [&](sqlite::Database& db) -> Result<std::vector<TelemetryQueueEntry>> {
    auto statement = db.prepare(
        "SELECT id, event_json FROM telemetry_queue\n"
        "WHERE retry_count < ?1\n"
        "ORDER BY id ASC LIMIT ?2");
    if (!statement) return fail("Failed to prepare dequeue: " + statement.error());
    // SQLite integers are signed and a negative LIMIT means no limit, so a huge value is capped
    // instead of being allowed to wrap.
    const auto bound_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
    if (Status st = statement->bind_all(kTelemetryRetryLimit, bound_limit); !st) {
      return fail("Failed to query queue: " + st.error());
    }
    std::vector<TelemetryQueueEntry> entries;
    for (;;) {
      auto row = statement->step();
      if (!row) return fail("Row read error: " + row.error());
      if (!*row) break;
      auto id = statement->column_int(0);
      if (!id) return fail("Row read error: " + id.error());
      auto text = statement->column_text(1);
      if (!text) return fail("Row read error: " + text.error());
      auto event = TelemetryEvent::parse_stored_json(*text);
      if (!event) {
        // A row that cannot be sent is dropped; the rest of the batch goes on.
        (void)db.execute("DELETE FROM telemetry_queue WHERE id = ?1", *id);
        // The dropped row has used up a place in the LIMIT: a limit of 50 with two unreadable rows
        // yields 48 entries, although more rows may be waiting.
        continue;
      }
      entries.push_back(TelemetryQueueEntry{*id, std::move(*event)});
    }
    return entries;
  });
}

Status ack_batch(const std::vector<std::int64_t>& ids) {
  return run_with_ids(ids, "DELETE FROM telemetry_queue WHERE id IN (", "Failed to ack batch: ");
}

// A row starts at 0 and is held back after its fifth failure, because fetch_batch asks for counts
// below 5. It then stays in the table until the cleanup or the row cap removes it.
Status increment_retry(const std::vector<std::int64_t>& ids) {
  return run_with_ids(ids, "UPDATE telemetry_queue SET retry_count = retry_count + 1 WHERE id IN (",
                      "Failed to increment retry: ");
}

Result<std::int64_t> cleanup_stale_events() {
  return with_queue(std::nullopt, [&](sqlite::Database& db) -> Result<std::int64_t> {
    const std::string cutoff = "-" + std::to_string(kTelemetryRetentionDays) + " days";
    // The cutoff in the stored form ("...T...Z"); datetime() writes a blank there, which
    // sorts before "T" and kept rows up to a day too long.
    if (Status st = db.execute(
            "DELETE FROM telemetry_queue WHERE created_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1)", cutoff);
        !st) {
      return fail("Failed to cleanup stale events: " + st.error());
    }
    // The count is read before the next DELETE, which would replace it with its own.
    const std::int64_t aged = db.changes();
    (void)db.execute("DELETE FROM telemetry_queue WHERE retry_count >= ?1", kTelemetryRetryLimit);
    return aged;
  });
}

void reset_telemetry_queue_for_tests() {
  std::lock_guard lock(queue_slot().mutex);
  queue_slot().db.reset();
}

// While the caller keeps the returned lock, a queue call from another thread waits, or fails as
// busy once its own limit runs out.
std::unique_lock<std::timed_mutex> lock_telemetry_queue_for_tests() {
  return std::unique_lock(queue_slot().mutex);
}

}  // namespace halvet
