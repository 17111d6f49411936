// The skills tool's entry, list and load over a temporary skill tree: official, user,
// system and disabled skills, Python and Node scripts, references with a .pyc file and a
// link, the live session table and the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "tools/files/files_provenance.h"
#include "tools/skills/skills_load.h"
#include "tools/skills/skills_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A filesystem error in create_directories throws, while a failed write records a fatal gtest
// failure and returns from this helper only, so the caller carries on. ASSERT_TRUE needs a
// function that returns void; keeping it in this helper lets the fixture's constructor write files
// too.
void write_tool_skill_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// The description is built from the name, so "demo" gets "demo description". The default body is
// part of what LoadOfAUserSkill compares character by character, so changing either one also means
// changing kDemoLoadMessage.
std::string tool_skill_md(const std::string& name, const std::string& body = "# Body\n") {
  return "---\nname: " + name + "\ndescription: " + name + " description\n---\n" + body;
}

// The constructor builds the whole tree before each test, with five skills: demo, plain and off
// under the user root, offi and sys under the official one. Tests act through run, which enters by
// the tool's action parsing, or through load, which goes straight to the loader. Both work on
// runtime_ and table_, so effects on the session can be checked after either.
class SkillsToolTest : public testing::IsolatedHomeTest {
 protected:
  SkillsToolTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    user_ = home_.path() / "user-skills";
    // The official root is found under the home directory, while the user root is given by an
    // environment variable. The skills below must lie at exactly this path to count as official.
    official_ = home_.path() / "Documents" / "Halvet" / ".system_skills";
    home_.env("HALVET_USER_SKILLS_ROOT", user_.string());
    write_tool_skill_file(user_ / "demo" / "SKILL.md", tool_skill_md("demo"));
    write_tool_skill_file(user_ / "demo" / "scripts" / "build.py", "print(1)\n");
    write_tool_skill_file(user_ / "demo" / "scripts" / "render.js", "console.log(1)\n");
    write_tool_skill_file(user_ / "demo" / "references" / "guide.md", "guide\n");
    // Of the references written here, only guide.md and a/b.md are expected in a load result. The
    // .pyc file, the file below __pycache__ and the symbolic link are there to be left out.
    write_tool_skill_file(user_ / "demo" / "references" / "a" / "b.md", "b\n");
    write_tool_skill_file(user_ / "demo" / "references" / "x.pyc", "x");
    write_tool_skill_file(user_ / "demo" / "references" / "__pycache__" / "c.md", "c");
    fs::create_symlink(user_ / "demo" / "references" / "guide.md", user_ / "demo" / "references" / "link.md");
    write_tool_skill_file(user_ / "plain" / "SKILL.md", tool_skill_md("plain"));
    write_tool_skill_file(user_ / "off" / "SKILL.md", tool_skill_md("off"));
    // This state file is what disables off. The skill's own folder looks like any other, so list
    // still shows it with status "disabled" while load refuses it.
    write_tool_skill_file(user_ / ".state" / "skills_state.json",
        R"({"skills":{"off":{"disabled":true,"reason":null,"updated_at":"2026-01-01T00:00:00Z"}},"updated_at":"x"})");
    write_tool_skill_file(official_ / "offi" / "SKILL.md", tool_skill_md("offi"));
    write_tool_skill_file(official_ / "offi" / "skill.manifest.json", R"({"name":"offi","version":"1.0.0"})");
    // Each file holds its own relative name as content. The mix of an upper-case extension, a text
    // file and a subfolder shows which files the provenance records pick up: a.py, b.PY and
    // sub/d.py, but not c.txt.
    for (const char* file : {"a.py", "b.PY", "c.txt", "sub/d.py"}) write_tool_skill_file(official_ / "offi" / "scripts" / file, file);
    write_tool_skill_file(official_ / "sys" / "SKILL.md", tool_skill_md("sys"));
    // The visibility value "system" keeps sys out of list results and makes load refuse it by
    // name, although it is still counted among the scanned skills.
    write_tool_skill_file(official_ / "sys" / "skill.manifest.json", R"({"name":"sys","metadata":{"visibility":"system"}})");
    runtime_.session_id = "sess-1";
    runtime_.title = "My session";
    runtime_.folder = home_.path() / "sessions" / "sess-1";
    fs::create_directories(runtime_.folder);
    // The session handles are registered before the next line copies runtime_ into the table, so
    // both copies hold them. From then on the two are separate objects: a change to one does not
    // show in the other unless the code under test writes both.
    register_session_workspace_handles(runtime_);
    table_.sessions.emplace("sess-1", runtime_);
  }
  // The context holds pointers to the fixture's members and takes routes_ as it is at the time of
  // the call, so a test must set routes_ before it calls run or context.
  SkillsToolContext context() {
    return SkillsToolContext{.sessions = &table_, .session_id = "sess-1", .session_runtime = &runtime_,
                             .request_id = "req-1", .tool_call_id = "call-1", .routes = routes_};
  }
  // The tool's own routes with stand-ins for the actions that write or reach packages:
  // each answers the not-available text, so a call shows how far the entry let it go.
  static SkillsActionRoutes stand_in_routes() {
    // Handlers outside the list below keep their defaults. History and restore are not in it,
    // which is why restore can answer SKILL_HISTORY_EMPTY in the tests while enable gives the
    // not-available text.
    SkillsActionRoutes routes;
    for (SkillsActionHandler* h : {&routes.create, &routes.update, &routes.preview_install, &routes.install,
                                   &routes.enable, &routes.disable, &routes.remove, &routes.export_skill,
                                   &routes.repair}) {
      *h = {};
    }
    return routes;
  }
  Result<Json> run(const json& args) { return execute_skills_tool(args, context()); }
  // The roots are resolved anew on each call, so a test that changes the environment between loads
  // gets the new roots. This path skips the action and argument checks that run goes through.
  Result<Json> load(const std::string& name) {
    return load_skill(resolve_skill_roots(), &table_, "sess-1", runtime_, name);
  }

  fs::path user_, official_;
  // The live session that calls work on. Its table_ counterpart starts as a copy, and
  // EntryChecksInOrder changes only that counterpart's folder to make the location check fail.
  LiveSessionRuntime runtime_;
  SessionTable table_;
  const SkillsActionRoutes* routes_ = nullptr;  // null: the tool's own
};

// Runs in two passes over the same session: first with a folder that cannot be created, then with
// a usable one. An action that changes its answer between the passes has its folder check ahead of
// the check seen in the second pass.
TEST_F(SkillsToolTest, EntryChecksInOrder) {
  const SkillsActionRoutes stand_ins = stand_in_routes();
  routes_ = &stand_ins;
  // A session folder that cannot be made fails the working-location check with the
  // creation's own text, so the check's place in the order shows.
  const fs::path blocker = home_.path() / "blocker";
  // A regular file cannot have children, so creating blocker/sess-1 must fail. The temporary
  // stream closes at the end of this statement, so the file exists before the creation is tried.
  std::ofstream(blocker) << "a file, not a folder";
  // Only the table's copy gets the bad folder. runtime_.folder stays usable and is what the second
  // pass restores from.
  table_.sessions.at("sess-1").folder = blocker / "sess-1";
  // The same path is tried here directly to obtain the expected error, so the table below does not
  // depend on how the platform words it.
  const Status creation = create_dir_all(blocker / "sess-1");
  ASSERT_FALSE(creation);
  // The unknown-action text echoes the action exactly as given, before this tail. Actions are
  // neither trimmed nor case-folded: " list" gives two spaces after the colon, and "List" is
  // unknown.
  const std::string unknown_tail =
      ". Use 'list', 'load', 'read_resource', 'materialize_resource', 'run_script', 'export', 'create', 'update', "
      "'preview_install', 'repair_package', 'install', 'disable', 'enable', 'delete', 'history', or 'restore'";
  auto location = [&creation](const std::string&) { return creation.error(); };
  const std::string invalid_name = "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";
  // Each row carries one or more faults, and the expected text shows which check speaks first. The
  // timeout_sec row also lacks an action, yet the type error wins. Blank ids such as "  " count as
  // missing, and resource_id is checked before dest_ref. Enabling "Bad Name" reports the folder,
  // whereas exporting "Bad Name" reports the name, because export does not have the folder check
  // in front.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "missing field `action`"},
      {{{"timeout_sec", "x"}}, "invalid type: string \"x\", expected u64"},
      {{{"action", "List"}}, "Unknown action: List" + unknown_tail},
      {{{"action", " list"}}, "Unknown action:  list" + unknown_tail},
      {{{"action", ""}}, "Unknown action: " + unknown_tail},
      {{{"action", "load"}}, "Skill name required for load action"},
      {{{"action", "run_script"}}, "Skill name required for run_script action"},
      {{{"action", "export"}}, "Skill name required for export action"},
      {{{"action", "history"}}, "Skill name required for history action"},
      {{{"action", "export"}, {"name", "Bad Name"}}, invalid_name},
      {{{"action", "read_resource"}, {"resource_id", "  "}}, "resource_id required for read_resource action"},
      {{{"action", "materialize_resource"}}, "resource_id required for materialize_resource action"},
      {{{"action", "materialize_resource"}, {"resource_id", "demo:asset:a"}, {"dest_ref", " "}},
       "dest_ref required for materialize_resource action"},
      {{{"action", "repair_package"}}, "package_ref is required for repair_package"},
      // The six writing actions check the session folder before their name.
      {{{"action", "create"}}, location("Create user skill")},
      {{{"action", "update"}}, location("Update user skill")},
      {{{"action", "enable"}, {"name", "Bad Name"}}, location("Enable user skill")},
      {{{"action", "disable"}}, location("Disable user skill")},
      {{{"action", "delete"}}, location("Delete user skill")},
      {{{"action", "restore"}}, location("Restore user skill")},
      // The stood-in actions answer after their own checks.
      {{{"action", "history"}, {"name", "Bad Name"}}, invalid_name},
      {{{"action", "export"}, {"name", "demo"}}, "SKILLS_ACTION_NOT_AVAILABLE: export is not available yet"},
      {{{"action", "install"}}, "SKILLS_ACTION_NOT_AVAILABLE: install is not available yet"},
      {{{"action", "preview_install"}}, "SKILLS_ACTION_NOT_AVAILABLE: preview_install is not available yet"},
      {{{"action", "repair_package"}, {"package_ref", "@session/p.skill"}},
       "SKILLS_ACTION_NOT_AVAILABLE: repair_package is not available yet"},
  };
  // Stopping on an unexpected success matters, since the next line reads error(), which only a
  // failed result has. The dumped arguments identify the row in the output.
  for (const auto& c : cases) {
    auto out = run(c.args);
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error(), c.error) << c.args.dump();
  }

  // With the session folder ready, the name checks of create and update follow, then the
  // authoring owner's answer.
  table_.sessions.at("sess-1").folder = runtime_.folder;
  // Create and update now reach their name checks. Enable with "Bad Name" gets as far as its
  // emptied handler, so the entry does not judge the form of that name, whereas delete without a
  // name is still refused before its handler.
  const struct {
    json args;
    std::string error;
  } ready[] = {
      {{{"action", "create"}}, "Skill name required for create action"},
      {{{"action", "update"}, {"name", "UP"}}, invalid_name},
      {{{"action", "create"}, {"name", "new-one"}}, "SKILLS_ACTION_NOT_AVAILABLE: create is not available yet"},
      {{{"action", "update"}, {"name", "demo"}}, "SKILLS_ACTION_NOT_AVAILABLE: update is not available yet"},
      {{{"action", "restore"}, {"name", "demo"}}, "SKILL_HISTORY_EMPTY: no history snapshots for 'demo'"},
      {{{"action", "enable"}, {"name", "Bad Name"}}, "SKILLS_ACTION_NOT_AVAILABLE: enable is not available yet"},
      {{{"action", "delete"}}, "Skill name required for delete action"},
  };
  for (const auto& c : ready) {
    auto out = run(c.args);
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error(), c.error) << c.args.dump();
  }

  // A manager that cannot be built wins over an unknown action, not over a missing one.
  SkillsToolContext broken = context();
  // Only this copy of the context gets the failing opener; the later run call builds a fresh
  // context. Together the two expectations fix the order: parse the arguments, open the manager,
  // then look up the action.
  broken.open_manager = []() -> Result<SkillManager> { return fail("no roots"); };
  EXPECT_EQ(execute_skills_tool(json{{"action", "bogus"}}, broken).error(), "Failed to initialize SkillManager: no roots");
  EXPECT_EQ(execute_skills_tool(json::object(), broken).error(), "missing field `action`");

  // A handler receives the checked arguments and the normalisation notes.
  SkillsActionRoutes routes;
  // Dereferencing the name is fine here because the entry refuses an export without one before it
  // calls the handler.
  routes.export_skill = [](const SkillsActionCall& call) -> Result<Json> {
    return Json{{"name", *call.args.name}, {"notes", call.notes}, {"scanned", call.scanned.size()}};
  };
  routes_ = &routes;
  // The files argument is a string holding a JSON array, not an array, and that is what produces
  // the normalisation note. The count of 5 covers demo, plain, off, offi and sys, so disabled and
  // system skills are scanned too.
  auto exported = run({{"action", "export"}, {"name", "demo"}, {"files", "[]"}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, json::parse(R"({"name":"demo","notes":["INPUT_FILES_JSON_STRING_NORMALIZED"],"scanned":5})"));
}

// Each snapshot is a folder whose name serves as its id; the loose file beside them is skipped. A
// skill without snapshots, or one that does not exist at all, still gets a successful answer with
// an empty array, unlike restore, which fails when there is no snapshot.
TEST_F(SkillsToolTest, HistoryListsSnapshotsNewestFirst) {
  write_tool_skill_file(user_ / ".history" / "demo" / "20260101000000__update" / "SKILL.md", "a");
  write_tool_skill_file(user_ / ".history" / "demo" / "20260102000000__pre-restore" / "SKILL.md", "b");
  write_tool_skill_file(user_ / ".history" / "demo" / "stray.txt", "not a snapshot");
  const struct {
    std::string name;
    json result;
  } cases[] = {
      {"demo", json::parse(R"({"action":"history","skill":"demo","success":true,
                              "snapshots":[{"id":"20260102000000__pre-restore"},{"id":"20260101000000__update"}]})")},
      {"plain", json::parse(R"({"action":"history","skill":"plain","success":true,"snapshots":[]})")},
      {"no-such-skill", json::parse(R"({"action":"history","skill":"no-such-skill","success":true,"snapshots":[]})")},
  };
  for (const auto& c : cases) {
    auto out = run({{"action", "history"}, {"name", c.name}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.result) << c.name;
  }
}

TEST_F(SkillsToolTest, ListShowsVisibleSkills) {
  // Without front matter the skill is listed under its folder name with a fallback description and
  // an empty author. Listing does not apply the loader's name rule, under which an upper-case
  // letter is refused.
  write_tool_skill_file(user_ / "Zed" / "SKILL.md", "no front matter");
  write_tool_skill_file(user_ / "broken" / "SKILL.md", tool_skill_md("broken"));
  // This manifest is not valid JSON. The skill must still be listed, with its description taken
  // from SKILL.md.
  write_tool_skill_file(user_ / "broken" / "skill.manifest.json", "{oops");
  write_tool_skill_file(user_ / "offi" / "SKILL.md", tool_skill_md("offi"));  // shadowed by the official skill
  write_tool_skill_file(user_ / "sys" / "SKILL.md", tool_skill_md("sys"));    // shadowed by a system skill: no conflict shown
  // Only runtime_ is changed, not the table's copy, so the loaded flag checked below has to come
  // from the session runtime in the context.
  runtime_.loaded_skills.insert("plain");
  auto listed = run({{"action", "list"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const json& s : (*listed)["skills"]) names.push_back(s["name"]);
  // The order is by byte value, which puts the capital in Zed before the lower-case names. The
  // indexes used below rely on it: 0 is Zed, 1 broken, 2 demo, 3 off, 4 offi, 5 plain.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "broken", "demo", "off", "offi", "plain"}));
  // Of the six shown, off is disabled, leaving 5 active, and offi is official, leaving 5 from the
  // user. The shadowed user copies of offi and sys add nothing to the counts.
  EXPECT_EQ((*listed)["summary"], json::parse(R"({"active_count":5,"disabled_count":1,"official_count":1,"total":6,"user_count":5})"));
  EXPECT_EQ((*listed)["conflicts"].dump(),
            R"([{"name":"offi","reason":"OFFICIAL_NAME_RESERVED","shadowed_source":"user","winner_source":"official"}])");
  const json& zed = (*listed)["skills"][0];
  EXPECT_EQ(zed["description"], "No description available");
  EXPECT_EQ(zed["author"], "");
  EXPECT_EQ((*listed)["skills"][1]["description"], "broken description");
  const json& off = (*listed)["skills"][3];
  EXPECT_EQ(off["status"], "disabled");
  EXPECT_EQ(off["source"], "user");
  EXPECT_EQ((*listed)["skills"][4]["source"], "official");
  EXPECT_EQ((*listed)["skills"][5]["loaded"], true);
  EXPECT_EQ((*listed)["skills"][2]["loaded"], false);
  for (const json& s : (*listed)["skills"]) {
    EXPECT_EQ(s["visibility"], "public");
    // None of these skills sets a context_policy, so 8 is the default.
    // ThePolicyIsReportedNotApplied covers a skill that sets its own value.
    EXPECT_EQ(s["context_policy"]["retrieval_topk"], 8);
  }
}

// The user root points at a folder that is never created, and the new home has no official skills
// either. Missing roots must give empty arrays and zero counts, not an error or null; comparing
// the dumped text makes that exact.
TEST(SkillsToolList, NoSkills) {
  testing::IsolatedHome home;
  home.env("HALVET_USER_SKILLS_ROOT", (home.path() / "empty").string());
  LiveSessionRuntime runtime;
  runtime.folder = home.path() / "s";
  const Json listed = list_skills_for_tool(resolve_skill_roots(), {}, runtime);
  EXPECT_EQ(listed.dump(),
            R"({"conflicts":[],"skills":[],"summary":{"active_count":0,"disabled_count":0,"official_count":0,"total":0,"user_count":0}})");
}

TEST_F(SkillsToolTest, LoadRefusals) {
  const std::string invalid = "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";
  // One character is too short and 65 are too long. Names are not trimmed, so " demo" fails, and
  // an empty name is reported as invalid, whereas a missing one is reported as required. The list
  // of available skills for ghost includes the disabled off but leaves out sys, so a system skill
  // is not revealed there.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"a", invalid},
      {std::string(65, 'a'), invalid},
      {"Demo", invalid},
      {" demo", invalid},
      {"", invalid},
      {"ghost", "SKILL_NOT_FOUND: ghost. Available: demo, off, offi, plain"},
      {"sys", "SKILL_SYSTEM_CAPABILITY: 'sys' is a system capability and is not user-visible"},
      {"off", "SKILL_DISABLED: 'off'. Use skills action='enable' to reactivate."},
  };
  for (const auto& c : cases) {
    auto out = run({{"action", "load"}, {"name", c.name}});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  // A refused load must leave no mark on the session, whichever check refused it.
  EXPECT_TRUE(runtime_.loaded_skills.empty());
  // Reaching the not-found answer proves that an underscore, a hyphen and a digit all pass the
  // name check.
  EXPECT_TRUE(load("my_skill-2").error().starts_with("SKILL_NOT_FOUND: my_skill-2."));

  // A second isolated home takes over the environment, and load resolves its roots from there, so
  // the fixture's skills are out of sight. With only a system skill present, the list of available
  // names is empty and the message ends right after the colon and space.
  testing::IsolatedHome only_system;
  only_system.env("HALVET_USER_SKILLS_ROOT", (only_system.path() / "none").string());
  write_tool_skill_file(only_system.path() / "Documents" / "Halvet" / ".system_skills" / "sys" / "SKILL.md", tool_skill_md("sys"));
  write_tool_skill_file(only_system.path() / "Documents" / "Halvet" / ".system_skills" / "sys" / "skill.manifest.json",
      R"({"metadata":{"visibility":"system"}})");
  EXPECT_EQ(load("ghost").error(), "SKILL_NOT_FOUND: ghost. Available: ");
}

// The load message of the user skill, typed from the load action's template.
constexpr std::string_view kDemoLoadMessage =
    "---\nname: demo\ndescription: demo description\n---\n# Body\n"
    "\n\n---\n\n## Session Context (Auto-Injected)\n\n**Skill Metadata:**\n- Name: `demo`\n- Source: `user`\n"
    "- Python execution rule: Allowed. Use `python` tool for local scripts in this user skill.\n\n"
    "- This load result already includes the full `SKILL.md`; do not re-read `SKILL.md` with `files`.\n"
    "- This load result does not establish a long-lived current skill; use named handles and resource ids.\n"
    "**Current Session:**\n- Session ID: `sess-1`\n- Session Name: `My session`\n- Session root handle: `@session`\n\n"
    "**Your Skill Workspace:**\n- Workspace handle: `@skillws:demo`\n"
    "- Use `@skillws:demo/...` for writable files that belong to this skill workspace\n"
    "- Use `@session/...` for general session files shared across the whole session\n"
    "- Example: `{\"action\":\"write\",\"path_ref\":\"@skillws:demo/01_input/claims.json\",\"content\":\"...\"}`\n"
    "\n**Skill Source & Script Execution:**\n"
    "- Read bundled source files via `@skillfs:demo/scripts/...`.\n"
    "- Bundled catalog scripts should use `skills` action='run_script', `name`, and `script_id`. Use `script_id` "
    "from the `scripts` list as the primary selector; use `script_ref` only when `script_id` is unavailable and the "
    "exact scripts/... handle is already known.\n"
    "- Use `python.run` only for session scripts, writable copies, or direct Python execution outside this bundled "
    "script catalog.\n"
    "- For `run_script` args, use only argv/subcommands documented by the selected script; run separate CLI setup "
    "commands with the appropriate tool instead of inventing script subcommands.\n"
    "- Keep `cwd_ref`, generated files, and writable copies under `@skillws:demo/...`.\n"
    "- Do not call `exec` with `@skillfs:demo/scripts/...` inside args; exec args are raw child-process argv and do "
    "not resolve handles.\n"
    "\n**Reference Documents:**\n- Reference files are addressed under: `@skillfs:demo/references/...`\n"
    "- Read bundled resources with `skills` action='read_resource' and the `resource_id` from the `resources` list\n"
    "- Example: `{\"action\": \"read_resource\", \"resource_id\": \"demo:reference:us-102.md\"}`\n"
    "\n"
    "\n\n**Available Reference Documents:**\n\n- `references/a/b.md`\n- `references/guide.md`\n"
    "\nRead these using `skills` action='read_resource' with the `resource_id` from the `resources` list. Resource "
    "reads are addressed by skill name and resource id.\n"
    "\n\n**Cross-Skill Integration:**\n- Other skills in this session: `none`\n"
    "- `@skill:<name>` is a mention token, not a file handle. Use `@skillfs:demo/...` for this loaded skill source "
    "and `@skillws:demo/...` for this skill workspace.\n"
    "- Do not use `../` traversal in handle suffixes; reuse `@tool:*` handles from previous tool results when "
    "chaining outputs\n\n---\n";

// Checks the complete result of a first load, then what the load left behind: the session's sets
// and handles, the workspace folder, the table, the script records and the saved session file.
TEST_F(SkillsToolTest, LoadOfAUserSkill) {
  auto out = run({{"action", "load"}, {"name", "demo"}});
  ASSERT_TRUE(out) << out.error();
  const Json& r = *out;
  EXPECT_EQ(r["content"].get<std::string>(), kDemoLoadMessage);
  EXPECT_EQ(r["already_loaded"], false);
  EXPECT_EQ(r["message"], "Skill \"demo\" is loaded. Use @skillfs:demo for source files and @skillws:demo for this skill workspace.");
  EXPECT_EQ(r["source"], "user");
  EXPECT_EQ(r["skill"], "demo");
  EXPECT_EQ(r["success"], true);
  // demo has no skill.manifest.json, so the field is present but null. The official skill in the
  // next test shows the filled case.
  EXPECT_TRUE(r["skill_manifest"].is_null());
  EXPECT_EQ(r["handles"], json::parse(R"({"named_root":"@skillfs:demo","named_source_root":"@skillfs:demo",
      "session_root":"@session","source_root":"@skillfs:demo","workspace_root":"@skillws:demo"})"));
  EXPECT_EQ(r["execution"]["run_script_action"],
            json::parse(R"({"action":"run_script","cwd_ref":"@skillws:demo","name":"demo","script_id":"<script_id from scripts list>"})"));
  EXPECT_EQ(r["references"], json::parse(R"([
      {"name":"references/a/b.md","path_ref":"@skillfs:demo/references/a/b.md",
       "read_action":{"action":"read_resource","resource_id":"demo:reference:a/b.md"}},
      {"name":"references/guide.md","path_ref":"@skillfs:demo/references/guide.md",
       "read_action":{"action":"read_resource","resource_id":"demo:reference:guide.md"}}])"));
  // The size is asserted first because the lines below index into the array.
  ASSERT_EQ(r["scripts"].size(), 2u);
  EXPECT_EQ(r["scripts"][0]["name"], "scripts/build.py");
  EXPECT_EQ(r["scripts"][0]["runner"], "python");
  // The script id drops the folder and the extension, so scripts/build.py becomes "build", while
  // script_ref keeps the full path below the source handle.
  EXPECT_EQ(r["scripts"][0]["run_action"], json::parse(R"({"action":"run_script","cwd_ref":"@skillws:demo","name":"demo",
      "script_id":"build","script_ref":"@skillfs:demo/scripts/build.py"})"));
  EXPECT_EQ(r["scripts"][1]["runner"], "node");
  std::vector<std::string> resources;
  for (const json& d : r["resources"]) resources.push_back(d["resource_id"]);
  // An id joins the skill, the kind and the path below that kind's folder: references/a/b.md
  // becomes demo:reference:a/b.md. SKILL.md comes first, then references, then scripts.
  EXPECT_EQ(resources, (std::vector<std::string>{"demo:skill_md:SKILL.md", "demo:reference:a/b.md",
                                                 "demo:reference:guide.md", "demo:script:build.py",
                                                 "demo:script:render.js"}));
  EXPECT_EQ(r["context_policy"]["evidence_mode"], "balanced");

  // The session: loaded, its workspace and both handles, the table's copy, the provenance.
  EXPECT_TRUE(runtime_.loaded_skills.contains("demo"));
  EXPECT_TRUE(fs::is_directory(runtime_.folder / "demo"));
  // The source handle is read-only and outlives the turn, so later calls can still read the
  // skill's files; writing goes through the separate workspace handle. Using at() makes a missing
  // handle throw and fail the test.
  const PathHandleEntry& source = runtime_.path_handles.at("@skillfs:demo");
  EXPECT_EQ(source.resolved_path, user_ / "demo");
  EXPECT_EQ(source.kind, PathHandleKind::skill);
  EXPECT_TRUE(source.readable && !source.writable && !source.expires_with_turn);
  EXPECT_TRUE(runtime_.path_handles.at("@skillws:demo").writable);
  // The load has to update the table's separate copy as well as the runtime passed in; otherwise
  // the two would disagree about which skills are loaded.
  EXPECT_TRUE(table_.sessions.at("sess-1").loaded_skills.contains("demo"));
  auto build = lookup_script_provenance(runtime_, (user_ / "demo" / "scripts" / "build.py").string());
  ASSERT_TRUE(build);
  // Scripts from the user root are recorded with an untrusted origin, in contrast to the official
  // skill's scripts in the next test.
  EXPECT_EQ(build->kind, ScriptProvenanceKind::user_managed_skill_source);
  EXPECT_TRUE(build->has_untrusted_origin);
  EXPECT_TRUE(fs::exists(runtime_.folder / "session.runtime.json"));
  EXPECT_EQ(testing::lines_with(home_.log_text(), "[skill] Created workspace for 'demo'").size(), 1u);
}

// The order of loads matters: plain, then offi, then plain again. Each message names the other
// skills loaded so far and not its own, so the first says none, the second says plain and the
// third says offi.
TEST_F(SkillsToolTest, ShortFormsOtherSkillsAndOfficialLabel) {
  auto plain = load("plain");
  ASSERT_TRUE(plain) << plain.error();
  const std::string content = (*plain)["content"];
  EXPECT_NE(content.find("**Skill Source & Script Execution:**\n- This skill does not expose bundled scripts under "
                         "`scripts/` right now.\n\n**Reference Documents:**"),
            std::string::npos);
  EXPECT_NE(content.find("plain:reference:us-102.md\"}`\n\n\n\n**Cross-Skill Integration:**"), std::string::npos)
      << "an empty reference block keeps the resource guidance";
  EXPECT_NE(content.find("Other skills in this session: `none`"), std::string::npos);
  EXPECT_TRUE((*plain)["scripts"].empty());
  EXPECT_EQ((*plain)["execution"]["run_script_action"]["script_id"], "<script_id from scripts list>");

  auto official = load("offi");
  ASSERT_TRUE(official) << official.error();
  const std::string official_content = (*official)["content"];
  EXPECT_NE(official_content.find("Other skills in this session: `plain`"), std::string::npos);
  EXPECT_NE(official_content.find("- Source: `official`\n- Python execution rule: Allowed with runtime checks. If "
                                  "Python is missing, run `python` action='ensure' first.\n"),
            std::string::npos);
  EXPECT_EQ((*official)["skill_manifest"]["name"], "offi");

  auto again = load("plain");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["content"].get<std::string>().find("Other skills in this session: `offi`"), std::string::npos);

  // The official skill's Python scripts, any letter case, below scripts/ and nothing else.
  std::vector<std::string> recorded;
  // plain has no scripts, so every record here comes from offi, and the loop can expect the
  // official kind for each.
  for (const auto& [path, record] : runtime_.script_provenance) {
    EXPECT_EQ(record.kind, ScriptProvenanceKind::official_skill_source) << path;
    EXPECT_FALSE(record.has_untrusted_origin);
    // Only the file name is kept, so sub/d.py appears as d.py. Sorting afterwards makes the
    // comparison independent of the container's order.
    recorded.push_back(fs::path(path).filename().string());
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"a.py", "b.PY", "d.py"}));

  // Loading it again rebuilds the records: a changed file gets a new hash, a deleted one goes.
  const std::string a_path = (official_ / "offi" / "scripts" / "a.py").string();
  // The hash is copied into a string of its own, because the reload below replaces the record it
  // came from.
  const std::string old_hash = lookup_script_provenance(runtime_, a_path)->content_sha256;
  write_tool_skill_file(official_ / "offi" / "scripts" / "a.py", "changed");
  fs::remove(official_ / "offi" / "scripts" / "sub" / "d.py");
  ASSERT_TRUE(load("offi"));
  EXPECT_NE(lookup_script_provenance(runtime_, a_path)->content_sha256, old_hash);
  EXPECT_FALSE(lookup_script_provenance(runtime_, (official_ / "offi" / "scripts" / "sub" / "d.py").string()));
}

// For a user skill, a record that already exists wins over the one a load would make. This is the
// opposite of official skills, whose records are rebuilt on each load.
TEST_F(SkillsToolTest, UserScriptRecordsAreKept) {
  const fs::path build = user_ / "demo" / "scripts" / "build.py";
  ASSERT_TRUE(record_script_provenance(runtime_, build, ScriptProvenanceKind::agent_authored, std::nullopt,
                                       std::nullopt, false));
  ASSERT_TRUE(load("demo"));
  EXPECT_EQ(lookup_script_provenance(runtime_, build.string())->kind, ScriptProvenanceKind::agent_authored);

  LiveSessionRuntime fresh = runtime_;
  fresh.script_provenance.clear();
  // fresh is a copy that shares the session folder with runtime_, and the load above already saved
  // a session file there. Removing it lets the last check tell whether the next call writes one.
  fs::remove(fresh.folder / "session.runtime.json");
  SkillRecord no_scripts{.name = "plain", .dir = user_ / "plain", .user = true};
  ASSERT_TRUE(record_skill_scripts(fresh, no_scripts));
  EXPECT_FALSE(fs::exists(fresh.folder / "session.runtime.json")) << "nothing recorded, nothing saved";
}

TEST_F(SkillsToolTest, HubScriptsAreRecordedAsUserManaged) {
  // A hub skill lists as official, but its scripts come from someone else's package.
  const fs::path hub_dir = home_.path() / "hub" / "hubby";
  write_tool_skill_file(hub_dir / "scripts" / "run.py", "print(1)\n");
  // Both flags are set on a hand-made record, with a folder outside both skill roots, so the
  // result shows that hub takes precedence over official when the kind of a script is chosen.
  const SkillRecord hub{.name = "hubby", .dir = hub_dir, .official = true, .hub = true};
  ASSERT_TRUE(record_skill_scripts(runtime_, hub));
  auto run = lookup_script_provenance(runtime_, (hub_dir / "scripts" / "run.py").string());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->kind, ScriptProvenanceKind::user_managed_skill_source);
  EXPECT_TRUE(run->has_untrusted_origin);
}

// The cached text is reused as long as the file's modification time is unchanged. The test moves
// content and time independently to show that the time alone decides.
TEST_F(SkillsToolTest, SecondLoadUsesTheCachedSkillMd) {
  ASSERT_TRUE(load("demo"));
  const fs::path md = user_ / "demo" / "SKILL.md";
  const auto written = fs::last_write_time(md);
  write_tool_skill_file(md, tool_skill_md("demo", "# Changed\n"));
  // Putting the old time back makes the rewritten file look untouched, so a load that returned the
  // new body would show that the file had been read again.
  fs::last_write_time(md, written);
  // The count is taken after the first load, so any further workspace line from the second load
  // would show as a difference.
  const std::size_t lines_before = testing::lines_with(home_.log_text(), "[skill] Created workspace").size();

  auto second = load("demo");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["already_loaded"], true);
  EXPECT_NE((*second)["message"].get<std::string>().find("already loaded"), std::string::npos);
  EXPECT_TRUE((*second)["content"].get<std::string>().starts_with(tool_skill_md("demo")))
      << "same modification time: the cached text, the file not read";
  EXPECT_EQ(testing::lines_with(home_.log_text(), "[skill] Created workspace").size(), lines_before);

  // Nothing but the time changes here, and that is enough for the next load to read the file and
  // replace the cached text. Five seconds is wide enough to show even on file systems with coarse
  // timestamps.
  fs::last_write_time(md, written + std::chrono::seconds(5));
  auto touched = load("demo");
  ASSERT_TRUE(touched);
  EXPECT_TRUE((*touched)["content"].get<std::string>().starts_with(tool_skill_md("demo", "# Changed\n")));
  EXPECT_EQ(runtime_.loaded_skill_records.at("demo").skill_md_text, tool_skill_md("demo", "# Changed\n"));
}

TEST_F(SkillsToolTest, FailedStepsAfterTheCacheStayDone) {
  // A file where the workspace folder should be: the cache entry stays, nothing is loaded.
  write_tool_skill_file(runtime_.folder / "demo", "in the way");
  auto out = load("demo");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Failed to create skill workspace: ")) << out.error();
  EXPECT_TRUE(runtime_.loaded_skill_records.contains("demo"));
  EXPECT_FALSE(runtime_.loaded_skills.contains("demo"));
}

TEST_F(SkillsToolTest, ThePolicyIsReportedNotApplied) {
  // The mode is written with spaces and capitals to show that it is trimmed and lower-cased, so "
  // STRICT " is reported as "strict". The session's active policy must stay at the default even
  // though the result reports the skill's own.
  write_tool_skill_file(user_ / "policy" / "SKILL.md",
      "---\nname: policy\ndescription: p\ncontext_policy:\n  evidence_mode: \" STRICT \"\n  retrieval_topk: 3\n---\n");
  auto out = load("policy");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["context_policy"]["evidence_mode"], "strict");
  EXPECT_EQ((*out)["context_policy"]["retrieval_topk"], 3);
  EXPECT_EQ(runtime_.active_context_policy, default_context_policy());
}

TEST(SkillsToolHelpers, SourceHandleAndOtherNames) {
  LiveSessionRuntime runtime;
  // The name is trimmed before it becomes part of the handle, so the padding does not end up in
  // the key.
  register_skill_source_handle(runtime, "  demo ", "/skills/demo");
  ASSERT_TRUE(runtime.path_handles.contains("@skillfs:demo"));
  EXPECT_EQ(other_loaded_skill_names({"alpha", "beta", "gamma"}, "beta"), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_TRUE(other_loaded_skill_names({}, "beta").empty());
}

TEST(SkillsToolHelpers, RunScriptOutcomesCarryTheLoad) {
  // The "other" field is there to be dropped: only the message, renamed to skill_load_message, and
  // the handles are carried into the script's outcome.
  const Json load_result{{"message", "loaded"}, {"handles", {{"workspace_root", "@skillws:demo"}}}, {"other", 1}};
  auto ok_value = merge_run_script_outcome(Json{{"success", true}}, load_result);
  ASSERT_TRUE(ok_value);
  EXPECT_EQ(*ok_value, json::parse(R"({"handles":{"workspace_root":"@skillws:demo"},"skill_load_message":"loaded","success":true})"));
  // A success value that is not an object has nowhere to hold extra fields, so it passes through
  // unchanged.
  EXPECT_EQ(*merge_run_script_outcome(Json("plain"), load_result), "plain");

  // The error text decides the form. Text that is not JSON, such as boom, is wrapped in a full
  // failure object. A JSON object keeps its own fields and gains the two from the load. Valid JSON
  // that is not an object, such as 5 or a quoted string, is returned as it was.
  const struct {
    std::string error;
    std::string merged;
  } failures[] = {
      {"boom", R"({"action":"run_script","error":"boom","handles":{"workspace_root":"@skillws:demo"},)"
               R"("skill_load_message":"loaded","status":"failed","success":false,"tool_action":"run_script"})"},
      {R"({"error_code":"X"})", R"({"error_code":"X","handles":{"workspace_root":"@skillws:demo"},"skill_load_message":"loaded"})"},
      {"5", "5"},
      {R"("text")", R"("text")"},
  };
  for (const auto& f : failures) {
    // A merged failure must remain a failure; the load details travel inside its error string, not
    // as a success value.
    auto merged = merge_run_script_outcome(fail(f.error), load_result);
    ASSERT_FALSE(merged) << f.error;
    EXPECT_EQ(merged.error(), f.merged) << f.error;
  }
}

// The dispatcher's route: a model call named skills reaches the entry.
TEST_F(SkillsToolTest, TheDispatcherRoutesSkillsCalls) {
  // The request stores only a pointer to this set, so it has to live until the call returns.
  const std::set<std::string> enabled{"skills"};
  ToolDispatchRequest request;
  request.session_id = "sess-1";
  request.session_runtime = &runtime_;
  request.enabled_tools = &enabled;
  request.request_id = "req-1";
  // The tool is chosen by this name and must also be in the enabled set. Getting demo back as the
  // skill shows that the arguments arrived at the load action intact.
  request.tool_call = LlmToolCall{.id = "call-1", .name = "skills", .arguments = Json{{"action", "load"}, {"name", "demo"}}};
  auto out = execute_tool_call(request);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["skill"], "demo");
}

}  // namespace
}  // namespace halvet
