// create and update up to their hand-over (content, draft, the values the authoring runner
// receives) and run_script through the real load, a recording python runner and one real
// Node script run by the exec tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"
#include "tools/exec/exec_fixture.h"
#include "skills/skill_history.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/skill_script_run.h"
#include "tools/skills/skills_authoring_actions.h"
#include "tools/skills/skills_load.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_authoring_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// The values one runner call saw, copied out of the borrowed request.
struct SeenAuthoring {
  std::string action;
  bool python_template = false;
  std::optional<std::string> from_official, fork_name;
  std::vector<std::string> change_scope, notes;
  std::size_t edits = 0;
  std::optional<std::string> skill_md;
  SkillMutationDraft draft;
};

// The exec tool's fixture (a session under the sessions root, a process table, approval
// hooks in full-access mode) with a user skill holding a Node and a Python script.
class SkillsAuthoringTest : public testing::ExecToolTest {
 protected:
  void SetUp() override {
    ExecToolTest::SetUp();
    user_ = home_.path() / "user-skills";
    home_.env("HALVET_USER_SKILLS_ROOT", user_.string());
    write_authoring_file(user_ / "demo" / "SKILL.md", "---\nname: demo\ndescription: demo skill\n---\n# Demo\n");
    write_authoring_file(user_ / "demo" / "scripts" / "hello.js",
                         "console.log(JSON.stringify({hello: process.argv[2], cwd: process.cwd()}));\n");
    write_authoring_file(user_ / "demo" / "scripts" / "upper.PY", "print(1)\n");
    register_session_workspace_handles(session);
    sessions.sessions["s1"] = copy_live_session_runtime(session);
  }
  void TearDown() override {
    control_plane_broadcaster().set(default_broadcast_);
    ExecToolTest::TearDown();
  }

  Result<Json> run(const json& args) {
    SkillsToolContext context{.sessions = &sessions, .session_id = "s1", .session_runtime = &session,
                              .request_id = "req-1", .tool_call_id = "call-1", .exec_state = &state,
                              .run_authoring = authoring_, .run_python = python_};
    return execute_skills_tool(args, context);
  }
  // Installs a runner that records its request and answers {"ran": action}.
  std::optional<SeenAuthoring>& record_authoring() {
    authoring_ = [this](const SkillAuthoringRequest& r) -> Result<Json> {
      seen_ = SeenAuthoring{r.action, r.python_template, r.from_official, r.fork_name, r.change_scope,
                            r.call.notes, r.content.edits.size(), r.content.skill_md, r.draft};
      return Json{{"ran", r.action}};
    };
    return seen_;
  }

  fs::path user_;
  std::optional<SeenAuthoring> seen_;
  SkillAuthoringRunner authoring_;  // empty: the real authoring runner
  SkillPythonRunner python_;        // empty: the python tool
  const ControlPlaneBroadcast default_broadcast_ = control_plane_broadcaster().get();
  int broadcasts_ = 0;
};

TEST_F(SkillsAuthoringTest, CreateAndUpdateStageTheirDraftBeforeTheRunner) {
  const json edits = {{{"path", "SKILL.md"}, {"op", "append"}, {"content", "more"}}};
  // The runner is reached only once the draft is written, and the draft stays when it fails.
  const fs::path draft_dir = session.folder / "skill-drafts" / "demo-call-1";
  bool draft_seen = false;
  authoring_ = [&](const SkillAuthoringRequest& r) -> Result<Json> {
    draft_seen = fs::is_regular_file(draft_dir / "metadata.json");
    return fail("refused by the runner: " + r.action);
  };
  for (const char* action : {"create", "update"}) {
    draft_seen = false;
    auto out = run({{"action", action}, {"name", "demo"}, {"skill_md", std::string("# ") + action}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::string("refused by the runner: ") + action);
    EXPECT_TRUE(draft_seen) << action;
    const json metadata = json::parse(testing::slurp(session.folder / "skill-drafts" / "demo-call-1" / "metadata.json"));
    EXPECT_EQ(metadata["mutation_key"], std::string(action) + ":demo");
    EXPECT_EQ(testing::slurp(session.folder / "skill-drafts" / "demo-call-1" / "entries" / "SKILL.md"),
              std::string("# ") + action);
  }

  std::optional<SeenAuthoring>& seen = record_authoring();
  auto created = run({{"action", "create"}, {"name", "new-one"}, {"skill_md", "# New"}, {"template", " Python "},
                      {"from_official", "   "}, {"fork_name", "ignored"}, {"edits", edits},
                      {"change_scope", R"([" b", "a", "b", ""])"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, json({{"ran", "create"}}));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->python_template);
  EXPECT_EQ(seen->from_official, std::nullopt);
  EXPECT_EQ(seen->fork_name, std::nullopt);
  EXPECT_EQ(seen->change_scope, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen->notes, std::vector<std::string>{"INPUT_CHANGE_SCOPE_JSON_STRING_NORMALIZED"});
  EXPECT_EQ(seen->edits, 0u);
  EXPECT_EQ(seen->draft.draft_ref, "new-one-call-1");
  EXPECT_EQ(seen->draft.planned_paths, std::vector<std::string>{"SKILL.md"});
  EXPECT_TRUE(fs::is_regular_file(seen->draft.draft_dir / "entries" / "SKILL.md"));

  seen.reset();
  auto updated = run({{"action", "update"}, {"name", "demo"}, {"fork_name", " my-fork "}, {"template", "python"},
                      {"from_official", "x"}, {"edits", edits}});
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->python_template);
  EXPECT_EQ(seen->fork_name, "my-fork");
  EXPECT_EQ(seen->from_official, std::nullopt);
  EXPECT_EQ(seen->edits, 1u);
  EXPECT_EQ(seen->skill_md, std::nullopt);

  // A preparation failure ends the call before any draft or runner.
  seen.reset();
  auto refused = run({{"action", "create"}, {"name", "other"}, {"source_dir_ref", "plain/path"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PATH_HANDLE_REQUIRED: source_dir_ref 'plain/path' must use a handle reference");
  EXPECT_FALSE(seen);
  EXPECT_FALSE(fs::exists(session.folder / "skill-drafts" / "other-call-1"));
}

// With no stand-in the tool's own authoring runner carries the drafted create out: under
// full access the new skill is written where user skills live.
TEST_F(SkillsAuthoringTest, CreateReachesTheAuthoringRunnerWithNothingInstalled) {
  auto created = run({{"action", "create"}, {"name", "fresh-one"}, {"skill_md", "---\nname: fresh-one\n"
                                                                               "description: made here\n---\n# Fresh\n"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["success"], true) << created->dump();
  EXPECT_NE(testing::slurp(user_ / "fresh-one" / "SKILL.md").find("# Fresh"), std::string::npos);
}

TEST_F(SkillsAuthoringTest, RunScriptRunsNodeThroughExecAndPythonThroughItsRunner) {
  // Node: the real exec tool, the labelled result and the load fields.
  auto node = run({{"action", "run_script"}, {"name", "demo"}, {"script_ref", " scripts/hello.js "}, {"args", {"hi"}}});
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ((*node)["runner"], "node");
  EXPECT_EQ((*node)["script_ref"], "@skillfs:demo/scripts/hello.js");
  EXPECT_NE(node->dump().find(R"(\"hello\":\"hi\")"), std::string::npos) << node->dump();
  EXPECT_TRUE(node->contains("skill_load_message")) << node->dump();
  EXPECT_TRUE(session.loaded_skills.contains("demo"));

  // Python: ".PY" picks the python runner, which receives the inner call id.
  std::optional<Json> request;
  std::optional<SkillPythonRunContext> context;
  python_ = [&](const Json& r, const SkillPythonRunContext& c, LiveSessionRuntime&, std::stop_token) -> Result<Json> {
    request = r;
    context = c;
    return Json{{"success", true}, {"stdout", "1\n"}};
  };
  auto python = run({{"action", "run_script"}, {"name", "demo"}, {"script_id", "  "}, {"script_ref", "scripts/upper.PY"},
                     {"cwd_ref", "   "}});
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ((*python)["runner"], "python");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, json::parse(R"({"action":"run","args":[],"cwd_ref":"@skillws:demo",
                                      "script_ref":"@skillfs:demo/scripts/upper.PY"})"));
  EXPECT_EQ(context->invocation_key, "call-1::skills::run_script");

  // Script failures are one JSON object with the load fields; plain failures stay texts.
  fs::create_directories(user_ / "demo" / "scripts" / "dir.py");
  const struct {
    json args;
    std::string code;  // error_code of the JSON failure; empty: a plain text
    std::string text;  // contained in the failure
  } failures[] = {
      {{{"name", "demo"}}, "SKILL_SCRIPT_SELECTION_REQUIRED", ""},
      {{{"name", "demo"}, {"script_ref", "scripts/gone.py"}}, "SKILL_SCRIPT_NOT_FOUND",
       "SKILL_SCRIPT_NOT_FOUND: '@skillfs:demo/scripts/gone.py' resolved to missing bundled script '" +
           (user_ / "demo" / "scripts" / "gone.py").string() + "'"},
      {{{"name", "demo"}, {"script_ref", "scripts/dir.py"}}, "SKILL_SCRIPT_NOT_FOUND", "dir.py"},
      {{{"name", "ghost"}}, "", "SKILL_NOT_FOUND: ghost. Available: demo"},
  };
  for (const auto& f : failures) {
    json args = f.args;
    args["action"] = "run_script";
    auto out = run(args);
    ASSERT_FALSE(out) << args.dump();
    if (f.code.empty()) {
      EXPECT_EQ(out.error(), f.text);
      continue;
    }
    const json failure = json::parse(out.error());
    EXPECT_EQ(failure.value("error_code", ""), f.code) << out.error();
    EXPECT_NE(out.error().find(f.text), std::string::npos) << out.error();
    EXPECT_TRUE(failure.contains("skill_load_message")) << out.error();
  }
}

TEST_F(SkillsAuthoringTest, RestoreRefreshesTheSessionsAndBroadcastsOnlyOnSuccess) {
  // Snapshot names carry the second: the clock seam keeps each step in its own.
  ScopedFakeClock clock(SystemTime{std::chrono::seconds{1797505095}});
  int& broadcasts = broadcasts_;
  control_plane_broadcaster().set([this](const shell::App*) { ++broadcasts_; });
  const SkillManager manager = resolve_skill_roots();
  const fs::path skill_md = user_ / "demo" / "SKILL.md";
  const std::string first = testing::slurp(skill_md);

  auto empty = run({{"action", "restore"}, {"name", "demo"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "SKILL_HISTORY_EMPTY: no history snapshots for 'demo'");
  EXPECT_EQ(broadcasts, 0);

  const std::optional<std::string> id = snapshot_skill_history(manager, "demo", user_ / "demo", "update");
  ASSERT_TRUE(id);
  write_authoring_file(skill_md, "---\nname: demo\ndescription: second\n---\n");
  clock.advance(std::chrono::seconds{1});
  // Loaded nowhere: nothing to refresh.
  auto restored = run({{"action", "restore"}, {"name", "demo"}, {"snapshot_id", "   "}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, json({{"action", "restore"}, {"restored_from", *id}, {"skill", "demo"}, {"success", true},
                             {"session_refresh", {{"refreshed_sessions", 0}, {"status", "not_required"}}}}));
  EXPECT_EQ(testing::slurp(skill_md), first);
  EXPECT_EQ(broadcasts, 1);

  // Loaded here: this session forgets the cached content and the table holds the record.
  ASSERT_TRUE(load_skill(manager, &sessions, "s1", session, "demo"));
  ASSERT_TRUE(session.loaded_skill_records.contains("demo"));
  clock.advance(std::chrono::seconds{1});
  auto undone = run({{"action", "restore"}, {"name", "demo"}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["session_refresh"], json({{"refreshed_sessions", 1}, {"status", "refreshed"}}));
  EXPECT_TRUE((*undone)["restored_from"].get<std::string>().ends_with("__pre-restore"));
  EXPECT_NE(testing::slurp(skill_md), first) << (*undone)["restored_from"];
  EXPECT_FALSE(session.loaded_skill_records.contains("demo"));
  EXPECT_TRUE(session.loaded_skills.contains("demo"));
  EXPECT_FALSE(sessions.sessions.at("s1").loaded_skill_records.contains("demo"));

  auto unknown = run({{"action", "restore"}, {"name", "demo"}, {"snapshot_id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "SKILL_HISTORY_NOT_FOUND: no snapshot 'nope' for 'demo'");
  EXPECT_EQ(broadcasts, 2);
}

}  // namespace
}  // namespace halvet
