// The telemetry event's stored form and the queue: the row cap, bad rows, the retry limit,
// the age cleanup and a data root that cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/sqlite.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "telemetry/queue.h"
#include "telemetry/telemetry.h"

namespace halvet {
namespace {

using nlohmann::json;

// Leaves the session id out and fixes the device, run and region, so a test that compares stored
// text controls every argument except the name and the properties.
TelemetryEvent sample_event(std::string name, json properties = json::object()) {
  return build_telemetry_event(name, "dev-1", "run-1", std::nullopt, "us", std::move(properties));
}

struct QueueRow {
  std::int64_t id = 0;
  std::string event_json;
  std::int64_t retry_count = 0;
};

// The queue file read through a connection of the test's own.
class QueueFile {
 public:
  // The telemetry_queue table is expected to be there already, which is why opened() enqueues an
  // event before it builds this object.
  explicit QueueFile(const std::filesystem::path& app_data)
      : db_(*sqlite::Database::open(app_data / kTelemetryQueueFile)) {}

  // Ordering by id gives the rows in the order they were stored, so a test can take front() as the
  // oldest and back() as the newest.
  std::vector<QueueRow> rows() {
    std::vector<QueueRow> out;
    auto st = db_.prepare("SELECT id, event_json, retry_count FROM telemetry_queue ORDER BY id");
    while (*st->step()) out.push_back({*st->column_int(0), *st->column_text(1), *st->column_int(2)});
    return out;
  }
  // Inserts `count` stored events named seed.<i> in one transaction.
  void seed(int count) {
    // One transaction means a single commit for thousands of inserts. The rows go in by plain SQL,
    // so the trimming that enqueue_event does is not applied to them.
    auto tx = sqlite::Transaction::begin(db_);
    for (int i = 0; i < count; ++i) {
      // A failed ASSERT in this void helper returns from seed() and not from the calling test,
      // which would then run on with fewer rows.
      ASSERT_TRUE(db_.execute("INSERT INTO telemetry_queue (event_json) VALUES (?1)",
                              *sample_event("seed." + std::to_string(i)).to_stored_json()));
    }
    ASSERT_TRUE(tx->commit());
  }
  sqlite::Database& db() { return db_; }

 private:
  sqlite::Database db_;
};

class TelemetryQueueTest : public testing::IsolatedHomeTest {
 protected:
  // The base class has its home in place before this body runs and keeps it until the destructor
  // body below is done, so both resets happen inside the isolated home.
  TelemetryQueueTest() { reset_telemetry_for_tests(); }
  ~TelemetryQueueTest() override { reset_telemetry_for_tests(); }

  // Opens the queue (through one enqueue) and answers the test's view of the file.
  QueueFile opened() {
    // This event always takes id 1 in the fresh table. The tests below count their row ids from
    // it.
    EXPECT_TRUE(enqueue_event(sample_event("first")));
    return QueueFile(home_.app_data());
  }
};

TEST(TelemetryEventForm, StoredTextKeepsKeyOrderNullsAndSortedProperties) {
  // The keys are given as z, a, m and, inside a, as y, b. The stored text must show them sorted at
  // both levels, while the fixed fields keep their own order.
  TelemetryEvent event = sample_event("chat.started", json::parse(R"({"z":1,"a":{"y":true,"b":[2]},"m":"x"})"));
  // The build time would differ on each run, so it is replaced before the exact text is compared.
  event.timestamp = "2026-06-29T08:15:02.250+00:00";
  const std::string text = *event.to_stored_json();
  EXPECT_EQ(text,
            R"({"event_name":"chat.started","timestamp":"2026-06-29T08:15:02.250+00:00","device_id":"dev-1",)"
            R"("app_session_id":"run-1","session_id":null,"user_id":null,"company_id":null,"app_version":")" +
                event.app_version +
                R"(","os":"linux","arch":")" + event.arch +
                R"(","build":"release","env":"us","properties":{"a":{"b":[2],"y":true},"m":"x","z":1}})");
  EXPECT_EQ(*TelemetryEvent::parse_stored_json(text), event);
  // Empty properties are written as an empty object, not as null and not left out. The reader
  // refuses a text without them.
  EXPECT_NE(sample_event("e").to_stored_json()->find(R"("properties":{})"), std::string::npos);
}

TEST(TelemetryEventForm, ReadingBackNeedsEveryFixedKeyAndRefusesRepeats) {
  // The json type sorts its keys, so every text dumped from it has another key order than the
  // stored form. Reading must therefore not depend on order.
  const json base = json::parse(*sample_event("e").to_stored_json());
  struct Case {
    std::string what;
    std::string text;
    bool reads;
  } cases[] = {
      {"as written", base.dump(), true},
      {"no session_id", [&] { json j = base; j.erase("session_id"); return j.dump(); }(), true},
      {"unknown key", [&] { json j = base; j["extra"] = 1; return j.dump(); }(), true},
      {"white space", base.dump(2) + "\n", true},
      {"no properties", [&] { json j = base; j.erase("properties"); return j.dump(); }(), false},
      {"properties not an object", [&] { json j = base; j["properties"] = json::array(); return j.dump(); }(), false},
      {"no env", [&] { json j = base; j.erase("env"); return j.dump(); }(), false},
      {"repeated key", R"({"event_name":"a",)" + base.dump().substr(1), false},
      {"trailing text", base.dump() + " x", false},
  };
  // A missing session_id still reads, but a missing env or properties does not. The repeated-key
  // case puts a second event_name before the dumped text, whose own opening brace substr(1)
  // removes.
  for (const auto& c : cases) {
    EXPECT_EQ(TelemetryEvent::parse_stored_json(c.text).has_value(), c.reads) << c.what;
  }
}

TEST_F(TelemetryQueueTest, TheRowCapDropsTheOldestRows) {
  QueueFile file = opened();
  // The first event plus 9999 seeded ones makes 10000. The next enqueue makes 10001, so exactly
  // one row, id 1, has to go.
  file.seed(static_cast<int>(kTelemetryQueueRowCap) - 1);  // 10000 rows with the first
  ASSERT_TRUE(enqueue_event(sample_event("newest")));
  auto rows = file.rows();
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.front().id, 2);  // the single oldest row is gone
  EXPECT_NE(rows.back().event_json.find("newest"), std::string::npos);

  // A table grown past the cap (a trim that failed) is brought back to exactly the cap.
  file.seed(5);
  // Seeding does not trim, so 10000 + 5 rows stay. The enqueue below adds one more and must then
  // remove six, not just one.
  ASSERT_EQ(file.rows().size(), 10005u);
  ASSERT_TRUE(enqueue_event(sample_event("again")));
  rows = file.rows();
  EXPECT_EQ(rows.size(), 10000u);
  EXPECT_NE(rows.back().event_json.find("again"), std::string::npos);
}

TEST_F(TelemetryQueueTest, FetchDropsUnreadableRowsAndSkipsRowsAtTheRetryLimit) {
  QueueFile file = opened();
  // Inserted past enqueue_event, which stores well-formed events. The ids are now 1 for first, 2
  // for the bad row, and later 3 for third and 4 for tired.
  ASSERT_TRUE(file.db().execute("INSERT INTO telemetry_queue (event_json) VALUES ('{not json')"));
  ASSERT_TRUE(enqueue_event(sample_event("third")));
  ASSERT_TRUE(enqueue_event(sample_event("tired")));
  // Five is the count at which a row is no longer fetched.
  ASSERT_TRUE(file.db().execute("UPDATE telemetry_queue SET retry_count = 5 WHERE id = 4"));

  auto batch = fetch_batch(10);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 2u);  // the bad row deleted, the tired row held back
  EXPECT_EQ((*batch)[0].id, 1);
  EXPECT_EQ((*batch)[0].event.event_name, "first");
  EXPECT_EQ((*batch)[1].event.event_name, "third");
  // Rows 1, 3 and 4 remain: fetching leaves good rows in the table until they are acknowledged,
  // and a row at the retry limit is skipped but not deleted.
  EXPECT_EQ(file.rows().size(), 3u);
  EXPECT_EQ(fetch_batch(1)->size(), 1u);

  // Index 0 below is row 1 and index 1 is row 3, since row 2 was deleted by the fetch.
  ASSERT_TRUE(increment_retry({1, 3, 99}));  // a missing id is no error
  auto rows = file.rows();
  EXPECT_EQ(rows[0].retry_count, 1);
  EXPECT_EQ(rows[1].retry_count, 1);
  // Acknowledging deletes row 3 and leaves rows 1 and 4.
  ASSERT_TRUE(ack_batch({3}));
  EXPECT_EQ(file.rows().size(), 2u);
}

TEST_F(TelemetryQueueTest, CleanupCountsOnlyRowsDeletedForAge) {
  QueueFile file = opened();
  ASSERT_TRUE(enqueue_event(sample_event("fresh")));
  ASSERT_TRUE(enqueue_event(sample_event("old")));
  ASSERT_TRUE(enqueue_event(sample_event("exhausted")));
  ASSERT_TRUE(enqueue_event(sample_event("an hour past the cut-off")));
  ASSERT_TRUE(enqueue_event(sample_event("an hour before the cut-off")));
  // Backdates a row by SQLite's own clock and in a fixed text layout, so that the age is relative
  // to the moment the test runs.
  auto age = [&](int id, const std::string& modifiers) {
    ASSERT_TRUE(file.db().execute("UPDATE telemetry_queue SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', " +
                                  modifiers + ") WHERE id = " + std::to_string(id)));
  };
  // Row 1 is the one the queue opened with.
  age(3, "'-40 days'");
  // Row 4 is young but past the retry limit. Cleanup deletes it as well, without adding it to the
  // count.
  ASSERT_TRUE(file.db().execute("UPDATE telemetry_queue SET retry_count = 7 WHERE id = 4"));
  // Both stand on the cut-off's own day: only the time tells them apart.
  age(5, "'-30 days', '-1 hours'");
  age(6, "'-29 days', '-23 hours'");
  auto removed = cleanup_stale_events();
  ASSERT_TRUE(removed) << removed.error();
  // Rows 3 and 5 are counted. Row 4 is gone too, which is why six rows shrink to three while the
  // answer is 2.
  EXPECT_EQ(*removed, 2);
  auto rows = file.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[2].id, 6);
}

TEST_F(TelemetryQueueTest, ADataRootThatCannotBeMadeFailsEveryCallAndIsRetried) {
  // The home is a file, so Documents/Halvet cannot be created below it.
  const auto file_home = home_.path() / "plain-file";
  std::ofstream(file_home) << "x";
  home_.env("HOME", file_home.string());
  const Status first = enqueue_event(sample_event("lost"));
  ASSERT_FALSE(first);
  EXPECT_FALSE(fetch_batch(5));
  // A later call reports the same text as the first failure, so the cause is not hidden behind a
  // general message.
  EXPECT_EQ(fetch_batch(5).error(), first.error());
  EXPECT_TRUE(ack_batch({}));  // empty lists never look at the queue
  EXPECT_TRUE(increment_retry({}));
  EXPECT_FALSE(ack_batch({1}));

  // The failure must not be remembered for good: once the home is usable, the next call has to
  // open the queue without a reset.
  home_.env("HOME", home_.path().string());
  EXPECT_TRUE(enqueue_event(sample_event("kept")));  // opened on the next call
  // One row, because the event named lost was never stored and is not replayed.
  EXPECT_EQ(fetch_batch(5)->size(), 1u);
}

TEST_F(TelemetryQueueTest, AFileThatIsNoDatabaseGivesTheOpeningTexts) {
  // The stream below does not create folders, so without this the bad file would not exist and the
  // queue would simply open.
  std::filesystem::create_directories(home_.app_data());
  std::ofstream(home_.app_data() / kTelemetryQueueFile) << std::string(4096, 'z');
  const Status st = enqueue_event(sample_event("e"));
  ASSERT_FALSE(st);
  // SQLite reads a file lazily, so opening it succeeds and the damage shows at the first statement
  // that touches it. Either of two early statements may be that one.
  EXPECT_TRUE(st.error().starts_with("Failed to set PRAGMA: ") || st.error().starts_with("Failed to create telemetry queue table: "))
      << st.error();
}

TEST_F(TelemetryQueueTest, TheCrashPathGivesUpOnAHeldLock) {
  QueueFile file = opened();
  // Held across the enqueue below, so its 100 ms wait must run out.
  auto held = lock_telemetry_queue_for_tests();
  const auto started = std::chrono::steady_clock::now();
  const Status st = enqueue_event(sample_event("crash"), std::chrono::milliseconds(100));
  EXPECT_EQ(st.error(), kTelemetryQueueBusy);
  // The wide limit of one second leaves room for a slow machine but still catches a wait that
  // ignores the given time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  held.unlock();
  // Just the opening event is there: an enqueue that gave up does not store its event later, when
  // the lock is free.
  EXPECT_EQ(file.rows().size(), 1u);
}

}  // namespace
}  // namespace halvet
