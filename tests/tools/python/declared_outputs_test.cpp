// Declared outputs, their aliases and notices, the artifact contract, the merges into the
// run result and the allowed-roots filter.
#include "tools/python/declared_outputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/runtime/runtime_tool_fakes.h"
#include "tools/python/python_run_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class DeclaredOutputsTest : public testing::PythonRunTest {
 protected:
  Result<std::vector<PythonOutputBinding>> prepare(std::vector<PythonRunOutputSpec> outputs,
                                                   std::vector<PythonOutputBinding> existing = {}) {
    return prepare_declared_outputs(rt_, outputs, existing);
  }
  static std::vector<std::string> keys(const std::vector<PythonOutputBinding>& bindings) {
    std::vector<std::string> out;
    for (const auto& b : bindings) out.push_back(b.key);
    return out;
  }
};

TEST_F(DeclaredOutputsTest, KeysAreUniqueSlugsAfterTheExistingBindings) {
  auto bindings = prepare({{"report", "@session/a.csv"}, {"report", "@session/b.csv"}, {"Report!", "@session/c/d.csv"},
                           {"café-menu", "@session/m.csv"}});
  ASSERT_TRUE(bindings) << bindings.error();
  EXPECT_EQ(keys(*bindings), (std::vector<std::string>{"report", "report_2", "Report", "caf_-menu"}));
  EXPECT_EQ((*bindings)[2].path, session() / "c/d.csv");
  EXPECT_EQ((*bindings)[2].root_dir, session() / "c");

  auto after = prepare({{"report", "@session/a.csv"}}, {{"report", session() / "x", session()}});
  ASSERT_TRUE(after);
  EXPECT_EQ(keys(*after), std::vector<std::string>{"report_2"});
}

TEST_F(DeclaredOutputsTest, EntryFailures) {
  const struct {
    PythonRunOutputSpec spec;
    std::string error;
  } cases[] = {
      {{"  ", ""}, "PYTHON_OUTPUTS_SCHEMA_ERROR: outputs[].key must be non-empty"},
      {{"k", " "}, "PYTHON_OUTPUTS_SCHEMA_ERROR: outputs[].path_ref must be non-empty"},
      {{"k", " session/out.csv "},
       "PATH_HANDLE_REQUIRED: declared python output 'session/out.csv' must use a handle reference"},
  };
  for (const auto& c : cases) {
    auto r = prepare({{"ok", "@session/ok.csv"}, c.spec});
    EXPECT_EQ(r ? std::string("<prepared>") : r.error(), c.error);
  }
  auto unknown = prepare({{"k", "@nowhere/x"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("PATH_HANDLE_NOT_FOUND"), std::string::npos);
}

TEST_F(DeclaredOutputsTest, AliasesAndTheAmbiguityNotice) {
  auto bindings = prepare({{"report", "@session/a"}, {"report", "@session/b"}, {"Report!", "@session/c"},
                           {"a-b", "@session/d"}, {"a_b", "@session/e"}, {"café-menu", "@session/f"}});
  ASSERT_TRUE(bindings);
  const OutputEnvAliases aliases = output_env_aliases(*bindings);
  std::vector<std::string> unique;
  for (const auto& [alias, binding] : aliases.unique) unique.push_back(alias + "=" + binding.key);
  EXPECT_EQ(unique, (std::vector<std::string>{"HALVET_PYTHON_OUTPUT_REPORT_2=report_2",
                                              "HALVET_PYTHON_OUTPUT_CAF__MENU=caf_-menu"}));
  ASSERT_EQ(aliases.ambiguous.size(), 2u);
  EXPECT_EQ(aliases.ambiguous[1].first, "HALVET_PYTHON_OUTPUT_A_B");
  EXPECT_EQ(ambiguous_alias_notice(*bindings),
            "Declared python outputs omitted ambiguous per-output env aliases because multiple output keys normalize "
            "to the same name (HALVET_PYTHON_OUTPUT_REPORT <- report, Report; HALVET_PYTHON_OUTPUT_A_B <- a-b, a_b). "
            "Use HALVET_PYTHON_OUTPUT_BINDINGS_JSON as the authoritative map.");
  // The bindings object keeps every key.
  EXPECT_EQ(declared_output_bindings_json(*bindings).size(), 6u);
  EXPECT_FALSE(ambiguous_alias_notice({(*bindings)[0]}));
}

TEST_F(DeclaredOutputsTest, ArtifactModeAndTheEarlyContract) {
  PythonArgs args;
  args.action = "run";
  EXPECT_EQ(effective_artifact_mode(args, {}), PythonArtifactMode::compute_only);
  args.output_dir_ref = "   ";
  EXPECT_EQ(effective_artifact_mode(args, {}), PythonArtifactMode::compute_only);
  args.output_dir_ref = "@session/out";
  EXPECT_EQ(effective_artifact_mode(args, {}), PythonArtifactMode::artifact_optional);
  args.output_dir_ref.reset();
  EXPECT_EQ(effective_artifact_mode(args, {{"k", "/p", "/"}}), PythonArtifactMode::artifact_optional);
  args.args = std::vector<PythonRunArg>{{"--x", "@session/x", FsPathIntent::write, PythonArgValueKind::path}};
  EXPECT_EQ(effective_artifact_mode(args, {}), PythonArtifactMode::artifact_optional);
  args.artifact_mode = PythonArtifactMode::compute_only;
  EXPECT_EQ(effective_artifact_mode(args, {{"k", "/p", "/"}}), PythonArtifactMode::compute_only);

  EXPECT_EQ(artifact_contract_error("@session/a.py", "@session", std::string("  ")),
            R"({"cwd_ref":"@session","error":"PYTHON_ARTIFACT_CONTRACT_REQUIRED",)"
            R"("error_code":"PYTHON_ARTIFACT_CONTRACT_REQUIRED","hint":"Declare a writable output_dir_ref, outputs[], )"
            R"(or write-intent path args before rerunning python.run.","output_dir_ref":"  ","reason":"python.run with )"
            R"(artifact_mode='artifact_required' requires output_dir_ref, outputs[], or args with path_intent='write'",)"
            R"("retryable":false,"script_ref":"@session/a.py"})");
  EXPECT_EQ(Json::parse(artifact_contract_error("@session/a.py", "@session", std::nullopt))["output_dir_ref"], nullptr);
}

TEST_F(DeclaredOutputsTest, OutputFolderAndParents) {
  EXPECT_EQ(resolve_output_dir_ref(rt_, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_output_dir_ref(rt_, std::string(" ")).value(), std::nullopt);
  EXPECT_EQ(resolve_output_dir_ref(rt_, std::string(" out ")).error(),
            "PATH_HANDLE_REQUIRED: output_dir_ref 'out' must use a handle reference");
  auto resolved = resolve_output_dir_ref(rt_, std::string("@session/out/charts"));
  ASSERT_TRUE(resolved && *resolved);
  auto prepared = prepare_output_dir(**resolved);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, session() / "out/charts");
  EXPECT_TRUE(fs::is_directory(*prepared));

  put("taken", "file");
  EXPECT_EQ(prepare_output_parents({{"t", session() / "taken/x.csv", session() / "taken"}}).error(),
            "PYTHON_OUTPUT_PREPARE_FAILED: declared python output 't' parent '" + (session() / "taken").string() +
                "' is not a directory");
  ASSERT_TRUE(prepare_output_parents({{"n", session() / "new/deep/x.csv", session() / "new/deep"}}));
  EXPECT_TRUE(fs::is_directory(session() / "new/deep"));
}

TEST_F(DeclaredOutputsTest, HintsByWhatTheCallDeclared) {
  const std::string last = "If the script is compute-only, rerun with artifact_mode='compute_only' or omit artifact_mode.";
  EXPECT_EQ(artifact_contract_hints(true, true, true, {}),
            (std::vector<std::string>{"Update the script to read HALVET_PYTHON_OUTPUT_DIR and write reusable artifacts "
                                      "under output_dir_ref or the declared outputs[].",
                                      last}));
  EXPECT_EQ(artifact_contract_hints(false, false, false, {}),
            (std::vector<std::string>{"Update the script to write artifacts under output_dir_ref or the declared outputs[].", last}));
  const std::vector<PythonOutputBinding> ambiguous = {{"a-b", "/x", "/"}, {"a_b", "/y", "/"}};
  const auto write_only = artifact_contract_hints(false, false, true, ambiguous);
  ASSERT_EQ(write_only.size(), 3u);
  EXPECT_EQ(write_only[0],
            "This run declared write-intent path outputs without output_dir_ref, so HALVET_PYTHON_OUTPUT_DIR is not set. "
            "Read HALVET_PYTHON_OUTPUT_BINDINGS_JSON and write exactly to those file paths.");
  EXPECT_EQ(write_only[1], *ambiguous_alias_notice(ambiguous));
  const auto declared = artifact_contract_hints(false, true, false,
                                                {{"a", "/a", "/"}, {"b", "/b", "/"}, {"c", "/c", "/"}, {"d", "/d", "/"}});
  EXPECT_EQ(declared[0],
            "This run declared outputs[] without output_dir_ref, so HALVET_PYTHON_OUTPUT_DIR is not set. Read "
            "HALVET_PYTHON_OUTPUT_BINDINGS_JSON and, when helpful, the unambiguous per-output env aliases (for example "
            "`HALVET_PYTHON_OUTPUT_A`, `HALVET_PYTHON_OUTPUT_B`, `HALVET_PYTHON_OUTPUT_C`) and write exactly to those "
            "file paths.");
}

TEST_F(DeclaredOutputsTest, RecordingMergingAndFilteringTheResult) {
  const fs::path chart = put("out/chart.png");
  Json result{{"output_paths", "  " + chart.string() + " "}, {"result_files", {{"chart", "rel/c.png"}}}};
  record_declared_outputs(result, {{"chart", chart, chart.parent_path()}, {"missing", session() / "no.csv", session()}});
  EXPECT_EQ(result["declared_output_bindings"],
            (Json{{"chart", chart.string()}, {"missing", (session() / "no.csv").string()}}));
  EXPECT_EQ(result["output_paths"], Json::array({chart.string()}));
  EXPECT_EQ(result["result_files"], (Json{{"chart", "rel/c.png"}, {"chart_2", chart.string()}}));

  Json untouched{{"result_files", "text"}};
  merge_result_files(untouched, Json{{"a", "/a"}});
  EXPECT_EQ(untouched["result_files"], "text");

  const fs::path outside = root() / "elsewhere.csv";
  put(outside);
  Json reported{{"output_paths", Json::array({"rel.csv", outside.string(), chart.string(), chart.string(), 5})},
                {"result_files", {{"a", outside.string()}, {"b", "rel/x"}, {"c", 3}, {"d", chart.string()}}}};
  std::vector<std::string> warnings;
  filter_outputs_to_allowed_roots(reported, {session()}, warnings);
  EXPECT_EQ(reported["output_paths"], Json::array({"rel.csv", chart.string()}));
  EXPECT_EQ(reported["result_files"], (Json{{"b", "rel/x"}, {"c", 3}, {"d", chart.string()}}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Ignored python output path outside allowed output roots: " + outside.string(),
                          "Ignored python result file outside allowed output roots: " + outside.string()}));
}

TEST_F(DeclaredOutputsTest, ArtifactRequiredWithoutOutputsFailsTheResult) {
  PythonArgs args;
  args.action = "run";
  args.artifact_mode = PythonArtifactMode::artifact_required;
  args.outputs = std::vector<PythonRunOutputSpec>{{"k", "@session/k.csv"}};
  Json result{{"success", true}, {"output_paths", Json::array()}};
  ASSERT_TRUE(apply_artifact_required_check(result, args, {{"k", session() / "k.csv", session()}}));
  EXPECT_EQ(result["error_code"], "PYTHON_ARTIFACT_REQUIRED_MISSING_OUTPUTS");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"],
            "python.run completed without recognized reusable file outputs for artifact_mode='artifact_required'.");
  EXPECT_EQ(result["next_actions"].size(), 2u);
  Json produced{{"result_files", {{"k", "/k.csv"}}}};
  EXPECT_FALSE(apply_artifact_required_check(produced, args, {}));
  args.artifact_mode.reset();
  Json optional_run = Json::object();
  EXPECT_FALSE(apply_artifact_required_check(optional_run, args, {}));
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

class ScriptSkillTest : public testing::PythonRunTest {
 protected:
  ScriptSkillTest() {
    manager_.user_dir = root() / "skills";
    std::filesystem::create_directories(root() / "skills/demo");
    std::ofstream(root() / "skills/demo/SKILL.md") << "---\nname: demo\ndescription: d\n---\nbody\n";
  }
  SkillManager manager_;
};

TEST_F(ScriptSkillTest, TheLoadedSkillOfASkillHandle) {
  for (const char* ref : {"@session/a.py", "@skillfs:/a.py", "@skillws: /a.py", "@skillfs:demo/a.py", "plain.py"}) {
    auto none = resolve_script_skill(rt_, ref, manager_);
    ASSERT_TRUE(none) << ref << ": " << none.error();
    EXPECT_FALSE(*none) << ref;  // demo is not loaded yet
  }
  rt_.loaded_skills = {"demo", "gone"};
  auto found = resolve_script_skill(rt_, " @skillfs: demo /scripts/a.py", manager_);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->skill_name, "demo");
  EXPECT_EQ((*found)->entry.dir, root() / "skills/demo");
  EXPECT_EQ((*found)->workspace_dir, session() / "demo");  // no @skillws handle registered
  add_handle("@skillws:demo", root() / "ws-demo");
  EXPECT_EQ((*resolve_script_skill(rt_, "@skillws:demo/a.py", manager_))->workspace_dir, root() / "ws-demo");
  EXPECT_EQ(testing::error_text(resolve_script_skill(rt_, "@skillfs:gone/a.py", manager_)), "SKILL_NOT_FOUND: 'gone'");
}

}  // namespace
}  // namespace halvet
