// The control-plane snapshot through the program's command table: real skill roots, a real
// MCP state file, a live background process of the exec tool beside a hand-written process
// registry, scheduler tasks, waiting approvals and open sessions, all in a private home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control_plane/control_plane_snapshot.h"
#include "chat/requests/chat_manager.h"
#include "infra/files.h"
#include "main/program_commands.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/skill_service.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/skill_packages.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_processes.h"
#include "tools/exec/exec_registry.h"

namespace halvet::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Order matters to the callers: `ordered_json` keeps the keys as they stood in the parsed text,
// whereas plain `json` would sort them and hide a change in the document's layout.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

McpToolSnapshot plane_tool(const std::string& server, const std::string& tool) {
  // The alias joins server and tool, so "gamma" and "one" give "mcp_gamma__one", the name the
  // snapshot is expected to show.
  return {.alias_name = "mcp_" + server + "__" + tool, .original_name = tool, .description = tool};
}

McpTransportConfig plane_http(const std::string& url) {
  return McpTransportConfig{McpTransportConfig::StreamableHttp{url}};
}

PersistedExecRecord plane_record(std::string id, std::string session, std::string status, std::uint64_t started) {
  PersistedExecRecord r;
  // The start time also serves as the last-seen time, and no finish time or exit code is set, even
  // for records whose status is "exited".
  r.process_id = std::move(id);
  r.session_id = std::move(session);
  r.command = "sleep";
  r.args = {"5"};
  r.status = std::move(status);
  r.started_at_ms = started;
  r.last_seen_at_ms = started;
  return r;
}

// Two skill roots sharing one skill folder; '.report' and a folder without SKILL.md shared
// as well count no conflict.
std::shared_ptr<SkillService> plane_skill_service(const std::filesystem::path& root) {
  // The snapshot should make 2 skills of these trees, `report` and `blank`, and 1 conflict, from
  // the `report` folder present in both roots. The empty description of `blank` is there to bring
  // out the placeholder text.
  testing::write_tree(root / "skills", {{"report/SKILL.md", testing::skill_md_text("report")},
                                        {"blank/SKILL.md", testing::skill_md_text("blank", "")},
                                        {".report/SKILL.md", testing::skill_md_text("report")},
                                        {"notes/readme.txt", "no skill"}});
  testing::write_tree(root / ".system_skills", {{"report/SKILL.md", testing::skill_md_text("report")},
                                                {".report/SKILL.md", testing::skill_md_text("report")},
                                                {"notes/readme.txt", "no skill"}});
  auto service = SkillService::create();
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // here and the caller gets a null pointer.
  EXPECT_TRUE(service) << service.error();
  return service ? *service : nullptr;
}

class ControlPlaneCommands : public testing::IsolatedHomeTest {
 protected:
  ControlPlaneCommands() : IsolatedHomeTest({.log_profile = "debug"}) {
    const auto root = home_.app_data();
    // The four servers cover each status: alpha and delta have a tool and count as active, beta is
    // enabled without tools and counts as partial, and gamma is disabled below. Changing a tool
    // list here changes the totals in the snapshot test.
    testing::store_enabled_mcp_server("alpha", plane_http("https://a.test"), {plane_tool("alpha", "one")});
    testing::store_enabled_mcp_server("beta", plane_http("https://b.test"), {});
    testing::store_enabled_mcp_server("delta", plane_http("https://d.test"), {plane_tool("delta", "one")});
    testing::store_enabled_mcp_server(
        "gamma", plane_http("https://g.test"),
        {plane_tool("gamma", "one"), plane_tool("gamma", "two"), plane_tool("gamma", "three")});
    auto path = mcp_state_path();
    McpServersStateStore store = load_mcp_state_or_empty(*path);
    // The helper stores servers as enabled, so gamma is switched off by loading, editing and
    // saving the state. `at` throws if gamma was not stored, where `[]` could quietly add an empty
    // server.
    store.servers.at("gamma").enabled = false;
    EXPECT_TRUE(save_mcp_state(*path, store));

    {
      std::lock_guard lock(manager_->sessions.mutex);
      LiveSessionRuntime& s1 = manager_->sessions.sessions["s1"];
      s1.session_id = "s1";
      s1.title = "Plan";
      s1.folder = root / "sessions" / "s1";
      // Given out of alphabetical order on purpose of the check: the snapshot must list them as
      // alpha, zeta.
      s1.loaded_skills = {"zeta", "alpha"};
      manager_->sessions.sessions["s2"].session_id = "s2";
    }
    // Two running requests for s1 and one for s2 make the session section's
    // `running_request_count` 2 for s1. These entries also decide which approvals count as
    // pending.
    manager_->registry.requests["r1"].session_id = "s1";
    manager_->registry.requests["r2"].session_id = "s1";
    manager_->registry.requests["r3"].session_id = "s2";
    auto approval = [this](std::string request, std::string call, std::string tool) {
      manager_->approval_payloads[{request, call}] =
          PendingApproval{.request_id = request, .tool_call_id = call, .tool_name = tool, .question = "ok?"};
    };
    // Added in an order that differs from the expected one, which goes by tool and then request:
    // exec r1, exec r3, files r2.
    approval("r3", "c2", "exec");
    approval("r2", "c3", "files");
    approval("r1", "c1", "exec");
    approval("finished", "c4", "exec");  // its request no longer runs
  }

  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  ordered_json snapshot(const json& body) {
    auto reply = call("get_control_plane_snapshot", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ordered_json::parse(reply.body);
  }

  // A live background process of s1 that prints `chars` letters and then waits.
  std::string start_live_process(std::size_t chars) {
    const auto folder = home_.app_data() / "sessions" / "s1";
    EXPECT_TRUE(create_dir_all(folder));
    LiveSessionRuntime runtime;
    runtime.session_id = "s1";
    runtime.folder = folder;
    ExecRunPlan plan;
    plan.command = "sh";
    // `head` and `tr` turn zero bytes into exactly `chars` letters 'a' without a newline. `exec`
    // then replaces the shell with `sleep`, so the process stays alive under the same process id
    // while the snapshot is taken.
    plan.args = {"-c", "head -c " + std::to_string(chars) + " /dev/zero | tr '\\0' a; exec sleep 30"};
    plan.background = true;
    plan.folder = {"@session", folder.native(), folder.native()};
    auto started = start_background_exec_process(*processes_, runtime, {"s1", "r", "c"}, plan);
    EXPECT_TRUE(started) << started.error();
    const std::string id = (*started)["process_id"].get<std::string>();
    std::shared_ptr<ManagedExecProcess> process = processes_->processes_by_id.at(id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output reaches the capture some time after the start, so this polls for up to 20 s. On a
    // timeout the loop just ends, and the check after it reports how many characters arrived.
    while (process->stdout_capture->total_chars.load() < chars && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(process->stdout_capture->total_chars.load(), chars);
    return id;
  }

  ~ControlPlaneCommands() override {
    // The background `sleep` could otherwise outlive the test. The destructor body runs before the
    // members and the base's private home are destroyed, so the process state is still there to
    // use.
    stop_all_exec_processes(*processes_);
  }

  std::shared_ptr<SkillService> skills_ = plane_skill_service(home_.app_data());
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  std::shared_ptr<ExecRuntimeState> processes_ = std::make_shared<ExecRuntimeState>();
  std::shared_ptr<SchedulerRuntimeState> scheduler_ = std::make_shared<SchedulerRuntimeState>();
  // Declared last because its setup hands over the four objects above, which must already be
  // built. Members are destroyed in reverse, so the shell also goes first.
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) {
                                   b.manage(manager_);
                                   b.manage(processes_);
                                   b.manage(scheduler_);
                                   b.manage(skills_);
                                 }};
};

TEST_F(ControlPlaneCommands, SnapshotSectionsInTheirKeyOrder) {
  // 2500 characters exceed the 2000 that the preview shows, so the cut is exercised. The process
  // must start before the registry is written, since the records below use its id and start time.
  const std::string live = start_live_process(2500);
  const std::uint64_t live_start = processes_->processes_by_id.at(live)->started_at_ms;
  PersistedExecRegistry registry;
  // Each record plays one part: "orphan" claims to run but has no live process, "elsewhere"
  // belongs to a session without a folder, the third repeats the live process, and "same-start"
  // ties with it on start time.
  registry.processes = {plane_record("orphan", "s1", "running", 1000),
                        plane_record("elsewhere", "deleted-session", "exited", 1500),
                        plane_record(live, "s1", "running", live_start),
                        plane_record("same-start", "s1", "exited", live_start)};
  ASSERT_TRUE(write_exec_registry(registry));

  const shell::App app = shell_.app();
  std::vector<SchedulerTask> tasks(3);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].id = "t" + std::to_string(i);
    tasks[i].name = "Task " + std::to_string(i);
    tasks[i].prompt = "do it";
    // Only t1 is enabled, which gives 1 enabled and 2 disabled tasks. The single trigger queued
    // below gives the pending count of 1.
    tasks[i].enabled = i == 1;
    tasks[i].created_at = tasks[i].updated_at = "2030-01-01T00:00:00Z";
  }
  ASSERT_TRUE(save_scheduler_tasks(scheduler_context(app), tasks));
  scheduler_->pending_triggers.push_back({.run_id = "run1", .task_id = "t1"});

  // A null `forceRefreshHubSkills` must act like an absent one. The second pass also reads the
  // registry file as the first pass left it, so the results must hold when the snapshot is
  // repeated.
  for (const json& args : {json{{"sessionId", "s1"}}, json{{"sessionId", "s1"}, {"forceRefreshHubSkills", nullptr}}}) {
    const ordered_json doc = snapshot(args);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"generated_at", "skills", "hub_skills", "mcp", "runtime",
                                                      "processes", "scheduler", "approvals", "session"}));
    const std::string generated = doc["generated_at"];
    EXPECT_TRUE(generated.ends_with("+00:00")) << generated;

    // Skills: an empty description shown as such; one folder shared by both roots.
    const ordered_json& skills = doc["skills"];
    EXPECT_EQ(keys_of(skills), (std::vector<std::string>{"summary", "conflict_count", "items"}));
    // Comparing the dumped text checks the key order as well as the numbers.
    EXPECT_EQ(skills["summary"].dump(), R"({"total":2,"active_count":2,"disabled_count":0})");
    EXPECT_EQ(skills["conflict_count"], 1);
    ASSERT_EQ(skills["items"].size(), 2u);
    EXPECT_EQ(skills["items"][0]["name"], "blank");
    EXPECT_EQ(skills["items"][0]["description"], "No description available");
    EXPECT_EQ(doc["hub_skills"].dump(), R"({"total_available":0,"installed_count":0,"items":[]})");

    // MCP: statuses 2/1/1; the disabled server's 3 tools count in total_tools only.
    const ordered_json& mcp = doc["mcp"];
    EXPECT_EQ(keys_of(mcp), (std::vector<std::string>{"total_servers", "active_servers", "partial_servers",
                                                      "disabled_servers", "total_tools", "usable_tools", "servers"}));
    // The 5 tools are 1 from alpha, 0 from beta, 1 from delta and 3 from gamma. Only those of
    // alpha and delta are usable, hence 2.
    EXPECT_EQ(std::vector<int>({mcp["total_servers"], mcp["active_servers"], mcp["partial_servers"],
                                mcp["disabled_servers"], mcp["total_tools"], mcp["usable_tools"]}),
              (std::vector<int>{4, 2, 1, 1, 5, 2}));
    // Index 3 is gamma, as the servers are listed by name. Its tools are still listed, but marked
    // disabled and not usable.
    EXPECT_EQ(mcp["servers"][3]["tools"][0].dump(),
              R"({"name":"mcp_gamma__one","original_name":"one","description":"one","status":"disabled","can_use":false})");
    EXPECT_EQ(keys_of(mcp["servers"][0]).back(), "tools");

    // Runtime: the session's workspace probed, in one of its two keys.
    const ordered_json& runtime = doc["runtime"];
    EXPECT_EQ(keys_of(runtime)[0], "target_triple");
    // On two bools `!=` is an exclusive or: exactly one key must be present. Which one depends on
    // whether the probe succeeds on the machine running the test.
    EXPECT_TRUE(runtime.contains("current_workspace") != runtime.contains("current_workspace_error"));

    // Processes: the live one once and first among equal start times, its capture cut;
    // the orphan counted as finished and orphaned; the deleted session's record gone.
    const ordered_json& processes = doc["processes"];
    std::vector<std::string> ids;
    for (const auto& item : processes["items"]) ids.push_back(item["process_id"]);
    // Newest first: the two records that share `live_start`, then the orphan with start time 1000.
    EXPECT_EQ(ids, (std::vector<std::string>{live, "same-start", "orphan"}));
    const ordered_json& first = processes["items"][0];
    EXPECT_EQ(first["registry_scope"], "app_process_memory");
    EXPECT_EQ(first["status"], "running");
    EXPECT_EQ(first["stdout_preview"], std::string(2000, 'a') + "...");
    EXPECT_FALSE(first.contains("finished_at_ms"));
    EXPECT_FALSE(first.contains("exit_code"));
    EXPECT_FALSE(first.contains("recovery_note"));
    EXPECT_EQ(processes["items"][2]["status"], "orphaned");
    EXPECT_EQ(processes["items"][2]["orphaned"], true);
    EXPECT_EQ(keys_of(processes), (std::vector<std::string>{"total_count", "live_count", "running_count",
                                                            "finished_count", "orphaned_count", "items"}));
    // Of the 3 listed, 1 is live and running. The other 2, "same-start" and "orphan", are
    // finished, and the orphan is counted a second time as orphaned.
    EXPECT_EQ(std::vector<int>({processes["total_count"], processes["live_count"], processes["running_count"],
                                processes["finished_count"], processes["orphaned_count"]}),
              (std::vector<int>{3, 1, 1, 2, 1}));

    EXPECT_EQ(std::vector<int>({doc["scheduler"]["total_tasks"], doc["scheduler"]["enabled_tasks"],
                                doc["scheduler"]["disabled_tasks"], doc["scheduler"]["pending_trigger_count"]}),
              (std::vector<int>{3, 1, 2, 1}));

    // Approvals: by tool, then request; the finished request's payload left out.
    EXPECT_EQ(doc["approvals"].dump(),
              R"({"total_pending":3,"pending_by_tool":{"exec":2,"files":1},"items":[)"
              R"({"request_id":"r1","session_id":"s1","tool_call_id":"c1","tool_name":"exec","question":"ok?"},)"
              R"({"request_id":"r3","session_id":"s2","tool_call_id":"c2","tool_name":"exec","question":"ok?"},)"
              R"({"request_id":"r2","session_id":"s1","tool_call_id":"c3","tool_name":"files","question":"ok?"}]})");

    EXPECT_EQ(keys_of(doc["session"]), (std::vector<std::string>{"session_id", "session_name", "workspace_path",
                                                                 "running_request_count", "loaded_skills"}));
    EXPECT_EQ(doc["session"]["session_name"], "Plan");
    EXPECT_EQ(doc["session"]["running_request_count"], 2);
    // Two plain strings make a JSON array here; nlohmann::json builds an object only from a list
    // of pairs whose first parts are strings.
    EXPECT_EQ(doc["session"]["loaded_skills"], json({"alpha", "zeta"}));
  }

  // The orphan mark and the removal of the deleted session's record are in the file.
  auto stored = read_exec_registry();
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> stored_ids;
  for (const auto& r : stored->processes) {
    stored_ids.push_back(r.process_id);
    if (r.process_id == "orphan") {
      EXPECT_EQ(r.status, "orphaned");
    }
  }
  // Sorted so that the order in the file does not matter. The expected list puts the live process
  // first, so it relies on generated ids sorting before "orphan".
  std::ranges::sort(stored_ids);
  EXPECT_EQ(stored_ids, (std::vector<std::string>{live, "orphan", "same-start"}));
}

TEST_F(ControlPlaneCommands, SessionIdsThatSelectNoOpenSession) {
  PersistedExecRegistry registry;
  // The start times 10, 20 and 30 fix the expected order, newest first: "in-other" comes before
  // "in-s1".
  registry.processes = {plane_record("in-s1", "s1", "exited", 10), plane_record("in-empty", "", "exited", 20),
                        plane_record("in-other", "closed", "exited", 30)};
  // The folders are what keep these records: one whose session has no folder is dropped from the
  // snapshot. Session "closed" thus has a folder and a record but is not open in the chat manager.
  ASSERT_TRUE(create_dir_all(home_.app_data() / "sessions" / "s1"));
  ASSERT_TRUE(create_dir_all(home_.app_data() / "sessions" / "closed"));
  ASSERT_TRUE(write_exec_registry(registry));

  struct Case {
    json args;
    std::vector<std::string> processes;
  };
  // An absent and a null session id both mean every session. An empty string is a filter of its
  // own and matches nothing, and "closed" still selects its processes although it gives no session
  // section.
  const std::vector<Case> cases = {
      {json::object(), {"in-other", "in-s1"}},  // every session; the record without a session has no folder
      {{{"sessionId", nullptr}}, {"in-other", "in-s1"}},
      {{{"sessionId", "closed"}}, {"in-other"}},
      {{{"sessionId", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ordered_json doc = snapshot(c.args);
    EXPECT_FALSE(doc.contains("session"));
    EXPECT_FALSE(doc["runtime"].contains("current_workspace"));
    EXPECT_FALSE(doc["runtime"].contains("current_workspace_error"));
    std::vector<std::string> ids;
    for (const auto& item : doc["processes"]["items"]) ids.push_back(item["process_id"]);
    EXPECT_EQ(ids, c.processes);
  }
}

TEST_F(ControlPlaneCommands, AFailingSourceFailsTheWholeSnapshotAndTheBroadcastOnlyLogs) {
  // An unreadable registry file fails the command with its text and the broadcast with a
  // WARN line and no event.
  const auto registry_file = home_.app_data() / "exec" / "processes.json";
  ASSERT_TRUE(create_dir_all(registry_file.parent_path()));
  ASSERT_TRUE(write_file_atomic(registry_file, "{not json"));
  auto reply = call("get_control_plane_snapshot", json::object());
  EXPECT_EQ(reply.status, 400);
  // Only the code at the start is compared, because the rest of the text carries the details of
  // the parse failure.
  EXPECT_TRUE(json::parse(reply.body).get<std::string>().starts_with("EXEC_REGISTRY_PARSE_FAILED: "))
      << reply.body;

  std::vector<std::string> events;
  const shell::App app = shell_.app();
  // The listener writes to `events` by reference, so it must be removed before that vector goes
  // away.
  const auto listener = app.listen(std::string(kControlPlaneUpdatedEventName),
                                   [&](const std::string& payload) { events.push_back(payload); });
  broadcast_control_plane_update(app);
  // Checked straight after the call, without waiting, so this relies on the broadcast delivering
  // its events before it returns.
  EXPECT_TRUE(events.empty());
  const auto warned = home_.log_events("control_plane.broadcast");
  // The failed command above read the same broken file, yet only the broadcast may log under this
  // name, so exactly one line is expected.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["status"], "snapshot_failed");
  EXPECT_TRUE(warned[0]["error_code"].get<std::string>().starts_with("EXEC_REGISTRY_PARSE_FAILED: "));

  // Repaired, the broadcast emits the same document the command answers, without a session.
  ASSERT_TRUE(write_file_atomic(registry_file, R"({"processes":[],"updated_at_ms":0})"));
  broadcast_control_plane_update(app);
  app.unlisten(listener);
  ASSERT_EQ(events.size(), 1u);
  const ordered_json sent = ordered_json::parse(events[0]);
  EXPECT_FALSE(sent.contains("session"));
  // Only the keys and their order are compared; the two documents are built at different moments,
  // so a value such as `generated_at` may differ.
  EXPECT_EQ(keys_of(sent), keys_of(snapshot(json::object())));
}

}  // namespace
}  // namespace halvet::commands
