/*
 * Checks how a skill's scripts are recognised, named, listed and chosen. The extension picks the
 * runner and the path gives an identifier; the listing combines both and makes clashing
 * identifiers distinct. resolve_script_ref then picks a script by identifier, by reference or,
 * when neither is given, as the only one there is, and some of its failures are JSON payloads that
 * a caller can use to retry. The scripts are never run, so their content does not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "support/test_support.h"
#include "tools/skills/skill_scripts.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a test can name a nested path directly.
void put(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, "x"));
}

// Puts order, identifiers, paths and runners into one string, so a single comparison covers them.
// An empty listing gives an empty string.
std::string listing_text(const fs::path& dir) {
  std::string out;
  for (const SkillScriptEntry& e : list_skill_scripts(dir))
    out += concat(out.empty() ? "" : ", ", e.script_id, "=", e.relative_path, "(", script_runner_name(e.runner), ")");
  return out;
}

TEST(SkillScripts, ExtensionsAndIdentifiers) {
  const std::string requires_text = "SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script requires .js, .mjs, .cjs, or .py";
  // ".py" is a name that starts with a dot and so has no extension, whereas "run." has the
  // extension ".", which gives the other message. Case is ignored: "RUN.PY" is Python, and ".TXT"
  // is reported as ".txt".
  const struct {
    std::string path;
    std::string result;
  } extensions[] = {
      {"tool", requires_text},
      {".py", requires_text},
      {"tool.mjs", "node"},
      {"dir/RUN.PY", "python"},
      {"tool.ts", "SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script supports .js, .mjs, .cjs, and .py files, got .ts"},
      {"notes.TXT", "SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script supports .js, .mjs, .cjs, and .py files, got .txt"},
      {"run.", "SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script supports .js, .mjs, .cjs, and .py files, got ."},
  };
  for (const auto& c : extensions) {
    SCOPED_TRACE(c.path);
    const auto runner = check_script_extension(c.path);
    EXPECT_EQ(runner ? std::string(script_runner_name(*runner)) : runner.error(), c.result);
  }
  // The leading "scripts/" and the extension are dropped, letters become lower case and other
  // characters become "_", with none left at the ends: "scripts/tools/My-Tool.Beta.js" gives
  // "tools_my_tool_beta". If nothing usable remains, the result is "script". A different first
  // folder stays, as in "other_x".
  const std::pair<std::string, std::string> ids[] = {
      {"scripts/convert_pdf.py", "convert_pdf"},   {"scripts/tools/My-Tool.Beta.js", "tools_my_tool_beta"},
      {"scripts/__init__.py", "init"},             {"scripts/.py", "py"},
      {"scripts/\xC3\xA9\xC3\xA9.py", "script"},   {" /scripts/sub/Run Me.py", "sub_run_me"},
      {"scripts/", "script"},                      {"other/x.py", "other_x"},
  };
  for (const auto& [path, id] : ids) {
    SCOPED_TRACE(path);
    EXPECT_EQ(derive_script_id(path), id);
  }
  // Gives the path relative to the skill, or nothing for Python's cache files, for the skill
  // folder itself and for a path outside it.
  EXPECT_EQ(skill_walk_entry_path("/s", "/s/references/__pycache__/x.md"), std::nullopt);
  EXPECT_EQ(skill_walk_entry_path("/s", "/s/assets/cache.pyc"), std::nullopt);
  EXPECT_EQ(skill_walk_entry_path("/s", "/s/assets/template.docx"), "assets/template.docx");
  EXPECT_EQ(skill_walk_entry_path("/s", "/s"), std::nullopt);
  EXPECT_EQ(skill_walk_entry_path("/s", "/t/a.py"), std::nullopt);
}

// Goes from no scripts folder, through a plain file in its place, to a folder full of clashing
// names.
TEST(SkillScripts, ListingAndIdentifierClashes) {
  testing::TempDir skill;
  const fs::path d = skill.path();
  EXPECT_EQ(listing_text(d), "");
  put(d / "scripts");  // a file named scripts
  EXPECT_EQ(listing_text(d), "");
  // The file has to go first, as a folder of the same name could not be created beside it.
  fs::remove(d / "scripts");
  // Holds three clashing pairs, one script whose name differs only by its folder, and files that
  // the listing must leave out.
  for (const char* p : {"scripts/a.py", "scripts/a.js", "scripts/x/run.py", "scripts/x_run.py", "scripts/RUN.PY",
                        "scripts/notes.txt", "scripts/README.md", "scripts/__pycache__/tool.py", "scripts/tool.pyc",
                        "scripts/a-b.py", "scripts/a_b.py"})
    put(d / p);
  // Neither the linked folder nor the linked file may appear, or the same scripts would be listed
  // twice.
  fs::create_directory_symlink(d / "scripts" / "x", d / "scripts" / "linked");
  fs::create_symlink(d / "scripts" / "a.py", d / "scripts" / "alias.py");
  // Paths are sorted by byte value, so "RUN.PY" comes first and "a-b" before "a.js". Scripts that
  // share an identifier get their extension added: "a" becomes "a_js" and "a_py". If that still
  // clashes, a number follows: a-b.py becomes "a_b_py" and a_b.py becomes "a_b_py_2".
  EXPECT_EQ(listing_text(d),
            "run=scripts/RUN.PY(python), a_b_py=scripts/a-b.py(python), a_js=scripts/a.js(node), "
            "a_py=scripts/a.py(python), a_b_py_2=scripts/a_b.py(python), x_run_py=scripts/x/run.py(python), "
            "x_run_py_2=scripts/x_run.py(python)");
  // Spaces around the identifier are ignored, but case is not, and a blank identifier finds
  // nothing.
  EXPECT_EQ(find_script_by_id(d, "  run ")->relative_path, "scripts/RUN.PY");
  EXPECT_EQ(find_script_by_id(d, "RUN"), std::nullopt);
  EXPECT_EQ(find_script_by_id(d, "   "), std::nullopt);
}

// Sets up three scripts, so that leaving out both identifier and reference would be ambiguous. The
// two report.py files do not clash, because the folder is part of the identifier.
class ScriptSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(dir() / "scripts" / "convert.py");
    put(dir() / "scripts" / "report.py");
    put(dir() / "scripts" / "x" / "report.py");
  }
  fs::path dir() const { return skill_.path() / "pdf-tools"; }
  // Joins the chosen script's fields, or returns the error, for a single comparison. The empty
  // last argument means there are no other request fields to echo.
  std::string resolve(std::optional<std::string> id, std::optional<std::string> ref) {
    const auto s = resolve_script_ref("pdf-tools", dir(), id, ref, {});
    return s ? s->script_id + "|" + s->script_ref + "|" + s->relative_path.string() : s.error();
  }
  testing::TempDir skill_;
};

TEST_F(ScriptSelectionTest, EveryBranch) {
  const std::string convert = "convert|@skillfs:pdf-tools/scripts/convert.py|scripts/convert.py";
  const std::string traversal =
      "SKILL_SCRIPT_REF_INVALID: script_ref must not contain traversal or absolute path components";
  const std::string only = "SKILL_SCRIPT_REF_INVALID: run_script only executes bundled files under scripts/.";
  // An identifier wins over the reference, so "@bogus" is not even looked at, while a blank one
  // counts as absent. A leading slash is dropped and inner backslashes become slashes, but a
  // leading backslash is refused. "scripts/missing.py" succeeds: the identifier comes from the
  // path, and this step does not ask whether the file exists.
  const struct {
    std::optional<std::string> id;
    std::optional<std::string> ref;
    std::string result;
  } cases[] = {
      {"convert", "@bogus", convert},
      {"  ", "scripts/convert.py", convert},
      {std::nullopt, "@skillfs:pdf-tools/scripts/convert.py", convert},
      {std::nullopt, " /scripts/convert.py", convert},
      {std::nullopt, "./scripts/convert.py", convert},
      {std::nullopt, "scripts\\convert.py", convert},
      {std::nullopt, "@skillfs:other/scripts/convert.py",
       "SKILL_SCRIPT_REF_SKILL_MISMATCH: script_ref '@skillfs:other/scripts/convert.py' does not belong to skill "
       "'pdf-tools'"},
      {std::nullopt, "@skillfs:pdf-tools",
       "SKILL_SCRIPT_REF_SKILL_MISMATCH: script_ref '@skillfs:pdf-tools' does not belong to skill 'pdf-tools'"},
      {std::nullopt, "@skillws:pdf-tools/scripts/convert.py",
       "SKILL_SCRIPT_REF_INVALID: run_script expects @skillfs:<name>/scripts/... or scripts/..."},
      {std::nullopt, "@skillfs:pdf-tools/", "SKILL_SCRIPT_REF_REQUIRED: run_script requires script_ref"},
      {std::nullopt, "///", "SKILL_SCRIPT_REF_REQUIRED: run_script requires script_ref"},
      {std::nullopt, "../scripts/x.py", traversal},
      {std::nullopt, "\\scripts\\x.py", traversal},
      {std::nullopt, "scripts", only},
      {std::nullopt, "Scripts/x.py", only},
      {std::nullopt, "scripts/missing.py", "missing|@skillfs:pdf-tools/scripts/missing.py|scripts/missing.py"},
      {std::nullopt, "scripts/x/report.py", "x_report|@skillfs:pdf-tools/scripts/x/report.py|scripts/x/report.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.value_or("-"));
    EXPECT_EQ(resolve(c.id, c.ref), c.result);
  }
}

TEST_F(ScriptSelectionTest, FailurePayloads) {
  // These are the caller's other fields. They return in retry_input with cwd_ref trimmed, and the
  // empty third one is left out.
  const ScriptRequestEcho echo{{"--about"}, "  @skillws:pdf-tools ", {}, 30};
  const auto unknown = resolve_script_ref("pdf-tools", dir(), " nope ", std::nullopt, echo);
  ASSERT_FALSE(unknown);
  // With three scripts there is no single suggestion, so retry_input has no script_id and the
  // choices stand in valid_scripts.
  EXPECT_EQ(unknown.error(),
            R"({"action":"run_script","error":"Unknown script_id 'nope' for skill 'pdf-tools'",)"
            R"("error_code":"SKILL_SCRIPT_SELECTION_INVALID","message":"Unknown script_id 'nope' for skill 'pdf-tools'",)"
            R"("requested_script_id":"nope","requested_script_ref":null,"resolved_path":null,)"
            R"("retry_input":{"action":"run_script","args":["--about"],"cwd_ref":"@skillws:pdf-tools",)"
            R"("name":"pdf-tools","timeout_sec":30},"selection_error":true,"skill":"pdf-tools","status":"failed",)"
            R"("success":false,"suppress_source":true,"tool_action":"run_script","valid_scripts":[)"
            R"({"runner":"python","script_id":"convert","script_ref":"@skillfs:pdf-tools/scripts/convert.py"},)"
            R"({"runner":"python","script_id":"report","script_ref":"@skillfs:pdf-tools/scripts/report.py"},)"
            R"({"runner":"python","script_id":"x_report","script_ref":"@skillfs:pdf-tools/scripts/x/report.py"}]})");

  testing::TempDir empty;
  // The message contains the number of scripts found, here 0.
  const auto none = resolve_script_ref("lonely", empty.path(), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(none);
  const Json payload = Json::parse(none.error());
  EXPECT_EQ(payload["message"],
            "run_script requires script_id or script_ref for skill 'lonely' because 0 runnable scripts are available");
  EXPECT_EQ(payload["valid_scripts"], Json::array());
  // Fields that the request did not set are left out instead of being sent as null.
  EXPECT_EQ(payload["retry_input"], (Json{{"action", "run_script"}, {"name", "lonely"}}));

  // With exactly one script, neither identifier nor reference is needed.
  put(empty.path() / "scripts" / "only.js");
  const auto one = resolve_script_ref("lonely", empty.path(), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->script_ref, "@skillfs:lonely/scripts/only.js");
  // Returns the payload text directly, not a result to be tested.
  const Json single = Json::parse(select_skill_script("SKILL_SCRIPT_NOT_FOUND", "m", "lonely", empty.path(),
                                                      std::nullopt, std::nullopt, fs::path("/x"), {}));
  // A single candidate is unambiguous, so the retry already names it.
  EXPECT_EQ(single["retry_input"]["script_id"], "only");
  EXPECT_EQ(single["resolved_path"], "/x");
}

TEST(SkillScripts, UsageAnnotation) {
  // Five entries, of which two are runnable: the guide is not under scripts/, the .csv has no
  // runner, and the last is not an object.
  const std::vector<Json> entries = {Json{{"name", "scripts/run.py"}, {"size", 3}},
                                     Json{{"name", "references/guide.md"}}, Json{{"name", "scripts/data.csv"}},
                                     Json{{"name", " scripts/tool.js "}, {"script_id", " own "}}, Json("x")};
  const auto annotated = annotate_script_usage(entries, "@skillfs:k", "k", "@skillws:k");
  ASSERT_EQ(annotated.size(), 2u);
  // Fields that were already in the entry are kept beside the added ones.
  EXPECT_EQ(annotated[0]["size"], 3);
  EXPECT_EQ(annotated[0]["script_id"], "run");
  // Forms a complete run_script request, with the workspace handle as its working folder.
  EXPECT_EQ(annotated[0]["run_action"], (Json{{"action", "run_script"}, {"name", "k"}, {"script_id", "run"},
                                              {"script_ref", "@skillfs:k/scripts/run.py"}, {"cwd_ref", "@skillws:k"}}));
  // An identifier supplied by the entry is trimmed and kept instead of "tool" being derived from
  // the path.
  EXPECT_EQ(annotated[1]["script_id"], "own");
  EXPECT_EQ(annotated[1]["script_ref"], "@skillfs:k/scripts/tool.js");
}

}  // namespace
}  // namespace halvet
