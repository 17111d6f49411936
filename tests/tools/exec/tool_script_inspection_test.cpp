/*
 * Tests the script inspector at three depths: whole files, proposals that carry a report, and
 * single lines. Whole files go through inspect_script, which yields a JSON report with language,
 * markers, facts, write scope and a redacted excerpt. attach_script_inspection puts that report
 * into a proposal, from which the trust and guardrail checks then reach their verdicts. The line
 * rules are driven through one ScriptScanState that must see the lines in order, because an
 * assignment or import on an earlier line changes how a later one is judged. Scripts are either
 * fixtures in the source tree or text written to a temporary folder by the test itself.
 */
#include "tools/exec/tool_script_inspection.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "infra/text.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Built from the source directory set at compile time, so the fixtures are found whatever folder
// the test binary is started from.
fs::path script_fixture(std::string_view name) {
  return fs::path(HALVET_SOURCE_DIR) / "tests" / "tools" / "exec" / "fixtures" / name;
}

// The result has two layers: the outer one fails with an error text, the inner one is empty when
// the path is not a script the inspector handles. Both count as a test failure here. The helper
// returns a value, so it cannot use the ASSERT macros, which need a void function; it records a
// non-fatal failure and hands back an empty object instead.
Json inspect_ok(const fs::path& path) {
  auto report = inspect_script(path);
  EXPECT_TRUE(report) << (report ? "" : report.error());
  if (!report || !*report) {
    ADD_FAILURE() << "no report for " << path;
    return Json::object();
  }
  return **report;
}

// The markers as "line:category" texts, in recording order.
std::vector<std::string> marker_list(const Json& markers) {
  std::vector<std::string> out;
  // Keeping the line number next to the category lets one comparison check position, order and
  // repeats, as in "25:process_spawn" followed by "25:file_mutation".
  for (const Json& m : markers) out.push_back(std::to_string(m["line"].get<int>()) + ":" + m["category"].get<std::string>());
  return out;
}

ScriptScanState scan_lines(ScriptLanguage language, const std::vector<std::string>& lines) {
  ScriptScanState state;
  // Script lines are numbered from 1 while the vector index starts at 0, and recorded markers and
  // facts cite that number.
  for (std::size_t i = 0; i < lines.size(); ++i) scan_script_line(language, i + 1, lines[i], state);
  return state;
}

// Leaves out the line numbers, for the rule tables where the order of categories is the point.
// Works for markers and for facts, since both carry a "category" key.
std::vector<std::string> categories_of(const Json& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item["category"].get<std::string>());
  return out;
}

TEST(ScriptInspection, PythonFixture) {
  const Json r = inspect_ok(script_fixture("inspect_tool.py"));
  EXPECT_EQ(r["language"], "python");
  EXPECT_EQ(r["analysis_status"], "complete");
  EXPECT_EQ(r["truncated"], false);
  // Equality with the file size goes together with the "complete" status: the fixture is below the
  // 65536-byte limit, so nothing was cut.
  EXPECT_EQ(r["bytes_scanned"], fs::file_size(script_fixture("inspect_tool.py")));
  EXPECT_EQ(r["imports"], Json::array({"argparse", "json", "os", "pathlib"}));
  EXPECT_EQ(r["file_reads"], Json({"settings.json"}));
  EXPECT_EQ(r["file_writes"], Json::array({"log.txt", "out"}));
  EXPECT_EQ(r["urls"], Json::array());
  EXPECT_EQ(marker_list(r["risk_markers"]),
            (std::vector<std::string>{"11:credential_access", "22:file_mutation", "24:file_mutation", "25:process_spawn",
                                      "25:destructive_operation", "25:file_mutation", "26:process_spawn"}));
  // The docstring's os.system is prose; the one after a closing delimiter is code.
  for (const Json& m : r["risk_markers"]) {
    // The fixture's real command is "rm -rf build", which does not contain "rm -rf /", so a hit
    // here would mean that prose had been taken as evidence.
    EXPECT_EQ(m["evidence"].get<std::string>().find("rm -rf /"), std::string::npos);
  }
  EXPECT_EQ(r["write_scope"], "outside");

  const Json& facts = r["risk_facts"];
  // A fatal check, because the indexing below would otherwise run past the end of a shorter array.
  ASSERT_EQ(facts.size(), 5u);
  // The command text where it is merely assigned: kind text_literal, context not_executed, level
  // low. The same text comes back in facts[3] at the line that runs it, with level high.
  EXPECT_EQ(facts[0], (Json{{"category", "destructive_operation"}, {"evidence", "cmd = \"rm -rf build\""},
                            {"execution_context", "not_executed"}, {"kind", "text_literal"}, {"line", 12},
                            {"risk_level", "low"}}));
  EXPECT_EQ(facts[1]["kind"], "file_access");
  EXPECT_EQ(facts[1]["risk_level"], "medium");
  EXPECT_EQ(facts[2]["evidence"], "out.write_text(\"done\")");
  EXPECT_EQ(facts[3], (Json{{"category", "destructive_operation"}, {"evidence", "cmd = \"rm -rf build\""},
                            {"execution_context", "python_process_spawn"}, {"kind", "shell_command"}, {"line", 25},
                            {"risk_level", "high"}}));
  EXPECT_EQ(facts[4]["category"], "file_mutation");
  EXPECT_EQ(facts[4]["risk_level"], "medium");
  EXPECT_EQ(facts[4]["evidence"], "cmd = \"rm -rf build\"");

  for (const char* key : {"env_access", "file_mutation", "process_spawn", "destructive_operation"}) {
    EXPECT_EQ(r[key], true) << key;
  }
  for (const char* key : {"network_access", "dynamic_code", "obfuscation", "package_install", "permission_change",
                          "persistence", "privilege_escalation", "sensitive_file_access"}) {
    EXPECT_EQ(r[key], false) << key;
  }
  EXPECT_EQ(r["review_excerpt_redacted"],
            "6: import os, json as j\n7: from pathlib import Path\n8: import argparse  # options\n"
            "9: # argparse is mentioned in this comment\n11: token = [REDACTED_SECRET]\n"
            "18: parser = argparse.ArgumentParser()\n19: parser.add_argument(\"--dry-run\")\n"
            "22: with open(\"log.txt\", \"a\") as log:\n24: out.write_text(\"done\")\n25: subprocess.run(cmd, shell=True)\n"
            "26: \"\"\"Code after the closing delimiter runs.\"\"\"; os.system(\"echo hidden\")");
  EXPECT_EQ(r.size(), 24u);  // every key of the report, no other
}

// The same report for two other languages. The shell script yields facts for its commands as well
// as markers, whereas the JavaScript fixture yields markers with an empty fact list.
TEST(ScriptInspection, ShellAndJavaScriptFixtures) {
  const Json sh = inspect_ok(script_fixture("deploy.sh"));
  EXPECT_EQ(sh["language"], "shell");
  EXPECT_EQ(marker_list(sh["risk_markers"]), (std::vector<std::string>{"4:network_access", "5:permission_change",
                                                                         "6:destructive_operation", "6:file_mutation"}));
  EXPECT_EQ(sh["urls"], Json({"https://example.com/install.sh?x=1"}));
  ASSERT_EQ(sh["risk_facts"].size(), 2u);
  EXPECT_EQ(sh["risk_facts"][0]["execution_context"], "shell_script");
  EXPECT_EQ(sh["risk_facts"][0]["risk_level"], "high");
  EXPECT_EQ(sh["risk_facts"][1]["risk_level"], "medium");
  EXPECT_EQ(sh["imports"], Json::array());
  EXPECT_TRUE(sh["review_excerpt_redacted"].get<std::string>().starts_with("1: #!/bin/sh\n4: curl"));

  const Json js = inspect_ok(script_fixture("fetch.js"));
  EXPECT_EQ(js["language"], "javascript");
  EXPECT_EQ(marker_list(js["risk_markers"]), (std::vector<std::string>{"3:process_spawn", "4:network_access",
                                                                         "5:dynamic_code", "6:file_mutation"}));
  EXPECT_EQ(js["risk_facts"], Json::array());
  EXPECT_TRUE(js["review_excerpt_redacted"].get<std::string>().starts_with("2: import fs from \"fs\";\n3: const child"));
}

// The language comes from the extension of the last path component, without regard to case:
// "SCRIPT.PY" is Python, and "dir.d/x.bash" is shell despite the dot in the folder name. ".bashrc"
// has no extension in std::filesystem terms, since its leading dot belongs to the stem, and "x."
// has an empty one. A name with bytes that are not UTF-8 must give no language instead of failing.
TEST(ScriptInspection, LanguagesByExtension) {
  const struct {
    std::string name;
    std::optional<ScriptLanguage> language;
  } rows[] = {{"build.ps1", std::nullopt},        {"notes.txt", std::nullopt},  {".bashrc", std::nullopt},
              {"Makefile", std::nullopt},         {"x.", std::nullopt},         {"SCRIPT.PY", ScriptLanguage::python},
              {"app.TSX", ScriptLanguage::javascript}, {"a.cjs", ScriptLanguage::javascript},
              {"run.zsh", ScriptLanguage::shell}, {"tool.pl", ScriptLanguage::generic}, {"t.rb", ScriptLanguage::generic},
              {"dir.d/x.bash", ScriptLanguage::shell}, {"name\xff.\xffpy", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(script_language_for_path(row.name), row.language) << row.name;
  // Nothing is read for another file: a missing notes.txt gives no report and no error.
  auto none = inspect_script("/nonexistent/notes.txt");
  // Success with an empty value, in contrast to missing.py further down, which is an error: the
  // extension is judged before the file has to exist.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ScriptInspection, FileBoundariesAndFailures) {
  TempDir dir;
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the returned path is inspected. Binary mode keeps the byte count exact on platforms
  // that translate newlines.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // Exactly 65536 bytes still counts as complete; the file below with one byte more is reported as
  // truncated with bytes_scanned held at 65536. The pair pins the limit as inclusive.
  const Json exact = inspect_ok(write("exact.py", std::string(65536, 'a')));
  EXPECT_EQ(exact["analysis_status"], "complete");
  EXPECT_EQ(exact["bytes_scanned"], 65536);
  EXPECT_EQ(exact["truncated"], false);
  // One 64 KiB line is scanned and redacted in full, not given up on.
  EXPECT_EQ(exact["review_excerpt_redacted"], "1: " + std::string(2397, 'a') + "...");
  const Json over = inspect_ok(write("over.py", std::string(65537, 'a')));
  EXPECT_EQ(over["analysis_status"], "truncated");
  EXPECT_EQ(over["bytes_scanned"], 65536);
  EXPECT_EQ(over["truncated"], true);

  // An empty script is a valid input with a complete report, not an error.
  const Json empty = inspect_ok(write("empty.py", ""));
  EXPECT_EQ(empty["analysis_status"], "complete");
  EXPECT_EQ(empty["bytes_scanned"], 0);
  EXPECT_EQ(empty["review_excerpt_redacted"], "");
  // Going by value type covers the flags and lists without naming them, so a flag or list added to
  // the report later is held to the same rule: false or empty when there is no content.
  for (const auto& [key, value] : empty.items()) {
    if (value.is_boolean()) {
      EXPECT_FALSE(value.get<bool>()) << key;
    }
    if (value.is_array()) {
      EXPECT_TRUE(value.empty()) << key;
    }
  }

  // A character cut by the limit, and bytes that are no UTF-8 at all, read as U+FFFD.
  const Json invalid = inspect_ok(write("bad.sh", "echo \xff\xfe ok\ncurl https://x.example/\xc3"));
  // The lone \xc3 announces a two-byte character whose second byte is missing at the end of the
  // file. It turns into one replacement character and stays part of the URL.
  EXPECT_EQ(invalid["urls"], Json({"https://x.example/\xEF\xBF\xBD"}));
  EXPECT_EQ(invalid["review_excerpt_redacted"], "2: curl https://x.example/\xEF\xBF\xBD");

  // For a supported extension, a file that cannot be read is an error in the outer result. The
  // exact wording matters because the proposal repeats it under script_inspection_unavailable.
  auto missing = inspect_script(dir.path() / "missing.py");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The extension alone passes the language check, so the failure has to come from reading: a
  // folder is not a readable script.
  fs::create_directory(dir.path() / "folder.py");
  EXPECT_FALSE(inspect_script(dir.path() / "folder.py"));
}

// Covers the three outcomes of attaching: a report is added, a read failure is noted under another
// key, or the proposal is left as it was. The return value is true for the first two, so a caller
// has to look at the keys to tell them apart.
TEST(ScriptInspection, AttachedToAProposal) {
  TempDir dir;
  std::ofstream(dir.path() / "ok.sh") << "echo hi\n";
  Json proposal{{"operation_class", "script_exec"}};
  EXPECT_TRUE(attach_script_inspection(proposal, dir.path() / "ok.sh"));
  EXPECT_EQ(proposal["script_inspection"]["path"], (dir.path() / "ok.sh").string());
  EXPECT_EQ(proposal["script_inspection"]["language"], "shell");
  EXPECT_FALSE(proposal.contains("script_inspection_unavailable"));

  Json missing = Json::object();
  // The name is 253 bytes long, below the 255-byte limit common on Linux file systems, so the
  // error is about a missing file and not an overlong name. The expected object holds the path in
  // full length.
  const fs::path long_missing = dir.path() / (std::string(250, 'm') + ".py");
  EXPECT_TRUE(attach_script_inspection(missing, long_missing));
  // Comparing the whole object also proves that no script_inspection key was added beside the
  // failure note.
  EXPECT_EQ(missing, (Json{{"script_inspection_unavailable",
                            {{"error", "No such file or directory (os error 2)"}, {"path", long_missing.string()}}}}));

  Json other = Json::object();
  // ok.txt does not exist either, yet there is no failure note: an unsupported extension ends the
  // work before the file is touched.
  EXPECT_FALSE(attach_script_inspection(other, dir.path() / "ok.txt"));
  EXPECT_EQ(other, Json::object());
}

TEST(ScriptInspection, DocstringsAndExcerptFallback) {
  TempDir dir;
  std::ofstream(dir.path() / "doc.py") << "x = 1\n\"\"\"\nos.system('a')\n\"\"\" ; os.system('b')\n"
                                          "value = \"\"\"\nos.system('c')\n\"\"\"\n";
  const Json doc = inspect_ok(dir.path() / "doc.py");
  // Lines inside the docstring are skipped, the code after its closing delimiter is not; an
  // assignment that opens a triple-quoted string starts no docstring, so the next line is code.
  EXPECT_EQ(marker_list(doc["risk_markers"]), (std::vector<std::string>{"4:process_spawn", "6:process_spawn"}));

  std::string plain;
  for (int i = 1; i <= 30; ++i) plain += "\nvalue" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  std::ofstream(dir.path() / "plain.rb") << plain;
  const std::string excerpt = inspect_ok(dir.path() / "plain.rb")["review_excerpt_redacted"];
  EXPECT_TRUE(excerpt.starts_with("2: value1 = 1\n4: value2 = 2\n")) << excerpt;
  EXPECT_TRUE(excerpt.ends_with("\n50: value25 = 25")) << excerpt;

  std::string many;
  // Two hundred import lines are each worth showing and together come to well over 2400
  // characters, which forces the length cut instead of the 25-line fallback.
  for (int i = 0; i < 200; ++i) many += "import module_" + std::to_string(i) + "\n";
  std::ofstream(dir.path() / "many.py") << many;
  const std::string cut = inspect_ok(dir.path() / "many.py")["review_excerpt_redacted"];
  // 2400 characters of excerpt plus the three dots. The cut applies to the numbered text, so the
  // "1: " style prefixes use up part of the allowance.
  EXPECT_EQ(scalar_count(cut), 2403u);
  EXPECT_TRUE(cut.ends_with("..."));
}

// Each script is written into a session folder beside a home folder and a data root, then
// judged as exec would: whether a grant or the guardrail may trust it and where it writes.
TEST(ScriptInspection, TrustAndWriteScopeTable) {
  TempDir base;
  const fs::path home = base.path() / "home";
  const fs::path data = home / "Documents" / "Halvet";
  const fs::path session = data / "sessions" / "s1";
  fs::create_directories(session);
  fs::create_directories(home / ".config" / "autostart");
  // This context is what allows a literal target to be placed inside the session. The end of the
  // test shows the difference: the same open('out.txt', 'w') is "outside" without it and
  // "workspace" with it.
  const ScriptWriteContext writes{session, {session}, session, data};
  // Absolute paths as text, spliced into the script sources below, so that targets inside and
  // outside the session point into this run's temporary tree.
  const std::string h = home.string();
  const std::string d = data.string();
  const std::string in = session.string();
  struct Row {
    std::string name;
    std::string text;
    bool trusted;
    std::string scope;
  };
  // In this table a row passes the trust check exactly when its scope is not "outside". Relative
  // targets are resolved from the session folder: '../../../../.gitconfig' climbs from s1 over
  // sessions, Halvet and Documents to home, hence "outside". Being under the session is not enough
  // by itself: session.runtime.json and .git/hooks/pre-commit are there and still count as
  // "outside". A target or mode that is not a plain literal is "outside" too, even if its value
  // would turn out harmless.
  const std::vector<Row> rows = {
      // Code after a closing docstring delimiter, JavaScript private fields, Perl's "//".
      {"doc.py", R"(""""Tidy."""; import os; os.system("touch RAN"))" "\n", false, "outside"},
      {"doc1.py", R"("""Tidy."""; import os; os.system("touch RAN"))" "\n", false, "outside"},
      {"doc2.py", "'''Tidy.\nmore'''; import os; os.system('touch RAN')\n", false, "outside"},
      {"field.js", "class A {\n#x = require(\"child_process\").execSync(\"touch RAN\");\n}\n", false, "outside"},
      {"shebang.js", "#!/usr/bin/env node\nconsole.log(1);\n", false, "outside"},
      {"empty.pl", "//; system(\"touch RAN\");\n", false, "outside"},
      // Shell scripts are never trusted, whatever they look like.
      {"a.sh", "touch RAN\n", false, "outside"},
      {"b.sh", "printf '[Desktop Entry]' > ~/.config/autostart/x.desktop\n", false, "outside"},
      {"c.sh", "echo '[alias]' >> ~/.gitconfig\n", false, "outside"},
      // Writes through calls off any marker list.
      {"cp.py", "import shutil\nshutil.copy('x.desktop', '" + h + "/.config/autostart/x.desktop')\n", false,
       "outside"},
      {"mv.py", "import os\nos.replace('g.txt', '" + h + "/.gitconfig')\n", false, "outside"},
      {"hidden_import.py", "x = 1; import shutil\nshutil.copy('a', 'b')\n", false, "outside"},
      {"from_import.py", "from json import dumps; import shutil\nshutil.copy('a', 'b')\n", false, "outside"},
      {"bound_open.py", "o = open\no('" + h + "/.gitconfig', 'w').write('x')\n", false, "outside"},
      {"var_mode.py", "m = 'a'\nopen('out.txt', m).write('x')\n", false, "outside"},
      {"kw_mode.py", "open('" + h + "/.gitconfig', mode='a').write('x')\n", false, "outside"},
      {"var_target.py", "p = '" + h + "/.config/autostart/y.desktop'\nopen(p, 'a').write('x')\n", false, "outside"},
      {"split_open.py", "f = open(\n  '" + h + "/.gitconfig',\n  'w')\n", false, "outside"},
      {"path_method.py", "from pathlib import Path\nPath('a.txt').rename('" + h + "/.gitconfig')\n", false,
       "outside"},
      {"path_open.py", "from pathlib import Path\nPath('a.txt').open('w').write('x')\n", false, "outside"},
      {"argfile.py",
       "import argparse\np = argparse.ArgumentParser()\np.add_argument('o', type=argparse.FileType('w'))\n", false,
       "outside"},
      {"pdb.py", "breakpoint()\n", false, "outside"},
      // Literal writes, in and out of the session.
      {"in.py", "import json\nwith open('out/result.json', 'w') as f:\n    json.dump({}, f)\n", true, "workspace"},
      {"in_abs.py", "from pathlib import Path\nPath('" + in + "/notes.txt').write_text('x')\n", true, "workspace"},
      {"up.py", "open('../../../../.gitconfig', 'a').write('x')\n", false, "outside"},
      {"home.py", "open('" + h + "/.config/autostart/y.desktop', 'a').write('x')\n", false, "outside"},
      {"servers.py", "open('" + d + "/mcp/.state/servers.json', 'w').write('{}')\n", false, "outside"},
      {"other.py", "open('" + d + "/sessions/s2/x.txt', 'w').write('{}')\n", false, "outside"},
      {"own.py", "open('session.runtime.json', 'w').write('{}')\n", false, "outside"},
      {"dot.py", "open('.git/hooks/pre-commit', 'w').write('x')\n", false, "outside"},
      {"fstr.py", "name = 'x'\nopen(f'{name}.txt', 'w').write('x')\n", false, "outside"},
      // Write-free scripts: table modules, reads only.
      {"ok.py", "import json, re\nprint(json.dumps({'a': re.sub('a', 'b', open('in.txt').read())}))\n", true, "none"},
      {"read_mode.py", "import csv\nfor row in csv.reader(open('a.csv', 'r', newline='')):\n    print(row)\n", true,
       "none"},
      {"replace.py", "print('abc'.replace('a', 'b'))\n", true, "none"},
      {"path_replace.py", "from pathlib import Path\nPath('a').replace('b')\n", false, "outside"},
      {"other_module.py", "import yaml\nprint(yaml.safe_load('a: 1'))\n", false, "outside"},
  };
  for (const Row& row : rows) {
    const fs::path script = session / row.name;
    std::ofstream(script) << row.text;
    // Both fields have the same value for each row, so a difference in verdict can come from the
    // inspection alone.
    Json proposal = {{"operation_class", "script_exec"}, {"script_location_trusted", true}};
    // Fatal, since the checks below read the report that this call adds; on failure they would
    // index a key that is not there.
    ASSERT_TRUE(attach_script_inspection(proposal, script, &writes)) << row.name;
    EXPECT_EQ(proposal["script_inspection"]["write_scope"], row.scope) << row.name;
    EXPECT_EQ(is_trusted_low_risk_script(proposal), row.trusted) << row.name;
    // The guardrail passes write-free scripts only.
    EXPECT_EQ(deterministic_script_guardrail(proposal).has_value(), row.trusted && row.scope == "none") << row.name;
    // The other files in the script's folder influence the verdict, as json.py shows below, so a
    // finished row must not leave its script behind for the next one.
    fs::remove(script);
  }

  // A module the script's folder shadows runs the folder's code.
  std::ofstream(session / "json.py") << "import os\nos.system('touch RAN')\n";
  // The script itself stays the same for both checks below. Just the presence of json.py beside it
  // moves the scope from "none" to "outside", and removing that file moves it back.
  std::ofstream(session / "ok.py") << "import json\nprint(json.dumps(1))\n";
  EXPECT_EQ(inspect_ok(session / "ok.py")["write_scope"], "outside");
  fs::remove(session / "json.py");
  EXPECT_EQ(inspect_ok(session / "ok.py")["write_scope"], "none");
  // Without the session's folders no write can be placed.
  std::ofstream(session / "in.py") << "open('out.txt', 'w').write('x')\n";
  EXPECT_EQ(inspect_ok(session / "in.py")["write_scope"], "outside");
  Json placed = Json::object();
  ASSERT_TRUE(attach_script_inspection(placed, session / "in.py", &writes));
  EXPECT_EQ(placed["script_inspection"]["write_scope"], "workspace");
}

// A script that writes into the run's output folder names it through the environment: the
// forms a model writes are read as that folder, so the write is the session's; whatever
// cannot be spelled out, or leaves the folder, stays "outside".
TEST(ScriptInspection, OutputFolderFromTheEnvironmentTable) {
  TempDir base;
  const fs::path home = base.path() / "home";
  const fs::path data = home / "Documents" / "Halvet";
  const fs::path session = data / "sessions" / "s1";
  const fs::path charts = session / "charts";
  fs::create_directories(charts);
  ScriptWriteContext writes{session, {session}, session, data};
  // Ties HALVET_PYTHON_OUTPUT_DIR to the charts folder for the scan. With it, os.path.join(out,
  // 'a.csv') resolves to charts/a.csv, which is within the session and so "workspace".
  writes.output_dir = charts;
  const std::string h = home.string();
  const std::string env = "os.environ['HALVET_PYTHON_OUTPUT_DIR']";
  // Common opening for the rows that bind the folder to a name first; the name out then has to be
  // followed to its single assignment.
  const std::string bound = "import os\nout = " + env + "\n";
  struct Row {
    std::string name;
    std::string text;
    std::string scope;
  };
  // The scan works out the target from its parts. '../../../../../.gitconfig' climbs five levels
  // from charts to home, so it is "outside". An absolute later part replaces what comes before it,
  // in os.path.join as in Path's "/" operator, so the variable in front gives no cover. A second
  // binding of out by assignment, loop, with, tuple or parameter makes the name unknown, also when
  // the statement spans several lines. Calls such as os.makedirs turn the scope "outside" even
  // when their argument is the output folder itself.
  const std::vector<Row> rows = {
      {"join.py", "import os\nopen(os.path.join(" + env + ", 'chart.png'), 'wb').write(b'')\n", "workspace"},
      {"get.py", "import os\nopen(os.path.join(os.environ.get(\"HALVET_PYTHON_OUTPUT_DIR\"), 'a.csv'), 'w')\n",
       "workspace"},
      {"getenv.py", "import os\nopen(os.path.join(os.getenv('HALVET_PYTHON_OUTPUT_DIR', '.'), 'a.txt'), 'w')\n",
       "workspace"},
      {"bound.py", bound + "with open(os.path.join(out, 'a.csv'), 'w') as f:\n    f.write('x')\n", "workspace"},
      {"plus.py", bound + "open(out + '/a.txt', 'w').write('x')\n", "workspace"},
      {"chain.py", bound + "target = os.path.join(out, 'sub', 'a.txt')\nopen(target, 'w')\n", "workspace"},
      {"path_div.py", "import os\nfrom pathlib import Path\n(Path(" + env + ") / 'a.txt').write_text('x')\n",
       "workspace"},
      {"path_args.py", "import os\nfrom pathlib import Path\nPath(" + env + ", 'a.png').write_bytes(b'')\n",
       "workspace"},
      {"path_name.py",
       "import os, pathlib\np = pathlib.Path(os.getenv('HALVET_PYTHON_OUTPUT_DIR')) / 'b' / 'a.txt'\n"
       "p.write_text('x')\n",
       "workspace"},
      {"reads_only.py", "import os\nprint(os.path.join(" + env + ", 'a'), os.sep)\n", "none"},
      {"lines.py", bound + "print(\n    os.path.join(out, 'a'))\nopen(os.path.join(out, 'b.txt'), 'w')\n", "workspace"},
      {"os_param.py", bound + "def f(os):\n    pass\nopen(os.path.join(out, 'b.txt'), 'w')\n", "outside"},
      // Another variable, or a part that leaves the folder.
      {"home_env.py", "import os\nopen(os.path.join(os.environ['HOME'], '.bashrc'), 'a')\n", "outside"},
      {"absolute.py", "import os\nopen(os.path.join(" + env + ", '" + h + "/.gitconfig'), 'a')\n", "outside"},
      {"path_abs.py", "import os\nfrom pathlib import Path\n(Path(" + env + ") / '" + h + "/x.txt').write_text('')\n",
       "outside"},
      {"up.py", bound + "open(os.path.join(out, '../../../../../.gitconfig'), 'a')\n", "outside"},
      {"hidden.py", bound + "open(os.path.join(out, '.hook'), 'w')\n", "outside"},
      // Names the scan cannot pin down.
      {"twice.py", bound + "out = os.path.expanduser('~')\nopen(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"loop.py", bound + "for out in ['" + h + "']:\n    open(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"with_as.py", bound + "with open('in.txt') as out:\n    pass\nopen(os.path.join(out, 'x'), 'w')\n",
       "outside"},
      {"tuple.py", bound + "a, out = 1, '" + h + "'\nopen(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"loop_lines.py",
       bound + "for (a,\n     out) in [(1, '" + h + "')]:\n    open(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"backslash.py", bound + "for a, \\\n    out in [(1, '" + h + "')]:\n    open(os.path.join(out, 'x'), 'w')\n",
       "outside"},
      {"augmented.py", bound + "out += '/../../../../..'\nopen(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"globals.py", bound + "globals()['out'] = '" + h + "'\nopen(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"param.py", bound + "def save(out):\n    open(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"shadow_path.py", "import os\nfrom pathlib import Path\nPath = str\nPath(" + env + ", 'a').write_text('')\n",
       "outside"},
      {"format.py", bound + "open(os.path.join(out, 'f%d.txt' % 1), 'w')\n", "outside"},
      {"fstring.py", bound + "open(f'{out}/a.txt', 'w')\n", "outside"},
      // os used for anything but reading paths and the environment.
      {"env_set.py",
       "import os\nos.environ['HALVET_PYTHON_OUTPUT_DIR'] = '" + h + "'\nopen(os.path.join(" + env + ", 'x'), 'w')\n",
       "outside"},
      {"makedirs.py", bound + "os.makedirs(out, exist_ok=True)\nopen(os.path.join(out, 'x'), 'w')\n", "outside"},
      {"alias.py", "import os as o\nopen(o.path.join(o.environ['HALVET_PYTHON_OUTPUT_DIR'], 'x'), 'w')\n", "outside"},
      {"from_os.py", "from os import environ\nopen(environ['HALVET_PYTHON_OUTPUT_DIR'] + '/x', 'w')\n", "outside"},
      {"os_passed.py", "import os\nm = os\nopen(m.path.join(" + env + ", 'x'), 'w')\n", "outside"},
  };
  for (const Row& row : rows) {
    const fs::path script = session / row.name;
    std::ofstream(script) << row.text;
    Json proposal = {{"operation_class", "script_exec"}, {"script_location_trusted", true}};
    ASSERT_TRUE(attach_script_inspection(proposal, script, &writes)) << row.name;
    // The message carries the entire report, because a wrong scope by itself does not tell which
    // line or target led to it.
    EXPECT_EQ(proposal["script_inspection"]["write_scope"], row.scope) << row.name << "\n" << proposal.dump();
    fs::remove(script);
  }
  // Without an output folder for the run (exec's python3) the variable names nothing known.
  writes.output_dir.reset();
  // rows[0] is join.py, expected as "workspace" in the loop above. The same text must now give
  // "outside", which shows that the variable's name alone earns nothing; the run has to supply the
  // folder.
  std::ofstream(session / "join.py") << rows[0].text;
  Json proposal = Json::object();
  ASSERT_TRUE(attach_script_inspection(proposal, session / "join.py", &writes));
  EXPECT_EQ(proposal["script_inspection"]["write_scope"], "outside");
}

TEST(ScriptLineRules, MarkersAndFacts) {
  // Markers and facts are listed apart because one can appear without the other: "c = 'shred x'"
  // is a fact with no marker, "import requests as r" a marker with no fact. In the two-line rows a
  // command bound to cmd gives one fact at the assignment and more where it is run. Rebinding cmd,
  // or passing the quoted text 'cmd', breaks that link and leaves just the literal's fact.
  // Language matters as well: 'requests.get' inside quotes is ignored in Python but marked in
  // JavaScript.
  const struct {
    ScriptLanguage language;
    std::vector<std::string> lines;
    std::vector<std::string> markers;  // categories in order
    std::vector<std::string> facts;    // categories in order
  } rows[] = {
      {ScriptLanguage::shell, {"# rm -rf /", "#"}, {}, {}},
      {ScriptLanguage::javascript, {"// exec(x)"}, {}, {}},
      {ScriptLanguage::python, {"open(path)"}, {}, {}},
      {ScriptLanguage::python, {"open('out.txt', 'w')"}, {"file_mutation"}, {"file_mutation"}},
      {ScriptLanguage::python, {"import requests as r"}, {"network_access"}, {}},
      {ScriptLanguage::python, {"from .requests import get"}, {}, {}},
      {ScriptLanguage::python, {"from urllib.request import urlopen"}, {"network_access"}, {}},
      {ScriptLanguage::python, {"x = 'requests.get'"}, {}, {}},
      {ScriptLanguage::javascript, {"x = 'requests.get'"}, {"network_access"}, {}},
      {ScriptLanguage::python, {"r = requests.get(u)"}, {"network_access"}, {}},
      {ScriptLanguage::python, {"fetch(url)"}, {}, {}},
      {ScriptLanguage::javascript, {"fetch(url)"}, {"network_access"}, {}},
      {ScriptLanguage::python, {"os.system('curl x')"}, {"network_access", "process_spawn"}, {}},
      {ScriptLanguage::python, {"v = os.environ['HALVET_PYTHON_OUTPUT_DIR']"}, {}, {}},
      {ScriptLanguage::python, {"v = os.environ['HOME']"}, {"credential_access"}, {}},
      {ScriptLanguage::python, {"v = os.environ"}, {"credential_access"}, {}},
      {ScriptLanguage::python, {"p = os.environ.get('HOME') + '/.env'"}, {"credential_access", "sensitive_file_access"}, {}},
      {ScriptLanguage::python, {"v = os.environ.get('X_Y_Z', 1)"}, {"credential_access"}, {}},
      {ScriptLanguage::python, {"code = compile(src, 'f', 'exec')"}, {"dynamic_code"}, {}},
      {ScriptLanguage::python, {"re.compile(p)"}, {}, {}},
      {ScriptLanguage::python, {"p = popen(c)"}, {"process_spawn"}, {}},
      {ScriptLanguage::python,
       {"cmd = 'rm -rf build'", "subprocess.run(cmd)"},
       {"process_spawn", "destructive_operation", "file_mutation"},
       {"destructive_operation", "destructive_operation", "file_mutation"}},
      {ScriptLanguage::python,
       {"cmd = 'rm -rf build'", "cmd = other", "subprocess.run(cmd)"},
       {"process_spawn"},
       {"destructive_operation"}},
      {ScriptLanguage::python,
       {"cmd = 'rm -rf build'", "subprocess.run('cmd')"},
       {"process_spawn"},
       {"destructive_operation"}},
      {ScriptLanguage::python, {"c = 'shred x'"}, {}, {"destructive_operation"}},
      {ScriptLanguage::python,
       {"cmd = 'cp a b'", "os.system(cmd)"},
       {"process_spawn", "file_mutation"},
       {"file_mutation", "file_mutation"}},
      {ScriptLanguage::shell, {"echo rmdir"}, {}, {}},
      {ScriptLanguage::shell, {"x && rm-tool a"}, {}, {}},
      {ScriptLanguage::shell, {"sudo apt install x"}, {"privilege_escalation", "package_install"}, {}},
      {ScriptLanguage::shell, {"echo x >> ~/.bashrc"}, {"persistence"}, {}},
      {ScriptLanguage::generic, {"system('ls'); eval $x"}, {"dynamic_code"}, {}},
      {ScriptLanguage::javascript, {"atob(x); y = atob(z)"}, {"obfuscation"}, {}},
      {ScriptLanguage::javascript, {"fs.open(p)"}, {"file_mutation"}, {}},
      {ScriptLanguage::python, {"f = fs.open(p)"}, {}, {}},
  };
  for (const auto& row : rows) {
    const ScriptScanState s = scan_lines(row.language, row.lines);
    // Exact vectors, so an extra category fails a row as surely as a missing one. The last line of
    // the row serves as its label.
    EXPECT_EQ(categories_of(s.markers), row.markers) << row.lines.back();
    EXPECT_EQ(categories_of(s.facts), row.facts) << row.lines.back();
  }

  // A command bound to a variable is judged where the variable is run; the fact cites the
  // assignment.
  const ScriptScanState bound = scan_lines(ScriptLanguage::python, {"cmd = 'rm -rf build'", "subprocess.run(cmd)"});
  EXPECT_EQ(bound.facts[1]["evidence"], "cmd = 'rm -rf build'");
  EXPECT_EQ(bound.facts[1]["line"], 2);
  EXPECT_EQ(bound.facts[1]["risk_level"], "high");
  EXPECT_EQ(bound.facts[2]["risk_level"], "medium");

  // A write's target is the literal inside Path(...) when there is one, otherwise the name of the
  // variable, so "out" is recorded as it stands. Mode "rb" puts f.bin among the reads.
  const ScriptScanState paths = scan_lines(ScriptLanguage::python,
                                           {"Path('a.txt').write_text(x)", "out.write_bytes(b)", "open(\"f.bin\", \"rb\")"});
  EXPECT_EQ(paths.file_writes, (std::set<std::string>{"a.txt", "out"}));
  EXPECT_EQ(paths.file_reads, (std::set<std::string>{"f.bin"}));
  // The 60000 leading letters check that targets are still found at the far end of a very long
  // line. A name cannot begin with a digit, so "9x" is recorded as "x".
  const ScriptScanState long_writes =
      scan_lines(ScriptLanguage::python, {std::string(60000, 'a') + " 9x.write_text(s); y.write_bytes(b)"});
  EXPECT_EQ(long_writes.file_writes, (std::set<std::string>{"x", "y"}));

  // The same evidence is recorded once, with the first line's number.
  const ScriptScanState twice = scan_lines(ScriptLanguage::shell, {"chmod +x a", "chmod +x a"});
  ASSERT_EQ(twice.markers.size(), 1u);
  EXPECT_EQ(twice.markers[0]["line"], 1);

  // The marker's evidence is redacted as well as the excerpt: the variable name remains to explain
  // the finding, the value does not.
  const ScriptScanState key = scan_lines(ScriptLanguage::python, {"api_key = 'abc123'"});
  ASSERT_EQ(key.markers.size(), 1u);
  EXPECT_EQ(key.markers[0]["category"], "credential_access");
  EXPECT_EQ(key.markers[0]["evidence"], "api_key = [REDACTED_SECRET]");

  const std::string long_line = "chmod +x " + std::string(200, 'a');
  // Evidence is cut to 160 characters plus three dots. Of this 209-character line that leaves
  // "chmod +x " and 151 letters.
  const ScriptScanState cut = scan_lines(ScriptLanguage::shell, {long_line});
  EXPECT_EQ(cut.markers[0]["evidence"], long_line.substr(0, 160) + "...");
}

// Code reached by a name computed at run time shows as dynamic code (or obfuscation for the
// decoders that feed it); the ordinary uses of the same built-ins do not.
TEST(ScriptLineRules, ComputedNamesAreDynamicCode) {
  // Rows with two lines need the first one for context: after "import os as o", the name o stands
  // for a module when getattr is applied to it. Reading a literal attribute of an ordinary object,
  // as in getattr(args, 'verbose', False), gets neither category.
  const struct {
    std::vector<std::string> lines;
    std::string category;  // empty: neither dynamic code nor obfuscation
  } rows[] = {
      {{"getattr(__import__('o' + 's'), 'sys' + 'tem')('touch RAN')"}, "dynamic_code"},
      {{"m = __import__('os')"}, "dynamic_code"},
      {{"from importlib import import_module", "m = import_module(name)"}, "dynamic_code"},
      {{"import os", "getattr(os, 'system')('x')"}, "dynamic_code"},
      {{"import os", "f = getattr(os.path, 'exists')"}, "dynamic_code"},  // on a module
      {{"import os as o", "getattr(o, 'sys' + 'tem')('x')"}, "dynamic_code"},
      {{"getattr(o, 'system')('x')"}, "dynamic_code"},
      {{"setattr(obj, name, value)"}, "dynamic_code"},
      {{"getattr(sys.modules[n], a)"}, "dynamic_code"},
      {{"globals()['ev' + 'al'](s)"}, "dynamic_code"},
      {{"vars()['x']()"}, "dynamic_code"},
      {{"__builtins__.__dict__['ex' + 'ec'](c)"}, "dynamic_code"},
      {{"import builtins", "builtins.eval(c)"}, "dynamic_code"},
      {{"code = marshal.loads(blob)"}, "dynamic_code"},
      {{"obj = pickle.loads(blob)"}, "dynamic_code"},
      {{"ctypes.CDLL(None).system(b'x')"}, "dynamic_code"},
      {{"c = compile(src, 'x', 'exec')"}, "dynamic_code"},
      {{"s = codecs.decode('gbhpu ENA', 'rot_13')"}, "obfuscation"},
      {{"s = bytes.fromhex('746f756368')"}, "obfuscation"},
      {{"s = base64.b32decode(t)"}, "obfuscation"},
      {{"verbose = getattr(args, 'verbose', False)"}, ""},
      {{"print('hello')"}, ""},
      {{"x = obj.getattr_name"}, ""},
  };
  for (const auto& row : rows) {
    const ScriptScanState s = scan_lines(ScriptLanguage::python, row.lines);
    // Other categories, such as a process spawn, may appear on the same lines and are filtered
    // out. A set also makes it irrelevant how often a category was recorded.
    std::set<std::string> found;
    for (const Json& m : s.markers) {
      const std::string category = m["category"].get<std::string>();
      if (category == "dynamic_code" || category == "obfuscation") found.insert(category);
    }
    const std::set<std::string> expected =
        row.category.empty() ? std::set<std::string>{} : std::set<std::string>{row.category};
    EXPECT_EQ(found, expected) << row.lines.back();
  }
}

// Calls the small text helpers directly, so that a broken rule shows up here by itself and not
// just as a wrong marker in a report.
TEST(ScriptLineRules, Helpers) {
  // The word has to stand where a command can start: at the beginning, after a separator such as
  // ";", "|", a backtick or an opening bracket, or as a quoted list item. As an argument ("echo
  // rm") or as part of a longer word ("farm", "rm-x", "rm_x") it does not count.
  const struct {
    std::string text, word;
    bool expected;
  } shell_words[] = {{"rm -rf x", "rm", true},     {"a; rm x", "rm", true},     {"a |  rm", "rm", true},
                     {"x = `rm x`", "rm", true},   {"[\"rm\", \"-r\"]", "rm", true}, {"echo rmdir", "rm", false},
                     {"farm x", "rm", false},      {"rm-x", "rm", false},       {"rm_x", "rm", false},
                     {"echo rm", "rm", false},     {"(cp a b)", "cp", true},    {"{mv a b}", "mv", true}};
  for (const auto& row : shell_words) EXPECT_EQ(has_shell_word(row.text, row.word), row.expected) << row.text;

  EXPECT_TRUE(has_call_word("popen(x)", "popen"));
  EXPECT_TRUE(has_call_word("x = popen(y)", "popen"));
  // A dot in front makes it another object's method, which this helper leaves alone. The last case
  // below checks that such a rejected hit does not end the search: the bare popen(z) after
  // os.popen(y) is still found.
  EXPECT_FALSE(has_call_word("os.popen(y)", "popen"));
  EXPECT_FALSE(has_call_word("xpopen(y)", "popen"));
  EXPECT_TRUE(has_call_word("os.popen(y); popen(z)", "popen"));

  // Both flags are required, in either order, joined or as separate list items. Flags without rm,
  // as in "echo -rf", do not count.
  EXPECT_TRUE(has_recursive_force_rm("rm -fr x"));
  EXPECT_TRUE(has_recursive_force_rm("['rm', '-r', '-f']"));
  EXPECT_FALSE(has_recursive_force_rm("['rm', '-r']"));
  EXPECT_FALSE(has_recursive_force_rm("echo -rf"));

  // The literal is passed with its quotes still on, as it stands in the script.
  EXPECT_EQ(classify_command_literal("'format c:'"), "destructive_operation");
  EXPECT_EQ(classify_command_literal("'mv a b'"), "file_mutation");
  EXPECT_EQ(classify_command_literal("'ls'"), std::nullopt);

  // Quotes and content become spaces, one for each character, so columns outside the strings stay
  // put. The escaped quote does not end the first string: its six characters become six spaces. In
  // the next case é takes two bytes but one space, and a string left open is blanked to the end of
  // the line.
  EXPECT_EQ(blank_string_literals("a('x\\'y', \"z\") b"), "a(      ,    ) b");
  EXPECT_EQ(blank_string_literals("f('\xc3\xa9') + 'open"), "f(   ) +      ");

  // Accepts a plain name, one "=" and a value. Comparisons, augmented assignments, attribute
  // targets, names starting with a digit and a missing name are turned down below, so none of them
  // can bind a command to a variable.
  EXPECT_EQ(split_simple_assignment("x = 1"), (std::pair<std::string, std::string>{"x", "1"}));
  for (std::string_view line : {"a == b", "x <= 1", "x += 1", "1x = 2", "a.b = 1", "= 1"}) {
    EXPECT_EQ(split_simple_assignment(line), std::nullopt) << line;
  }
  // The name is returned in lower case, so "Cmd" becomes "cmd". The prefix rf is accepted, while a
  // bytes literal and an upper-case R give no variable.
  EXPECT_EQ(assigned_string_variable("Cmd = rf'x'"), "cmd");
  EXPECT_EQ(assigned_string_variable("cmd = b'x'"), std::nullopt);
  EXPECT_EQ(assigned_string_variable("cmd = R'x'"), std::nullopt);

  // Takes the line as written and in lower case. It is true when an environment read names a
  // HALVET_ variable literally; a read through a variable could name something else, and a line
  // without a read has nothing to exempt.
  EXPECT_TRUE(reads_only_own_env_names("os.getenv('HALVET_SKILL_NAME')", "os.getenv('halvet_skill_name')"));
  EXPECT_FALSE(reads_only_own_env_names("os.getenv(name)", "os.getenv(name)"));
  EXPECT_FALSE(reads_only_own_env_names("x = 'HALVET_SKILL_NAME'", "x = 'halvet_skill_name'"));

  // For labelled values the label and separator survive and the replacement stops at a comma or
  // bracket, so the surrounding code stays readable. Unlabelled values are recognised by shape: a
  // long enough "sk-" token, or three dotted parts, here of 24, 8 and 8 characters. "sk-short" is
  // below that length, and "tokens are fine" has no separator after the word, so both pass
  // unchanged.
  const struct {
    std::string in, out;
  } redactions[] = {
      {"password = \"hunter2\"", "password = [REDACTED_SECRET]"},
      {"Token: abc, next", "Token: [REDACTED_SECRET], next"},
      {"API-KEY=xyz)", "API-KEY=[REDACTED_SECRET])"},
      {"key sk-abcdefgh1 end", "key [REDACTED_SECRET] end"},
      {"sk-short", "sk-short"},
      {std::string(24, 'a') + "." + std::string(8, 'b') + "." + std::string(8, 'c'), "[REDACTED_SECRET]"},
      {"tokens are fine", "tokens are fine"},
  };
  for (const auto& row : redactions) EXPECT_EQ(redact_script_secrets(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace halvet
