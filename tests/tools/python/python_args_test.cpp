// The python tool's argument reader (every message form of its table) and the check of the
// extra environment a skill run hands over.
#include "tools/python/python_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Folds both outcomes into one string. A value that reads gives "<read>", which equals no message
// in the table below, so a row that unexpectedly reads fails as a plain text mismatch instead of
// asking a successful result for its error.
std::string python_args_error(const Json& value) {
  auto read = parse_python_args(value);
  return read ? std::string("<read>") : read.error();
}

TEST(PythonArgsReader, MessagesOfEveryFailureForm) {
  // The top level must be an object, but the items of args and outputs may also be arrays, matched
  // by position. That gives them two length errors: three elements are too few for a PythonRunArg
  // ("with 4 elements"), five are too many ("fewer elements in array"). An enum may be a string or
  // a map with one key, so both {} and a map with two keys are refused.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {R"([])", "invalid type: sequence, expected struct PythonArgs"},
      {R"("probe")", "invalid type: string \"probe\", expected struct PythonArgs"},
      {R"({})", "missing field `action`"},
      {R"({"action": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"action": "ensure", "auto_install": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"action": "run", "timeout_sec": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action": "run", "timeout_sec": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"action": "run", "timeout_sec": "60"})", "invalid type: string \"60\", expected u64"},
      {R"({"action": "run", "args": "[]"})", "invalid type: string \"[]\", expected a sequence"},
      {R"({"action": "run", "outputs": {}})", "invalid type: map, expected a sequence"},
      {R"({"action": "run", "args": [5]})", "invalid type: integer `5`, expected struct PythonRunArg"},
      {R"({"action": "run", "args": [{}]})", "missing field `value_kind`"},
      {R"({"action": "run", "args": [["--in", "@session/a", "write"]]})",
       "invalid length 3, expected struct PythonRunArg with 4 elements"},
      {R"({"action": "run", "args": [[null, null, null, "flag", 1]]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"action": "run", "args": [{"value_kind": "Path"}]})",
       "unknown variant `Path`, expected one of `path`, `literal`, `flag`"},
      {R"({"action": "run", "args": [{"value_kind": {}}]})", "invalid value: map, expected map with a single key"},
      {R"({"action": "run", "args": [{"value_kind": 3}]})", "invalid type: integer `3`, expected string or map"},
      {R"({"action": "run", "args": [{"value_kind": "path", "path_intent": "READ"}]})",
       "unknown variant `READ`, expected one of `read`, `write`"},
      {R"({"action": "run", "args": [{"value_kind": "path", "path_intent": {"read": null, "write": null}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"action": "run", "args": [{"value_kind": "flag", "flag": 1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"action": "run", "outputs": [["k"]]})", "invalid length 1, expected struct PythonRunOutputSpec with 2 elements"},
      {R"({"action": "run", "outputs": [["k", "@session/a", 3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"action": "run", "outputs": [{"key": "a"}]})", "missing field `path_ref`"},
      {R"({"action": "run", "artifact_mode": "Artifact_required"})",
       "unknown variant `Artifact_required`, expected one of `compute_only`, `artifact_optional`, `artifact_required`"},
      {R"({"action": "run", "lineage_confidence": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The messages are compared whole, so quotes, backticks and the order of the listed variants
    // are part of the contract. Every row must be well-formed JSON, because Json::parse runs
    // before the reader sees the value.
    EXPECT_EQ(python_args_error(Json::parse(c.args)), c.message);
  }
}

TEST(PythonArgsReader, ShapesThatRead) {
  auto bare = parse_python_args(Json{{"action", "probe"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->action, "probe");
  // Presence is tested here, not content: an args or outputs list that was read as an empty list
  // would fail this line too.
  EXPECT_FALSE(bare->auto_install || bare->script_ref || bare->args || bare->artifact_mode || bare->output_dir_ref ||
               bare->outputs || bare->cwd_ref || bare->timeout_sec);

  // Null reads the same as a missing field. Unknown keys are skipped, and names match by case:
  // "Script_ref" must not overwrite script_ref. The artifact mode uses the map form of an enum, a
  // single key with null as its value.
  auto full = parse_python_args(Json::parse(R"({
      "action": "run", "timeout_sec": null, "cwd_ref": null, "timeout": 9, "Script_ref": "x", "script": "y",
      "script_ref": " @session/a.py ", "artifact_mode": {"artifact_required": null},
      "args": [["--out", "@session/o.csv", "write", "path"], {"value_kind": {"flag": null}, "flag": "-v", "extra": 1}],
      "outputs": [{"key": "chart", "path_ref": "@session/c.png", "format": "png"}, ["table", "@session/t.csv"]],
      "source_artifact_refs": ["a1"], "lineage_confidence": "high"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->timeout_sec);
  EXPECT_FALSE(full->cwd_ref);
  EXPECT_EQ(full->script_ref, " @session/a.py ");  // trimming is the handler's
  EXPECT_EQ(full->artifact_mode, PythonArtifactMode::artifact_required);
  ASSERT_TRUE(full->args);
  // The first item was positional, so its four elements land in member order, the kind last. The
  // second was a map: its unknown "extra" is dropped and the two members it leaves out stay empty.
  EXPECT_EQ(*full->args, (std::vector<PythonRunArg>{
                             {"--out", "@session/o.csv", FsPathIntent::write, PythonArgValueKind::path},
                             {"-v", std::nullopt, std::nullopt, PythonArgValueKind::flag},
                         }));
  EXPECT_EQ(*full->outputs,
            (std::vector<PythonRunOutputSpec>{{"chart", "@session/c.png"}, {"table", "@session/t.csv"}}));
  // Both lineage keys stand at the top level of the message but are gathered into the nested
  // lineage member.
  EXPECT_EQ(full->lineage.source_artifact_refs, Json::array({"a1"}));
  EXPECT_EQ(full->lineage.lineage_confidence, "high");

  auto zero = parse_python_args(Json{{"action", "run"}, {"timeout_sec", 0}});
  ASSERT_TRUE(zero);
  // Zero has to stay apart from absent, since effective_timeout_sec turns 0 into 1 second but a
  // missing limit into 120.
  EXPECT_EQ(zero->timeout_sec, 0u);
}

// A given limit is held within 1 to 1800 seconds: 5 passes, 5000 becomes 1800. UINT64_MAX guards
// against a signed conversion, which would make it -1 and clamp it to the wrong end.
TEST(PythonArgsReader, TimeLimitDefaultsAndClamps) {
  EXPECT_EQ(effective_timeout_sec(std::nullopt), 120u);
  EXPECT_EQ(effective_timeout_sec(0), 1u);
  EXPECT_EQ(effective_timeout_sec(5), 5u);
  EXPECT_EQ(effective_timeout_sec(5000), 1800u);
  EXPECT_EQ(effective_timeout_sec(UINT64_MAX), 1800u);
}

TEST(PythonInternalEnv, KeysMustBeInTheSkillFamily) {
  const std::string prefix = "PYTHON_INTERNAL_ENV_SCHEMA_ERROR: unsupported internal env key ";
  // The prefix includes its last underscore: "HALVET_SKILLS" is 13 bytes long as well but differs
  // in the final one, so it fails. Case counts too, and the message quotes the trimmed key, as the
  // " PYTHONUTF8 " row shows.
  const struct {
    std::string key;
    std::string error;  // empty: passes
  } cases[] = {
      {"HALVET_SKILL_NAME", ""},
      {"  HALVET_SKILL_NAME ", ""},  // trimmed for the check
      {"HALVET_SKILL_", ""},         // exactly the 13-byte prefix
      {"HALVET_SKILL", prefix + "'HALVET_SKILL'"},
      {"halvet_skill_name", prefix + "'halvet_skill_name'"},
      {"HALVET_SKILLS", prefix + "'HALVET_SKILLS'"},
      {" PYTHONUTF8 ", prefix + "'PYTHONUTF8'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A map of one entry, so that an error can only be about the key of this row.
    const Status checked = check_internal_env_keys({{c.key, "v"}});
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
  // The map's own order: the first failing key is named.
  const Status first = check_internal_env_keys({{"HALVET_SKILL_A", "1"}, {"B", "2"}, {"C", "3"}});
  // B and C both fail, yet the message holds one of them, so a caller with several bad keys learns
  // of them one at a time.
  EXPECT_EQ(first.error(), prefix + "'B'");
}

}  // namespace
}  // namespace halvet
