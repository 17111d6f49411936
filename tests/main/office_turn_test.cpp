// The office tool in real turns: the program started as a user starts it, and a fake
// model that plans a workbook workspace and checks the bundled office runtime; and, with no
// office interpreter set and the bundled package tool stand-in over Debian's python3, a
// model that follows each kind's plan literally (its setup tool, check, builder, inspect,
// finalize) to a final file, or to the QA failure of a workbook holding a formula error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <vector>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "infra/environment.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/system_python_runtime.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "support/program_turn.h"
#include "support/test_support.h"
#include "infra/version.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

// The body is parsed without exceptions, so malformed JSON yields a discarded value, fails the
// is_object test and counts as no stream. A completion request without "stream": true is left out
// too, which lets the tests below count the chat turn's own model calls apart from other requests.
bool is_office_turn_stream(const ModelRequest& r) {
  if (!r.path.ends_with("/chat/completions")) return false;
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

// The fake models keep no counter of their own. The chat history comes back with each request, so
// the number of tool messages in it tells how many calls have already been answered, and that
// number is the step to play next. A body without "messages" throws.
std::size_t office_tool_messages_in(const json& body) {
  std::size_t n = 0;
  for (const json& m : body.at("messages")) n += m.value("role", "") == "tool" ? 1 : 0;
  return n;
}

// plan_workspace, then check_runtime, then the answer.
testing::ModelHandler office_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (is_office_turn_stream(r)) {
      ModelReply reply;
      const json body = r.json();
      // The phrase is looked for in the dumped body, so it is found whether the message content is
      // a plain string or nested parts.
      const bool asked = body.dump().find("make a workbook") != std::string::npos;
      // With the phrase present, no tool message means plan, one means check, and two or more end
      // the turn. Without the phrase the value 2 goes straight to the default branch, so an
      // unrelated chat gets a plain answer and no tool call.
      switch (asked ? office_tool_messages_in(body) : 2) {
        case 0:
          reply.tool_call("call_plan", "office",
                          R"({"action":"plan_workspace","artifact_type":"xlsx","title":"Sales"})");
          break;
        case 1:
          // The ref is spelled out here, not read from the plan's result, so it holds only while
          // the title "Sales" of an xlsx workspace becomes outputs/spreadsheets/sales. A change to
          // that naming must be made here and in the test's folder check.
          reply.tool_call("call_check", "office",
                          R"({"action":"check_runtime","artifact_type":"xlsx","workspace_ref":"@session/outputs/spreadsheets/sales"})");
          break;
        default: reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Completions that are not streamed get an empty JSON object as their text, which parses but
    // carries no fields.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class OfficeTurnTest : public testing::ProgramTurnTest {};

// Reads the tool results out of the requests the server received, so an entry proves that the
// program sent the result back to the model. Later requests repeat earlier results; the map keeps
// one entry per call id, with the last text seen.
std::map<std::string, std::string> office_results_seen(const testing::FakeModelServer& server) {
  std::map<std::string, std::string> out;
  for (const ModelRequest& r : server.requests()) {
    if (!is_office_turn_stream(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      // The content is dumped because it may be a string or a structure. Quotes inside a string
      // come out escaped, so callers should search for bare words such as planned and not for
      // quoted JSON.
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.at("content").dump();
    }
  }
  return out;
}

TEST_F(OfficeTurnTest, PlansAWorkbookAndFindsTheBundledRuntime) {
  testing::FakeModelServer server(office_model());
  launch(server);
  const std::string session = "s-office";
  run_turn(session, "req-office", json::array({{{"role", "user"}, {"content", "Please make a workbook."}}}));
  const auto seen = office_results_seen(server);
  // Asserted first, because the at() calls below would throw on a missing id. Two entries mean
  // that the check's result also reached the model in a third request.
  ASSERT_EQ(seen.size(), 2u) << err_.get();
  EXPECT_NE(seen.at("call_plan").find("planned"), std::string::npos) << seen.at("call_plan");
  EXPECT_NE(seen.at("call_check").find("runtime_ready"), std::string::npos) << seen.at("call_check");
  // No builder runs in this turn, so the final folder has to exist from the workspace calls alone.
  EXPECT_TRUE(std::filesystem::is_directory(session_folder(session) / "outputs/spreadsheets/sales/final"));
}

// ---- following the plan ------------------------------------------------------------------

// The first member named `key` anywhere in `value`, texts holding JSON parsed on the way.
std::optional<json> find_member(const json& value, const std::string& key) {
  // Tool results can carry JSON as text inside JSON, so a string is parsed and searched like any
  // other value. Text that is not JSON, or that parses to a bare scalar such as 12, has no members
  // and ends this branch.
  if (value.is_string()) {
    const json inner = json::parse(value.get<std::string>(), nullptr, false);
    if (inner.is_discarded() || !inner.is_structured()) return std::nullopt;
    return find_member(inner, key);
  }
  if (value.is_object()) {
    // A member of the object itself wins over one nested deeper.
    if (auto it = value.find(key); it != value.end()) return *it;
  }
  if (value.is_structured()) {
    // The search goes depth first. The json library's default objects iterate in key order, so
    // among siblings the first match is the one under the alphabetically lower key, not the one
    // written first.
    for (const json& member : value) {
      if (auto found = find_member(member, key)) return found;
    }
  }
  return std::nullopt;
}

struct PlanRow {
  const char* name;
  const char* type;
  const char* builder;  // Python; writes FINAL_NAME into OFFICE_FINAL_DIR
};

// FINAL_NAME is not defined in the script; plan_row_builder puts the assignment in front. In this
// and the other builder texts a closing parenthesis directly followed by a double quote would end
// the C++ raw string early.
constexpr const char* kDocxBuilder = R"(import os, docx
doc = docx.Document()
doc.add_heading('Status', level=1)
doc.add_paragraph('Shipped on time', style='List Bullet')
doc.add_paragraph('Budget kept', style='List Bullet')
doc.save(os.path.join(os.environ['OFFICE_FINAL_DIR'], FINAL_NAME))
)";

// xlsxwriter is imported but not used, so the build also fails if that package is absent from the
// environment. Rows 1 to 6 of column B get 10 to 60 and B7 gets the formula. openpyxl stores a
// formula without a computed value, so an error in it shows up only once something recalculates
// the workbook.
constexpr const char* kXlsxBuilder = R"(import os, openpyxl, xlsxwriter
book = openpyxl.Workbook()
sheet = book.active
for row in range(1, 7):
    sheet.cell(row=row, column=2, value=row * 10)
sheet['B7'] = FORMULA
book.save(os.path.join(os.environ['OFFICE_FINAL_DIR'], FINAL_NAME))
)";

// Builds the slide package by hand with zipfile and lxml, so this row needs no presentation
// package; the test expects lxml alone in its lock. Parsing each part with etree makes malformed
// XML fail the build. The title box fits the slide: 914400 + 7315200 = 8229600 across, within
// 9144000, and 914400 + 1371600 = 2286000 down, within 6858000.
constexpr const char* kDeckBuilder = R"(import os, zipfile
from lxml import etree
P = 'http://schemas.openxmlformats.org/presentationml/2006/main'
A = 'http://schemas.openxmlformats.org/drawingml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
NS = 'xmlns:p="%s" xmlns:a="%s" xmlns:r="%s"' % (P, A, R)
def part(text):
    return etree.tostring(etree.fromstring(text), xml_declaration=True, encoding='UTF-8')
slide = ('<p:sld %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
         '<p:grpSpPr/><p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>'
         '<a:xfrm><a:off x="914400" y="914400"/><a:ext cx="7315200" cy="1371600"/></a:xfrm><a:prstGeom prst="rect"/>'
         '</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:t>Quarterly review</a:t></a:r></a:p></p:txBody></p:sp>'
         '</p:spTree></p:cSld></p:sld>') % NS
pres = ('<p:presentation %s><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst>'
        '<p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>') % NS
rel = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
       '<Relationship Id="rId1" Type="' + R + '/%s" Target="%s"/></Relationships>')
ct = 'application/vnd.openxmlformats-officedocument.presentationml.'
types = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/ppt/presentation.xml" ContentType="' + ct + 'presentation.main+xml"/>'
         '<Override PartName="/ppt/slides/slide1.xml" ContentType="' + ct + 'slide+xml"/></Types>')
with zipfile.ZipFile(os.path.join(os.environ['OFFICE_FINAL_DIR'], FINAL_NAME), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', part(types))
    z.writestr('_rels/.rels', part(rel % ('officeDocument', 'ppt/presentation.xml')))
    z.writestr('ppt/presentation.xml', part(pres))
    z.writestr('ppt/_rels/presentation.xml.rels', part(rel % ('slide', 'slides/slide1.xml')))
    z.writestr('ppt/slides/slide1.xml', part(slide))
)";

// A document whose picture, INCLUDEPICTURE and INCLUDETEXT fields all point at BASE.
constexpr const char* kLinkedDocxBuilder = R"(import os, zipfile
W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
types = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
         'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
root = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        'Type="' + R + '/officeDocument" Target="word/document.xml"/></Relationships>')
rels = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship '
        'Id="rIdImg" Type="' + R + '/image" Target="' + BASE + '/x.png" TargetMode="External"/></Relationships>')
body = ('<w:document xmlns:w="' + W + '" xmlns:r="' + R + '" '
        'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
        'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
        'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>'
        '<w:p><w:r><w:t>Linked picture below.</w:t></w:r></w:p>'
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="Picture 1"/>'
        '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>'
        '<pic:nvPicPr><pic:cNvPr id="1" name="x.png"/><pic:cNvPicPr/></pic:nvPicPr>'
        '<pic:blipFill><a:blip r:link="rIdImg"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>'
        '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm>'
        '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>'
        '</wp:inline></w:drawing></w:r></w:p>'
        '<w:p><w:fldSimple w:instr=" INCLUDEPICTURE &quot;' + BASE + '/field.png&quot; \\d ">'
        '<w:r><w:t>[field]</w:t></w:r></w:fldSimple></w:p>'
        '<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> INCLUDETEXT "'
        + BASE + '/text.docx" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        '<w:r><w:t>[text]</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p></w:body></w:document>')
with zipfile.ZipFile(os.path.join(os.environ['OFFICE_FINAL_DIR'], FINAL_NAME), 'w') as z:
    z.writestr('[Content_Types].xml', types)
    z.writestr('_rels/.rels', root)
    z.writestr('word/document.xml', body)
    z.writestr('word/_rels/document.xml.rels', rels)
)";

// The builder of a row, told the final file's name (and the workbook's formula, or the
// address the linked document points at).
std::string plan_row_builder(const std::string& row, const std::string& final_name, const std::string& base) {
  // Dumping the name as JSON gives a double-quoted, escaped string, which Python reads as a string
  // literal too.
  std::string head = "FINAL_NAME = " + json(final_name).dump() + "\n";
  if (row == "docx-linked") return head + "BASE = " + json(base).dump() + "\n" + kLinkedDocxBuilder;
  // Over the values 10 to 60 this sum is 210, so the workbook recalculates without an error.
  if (row == "xlsx") return head + "FORMULA = '=SUM(B1:B6)'\n" + kXlsxBuilder;
  // Same workbook with a division by zero in B7, the cell the test later expects in the QA
  // message.
  if (row == "xlsx-error") return head + "FORMULA = '=1/0'\n" + kXlsxBuilder;
  if (row == "docx") return head + kDocxBuilder;
  // Any name not matched above gets the deck, "pptx" included. A new row needs its own branch
  // before this line, or it will build a presentation under the wrong name.
  return head + kDeckBuilder;
}

// "Please follow the plan for <row> as <type>.": plan_workspace, then exactly the setup tool
// the plan gave, check_runtime, files.write of the builder at the plan's builder ref,
// run_builder, render_inspect and finalize of the plan's final ref, then the answer.
// `base`: the address the "docx-linked" row's document points at.
testing::ModelHandler plan_following_model(std::string base = {}) {
  // The base is captured by value because the handler outlives this call. The handler holds no
  // progress between requests: row, type, plan and step are worked out again from each request's
  // messages, so one server can serve several sessions.
  return [base](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    // Requests that are not the turn's stream get the plain "{}" or the 404 from office_model; its
    // own streamed branch is not reached from here.
    if (!is_office_turn_stream(r)) return office_model()(r);
    const json body = r.json();
    std::string row, type;
    for (const json& m : body.at("messages")) {
      // Content that is not a string becomes empty text, so such a message is passed over and does
      // not throw.
      const std::string text = m.value("role", "") == "user" && m["content"].is_string() ? m["content"].get<std::string>() : "";
      const std::size_t at = text.find("Please follow the plan for ");
      if (at == std::string::npos) continue;
      // 27 is the length of the sentence's opening, trailing space included. From "docx-linked as
      // docx." the row is the text up to the first space, "docx-linked", and the type is the four
      // characters after " as ", "docx", which drops the full stop. A type of another length would
      // be cut wrongly.
      std::string rest = text.substr(at + 27);
      row = rest.substr(0, rest.find(' '));
      type = rest.substr(rest.find(" as ") + 4, 4);
    }
    ModelReply reply;
    const std::size_t step = office_tool_messages_in(body);
    json plan = json::object();  // the plan's tool message
    // The plan is found again by its call id in every request. Before the first call is answered
    // it stays an empty object, and the lookups below then give empty refs.
    for (const json& m : body.at("messages")) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_plan") plan = m.at("content");
    }
    // Takes default_ref from the first member with the section's name. If the plan lacks it the
    // result is an empty string, so the call still goes out and the failure shows in the tool's
    // result and not as an exception in the handler.
    const auto ref_of = [&](const char* section) -> std::string {
      const std::optional<json> part = find_member(plan, section);
      return part && part->contains("default_ref") ? (*part)["default_ref"].get<std::string>() : "";
    };
    const std::optional<json> workspace_ref = find_member(plan, "workspace_ref");
    const std::string workspace = workspace_ref && workspace_ref->is_string() ? workspace_ref->get<std::string>() : "";
    // Adds the type and the workspace that every office call after planning needs. The planning
    // call is written out separately, since no workspace ref exists before it.
    const auto office = [&](const char* id, json args) {
      args["artifact_type"] = type;
      args["workspace_ref"] = workspace;
      reply.tool_call(id, "office", args.dump());
    };
    if (row.empty()) {
      reply.text("Done.");
    } else if (step == 0) {
      // The slug carries the row's name, for example "plan xlsx-error", so the two workbook rows
      // ask for different workspaces.
      reply.tool_call("call_plan", "office",
                      json{{"action", "plan_workspace"}, {"artifact_type", type}, {"task_slug", "plan " + row}}.dump());
    } else if (step == 1) {
      const std::optional<json> setup = find_member(plan, "setup_tool");
      // Ending the turn with text here leaves the later results unstored, so the test's count of
      // seven fails instead of the model guessing a setup call.
      if (!setup || !setup->is_object() || !setup->contains("name")) {
        reply.text("The plan gave no setup tool.");
      } else {
        // The plan's setup object is both the tool's name and its arguments. The name is copied
        // out before it is erased, and the rest is sent untouched, which is what lets the test
        // prove that the plan can be followed as written.
        json args = *setup;
        const std::string tool = args["name"];
        args.erase("name");
        reply.tool_call("call_setup", tool, args.dump());
      }
    } else if (step == 2) {
      office("call_check", {{"action", "check_runtime"}});
    } else if (step == 3) {
      // The file name is what follows the last slash. If there is no slash, npos + 1 wraps to 0
      // and the whole ref is taken.
      const std::string final_ref = ref_of("final");
      reply.tool_call("call_write", "files",
                      json{{"action", "write"},
                           {"path_ref", ref_of("builder")},
                           {"content", plan_row_builder(row, final_ref.substr(final_ref.rfind('/') + 1), base)}}
                          .dump());
    } else if (step == 4) {
      // This is the call that asks the user for approval. After a refusal the turn ends, so the
      // steps below are not requested.
      office("call_build", {{"action", "run_builder"}, {"builder_ref", ref_of("builder")}});
    } else if (step == 5) {
      // The next step follows whatever this call returns, so finalize is also tried on a document
      // that failed its inspection.
      office("call_inspect", {{"action", "render_inspect"}, {"final_ref", ref_of("final")}});
    } else if (step == 6) {
      office("call_finalize", {{"action", "finalize"}, {"final_ref", ref_of("final")}});
    } else {
      reply.text("Done.");
    }
    return testing::sse_script(testing::openai_stream_events(reply));
  };
}

// The results the turn stored in the session folder, by tool call id.
std::map<std::string, json> stored_office_results(const fs::path& session_folder) {
  std::map<std::string, json> out;
  std::error_code ec;
  // With an error code a missing folder gives an empty range and not an exception, so the caller's
  // own size or contains check reports the problem.
  for (const auto& entry : fs::directory_iterator(session_folder / "tool_results", ec)) {
    const std::string name = entry.path().filename().string();
    // The key starts after the underscore before "call_", so a folder name ending in "_call_plan"
    // is stored as "call_plan". This depends on the fake models giving their calls ids that begin
    // with "call_"; other folders are skipped.
    const std::size_t call = name.find("_call_");
    if (call == std::string::npos) continue;
    // Text that does not parse is stored as a discarded value, so the call still counts as present
    // and fails where its fields are read.
    out[name.substr(call + 1)] = json::parse(testing::slurp(entry.path() / "wire_result.json"), nullptr, false);
  }
  return out;
}

fs::path office_bundled_resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }

// Runs the program on the resources laid out in the build tree instead of a configured office
// interpreter. A skip raised in SetUp keeps the test body from running, so the tests need no check
// of their own.
class OfficePlanTurnTest : public testing::ProgramTurnTest {
 protected:
  void SetUp() override {
    if (!fs::exists(office_bundled_resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json"))
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
  }
  // A user's runtime: no office interpreter given, the bundled package tool stand-in.
  void launch_as_a_user(testing::FakeModelServer& server) {
    launch(server, [this](EnvMap& env) {
      // Variables with uv's prefix are dropped so that settings inherited from the surrounding
      // environment do not steer the package tool. Erasing invalidates the current iterator, hence
      // the loop continues from the one erase returns.
      for (auto it = env.begin(); it != env.end();) it = it->first.starts_with("UV_") ? env.erase(it) : std::next(it);
      env.erase("HALVET_OFFICE_OSS_PYTHON");
      // The cache lives in the test's home, so the run neither reads nor fills the cache of the
      // person running it.
      env["XDG_CACHE_HOME"] = (home_.path() / "xdg-cache").string();
      env["HALVET_RESOURCE_DIR"] = office_bundled_resources().string();
      env.erase(std::string(kSystemPythonAssetRootEnv));
    });
  }
};

TEST_F(OfficePlanTurnTest, EachKindFollowsItsPlanLiterallyToAFinalFile) {
  struct Row {
    const char* row;
    const char* type;
    bool final_ready;
    std::set<std::string> locked;  // Debian's packages with what they need at import
  };
  const std::set<std::string> workbook = {"et-xmlfile", "jdcal", "lxml", "openpyxl", "xlsxwriter"};
  // The last two workbook rows differ in their formula, not in their type, so both must lock the
  // same packages.
  const std::vector<Row> rows = {{"docx", "docx", true, {"lxml", "python-docx"}},
                                 {"xlsx", "xlsx", true, workbook},
                                 {"pptx", "pptx", true, {"lxml"}},
                                 {"xlsx-error", "xlsx", false, workbook}};
  testing::FakeModelServer server(plan_following_model());
  launch_as_a_user(server);
  // One program and one server serve all rows, each in its own session folder, so the stored
  // results do not mix. A failed ASSERT leaves the whole test, and the rows after it are then not
  // run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.row);
    const std::string session = std::string("s-plan-") + row.row;
    // The builder the model wrote asks before it runs, as any model-written code does; the
    // user approves it. Nothing else of the plan asks.
    const std::vector<json> asked = run_turn_answering(
        session, std::string("req-") + row.row,
        json::array({{{"role", "user"},
                      {"content", std::string("Please follow the plan for ") + row.row + " as " + row.type + "."}}}),
        [](const json&) { return true; });
    ASSERT_EQ(asked.size(), 1u) << json(asked).dump();
    EXPECT_TRUE(asked[0].value("tool_call_id", "").ends_with("::office::run_builder")) << asked[0].dump();
    const auto seen = stored_office_results(session_folder(session));
    // One result for each model step from 0 to 6: plan, setup, check, write, build, inspect and
    // finalize.
    ASSERT_EQ(seen.size(), 7u) << err_.get();
    // The setup tool was the plan's, sent as it stood.
    json planned = seen.at("call_plan")["runtime"]["python_dependencies"];
    // The proposal is expected in sorted order, so the plan's list is sorted before the two are
    // compared. Equality then means that no dependency was added, dropped or altered.
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(seen.at("call_setup")["proposal"]["dependencies"], planned);
    const json& setup = seen.at("call_setup");
    EXPECT_EQ(setup.value("status", ""), "applied") << setup.dump();
    EXPECT_EQ(setup["proposal"]["python_version"], std::string(kManagedPythonVersion)) << setup.dump();
    std::set<std::string> locked;
    // Kept in a named string because the loop below walks it through string views.
    const std::string lock = setup["plan"].value("requirements_txt_preview", "");
    for (std::string_view line : text_lines(lock)) {
      // A pinned line such as "lxml==1.0" gives "lxml"; lines without "==" are ignored. Versions
      // are left out of the comparison, so a newer package does not break the test but an extra or
      // missing one does.
      if (const std::size_t pin = line.find("=="); pin != std::string_view::npos) locked.emplace(line.substr(0, pin));
    }
    EXPECT_EQ(locked, row.locked) << setup["plan"].dump();
    const json& check = seen.at("call_check");
    ASSERT_EQ(check.value("status", ""), "runtime_ready") << check.dump();
    // Shows that the check picked the environment the setup step made and not some other
    // interpreter on the machine.
    EXPECT_EQ(check["python"]["source"], "workspace_runtime") << check.dump();
    EXPECT_EQ(seen.at("call_build").value("status", ""), "builder_succeeded") << seen.at("call_build").dump();
    const json& inspect = seen.at("call_inspect");
    const json& finalized = seen.at("call_finalize");
    if (row.final_ready) {
      EXPECT_EQ(inspect.value("status", ""), "qa_succeeded") << inspect.dump();
      EXPECT_EQ(finalized.value("status", ""), "final_ready") << finalized.dump();
      continue;
    }
    // The formula error has no cached value: it is found after recalculation, by its cell.
    EXPECT_EQ(inspect.value("error_code", ""), "OFFICE_QA_FAILED") << inspect.dump();
    EXPECT_NE(inspect.value("message", "").find("B7 (#DIV/0!)"), std::string::npos) << inspect.dump();
    // Finalize has to refuse the workbook with the same code, so a failed inspection cannot be
    // bypassed by calling finalize anyway.
    EXPECT_EQ(finalized.value("error_code", ""), "OFFICE_QA_FAILED") << finalized.dump();
  }
}

// The user refuses the builder the model wrote: the one question is the builder's, it never
// runs (no document anywhere in the session), the turn ends with the refusal as its answer,
// and the model is not asked again after the builder call.
TEST_F(OfficePlanTurnTest, ARefusedBuilderRunsNothingAndEndsTheTurn) {
  testing::FakeModelServer server(plan_following_model());
  launch_as_a_user(server);
  const std::string session = "s-plan-refused";
  const std::vector<json> asked = run_turn_answering(
      session, "req-refused",
      json::array({{{"role", "user"}, {"content", "Please follow the plan for docx as docx."}}}),
      [](const json&) { return false; });
  ASSERT_EQ(asked.size(), 1u) << json(asked).dump();
  EXPECT_TRUE(asked[0].value("tool_call_id", "").ends_with("::office::run_builder")) << asked[0].dump();

  const auto seen = stored_office_results(session_folder(session));
  // The stored write proves that the turn got as far as having a builder to run; without it the
  // absence checks below would pass for a turn that stopped early.
  ASSERT_TRUE(seen.contains("call_write")) << err_.get();
  EXPECT_FALSE(seen.contains("call_inspect"));
  EXPECT_FALSE(seen.contains("call_finalize"));
  std::vector<std::string> documents;
  // The whole session is searched, not just the final folder. The builder script itself ends in
  // .py and does not match.
  for (const auto& entry : fs::recursive_directory_iterator(session_folder(session)))
    if (entry.path().extension() == ".docx") documents.push_back(entry.path().string());
  EXPECT_TRUE(documents.empty()) << json(documents).dump();

  // The answer is compared word for word, script name included, so a change to the program's
  // refusal text or to the plan's builder name must be made here as well.
  EXPECT_EQ(last_done_.value("content", ""),
            "Cancelled the run operation because you rejected the approval. No changes were applied: Run Python "
            "script build_docx.py")
      << last_done_.dump();
  // plan, setup, check, write, build: five model calls, none after the refusal.
  std::size_t streams = 0;
  for (const ModelRequest& r : server.requests()) streams += is_office_turn_stream(r) ? 1 : 0;
  EXPECT_EQ(streams, 5u);
}

// A document whose picture and fields point at a loopback listener, built, rendered with
// LibreOffice and finalized through the real program: the render succeeds on the inert
// copy, the listener is never reached, and the model's next request reports the render.
TEST_F(OfficePlanTurnTest, RenderingADocumentWithLinksReachesNothing) {
  // Without a PATH variable the usual system folders are searched. The check comes before any
  // setup, so a machine without LibreOffice does no work here.
  if (!platform::find_on_path("soffice", env_get("PATH").value_or("/usr/bin:/bin")))
    GTEST_SKIP() << "LibreOffice is not installed";
  testing::HttpPeer listener;
  // The route matches any GET path, so whichever link was followed would be answered and show up
  // in the listener's requests.
  listener.route("GET", ".*", [](const testing::PeerRequest&, testing::PeerResponse& out) { out.status = 404; });
  listener.start();
  testing::FakeModelServer server(plan_following_model(listener.url("")));
  launch_as_a_user(server);
  const std::string session = "s-plan-linked";
  const std::vector<json> asked = run_turn_answering(
      session, "req-linked",
      json::array({{{"role", "user"}, {"content", "Please follow the plan for docx-linked as docx."}}}),
      [](const json&) { return true; });
  ASSERT_EQ(asked.size(), 1u) << json(asked).dump();
  const auto seen = stored_office_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_inspect")) << err_.get();
  const json& inspect = seen.at("call_inspect");
  EXPECT_EQ(inspect.value("status", ""), "qa_succeeded") << inspect.dump();
  const json qa = inspect["qa"]["manifest"]["qa"];
  // An actual render is required here; otherwise the empty request list below could simply mean
  // that nothing had opened the document.
  EXPECT_EQ(qa["render"]["status"], "rendered") << qa.dump();
  // The three are the linked picture, the INCLUDEPICTURE field and the INCLUDETEXT field. Adding
  // or removing a link in kLinkedDocxBuilder changes this number.
  EXPECT_EQ(qa["render_source"]["taken_out"], 3) << qa.dump();
  EXPECT_EQ(seen.at("call_finalize").value("status", ""), "final_ready") << seen.at("call_finalize").dump();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(listener.requests().empty()) << listener.requests().front().path;

  bool reported = false;
  // Looks at what was sent to the model, not at the stored result. Later requests repeat the
  // inspect message and each one overwrites the flag, so the last request that carries it decides.
  for (const ModelRequest& r : server.requests()) {
    if (!is_office_turn_stream(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages"))
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_inspect")
        reported = m.dump().find("qa_succeeded") != std::string::npos;
  }
  EXPECT_TRUE(reported) << "the model never read the render's result";
}

}  // namespace
}  // namespace halvet
