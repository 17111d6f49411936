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
#include "platform/shell/app.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::startup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

McpConfiguredServer server(std::string name, std::string source, bool enabled) {
  return {name, std::move(source), enabled, std::make_shared<const Json>(Json{{"name", name}})};
}

McpServerTable table_of(std::vector<McpConfiguredServer> servers) {
  McpServerTable table;
  for (auto& s : servers) table.emplace(s.name, std::move(s));
  return table;
}

// Fake neighbours that record every call in order.
class Neighbours {
 public:
  Result<fs::path> state_path = fs::path("/state/servers.json");
  Status bootstrap = ok();
  Result<McpServerTable> table = McpServerTable{};
  Status apply = ok();
  Result<Json> snapshot = Json{{"servers", Json::array()}};
  Status emitted = ok();
  std::function<McpProbeResult(const McpConfiguredServer&, std::stop_token)> probe =
      [](const McpConfiguredServer& s, std::stop_token) {
        McpProbeResult r;
        r.tools = std::make_shared<const Json>(Json::array({s.name + ".tool"}));
        return r;
      };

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
    s.probe_mcp_server = [this](const McpConfiguredServer& server, std::stop_token stop) {
      record("probe " + server.name);
      return probe(server, stop);
    };
    s.apply_startup_probe_results = [this](const fs::path& p, const std::vector<McpProbeResult>& results) {
      record("apply " + p.string() + " " + std::to_string(results.size()));
      std::lock_guard lock(mutex_);
      applied_ = results;
      return apply;
    };
    s.spawn_mcp_schema_index_refresh = [this] { record("schema_refresh"); };
    s.build_control_plane_snapshot = [this](const std::optional<std::string>& session) {
      record(session ? "snapshot session=" + *session : "snapshot");
      return snapshot;
    };
    s.emit = [this](std::string_view event, const Json& payload) {
      record("emit " + std::string(event) + " " + payload.dump());
      return emitted;
    };
    s.log = recorder.seam();
    return s;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<McpProbeResult> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  testing::StartupLogRecorder recorder;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<McpProbeResult> applied_;
};

const std::string kEmit = R"(emit control-plane-updated {"servers":[]})";

TEST(McpBootstrap, BuiltInSourcesAreRecognisedWhateverTheirCaseAndPadding) {
  for (std::string_view s : {"builtin", "built_in", " BuiltIn ", "BUILT_IN\t"}) EXPECT_TRUE(is_builtin_mcp_source(s)) << s;
  for (std::string_view s : {"", "  ", "user", "built-in", "built in", "builtins"}) {
    EXPECT_FALSE(is_builtin_mcp_source(s)) << s;
  }
}

TEST(McpBootstrap, ProbesEnabledUserServersStoresTheResultsAndBroadcasts) {
  Neighbours n;
  n.table = table_of({server("alpha", "user", true), server("blank", "", true), server("off", "user", false),
                      server("shipped", " Built_In ", true), server("shipped2", "builtin", true)});
  run_deferred_mcp_bootstrap(n.seams());

  const auto calls = n.calls();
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
  EXPECT_TRUE(n.recorder.lines().empty());

  const auto applied = n.applied();
  ASSERT_EQ(applied.size(), 2u);
  for (const auto& r : applied) {
    ASSERT_TRUE(r.tools) << r.server.name;
    EXPECT_EQ(*r.tools, Json::array({r.server.name + ".tool"}));
    EXPECT_EQ(*r.server.entry, Json({{"name", r.server.name}}));  // the stored entry travels unchanged
  }
}

TEST(McpBootstrap, FailuresAreLoggedAndTheBroadcastStillHappens) {
  const std::string long_error(150, 'x');
  const std::string cut = std::string(120, 'x') + "...[truncated]";
  const auto users = table_of({server("alpha", "user", true)});
  struct Case {
    std::string name;
    std::function<void(Neighbours&)> set_up;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"state path", [](Neighbours& n) { n.state_path = fail("no home"); }, {"state_path", "snapshot", kEmit}, {}},
      {"built-in bootstrap",
       [&](Neighbours& n) {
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
  n.probe = [](const McpConfiguredServer& s, std::stop_token) {
    if (s.name == "throws") throw std::runtime_error("transport exploded");
    McpProbeResult r;
    if (s.name == "bad") {
      r.error = "MCP_AUTH_REQUIRED";
    } else {
      r.tools = std::make_shared<const Json>(Json::array());
    }
    return r;
  };
  run_deferred_mcp_bootstrap(n.seams());

  std::map<std::string, std::string> outcomes;
  for (const auto& r : n.applied()) outcomes[r.server.name] = r.error.value_or("tools");
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                          {"bad", "MCP_AUTH_REQUIRED"}, {"good", "tools"}, {"throws", "transport exploded"}}));
  EXPECT_EQ(n.calls().back(), kEmit);
}

TEST(McpBootstrap, NeverMoreThanFourProbesInFlight) {
  Neighbours n;
  std::vector<McpConfiguredServer> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(server("s" + std::to_string(i), "user", true));
  n.table = table_of(servers);

  std::mutex mutex;
  std::condition_variable cv;
  int in_flight = 0, peak = 0, started = 0;
  n.probe = [&](const McpConfiguredServer&, std::stop_token) {
    std::unique_lock lock(mutex);
    ++started;
    peak = std::max(peak, ++in_flight);
    cv.notify_all();
    // The first four wait until all four run at once; an implementation with fewer lanes
    // shows up as a lower peak after the timeout.
    if (started <= 4) cv.wait_for(lock, 5s, [&] { return peak >= 4; });
    --in_flight;
    McpProbeResult r;
    r.tools = std::make_shared<const Json>(Json::array());
    return r;
  };
  run_deferred_mcp_bootstrap(n.seams());

  EXPECT_EQ(peak, 4);
  EXPECT_EQ(started, 10);
  const auto calls = n.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply /state/servers.json 10"), 1);
  std::set<std::string> names;
  for (const auto& r : n.applied()) names.insert(r.server.name);
  EXPECT_EQ(names.size(), 10u);
}

TEST(McpBootstrap, StartingReturnsAtOnceWhileProbesRun) {
  Neighbours n;
  n.table = table_of({server("slow", "user", true)});
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, emitted = false;
  n.probe = [&](const McpConfiguredServer&, std::stop_token) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return release; });
    McpProbeResult r;
    r.tools = std::make_shared<const Json>(Json::array());
    return r;
  };
  auto seams = n.seams();
  auto emit = seams.emit;
  seams.emit = [&, emit](std::string_view event, const Json& payload) {
    Status st = emit(event, payload);
    std::lock_guard lock(mutex);
    emitted = true;
    cv.notify_all();
    return st;
  };

  spawn_deferred_mcp_bootstrap(seams);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(emitted);  // the probe is still held
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return emitted; }));
}

TEST(McpBootstrap, AStopRequestEndsTheTaskWithoutStoringOrBroadcasting) {
  Neighbours n;
  std::vector<McpConfiguredServer> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(server("s" + std::to_string(i), "user", true));
  n.table = table_of(servers);
  std::stop_source stop;
  n.probe = [&](const McpConfiguredServer&, std::stop_token) {
    stop.request_stop();
    McpProbeResult r;
    r.error = "stopped";
    return r;
  };
  run_deferred_mcp_bootstrap(n.seams(), stop.get_token());
  const auto calls = n.calls();
  EXPECT_LE(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("probe"); }), 4);
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("apply") || c.starts_with("snapshot") || c.starts_with("emit");
  }));
}

TEST(McpBootstrap, DefaultWiringUsesTheStateFolderAndEmitsThroughTheShell) {
  testing::IsolatedHome home;
  shell::ShellOptions options;
  options.open_browser = false;
  options.port = 0;
  options.print_address = false;
  options.handle_signals = false;
  shell::Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();

  std::vector<std::string> received;
  app->listen(std::string(kControlPlaneUpdatedEvent), [&](const std::string& payload) { received.push_back(payload); });
  auto seams = default_mcp_bootstrap_seams(*app);
  // Stand-ins for the neighbours that are not part of this program yet.
  std::optional<fs::path> seen_path;
  seams.bootstrap_mcp_servers = [&](const fs::path& p) {
    seen_path = p;
    return ok();
  };
  seams.read_mcp_server_table = [](const fs::path&) -> Result<McpServerTable> { return McpServerTable{}; };
  seams.build_control_plane_snapshot = [](const std::optional<std::string>&) -> Result<Json> {
    return Json{{"servers", Json::array()}};
  };
  testing::StartupLogRecorder recorder;
  seams.log = recorder.seam();
  run_deferred_mcp_bootstrap(seams);

  EXPECT_EQ(seen_path, home.path() / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json");
  EXPECT_TRUE(fs::is_directory(home.path() / "Documents" / "Halvet" / "mcp" / ".state"));
  EXPECT_EQ(received, std::vector<std::string>{R"({"servers":[]})"});
  EXPECT_TRUE(recorder.lines().empty());
}

}  // namespace
}  // namespace halvet::startup
