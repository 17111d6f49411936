/*
 * Checks how the JSON arguments of skill tool calls are read, redacted and summed up. The reading
 * rules come first, since the name, action, source mode and label they yield turn up again in the
 * fields that the later tests expect. Redaction returns a new value, whereas skill_progress_origin
 * and skill_op_summary change the object they are given, so those tests compare the object after
 * the call. Most of the tests are tables of inputs with their complete expected output, which
 * means an unexpected extra field fails too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/llm/stream/skill_tool_args.h"

namespace halvet {
namespace {

using nlohmann::json;

// Runs four readers over the same arguments. The expected values stand in the order name, action,
// mode, label, and nullopt means that the reader finds nothing.
TEST(SkillToolArgsTest, ReadingRules) {
  struct Case {
    json args;
    std::optional<std::string> name, action, mode, label;
  };
  // Without a valid source mode, the action decides: create gives "scratch", install gives
  // "package", and update gives "official_fork" when from_official holds text, else "user_skill".
  // The label falls back further than the name: an install with only source_dir_ref "dir" has no
  // name but the label "dir". A value that is not text, such as skill 5, is passed over like a
  // blank one. "Create" is no known action, yet the valid source mode beside it is still read.
  const std::vector<Case> cases = {
      // A blank `skill` is passed over in favour of the fork name.
      {{{"skill", "   "}, {"fork_name", "my-fork"}, {"action", "create"}}, "my-fork", "create", "scratch", "my-fork"},
      // A source mode outside the four words (case matters) is ignored and derived instead.
      {{{"action", " create "}, {"source_mode", "Scratch"}, {"name", " n "}}, "n", "create", "scratch", "n"},
      {{{"action", "update"}, {"from_official", "x"}, {"target_name", "t"}}, "t", "update", "official_fork", "t"},
      {{{"action", "update"}, {"from_official", " "}, {"skill", 5}, {"name", "s"}}, "s", "update", "user_skill", "s"},
      {{{"action", "install"}, {"source_dir_ref", "dir"}}, std::nullopt, "install", "package", "dir"},
      {{{"action", "install"}, {"package_ref", "p.zip"}, {"name", "nm"}}, "nm", "install", "package", "nm"},
      {{{"action", "Create"}, {"source_mode", "official_fork"}}, std::nullopt, std::nullopt, "official_fork",
       std::nullopt},
      {{{"action", "delete"}, {"skill", "s"}}, "s", std::nullopt, std::nullopt, "s"},
      {json("not an object"), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(skill_name_from_tool_args(c.args), c.name);
    EXPECT_EQ(skill_mutation_action_of_args(c.args), c.action);
    EXPECT_EQ(skill_source_mode_of_args(c.args), c.mode);
    EXPECT_EQ(skill_target_label_of_args(c.args), c.label);
  }
}

TEST(SkillToolArgsTest, SanitizeToken) {
  // Runs of other characters become one underscore, and underscores at the ends go: "  req 42/x  "
  // gives "req_42_x". In "x é y" the two blanks and both bytes of the letter form a single run,
  // hence "x_y". Dash, dot and colon stay. The result can be empty, as for "///", and callers have
  // to allow for that.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  req 42/x  ", "req_42_x"}, {"a__b", "a_b"}, {"__", ""}, {"///", ""},
      {"A-b.c:D", "A-b.c:D"},       {"éx", "x"},     {"x é y", "x_y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_skill_op_token(in), out) << in;
}

TEST(SkillToolArgsTest, RedactArguments) {
  struct Case {
    std::string tool;
    std::optional<json> args;
    std::optional<std::string_view> origin;
    std::optional<json> expected;
  };
  // Tool names match in any case, and the action " Write " is recognised though it is returned as
  // given. For "añb" the counts are 3 characters and 4 bytes, because ñ takes two bytes in UTF-8.
  // A null content is flagged without counts, and an absent one adds nothing. For the skills tool,
  // create and update gain matching name and skill fields plus a key of action and name, such as
  // "update:report-writer"; delete, and arguments that are a JSON string, come back unchanged.
  const std::vector<Case> cases = {
      {"files", std::nullopt, "mutation", std::nullopt},
      {"FILES",
       json{{"action", " Write "}, {"path", "a.md"}, {"content", "añb"}},
       "mutation",
       json{{"action", " Write "},
            {"path", "a.md"},
            {"content_redacted", true},
            {"content_chars", 3},
            {"content_bytes_estimate", 4}}},
      {"files", json{{"action", "append"}, {"content", nullptr}}, std::nullopt,
       json{{"action", "append"}, {"content_redacted", true}}},
      {"files", json{{"action", "write"}, {"path", "p"}}, std::nullopt, json{{"action", "write"}, {"path", "p"}}},
      {"files", json{{"action", "read"}, {"content", "x"}}, "mutation", json{{"action", "read"}, {"content", "x"}}},
      {"skills", json("{\"action\":\"create\"}"), "mutation", json("{\"action\":\"create\"}")},
      {"Skills",
       json{{"action", "update"}, {"skill", "report-writer"}},
       " mutation ",
       json{{"action", "update"},
            {"skill", "report-writer"},
            {"name", "report-writer"},
            {"progress_origin", "mutation"},
            {"mutation_key", "update:report-writer"}}},
      // Without an origin no progress_origin is written, but the skill fields are.
      {"skills", json{{"action", "create"}, {"name", "n"}}, std::nullopt,
       json{{"action", "create"}, {"name", "n"}, {"skill", "n"}, {"mutation_key", "create:n"}}},
      {"skills", json{{"action", "delete"}, {"skill", "s"}}, "mutation", json{{"action", "delete"}, {"skill", "s"}}},
      {"other", json{{"action", "create"}, {"content", "c"}}, "mutation", json{{"action", "create"}, {"content", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + (c.args ? c.args->dump() : "none"));
    EXPECT_EQ(redact_skill_tool_args(c.tool, c.args, c.origin), c.expected);
  }
}

TEST(SkillToolArgsTest, ProgressOriginAddsButNeverReplaces) {
  // The blank skill is left as it was, and the name is filled from fork_name instead. No
  // mutation_key is expected here.
  json blank_skill = {{"action", "create"}, {"skill", "   "}, {"fork_name", "my-fork"}};
  skill_progress_origin(blank_skill, "mutation");
  EXPECT_EQ(blank_skill, (json{{"action", "create"},
                               {"skill", "   "},
                               {"fork_name", "my-fork"},
                               {"name", "my-fork"},
                               {"progress_origin", "mutation"}}));

  // Of the fields already present, only progress_origin is overwritten, from "old" to "authoring";
  // the name and the mutation_key keep their values.
  json existing = {{"action", "update"}, {"skill", "s"}, {"name", "kept"}, {"progress_origin", "old"},
                   {"mutation_key", "kept"}};
  skill_progress_origin(existing, "authoring");
  EXPECT_EQ(existing, (json{{"action", "update"}, {"skill", "s"}, {"name", "kept"}, {"progress_origin", "authoring"},
                            {"mutation_key", "kept"}}));
}

TEST(SkillToolArgsTest, OperationSummary) {
  struct Case {
    json args;
    std::string request;
    std::optional<std::string_view> attempt;
    std::optional<std::uint32_t> seq;
    json expected;
  };
  // With an attempt the operation id is built from request and attempt, as in
  // "skill-op::r-17::attempt::call_9". Without one it uses mode, action and label, as in
  // "skill-op::r-17::package::install:pkg.zip". A blank attempt and a sequence of 0 count as
  // absent and write no field. The request "///" sanitizes to nothing, so that row gets no
  // operation id even with an attempt. An attempt_id already present is replaced, "old" by "new",
  // unlike the operation id.
  const std::vector<Case> cases = {
      {{{"action", "create"}, {"name", "n"}},
       "r-17",
       " call_9 ",
       std::nullopt,
       {{"action", "create"}, {"name", "n"}, {"skill", "n"}, {"operation_kind", "create"}, {"source_mode", "scratch"},
        {"attempt_id", "call_9"}, {"operation_id", "skill-op::r-17::attempt::call_9"}, {"phase_family", "mutation"},
        {"presentation_role", "stage"}}},
      {{{"action", "update"}, {"skill", "report-writer"}, {"mutation_key", "update:report-writer"}},
       "r-17",
       std::nullopt,
       3,
       {{"action", "update"}, {"skill", "report-writer"}, {"name", "report-writer"},
        {"mutation_key", "update:report-writer"}, {"operation_kind", "update"}, {"source_mode", "user_skill"},
        {"attempt_seq", 3}, {"operation_id", "skill-op::r-17::user_skill::update:report-writer"},
        {"phase_family", "mutation"}, {"presentation_role", "stage"}}},
      {{{"action", "install"}, {"package_ref", "pkg.zip"}},
       "r-17",
       "  ",
       0,
       {{"action", "install"}, {"package_ref", "pkg.zip"}, {"operation_kind", "install"}, {"source_mode", "package"},
        {"operation_id", "skill-op::r-17::package::install:pkg.zip"}, {"phase_family", "mutation"},
        {"presentation_role", "stage"}}},
      {{{"action", "install"}, {"source_dir_ref", "d"}, {"name", "nm"}},
       "///",
       "a",
       std::nullopt,
       {{"action", "install"}, {"source_dir_ref", "d"}, {"name", "nm"}, {"package_ref", "nm"},
        {"operation_kind", "install"}, {"source_mode", "package"}, {"attempt_id", "a"}, {"phase_family", "mutation"},
        {"presentation_role", "stage"}}},
      // An unknown action: only the attempt form can give an operation id; none here.
      {{{"action", "delete"}, {"target_name", "t"}, {"skill", "kept"}, {"attempt_id", "old"}},
       "r",
       "new",
       std::nullopt,
       {{"action", "delete"}, {"target_name", "t"}, {"skill", "kept"}, {"name", "kept"}, {"attempt_id", "new"},
        {"operation_id", "skill-op::r::attempt::new"}, {"phase_family", "mutation"}, {"presentation_role", "stage"}}},
      {{{"action", "delete"}, {"skill", "s"}},
       "r",
       std::nullopt,
       std::nullopt,
       {{"action", "delete"}, {"skill", "s"}, {"name", "s"}, {"phase_family", "mutation"},
        {"presentation_role", "stage"}}},
      // An existing operation id stays.
      {{{"operation_id", "x"}}, "r", "a", std::nullopt,
       {{"operation_id", "x"}, {"attempt_id", "a"}, {"phase_family", "mutation"}, {"presentation_role", "stage"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A copy, because the summary is written into the object itself and the table is const. The
    // phase family is passed with blanks around it, and the rows expect it trimmed.
    json object = c.args;
    skill_op_summary(object, c.request, " mutation ", "stage", c.attempt, c.seq);
    EXPECT_EQ(object, c.expected);
  }
  // Arguments that are not an object have nowhere to put the fields and must come through
  // unchanged.
  json not_object = json::array({1});
  skill_op_summary(not_object, "r", "mutation", "stage", "a", 1);
  EXPECT_EQ(not_object, json::array({1}));
}

}  // namespace
}  // namespace halvet
