/*
 * Exercises the handling of a skills tool call that creates or updates a skill, from the model's
 * arguments to the state left behind. A call is first taken up: its arguments may be normalised or
 * turned into a fork of an official skill, two progress events are emitted, a trace is appended to
 * a file in the session folder, and a note comes back. That note later feeds the outcome trace,
 * while a successful result sets the authoring focus on the runtime. The last tests call the
 * change-scope helpers directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/skill_authoring.h"
#include "support/recording_emitter.h"
#include "support/test_support.h"
#include "tools/skills/capability_traces.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// The fork cases lean on this mix: pdf-report and slides can be forked, though slides has the hub
// origin, while core-tools is held back by its "system" visibility and my-notes by its user
// origin.
SkillStoreView authoring_store() {
  SkillStoreView store;
  auto add = [&](std::string name, SkillOrigin origin, std::optional<std::string> visibility = std::nullopt) {
    store.skills[name] = SkillStoreRecord{name, origin, std::move(visibility), false, std::nullopt};
  };
  add("pdf-report", SkillOrigin::official);
  add("slides", SkillOrigin::hub);
  add("core-tools", SkillOrigin::official, "system");
  add("my-notes", SkillOrigin::user);
  return store;
}


// The earlier user message mentions slides on purpose. Two forkable mentions in one message leave
// no candidate, so a fork of pdf-report comes out of this conversation only if the last user
// message alone is searched.
std::vector<LlmMessage> authoring_conversation(const std::string& user_text) {
  return {make_text_message("user", "an earlier request @skill:slides"), make_text_message("assistant", "ok"),
          make_text_message("user", user_text)};
}

class SkillAuthoringTest : public ::testing::Test {
 protected:
  // Traces are written below the runtime's folder, which is where trace_file() reads them back.
  SkillAuthoringTest() { runtime_.folder = dir_.path(); }

  // Request id and step are fixed, so calls made within one test belong to the same request and
  // share its attempt count. Pass a different id to get a new attempt.
  SkillAuthoringCall take_up(const SkillStoreView& store, const std::string& user_text, json arguments,
                             std::string id = "call_9") {
    return handle_skill_authoring_call(rec_.emitter(), runtime_, authoring_conversation(user_text), "req-1", 4,
                                       LlmToolCall{std::move(id), "skills", std::move(arguments)}, &store);
  }
  json trace_file() const { return json::parse(testing::slurp(dir_.path() / kCapabilityTracesFileName)); }

  testing::TempDir dir_;
  LiveSessionRuntime runtime_;
  RecordingEmitter rec_;
};

TEST_F(SkillAuthoringTest, ChineseWeeklyReportBecomesAnOfficialFork) {
  const SkillAuthoringCall out = take_up(authoring_store(), "基于 @skill:pdf-report 帮我做一个周报技能，只保留摘要部分。",
                                         json{{"action", "create"}, {"name", "weekly-report"}});
  ASSERT_TRUE(out.note);
  EXPECT_EQ(*out.note, (SkillAuthoringNote{"create", "weekly-report"}));
  EXPECT_EQ(out.call.id, "call_9");
  EXPECT_EQ(out.call.name, "skills");
  // How the scope comes about: the mention, 基于 and 帮我 are removed, the full-width comma splits the
  // rest in two, and the closing 。 is dropped. The two arguments the model sent stay as they were.
  EXPECT_EQ(out.call.arguments, (json{{"action", "create"},
                                      {"name", "weekly-report"},
                                      {"from_official", "pdf-report"},
                                      {"change_scope", {"做一个周报技能", "只保留摘要部分"}}}));

  // A call that is taken up emits a pair, executing and then completed; the attempt test below
  // relies on this when it steps through the events by two.
  ASSERT_EQ(rec_.events.size(), 2u);
  const json executing = rec_.events[0].json();
  const json completed = rec_.events[1].json();
  EXPECT_EQ(rec_.events[0].name, "chat:progress");
  EXPECT_EQ(executing["request_id"], "req-1");
  EXPECT_EQ(executing["progress"]["status"], "executing");
  // The draft phase has an id of its own, built from the call id and a suffix, while the call
  // itself goes on as plain call_9.
  EXPECT_EQ(executing["progress"]["toolCallId"], "call_9::draft_payload");
  EXPECT_EQ(executing["progress"]["step"], 4);
  EXPECT_EQ(executing["progress"]["args"]["phase"], "draft_payload");
  EXPECT_EQ(executing["progress"]["args"]["skill"], "weekly-report");
  EXPECT_EQ(executing["progress"]["args"]["attempt_seq"], 1);
  EXPECT_FALSE(executing["progress"].contains("result"));
  EXPECT_EQ(completed["progress"]["status"], "completed");
  EXPECT_EQ(completed["progress"]["result"], (json{{"status", "rewrote"}, {"skill", "weekly-report"}}));

  // Comparing the whole array also proves that taking up one call writes exactly one trace entry.
  // Both sides are parsed, so spacing and key order in the file do not matter.
  EXPECT_EQ(trace_file(), json::parse(R"([{"name":"skill-creator","action":"create","request_id":"req-1","step":4,
                                          "status":"executed","detail":"skill=`weekly-report`"}])"));
}

TEST_F(SkillAuthoringTest, WhichCallsAreTakenUpAndHowTheirArgumentsChange) {
  struct Case {
    const char* label;
    bool with_store;
    std::string user_text;
    json arguments;
    // Being taken up is not the same as being rewritten: an update gets a note, yet its arguments
    // come back unchanged.
    bool taken_up;
    json expected;  // the arguments the call runs with
  };
  const std::string fork = "@skill:pdf-report 做一个周报技能";
  // A fork needs a create action, one clear official target and a name that differs from it. With
  // two mentions only a from_official hint settles the target. In that row just "@skill:slides" is
  // cut from the text, so the colon of the other mention splits the rest into "@skill" and
  // "pdf-report and 做一个周报技能". The action is trimmed but compared case-sensitively, hence " create
  // " passes and "Create" does not. A scope of "keep it short" is kept, whereas "42" parses as
  // JSON that is no array and gives way to the derived items.
  const std::vector<Case> cases = {
      {"Create with a capital is left alone", true, fork, json{{"action", "Create"}, {"name", "w"}}, false,
       json{{"action", "Create"}, {"name", "w"}}},
      {"a padded create is rewritten", true, fork, json{{"action", " create "}, {"name", "weekly"}}, true,
       json{{"action", " create "}, {"name", "weekly"}, {"from_official", "pdf-report"},
            {"change_scope", {"做一个周报技能"}}}},
      {"load is not taken up", true, fork, json{{"action", "load"}, {"name", "pdf-report"}}, false,
       json{{"action", "load"}, {"name", "pdf-report"}}},
      {"two official mentions: no candidate", true, "@skill:pdf-report and @skill:slides 做一个周报技能",
       json{{"action", "create"}, {"name", "weekly"}}, true, json{{"action", "create"}, {"name", "weekly"}}},
      {"two mentions with a hint: the hint is the target", true, "@skill:pdf-report and @skill:slides 做一个周报技能",
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", " slides "}}, true,
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", " slides "},
            {"change_scope", {"@skill", "pdf-report and 做一个周报技能"}}}},
      {"the model's own from_official is kept", true, fork,
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", "pdf-report"}, {"change_scope", "keep it short"}},
       true,
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", "pdf-report"}, {"change_scope", "keep it short"}}},
      {"change_scope that is JSON but no array is replaced", true, fork,
       json{{"action", "create"}, {"name", "weekly"}, {"change_scope", "42"}}, true,
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", "pdf-report"},
            {"change_scope", {"做一个周报技能"}}}},
      {"name equal to the official skill: no rewrite", true, fork, json{{"action", "create"}, {"name", "pdf-report"}},
       true, json{{"action", "create"}, {"name", "pdf-report"}}},
      {"only filler gives the default item", true, "@skill:pdf-report please fork",
       json{{"action", "create"}, {"name", "weekly"}}, true,
       json{{"action", "create"}, {"name", "weekly"}, {"from_official", "pdf-report"},
            {"change_scope", {"customize official skill 'pdf-report' for the current request"}}}},
      {"an upper-case mention fails the name rule", true, "@skill: PDF-Report 做一个周报技能",
       json{{"action", "create"}, {"name", "weekly"}}, true, json{{"action", "create"}, {"name", "weekly"}}},
      {"a system skill is not forked", true, "@skill:core-tools 做一个周报技能",
       json{{"action", "create"}, {"name", "weekly"}}, true, json{{"action", "create"}, {"name", "weekly"}}},
      {"a user skill is not forked", true, "@skill:my-notes 做一个周报技能", json{{"action", "create"}, {"name", "weekly"}},
       true, json{{"action", "create"}, {"name", "weekly"}}},
      {"an update is never forked", true, fork, json{{"action", "update"}, {"name", "weekly"}}, true,
       json{{"action", "update"}, {"name", "weekly"}}},
      {"without a store nothing is forked", false, fork, json{{"action", "create"}, {"name", "weekly"}}, true,
       json{{"action", "create"}, {"name", "weekly"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without a store the function still receives a valid pointer, to a view that holds no skills,
    // so the mention finds no record to fork.
    const SkillAuthoringCall out = take_up(c.with_store ? authoring_store() : SkillStoreView{}, c.user_text, c.arguments);
    EXPECT_EQ(out.note.has_value(), c.taken_up);
    EXPECT_EQ(out.call.arguments, c.expected);
  }
}

TEST_F(SkillAuthoringTest, NormalisedArgumentsAreUsedAndAFailedNormalisationKeepsTheCopy) {
  // The skills tool's normaliser reads a JSON-array text as the array; the call goes on with it.
  const json files = json::array({{{"path", "SKILL.md"}, {"content", "# weekly"}}});
  // The files go in as a dumped string and must come out as a real array. The message has no
  // mention, so no fork fields mix into the result.
  const SkillAuthoringCall normalised = take_up(
      authoring_store(), "no mention", json{{"action", "create"}, {"name", " weekly "}, {"files", files.dump()}});
  ASSERT_TRUE(normalised.note);
  // The note holds the trimmed name, while the arguments keep " weekly " with its spaces. Code
  // that matches skills by the note must not expect the same text in the call.
  EXPECT_EQ(*normalised.note, (SkillAuthoringNote{"create", "weekly"}));
  EXPECT_EQ(normalised.call.arguments["files"], files);
  EXPECT_EQ(normalised.call.arguments["name"], " weekly ");

  // A value the normaliser refuses leaves the model's arguments as they were.
  const json unreadable{{"action", "update"}, {"name", "old"}, {"files", 7}};
  const SkillAuthoringCall refused = take_up(authoring_store(), "no mention", unreadable);
  // Refused arguments do not stop the call from being taken up; the note is still filled from
  // action and name.
  ASSERT_TRUE(refused.note);
  EXPECT_EQ(*refused.note, (SkillAuthoringNote{"update", "old"}));
  EXPECT_EQ(refused.call.arguments, unreadable);

  const SkillAuthoringCall kept = take_up(SkillStoreView{}, "no mention", json{{"action", "update"}, {"skill", "x"}});
  ASSERT_TRUE(kept.note);
  // An update with "skill" but no "name" leaves the note without a skill. The progress result and
  // the trace detail then carry null rather than an empty text.
  EXPECT_EQ(kept.note->skill, std::nullopt);
  EXPECT_EQ(rec_.events.back().json()["progress"]["result"], (json{{"status", "rewrote"}, {"skill", nullptr}}));
  EXPECT_EQ(trace_file().back()["detail"], nullptr);
}

TEST_F(SkillAuthoringTest, AttemptNumbersCountDistinctCallIdsOfTheRequest) {
  for (const char* id : {"a", "b", "a"}) take_up(SkillStoreView{}, "x", json{{"action", "update"}, {"name", "n"}}, id);
  std::vector<int> seqs;
  // Events come in pairs, so the even indexes are the executing ones: three calls give events 0 to
  // 5, read at 0, 2 and 4.
  for (std::size_t i = 0; i < rec_.events.size(); i += 2)
    seqs.push_back(rec_.events[i].json()["progress"]["args"]["attempt_seq"].get<int>());
  // The second "a" gets its old number back instead of 3, so repeating a call id does not count as
  // a new attempt.
  EXPECT_EQ(seqs, (std::vector<int>{1, 2, 1}));
}

TEST_F(SkillAuthoringTest, OutcomeTraceStatusAndDetail) {
  struct Case {
    const char* label;
    json result;
    bool failed;
    std::optional<std::string> skill;
    std::string status;
    json detail;
  };
  // The detail comes from message first, even when it is empty, then from a non-null error, with
  // an error object dumped as compact text. If neither is there, a failed call gets "" and any
  // other gets the skill, or null when the note has none. The status is "failed" for a failed
  // call, "skipped" for a result whose status is exactly "rejected", and "executed" otherwise.
  const std::vector<Case> cases = {
      {"executed with message", json{{"success", true}, {"message", "done"}}, false, "s", "executed", "done"},
      {"an empty message is kept", json{{"message", ""}, {"error", "x"}}, false, "s", "executed", ""},
      {"rejected without message", json{{"status", "rejected"}}, false, "s", "skipped", "skill=`s`"},
      {"Rejected is not rejected", json{{"status", "Rejected"}}, false, std::nullopt, "executed", nullptr},
      {"error object as compact text", json{{"error", {{"code", 1}}}}, true, "s", "failed", R"({"code":1})"},
      {"failed without detail is empty", json::object(), true, std::nullopt, "failed", ""},
      {"a null error is no detail", json{{"error", nullptr}}, false, "s", "executed", "skill=`s`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    record_skill_creator_outcome(runtime_, "req-1", 2, SkillAuthoringNote{"update", c.skill}, c.result, c.failed);
    // The rows share one traces file that grows with each call, so the last entry is the one this
    // row wrote.
    const json last = trace_file().back();
    EXPECT_EQ(last["status"], c.status);
    EXPECT_EQ(last["detail"], c.detail);
    EXPECT_EQ(last["action"], "update");
    EXPECT_EQ(last["step"], 2);
  }
}

TEST_F(SkillAuthoringTest, EffectiveSkillSetsTheAuthoringFocus) {
  struct Case {
    const char* label;
    std::string tool;
    json arguments;
    json result;
    bool failed;
    bool sets;
    std::optional<std::string> skill;
  };
  // In the result effective_skill beats skill, a skill there beats the name in the arguments, and
  // among the arguments fork_name beats name. The first source present decides even if it is
  // empty. The value is then cleaned and lower-cased, "`Eff-Skill`." becoming "eff-skill", and
  // checked against the name rule. A value that fails the rule still sets the focus, but with no
  // skill. Unlike taking up a call, this step accepts "Create" with a capital, while success must
  // be the boolean true and not the text "true".
  const std::vector<Case> cases = {
      {"Create still counts", "Skills", json{{"action", "Create"}, {"name", "Weekly-Report"}}, json{{"success", true}},
       false, true, "weekly-report"},
      {"effective_skill first", "skills", json{{"action", "update"}, {"name", "n1"}},
       json{{"success", true}, {"effective_skill", "`Eff-Skill`."}, {"skill", "other"}}, false, true, "eff-skill"},
      {"an empty source string wins and fails the rule", "skills", json{{"action", "create"}, {"name", "n1"}},
       json{{"success", true}, {"skill", ""}}, false, true, std::nullopt},
      {"fork_name before name", "skills", json{{"action", "create"}, {"name", "n1"}, {"fork_name", "f1"}},
       json{{"success", true}}, false, true, "f1"},
      {"two words fail the rule", "skills", json{{"action", "create"}, {"name", "two words"}}, json{{"success", true}},
       false, true, std::nullopt},
      {"failed call", "skills", json{{"action", "create"}, {"name", "n1"}}, json{{"success", true}}, true, false,
       std::nullopt},
      {"success not true", "skills", json{{"action", "create"}, {"name", "n1"}}, json{{"success", "true"}}, false,
       false, std::nullopt},
      {"another action", "skills", json{{"action", "load"}, {"name", "n1"}}, json{{"success", true}}, false, false,
       std::nullopt},
      {"another tool", "skillsx", json{{"action", "create"}, {"name", "n1"}}, json{{"success", true}}, false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LiveSessionRuntime runtime;
    // Starting from a recognisable focus tells the two outcomes apart: a call that does not count
    // must leave all three values alone, including the 1.
    runtime.skill_authoring_focus = SkillAuthoringFocus{"before", 1, true};
    record_effective_skill(runtime, LlmToolCall{"id", c.tool, c.arguments}, c.result, c.failed);
    if (!c.sets) {
      EXPECT_EQ(runtime.skill_authoring_focus, (SkillAuthoringFocus{"before", 1, true}));
      continue;
    }
    // A call that counts replaces the skill and puts the number back to 3, but the true from the
    // earlier focus is carried over.
    EXPECT_EQ(runtime.skill_authoring_focus, (SkillAuthoringFocus{c.skill, 3, true}));
  }
  // With no earlier focus to carry over, the last value is false.
  LiveSessionRuntime fresh;
  record_effective_skill(fresh, LlmToolCall{"id", "skills", json{{"action", "update"}, {"name", "abc"}}},
                         json{{"success", true}}, false);
  EXPECT_EQ(fresh.skill_authoring_focus, (SkillAuthoringFocus{"abc", 3, false}));
}

TEST(SkillAuthoringScopeTest, ChangeScopeIsGiven) {
  // An array counts once it holds a string that is not blank, so ["  ", 3] does not. A text is
  // tried as JSON first: ["a"] counts through its array, while 42 and {"a":1} parse but are no
  // arrays. Text that does not parse, such as "keep the summary only", counts as it stands unless
  // it is blank.
  const std::vector<std::pair<std::optional<json>, bool>> cases = {
      {std::nullopt, false},
      {json::array(), false},
      {json::array({"  ", 3}), false},
      {json::array({"x"}), true},
      {json("   "), false},
      {json("keep the summary only"), true},
      {json("42"), false},
      {json(R"(["a"])"), true},
      {json(R"([" "])"), false},
      {json(R"({"a":1})"), false},
      {json(5), false},
      {json(nullptr), false},
  };
  for (const auto& [value, given] : cases) {
    SCOPED_TRACE(value ? value->dump() : "absent");
    // An absent argument is passed as a null pointer, which is a different input from a JSON null;
    // both mean that no scope was given.
    EXPECT_EQ(change_scope_is_given(value ? &*value : nullptr), given);
  }
}

TEST(SkillAuthoringScopeTest, DerivedScopeItems) {
  // The text is split at sentence marks, commas and semicolons. The first piece is nothing but
  // filler and the mention, so it vanishes; "Skill" and "tiny" yield no item, and the repeated
  // summary sentence is taken once. Three items are the limit, which is why the fifth long item is
  // missing.
  EXPECT_EQ(derive_fork_change_scope("please fork @skill:pdf-report. Keep only the summary! Skill; Keep only the "
                                     "summary, tiny. Add a chart page? A fourth long item; A fifth long item",
                                     "pdf-report"),
            (std::vector<std::string>{"Keep only the summary", "Add a chart page", "A fourth long item"}));
  // Phrases are replaced case-sensitively; a colon splits.
  EXPECT_EQ(derive_fork_change_scope("Please use @skill:slides: shorter output", "pdf-report"),
            (std::vector<std::string>{"Please use @skill", "slides", "shorter output"}));
  // Long items are cut, not dropped: 130 characters become the first 120 plus "...", 123 in all.
  EXPECT_EQ(derive_fork_change_scope(std::string(130, 'x'), "t"),
            (std::vector<std::string>{std::string(120, 'x') + "..."}));
  // Blank text still gives one item, so a fork does not end up with an empty scope.
  EXPECT_EQ(derive_fork_change_scope("  \n  ", "t"),
            (std::vector<std::string>{"customize official skill 't' for the current request"}));
}

}  // namespace
}  // namespace halvet
