// The skills tool's create and update after their draft: preflight, approval, write and the
// later phases, over real roots with a scripted approval gate and a runtime sync double.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skills/skill_history.h"
#include "skills/skill_store.h"
#include "tools/skills/authoring_fixture.h"
#include "tools/skills/skill_create_update.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs whole create and update calls against real skill folders and checks the four traces they
// leave: the result JSON, the progress items, the files on disk and the session's script
// provenance. A test sets the approval answer, notes_ and sync_answer_ first, then calls run(),
// which builds the context and request and hands them to run_skill_create or run_skill_update. The
// recorded items_, asked_, synced_ and broadcasts_ add up over several runs in one test, so a loop
// that checks them per case has to clear them itself.
class SkillCreateUpdateTest : public testing::SkillAuthoringTest {
 protected:
  // Two official skills cover both sides of the visibility check: pdf can be forked, while core
  // carries the system visibility and is refused by name. Tests that expect a fork or a refusal
  // depend on these two names.
  SkillCreateUpdateTest() {
    put_official("pdf", {{"skill.manifest.json", R"({"name": "pdf", "halvet": {"x": 1}})"}});
    put_official("core", {{"skill.manifest.json", R"({"metadata": {"visibility": "system"}})"}});
  }

  // Runs one create or update as the skills tool hands it over; `sync` answers the runtime
  // sync (recording each request).
  Result<Json> run(const std::string& action, SkillsArgs args, SkillMutationContent content = {}) {
    // The arguments are a copy, so setting the action here does not reach the caller. It has to
    // happen before tool_call is built, so that the call and the request name the same action.
    args.action = action;
    SkillsToolContext context;
    context.sessions = &sessions_;
    context.session_id = "s1";
    context.session_runtime = &live_;
    context.request_id = "req-1";
    context.tool_call_id = "c7";
    context.step = 2;
    // The roots are scanned anew on each run, so a skill put on disk just before the call, or
    // created by an earlier run in the same test, is in the map.
    const std::map<std::string, SkillRecord> scanned = scan_skills(manager_);
    const Json normalized = Json::object();
    const SkillsActionCall tool_call{context, manager_, scanned, args, normalized, notes_, {}};
    // A create carries only from_official and an update only fork_name; the other one is dropped
    // even when the arguments hold it. Names are trimmed and a blank one counts as absent, so "
    // pdf " arrives as "pdf". The draft is described but its folder is not made here.
    const SkillAuthoringRequest request{
        .call = tool_call,
        .action = action,
        .python_template = action == "create" && wants_python_template(args.template_name),
        .from_official = action == "create" ? non_empty_trimmed(args.from_official) : std::nullopt,
        .fork_name = action == "create" ? std::nullopt : non_empty_trimmed(args.fork_name),
        .change_scope = sorted_unique_strings(args.change_scope),
        .content = std::move(content),
        .draft = SkillMutationDraft{.draft_ref = "draft-1",
                                    .draft_dir = session_folder_ / "skill-drafts" / "d",
                                    .attempt_id = "c7",
                                    .mutation_key = "key-1",
                                    .planned_paths = {}}};
    // The answer is read when the sync is called, not when the lambda is built, so a test may
    // change sync_answer_ between runs. The name is recorded even when the answer is a failure.
    const SkillRuntimeSync sync = [this](const SkillRuntimeSyncRequest& r, std::stop_token) {
      synced_.push_back(r.skill_name);
      return sync_answer_;
    };
    return action == "update" ? run_skill_update(request, call(), sync) : run_skill_create(request, call(), sync);
  }
  static SkillsArgs named(const std::string& name) {
    SkillsArgs args;
    args.name = name;
    return args;
  }
  // The parse result is dereferenced unchecked, so the text has to be a manifest that
  // deserializes.
  static SkillMutationContent with_manifest(const std::string& text) {
    SkillMutationContent content;
    content.skill_manifest = *SkillManifestDocument::deserialize(text);
    return content;
  }
  std::vector<std::string> warnings_of(const Json& result) const {
    return result.at("warnings").get<std::vector<std::string>>();
  }

  // Handed to the tool call as its notes; they come back in the warnings of a successful result.
  std::vector<std::string> notes_;
  std::vector<std::string> synced_;
  // The default is a success without a value, which the result shows as a null runtime_sync and no
  // warning.
  Result<std::optional<Json>> sync_answer_ = std::optional<Json>();
};

// The phases of a create that writes SKILL.md and scripts/main.py and asks for no runtime sync,
// which is why the list ends with validation. A create that does sync adds a runtime_sync pair
// after these.
const std::vector<std::string> kCreateWritePhases = {
    "awaiting_approval:executing", "awaiting_approval:completed", "prepare_write:completed", "writing:executing",
    "writing:executing",           "writing:completed",           "validating:executing",    "validating:completed"};

// The padded, capitalized " Python " still selects the template, so the word is matched without
// regard to outer blanks or case. The result must report a plain user skill: active, not forked
// and with no manifest.
TEST_F(SkillCreateUpdateTest, CreateWithThePythonTemplate) {
  SkillsArgs args = named("report-kit");
  args.template_name = " Python ";
  args.description = "Builds reports";
  // Given in reverse order on purpose: the warnings are expected back as a, b, which shows they
  // are sorted and not just passed on.
  notes_ = {"note: b", "note: a"};
  Result<Json> result = run("create", args);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(phases(), kCreateWritePhases);
  // Each item has to carry the same identifying arguments, the approval items included, so that a
  // reader can tie any one of them to this mutation.
  for (const json& item : items_) {
    EXPECT_EQ(item["args"]["action"], "create");
    EXPECT_EQ(item["args"]["source_mode"], "scratch");
    EXPECT_EQ(item["args"]["mutation_key"], "key-1");
    EXPECT_EQ(item["args"]["attempt_seq"], 1);
  }
  const Json& r = *result;
  EXPECT_EQ(r["template"], "python");
  EXPECT_EQ(r["action"], "create");
  EXPECT_EQ(r["skill"], "report-kit");
  EXPECT_EQ(r["effective_skill"], "report-kit");
  EXPECT_EQ(r["forked"], false);
  EXPECT_EQ(r["forked_from"], nullptr);
  EXPECT_EQ(r["status"], "active");
  EXPECT_EQ(r["source"], "user");
  EXPECT_EQ(r["skill_manifest"], nullptr);
  EXPECT_EQ(r["runtime_sync"], nullptr);
  EXPECT_EQ(r["auto_loaded"], false);
  EXPECT_EQ(r["draft_ref"], "draft-1");
  EXPECT_EQ(r["changed_paths"], json({"SKILL.md", "scripts/main.py"}));
  EXPECT_EQ(warnings_of(r), (std::vector<std::string>{"note: a", "note: b"}));
  EXPECT_EQ(r["structure_validation"]["pass"], true);
  EXPECT_NE(r["authoring_guidance"].get<std::string>().find("# Script Best Practices"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(user_skill("report-kit") / "scripts" / "main.py"));
  // Neither a manifest nor extra files were given, so this create never asks for a sync and
  // runtime_sync stays null in the result.
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(broadcasts_, 1);
  // The written script is recorded as the agent's.
  ASSERT_EQ(live_.script_provenance.size(), 1u);
  EXPECT_EQ(live_.script_provenance.begin()->second.kind, ScriptProvenanceKind::agent_authored);
  ASSERT_EQ(asked_.size(), 1u);
  // The key joins the tool call id, the tool and the action: "c7" from run(), then "skills", then
  // "create". An update of the same call gets a different key.
  EXPECT_EQ(asked_[0].approval_key, "c7::skills::create");
}

// Provenance is saved after the files are written and validated. A failed save therefore fails the
// call but does not take the skill back: main.py stays on disk and the last phase is a completed
// validation.
TEST_F(SkillCreateUpdateTest, AnUnsavedProvenanceFailsTheCallAndKeepsTheSkill) {
  // A folder where the session's runtime file belongs: its save fails.
  fs::create_directories(session_folder_ / "session.runtime.json");
  SkillsArgs args = named("saved-not");
  // The python template is needed here because it writes a script, and a script is what gives the
  // call provenance to save.
  args.template_name = "python";
  Result<Json> result = run("create", args);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(fs::is_regular_file(user_skill("saved-not") / "scripts" / "main.py"));
  EXPECT_EQ(phases().back(), "validating:completed");
  // The broadcast comes after the provenance save, so a call that fails there announces nothing.
  EXPECT_EQ(broadcasts_, 0);
}

// An empty word and an absent one both fall back to basic, as do the two named words. None of them
// may leave a scripts/main.py behind.
TEST_F(SkillCreateUpdateTest, TemplateWordsOtherThanPythonAreBasic) {
  int n = 0;
  for (const std::optional<std::string>& word :
       {std::optional<std::string>("scratch"), std::optional<std::string>("basic"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    // Each round needs its own name, basic-1 to basic-4, because the skills of earlier rounds stay
    // on disk.
    SkillsArgs args = named("basic-" + std::to_string(++n));
    args.template_name = word;
    Result<Json> result = run("create", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["template"], "basic");
    EXPECT_FALSE(fs::exists(user_skill(args.name.value()) / "scripts" / "main.py"));
  }
}

// A refusal by the user is an ordinary answer, not an error: the call succeeds and its JSON has
// success false and status rejected. Only a wait that itself fails turns into a failed call.
TEST_F(SkillCreateUpdateTest, ARejectionShowsOnlyTheApprovalPair) {
  answer_with(false);
  Result<Json> result = run("create", named("nope-skill"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(phases(), (std::vector<std::string>{"awaiting_approval:executing", "awaiting_approval:completed"}));
  // The approval phase still ends as completed; the decision is found only in the item's result.
  EXPECT_EQ(items_.back()["result"], json({{"status", "rejected"}}));
  EXPECT_EQ((*result)["success"], false);
  EXPECT_EQ((*result)["status"], "rejected");
  EXPECT_EQ((*result)["action"], "create");
  EXPECT_EQ((*result)["message"], "User rejected the proposed mutation.");
  EXPECT_TRUE((*result)["proposal"].is_object());
  EXPECT_FALSE(fs::exists(user_skill("nope-skill")));

  // A wait that fails answers its text and reports nothing more.
  items_.clear();
  // Installing new hooks replaces the rejecting ones. The cancelled wait leaves its executing item
  // without a completed one, so one phase is expected instead of two.
  answer_with(fail(std::string("E_REQUEST_CANCELLED")));
  Result<Json> cancelled = run("create", named("nope-skill"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(phases(), std::vector<std::string>{"awaiting_approval:executing"});
  EXPECT_FALSE(fs::exists(user_skill("nope-skill")));
}

// A failed sync does not fail the create: the result stays a success, and the failure appears as a
// failed phase, a runtime_sync object and a warning. An answer without a value and one with status
// not_required both give null in the result.
TEST_F(SkillCreateUpdateTest, TheRuntimeSyncRules) {
  // The declared dependency is what gives each of these creates a runtime to sync.
  const std::string manifest = R"({"runtime": {"dependencies": ["requests"]}})";
  struct Case {
    std::string name;
    Result<std::optional<Json>> answer;
    std::vector<std::string> sync_phases;
    Json runtime_sync;
    std::vector<std::string> warnings;
  };
  const Json applied = {{"status", "applied"}};
  const std::vector<Case> cases = {
      {"sync-none", std::optional<Json>(), {"runtime_sync:executing", "runtime_sync:completed"}, nullptr, {}},
      {"sync-not-required",
       std::optional<Json>(Json{{"status", "not_required"}}),
       {"runtime_sync:executing", "runtime_sync:completed"},
       nullptr,
       {}},
      {"sync-applied", std::optional<Json>(applied), {"runtime_sync:executing", "runtime_sync:completed"}, applied, {}},
      {"sync-failed",
       fail(std::string("TOOL_NOT_AVAILABLE: runtime approval is not available yet")),
       {"runtime_sync:executing", "runtime_sync:failed"},
       Json{{"detail", "TOOL_NOT_AVAILABLE: runtime approval is not available yet"},
            {"error_code", "SKILL_RUNTIME_SYNC_FAILED"},
            {"reason", "Failed to sync skill runtime"},
            {"status", "failed"}},
       {"SKILL_RUNTIME_SYNC_FAILED: TOOL_NOT_AVAILABLE: runtime approval is not available yet"}}};
  for (const Case& c : cases) {
    // Progress adds up across runs, so without this the later checks would read a mix of cases.
    items_.clear();
    sync_answer_ = c.answer;
    Result<Json> result = run("create", named(c.name), with_manifest(manifest));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const std::vector<std::string> all = phases();
    // The sync pair comes last in a create, so the last two phases are compared. This relies on at
    // least two items, which the approval pair alone already provides.
    const std::vector<std::string> tail(all.end() - 2, all.end());
    EXPECT_EQ(tail, c.sync_phases) << c.name;
    EXPECT_EQ((*result)["runtime_sync"], c.runtime_sync) << c.name;
    EXPECT_EQ(warnings_of(*result), c.warnings) << c.name;
    // The progress item keeps the status not_required even though the result reduces it to null,
    // so the two are checked apart.
    if (c.name == "sync-not-required") {
      EXPECT_EQ(items_.back()["result"], json({{"status", "not_required"}}));
    }
  }
  // synced_ is not cleared in the loop, so four cases must have made exactly four requests, one
  // each, with no retry after the failure.
  EXPECT_EQ(synced_.size(), cases.size());
}

// A create with from_official copies the official skill under a new name. The first half checks a
// fork that succeeds, the second half at which point each bad request is refused.
TEST_F(SkillCreateUpdateTest, ForksRequestedByCreate) {
  SkillsArgs args = named("pdf-lite");
  args.from_official = " pdf ";
  args.change_scope = std::vector<std::string>{"tighten steps"};
  SkillMutationContent content;
  // An extra script on top of the forked files, so the fork also covers content supplied by the
  // caller.
  content.files = {SkillTextFile{"scripts/extra.py", "print(1)\n"}};
  Result<Json> result = run("create", args, content);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["forked"], true);
  EXPECT_EQ((*result)["forked_from"], "pdf");
  EXPECT_EQ((*result)["skill"], "pdf-lite");
  EXPECT_EQ((*result)["effective_skill"], "pdf-lite");
  EXPECT_EQ((*result)["action"], "create");
  EXPECT_EQ((*result)["template"], "basic");
  EXPECT_EQ(items_.front()["args"]["source_mode"], "official_fork");
  EXPECT_NE((*result)["authoring_guidance"].get<std::string>().find("(forking: pdf)"), std::string::npos);
  // This fork leaves no provenance, even though scripts/extra.py came with the call; a create from
  // the python template does record its script.
  EXPECT_TRUE(live_.script_provenance.empty());
  EXPECT_EQ(synced_, std::vector<std::string>{"pdf-lite"});

  struct Refusal {
    std::string official;
    std::optional<std::vector<std::string>> scope;
    std::string error;
    bool asked;
  };
  // The asked flag splits the refusals in two. A missing or empty scope and a system skill are
  // refused before the user is asked. A scope of one blank string is not an empty list, so it
  // passes that first check and fails only in prepare_write, after approval; the unknown official
  // skill ghost is also found out only there.
  const std::vector<Refusal> refusals = {
      {"pdf", std::vector<std::string>{}, "SKILL_FORK_SCOPE_REQUIRED", false},
      {"pdf", std::nullopt, "SKILL_FORK_SCOPE_REQUIRED", false},
      {"core", std::vector<std::string>{"x"},
       "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible", false},
      {"pdf", std::vector<std::string>{" "}, "SKILL_FORK_SCOPE_REQUIRED", true},
      {"ghost", std::vector<std::string>{"x"}, "SKILL_NOT_FOUND: 'ghost'", true}};
  for (const Refusal& r : refusals) {
    asked_.clear();
    items_.clear();
    SkillsArgs fork_args = named("pdf-other");
    fork_args.from_official = r.official;
    fork_args.change_scope = r.scope;
    Result<Json> refused = run("create", fork_args);
    ASSERT_FALSE(refused) << r.official;
    EXPECT_EQ(refused.error(), r.error);
    EXPECT_EQ(asked_.size(), r.asked ? 1u : 0u) << r.error;
    // A refusal after approval has to show a failed prepare_write item, while an early one must
    // leave no progress at all.
    if (r.asked) {
      EXPECT_EQ(phases().back(), "prepare_write:failed");
      EXPECT_EQ(items_.back()["result"]["error_code"], "SKILL_MUTATION_PREPARE_FAILED");
    } else {
      EXPECT_TRUE(items_.empty());
    }
    EXPECT_FALSE(fs::exists(user_skill("pdf-other")));
  }
}

// An update resolves its target before asking, so an unknown skill is refused here without
// approval, unlike the unknown from_official of a create.
TEST_F(SkillCreateUpdateTest, UpdatePreflightsAskNothing) {
  put_user_skill("notes");
  struct Case {
    std::string name;
    std::optional<std::string> fork_name;
    std::optional<std::vector<std::string>> scope;
    std::string error;
  };
  // The order of the checks matters: the third case lacks both a fork name and a scope and must
  // report the name. Only once the name is given, in the fourth, does the empty scope show.
  const std::vector<Case> cases = {
      {"ghost", std::nullopt, std::nullopt, "SKILL_NOT_FOUND: 'ghost'"},
      {"core", std::nullopt, std::nullopt,
       "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
      {"pdf", std::nullopt, std::vector<std::string>{}, "SKILL_FORK_NAME_REQUIRED"},
      {"pdf", std::string("pdf-2"), std::vector<std::string>{}, "SKILL_FORK_SCOPE_REQUIRED"}};
  for (const Case& c : cases) {
    SkillsArgs args = named(c.name);
    args.fork_name = c.fork_name;
    args.change_scope = c.scope;
    Result<Json> result = run("update", args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // Nothing is cleared in the loop, so these two checks cover all the cases at once.
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(items_.empty());
}

// One update adds a script and removes another, so files, provenance and result must all follow
// both changes. An update also has a session refresh as its last phase pair, which a create does
// not show.
TEST_F(SkillCreateUpdateTest, UpdatingAUserSkill) {
  put_user_skill("notes", {{"scripts/old.py", "print(0)\n"}});
  // The old script needs a provenance entry beforehand; otherwise the later count of one would not
  // prove that the removal dropped it.
  ASSERT_TRUE(record_skill_script_changes(live_, user_skill("notes"), {"scripts/old.py"}, {},
                                          ScriptProvenanceKind::agent_authored));
  SkillMutationContent content;
  content.files = {SkillTextFile{"scripts/run.py", "print(1)\n"}};
  content.remove_paths = {"scripts/old.py"};
  Result<Json> result = run("update", named("notes"), content);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(phases(), (std::vector<std::string>{"awaiting_approval:executing", "awaiting_approval:completed",
                                                "prepare_write:completed", "writing:executing", "writing:completed",
                                                "validating:executing", "validating:completed",
                                                "runtime_sync:executing", "runtime_sync:completed",
                                                "session_refresh:executing", "session_refresh:completed"}));
  EXPECT_EQ(items_.front()["args"]["source_mode"], "user_skill");
  const Json& r = *result;
  EXPECT_EQ(r["action"], "update");
  EXPECT_EQ(r["forked"], false);
  EXPECT_EQ(r["forked_from"], nullptr);
  EXPECT_EQ(r["effective_skill"], "notes");
  EXPECT_EQ(r["refreshed_sessions"], 0);
  // The table holds only s1, the calling session, and the refresh reports zero sessions and
  // not_required while its phase pair still appears.
  EXPECT_EQ(r["session_refresh"], json({{"refreshed_sessions", 0}, {"status", "not_required"}}));
  EXPECT_EQ(r["runtime_sync"], nullptr);
  EXPECT_EQ(r["removed_paths"], json({"scripts/old.py"}));
  // The template is a field of the create result only.
  EXPECT_FALSE(r.contains("template"));
  EXPECT_FALSE(r.contains("can_delete"));
  EXPECT_NE(r["authoring_guidance"].get<std::string>().find("(updating: notes)"), std::string::npos);
  // One entry before and one after, but for a different script: old.py left with its file and
  // run.py took its place.
  ASSERT_EQ(live_.script_provenance.size(), 1u);
  EXPECT_NE(live_.script_provenance.begin()->first.find("run.py"), std::string::npos);
  EXPECT_EQ(synced_, std::vector<std::string>{"notes"});
  EXPECT_EQ(asked_.at(0).approval_key, "c7::skills::update");
}

// A sound file change is paired with a SKILL.md that names another skill. The validation failure
// must undo both, not just the bad half.
TEST_F(SkillCreateUpdateTest, AFailingUpdateLeavesTheSkillAsItWas) {
  put_user_skill("notes", {{"references/a.md", "A\n"}});
  const auto before = testing::tree_files(user_skill("notes"));
  SkillMutationContent content;
  content.files = {SkillTextFile{"references/a.md", "changed\n"}};
  content.skill_md = testing::skill_md_text("someone-else");
  Result<Json> result = run("update", named("notes"), content);
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "SKILL_VALIDATION_ERROR: ")) << result.error();
  // The whole tree is compared, so a references/a.md left as "changed" or a stray new file would
  // both fail here.
  EXPECT_EQ(testing::tree_files(user_skill("notes")), before);
  // The name is checked once writing has completed, so the failure is the validation's.
  EXPECT_EQ(phases().back(), "validating:failed");
  EXPECT_EQ(items_.back()["result"]["error_code"], "SKILL_MUTATION_PHASE_FAILED");
  EXPECT_EQ(items_.back()["result"]["reason"], "skill update failed");
  Result<std::vector<SkillHistoryEntry>> history = list_skill_history(manager_, "notes");
  ASSERT_TRUE(history) << history.error();
  // The history entry made for the update outlives the failure, so a failed update still counts in
  // the skill's history.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE(ends_with(history->front().id, "__update")) << history->front().id;
  EXPECT_EQ(broadcasts_, 0);
}

// Official skills are not edited in place: the update writes a user skill under fork_name and
// reports that name as the skill, with the official one only in forked_from. The action stays
// update although a new skill appears.
TEST_F(SkillCreateUpdateTest, UpdatingAnOfficialSkillForksIt) {
  const auto official_before = testing::tree_files(official_skill("pdf"));
  SkillsArgs args = named("pdf");
  args.fork_name = "pdf-tight";
  args.change_scope = std::vector<std::string>{"tighten steps"};
  Result<Json> result = run("update", args);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["action"], "update");
  EXPECT_EQ((*result)["forked"], true);
  EXPECT_EQ((*result)["forked_from"], "pdf");
  EXPECT_EQ((*result)["skill"], "pdf-tight");
  EXPECT_EQ((*result)["effective_skill"], "pdf-tight");
  // Even the first item, sent before approval, names the fork and not the pdf given in the
  // arguments.
  EXPECT_EQ(items_.front()["args"]["skill"], "pdf-tight");
  EXPECT_EQ(items_.front()["args"]["source_mode"], "official_fork");
  EXPECT_NE((*result)["authoring_guidance"].get<std::string>().find("(forking: pdf)"), std::string::npos);
  // The official tree must be the same, file for file, as before the update.
  EXPECT_EQ(testing::tree_files(official_skill("pdf")), official_before);
  EXPECT_TRUE(fs::is_regular_file(user_skill("pdf-tight") / "SKILL.md"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_NE(asked_[0].question.find("'pdf' into user skill 'pdf-tight'"), std::string::npos) << asked_[0].question;

  // The same path once more with a refusal: the answer still says update, and no folder for the
  // fork may appear.
  answer_with(false);
  SkillsArgs again = named("pdf");
  again.fork_name = "pdf-never";
  again.change_scope = std::vector<std::string>{"x"};
  Result<Json> rejected = run("update", again);
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["action"], "update");
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_FALSE(fs::exists(user_skill("pdf-never")));
}

}  // namespace
}  // namespace halvet
