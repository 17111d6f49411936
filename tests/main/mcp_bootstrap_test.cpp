// The deferred MCP bootstrap with fake neighbours: call order, failure paths, the probe
// cap, and the broadcast through the shell.
#include "main/mcp_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "main/startup_log_recorder.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "platform/shell/app.h"
#include "runtime/service_env.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/mcp_stdio_peer.h"
#include "support/test_support.h"

namespace halvet::startup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the start-up work that resolves the state path, prepares the built-in servers, reads the
// server table, probes the enabled user servers in parallel, stores the outcomes, refreshes the
// schema index, and broadcasts a snapshot. The first tests replace the steps with fakes that write
// each call into one list, so order and skipped steps can be compared as text. The later ones use
// the default wiring in a temporary home and replace only some steps. Probes may run on other
// threads, so the fakes' records are guarded by a mutex and probe order is not relied on.
McpServerEntry server(std::string name, std::string source, bool enabled) {
  McpServerEntry entry;
  entry.name = name;
  entry.source = std::move(source);
  entry.enabled = enabled;
  // The address depends on the name alone, so a test can build the entry again and compare
  // transports for equality.
  entry.transport.value = McpTransportConfig::StreamableHttp{"https://" + name + ".test/mcp"};
  return entry;
}

// A probe's result carrying one tool named after the server.
ServerProbeResult tools_of(const McpServerEntry& s) {
  // For "alpha" this gives the alias "mcp_alpha__tool" and the original name "alpha.tool", so a
  // result attached to the wrong server would show.
  McpToolSnapshot tool;
  tool.alias_name = "mcp_" + s.name + "__tool";
  tool.original_name = s.name + ".tool";
  return ServerProbeResult{s.name, s.transport, std::vector<McpToolSnapshot>{tool}};
}
// An empty list is still a successful outcome, unlike a result that holds an error.
ServerProbeResult no_tools(const McpServerEntry& s) {
  return ServerProbeResult{s.name, s.transport, std::vector<McpToolSnapshot>{}};
}

// Keys each entry by its own name, in the form that read_mcp_server_table returns.
McpServerTable table_of(std::vector<McpServerEntry> servers) {
  McpServerTable table;
  for (auto& s : servers) table.emplace(s.name, std::move(s));
  return table;
}

// Fake neighbours that record every call in order.
class Neighbours {
 public:
  // These defaults describe a run in which every step succeeds and no server is configured. The
  // seams read the fields when they are called, so a test may change them until the run starts.
  Result<fs::path> state_path = fs::path("/state/servers.json");
  Status bootstrap = ok();
  Result<McpServerTable> table = McpServerTable{};
  Status apply = ok();
  Result<OrderedJson> snapshot = OrderedJson{{"servers", OrderedJson::array()}};
  Status emitted = ok();
  std::function<ServerProbeResult(const McpServerEntry&, std::stop_token)> probe =
      [](const McpServerEntry& s, std::stop_token) { return tools_of(s); };

  // Each seam that stands for a step records its call before it answers, so failing steps appear
  // in the list too. The lambdas capture this object, which therefore has to outlive the run.
  McpBootstrapSeams seams() {
    McpBootstrapSeams s;
    s.mcp_state_path = [this] {
      record("state_path");
      return state_path;
    };
    s.bootstrap_mcp_servers = [this](const fs::path& p) {
      record("bootstrap " + p.string());
      return bootstrap;
    };
    s.read_mcp_server_table = [this](const fs::path& p) {
      record("table " + p.string());
      return table;
    };
    s.probe_mcp_server = [this](const McpServerEntry& server, std::stop_token stop) {
      record("probe " + server.name);
      // Called without mutex_ held. Holding it would force the probes to run one after another,
      // and the test of parallel probes could not reach its peak.
      return probe(server, stop);
    };
    s.apply_startup_probe_results = [this](const fs::path& p, const std::vector<ServerProbeResult>& results) {
      record("apply " + p.string() + " " + std::to_string(results.size()));
      // Taken only after record() has returned, because record() locks the same mutex and
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mutex_);
      applied_ = results;
      return apply;
    };
    s.spawn_mcp_schema_index_refresh = [this] { record("schema_refresh"); };
    s.build_control_plane_snapshot = [this](const std::optional<std::string>& session) {
      // A session id would show in the text, so a plain "snapshot" proves that none was passed.
      record(session ? "snapshot session=" + *session : "snapshot");
      return snapshot;
    };
    s.emit = [this](std::string_view event, const OrderedJson& payload) {
      // Event name and payload go into one string, which lets a single comparison check both.
      record("emit " + std::string(event) + " " + payload.dump());
      return emitted;
    };
    s.log = recorder.seam();
    return s;
  }

  // Returns a copy made under the lock, so the caller can walk it while a background run may still
  // be recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ServerProbeResult> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  testing::StartupLogRecorder recorder;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards the two lists below. The public answer fields are not covered by it and have to be set
  // before the run.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<ServerProbeResult> applied_;
};

// What the emit seam records when the default snapshot is broadcast.
const std::string kEmit = R"(emit control-plane-updated {"servers":[]})";

TEST(McpBootstrap, BuiltInSourcesAreRecognisedWhateverTheirCaseAndPadding) {
  for (std::string_view s : {"builtin", "built_in", " BuiltIn ", "BUILT_IN\t"}) EXPECT_TRUE(is_builtin_mcp_source(s)) << s;
  // A hyphen or a space in place of the underscore does not match, nor does a longer word. A blank
  // source is not built in either, so such a server is treated as the user's.
  for (std::string_view s : {"", "  ", "user", "built-in", "built in", "builtins"}) {
    EXPECT_FALSE(is_builtin_mcp_source(s)) << s;
  }
}

TEST(McpBootstrap, ProbesEnabledUserServersStoresTheResultsAndBroadcasts) {
  Neighbours n;
  // Of the five servers only alpha and blank qualify: "off" is disabled and the two shipped ones
  // have a built-in source, once in mixed case with padding.
  n.table = table_of({server("alpha", "user", true), server("blank", "", true), server("off", "user", false),
                      server("shipped", " Built_In ", true), server("shipped2", "builtin", true)});
  run_deferred_mcp_bootstrap(n.seams());

  const auto calls = n.calls();
  // Three steps before the probes, two probes and four steps after them make nine. The assertion
  // has to come first, since the iterator offsets below would run past a shorter list.
  ASSERT_EQ(calls.size(), 9u) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"state_path", "bootstrap /state/servers.json", "table /state/servers.json"}));
  // Probes finish in any order; the rest follows them in this order, the snapshot without
  // a session.
  std::vector<std::string> probes(calls.begin() + 3, calls.begin() + 5);
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(probes, (std::vector<std::string>{"probe alpha", "probe blank"}));
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{"apply /state/servers.json 2", "schema_refresh", "snapshot", kEmit}));
  // A run without failures writes no log line.
  EXPECT_TRUE(n.recorder.lines().empty());

  const auto applied = n.applied();
  ASSERT_EQ(applied.size(), 2u);
  for (const auto& r : applied) {
    ASSERT_TRUE(r.outcome) << r.server_name;
    ASSERT_EQ(r.outcome->size(), 1u);
    EXPECT_EQ(r.outcome->front().original_name, r.server_name + ".tool");
    // The stored transport travels unchanged, for the store to compare.
    EXPECT_EQ(r.transport, server(r.server_name, "user", true).transport);
  }
}

TEST(McpBootstrap, FailuresAreLoggedAndTheBroadcastStillHappens) {
  // At 150 characters this is longer than the 120 that the resource.init warning keeps before its
  // marker. The control_plane.broadcast warnings carry the text whole, so the cases expect both
  // forms.
  const std::string long_error(150, 'x');
  const std::string cut = std::string(120, 'x') + "...[truncated]";
  const auto users = table_of({server("alpha", "user", true)});
  // Each case breaks one neighbour and lists the complete call sequence, so a step that runs
  // although it should be skipped fails the comparison just as a missing one does.
  struct Case {
    std::string name;
    std::function<void(Neighbours&)> set_up;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
  };
  // Without a state path the MCP part ends silently; an unreadable table ends it with a warning.
  // Both still go on to the snapshot and the broadcast. A failed snapshot leaves nothing to send,
  // so emit is not called. The snapshot and emit cases keep the empty table and therefore have no
  // probe, apply or refresh.
  const std::vector<Case> cases = {
      {"state path", [](Neighbours& n) { n.state_path = fail("no home"); }, {"state_path", "snapshot", kEmit}, {}},
      {"built-in bootstrap",
       [&](Neighbours& n) {
         // A failed built-in step is logged as information only and the run continues, so this
         // case needs a user server to show that probing and storing still happen.
         n.bootstrap = fail("region down");
         n.table = users;
       },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "probe alpha",
        "apply /state/servers.json 1", "schema_refresh", "snapshot", kEmit},
       {"INFO [mcp-bootstrap] builtin bootstrap failed, continuing with user servers: region down"}},
      {"server table",
       [&](Neighbours& n) { n.table = fail(long_error); },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "snapshot", kEmit},
       {R"(WARN resource.init {"error_code":")" + cut + R"(","service":"mcp","status":"mcp_bootstrap_failed"})"}},
      {"no candidates",
       [](Neighbours& n) { n.table = table_of({server("off", "", false), server("b", "builtin", true)}); },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "snapshot", kEmit},
       {}},
      {"storing results",
       [&](Neighbours& n) {
         // One server is needed to get as far as storing. When that fails the schema refresh is
         // skipped, because no new tools were saved, but the snapshot is still built.
         n.table = users;
         n.apply = fail("MCP_STATE_FILE_LOCK_POISONED");
       },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "probe alpha",
        "apply /state/servers.json 1", "snapshot", kEmit},
       {R"(WARN resource.init {"error_code":"MCP_STATE_FILE_LOCK_POISONED","service":"mcp","status":"mcp_bootstrap_failed"})"}},
      {"snapshot",
       [&](Neighbours& n) { n.snapshot = fail(long_error); },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "snapshot"},
       {R"(WARN control_plane.broadcast {"error_code":")" + long_error + R"(","status":"snapshot_failed"})"}},
      {"emit",
       [&](Neighbours& n) { n.emitted = fail(long_error); },
       {"state_path", "bootstrap /state/servers.json", "table /state/servers.json", "snapshot", kEmit},
       {R"(WARN control_plane.broadcast {"error_code":")" + long_error + R"(","status":"emit_failed"})"}},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so calls and log lines do not carry over.
    Neighbours n;
    c.set_up(n);
    run_deferred_mcp_bootstrap(n.seams());
    EXPECT_EQ(n.calls(), c.calls) << c.name;
    EXPECT_EQ(n.recorder.lines(), c.logged) << c.name;
  }
}

TEST(McpBootstrap, AFailingProbeIsAnOutcomeLikeAnyOther) {
  Neighbours n;
  n.table = table_of({server("good", "user", true), server("bad", "user", true), server("throws", "user", true)});
  n.probe = [](const McpServerEntry& s, std::stop_token) {
    // The exception must not escape the probe's thread: its what() text becomes this server's
    // error, and the other two servers keep their own outcomes.
    if (s.name == "throws") throw std::runtime_error("transport exploded");
    if (s.name == "bad") return ServerProbeResult{s.name, s.transport, fail("MCP_AUTH_REQUIRED")};
    return no_tools(s);
  };
  run_deferred_mcp_bootstrap(n.seams());

  std::map<std::string, std::string> outcomes;
  // Reduces each result to one word or its error text. The map also removes the dependence on the
  // order in which probes finish.
  for (const auto& r : n.applied()) outcomes[r.server_name] = r.outcome ? "tools" : r.outcome.error();
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                          {"bad", "MCP_AUTH_REQUIRED"}, {"good", "tools"}, {"throws", "transport exploded"}}));
  // Failed probes do not hold back the broadcast.
  EXPECT_EQ(n.calls().back(), kEmit);
}

TEST(McpBootstrap, NeverMoreThanFourProbesInFlight) {
  Neighbours n;
  std::vector<McpServerEntry> servers;
  // Ten servers are more than the four lanes, so the limit has to take effect and the lanes have
  // to be reused.
  for (int i = 0; i < 10; ++i) servers.push_back(server("s" + std::to_string(i), "user", true));
  n.table = table_of(servers);

  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0, peak = 0, started = 0;
  n.probe = [&](const McpServerEntry& s, std::stop_token) {
    // Guards the three counters. The wait below releases it, which is what lets the next probe
    // come in and be counted.
    std::unique_lock lock(mutex);
    ++started;
    peak = std::max(peak, ++in_flight);
    cv.notify_all();
    // The first four wait until all four run at once; an implementation with fewer lanes
    // shows up as a lower peak after the timeout.
    if (started <= 4) cv.wait_for(lock, 5s, [&] { return peak >= 4; });
    --in_flight;
    return no_tools(s);
  };
  run_deferred_mcp_bootstrap(n.seams());

  EXPECT_EQ(peak, 4);
  EXPECT_EQ(started, 10);
  const auto calls = n.calls();
  // All ten outcomes are stored in a single call, not one call per server or per group of four.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply /state/servers.json 10"), 1);
  std::set<std::string> names;
  for (const auto& r : n.applied()) names.insert(r.server_name);
  // Ten different names mean that no server was left out or probed twice.
  EXPECT_EQ(names.size(), 10u);
}

TEST(McpBootstrap, StartingReturnsAtOnceWhileProbesRun) {
  Neighbours n;
  n.table = table_of({server("slow", "user", true)});
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, emitted = false;
  n.probe = [&](const McpServerEntry& s, std::stop_token) {
    std::unique_lock lock(mutex);
    // Holds the probe until the test releases it. The time limit keeps a broken run from hanging
    // forever.
    cv.wait_for(lock, 10s, [&] { return release; });
    return no_tools(s);
  };
  auto seams = n.seams();
  // Copied before the slot is overwritten, so the wrapper calls the recording seam and not itself.
  auto emit = seams.emit;
  seams.emit = [&, emit](std::string_view event, const OrderedJson& payload) {
    Status st = emit(event, payload);
    std::lock_guard lock(mutex);
    emitted = true;
    // Notified with the mutex still held, so the test cannot wake, return and destroy the
    // condition variable during this call.
    cv.notify_all();
    return st;
  };

  // If this call waited for the probe, the probe would only end at its own timeout and emitted
  // would already be true below.
  spawn_deferred_mcp_bootstrap(seams);
  {
    // The background thread writes emitted under the same mutex, so both the check and the release
    // are made under it.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(emitted);  // the probe is still held
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mutex);
  // The broadcast comes after the probe and storing, so seeing it means the background run got
  // through those steps.
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return emitted; }));
}

TEST(McpBootstrap, AStopRequestEndsTheTaskWithoutStoringOrBroadcasting) {
  Neighbours n;
  std::vector<McpServerEntry> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(server("s" + std::to_string(i), "user", true));
  n.table = table_of(servers);
  std::stop_source stop;
  n.probe = [&](const McpServerEntry& s, std::stop_token) {
    // The stop is asked for from inside a probe, so it surely arrives in the middle of the batch
    // and not before or after it.
    stop.request_stop();
    return ServerProbeResult{s.name, s.transport, fail("stopped")};
  };
  run_deferred_mcp_bootstrap(n.seams(), stop.get_token());
  const auto calls = n.calls();
  // The other lanes may already have started a probe when the first one asks for the stop, hence
  // up to four and not exactly one. The remaining servers must not be started.
  EXPECT_LE(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("probe"); }), 4);
  // A failure still leads to a broadcast, but a stop ends the run without one.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("apply") || c.starts_with("snapshot") || c.starts_with("emit");
  }));
}

TEST(McpBootstrap, DefaultWiringUsesTheStateFolderAndEmitsThroughTheShell) {
  testing::IsolatedHome home;
  shell::ShellOptions options;
  // Keeps the shell from opening a browser, printing an address or installing signal handlers in
  // the test process. Port 0 leaves the choice of a free port to the system.
  options.open_browser = false;
  options.port = 0;
  options.print_address = false;
  options.handle_signals = false;
  shell::Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();

  std::vector<std::string> received;
  // Registered before the run, because the event is sent during it. The payloads are read straight
  // afterwards without waiting, so delivery has to happen inside emit.
  app->listen(std::string(kControlPlaneUpdatedEvent), [&](const std::string& payload) { received.push_back(payload); });
  auto seams = default_mcp_bootstrap_seams(*app);
  // Stand-ins for the neighbours that are not part of this program yet.
  std::optional<fs::path> seen_path;
  // Keeps the path it is given, which shows what the default path seam returned.
  seams.bootstrap_mcp_servers = [&](const fs::path& p) {
    seen_path = p;
    return ok();
  };
  // With no servers there is nothing to probe or store, so the default seams for those steps are
  // not used here.
  seams.read_mcp_server_table = [](const fs::path&) -> Result<McpServerTable> { return McpServerTable{}; };
  seams.build_control_plane_snapshot = [](const std::optional<std::string>&) -> Result<OrderedJson> {
    return OrderedJson{{"servers", OrderedJson::array()}};
  };
  testing::StartupLogRecorder recorder;
  seams.log = recorder.seam();
  run_deferred_mcp_bootstrap(seams);

  EXPECT_EQ(seen_path, home.path() / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json");
  EXPECT_TRUE(fs::is_directory(home.path() / "Documents" / "Halvet" / "mcp" / ".state"));
  EXPECT_EQ(received, std::vector<std::string>{R"({"servers":[]})"});
  EXPECT_TRUE(recorder.lines().empty());
}

TEST(McpBootstrap, DefaultWiringReadsTheRegistryAndStoresTheOutcomes) {
  testing::IsolatedHome home;
  shell::ShellOptions options;
  options.open_browser = false;
  options.port = 0;
  options.print_address = false;
  options.handle_signals = false;
  shell::Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();

  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  McpServersStateStore planted;
  planted.servers["alpha"] = server("alpha", "user", true);
  planted.servers["off"] = server("off", "user", false);
  // Saved before the seams are used, so the default reader finds a real file to load.
  ASSERT_TRUE(save_mcp_state(*path, planted));

  // No search credential: the built-ins' real probe fails before it connects.
  store_lumetra_api_key(std::nullopt);
  store_lumetra_access_key(std::nullopt);
  auto seams = default_mcp_bootstrap_seams(*app);
  // Does nothing, so that no index refresh is started from this test.
  seams.spawn_mcp_schema_index_refresh = [] {};
  auto table = seams.read_mcp_server_table(*path);
  ASSERT_TRUE(table) << table.error();
  // Read before the bootstrap runs, so the table holds the two planted servers and no built-ins
  // yet.
  EXPECT_EQ(*table, planted.servers);
  // The user's servers are probed through the slot (here a stand-in), at most 4 at once.
  seams.probe_mcp_server = [](const McpServerEntry& s, std::stop_token) { return tools_of(s); };
  seams.build_control_plane_snapshot = [](const std::optional<std::string>&) -> Result<OrderedJson> {
    return OrderedJson{{"servers", OrderedJson::array()}};
  };
  testing::StartupLogRecorder recorder;
  seams.log = recorder.seam();
  run_deferred_mcp_bootstrap(seams);

  auto stored = with_state_lock(*path);
  ASSERT_TRUE(stored) << stored.error();
  // The two planted servers plus the two built-ins that the default bootstrap step added to the
  // same file.
  ASSERT_EQ(stored->servers.size(), 4u);
  const McpServerEntry& alpha = stored->servers.at("alpha");
  ASSERT_EQ(alpha.tool_snapshots.size(), 1u);
  EXPECT_EQ(alpha.tool_snapshots.front().original_name, "alpha.tool");
  EXPECT_TRUE(alpha.last_checked_at.has_value());
  // A disabled server is not probed, and storing the others leaves its whole entry as it was,
  // including the absent check time.
  EXPECT_EQ(stored->servers.at("off"), planted.servers.at("off"));
  for (const char* builtin : {"patent-search", "web-search"}) {
    SCOPED_TRACE(builtin);
    const McpServerEntry& entry = stored->servers.at(builtin);
    EXPECT_EQ(entry.source, "builtin");
    // The missing credential is kept as the server's own error. It does not count as a failure of
    // the bootstrap, which is why the log is still empty at the end.
    EXPECT_EQ(entry.last_error, std::string(kMcpAuthRequiredText));
    EXPECT_TRUE(entry.last_checked_at.has_value());
  }
  EXPECT_TRUE(recorder.lines().empty()) << ::testing::PrintToString(recorder.lines());
}

TEST(McpBootstrap, StartUpProbesTheConfiguredStdioServersIntoTheRegistry) {
  testing::IsolatedHome home;
  shell::ShellOptions options;
  options.open_browser = false;
  options.port = 0;
  options.print_address = false;
  options.handle_signals = false;
  shell::Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();
  store_lumetra_api_key(std::nullopt);
  store_lumetra_access_key(std::nullopt);

  // Builds an enabled user server that runs the fixture program with the given arguments, which
  // decide how it behaves when probed.
  const auto fixture = [](std::string name, std::vector<std::string> args, bool enabled = true) {
    McpServerEntry entry;
    entry.name = std::move(name);
    entry.source = "user";
    entry.enabled = enabled;
    McpTransportConfig::Stdio stdio;
    stdio.command = testing::mcp_fixture_path();
    stdio.args = std::move(args);
    entry.transport.value = std::move(stdio);
    // An old tool is planted so the test can tell replaced, emptied and kept lists apart. The name
    // is read from entry because the parameter has already been moved from.
    entry.tool_snapshots = {McpToolSnapshot{"mcp_" + entry.name + "__old", "old", "", Json::object()}};
    return entry;
  };
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  McpServersStateStore planted;
  // Three tools at two per page need a second request: t0 and t1 come first, then t2. A client
  // that stopped after one page would store only two.
  planted.servers["paged"] = fixture("paged", {"--tools", "3", "--page-size", "2"});
  planted.servers["empty"] = fixture("empty", {"--tools", "0"});
  planted.servers["broken"] = fixture("broken", {"--exit-at-initialize"});
  planted.servers["off"] = fixture("off", {}, false);
  ASSERT_TRUE(save_mcp_state(*path, planted));

  auto seams = default_mcp_bootstrap_seams(*app);
  int index_refreshes = 0;
  seams.spawn_mcp_schema_index_refresh = [&] { ++index_refreshes; };
  seams.build_control_plane_snapshot = [](const std::optional<std::string>&) -> Result<OrderedJson> {
    return OrderedJson{{"servers", OrderedJson::array()}};
  };
  testing::StartupLogRecorder recorder;
  seams.log = recorder.seam();
  run_deferred_mcp_bootstrap(seams);

  auto stored = with_state_lock(*path);
  ASSERT_TRUE(stored) << stored.error();
  const McpServerEntry& paged = stored->servers.at("paged");
  std::vector<std::string> aliases;
  for (const auto& tool : paged.tool_snapshots) aliases.push_back(tool.alias_name);
  // The planted "old" tool is gone: a successful probe replaces the list and does not add to it.
  EXPECT_EQ(aliases, (std::vector<std::string>{"mcp_paged__t0", "mcp_paged__t1", "mcp_paged__t2"}));
  EXPECT_FALSE(paged.last_error.has_value());
  EXPECT_TRUE(paged.last_checked_at.has_value());
  // The start-up batch takes an empty list as a server without tools, not as a failure.
  const McpServerEntry& empty = stored->servers.at("empty");
  EXPECT_TRUE(empty.tool_snapshots.empty());
  EXPECT_FALSE(empty.last_error.has_value());
  // A failed probe keeps the previous tools and shows the error.
  const McpServerEntry& broken = stored->servers.at("broken");
  EXPECT_EQ(broken.tool_snapshots, planted.servers.at("broken").tool_snapshots);
  ASSERT_TRUE(broken.last_error.has_value());
  // Only the start is compared; the rest is the detail of how the start failed.
  EXPECT_TRUE(broken.last_error->starts_with("MCP stdio initialize failed: ")) << *broken.last_error;
  EXPECT_EQ(stored->servers.at("off"), planted.servers.at("off"));
  // One refresh for the whole batch, even though one of its servers failed.
  EXPECT_EQ(index_refreshes, 1);
  EXPECT_TRUE(recorder.lines().empty()) << ::testing::PrintToString(recorder.lines());
}

TEST(McpBootstrap, InstalledHooksFollowSearchCredentialChanges) {
  testing::IsolatedHome home;
  // Both keys are cleared before the hooks are installed, so this clearing does not start a probe.
  store_lumetra_api_key(std::nullopt);
  store_lumetra_access_key(std::nullopt);
  testing::FakeModelServer peer(testing::mcp_tools_handler(Json::array({{{"name", "find"}}})));
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  McpServersStateStore planted;
  planted.servers["keyed"] = server("keyed", "user", true);
  McpTransportConfig::StreamableHttp http{peer.url("/mcp")};
  // The entry names a provider and no key, so the key is looked up when the server is probed, and
  // a key change affects this server.
  http.credential_provider = McpCredentialProvider::LumetraAccessKey;
  planted.servers["keyed"].transport.value = http;
  ASSERT_TRUE(save_mcp_state(*path, planted));

  // The state file is already saved here, so a credential change finds the server in it.
  install_mcp_manager_hooks();
  // The index refresh the re-probe asks for is counted here instead of run.
  std::mutex mutex;
  std::condition_variable cv;
  int refreshes = 0;
  // The refresh is asked for after the re-probe, so it also tells the test when the new state can
  // be read.
  set_mcp_schema_index_refresh_hook([&] {
    std::lock_guard lock(mutex);
    ++refreshes;
    cv.notify_all();
  });
  // Declared last and so destroyed first, while the mutex and the condition variable that the
  // refresh hook uses still exist. It also runs when an assertion ends the test early. The
  // credential hook is removed before the key is cleared, so that clearing triggers nothing.
  struct Unhook {
    ~Unhook() {
      set_lumetra_credential_change_hook(nullptr);
      set_mcp_schema_index_refresh_hook({});
      store_lumetra_api_key(std::nullopt);
    }
  } unhook;

  // A new key re-probes the credential-provider server in the background with that key.
  store_lumetra_api_key("key-9");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return refreshes == 1; }));
  }
  auto reprobed = load_mcp_state_or_empty(*path).servers.at("keyed");
  ASSERT_EQ(reprobed.tool_snapshots.size(), 1u);
  EXPECT_EQ(reprobed.tool_snapshots[0].alias_name, "mcp_keyed__find");
  EXPECT_FALSE(reprobed.last_error.has_value());
  // The new key has to be on each request of the exchange, not just on the one that lists the
  // tools.
  for (const auto& request : peer.requests()) EXPECT_EQ(request.header("authorization"), "Bearer key-9");

  // Removing it marks the server at once.
  store_lumetra_api_key(std::nullopt);
  // Read without waiting, unlike after the new key: the mark is written before the store call
  // returns.
  auto marked = load_mcp_state_or_empty(*path).servers.at("keyed");
  EXPECT_EQ(marked.last_error, std::string(kMcpAuthRequiredText));
  // Losing the key empties the tool list, whereas a failed start-up probe keeps the old one.
  EXPECT_TRUE(marked.tool_snapshots.empty());
}

}  // namespace
}  // namespace halvet::startup
