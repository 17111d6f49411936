// Resource use matching, the recovery directive and the pre-step readiness check against
// real skill folders and the skills tool's own read and copy handlers.
#include "chat/skill_resources/skill_resource_readiness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "skills/skill_roots.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

LlmMessage readiness_user(std::string text) { return make_llm_message("user", {LlmContentPart::text(std::move(text))}); }
LlmMessage readiness_call(std::string id, std::string name, Json input) {
  return make_llm_message("assistant", {LlmContentPart::tool_use(std::move(id), std::move(name), std::move(input))});
}
// Tool results travel under the user role, so the role alone does not tell them from what the user
// typed. `is_error` stays unset unless given, which differs from an explicit false.
LlmMessage readiness_result(std::string id, Json content, std::optional<bool> is_error = std::nullopt) {
  return make_llm_message("user", {LlmContentPart::tool_result(std::move(id), std::move(content), is_error)});
}

// Flattens a use to "id|action", or "-" for none, so that table rows can be compared as plain
// strings.
std::string use_text(const std::optional<SkillResourceUse>& use) {
  return use ? use->resource_id + "|" + use->action : "-";
}

// An id must begin with the given skill, name a reference or an asset, and hold no parent step or
// backslash. Spaces around the colons and closing punctuation are trimmed first. Reading fits both
// kinds, but materializing fits only assets, so the last reference rows are refused.
TEST(ResourceUseMatching, ParseResourceUseTrimsAndRefuses) {
  const struct {
    std::string action, id, expected;
  } cases[] = {
      {"read_resource", "demo : reference : guide.md.", "demo:reference:guide.md|read_resource"},
      {" read_resource ", "demo:reference:guide.md", "demo:reference:guide.md|read_resource"},
      {"read_resource", "demo:asset:report.docx", "demo:asset:report.docx|read_resource"},
      {"materialize_resource", "demo:asset:report.docx`),", "demo:asset:report.docx|materialize_resource"},
      {"read_resource", "demo:reference:../secret.md", "-"},
      {"read_resource", "demo:reference:sub\\guide.md", "-"},
      {"read_resource", "other:reference:guide.md", "-"},
      {"read_resource", "demo:script:build.py", "-"},
      {"read_resource", "demo:guide.md", "-"},
      {"materialize_resource", "demo:reference:guide.md", "-"},
      {"load", "demo:reference:guide.md", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(use_text(parse_resource_use(c.action, c.id, "demo")), c.expected) << c.id;
}

TEST(ResourceUseMatching, CallsAndResultsNameUses) {
  const std::string guide = "demo:reference:guide.md|read_resource";
  // With no "action" in the result, "tool_action" is used in its place.
  EXPECT_EQ(use_text(resource_use_from_tool_result(
                Json{{"tool_action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}}, "demo")),
            guide);
  // A present "action" hides "tool_action", whatever its type.
  EXPECT_EQ(use_text(resource_use_from_tool_result(
                Json{{"action", 5}, {"tool_action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}},
                "demo")),
            "-");
  // A result that wraps its fields in "raw_payload" is looked into as well.
  EXPECT_EQ(use_text(resource_use_from_tool_result(
                Json{{"raw_payload", {{"action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}}}},
                "demo")),
            guide);
  // The call input is taken exactly; the result content is trimmed.
  EXPECT_EQ(use_text(resource_use_from_tool_call(
                "skills", Json{{"action", " read_resource"}, {"resource_id", "demo:reference:guide.md"}}, "demo")),
            "-");
  EXPECT_EQ(use_text(resource_use_from_tool_result(
                Json{{"action", " read_resource"}, {"resource_id", "demo:reference:guide.md"}}, "demo")),
            guide);
  // The same input under another tool's name is not a resource use.
  EXPECT_EQ(use_text(resource_use_from_tool_call(
                "files", Json{{"action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}}, "demo")),
            "-");
}

TEST(ResourceUseMatching, WindowStartsAtTheLatestGenuineUserText) {
  // Five messages: an older request, the current one, a call with its result, and a recovery text
  // that has the user role but was not typed by the user.
  const std::vector<LlmMessage> messages = {
      readiness_user("earlier"), readiness_user("Find prior art"), readiness_call("t1", "web", Json{{"q", "x"}}),
      readiness_result("t1", Json{{"ok", true}}), readiness_user("  Internal runtime recovery: go on")};
  // The window runs from "Find prior art" to the end, which makes four messages. The recovery text
  // stays inside but does not start a window, even with spaces in front of its prefix.
  EXPECT_EQ(request_window(messages).size(), 4u);
  // The text comes back in lower case with a line feed after each message, and without the
  // recovery text.
  EXPECT_EQ(window_user_text(request_window(messages)), "find prior art\n");
  // The recovery prefix is matched with its capital I. Written in lower case it counts as the
  // user's own words and starts a new window of one message.
  const std::vector<LlmMessage> lower = {readiness_user("a"), readiness_user("internal runtime recovery: mine")};
  EXPECT_EQ(request_window(lower).size(), 1u);
  const std::vector<LlmMessage> no_user = {readiness_call("t1", "web", Json::object()),
                                           readiness_result("t1", Json::object())};
  // With no user text to start from, the whole list is the window; the tool result does not count
  // as text.
  EXPECT_EQ(request_window(no_user).size(), 2u);
}

TEST(ResourceUseMatching, SatisfiedUsesSkipFailures) {
  const std::set<std::string, std::less<>> ids = {"demo:reference:guide.md", "demo:reference:b.md",
                                                  "demo:reference:c.md", "demo:reference:d.md"};
  const Json read_guide = {{"action", "read_resource"}, {"resource_id", "demo:reference:guide.md"}};
  // Each of the first three reads fails in its own way: a false "success" at the top, the same
  // inside "raw_payload", and the error flag on a result whose content looks fine. Only d.md may
  // remain.
  const std::vector<LlmMessage> window = {
      readiness_user("go"),
      readiness_call("t1", "skills", read_guide),
      readiness_result("t1", Json{{"success", false}}),
      readiness_call("t2", "skills", {{"action", "read_resource"}, {"resource_id", "demo:reference:b.md"}}),
      readiness_result("t2", Json{{"raw_payload", {{"success", false}}}}),
      readiness_call("t3", "skills", {{"action", "read_resource"}, {"resource_id", "demo:reference:c.md"}}),
      readiness_result("t3", Json{{"text", "c"}}, true),
      readiness_call("t4", "skills", {{"action", "read_resource"}, {"resource_id", "demo:reference:d.md"}}),
      readiness_result("t4", Json{{"success", "false"}}),  // only the boolean false is a failure
  };
  EXPECT_EQ(collect_satisfied_resource_uses(window, "demo", ids),
            (SkillResourceUseSet{{"demo:reference:d.md", "read_resource"}}));
}

TEST(ResourceUseMatching, UsageAndMentionScores) {
  // A load call that gives the skill by name is enough to score, with no result after it.
  EXPECT_EQ(skill_usage_score(std::vector<LlmMessage>{readiness_call("t1", "skills", {{"action", "load"}, {"name", "demo"}})},
                              "demo"),
            600u);
  const std::vector<LlmMessage> read = {
      readiness_call("t1", "skills", {{"resource_id", "demo:reference:a.md"}}),
      readiness_result("t1", Json{{"resource_id", "demo:reference:a.md"}, {"skill", "demo"}})};
  // A call and a result that both name the skill's resource score higher than a bare load. The
  // skill name is compared with its case, so "Demo" gets nothing.
  EXPECT_EQ(skill_usage_score(read, "demo"), 2600u);
  EXPECT_EQ(skill_usage_score(read, "Demo"), 0u);
  // Mentions ignore case and treat hyphen and underscore alike, so "Report-Builder" matches
  // report_builder. Part of the name, as in "report skill" below, scores nothing.
  EXPECT_EQ(skill_mention_score(std::vector<LlmMessage>{readiness_user("Use the Report-Builder skill")}, "report_builder"),
            300u);
  EXPECT_EQ(skill_mention_score(std::vector<LlmMessage>{readiness_user("Use the report skill")}, "report_builder"), 0u);
}

TEST(ResourceUseMatching, QueryTextAndTerms) {
  // Keys match in any case and values are trimmed, one per line. "limit" adds nothing, nor does a
  // title nested under "filters". A text of 301 characters is dropped whole rather than cut, and a
  // null in an array is skipped while its neighbours are kept.
  const struct {
    Json value;
    std::string expected;
  } cases[] = {
      {Json{{"Query", "  patents  "}, {"limit", 5}}, "patents\n"},
      {Json{{"query", std::string(301, 'x')}}, ""},
      {Json{{"filters", {{"title", "t"}}}}, ""},
      {Json{{"q", Json::array({true, 2.5, nullptr, "a"})}}, "true\n2.5\na\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    collect_query_text(c.value, text);
    EXPECT_EQ(text, c.expected) << c.value.dump();
  }
  // Hyphens in the text match spaces in the term.
  EXPECT_TRUE(text_mentions_any_term({"house of quality"}, "build a house-of-quality matrix"));
  EXPECT_FALSE(text_mentions_any_term({"house of quality"}, "build a matrix"));
  // An empty term matches any text, so a stray one would make a candidate apply everywhere.
  EXPECT_TRUE(text_mentions_any_term({""}, "anything"));

  // A conditional candidate is raised by its activation terms. The first two checks find them in
  // the user's own text, without the skill being named at all.
  SkillResourceCandidate conditional{"reference", "references/hoq.md", "demo:reference:hoq.md", "read_resource",
                                     {"House of Quality"}, ResourceRequirement::conditional};
  EXPECT_TRUE(candidate_applies(conditional, std::vector<LlmMessage>{readiness_user("build a House-of-Quality matrix")}));
  EXPECT_FALSE(candidate_applies(conditional, std::vector<LlmMessage>{readiness_user("build a matrix")}));
  // While the skill is in play, another tool's query raises it.
  EXPECT_TRUE(candidate_applies(conditional, std::vector<LlmMessage>{
                                                 readiness_user("@skill:demo matrix"),
                                                 readiness_call("w1", "web_search", {{"query", "house of quality"}})}));
  // With its terms gone, the candidate is no longer raised by words that matched before.
  conditional.activation_terms.clear();
  EXPECT_FALSE(candidate_applies(conditional, std::vector<LlmMessage>{readiness_user("house of quality")}));
  // A conditional asset the model already reached for applies, even after a failed copy: the
  // attempt is a `skills` call, which puts the skill in play without naming the asset's terms.
  const SkillResourceCandidate asset{"asset", "assets/a.docx", "demo:asset:a.docx", "materialize_resource",
                                     {"zzz"}, ResourceRequirement::conditional};
  // The term "zzz" occurs in none of the messages below, so only this attempt can make the asset
  // apply.
  const Json attempt{{"action", "materialize_resource"},
                     {"resource_id", "demo:asset:a.docx"},
                     {"dest_ref", "@skillfs:demo/copy.docx"}};
  EXPECT_TRUE(candidate_applies(
      asset, std::vector<LlmMessage>{readiness_user("@skill:demo go"), readiness_call("t1", "skills", attempt),
                                     readiness_result("t1",
                                                      Json{{"action", "materialize_resource"},
                                                           {"resource_id", "demo:asset:a.docx"},
                                                           {"success", false},
                                                           {"error", "PATH_HANDLE_INTENT_MISMATCH"}},
                                                      true)}));
  // In play through a mention alone, with no attempt, the asset still needs its terms.
  EXPECT_FALSE(candidate_applies(asset, std::vector<LlmMessage>{readiness_user("@skill:demo go"),
                                                                readiness_call("w1", "web_search", {{"query", "x"}})}));
}

TEST(ResourceUseMatching, DirectiveTextEndsWithoutLineFeed) {
  // The two candidates differ in requirement, yet the text lists them alike, in the order given.
  // Only the path, action and id of each show up.
  const std::vector<SkillResourceCandidate> candidates = {
      {"reference", "references/style.md", "demo:reference:style.md", "read_resource", {}, ResourceRequirement::alternative},
      {"asset", "assets/a.docx", "demo:asset:a.docx", "materialize_resource", {}, ResourceRequirement::conditional}};
  EXPECT_EQ(render_resource_recovery_directive("demo", candidates),
            "Internal runtime recovery: the current `demo` skill step activates bundled resources that are not yet "
            "satisfied.\n\n"
            "Before continuing this step, inspect the loaded `SKILL.md` guidance already in context. For each listed "
            "resource that applies after checking the skill routing guidance, call the `skills` tool in the same "
            "assistant step, using one tool call per resource_id. Use action=\"read_resource\" for reference resources "
            "and action=\"materialize_resource\" with a writable dest_ref for asset resources. Do not use unrelated "
            "resources. If no listed resource applies, continue normally.\n\n"
            "Candidate skill resources:\n"
            "- `references/style.md` via action=\"read_resource\" resource_id `demo:reference:style.md`\n"
            "- `assets/a.docx` via action=\"materialize_resource\" resource_id `demo:asset:a.docx`\n"
            "\nUse the required tool call or calls now; do not produce the final answer in this step.");
}

TEST(ResourceUseMatching, SignatureAndCallId) {
  const std::vector<SkillResourceCandidate> set = {
      {"reference", "references/guide.md", "demo:reference:guide.md", "read_resource", {}, ResourceRequirement::required},
      {"asset", "assets/report.docx", "demo:asset:report.docx", "materialize_resource", {}, ResourceRequirement::required}};
  // The signature is JSON text with the ids sorted: the reference is passed first but the asset is
  // printed first. The same set therefore gives the same signature whatever order it was found in,
  // which lets the handled set recognise it.
  EXPECT_EQ(requirement_signature("demo", set), R"(["demo",["demo:asset:report.docx","demo:reference:guide.md"]])");
  // The id depends only on skill, resource and action, so a test can work out in advance which
  // call the check will add. The 16-character prefix and 8 hex digits make 24.
  const std::string id = readiness_tool_call_id("demo", "demo:reference:guide.md", "read_resource");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id, "toolu_readiness_" + sha256_hex("demo|demo:reference:guide.md|read_resource").substr(0, 8));
}

// ---- The check over real skill folders --------------------------------------------------

class ReadinessCheckTest : public testing::IsolatedHomeTest {
 protected:
  // Builds three skills whose guidance differs in force. "Read this first" makes the demo
  // reference required, "required template" does the same for the kit asset, and "Pick one" makes
  // the two route references alternatives. The wording in SKILL.md decides this, so changing a
  // sentence here changes what the tests below exercise.
  ReadinessCheckTest() {
    root_ = home_.path() / "skills-root";
    // Must be set before the roots are resolved, so that the manager looks at this test's folders.
    home_.env("HALVET_USER_SKILLS_ROOT", root_.string());
    skill("demo", "Read this first: references/guide.md\n", {{"references/guide.md", "guide text"}});
    skill("kit", "Use assets/templates/report.docx as the required template.\n",
          {{"assets/templates/report.docx", "template bytes"}});
    skill("route", "Pick one:\n- Patents -> references/patents.md\n- Marks -> references/marks.md\n",
          {{"references/patents.md", "p"}, {"references/marks.md", "m"}});
    runtime_.folder = home_.path() / "session";
    fs::create_directories(runtime_.folder);
    runtime_.session_id = "s1";
    // The tool context and the check share this one runtime, so the states that the read and copy
    // handlers record can be seen by the tests.
    context_.session_runtime = &runtime_;
    // A manager is made from the roots at each call, not once here, so a test may add or delete
    // skill folders before it runs the check.
    context_.open_manager = [] { return Result<SkillManager>(resolve_skill_roots()); };
  }
  // Writes front matter and guidance to SKILL.md, then the resource files at paths relative to the
  // skill folder.
  void skill(const std::string& name, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& files) {
    write(root_ / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n" + body);
    for (const auto& [path, text] : files) write(root_ / name / path, text);
  }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it, so the test goes on
  // with the file missing. Parent folders are made first because paths such as
  // assets/templates/report.docx are nested.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, text));
  }
  // Sets up the runtime as a loaded skill needs it: the name in `loaded_skills`, a handle to the
  // source folder and another to a workspace inside the session, where copies land. `dir` lets a
  // test point the source handle somewhere other than the skills root.
  void load(const std::string& name, std::optional<fs::path> dir = std::nullopt) {
    runtime_.loaded_skills.insert(name);
    runtime_.path_handles[concat("@skillfs:", name)] =
        PathHandleEntry{dir.value_or(root_ / name), PathHandleKind::skill, true, false, false};
    const fs::path ws = runtime_.folder / "skill_workspaces" / name;
    fs::create_directories(ws);
    runtime_.path_handles[concat("@skillws:", name)] = PathHandleEntry{ws, PathHandleKind::skill_workspace, true, true, false};
  }
  // One call stands for one step. The check appends its calls and results to `messages_` and its
  // signatures to `handled_`, so calling it again without resetting them acts as the next step of
  // the same turn. Clearing `handled_` stands for a new turn.
  Result<std::optional<SkillReadinessOutcome>> check() {
    return check_skill_resource_readiness(context_, runtime_, messages_, handled_);
  }
  fs::path root_;
  LiveSessionRuntime runtime_;
  SkillsToolContext context_;
  std::vector<LlmMessage> messages_;
  // Signatures of the resource sets already acted on in this turn.
  std::set<std::string> handled_;
};

TEST_F(ReadinessCheckTest, RequiredReferenceIsReadOnceAndThenSatisfied) {
  load("demo");
  messages_ = {readiness_user("@skill:demo summarise")};
  auto outcome = check();
  // The first test is for an error, the second for an outcome. A good result with nothing inside
  // means that no resource needs attention, as with `again` below.
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE((*outcome)->auto_load);
  EXPECT_FALSE((*outcome)->directive);
  EXPECT_EQ((*outcome)->auto_load->records,
            (std::vector<SkillResourceAutoLoadRecord>{{"demo:reference:guide.md", "reference", "read_resource", true}}));
  // The user's message is now followed by a call and its result, the same shape as if the model
  // had made the call.
  ASSERT_EQ(messages_.size(), 3u);
  const auto* call = messages_[1].parts.at(0).get<LlmToolUsePart>();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, readiness_tool_call_id("demo", "demo:reference:guide.md", "read_resource"));
  // The exact text pins "initiated_by" too, the field that marks the call as made by the check and
  // not by the model.
  EXPECT_EQ(to_json_text(call->input),
            R"({"action":"read_resource","initiated_by":"pre_step_readiness","resource_id":"demo:reference:guide.md"})");
  const auto* result = messages_[2].parts.at(0).get<LlmToolResultPart>();
  ASSERT_TRUE(result);
  // The result has to carry the call's id, or the two could not be paired.
  EXPECT_EQ(result->tool_use_id, call->id);
  EXPECT_FALSE(result->is_error.value_or(false));
  // The key is the skill, two colons and the full id, which itself starts with the skill. Presence
  // is tested first because operator[] would insert a default entry for a missing key.
  ASSERT_TRUE(runtime_.skill_resource_states.contains("demo::demo:reference:guide.md"));
  EXPECT_EQ(runtime_.skill_resource_states["demo::demo:reference:guide.md"].status, SkillResourceStatus::read);
  EXPECT_EQ(handled_.size(), 1u);  // the whole set and its required part are the same text
  EXPECT_TRUE(handled_.contains(R"(["demo",["demo:reference:guide.md"]])"));

  // Next step: the auto-load satisfies it, even with the handled set emptied.
  handled_.clear();
  auto again = check();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(messages_.size(), 3u);

  // A new request (a new turn, a new handled set) must read it again.
  messages_.push_back(readiness_user("and now @skill:demo the next one"));
  // The earlier read now lies before the latest user text, outside the request window, so it no
  // longer satisfies the reference.
  auto next = check();
  ASSERT_TRUE(next && *next && (*next)->auto_load);
}

TEST_F(ReadinessCheckTest, WhichSkillsAreInPlay) {
  load("demo");
  load("kit");
  // The states carry 9 for kit and 5 for demo, so kit is the newer one. The asset id x names no
  // file of the kit skill, so this entry cannot satisfy the real template.
  runtime_.skill_resource_states["kit::kit:asset:x"] = {"kit", "kit:asset:x", SkillResourceStatus::materialized, {}, 9};
  runtime_.skill_resource_states["demo::demo:reference:guide.md"] = {"demo", "demo:reference:guide.md",
                                                                     SkillResourceStatus::read, {}, 5};
  // A plain greeting raises no skill, while "continue" falls back on recorded state. Naming a
  // skill that is not loaded blocks that fallback, although the text also says "continue". A skill
  // named in ordinary words counts like an @skill mention.
  const struct {
    std::string text;
    std::optional<std::string> acted_on;
  } cases[] = {
      {"hello there", std::nullopt},
      {"continue", "kit"},  // the newest recorded resource state
      {"@skill:other continue", std::nullopt},
      {"use the demo skill", "demo"},
  };
  for (const auto& c : cases) {
    // Messages and handled signatures start afresh for each row, but `runtime_` does not: states
    // recorded while acting on one row are still there for the next.
    messages_ = {readiness_user(c.text)};
    handled_.clear();
    auto outcome = check();
    ASSERT_TRUE(outcome) << c.text;
    std::optional<std::string> acted;
    // An outcome may have an auto-load, a directive or both. The directive is read only when there
    // is no auto-load, which relies on an outcome holding at least one of them.
    if (*outcome) acted = (*outcome)->auto_load ? (*outcome)->auto_load->skill : (*outcome)->directive->skill;
    EXPECT_EQ(acted, c.acted_on) << c.text;
    // When no skill is acted on, the conversation must be left as it was.
    if (!c.acted_on) {
      EXPECT_EQ(messages_.size(), 1u) << c.text;
    }
  }
}

TEST_F(ReadinessCheckTest, RequiredAssetIsCopiedUnlessTheCopyWasEdited) {
  load("kit");
  // The copy takes the bare file name in the workspace; the templates folder of the source is not
  // recreated.
  const fs::path copy = runtime_.folder / "skill_workspaces" / "kit" / "report.docx";
  messages_ = {readiness_user("@skill:kit draft")};
  auto outcome = check();
  ASSERT_TRUE(outcome && *outcome && (*outcome)->auto_load);
  // The id leaves out the leading "assets/" but keeps the folder below it, so
  // assets/templates/report.docx becomes kit:asset:templates/report.docx.
  EXPECT_EQ((*outcome)->auto_load->records,
            (std::vector<SkillResourceAutoLoadRecord>{
                {"kit:asset:templates/report.docx", "asset", "materialize_resource", true}}));
  EXPECT_EQ(*read_file_bytes(copy), "template bytes");

  // A new request (a new turn) with the same bytes there: copied again.
  handled_.clear();
  messages_.push_back(readiness_user("@skill:kit draft again"));
  auto same = check();
  ASSERT_TRUE(same && *same && (*same)->auto_load);

  // The model filled the copy in place: kept, and listed for the model instead.
  ASSERT_TRUE(write_file_atomic(copy, "filled in"));
  handled_.clear();
  messages_.push_back(readiness_user("@skill:kit third draft"));
  // Counted after the new user message is added, so the comparison below covers only what the
  // check itself appends.
  const std::size_t before = messages_.size();
  auto edited = check();
  ASSERT_TRUE(edited && *edited);
  EXPECT_FALSE((*edited)->auto_load);
  ASSERT_TRUE((*edited)->directive);
  ASSERT_EQ((*edited)->directive->resources.size(), 1u);
  EXPECT_EQ((*edited)->directive->resources[0].resource_id, "kit:asset:templates/report.docx");
  EXPECT_EQ(messages_.size(), before);
  EXPECT_EQ(*read_file_bytes(copy), "filled in");
}

TEST_F(ReadinessCheckTest, FailingReadBecomesAnErrorResultAndIsNotRetried) {
  // The source handle names a folder the skill store does not hold, so the read fails.
  const fs::path elsewhere = home_.path() / "elsewhere" / "demo";
  // The same guidance is written here, so the check still finds a required reference through the
  // source handle and gets as far as trying to read it.
  write(elsewhere / "SKILL.md", "---\nname: demo\ndescription: d\n---\nRead this first: references/guide.md\n");
  write(elsewhere / "references" / "guide.md", "g");
  // The constructor made this folder. Left in place, it would let the store find the skill and the
  // read would succeed.
  fs::remove_all(root_ / "demo");
  load("demo", elsewhere);
  messages_ = {readiness_user("@skill:demo go")};
  auto outcome = check();
  ASSERT_TRUE(outcome && *outcome && (*outcome)->auto_load);
  // A failing read is reported inside the outcome with `success` false. The check itself does not
  // fail, so the step can go on.
  EXPECT_FALSE((*outcome)->auto_load->records.at(0).success);
  const auto* result = messages_.back().parts.at(0).get<LlmToolResultPart>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error.value_or(false));
  // Failure shows both in the flag and in the content. The content also names the action and the
  // resource, so the result can be matched to the use it was for.
  EXPECT_EQ(result->content["success"], false);
  EXPECT_EQ(result->content["status"], "error");
  EXPECT_EQ(result->content["action"], "read_resource");
  EXPECT_EQ(result->content["tool_action"], "read_resource");
  EXPECT_EQ(result->content["resource_id"], "demo:reference:guide.md");
  EXPECT_FALSE(result->content["error"].get<std::string>().empty());
  // A failed read does not satisfy the reference, and `handled_` has not been cleared. The
  // signature stored by the first attempt is what stops a second one in the same turn.
  auto again = check();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ReadinessCheckTest, AlternativesAreListedOnlyWhileNoneWasRead) {
  load("route");
  messages_ = {readiness_user("@skill:route which one")};
  auto outcome = check();
  ASSERT_TRUE(outcome && *outcome);
  // The choice among alternatives is left to the model, so the check reads none of them itself.
  EXPECT_FALSE((*outcome)->auto_load);
  ASSERT_TRUE((*outcome)->directive);
  std::vector<std::string> ids;
  for (const SkillResourceCandidate& c : (*outcome)->directive->resources) ids.push_back(c.resource_id);
  // The order is that of the list in SKILL.md, patents before marks, and not alphabetical.
  EXPECT_EQ(ids, (std::vector<std::string>{"route:reference:patents.md", "route:reference:marks.md"}));
  EXPECT_TRUE(contains_text((*outcome)->directive->text, "resource_id `route:reference:marks.md`\n\nUse the"));
  // The directive is handed back in the outcome and not added to the messages.
  EXPECT_EQ(messages_.size(), 1u);

  // Cleared so that the empty outcome below is owed to the read and not to the signature of the
  // first check.
  handled_.clear();
  // Reading one alternative settles the whole group: patents.md is still unread, yet nothing more
  // is asked for.
  messages_.push_back(readiness_call("m1", "skills", {{"action", "read_resource"}, {"resource_id", "route:reference:marks.md"}}));
  messages_.push_back(readiness_result("m1", Json{{"text", "m"}}));
  auto read_one = check();
  ASSERT_TRUE(read_one);
  EXPECT_FALSE(*read_one);
}

TEST_F(ReadinessCheckTest, RequiredAndConditionalOfOneSkillGiveBothParts) {
  // One skill with both kinds: "Read this first" makes the guide required, and the "When rendering
  // the report" clause makes the HTML file conditional.
  skill("mix", "Read this first: references/guide.md\nWhen rendering the report, start from assets/report.html.\n",
        {{"references/guide.md", "g"}, {"assets/report.html", "<html></html>"}});
  load("mix");
  // Without its activation terms in play the conditional asset does not apply.
  messages_ = {readiness_user("@skill:mix summarise")};
  auto plain = check();
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->directive);

  handled_.clear();
  // The list is replaced, not extended, so the read made by the previous check is gone and the
  // guide is due again.
  messages_ = {readiness_user("@skill:mix write the report")};
  auto outcome = check();
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE((*outcome)->auto_load);
  ASSERT_TRUE((*outcome)->directive);
  // Both parts carry the signature of the whole set, although the auto-load covers only the guide
  // and the directive only the HTML file.
  const std::string whole = R"(["mix",["mix:asset:report.html","mix:reference:guide.md"]])";
  EXPECT_EQ((*outcome)->auto_load->signature, whole);
  EXPECT_EQ((*outcome)->directive->signature, whole);
  EXPECT_EQ((*outcome)->auto_load->records.size(), 1u);
  ASSERT_EQ((*outcome)->directive->resources.size(), 1u);
  EXPECT_EQ((*outcome)->directive->resources[0].resource_id, "mix:asset:report.html");
  // Three signatures are stored: the whole set, the part just loaded and the part left to the
  // model. The guide is satisfied at the next step, so the set shrinks to the asset alone. Without
  // the third entry that smaller set would look new and the same directive would be given again.
  EXPECT_EQ(handled_, (std::set<std::string>{whole, R"(["mix",["mix:reference:guide.md"]])",
                                             R"(["mix",["mix:asset:report.html"]])"}));
  // The directive was not taken up: the remaining set is already handled this turn.
  auto next = check();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

// One check acts on one skill, even when the message names two.
TEST_F(ReadinessCheckTest, TwoActiveSkillsAreActedOnInTwoSteps) {
  load("demo");
  load("kit");
  messages_ = {readiness_user("@skill:demo and @skill:kit together")};
  auto first = check();
  ASSERT_TRUE(first && *first && (*first)->auto_load);
  EXPECT_EQ((*first)->auto_load->skill, "demo");
  // The messages added by the first step satisfy demo, so the check moves on to kit.
  auto second = check();
  ASSERT_TRUE(second && *second && (*second)->auto_load);
  EXPECT_EQ((*second)->auto_load->skill, "kit");
  // Both skills are satisfied by now, so the third step has nothing to do.
  auto third = check();
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

}  // namespace
}  // namespace halvet
