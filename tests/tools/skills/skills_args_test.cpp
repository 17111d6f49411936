#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/skills/skills_args.h"

namespace halvet {
namespace {

using nlohmann::json;

std::string list_field_error(const std::string& key) {
  return "INVALID_SKILLS_ARGS: '" + key + "' must be array or JSON-array string";
}

TEST(SkillsArgsNormalisation, ListFieldsAndRefusals) {
  const std::string not_object = "INVALID_SKILLS_ARGS: skills input must be a JSON object";
  const struct {
    json input;
    json args;  // the normalised object, or the error text as a string
    std::vector<std::string> notes;
  } cases[] = {
      {json::array(), not_object, {}},
      {"list", not_object, {}},
      {nullptr, not_object, {}},
      {json::object(), json::object(), {}},
      {{{"files", "[]"}}, {{"files", json::array()}}, {"INPUT_FILES_JSON_STRING_NORMALIZED"}},
      {{{"files", " [ {\"path\":\"a\"} ] "}}, {{"files", {{{"path", "a"}}}}}, {"INPUT_FILES_JSON_STRING_NORMALIZED"}},
      {{{"files", "{}"}}, list_field_error("files"), {}},
      {{{"files", json::object()}}, list_field_error("files"), {}},
      {{{"files", nullptr}}, {{"files", nullptr}}, {}},
      {{{"remove_paths", nullptr}}, {{"remove_paths", nullptr}}, {}},
      {{{"change_scope", "{\"a\":1}"}}, list_field_error("change_scope"), {}},
      {{{"change_scope", "not json"}}, list_field_error("change_scope"), {}},
      {{{"change_scope", ""}}, list_field_error("change_scope"), {}},
      {{{"change_scope", 3}}, list_field_error("change_scope"), {}},
      {{{"args", true}}, list_field_error("args"), {}},
      {{{"output_refs", "null"}}, list_field_error("output_refs"), {}},
      // The first failing field in the fixed order decides.
      {{{"output_refs", 1}, {"files", 1}}, list_field_error("files"), {}},
      {{{"output_refs", "[\"@session/a\"]"}, {"remove_paths", "[\"x\"]"}},
       {{"output_refs", {"@session/a"}}, {"remove_paths", {"x"}}},
       {"INPUT_OUTPUT_REFS_JSON_STRING_NORMALIZED", "INPUT_REMOVE_PATHS_JSON_STRING_NORMALIZED"}},
      // Structured arguments of run_script: the action is trimmed, compared with its case.
      {{{"action", " run_script "}, {"args", R"([{"value_kind":"flag","flag":" --x "}])"}},
       {{"action", " run_script "}, {"args", {"--x"}}},
       {"INPUT_ARGS_JSON_STRING_NORMALIZED", "INPUT_ARGS_STRUCTURED_NORMALIZED"}},
      {{{"action", "RUN_SCRIPT"}, {"args", {{{"value_kind", "nonsense"}}}}},
       {{"action", "RUN_SCRIPT"}, {"args", {{{"value_kind", "nonsense"}}}}},
       {}},
      {{{"action", "load"}, {"args", {1}}}, {{"action", "load"}, {"args", {1}}}, {}},
      {{{"action", "run_script"}, {"args", {"a", "b"}}}, {{"action", "run_script"}, {"args", {"a", "b"}}}, {}},
      {{{"action", "run_script"},
        {"args",
         {{{"value_kind", " path "}, {"value_ref", "@session/in.csv"}, {"flag", "  --input "}},
          {{"value_kind", "literal"}, {"value_ref", ""}},
          {{"value_kind", "flag"}, {"flag", "-v"}, {"value_ref", "ignored"}},
          {{"value_kind", "path"}, {"value_ref", " x "}, {"path_intent", 7}}}}},
       {{"action", "run_script"}, {"args", {"--input", "@session/in.csv", "", "-v", " x "}}},
       {"INPUT_ARGS_STRUCTURED_NORMALIZED"}},
      // A declared intent travels with its token.
      {{{"action", "run_script"},
        {"args",
         {{{"value_kind", "path"}, {"value_ref", "@session/t.txt"}, {"path_intent", "read"}}, "b",
          {{"value_kind", "path"}, {"flag", "--o"}, {"value_ref", "@session/o.txt"}, {"path_intent", "write"}}}}},
       {{"action", "run_script"},
        {"args", {"@session/t.txt", "b", "--o", "@session/o.txt"}},
        {"args_path_intents", {"read", "", "", "write"}}},
       {"INPUT_ARGS_STRUCTURED_NORMALIZED"}},
  };
  for (const auto& c : cases) {
    auto out = normalize_skills_args(c.input);
    if (c.args.is_string()) {  // an expected refusal
      ASSERT_FALSE(out) << c.input.dump();
      EXPECT_EQ(out.error(), c.args.get<std::string>()) << c.input.dump();
      continue;
    }
    ASSERT_TRUE(out) << c.input.dump() << " " << out.error();
    EXPECT_EQ(out->args, c.args) << c.input.dump();
    EXPECT_EQ(out->notes, c.notes) << c.input.dump();
  }
}

TEST(SkillsArgsNormalisation, StructuredArgumentRefusalsCarryARetryInput) {
  const json base{{"action", "run_script"}, {"name", "demo"}, {"script_id", "build"}, {"cwd_ref", "@skillws:demo"},
                  {"timeout_sec", 5}};
  const struct {
    json args;
    std::string message;
    json converted;
  } cases[] = {
      {json::array({"a", "b", 5}), "skills.run_script args[2] must be a string or structured argument object", {"a", "b"}},
      {json::array({json{{"value_ref", "x"}}}), "skills.run_script args[0] object requires value_kind", json::array()},
      {json::array({json{{"value_kind", "  "}}}), "skills.run_script args[0] object requires value_kind", json::array()},
      {json::array({"a", json{{"value_kind", "path"}, {"value_ref", "x"}, {"path_intent", "READ"}}}),
       "skills.run_script args[1].path_intent must be read or write", {"a"}},
      {json::array({json{{"value_kind", "path"}}}), "skills.run_script args[0] with value_kind=path requires value_ref",
       json::array()},
      {json::array({"a", "b", json{{"value_kind", "flag"}, {"flag", "  "}}}),
       "skills.run_script args[2] with value_kind=flag requires flag", {"a", "b"}},
      {json::array({json{{"value_kind", "Path"}, {"value_ref", "x"}}}),
       "skills.run_script args[0].value_kind must be literal, path, or flag", json::array()},
  };
  for (const auto& c : cases) {
    json input = base;
    input["args"] = c.args;
    auto out = normalize_skills_args(input);
    ASSERT_FALSE(out) << c.message;
    const json error = json::parse(out.error());
    const json expected{{"action", "run_script"},
                        {"error", c.message},
                        {"error_code", "ARG_SCHEMA_MISMATCH"},
                        {"message", c.message},
                        {"retry_input",
                         {{"action", "run_script"},
                          {"args", c.converted},
                          {"cwd_ref", "@skillws:demo"},
                          {"name", "demo"},
                          {"script_id", "build"}}},
                        {"status", "failed"},
                        {"success", false}};
    EXPECT_EQ(error, expected) << c.message;
    EXPECT_EQ(out.error(), expected.dump()) << "compact, keys in byte order";
  }
  // The flag failure on its own names the position and the arguments converted before it.
  EXPECT_EQ(json::parse(flag_value_kind_failure(base, {"a", "b"}, 2))["message"],
            "skills.run_script args[2] with value_kind=flag requires flag");
}

TEST(SkillsArgsHelpers, SortedUniqueUpsertBindingsAndTemplate) {
  EXPECT_EQ(sorted_unique_strings(std::vector<std::string>{"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted_unique_strings(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(sorted_unique_strings(std::vector<std::string>{"  ", " a ", "a", "B"}), (std::vector<std::string>{"B", "a"}));

  std::vector<SkillTextFile> files;
  upsert_skill_text_file(files, {"a", "1"});
  upsert_skill_text_file(files, {"b", "2"});
  upsert_skill_text_file(files, {"a", "3"});
  EXPECT_EQ(files, (std::vector<SkillTextFile>{{"a", "3"}, {"b", "2"}}));

  EXPECT_EQ(output_bindings_json({"@session/x/report.csv", "@session/y/report.csv"}),
            json::parse(R"([{"key":"report","path_ref":"@session/x/report.csv"},
                            {"key":"report_2","path_ref":"@session/y/report.csv"}])"));
  EXPECT_EQ(output_bindings_json({"@session", "@session/a b.txt"}),
            json::parse(R"([{"key":"output_1","path_ref":"@session"},{"key":"a_b","path_ref":"@session/a b.txt"}])"));

  const struct {
    std::optional<std::string> name;
    bool python;
  } templates[] = {{" PyThOn ", true}, {std::nullopt, false}, {"basic", false}, {"node", false}, {"", false}};
  for (const auto& t : templates) EXPECT_EQ(wants_python_template(t.name), t.python) << t.name.value_or("<absent>");
}

TEST(SkillsArgsHelpers, OfficialNameConflicts) {
  const std::map<std::string, std::filesystem::path> official{{"alpha", "/o/alpha"}, {"beta", "/o/beta"}};
  const std::map<std::string, std::filesystem::path> user{{"beta", "/u/beta"}, {"gamma", "/u/gamma"}};
  std::vector<SkillNameConflict> found;
  for (const auto& [name, dir] : official)
    if (auto c = official_name_conflict(name, official, user)) found.push_back(*c);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].official_dir, "/o/beta");
  EXPECT_EQ(found[0].user_dir, "/u/beta");
  EXPECT_EQ(conflicts_to_json(found).dump(),
            R"([{"name":"beta","reason":"OFFICIAL_NAME_RESERVED","shadowed_source":"user","winner_source":"official"}])");
  EXPECT_FALSE(official_name_conflict("beta", official, {}));
  EXPECT_FALSE(official_name_conflict("gamma", official, user));
}

// The strict reader: the found value and the wanted kind, the key that sorts first decides.
TEST(SkillsArgsReader, StrictReadingInKeyOrder) {
  const struct {
    std::string input;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"action":"list"})", ""},
      {R"({})", "missing field `action`"},
      {R"({"action":null})", "invalid type: null, expected a string"},
      {R"({"action":"list","Action":5,"fileName":[1]})", ""},
      {R"({"action":"run_script","timeout_sec":"30"})", "invalid type: string \"30\", expected u64"},
      {R"({"action":"run_script","timeout_sec":30.0})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"action":"run_script","timeout_sec":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"run_script","timeout_sec":0})", ""},
      {R"({"action":"install","replace_existing":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"install","replace_existing":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"update","edits":"[]"})", "invalid type: string \"[]\", expected a sequence"},
      {R"({"action":"create","skill_manifest":"{}"})",
       "invalid type: string \"{}\", expected struct SkillManifestDocument"},
      {R"({"action":"run_script","output_refs":["@session/a",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"action":"disable","reason":5,"timeout_sec":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"timeout_sec":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"action":"update","edits":[{"path":"a","op":"Replace"}]})",
       "unknown variant `Replace`, expected one of `append`, `replace`, `append_to_section`"},
      {R"({"action":"update","edits":[{"path":"a","op":1}]})", "invalid type: integer `1`, expected string or map"},
      {R"({"action":"update","edits":[{"path":"a","op":{"replace":null}}]})", ""},
      {R"({"action":"update","edits":[{"op":"append"}]})", "missing field `path`"},
      {R"({"action":"update","edits":[{"path":"a"}]})", "missing field `op`"},
      {R"({"action":"update","edits":[{"path":null,"op":"append"}]})", "invalid type: null, expected a string"},
      {R"({"action":"update","edits":[{"path":"a","op":null}]})", "invalid type: null, expected string or map"},
      {R"({"action":"create","files":[{"path":null}]})", "invalid type: null, expected a string"},
      {R"({"action":"update","edits":[{"content":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"action":"update","edits":["x"]})", "invalid type: string \"x\", expected struct SkillEdit"},
      {R"({"action":"create","files":[{"path":"a","content":"x","source_ref":"@session/b"}]})", ""},
      {R"({"action":"create","files":[{"content":"x"}]})", "missing field `path`"},
      {R"({"action":"create","files":[3]})", "invalid type: integer `3`, expected struct SkillMutationFile"},
      {R"({"action":"create","files":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = SkillsArgs::from_json(json::parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.input << " " << read.error();
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_EQ(read.error(), c.error) << c.input;
    }
  }
}

TEST(SkillsArgsReader, ValuesStayAsSent) {
  auto only_action = SkillsArgs::from_json(json{{"action", "list"}});
  ASSERT_TRUE(only_action);
  EXPECT_FALSE(only_action->name || only_action->files || only_action->timeout_sec || only_action->replace_existing);

  auto read = SkillsArgs::from_json(json::parse(
      R"({"action":" Load ","name":"","files":[],"remove_paths":null,"timeout_sec":0,"template":"python",
          "edits":[{"path":"p","op":"append_to_section","section":"## A","content":"x"}]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->action, " Load ");
  EXPECT_EQ(read->name, "");
  ASSERT_TRUE(read->files);
  EXPECT_TRUE(read->files->empty());
  EXPECT_FALSE(read->remove_paths);
  EXPECT_EQ(read->timeout_sec, 0u);
  EXPECT_EQ(read->template_name, "python");
  ASSERT_EQ(read->edits->size(), 1u);
  EXPECT_EQ((*read->edits)[0].op, SkillEditOp::append_to_section);
  EXPECT_EQ(parse_skill_edit_op(" append").error(),
            "unknown variant ` append`, expected one of `append`, `replace`, `append_to_section`");
  EXPECT_EQ(non_empty_trimmed(std::string("  ")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" a ")), "a");
}

}  // namespace
}  // namespace halvet
