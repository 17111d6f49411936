// Telemetry against a loopback tracking stub: tracking, delivery and its failures, the
// batcher's drain and stop, start-up and the device id, the user context, the crash hook,
// and what never leaves the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/sqlite.h"
#include "platform/machine_id.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "telemetry/queue.h"
#include "telemetry/sink.h"
#include "telemetry/telemetry.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tracking endpoint that answers each post with the next scripted status (200 once the
// script is used up), or stalls while `stall` is set.
class TrackingStub {
 public:
  // The route is set before the peer starts, so no post can arrive without a handler. The handler
  // runs while the test thread changes the stub, hence the atomic flag and the mutex around the
  // script.
  TrackingStub() {
    peer_.route("POST", "/halvet/tracking/add", [this](const testing::PeerRequest& req, testing::PeerResponse& res) {
      // Runs before the stall check and before the answer, so a test can act while the client is
      // still waiting for this post.
      if (on_request) on_request(req);
      if (stall.load()) {
        peer_.wait(60s);
        return;
      }
      std::lock_guard lock(mutex_);
      res.status = script_.empty() ? 200 : script_.front();
      if (!script_.empty()) script_.pop_front();
    });
    peer_.start();
  }
  // Replaces what is left of an earlier script, so unused statuses do not leak into the next case.
  void script(std::initializer_list<int> statuses) {
    std::lock_guard lock(mutex_);
    script_.assign(statuses);
  }
  std::string domain() const { return peer_.url(""); }
  std::vector<testing::PeerRequest> requests() const { return peer_.requests(); }
  // An event's name travels as source_type in the body. The names come in the order the posts were
  // received.
  std::vector<std::string> sent_names() const {
    std::vector<std::string> names;
    for (const auto& r : peer_.requests()) names.push_back(json::parse(r.body)["source_type"]);
    return names;
  }
  // The default of 20 seconds is well under the batcher's 60-second timer, so a wait that succeeds
  // also shows that the timer was not what sent the post.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 20s) const { return peer_.wait_for_requests(n, timeout); }
  void stop() { peer_.stop(); }

  std::atomic<bool> stall{false};
  std::function<void(const testing::PeerRequest&)> on_request;

 private:
  testing::HttpPeer peer_;
  std::mutex mutex_;
  std::deque<int> script_;
};

// The detail is JSON text held in a string field of the JSON body, so it takes two parses to reach
// the map.
json detail_of(const testing::PeerRequest& request) {
  return json::parse(json::parse(request.body)["event_detail_str"].get<std::string>());
}

// Unlike the wire form, the event here is the stored one, with null for fields that are not set.
struct StoredRow {
  std::int64_t id = 0;
  json event;
  std::int64_t retry_count = 0;
};

// Gives each test its own home, machine id file and telemetry state. Tests usually start telemetry
// without the batcher and call flush_telemetry_batch themselves, so that each post happens at a
// known point.
class TelemetryTest : public testing::IsolatedHomeTest {
 protected:
  TelemetryTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    reset_telemetry_for_tests();
    // The spaces and the line end are deliberate: the device id is expected to be the hash of the
    // trimmed text. Members are set up before this body, so the path override is already active.
    std::ofstream(machine_file_) << "  4c4c4544-machine\n";
  }
  ~TelemetryTest() override { reset_telemetry_for_tests(); }

  // The region's tracking host becomes `domain` (the rows are rebuilt from the settings).
  void route_region(AuthEnv env, const std::string& domain) {
    const std::string row = env == AuthEnv::eu ? "EU" : env == AuthEnv::cn ? "CN" : env == AuthEnv::stage ? "STAGE" : "US";
    // Kept in a member so the setting outlives this call and holds until the fixture is destroyed.
    domains_.push_back(std::make_unique<ScopedEnv>("HALVET_ENV_" + row + "_HALVET_SERVICE_DOMAIN", domain));
    reload_service_environments_for_tests();
    select_environment(env);
  }
  // The total limit is what ends a post to a stalling stub, so a test of stalls passes a short
  // one.
  TelemetryInitOptions quiet(std::chrono::milliseconds total = 5s) {
    TelemetryInitOptions options;
    options.client->total_timeout = total;
    options.client->connect_timeout = 2s;
    options.start_batcher = false;
    return options;
  }
  // Reads through a connection of its own. When the query cannot be prepared, for instance because
  // the table does not exist, the answer is an empty list.
  std::vector<StoredRow> rows() const {
    std::vector<StoredRow> out;
    auto db = sqlite::Database::open(home_.app_data() / kTelemetryQueueFile);
    auto st = db->prepare("SELECT id, event_json, retry_count FROM telemetry_queue ORDER BY id");
    if (!st) return out;
    while (*st->step()) out.push_back({*st->column_int(0), json::parse(*st->column_text(1)), *st->column_int(2)});
    return out;
  }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    for (const auto& r : rows()) names.push_back(r.event["event_name"]);
    return names;
  }
  fs::path device_file() const { return home_.app_data() / kTelemetryDeviceIdFile; }
  // For enqueue_event, which stores the event without waking the batcher as track_event would. The
  // fixed device id dev-1 differs from the one init_telemetry works out.
  static TelemetryEvent queued(std::string name, json props = json::object()) {
    return build_telemetry_event(name, "dev-1", "run-1", std::nullopt, "us", std::move(props));
  }

  // Must stay declared before machine_, which is initialised from it.
  fs::path machine_file_ = home_.path() / "machine-id";
  platform::ScopedMachineIdPath machine_{machine_file_};

 private:
  // Members are destroyed in reverse order, so domains_ goes first and restores the variables.
  // This destructor then rebuilds the rows from them and goes back to the US region, so that the
  // next test does not inherit a stub's address.
  struct ReloadRowsAtExit {
    ~ReloadRowsAtExit() {
      reload_service_environments_for_tests();
      select_environment(AuthEnv::us);
    }
  } reload_;  // after the settings below are restored
  std::vector<std::unique_ptr<ScopedEnv>> domains_;
};

TEST_F(TelemetryTest, AFailedPostCountsARetryOnTheWholeBatchAndSendsNoFurther) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(enqueue_event(queued("e" + std::to_string(i))));
  // The third post gets the 500. Sending stops there, so e4 and e5 are not posted at all.
  stub.script({200, 200, 500});
  const TelemetrySink sink{quiet().client};
  // True means that a batch was fetched and tried, not that it was delivered.
  EXPECT_TRUE(flush_telemetry_batch(sink, 50));
  EXPECT_EQ(stub.sent_names(), (std::vector<std::string>{"e1", "e2", "e3"}));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  // The batch is counted as one unit: e1 and e2 were delivered and e4 and e5 never left, yet each
  // has one retry.
  for (const auto& row : stored) EXPECT_EQ(row.retry_count, 1);

  // The next flush sends all five again, delivered ones included, and acknowledges them.
  EXPECT_TRUE(flush_telemetry_batch(sink, 50));
  // Three posts from the first flush and five from this one. The script is used up, so each of the
  // five is answered with 200.
  EXPECT_EQ(stub.requests().size(), 8u);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(flush_telemetry_batch(sink, 50));  // nothing left: no request
  EXPECT_EQ(stub.requests().size(), 8u);
}

TEST_F(TelemetryTest, StatusesAndStallsDecideDeliveryAndRowsAreNeverLost) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  const struct {
    const char* what;
    int status;  // 0: the stub stalls past the client's limit
    bool delivered;
  } cases[] = {{"200", 200, true}, {"204", 204, true}, {"404", 404, false}, {"500", 500, false}, {"stall", 0, false}};
  // The 300 ms limit ends the stall case quickly, long before the stub's own 60-second wait.
  const TelemetrySink sink{quiet(300ms).client};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the row that a failed case left behind, so the counts below concern one event. For
    // an empty queue this passes an empty list, which succeeds.
    ASSERT_TRUE(ack_batch([&] {
      std::vector<std::int64_t> ids;
      for (const auto& r : rows()) ids.push_back(r.id);
      return ids;
    }()));
    // The case name doubles as the event name, which is how the log lines checked at the end can
    // be told apart.
    ASSERT_TRUE(enqueue_event(queued(c.what)));
    // Set for the stall case and cleared for the others. A stalled post takes nothing from the
    // script.
    stub.stall = c.status == 0;
    if (c.status != 0) stub.script({c.status});
    // True for failures too, because a row was there to be sent.
    EXPECT_TRUE(flush_telemetry_batch(sink, 50));
    auto stored = rows();
    if (c.delivered) {
      EXPECT_TRUE(stored.empty());
    } else {
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].retry_count, 1);
    }
  }
  stub.stall = false;
  // An answer with a bad status and a post with no answer are logged differently: the first with
  // its HTTP status, the second with an error text.
  EXPECT_NE(home_.log_text().find("[telemetry] send failed event=404 http=404"), std::string::npos);
  EXPECT_NE(home_.log_text().find("[telemetry] send error event=stall err="), std::string::npos);
  EXPECT_NE(home_.log_text().find("[telemetry] sent event=204 detail="), std::string::npos);
}

TEST_F(TelemetryTest, ASinkWithoutClientDropsWhatItFetches) {
  ASSERT_TRUE(enqueue_event(queued("a")));
  ASSERT_TRUE(enqueue_event(queued("b")));
  // The limit of 1 takes just the oldest row and deletes it although nothing was sent, leaving b
  // for the next call.
  EXPECT_TRUE(flush_telemetry_batch(TelemetrySink{}, 1));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(flush_telemetry_batch(TelemetrySink{}, 50));
  // False tells the caller that the queue is empty, so a drain loop can end.
  EXPECT_FALSE(flush_telemetry_batch(TelemetrySink{}, 50));
}

TEST_F(TelemetryTest, PostsCarryTheirHeadersBodyAndDetailMap) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  ASSERT_TRUE(init_telemetry(quiet()));
  // The padding must be trimmed before hashing, since the header is compared with the hash of the
  // bare id.
  store_telemetry_user_context("  acct-1 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Both properties share a name with an event field. The detail has a device_id field of its own,
  // which replaces the property, but it has none called event_name, so that property survives.
  TelemetryEvent own = queued("own.user", json{{"device_id", "spoofed"}, {"event_name", "kept"}});
  own.user_id = "own-user";
  own.company_id = "   ";
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the letters of bad would become part of the escape.
  own.device_id = "dev\x01" "bad";
  ASSERT_TRUE(enqueue_event(queued("context.user")));
  const Status stored_own = enqueue_event(own);
  ASSERT_TRUE(stored_own) << stored_own.error();
  // The device file did not exist, so init_telemetry stored a first-launch event as row 1.
  // Removing it leaves the two posts that are checked below.
  ASSERT_TRUE(ack_batch({1}));  // the first launch's event
  const TelemetrySink sink{quiet().client};
  ASSERT_TRUE(flush_telemetry_batch(sink, 50));
  auto sent = stub.requests();
  ASSERT_EQ(sent.size(), 2u);

  // Position 0 pins the start of the body, including the order of its keys, and not merely their
  // presence.
  EXPECT_EQ(sent[0].body.find(R"({"event_type":"HALVET DESKTOP","source_type":"context.user","event_detail_str":)"), 0u)
      << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"(,"module_type":"HALVET"})"), std::string::npos);
  EXPECT_EQ(sent[0].header("X-User-ID"), sha256_hex("acct-1"));
  EXPECT_EQ(sent[0].header("X-Client-ID"), "dev-1");
  EXPECT_EQ(sent[0].header("X-API-Version"), "1.0");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("X-Tenant-ID"));
  EXPECT_EQ(detail_of(sent[0])["user_id"], sha256_hex("acct-1"));

  // Its own user id wins; a blank company id sends no header but stays in the detail; a
  // device id with a control byte sends no header; fields replace same-named properties.
  EXPECT_EQ(sent[1].header("X-User-ID"), "own-user");
  EXPECT_FALSE(sent[1].header("X-Tenant-ID"));
  EXPECT_FALSE(sent[1].header("X-Client-ID"));
  const json detail = detail_of(sent[1]);
  EXPECT_EQ(detail["company_id"], "   ");
  // The control byte keeps the id out of the header but is harmless in JSON, where it is escaped,
  // so the detail has the full value.
  EXPECT_EQ(detail["device_id"], "dev\x01" "bad");
  EXPECT_EQ(detail["event_name"], "kept");
  // A field that is null in the stored row is left out of the detail instead of being sent as
  // null.
  EXPECT_FALSE(detail.contains("session_id"));
  EXPECT_EQ(detail["os"], "linux");
  EXPECT_EQ(detail["env"], "us");
}

TEST_F(TelemetryTest, AnEnvironmentSwitchBetweenTwoPostsSendsEachToItsOwnHost) {
  TrackingStub us, eu;
  route_region(AuthEnv::eu, eu.domain());
  // Routed last, so US is the selected region when the test begins.
  route_region(AuthEnv::us, us.domain());
  // Switches the region while the first post is still being handled. The second post goes to the
  // EU host only if the host is looked up for each post and not once for the batch.
  us.on_request = [](const testing::PeerRequest&) { select_environment(AuthEnv::eu); };
  ASSERT_TRUE(init_telemetry(quiet()));
  ASSERT_TRUE(ack_batch({1}));
  track_event("first", std::nullopt, json::object());
  track_event("second", std::nullopt, json::object());
  select_environment(AuthEnv::us);
  ASSERT_TRUE(flush_telemetry_batch(TelemetrySink{quiet().client}, 50));
  EXPECT_EQ(us.sent_names(), std::vector<std::string>{"first"});
  // This event was tracked while US was selected and still went to the EU host: the region at
  // sending time picks the host.
  EXPECT_EQ(eu.sent_names(), std::vector<std::string>{"second"});
  // Each event carries the region of its own tracking moment.
  select_environment(AuthEnv::us);
  track_event("in.us", std::nullopt, json::object());
  select_environment(AuthEnv::eu);
  track_event("in.eu", std::nullopt, json::object());
  auto stored = rows();
  // Two rows and not four, because both posts were acknowledged although they went to different
  // hosts.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].event["env"], "us");
  EXPECT_EQ(stored[1].event["env"], "eu");
}

TEST_F(TelemetryTest, TrackingWakesTheBatcherAndAStopDrainsOneBatchASecond) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  fs::create_directories(home_.app_data());
  std::ofstream(device_file()) << "known-device";  // no first launch
  // The default options start the batcher, which the other tests mostly switch off.
  ASSERT_TRUE(init_telemetry());
  track_event("wake.up", std::nullopt, json::object());
  ASSERT_TRUE(stub.wait_for(1));  // long before the 60-second timer
  EXPECT_EQ(stub.sent_names(), std::vector<std::string>{"wake.up"});

  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex arrivals_mutex;
  stub.on_request = [&](const testing::PeerRequest& req) {
    if (json::parse(req.body)["source_type"] != "bulk") return;  // the wake-up post may still be in its handler
    std::lock_guard lock(arrivals_mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
  };
  {
    // 500 rows that become visible at once, so every fetch takes a full batch of 50.
    auto db = sqlite::Database::open(home_.app_data() / kTelemetryQueueFile);
    // Until the commit the batcher's connection cannot see the rows. With separate inserts it
    // could fetch a small batch, and the arrival counts below would no longer line up with batches
    // of 50.
    auto tx = sqlite::Transaction::begin(*db);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(db->execute("INSERT INTO telemetry_queue (event_json) VALUES (?1)", *queued("bulk").to_stored_json()));
    }
    ASSERT_TRUE(tx->commit());
  }
  const auto started = std::chrono::steady_clock::now();
  // Stopping first drains what is queued. Ten batches with a second between them need at least
  // nine seconds, which is more than the stop may take.
  shutdown_telemetry();
  const auto stop_took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(stop_took, 6500ms);
  EXPECT_GE(stop_took, 900ms);  // it drained rather than stopping at once
  // The stub's handler may still be adding an arrival, so the list is read under its lock.
  std::lock_guard lock(arrivals_mutex);
  ASSERT_GT(arrivals.size(), 50u);  // the second batch began
  // With batches of 50, index 49 is the last post of the first batch and index 50 the first of the
  // second. The 900 ms leaves a little slack in timing the one-second pause.
  EXPECT_GE(arrivals[50] - arrivals[49], 900ms);  // batches one second apart
  EXPECT_FALSE(rows().empty());  // what was not sent waits for the next run
  shutdown_telemetry();          // a second call returns at once
}

TEST_F(TelemetryTest, AStopWhileTheHostStallsReturnsWithinItsBound) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  stub.stall = true;
  ASSERT_TRUE(init_telemetry());  // the first launch's event goes out and stalls
  ASSERT_TRUE(stub.wait_for(1));
  const auto started = std::chrono::steady_clock::now();
  shutdown_telemetry();
  // The batcher is inside a post that gets no answer, so the stop has to be bounded by its own
  // limit and not by that of the post.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6500ms);
  // A post without an answer is not acknowledged, so the row stays even though the stub received
  // it.
  EXPECT_EQ(stored_names(), std::vector<std::string>{"app.first_launch"});  // kept for a resend
}

TEST_F(TelemetryTest, AStopWithAnUnreachableHostDoesNotRetryWhileTheProgramExits) {
  // The test home's tracking host refuses connections.
  ASSERT_TRUE(init_telemetry());
  track_event("app.shutdown", std::nullopt, json{{"session_dur_secs", 1}});
  const auto started = std::chrono::steady_clock::now();
  shutdown_telemetry();
  // Each refused post fails at once, so a drain that kept retrying would spend its time in the
  // pauses between batches.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // not five attempts a second apart
  const auto stored = rows();
  ASSERT_FALSE(stored.empty());
  // Two leaves room for one failed batch before the stop and one during it. Retrying up to the
  // limit would leave 5 and use up the row before the next run.
  for (const auto& row : stored) EXPECT_LE(row.retry_count, 2);
}

TEST_F(TelemetryTest, DeviceIdAcrossRunsAndItsFallbacks) {
  // The fixed prefix and the trimmed machine id are joined without a separator and then hashed, so
  // the raw machine id is not what gets stored.
  const std::string expected = sha256_hex("halvet.desktop.telemetry.device4c4c4544-machine");
  ASSERT_TRUE(init_telemetry(quiet()));
  EXPECT_EQ(testing::slurp(device_file()), expected);
  track_event("app.started", std::nullopt, json{{"startup_dur_ms", 5}});
  auto first = rows();
  // The first launch is stored during init_telemetry, so it comes before the first event the
  // program tracks.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].event["event_name"], "app.first_launch");
  EXPECT_EQ(first[0].event["properties"], json::object());
  EXPECT_EQ(first[1].event["event_name"], "app.started");
  EXPECT_EQ(first[0].event["device_id"], expected);
  const std::string run_one = first[0].event["app_session_id"];
  EXPECT_EQ(run_one.size(), 36u);

  // A second run keeps the id under a new run id and reports no first launch.
  reset_telemetry_for_tests();
  ASSERT_TRUE(init_telemetry(quiet()));
  track_event("second.run", std::nullopt, json::object());
  auto second = rows();
  // Two rows from the first run and one from this one. A second first-launch event would make it
  // four.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2].event["device_id"], expected);
  EXPECT_NE(second[2].event["app_session_id"], run_one);
  // Starting twice without a reset is refused, so a running session keeps its run id.
  EXPECT_EQ(init_telemetry(quiet()).error(), "Telemetry already initialized");

  const struct {
    const char* what;
    std::optional<std::string> file;  // none: deleted
    bool machine_id;
    std::string id;  // empty: a fresh random UUID
    bool first_launch;
  } cases[] = {
      {"deleted file", std::nullopt, true, expected, true},
      {"blank file", " \n", true, expected, true},
      {"padded text", "  short-id\n", true, "short-id", false},
      {"no machine id", std::nullopt, false, "", true},
  };
  // The order of the cases matters: the last one deletes the machine id file, which is not put
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A blank file counts as no id and leads to a first launch, just like a deleted one.
    if (c.file) {
      std::ofstream(device_file()) << *c.file;
    } else {
      fs::remove(device_file());
    }
    if (!c.machine_id) fs::remove(machine_file_);
    auto device = compute_telemetry_device_id();
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->first_launch, c.first_launch);
    if (c.id.empty()) {
      EXPECT_EQ(device->id.size(), 36u);
      // In the text form of a UUID the version digit is at index 14, after eight digits, a dash,
      // four digits and another dash. Version 4 is the random kind.
      EXPECT_EQ(device->id[14], '4');
    } else {
      EXPECT_EQ(device->id, c.id);
    }
    // A kept file is not rewritten; a new id is written bare.
    EXPECT_EQ(testing::slurp(device_file()), c.first_launch ? device->id : *c.file);
  }
}

TEST_F(TelemetryTest, AnUnwritableDeviceFileLeavesTelemetryOff) {
  // Makes a non-empty folder at the file's own path, so it can be neither written to nor simply
  // replaced.
  fs::create_directories(device_file() / "in-the-way");
  auto started = init_telemetry(quiet());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to write device_id: ")) << started.error();
  EXPECT_FALSE(telemetry_initialized());
  // Calls made after a failed start must do nothing, without failing: the program goes on running
  // with telemetry off.
  track_event("dropped", "s1", json{{"a", 1}});
  store_telemetry_user_context("acct", std::nullopt, "Name", std::nullopt, std::nullopt);
  EXPECT_FALSE(current_account_identity());
  EXPECT_FALSE(telemetry_started_at());
  // The queue is not opened either, so a failed start leaves no database behind.
  EXPECT_FALSE(fs::exists(home_.app_data() / kTelemetryQueueFile));
  // Dropping an event while telemetry is off is not a queue failure and must not fill the log with
  // warnings.
  EXPECT_EQ(home_.log_text().find("telemetry.enqueue_failed"), std::string::npos);
  shutdown_telemetry();
}

TEST_F(TelemetryTest, TrackedEventsCarryTheHashedSessionAndTheUserContextOfTheirMoment) {
  ASSERT_TRUE(init_telemetry(quiet()));
  // Takes away the first-launch event, so the indexes below follow the calls to track_event.
  ASSERT_TRUE(ack_batch({1}));
  track_event("none", std::nullopt, json::object());
  track_event("blank", "   ", json::object());
  track_event("padded", "  sess-7 \n", json::object());
  // Each value is trimmed and a blank one counts as not given: the company id and the mobile
  // number vanish here, and Ada loses her padding.
  store_telemetry_user_context(" acct-1 ", " ", "  Ada  ", std::nullopt, "  ");
  track_event("signed.in", std::nullopt, json::object());
  const auto identity = current_account_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->user_name, "Ada");
  EXPECT_FALSE(identity->email);
  EXPECT_FALSE(identity->mobile_number);
  store_telemetry_user_context("acct-2", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // An account id alone is not enough for an identity.
  EXPECT_FALSE(current_account_identity());  // all five replaced: no name any more
  clear_telemetry_user_context();
  track_event("signed.out", std::nullopt, json::object());

  auto stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_TRUE(stored[0].event["session_id"].is_null());
  EXPECT_TRUE(stored[1].event["session_id"].is_null());
  // The padded id must give the same hash as the bare one, or a single session would show up as
  // two.
  EXPECT_EQ(stored[2].event["session_id"], session_id_hash("sess-7"));
  EXPECT_TRUE(stored[2].event["user_id"].is_null());
  // The context is copied into the row when the event is tracked: the sign-in as acct-2 and the
  // sign-out that follow do not change it.
  EXPECT_EQ(stored[3].event["user_id"], sha256_hex("acct-1"));
  EXPECT_TRUE(stored[3].event["company_id"].is_null());
  EXPECT_TRUE(stored[4].event["user_id"].is_null());
  // The run id belongs to the process and not to the account, so signing in or out does not change
  // it.
  for (const auto& row : stored) EXPECT_EQ(row.event["app_session_id"], stored[0].event["app_session_id"]);
}

TEST_F(TelemetryTest, ASignedOutUserOfTheirOwnEndpointSendsNothingUntilSignedIn) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  fs::create_directories(home_.app_data());
  std::ofstream(device_file()) << "known-device";  // no first launch
  ASSERT_TRUE(init_telemetry(quiet()));
  // Events are held when the user has an endpoint of their own and is signed out. Either condition
  // alone lets them go, as the three cases show.
  const TelemetrySink sink{quiet().client};
  const CustomLlmEndpoint endpoint{.base_url = "http://127.0.0.1:9/v1", .chat_model = "m"};
  struct Case {
    const char* name;
    bool endpoint;
    const char* key;
    bool signed_in;
    bool sent;
  };
  for (const Case& c : {Case{"no.endpoint", false, nullptr, false, true},
                        Case{"own.endpoint", true, "sk-1", false, false},
                        Case{"own.endpoint.signed.in", true, "sk-1", true, true}}) {
    SCOPED_TRACE(c.name);
    // Saving with no values clears the endpoint and its key.
    ASSERT_TRUE(save_custom_llm_endpoint_pref(c.endpoint ? std::optional(endpoint) : std::nullopt,
                                              c.key ? std::optional<std::string>(c.key) : std::nullopt));
    if (c.signed_in) store_telemetry_user_context("acct-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    else clear_telemetry_user_context();
    EXPECT_EQ(telemetry_held_for_signed_out_user(), !c.sent);
    // The stub keeps its requests across the cases, so each case compares with the count at its
    // start.
    const std::size_t before = stub.requests().size();
    ASSERT_TRUE(enqueue_event(queued(c.name)));
    // While events are held the flush answers false, as it does for an empty queue, so a drain
    // loop does not spin on rows it may not send.
    EXPECT_EQ(flush_telemetry_batch(sink, 50), c.sent);
    EXPECT_EQ(stub.requests().size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_TRUE(rows().empty());
      continue;
    }
    // Held, not dropped and not counted as a failed attempt.
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    // If holding counted as a failure, a user who stayed signed out would push rows over the retry
    // limit and lose them.
    EXPECT_EQ(stored[0].retry_count, 0);
    EXPECT_TRUE(stored[0].event["user_id"].is_null());
    // A sign-in releases the row; it then carries the account, as any row sent after one does.
    store_telemetry_user_context("acct-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(flush_telemetry_batch(sink, 50));
    ASSERT_EQ(stub.requests().size(), before + 1);
    // The stored row had no user id, so the account was filled in from the context when the event
    // was sent.
    EXPECT_EQ(detail_of(stub.requests().back())["user_id"], sha256_hex("acct-1"));
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(TelemetryTest, ASignInWakesTheBatcherForTheEventsHeldWhileSignedOut) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  // An endpoint with a key and nobody signed in is the state in which events are held.
  ASSERT_TRUE(save_custom_llm_endpoint_pref(CustomLlmEndpoint{.base_url = "http://127.0.0.1:9/v1"}, "sk-1"));
  fs::create_directories(home_.app_data());
  std::ofstream(device_file()) << "known-device";  // no first launch
  ASSERT_TRUE(init_telemetry());
  // A row stored without tracking raises no wake-up: only the sign-in's can send it before
  // the 60-second timer.
  ASSERT_TRUE(enqueue_event(queued("while.signed.out")));
  // Storing the context must both lift the hold and wake the batcher. Without the wake-up, the
  // wait below would run out.
  store_telemetry_user_context("acct-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stub.wait_for(1));
  EXPECT_EQ(stub.sent_names(), std::vector<std::string>{"while.signed.out"});
  shutdown_telemetry();
}

TEST_F(TelemetryTest, AFailingQueueLogsOneWarningPerEvent) {
  ASSERT_TRUE(init_telemetry(quiet()));
  // Starting telemetry stored the first-launch event and so opened the queue. It is reset here so
  // that the next call has to open the file again and meets the folder.
  reset_telemetry_queue_for_tests();
  fs::remove(home_.app_data() / kTelemetryQueueFile);
  fs::create_directories(home_.app_data() / kTelemetryQueueFile);  // a folder where the file goes
  track_event("a", std::nullopt, json::object());
  track_event("b", std::nullopt, json::object());
  const auto warnings = home_.log_events("telemetry.enqueue_failed");
  // One for each event: a failure is neither reported just once nor logged again by retries.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["status"], "failed");
  const std::string code = warnings[0]["error_code"];
  EXPECT_TRUE(code.starts_with("Failed to open telemetry queue DB: ") || code.starts_with("Failed to set PRAGMA: ")) << code;
}

TEST_F(TelemetryTest, NoSecretPersonalDataOrRawSessionIdLeavesTheMachine) {
  TrackingStub stub;
  route_region(AuthEnv::us, stub.domain());
  ASSERT_TRUE(init_telemetry(quiet()));
  // Every personal value holds a marker that is searched for later. The two ids are allowed to
  // leave the machine as hashes, the name, mail and number not at all.
  store_telemetry_user_context("acct-9", "tenant-9", "Name-CANARY", "mail-CANARY@example.com", "+1-555-CANARY");
  const std::string key = "sk-CANARY-0123456789abcdef";
  // The same key sits in a plain string and inside a list in a nested object, so redaction has to
  // walk the whole tree of properties.
  track_event("ui.button_click", "sess-CANARY-1",
              json{{"label", "Authorization: Bearer " + key}, {"nested", {{"list", {"x", "Bearer " + key}}}}});
  bool previous_ran = false;
  // Calls the hook directly, without ending the process. It stores the crash event and then passes
  // control to the previous hook.
  telemetry_crash_hook([&](std::string_view, std::string_view) { previous_ran = true; })(
      "request failed with api_key=" + key + " and Bearer " + key, "src/x.cpp:1:2");
  EXPECT_TRUE(previous_ran);

  // The queue file as it lies on disk (with its write-ahead log).
  std::string raw;
  // Recent rows may still be in the write-ahead log and not in the main file, so reading the
  // database alone could miss a leak.
  for (const char* suffix : {"", "-wal"}) raw += testing::slurp(home_.app_data() / (std::string(kTelemetryQueueFile) + suffix));
  ASSERT_TRUE(flush_telemetry_batch(TelemetrySink{quiet().client}, 50));
  std::string sent;
  for (const auto& r : stub.requests()) {
    sent += r.body;
    // Headers are searched as well, since user and company ids travel there too.
    for (const auto& [name, value] : r.headers) sent += name + ": " + value + "\n";
  }
  // The first launch, the button click and the crash. The exact count shows that the search below
  // ran over real events.
  ASSERT_EQ(stub.requests().size(), 3u);
  for (const std::string& text : {raw, sent}) {
    for (const char* canary : {"CANARY", "acct-9", "tenant-9"}) EXPECT_EQ(text.find(canary), std::string::npos) << canary;
  }
  // These checks guard against an empty pass: the hashed session, the crash and the hashed company
  // must be present, so the markers are missing because they were replaced.
  EXPECT_NE(sent.find(session_id_hash("sess-CANARY-1")), std::string::npos);
  EXPECT_NE(sent.find("app.crash"), std::string::npos);
  EXPECT_NE(sent.find(sha256_hex("tenant-9")), std::string::npos);
  EXPECT_EQ(home_.log_text().find("CANARY"), std::string::npos);
}

// The crash tests run in a child process that gtest starts afresh: the child finds the
// parent's home through this variable.
constexpr const char* kCrashHomeVariable = "HALVET_TEST_TELEMETRY_CRASH_HOME";

// The fixture is built twice, once in the parent and again in the child that runs the crash. Both
// must use the same folder, so that the parent can read the row the child left behind.
class TelemetryCrash : public ::testing::Test {
 protected:
  TelemetryCrash() {
    // In this style the child runs the test binary again from its start instead of going on from a
    // fork, so the constructor runs there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set means this process is the child. It must not make a home of its own, or its event would
    // land where the parent does not look.
    if (auto inherited = env_get(kCrashHomeVariable)) {
      home_path_ = *inherited;  // the child: the parent's home
    } else {
      home_.emplace();
      home_path_ = home_->path();
    }
    // Set before the death test starts the child, which inherits the environment.
    pass_.emplace(kCrashHomeVariable, home_path_.string());
    env_.emplace("HOME", home_path_.string());
  }
  // Filters by name because the child's init_telemetry may store a first-launch event in the same
  // table.
  std::vector<json> crash_events() const {
    std::vector<json> out;
    auto db = sqlite::Database::open(home_path_ / "Documents" / "Halvet" / kTelemetryQueueFile);
    auto st = db->prepare("SELECT event_json FROM telemetry_queue ORDER BY id");
    while (st && *st->step()) {
      json e = json::parse(*st->column_text(0));
      if (e["event_name"] == "app.crash") out.push_back(e);
    }
    return out;
  }

  std::optional<testing::IsolatedHome> home_;
  fs::path home_path_;
  std::optional<ScopedEnv> pass_;
  std::optional<ScopedEnv> env_;
};

// Writes straight to the descriptor, past any buffering, so the text is out even if the process
// ends without flushing its streams.
void say_to_stderr(const std::string& text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Installs the crash hook over a previous hook that reports itself.
void install_crash_hook_for_child() {
  TelemetryInitOptions options;
  // Without the batcher no background thread competes for the queue, and the stored row stays for
  // the parent to read.
  options.start_batcher = false;
  if (!init_telemetry(options)) say_to_stderr("telemetry did not start\n");
  // Taken after start-up, so the time reported is mainly that of the crash path and not of opening
  // telemetry.
  const auto armed = std::chrono::steady_clock::now();
  set_failure_hook(telemetry_crash_hook([armed](std::string_view message, std::string_view at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armed).count();
    // Twelve characters are enough to recognise the message: for the first test they are Bearer
    // sk-CA. They also show that the previous hook gets the message unredacted.
    say_to_stderr("previous hook ran after " + std::to_string(ms) + " ms: " + std::string(message.substr(0, 12)) + " at " +
                  std::string(at) + "\n");
  }));
}

TEST_F(TelemetryCrash, ACrashIsStoredCutAndRedactedBeforeThePreviousHookRuns) {
  // The text has 620 characters, 20 before the run of x. Redaction shortens it by two, which still
  // leaves more than the stored form may hold.
  const std::string message = "Bearer sk-CANARY-42 " + std::string(600, 'x');
  // The expression is matched against the child's error output, so it proves that the previous
  // hook ran and was told the place of the call.
  EXPECT_EXIT(
      {
        install_crash_hook_for_child();
        fatal(message);
      },
      ::testing::ExitedWithCode(kFatalExitCode), "previous hook ran after [0-9]+ ms: Bearer sk-CA at .*telemetry_test\\.cpp:");
  // Read in the parent after the child has ended, so the row must have reached the file before the
  // exit.
  const auto crashes = crash_events();
  ASSERT_EQ(crashes.size(), 1u);
  const json props = crashes[0]["properties"];
  const std::string info = props["panic_info"];
  // Exactly the limit, so the cut was made. The secret is at the very start, where cutting alone
  // would not have removed it.
  EXPECT_EQ(info.size(), kCrashInfoChars);
  EXPECT_EQ(info.find("CANARY"), std::string::npos);
  EXPECT_TRUE(info.starts_with("Bearer [redacted] xxx")) << info;
  EXPECT_NE(props["location"].get<std::string>().find("telemetry_test.cpp:"), std::string::npos);
}

TEST_F(TelemetryCrash, ACrashWhileTheQueueIsHeldEndsWithoutTheEvent) {
  // Another thread takes the lock and keeps it for good, and the promise makes the crash wait
  // until the lock is really held. One to three digits in the pattern means that the hook gave up
  // in less than a second.
  EXPECT_EXIT(
      {
        install_crash_hook_for_child();
        std::promise<void> locked;
        std::thread([&locked] {
          auto held = lock_telemetry_queue_for_tests();
          locked.set_value();
          for (;;) std::this_thread::sleep_for(1h);
        }).detach();
        locked.get_future().wait();
        fatal("crash under the queue lock");
      },
      ::testing::ExitedWithCode(kFatalExitCode), "previous hook ran after [0-9]{1,3} ms: crash under ");
  // The event is given up rather than delaying the end of the program, as the crash hook cannot
  // wait for a lock that may never be released.
  EXPECT_TRUE(crash_events().empty());
}

}  // namespace
}  // namespace halvet
