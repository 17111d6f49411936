// The real program's control plane: the snapshot over POST /ipc and the one broadcast at
// the end of the deferred MCP start-up over GET /events.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/mcp_state.h"
#include "support/program_output.h"
#include "support/test_support.h"
#include "tools/exec/exec_registry.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the real binary in a private home and talks to it as a page would, with the port and
// token taken from its printed address line. The test prepares the home first: an enabled MCP
// server and a saved process record, both of which the program picks up as it starts. The fake MCP
// server holds back its first reply until the event stream is connected. The test then reads the
// broadcast, asks for a snapshot over IPC and ends the program with a signal.
class ProgramControlPlaneTest : public testing::IsolatedHomeTest {
 protected:
  ProgramControlPlaneTest() : IsolatedHomeTest({.own_data_home = true}) {}
  // The output callbacks keep references to both buffers, so the caller must declare them before
  // the process and let them live longer.
  Result<platform::Process> start(testing::ProgramOutput& out, testing::ProgramOutput& err) const {
    platform::SpawnOptions o;
    o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
    // The child gets a copy of the current environment with a few values replaced, so the test
    // process's own variables stay as they are.
    auto env = env_snapshot();
    env["XDG_RUNTIME_DIR"] = run_.path().string();
    // Port 0 lets the system choose a free port, which is why the test has to read the real one
    // from the output.
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    env.erase("HALVET_DEV_SOURCE_DIR");
    o.env = std::move(env);
    o.on_stdout = [&out](std::string_view c) { out.add(c); };
    o.on_stderr = [&err](std::string_view c) { err.add(c); };
    return platform::Process::spawn(o);
  }
  testing::TempDir run_;
};

TEST_F(ProgramControlPlaneTest, SnapshotOverIpcAndOneBroadcastAfterTheMcpStartUp) {
  // A user server whose start-up probe waits until the page listens, so the broadcast at
  // the end of the deferred start-up cannot come before the page's event stream.
  std::mutex mutex;
  std::condition_variable cv;
  bool listening = false;
  // The handler refers to the mutex, the condition and the flag above. They are declared first and
  // so outlive the server that uses them.
  testing::FakeModelServer mcp([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    const json body = json::parse(request.body, nullptr, false);
    const std::string method = body.is_object() ? body.value("method", "") : "";
    if (method == "initialize") {
      std::unique_lock lock(mutex);
      // The wait has a limit, so a test that fails before it sets the flag does not block the
      // handler for good. The predicate also covers a flag set before the wait begins.
      cv.wait_for(lock, 60s, [&] { return listening; });
      return testing::mcp_result_reply(body["id"], {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}});
    }
    // A notification carries no id to answer, so it is accepted with 202 and an empty body.
    if (method == "notifications/initialized") return testing::whole_reply(202, "");
    if (method == "tools/list") {
      return testing::mcp_result_reply(body["id"],
                                       {{"tools", json::array({{{"name", "read"}, {"inputSchema", {{"type", "object"}}}}})}});
    }
    return std::nullopt;
  });
  // Stored before the program starts, because the deferred start-up probes the servers it finds
  // configured.
  testing::store_enabled_mcp_server("late", McpTransportConfig{McpTransportConfig::StreamableHttp{mcp.url("/mcp")}}, {});

  // A background process recorded by an earlier run of the program, in a session that still
  // has its folder.
  ASSERT_TRUE(create_dir_all(home_.app_data() / "sessions" / "s-bg"));
  PersistedExecRegistry registry;
  PersistedExecRecord record;
  record.process_id = "bg-1";
  record.session_id = "s-bg";
  record.command = "sleep";
  // No live process stands behind this record, so the program has to change running to orphaned,
  // as the snapshot shows below.
  record.status = "running";
  record.started_at_ms = 1000;
  registry.processes = {record};
  ASSERT_TRUE(write_exec_registry(registry));

  testing::ProgramOutput out, err;
  auto process = start(out, err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const std::string line = out.get();
  // The fixed prefix is skipped by its length, and stoi stops at the first character after the
  // digits.
  const int port = std::stoi(line.substr(std::string("Halvet Desktop: http://127.0.0.1:").size()));
  // The 7 skips the marker "#token=" itself, and the token is the 64 characters after it.
  const std::string token = line.substr(line.find("#token=") + 7, 64);

  testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
  ASSERT_TRUE(events.wait_connected());
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, and only after the stream is connected, so the handler cannot miss the
    // change between its check and its wait.
    listening = true;
  }
  cv.notify_all();
  std::vector<json> updates;
  // Waits at most about a minute, 600 rounds of 100 ms, and skips other events. The loop ends at
  // the first update, so the list is empty only if none came in time.
  for (int i = 0; i < 600 && updates.empty(); ++i) {
    auto event = events.next(100ms);
    if (event && event->event == "control-plane-updated") updates.push_back(json::parse(event->data));
  }
  ASSERT_EQ(updates.size(), 1u) << err.get();
  // This update concerns the whole program, so it names no session.
  EXPECT_FALSE(updates[0].contains("session"));
  // The start-up is complete only if the server is listed with its single tool, read; being listed
  // alone would not show that the probe succeeded.
  bool probed = false;
  for (const json& server : updates[0]["mcp"]["servers"])
    if (server["name"] == "late") probed = server["tool_count"] == 1;
  EXPECT_TRUE(probed) << updates[0]["mcp"].dump();

  testing::LoopbackClient client(port);
  auto reply = client.send("POST", "/ipc/get_control_plane_snapshot", {{"X-Halvet-Token", token}}, "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json snapshot = json::parse(reply.body);
  ASSERT_EQ(snapshot["processes"]["items"].size(), 1u) << snapshot["processes"].dump();
  EXPECT_EQ(snapshot["processes"]["items"][0]["process_id"], "bg-1");
  EXPECT_EQ(snapshot["processes"]["items"][0]["status"], "orphaned");
  // The time is given in UTC with a numeric offset and not with a Z.
  EXPECT_TRUE(snapshot["generated_at"].get<std::string>().ends_with("+00:00"));

  // A zero exit code shows that the program handled the signal and shut down by itself, since a
  // process killed by SIGTERM has no normal exit code.
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

}  // namespace
}  // namespace halvet
