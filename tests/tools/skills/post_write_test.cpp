// The steps after a successful skill write: script provenance, result warnings, the
// auto-load of a new skill and the refresh of the sessions holding an updated one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/skills/authoring_fixture.h"
#include "tools/skills/post_write.h"
#include "tools/skills/skills_load.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The path is trimmed, backslashes count as slashes, and the extension matches in either case, so
// " scripts\sub\tool.PY " qualifies. The folder name is case-sensitive and must come first, and
// the file needs a name before ".py", which rules out "scripts/.py".
TEST(SkillPostWriteText, PythonScriptPaths) {
  const std::vector<std::pair<std::string, bool>> paths = {
      {"scripts/tool.py", true},  {" scripts\\sub\\tool.PY ", true}, {"scripts/tool.Py", true},
      {"Scripts/tool.py", false}, {"scripts/.py", false},            {"lib/tool.py", false},
      {"scripts/tool.pyc", false}, {"scripts/py", false}};
  for (const auto& [path, script] : paths) EXPECT_EQ(is_skill_python_script(path), script) << path;
}

TEST(SkillPostWriteText, WarningsAndLoadFields) {
  // The merged list comes out sorted and without repeats, whatever the order of the inputs.
  EXPECT_EQ(merge_warning_lists({"b", "a"}, {"a", "c"}), (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    json result;
    std::string warning;
    json expected;
  };
  // A warning already in the list is not added again, and a "warnings" value that is not a list is
  // replaced by a new one. Blank text is skipped, but " W " is stored with its spaces: trimming
  // only decides whether there is something to add. A result that is not an object is left as it
  // was.
  const std::vector<Case> cases = {
      {json::object(), "W: x", json{{"warnings", {"W: x"}}}},
      {json{{"warnings", {"W: x"}}}, "W: x", json{{"warnings", {"W: x"}}}},
      {json{{"warnings", "text"}}, "W: y", json{{"warnings", {"W: y"}}}},
      {json{{"warnings", {"a"}}}, "   ", json{{"warnings", {"a"}}}},
      {json{{"warnings", {"a"}}}, " W ", json{{"warnings", {"a", " W "}}}},
      {json("not an object"), "W", json("not an object")}};
  // Taken by value because the call changes the result in place.
  for (Case c : cases) {
    add_result_warning(c.result, c.warning);
    EXPECT_EQ(c.result, c.expected) << c.warning;
  }

  json result = {{"message", "old"}, {"success", true}};
  // Only chosen fields are copied: "other" is dropped, "message" overwrites the old one, and
  // `already_loaded` arrives even though it is false. Fields the source lacks, such as "success",
  // keep their value.
  copy_auto_load_fields(result, json{{"content", "C"}, {"message", "loaded"}, {"other", 1}, {"already_loaded", false}});
  EXPECT_EQ(result, json({{"already_loaded", false}, {"content", "C"}, {"message", "loaded"}, {"success", true}}));
}

class SkillPostWriteTest : public testing::SkillAuthoringTest {
 protected:
  // The emitter captures the fixture and appends to its item list, so a tracker made here must not
  // outlive the test.
  MutationProgressContext tracker() {
    MutationProgressContext t;
    t.emit = [this](std::string_view, std::string payload) {
      items_.push_back(nlohmann::json::parse(payload).at("progress"));
    };
    t.request_id = "req-1";
    t.tool_call_id = "c7";
    t.action = "create";
    t.source_mode = "scratch";
    t.attempt_id = "c7";
    t.skill = "notes";
    return t;
  }
};

TEST_F(SkillPostWriteTest, OneSaveForScriptsAndNoneForReferences) {
  put_user_skill("notes", {{"scripts/run.py", "print(1)\n"}, {"scripts/old.py", "print(0)\n"}});
  const fs::path dir = user_skill("notes");
  // Gives old.py a record first, so that the later removal has something to delete.
  ASSERT_TRUE(record_skill_script_changes(live_, dir, {"scripts/old.py"}, {}, ScriptProvenanceKind::agent_authored));
  const fs::path runtime_file = session_folder_ / "session.runtime.json";
  // With the file gone, its presence after the next call shows that this call saved the session.
  fs::remove(runtime_file);

  // Neither list holds a script, so the session must not be written at all.
  ASSERT_TRUE(record_skill_script_changes(live_, dir, {"references/notes.md"}, {"references/x.md"},
                                          ScriptProvenanceKind::agent_authored));
  EXPECT_FALSE(fs::exists(runtime_file));

  // SKILL.md is passed over, run.py is recorded despite its backslash path, and old.py is dropped,
  // which leaves one record.
  ASSERT_TRUE(record_skill_script_changes(live_, dir, {"SKILL.md", "scripts\\run.py"}, {"scripts/old.py"},
                                          ScriptProvenanceKind::agent_authored));
  ASSERT_TRUE(fs::exists(runtime_file));
  const std::string saved = file_text(runtime_file);
  EXPECT_NE(saved.find("run.py"), std::string::npos);
  EXPECT_EQ(saved.find("old.py"), std::string::npos);
  ASSERT_EQ(live_.script_provenance.size(), 1u);
  const SessionScriptProvenanceRecord& record = live_.script_provenance.begin()->second;
  EXPECT_EQ(record.kind, ScriptProvenanceKind::agent_authored);
  EXPECT_EQ(record.derived_from, dir.string());
  EXPECT_FALSE(record.source_handle_kind);

  // A removal of an untracked script saves nothing either.
  fs::remove(runtime_file);
  ASSERT_TRUE(record_skill_script_changes(live_, dir, {}, {"scripts/never.py"}, ScriptProvenanceKind::agent_authored));
  EXPECT_FALSE(fs::exists(runtime_file));
}

TEST_F(SkillPostWriteTest, AutoLoadRunsOnlyWithAClearFocus) {
  put_user_skill("notes");
  const SkillMutationContent content;
  const std::vector<std::string> applied = {"SKILL.md"};
  struct Case {
    std::optional<SkillAuthoringFocus> focus;
    std::string skill;
    std::vector<std::string> phases;
    bool loaded;
  };
  // The load runs only when a focus is set and its last member is false. In the last case the
  // focus allows it but no skill "gone" was created, so the load starts and then fails.
  const std::vector<Case> cases = {
      {std::nullopt, "notes", {}, false},
      {SkillAuthoringFocus{"notes", 1, true}, "notes", {}, false},
      {SkillAuthoringFocus{"notes", 1, false}, "notes", {"auto_load:executing", "auto_load:completed"}, true},
      {SkillAuthoringFocus{"notes", 1, false}, "gone", {"auto_load:executing", "auto_load:failed"}, false}};
  for (const Case& c : cases) {
    items_.clear();
    // The session is shared by the cases, so a skill loaded by an earlier one has to be cleared
    // before the next check.
    live_.skill_authoring_focus = c.focus;
    live_.loaded_skills.clear();
    MutationProgressContext t = tracker();
    json result = {{"success", true}, {"auto_loaded", false}};
    auto_load_created_skill({.manager = manager_, .sessions = &sessions_, .session_id = "s1", .runtime = live_,
                             .skill = c.skill, .content = content, .applied_paths = applied},
                            t, result);
    EXPECT_EQ(phases(), c.phases) << c.skill;
    EXPECT_EQ(result["auto_loaded"], c.loaded);
    EXPECT_EQ(result.contains("content"), c.loaded);
    EXPECT_EQ(live_.loaded_skills.contains("notes"), c.loaded);
    if (c.skill == "gone") {
      // A failed load does not undo the creation: it becomes a single warning on the result, and
      // the error code goes into the progress item.
      ASSERT_TRUE(result["warnings"].is_array());
      ASSERT_EQ(result["warnings"].size(), 1u);
      EXPECT_TRUE(starts_with(result["warnings"][0].get<std::string>(), "SKILL_AUTO_LOAD_FAILED: "));
      EXPECT_EQ(items_.back()["args"]["auto_loaded"], false);
      EXPECT_EQ(items_.back()["result"]["error_code"], "SKILL_AUTO_LOAD_FAILED");
    }
  }
}

TEST_F(SkillPostWriteTest, RefreshCountsTheSessionsHoldingTheSkill) {
  put_user_skill("notes");
  MutationProgressContext t = tracker();
  // Nobody holds the skill yet. The phase is still opened and completed, with status
  // "not_required" and a count of 0.
  auto [none, quiet] = refresh_sessions_after_update(&sessions_, "s1", live_, "notes", t);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(quiet, json({{"refreshed_sessions", 0}, {"status", "not_required"}}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"session_refresh:executing", "session_refresh:completed"}));

  LiveSessionRuntime other = build_live_session_runtime("s2", "s2", home_.path() / "sessions" / "s2", std::nullopt);
  ASSERT_TRUE(load_skill(manager_, nullptr, "s2", other, "notes"));
  {
    // The block releases the lock before `load_skill` and the refresh are handed the same session
    // table, so neither runs while the test holds the mutex.
    std::lock_guard lock(sessions_.mutex);
    sessions_.sessions.emplace("s2", std::move(other));
  }
  ASSERT_TRUE(load_skill(manager_, &sessions_, "s1", live_, "notes"));
  auto [two, refreshed] = refresh_sessions_after_update(&sessions_, "s1", live_, "notes", t);
  // The calling session counts too: s1 and s2 both hold the skill, which makes 2.
  EXPECT_EQ(two, 2u);
  EXPECT_EQ(refreshed["status"], "refreshed");
  // Refreshing a session empties its load records.
  EXPECT_TRUE(live_.loaded_skill_records.empty());
  std::lock_guard lock(sessions_.mutex);
  EXPECT_TRUE(sessions_.sessions.at("s2").loaded_skill_records.empty());
  // The calling session exists both as `live_` and as an entry in the table, and the two must
  // agree after the refresh.
  EXPECT_EQ(sessions_.sessions.at("s1").loaded_skill_records, live_.loaded_skill_records);
}

}  // namespace
}  // namespace halvet
