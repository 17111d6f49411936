// Which loaded skills a step is about and which resources count as read.
#include "chat/skill_resources/turn_skill_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks how a step scores the loaded skills against its message history, and which resource ids
// it treats as already read. The builders make user texts, tool calls and tool results, paired by
// call id. select_for then runs two stages in order: it collects the read ids of the current
// request and passes them, with a snapshot cache, to the selection. Mentions, names in the text,
// tool use in the request and a continuation fallback give reasons and points. The fixture near
// the end adds a skill folder on disk, so reads recorded earlier can be compared by content hash.
LlmMessage user_message_says(std::string text) { return make_llm_message("user", {LlmContentPart::text(std::move(text))}); }
LlmMessage calls(std::string id, std::string name, json input) {
  return make_llm_message("assistant", {LlmContentPart::tool_use(std::move(id), std::move(name), std::move(input))});
}
LlmMessage answers(std::string id, json content, std::optional<bool> is_error = std::nullopt) {
  return make_llm_message("user", {LlmContentPart::tool_result(std::move(id), std::move(content), is_error)});
}

LiveSessionRuntime runtime_with(std::set<std::string> skills) {
  LiveSessionRuntime runtime;
  runtime.loaded_skills = std::move(skills);
  return runtime;
}

// Both stages must get the same messages and request id, or the read ids would belong to another
// request than the scores. The cache is a local, so a test can edit a file between two calls and
// see the effect.
TurnSkillSelection select_for(const LiveSessionRuntime& runtime, const std::vector<LlmMessage>& messages,
                          std::string_view request_id = "req-1") {
  SkillSnapshotsForCall snapshots(runtime);
  return select_turn_skill_entries(runtime, messages, request_id,
                                   current_request_read_resource_ids(messages, request_id), snapshots);
}

SkillSelectionEntry entry(std::string name, std::set<std::string> reasons, std::uint32_t score) {
  return {std::move(name), std::move(reasons), score};
}

// A mention is worth 100 and a plain name 40, and a mentioned skill does not collect the 40 as
// well: "@skill:pdf then the report-writer" gives pdf 100, not 140.
TEST(TurnSkillSelection, LatestUserTextMentionsAndNames) {
  const LiveSessionRuntime runtime = runtime_with({"pdf", "report-writer"});
  const struct {
    std::string text;
    std::vector<SkillSelectionEntry> expected;
  } cases[] = {
      // Only ASCII letters differ; "again" does not bring the fallback in once a mention scored.
      {"Use @SKILL:Report-Writer again", {entry("report-writer", {"explicit_skill_mention"}, 100)}},
      // A plain substring, no word boundaries.
      {"convert these PDFs to text", {entry("pdf", {"skill_name_in_user_text"}, 40)}},
      {"@skill:pdf then the report-writer",
       {entry("pdf", {"explicit_skill_mention"}, 100), entry("report-writer", {"skill_name_in_user_text"}, 40)}},
      // "@skill:" with a name that is not loaded vetoes the continuation fallback.
      {"@skill:other again", {}},
      {"   \n", {}},
      {"hello", {}},
  };
  for (const auto& c : cases) {
    // An earlier successful use that the fallback would find.
    const std::vector<LlmMessage> messages = {user_message_says("first"), calls("t1", "skills", {{"skill", "pdf"}}),
                                              answers("t1", {{"ok", true}, {"request_id", "req-0"}}),
                                              user_message_says(c.text)};
    // The earlier answer carries "req-0" while this call asks for "req-1", so neither it nor its
    // input scores as current use. That is why "convert these PDFs" gives pdf exactly 40.
    EXPECT_EQ(select_for(runtime, messages).selection, c.expected) << c.text;
  }
}

// Tool results share the role "user" with typed words, so the search has to pass over them. If it
// stopped at the newest "user" message, a mention would lose its 100 points as soon as the step
// had made a tool call.
TEST(TurnSkillSelection, TheUsersWordsAreTheLastUserMessageWithoutToolResults) {
  const LiveSessionRuntime runtime = runtime_with({"demo"});
  const struct {
    const char* label;
    std::vector<LlmMessage> messages;
    std::vector<SkillSelectionEntry> expected;
  } cases[] = {
      // A step after a tool call: the tool result is the newest "user" message.
      {"tool result last",
       {user_message_says("Use @skill:demo to answer."), calls("t1", "files", {{"action", "list"}}),
        answers("t1", {{"ok", true}})},
       {entry("demo", {"explicit_skill_mention"}, 100)}},
      {"two results after the words",
       {user_message_says("Use @skill:demo to answer."), calls("t1", "files", {{"action", "list"}}),
        answers("t1", {{"ok", true}}), calls("t2", "files", {{"action", "list"}}), answers("t2", {{"ok", true}})},
       {entry("demo", {"explicit_skill_mention"}, 100)}},
      {"no user message", {calls("t1", "files", {{"action", "list"}}), answers("t1", {{"ok", true}})}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_for(runtime, c.messages).selection, c.expected) << c.label;
}

// The result has no resource id of its own; it comes from the input of call t1. One read thus
// earns three reasons: the result is worth 80, and the read and the input make up the other 170.
TEST(TurnSkillSelection, ReadResourceThroughTheCallInputScoresAllThreeSources) {
  const LiveSessionRuntime runtime = runtime_with({"demo"});
  const std::vector<LlmMessage> messages = {
      user_message_says("go"),
      calls("t1", "skills", {{"action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}}),
      answers("t1", {{"skill", "demo"}, {"content", "..."}})};
  const TurnSkillSelection selection = select_for(runtime, messages);
  EXPECT_EQ(selection.selection,
            (std::vector{entry("demo",
                               {"current_request_read_resource", "current_request_skill_tool_input",
                                "current_request_skill_tool_result"},
                               250)}));
  EXPECT_EQ(selection.read_resource_ids, (ReadResourceIdSet{"demo:reference:guide.md"}));
}

// Each case is one call and its answer under the id t1. The id may stand in the content, in
// raw_payload or in the call, and an error flag or a boolean success of false rules it out. No
// runtime is involved, so the skill need not be loaded.
TEST(TurnSkillSelection, ReadIdsFromContentRawPayloadOrCall) {
  const struct {
    const char* what;
    json call_input;
    json content;
    std::optional<bool> is_error;
    ReadResourceIdSet expected;
  } cases[] = {
      {"content names it", json::object(), {{"action", "read_resource"}, {"resource_id", "a:reference:x.md"}}, {},
       {"a:reference:x.md"}},
      {"tool_action on the content", json::object(),
       {{"tool_action", "read_resource"}, {"resource_id", "a:reference:y.md"}}, {}, {"a:reference:y.md"}},
      {"raw payload names it", json::object(),
       {{"raw_payload", {{"action", "read_resource"}, {"resource_id", "a:asset:z.bin"}}}}, {}, {"a:asset:z.bin"}},
      {"the call names it", {{"action", "read_resource"}, {"resource_id", "a:reference:c.md"}}, json::object(), {},
       {"a:reference:c.md"}},
      {"the call's tool_action is not read", {{"tool_action", "read_resource"}, {"resource_id", "a:reference:c.md"}},
       json::object(), {}, {}},
      {"is_error", json::object(), {{"action", "read_resource"}, {"resource_id", "a:reference:x.md"}}, true, {}},
      {"success false", json::object(),
       {{"success", false}, {"action", "read_resource"}, {"resource_id", "a:reference:x.md"}}, {}, {}},
      {"raw payload success false", {{"action", "read_resource"}, {"resource_id", "a:reference:c.md"}},
       {{"raw_payload", {{"success", false}}}}, {}, {}},
      {"success as a string counts", json::object(),
       {{"success", "false"}, {"action", "read_resource"}, {"resource_id", "a:reference:x.md"}}, {},
       {"a:reference:x.md"}},
      {"another request", {{"action", "read_resource"}, {"resource_id", "a:reference:c.md"}},
       {{"request_id", "req-0"}}, {}, {}},
      {"a request id that is not text", {{"action", "read_resource"}, {"resource_id", "a:reference:c.md"}},
       {{"request_id", 7}}, {}, {"a:reference:c.md"}},
  };
  for (const auto& c : cases) {
    const std::vector<LlmMessage> messages = {calls("t1", "skills", c.call_input), answers("t1", c.content, c.is_error)};
    // The last two cases show the request check: the text "req-0" rules the result out, while the
    // number 7 is treated as if no request id were given.
    EXPECT_EQ(current_request_read_resource_ids(messages, "req-1"), c.expected) << c.what;
  }
}

// alpha is named three times and stays out: x1 belongs to another request, the id in x6 has no
// colon, and x8 calls a different tool. gamma fails in x3, x4 and x5, each with another mark of
// failure, and gets its single 80 from x7, where the text before the first ':' is trimmed to the
// name.
TEST(TurnSkillSelection, ResultsOfTheCurrentRequestOnly) {
  const LiveSessionRuntime runtime = runtime_with({"alpha", "beta", "gamma"});
  const std::vector<LlmMessage> messages = {
      user_message_says("do it"),
      answers("x1", {{"skill", "alpha"}, {"request_id", "req-0"}}),  // another request
      answers("x2", {{"name", " beta "}}),                            // no request id: counts, trimmed
      answers("x3", {{"skill", "gamma"}, {"success", false}}),
      answers("x4", {{"raw_payload", {{"skill", "gamma"}, {"success", false}}}}),
      answers("x5", {{"skill", "gamma"}}, true),
      answers("x6", {{"resource_id", "alpha"}}),               // no ':' adds nothing
      answers("x7", {{"skill", 3}, {"resource_id", " gamma :asset:a"}}),  // ill-typed skill; the id still counts
      calls("x8", "files", {{"skill", "alpha"}}),              // not the skills tool: no input reason
      answers("x8", {{"ok", true}}),
  };
  EXPECT_EQ(select_for(runtime, messages).selection,
            (std::vector{entry("beta", {"current_request_skill_tool_result"}, 80),
                         entry("gamma", {"current_request_skill_tool_result"}, 80)}));
}

// c collects 80 from r1, 80 from the content of r2 and 80 from its raw_payload, 240 in all under
// one reason. a precedes b at 80 although b's result is the older one.
TEST(TurnSkillSelection, ScoresAddUpAndTiesGoByName) {
  const LiveSessionRuntime runtime = runtime_with({"b", "a", "c"});
  const std::vector<LlmMessage> messages = {
      user_message_says("go"),
      answers("r1", {{"skill", "c"}}),
      answers("r2", {{"skill", "c"}, {"raw_payload", {{"skill", "c"}}}}),
      answers("r3", {{"skill", "b"}}),
      answers("r4", {{"name", "a"}}),
  };
  EXPECT_EQ(select_for(runtime, messages).selection,
            (std::vector{entry("c", {"current_request_skill_tool_result"}, 240),
                         entry("a", {"current_request_skill_tool_result"}, 80),
                         entry("b", {"current_request_skill_tool_result"}, 80)}));
}

// Traced from the newest result back: t4 is an error, t3 names a skill that is not loaded, and t2
// leads to demo through the prefix of its resource id. The search ends there, so the older load of
// pdf earns nothing. t2 has no matching call in the history; the result alone is enough.
TEST(TurnSkillSelection, ContinuationFallsBackToTheNewestSuccessfulUse) {
  const LiveSessionRuntime runtime = runtime_with({"demo", "pdf"});
  const std::vector<LlmMessage> earlier = {
      user_message_says("first"),
      calls("t1", "skills", {{"action", "load"}, {"name", "pdf"}}),
      // Results of an earlier request: the fallback does not look at the request id.
      answers("t1", {{"loaded", true}, {"request_id", "req-0"}}),
      answers("t2", {{"resource_id", "demo:reference:g.md"}, {"request_id", "req-0"}}),
      // The newest names no loaded skill, so older ones are tried.
      answers("t3", {{"skill", "nothing-loaded"}, {"request_id", "req-0"}}),
      answers("t4", {{"skill", "pdf"}, {"request_id", "req-0"}}, true),  // an error never counts
  };
  const struct {
    std::string text;
    std::vector<SkillSelectionEntry> expected;
  } cases[] = {
      {"继续", {entry("demo", {"recent_successful_skill_use"}, 5)}},
      {"Same Task, please", {entry("demo", {"recent_successful_skill_use"}, 5)}},
      {"@skill:nothing again", {}},
      {"new work", {}},
  };
  for (const auto& c : cases) {
    std::vector<LlmMessage> messages = earlier;
    messages.push_back(user_message_says(c.text));
    EXPECT_EQ(select_for(runtime, messages, "req-9").selection, c.expected) << c.text;
  }

  // The call's own input is tried before its result.
  const std::vector<LlmMessage> through_input = {user_message_says("first"), calls("t1", "skills", {{"name", "pdf"}}),
                                                 answers("t1", {{"skill", "demo"}, {"request_id", "req-0"}}),
                                                 user_message_says("again")};
  // One use can name two skills: the input says pdf, the result says demo, and both receive the 5
  // points. Equal scores put demo first by name.
  EXPECT_EQ(select_for(runtime, through_input, "req-9").selection,
            (std::vector{entry("demo", {"recent_successful_skill_use"}, 5),
                         entry("pdf", {"recent_successful_skill_use"}, 5)}));
}

// Case and outer blanks do not matter, and a phrase may sit inside a longer text. A mention makes
// the answer false even when a phrase follows it.
TEST(TurnSkillSelection, ContinuationPhrases) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {{"continue", true},       {"  CONTINUE  ", true}, {"再 review 一下", true}, {"再review", true},
               {"the previous one", true}, {"as above", true},  {"same analysis", true}, {"刚才的", true},
               {"@skill:demo continue", false}, {"@SKILL:x again", false}, {"", false}, {"  ", false},
               {"new question", false}};
  for (const auto& c : cases) EXPECT_EQ(is_continuation_without_mention(c.text), c.expected) << c.text;
}

// The second argument limits the scan to the first three messages, so c at index 3 is left out. a
// occurs twice and the later input wins, leaving v at 3.
TEST(TurnSkillSelection, SkillsToolInputsByCallId) {
  const std::vector<LlmMessage> messages = {
      calls("a", "skills", {{"v", 1}}), calls("b", "files", {{"v", 2}}), calls("a", "skills", {{"v", 3}}),
      calls("c", "skills", {{"v", 4}})};
  const auto inputs = collect_skills_tool_inputs(messages, 3);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs.at("a"), (json{{"v", 3}}));
}

// demo is mentioned but not loaded, so there is nothing to score; the read ids come from the
// messages alone and are still reported.
TEST(TurnSkillSelection, NoLoadedSkillsKeepsOnlyTheCurrentReads) {
  const LiveSessionRuntime runtime = runtime_with({});
  const std::vector<LlmMessage> messages = {
      user_message_says("@skill:demo"), answers("t1", {{"action", "read_resource"}, {"resource_id", "demo:reference:g.md"}})};
  const TurnSkillSelection selection = select_for(runtime, messages);
  EXPECT_TRUE(selection.selection.empty());
  EXPECT_EQ(selection.read_resource_ids, (ReadResourceIdSet{"demo:reference:g.md"}));
}

// Provides a skill folder with three files under the isolated home. demo has a handle to that
// directory; other is loaded without one, which shows how a skill with no source behaves.
class TurnSkillReadSetTest : public testing::IsolatedHomeTest {
 protected:
  TurnSkillReadSetTest() {
    dir_ = home_.path() / "skills" / "demo";
    write("SKILL.md", "---\nname: demo\n---\nUse assets/report.docx.\n");
    write("assets/report.docx", "template bytes");
    write("references/guide.md", "guide");
    // This assignment replaces the entire runtime, so the handle has to be added after it.
    runtime_ = runtime_with({"demo", "other"});
    runtime_.path_handles["@skillfs:demo"] = PathHandleEntry{dir_, PathHandleKind::skill, true, false, false};
  }
  // Replaces the file as a whole, so a second call with the same path acts as an edit. ASSERT_TRUE
  // leaves this helper but not its caller: after a failed write the remaining lines still run.
  void write(const std::string& relative, std::string_view text) {
    fs::create_directories((dir_ / relative).parent_path());
    ASSERT_TRUE(write_file_atomic(dir_ / relative, text));
  }
  void record(const std::string& id, SkillResourceStatus status, std::optional<std::string> hash) {
    runtime_.skill_resource_states[concat("demo::", id)] = SkillResourceState{"demo", id, status, std::move(hash), 1};
  }
  fs::path dir_;
  LiveSessionRuntime runtime_;
};

// An earlier read extends the set when its skill is selected, its status is read and its hash
// equals that of the file as it is now. The steps below break one of these conditions at a time.
TEST_F(TurnSkillReadSetTest, ResourcesReadEarlierWithTheSameContentCountAsRead) {
  const std::string asset = "demo:asset:report.docx";
  const std::string guide = "demo:reference:guide.md";
  record(asset, SkillResourceStatus::read, " " + sha256_hex("template bytes") + " ");
  // The hash of the guide matches; the status materialized alone keeps it out.
  record(guide, SkillResourceStatus::materialized, sha256_hex("guide"));
  runtime_.skill_resource_states["other::other:reference:r.md"] =
      SkillResourceState{"other", "other:reference:r.md", SkillResourceStatus::read, std::nullopt, 1};
  const std::vector<LlmMessage> messages = {user_message_says("@skill:demo and other")};

  TurnSkillSelection selection = select_for(runtime_, messages);
  ASSERT_EQ(selection.selection.size(), 2u);  // "other" has no source handle: no read-set entries
  EXPECT_EQ(selection.read_resource_ids, (ReadResourceIdSet{asset}));

  write("assets/report.docx", "edited bytes");
  EXPECT_TRUE(select_for(runtime_, messages).read_resource_ids.empty());

  record(asset, SkillResourceStatus::read, std::nullopt);  // a state without a hash never matches
  // Restoring the bytes leaves the missing hash as the sole reason for the empty set.
  write("assets/report.docx", "template bytes");
  EXPECT_TRUE(select_for(runtime_, messages).read_resource_ids.empty());

  // Not selected: not extended.
  record(asset, SkillResourceStatus::read, sha256_hex("template bytes"));
  EXPECT_TRUE(select_for(runtime_, {user_message_says("nothing")}).read_resource_ids.empty());
  EXPECT_EQ(select_for(runtime_, messages).read_resource_ids, (ReadResourceIdSet{asset}));
}

// Within one cache a skill is listed once: the file added later stays invisible and the same
// pointer comes back. A fresh cache sees all four files.
TEST_F(TurnSkillReadSetTest, EachSnapshotIsLoadedOncePerCall) {
  SkillSnapshotsForCall snapshots(runtime_);
  const std::vector<SkillResourceDescriptor>* first = snapshots.get("demo");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 3u);
  write("references/late.md", "late");
  EXPECT_EQ(snapshots.get("demo"), first);
  EXPECT_EQ(snapshots.get("demo")->size(), 3u);
  EXPECT_EQ(snapshots.get("other"), nullptr);
  EXPECT_EQ(SkillSnapshotsForCall(runtime_).get("demo")->size(), 4u);
}

}  // namespace
}  // namespace halvet
