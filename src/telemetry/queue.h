#pragma once
// The telemetry outbox: telemetry_queue.sqlite3 in the app data root, one connection per
// process behind one lock, opened by the first operation (and again by the next one while
// opening fails). Rows keep arrival order (ascending id); the table holds at most 10000
// rows, a row is handed out while it has failed fewer than 5 deliveries, and rows older
// than 30 days or at the retry limit are removed by cleanup_stale_events.
//
// Every statement is prepared anew; the insert, the count and the trim of an enqueue are
// separate statements. The lock is a timed mutex so that the crash hook can give up on a
// queue that the crashing thread itself holds.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "telemetry/telemetry_event.h"

namespace halvet {

inline constexpr std::string_view kTelemetryQueueFile = "telemetry_queue.sqlite3";
inline constexpr std::int64_t kTelemetryQueueRowCap = 10000;
inline constexpr std::int64_t kTelemetryRetryLimit = 5;
inline constexpr int kTelemetryRetentionDays = 30;

struct TelemetryQueueEntry {
  std::int64_t id = 0;
  TelemetryEvent event;
};

// How long an operation waits for the queue's lock: without a limit (every caller but the
// crash hook), or at most this long, failing with kTelemetryQueueBusy.
using QueueLockWait = std::optional<std::chrono::milliseconds>;
inline constexpr std::string_view kTelemetryQueueBusy = "telemetry queue busy";

// Stores one event; afterwards rows beyond the cap are deleted oldest first.
// Errors: the data root's text, "Failed to open telemetry queue DB: {}", "Failed to set
// PRAGMA: {}", "Failed to create telemetry queue table: {}", "Failed to serialize event: {}",
// "Failed to enqueue event: {}", "Failed to count queue: {}" (the event is stored),
// "Failed to trim queue: {}" (the event is stored).
Status enqueue_event(const TelemetryEvent& event, QueueLockWait lock_wait = std::nullopt);

// Up to `limit` rows below the retry limit, ascending id. A row whose JSON does not read
// back as an event is deleted and skipped. Errors: "Failed to prepare dequeue: {}",
// "Failed to query queue: {}", "Row read error: {}".
Result<std::vector<TelemetryQueueEntry>> fetch_batch(std::uint64_t limit);

// Deletes the rows (delivered or dropped). An empty list succeeds before the queue is
// opened. Error: "Failed to ack batch: {}".
Status ack_batch(const std::vector<std::int64_t>& ids);
// Counts one more failed delivery on each row. Error: "Failed to increment retry: {}".
Status increment_retry(const std::vector<std::int64_t>& ids);

// Deletes rows older than 30 days, then rows at the retry limit (whose error is ignored);
// answers the rows deleted for age. Error: "Failed to cleanup stale events: {}".
Result<std::int64_t> cleanup_stale_events();

// Tests only: closes the connection, so the next operation opens the file under the
// current home again.
void reset_telemetry_queue_for_tests();
// Tests only: holds the queue's lock while the returned lock lives.
std::unique_lock<std::timed_mutex> lock_telemetry_queue_for_tests();

}  // namespace halvet
