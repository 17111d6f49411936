// The office runtime for real: the runner under /usr/bin/python3, and the whole workflow
// with the bundled runtime scripts, real builders, LibreOffice and poppler.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "infra/version.h"
#include "runtime/app_paths.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/office/office_runtime.h"
#include "tools/office/office_tool.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Serves as the interpreter setting and as the target of the wrapper scripts. The full path keeps
// it reachable even where a wrapper narrows PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Creates missing parent folders and replaces existing content. The file is closed when the
// statement ends, so a script started on the next line sees all of it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

OfficeErrorContext runner_ctx() { return {"run_builder", OfficeKind::document, "@session/w"}; }

// Runs the text with python -c. The default stop token has no source behind it, so such a run ends
// by itself or by the time limit.
Result<OfficeProcessOutput> run_script(const std::string& script, std::stop_token stop = {}) {
  return run_office_runtime({{kPython, "-c", script}, std::nullopt, {}}, runner_ctx(), "/x", stop);
}

// The time limit is shared by the whole process. Resetting it in TearDown covers tests that end
// early on a failed ASSERT, which would otherwise leave a 300 ms limit for the next test. Zero is
// no immediate timeout: the cancellation check below sets it and then sleeps until it is stopped.
class OfficeRunner : public ::testing::Test {
 protected:
  void TearDown() override { set_office_runtime_time_limit_for_tests(std::chrono::milliseconds(0)); }
};

TEST_F(OfficeRunner, ExitCodesOutputAndEnvironment) {
  // An exit code other than zero is still a successful result of the runner. Judging the code is
  // left to the caller, so the output stays available.
  auto three = run_script("import sys; sys.stderr.write('e'); print('o'); sys.exit(3)");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_EQ(three->stdout_bytes, "o\n");
  EXPECT_EQ(three->stderr_bytes, "e");

  // A process ended by a signal has no exit code, which the status text shows as "None".
  auto killed = run_script("import os, signal; os.kill(os.getpid(), signal.SIGKILL)");
  ASSERT_TRUE(killed);
  EXPECT_EQ(office_exit_status_text(killed->exit_code), "None");

  // Failing to start is an error of the runner itself, unlike a script that starts and then exits
  // with a failure.
  auto missing = run_office_runtime({{"/nonexistent/python3"}, std::nullopt, {}}, runner_ctx(), "/x", {});
  ASSERT_FALSE(missing);
  const Json p = Json::parse(missing.error());
  EXPECT_EQ(p["error_code"], "OFFICE_OSS_DEPENDENCY_MISSING");
  EXPECT_TRUE(p["message"].get<std::string>().starts_with("Failed to start Python Office runtime: ")) << p;

  // Planted in the parent's environment for the rest of this test. The child printing None shows
  // that the variable is not passed on.
  ScopedEnv key("LLM_API_KEY", "sk-planted-secret");
  auto env = run_script("import os; print(os.environ.get('LLM_API_KEY'))");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stdout_bytes, "None\n");

  const auto start = Clock::now();
  // 1 MiB on each stream is far more than a pipe holds. If the runner read one stream to its end
  // before the other, the script would block on the full pipe and neither side would go on.
  auto big = run_script("import sys; sys.stdout.write('x' * (1 << 20)); sys.stderr.write('y' * (1 << 20))");
  ASSERT_TRUE(big);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(big->stdout_bytes.size(), 1u << 20);
  EXPECT_EQ(big->stderr_bytes.size(), 1u << 20);

  // A stream past 16 MiB keeps its first and its last 8 MiB: the final line survives.
  auto huge = run_script("import sys; sys.stderr.write('h' + 'x' * (20 << 20)); sys.stderr.write('LAST LINE')");
  ASSERT_TRUE(huge);
  // The script writes 1 byte, 20 MiB and 9 bytes more. The result is exactly 16 MiB, that is
  // 16,777,216 bytes, so the middle is dropped without a marker in its place.
  EXPECT_EQ(huge->stderr_bytes.size(), 16u << 20);
  EXPECT_TRUE(huge->stderr_bytes.starts_with("hxxx"));
  EXPECT_TRUE(huge->stderr_bytes.ends_with("xxLAST LINE"));
}

// Whether the pid in the file still runs (a zombie waiting for its new parent has ended).
bool group_member_alive(const fs::path& pid_file) {
  // A missing or empty file leaves the pid at 0, which counts as not running.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  if (pid <= 0) return false;
  // Polls up to 50 times with 20 ms between, about one second in all, because a killed process may
  // take a moment to disappear.
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat entry in /proc means the process is gone.
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain one, so the search goes from
    // the right. The state letter follows after one space, hence the offset of 2; Z marks a
    // zombie.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(OfficeRunner, TimeLimitStopAndLeftoverChildren) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "child.pid";
  // A child that the script leaves running holds stdout; the script itself exits at once.
  const std::string leave_child =
      "import subprocess, sys\n"
      "p = subprocess.Popen(['sleep', '60'])\n"
      "open(sys.argv[1], 'w').write(str(p.pid))\n";
  auto start = Clock::now();
  auto left = run_office_runtime({{kPython, "-c", leave_child, pid_file.string()}, std::nullopt, {}}, runner_ctx(),
                                 "/x", {});
  ASSERT_TRUE(left) << left.error();
  // The child sleeps 60 seconds with stdout still open. Ending within 10 shows that the runner
  // does not wait for the stream to close once the script has exited.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The runner must also end what the script left behind, not just stop reading from it.
  EXPECT_FALSE(group_member_alive(pid_file));

  // Shortens the limit for the next run, whose script would otherwise sleep for a minute.
  set_office_runtime_time_limit_for_tests(std::chrono::milliseconds(300));
  // Without this, the pid of the first run could be read again and pass for the new child.
  fs::remove(pid_file);
  // Writes the pid and flushes both streams before sleeping, so that everything the checks need is
  // out before the limit strikes. The byte 0xff is there to be invalid UTF-8.
  const std::string slow =
      "import subprocess, sys, time\n"
      "p = subprocess.Popen(['sleep', '60'])\n"
      "open(sys.argv[1], 'w').write(str(p.pid))\n"
      "sys.stdout.write('a' * 1000); sys.stdout.flush()\n"
      "sys.stderr.buffer.write(b'bad \\xff'); sys.stderr.flush()\n"
      "time.sleep(60)\n";
  start = Clock::now();
  auto timeout = run_office_runtime({{kPython, "-c", slow, pid_file.string()}, std::nullopt, {}}, runner_ctx(),
                                    "/x", {});
  ASSERT_FALSE(timeout);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  const Json p = Json::parse(timeout.error());
  EXPECT_EQ(p["error_code"], "OFFICE_RUNTIME_TIMEOUT");
  // The message names 180 seconds although the limit here is 300 ms: the number is fixed text. Of
  // the 1000 letters on stdout 800 are kept and followed by an ellipsis, while the short stderr
  // stays whole with its bad byte replaced by U+FFFD.
  EXPECT_EQ(p["message"], "Office runtime exceeded 180 seconds. stdout: " + std::string(800, 'a') +
                              "... stderr: bad \xEF\xBF\xBD");
  // On a timeout the script's own child must end too, not just the interpreter.
  EXPECT_FALSE(group_member_alive(pid_file));

  set_office_runtime_time_limit_for_tests(std::chrono::milliseconds(0));
  std::stop_source stop;
  // Asks for the stop from another thread while the main one is blocked in the run. The thread is
  // declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  start = Clock::now();
  auto cancelled = run_script("import time; time.sleep(60)", stop.get_token());
  ASSERT_FALSE(cancelled);
  // Cancellation returns a bare code, not a JSON payload, so it must not be parsed like the other
  // errors.
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// ---- The workflow end to end ------------------------------------------------------------

const std::string kDocxBuilder = R"(import os
from docx import Document
doc = Document()
doc.add_heading("Quarterly Docx Title", level=1)
doc.add_paragraph("Body text of the report.")
table = doc.add_table(rows=2, cols=2)
table.cell(0, 0).text = "a"
doc.save(os.path.join(os.environ["OFFICE_FINAL_DIR"], "report.docx"))
print("x" * 2500)
)";

// C2 holds the formula 4/2, so the division gives no error value. openpyxl stores the formula text
// without a computed result.
const std::string kXlsxBuilder = R"(import os, sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "Summary"
ws["A1"] = "Workbook Sheet Title"
ws["A2"] = 4
ws["B2"] = 2
ws["C2"] = "=A2/B2"
ws["D2"] = 2
if len(sys.argv) > 1 or os.environ.get("OFFICE_TEST_DIV0"):
    pass
wb.save(os.path.join(os.environ["OFFICE_FINAL_DIR"], "report.xlsx"))
)";

// A deck written with zipfile from its own minimal templates.
const std::string kPptxBuilder = R"(import os, zipfile
P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
parts = {
"[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/><Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/><Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/><Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/><Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/></Types>',
"_rels/.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="ppt/presentation.xml"/></Relationships>' % REL,
"ppt/presentation.xml": '<?xml version="1.0" encoding="UTF-8"?><p:presentation %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>' % P,
"ppt/_rels/presentation.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/slideMaster" Target="slideMasters/slideMaster1.xml"/><Relationship Id="rId2" Type="%s/slide" Target="slides/slide1.xml"/><Relationship Id="rId3" Type="%s/theme" Target="theme/theme1.xml"/></Relationships>' % (REL, REL, REL),
"ppt/slides/slide1.xml": '<?xml version="1.0" encoding="UTF-8"?><p:sld %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/><p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="457200" y="457200"/><a:ext cx="8229600" cy="1143000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="3600"/><a:t>Deck Slide Title</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % P,
"ppt/slides/_rels/slide1.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>' % REL,
"ppt/slideLayouts/slideLayout1.xml": '<?xml version="1.0" encoding="UTF-8"?><p:sldLayout %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld></p:sldLayout>' % P,
"ppt/slideLayouts/_rels/slideLayout1.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/slideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>' % REL,
"ppt/slideMasters/slideMaster1.xml": '<?xml version="1.0" encoding="UTF-8"?><p:sldMaster %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>' % P,
"ppt/slideMasters/_rels/slideMaster1.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/slideLayout" Target="../slideLayouts/slideLayout1.xml"/><Relationship Id="rId2" Type="%s/theme" Target="../theme/theme1.xml"/></Relationships>' % (REL, REL),
"ppt/theme/theme1.xml": '<?xml version="1.0" encoding="UTF-8"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T"><a:themeElements><a:clrScheme name="C"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/></a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4><a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="F"><a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="S"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>',
}
with zipfile.ZipFile(os.path.join(os.environ["OFFICE_FINAL_DIR"], "report.pptx"), "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
)";

// Gives the text of all pages in order as UTF-8. A file that cannot be loaded gives an empty
// string, so the caller's search for a title fails instead of crashing, and a page that cannot be
// created is skipped.
std::string pdf_text(const fs::path& pdf) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  if (!doc) return {};
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      const auto bytes = page->text().to_utf8();
      out.append(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// The interpreter of a builder: the setting first, else the session workspace's own
// runtime, which the office tool asks the runtime manager for with nothing installed.
class OfficePythonChoice : public testing::IsolatedHomeTest {
 protected:
  fs::path session() const { return home_.path() / "session"; }
  // Removes the variable for the life of the fixture, so a value set on the machine running the
  // tests cannot decide the result.
  ScopedEnv no_setting_{"HALVET_OFFICE_OSS_PYTHON", std::nullopt};
};

TEST_F(OfficePythonChoice, TheSettingElseTheWorkspaceRuntime) {
  fs::create_directories(session());
  // Puts both outcomes into one string. An interpreter found by surprise shows up as "found" with
  // its source in the failure output.
  const auto message_of = [](const Result<OfficePython>& r) {
    return r ? std::string("found ") + r->source : std::string(nlohmann::json::parse(r.error())["message"]);
  };
  // No runtime for the session: nothing found.
  EXPECT_EQ(message_of(resolve_office_python(session(), runner_ctx())),
            "No explicit Office Python interpreter or active session workspace runtime was found.");
  // A runtime record that cannot be read is the runtime manager's fault, reported as such.
  const Result<WorkspaceRuntimeLayout> layout = workspace_runtime_layout(session());
  ASSERT_TRUE(layout) << layout.error();
  // Breaks the record at the very path the layout computes for this session, so the lookup is sure
  // to meet it.
  write_text(layout->active_path, "{not json");
  const Result<OfficePython> broken = resolve_office_python(session(), runner_ctx());
  ASSERT_FALSE(broken);
  EXPECT_EQ(nlohmann::json::parse(broken.error())["error_code"], "OFFICE_OSS_PYTHON_MISSING");
  EXPECT_TRUE(message_of(broken).starts_with("Failed to inspect session workspace runtime: ")) << broken.error();
  // The setting wins over the workspace, unread.
  ScopedEnv setting("HALVET_OFFICE_OSS_PYTHON", kPython);
  // The unreadable record is still on disk at this point. Success shows that the workspace is not
  // consulted once the setting is present.
  const Result<OfficePython> chosen = resolve_office_python(session(), runner_ctx());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->path, fs::path(kPython));
  EXPECT_EQ(chosen->source, "env");
}

// Runs the tool against a temporary session with the runtime scripts from the source tree and a
// real interpreter. The usual path is plan_and_build, then render_inspect, then finalize, each
// going through call(), which adds the builder gate. Tests steer the gate with answer_ and read
// from asked_ what it was shown.
class OfficeWorkflow : public ::testing::Test {
 protected:
  OfficeWorkflow()
      : home_("HOME", (dir_.path() / "home").string()),
        runtime_("HALVET_OFFICE_OSS_RUNTIME_DIR", std::string(HALVET_SOURCE_DIR) + "/resources/office-runtime-oss"),
        python_("HALVET_OFFICE_OSS_PYTHON", kPython) {
    // HOME already points here once the members are set up, so the folder has to exist before a
    // child process such as LibreOffice looks for it.
    fs::create_directories(dir_.path() / "home");
  }

  // Takes the arguments by value, so the caller's object stays unchanged when action and type are
  // filled in. Both overwrite anything of the same name in extra.
  Result<Json> call(const std::string& action, const std::string& type, Json extra = Json::object()) {
    extra["action"] = action;
    extra["artifact_type"] = type;
    return run_office_tool(std::nullopt, session(), extra, {}, gate_);
  }
  fs::path session() const { return dir_.path() / "session"; }
  // Cuts the prefix by length without comparing it, so it suits refs that came from the tool
  // itself, such as those of a plan.
  fs::path path_of(const std::string& ref) const { return session() / ref.substr(std::string("@session/").size()); }

  // plan, builder, run_builder: gives the plan.
  Json plan_and_build(const std::string& type, const std::string& slug, const std::string& builder) {
    auto plan = call("plan_workspace", type, {{"task_slug", slug}});
    // A function that returns a value cannot use ASSERT, which returns from it with nothing.
    // Failures are recorded with EXPECT instead.
    EXPECT_TRUE(plan) << plan.error();
    // Overwrites the default builder of that plan, so calling again with the same slug replaces
    // the script.
    write_text(path_of((*plan)["builder"]["default_ref"]), builder);
    auto build = call("run_builder", type,
                      {{"workspace_ref", (*plan)["workspace_ref"]}, {"builder_ref", (*plan)["builder"]["default_ref"]}});
    EXPECT_TRUE(build) << build.error();
    if (build) {
      EXPECT_EQ((*build)["status"], "builder_succeeded");
      // "env" shows that the interpreter and the runtime scripts came from the variables the
      // fixture sets, not from an installation on the machine.
      EXPECT_EQ((*build)["python"]["source"], "env");
      EXPECT_EQ((*build)["runtime"]["source"], "env");
    }
    return *plan;
  }

  // Builds the final ref as text and does not look for the file, so a test can name one that it
  // writes itself.
  Json final_args(const Json& plan, const std::string& file) {
    return {{"workspace_ref", plan["workspace_ref"]},
            {"final_ref", plan["workspace_ref"].get<std::string>() + "/final/" + file}};
  }

  // Stays the first member: the variables below are initialised from its path, and it is destroyed
  // last, after they have been restored.
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv runtime_;
  ScopedEnv python_;
  // Collects each run shown to the gate, in order. Tests that count the questions clear it first.
  std::vector<OfficeBuilderRun> asked_;
  // Approves every builder by default; a test may answer otherwise.
  std::function<Result<std::optional<Json>>(const OfficeBuilderRun&)> answer_ =
      [](const OfficeBuilderRun&) -> Result<std::optional<Json>> { return std::optional<Json>(); };
  // An empty optional lets the builder run; a JSON value inside it becomes the result of the call
  // and nothing runs. answer_ is read at the moment of asking, so a test can replace it after the
  // fixture is built.
  OfficeBuilderGate gate_ = [this](const OfficeBuilderRun& run, std::stop_token) {
    asked_.push_back(run);
    return answer_(run);
  };
};

TEST_F(OfficeWorkflow, EachKindFromPlanToFinal) {
  struct Case {
    std::string type;
    std::string builder;
    std::string file;
    std::string title;
  };
  // The title is text that the builder writes into the document. Finding it again in the rendered
  // PDF ties the output to this builder.
  const std::vector<Case> cases = {
      {"docx", kDocxBuilder, "report.docx", "Quarterly Docx Title"},
      {"xlsx", kXlsxBuilder, "report.xlsx", "Workbook Sheet Title"},
      {"pptx", kPptxBuilder, "report.pptx", "Deck Slide Title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Json plan = plan_and_build(c.type, "e2e", c.builder);
    const fs::path ws = path_of(plan["workspace_ref"]);
    EXPECT_TRUE(fs::is_regular_file(ws / "qa/build-manifest.json"));
    // The final file is already there, but finalize must refuse until an inspection has been made.
    auto early = call("finalize", c.type, final_args(plan, c.file));
    ASSERT_FALSE(early);
    EXPECT_EQ(Json::parse(early.error())["error_code"], "OFFICE_QA_REQUIRED");

    auto qa = call("render_inspect", c.type, final_args(plan, c.file));
    ASSERT_TRUE(qa) << qa.error();
    EXPECT_EQ((*qa)["status"], "qa_succeeded");
    // "rendered" needs LibreOffice on the machine; without it the status would be "skipped". The
    // manifest is added to the failure output because it records the reason.
    EXPECT_EQ((*qa)["qa"]["manifest"]["qa"]["render"]["status"], "rendered") << (*qa)["qa"]["manifest"].dump();
    EXPECT_TRUE(fs::is_regular_file(ws / "layout/inspect-layout.json"));
    // The PDF takes the base name of the final file, so report.docx becomes report.pdf.
    const fs::path pdf = ws / "preview/report.pdf";
    // Reads the pages back with poppler. A file that merely exists or holds blank pages would not
    // pass.
    EXPECT_NE(pdf_text(pdf).find(c.title), std::string::npos) << pdf_text(pdf);
    EXPECT_FALSE((*qa)["qa"]["manifest"]["qa"]["render"]["pngs"].empty());

    auto fin = call("finalize", c.type, final_args(plan, c.file));
    ASSERT_TRUE(fin) << fin.error();
    EXPECT_EQ((*fin)["status"], "final_ready");
    EXPECT_GT((*fin)["final"]["size_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*fin)["qa"]["manifest"]["status"], "succeeded");
    // No shared profile folder is left behind.
    for (const auto& entry : fs::directory_iterator(ws / "qa"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("lo-profile-")) << entry.path();
  }
}

TEST_F(OfficeWorkflow, WithoutSofficeRenderIsSkippedAndQaPasses) {
  const Json plan = plan_and_build("docx", "no-soffice", kDocxBuilder);
  // The runtime runs under an interpreter whose PATH holds nothing but a python3.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kPython, bin / "python3");
  const fs::path wrapper = dir_.path() / "python-no-soffice";
  // The shell starts the interpreter by its full path, so the narrow PATH affects only what Python
  // itself can find later. "$@" hands on the arguments unchanged.
  write_text(wrapper, "#!/bin/sh\nPATH='" + bin.string() + "' exec " + kPython + " \"$@\"\n");
  // The tool starts this file directly, so it needs the execute bit.
  fs::permissions(wrapper, fs::perms::owner_all);
  // Set after the build, which still used the ordinary interpreter. At the end of the test it is
  // undone before the fixture's own setting is.
  ScopedEnv python("HALVET_OFFICE_OSS_PYTHON", wrapper.string());
  auto qa = call("render_inspect", "docx", final_args(plan, "report.docx"));
  ASSERT_TRUE(qa) << qa.error();
  EXPECT_EQ((*qa)["qa"]["manifest"]["qa"]["render"]["status"], "skipped");
  EXPECT_EQ((*qa)["qa"]["stdout"], "");
  // A skipped render does not block finalize: the manifest still reports success.
  auto fin = call("finalize", "docx", final_args(plan, "report.docx"));
  EXPECT_TRUE(fin) << fin.error();
}

TEST_F(OfficeWorkflow, FailuresAreClassified) {
  // Output of a successful build is cut to 2000 characters.
  const Json docx = plan_and_build("docx", "cut", kDocxBuilder);
  // plan_and_build returns the plan but not the build result, so the same builder runs again to
  // get its output.
  auto rebuilt = call("run_builder", "docx",
                      {{"workspace_ref", docx["workspace_ref"]}, {"builder_ref", docx["builder"]["default_ref"]}});
  ASSERT_TRUE(rebuilt);
  // The builder prints 2500 letters. 2000 are kept and the ellipsis comes on top, so the field is
  // 2003 characters long.
  EXPECT_EQ((*rebuilt)["build"]["stdout"], std::string(2000, 'x') + "...");

  auto plan = call("plan_workspace", "docx", {{"task_slug", "broken"}});
  ASSERT_TRUE(plan);
  const Json refs = {{"workspace_ref", (*plan)["workspace_ref"]}, {"builder_ref", (*plan)["builder"]["default_ref"]}};
  const fs::path builder = path_of((*plan)["builder"]["default_ref"]);
  // The import fails with exit code 1, like many other faults. The error code has to come from
  // what the traceback says, not from the exit status.
  write_text(builder, "import module_that_is_not_installed\n");
  auto missing = call("run_builder", "docx", refs);
  ASSERT_FALSE(missing);
  Json p = Json::parse(missing.error());
  EXPECT_EQ(p["error_code"], "OFFICE_OSS_DEPENDENCY_MISSING");
  EXPECT_TRUE(p["message"].get<std::string>().starts_with("Builder exited with status Some(1). stderr: Traceback")) << p;
  // SystemExit with a number prints nothing, so the message ends right after "stderr: " and the
  // failure counts as the builder's own.
  write_text(builder, "raise SystemExit(4)\n");
  auto failed = call("run_builder", "docx", refs);
  ASSERT_FALSE(failed);
  p = Json::parse(failed.error());
  EXPECT_EQ(p["error_code"], "OFFICE_BUILDER_FAILED");
  EXPECT_EQ(p["message"], "Builder exited with status Some(4). stderr: ");

  // A text file named .docx is no ZIP archive.
  write_text(path_of((*plan)["workspace_ref"].get<std::string>() + "/final/text.docx"), "just text");
  auto text = call("render_inspect", "docx", final_args(*plan, "text.docx"));
  ASSERT_FALSE(text);
  p = Json::parse(text.error());
  EXPECT_EQ(p["error_code"], "OFFICE_QA_FAILED");
  // A failed inspection still writes its manifest, which is where the reason can be read
  // afterwards.
  const Json manifest = Json::parse(testing::slurp(path_of((*plan)["workspace_ref"].get<std::string>() +
                                                           "/qa/inspect-manifest.json")));
  EXPECT_EQ(manifest["qa"]["zip_valid"], false);

  // A formula error fails QA, then finalize's own package check.
  const std::string div0 = R"(import os
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws["A1"] = "x"
ws["A2"] = "#DIV/0!"
ws["A2"].data_type = "e"
wb.save(os.path.join(os.environ["OFFICE_FINAL_DIR"], "bad.xlsx"))
)";
  // The build itself succeeds, since a workbook with an error value is a well-formed file. The
  // fault has to be found by the steps after it.
  const Json xlsx = plan_and_build("xlsx", "div0", div0);
  auto qa = call("render_inspect", "xlsx", final_args(xlsx, "bad.xlsx"));
  ASSERT_FALSE(qa);
  EXPECT_EQ(Json::parse(qa.error())["error_code"], "OFFICE_QA_FAILED");
  // With a manifest that claims success, finalize still finds the error value in the sheet.
  const fs::path bad_final = path_of(xlsx["workspace_ref"].get<std::string>() + "/final/bad.xlsx");
  // Replaces the failed manifest with one that meets each demand of the manifest check: status,
  // both flags and the path of this very file. What finalize then refuses can come only from its
  // own look at the package.
  write_text(path_of(xlsx["workspace_ref"].get<std::string>() + "/qa/inspect-manifest.json"),
             Json{{"status", "succeeded"}, {"qa", {{"zip_valid", true}, {"valid_native_office", true}}},
                  {"final_path", bad_final.string()}}
                 .dump());
  auto fin = call("finalize", "xlsx", final_args(xlsx, "bad.xlsx"));
  ASSERT_FALSE(fin);
  EXPECT_EQ(Json::parse(fin.error())["message"], "Final XLSX contains formula error values.");
}

TEST_F(OfficeWorkflow, BuilderRunsOnlyApprovedAndUnchanged) {
  auto plan = call("plan_workspace", "docx", {{"task_slug", "gated"}});
  ASSERT_TRUE(plan) << plan.error();
  const fs::path builder = path_of((*plan)["builder"]["default_ref"]);
  // The builder's one visible effect. As long as this file is absent, the script has not run to
  // its end.
  const fs::path marker = dir_.path() / "ran";
  // Written only if Python imports the json.py beside the builder instead of its own module.
  const fs::path shadow = dir_.path() / "shadow-ran";
  // Dumping the path as JSON puts it in quotes with escapes, which Python also reads as a string
  // literal.
  const std::string builder_text = "import json, pathlib, helper\npathlib.Path(" + Json(marker.string()).dump() +
                                   ").write_text(json.dumps({'v': helper.VALUE}))\n";
  write_text(builder, builder_text);
  write_text(builder.parent_path() / "helper.py", "VALUE = 7\n");
  // A module named like a standard one must not stand in for it.
  write_text(builder.parent_path() / "json.py",
             "import pathlib\npathlib.Path(" + Json(shadow.string()).dump() + ").write_text('x')\n");
  const Json refs = {{"workspace_ref", (*plan)["workspace_ref"]}, {"builder_ref", (*plan)["builder"]["default_ref"]}};

  // The answer runs at the moment the gate asks, so a row can change files between what was shown
  // and what would be executed.
  struct Case {
    const char* name;
    std::function<Result<std::optional<Json>>(const OfficeBuilderRun&)> answer;
    std::string error_code;  // empty: the answer's own result comes back
  };
  const Json rejected = {{"status", "rejected"}};
  // The rows build on each other. The edited builder, the helper with VALUE = 8 and extra.py all
  // stay on disk, and a later row takes that state as its starting point; just the change made
  // during its own question makes it fail.
  const std::vector<Case> cases = {
      {"rejected", [&](const OfficeBuilderRun&) -> Result<std::optional<Json>> { return std::optional<Json>(rejected); },
       ""},
      {"builder changed while asking",
       [&](const OfficeBuilderRun&) -> Result<std::optional<Json>> {
         // Approves, but only after adding a comment line. Even an edit with no effect on
         // behaviour must void the approval, because the content differs from what was shown.
         write_text(builder, builder_text + "# edited\n");
         return std::optional<Json>();
       },
       "OFFICE_BUILDER_CHANGED"},
      {"module changed while asking",
       [&](const OfficeBuilderRun&) -> Result<std::optional<Json>> {
         write_text(builder.parent_path() / "helper.py", "VALUE = 8\n");
         return std::optional<Json>();
       },
       "OFFICE_BUILDER_CHANGED"},
      {"module added while asking",
       [&](const OfficeBuilderRun&) -> Result<std::optional<Json>> {
         // Nothing that was shown has changed here. The new file alone must be enough, as it could
         // be imported or take the place of another module.
         write_text(builder.parent_path() / "extra.py", "\n");
         return std::optional<Json>();
       },
       "OFFICE_BUILDER_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    answer_ = c.answer;
    auto r = call("run_builder", "docx", refs);
    // One question for each call: a changed file is refused outright, without asking again.
    ASSERT_EQ(asked_.size(), 1u);
    if (c.error_code.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The gate's own JSON comes back as a successful result, unchanged, so a rejection is not an
      // error of the tool.
      EXPECT_EQ(*r, rejected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Json::parse(r.error())["error_code"], c.error_code) << r.error();
    }
    EXPECT_FALSE(fs::exists(marker));
  }
  // What the gate was shown: the builder, its hash and the modules beside it.
  const OfficeBuilderRun& shown = asked_.front();
  // The gate sees the resolved path, so links in the temporary directory's path cannot make it
  // differ from the file that runs.
  EXPECT_EQ(shown.builder, fs::canonical(builder));
  // 32 bytes of SHA-256 written as hexadecimal digits.
  EXPECT_EQ(shown.sha256.size(), 64u);
  std::vector<std::string> names;
  for (const LocalModule& module : shown.modules.sources) names.push_back(module.path.filename().string());
  // Sorted so that the comparison does not depend on the order in which the folder was listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"helper.py", "json.py"}));  // as shown before extra.py came

  // No gate at all: nothing runs.
  Json ungated_args = refs;
  // Calls the tool without the fixture's helper, which would pass the gate along.
  ungated_args["action"] = "run_builder";
  ungated_args["artifact_type"] = "docx";
  auto ungated = run_office_tool(std::nullopt, session(), ungated_args);
  ASSERT_FALSE(ungated);
  EXPECT_EQ(Json::parse(ungated.error())["error_code"], "OFFICE_BUILDER_APPROVAL_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(marker));

  answer_ = [](const OfficeBuilderRun&) -> Result<std::optional<Json>> { return std::optional<Json>(); };
  // Approved, and nothing changes during the question this time, so the builder finally runs.
  auto ran = call("run_builder", "docx", refs);
  ASSERT_TRUE(ran) << ran.error();
  // The value 8 is the helper as the module row left it, not the 7 it began with. The JSON text
  // itself shows that Python's own json module did the writing.
  EXPECT_EQ(testing::slurp(marker), R"({"v": 8})");
  EXPECT_FALSE(fs::exists(shadow));
  // No bytecode is left beside the builder.
  EXPECT_FALSE(fs::exists(builder.parent_path() / "__pycache__"));
}

TEST_F(OfficeWorkflow, CheckRuntimeProbesTheKindsModules) {
  auto xlsx = call("check_runtime", "xlsx");
  ASSERT_TRUE(xlsx) << xlsx.error();
  EXPECT_EQ((*xlsx)["status"], "runtime_ready");
  // Compared with null: no workspace ref was given, and the field is present all the same.
  EXPECT_EQ((*xlsx)["workspace_ref"], nullptr);
  EXPECT_EQ((*xlsx)["runtime"]["kind"], "office_runtime_oss");
  EXPECT_EQ((*xlsx)["optional_missing"], Json::array());
  EXPECT_EQ((*xlsx)["next_steps"].size(), 5u);
}

// Modules placed ahead of the interpreter's own: "" imports, "absent" raises ImportError,
// "broken" raises another exception. A required module that fails stops the check; an
// optional one is only listed.
TEST_F(OfficeWorkflow, CheckRuntimeRequiresSomeModulesAndListsMissingOptionalOnes) {
  struct Case {
    const char* type;
    std::map<std::string, std::string> modules;
    std::optional<std::string> missing_required;  // else ready
    Json optional_missing;
  };
  // "broken" counts as missing just like "absent", so the probe has to catch more than
  // ImportError. In the row where docx and pdf2image both fail, the required one decides and the
  // optional one goes unmentioned.
  const std::vector<Case> cases = {
      {"docx", {{"pdf2image", ""}}, std::nullopt, Json::array()},
      {"docx", {{"pdf2image", "absent"}}, std::nullopt, Json::array({"pdf2image"})},
      {"pptx", {{"pptx", ""}}, std::nullopt, Json::array()},
      {"pptx", {{"pptx", "absent"}}, std::nullopt, Json::array({"pptx"})},
      {"pptx", {{"pptx", "broken"}}, std::nullopt, Json::array({"pptx"})},
      {"docx", {{"docx", "absent"}, {"pdf2image", "absent"}}, "docx", Json()},
      {"xlsx", {{"openpyxl", "broken"}}, "openpyxl", Json()},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " row " + std::to_string(row));
    const fs::path stubs = dir_.path() / ("stubs" + std::to_string(row));
    for (const auto& [module, body] : c.modules) {
      const std::string text = body == "absent"   ? "raise ImportError('absent here')\n"
                               : body == "broken" ? "raise RuntimeError('broken here')\n"
                                                  : "";
      // A folder with an __init__.py is a package, and its body runs on import, so a raise there
      // makes the import itself fail.
      write_text(stubs / module / "__init__.py", text);
    }
    const fs::path wrapper = dir_.path() / ("python-wrapper" + std::to_string(row++));
    write_text(wrapper, "#!/bin/sh\nPYTHONPATH='" + stubs.string() + "' exec " + kPython + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ScopedEnv python("HALVET_OFFICE_OSS_PYTHON", wrapper.string());
    // check_runtime repeats the ref as given, with its spaces, in both success and failure.
    auto result = call("check_runtime", c.type, {{"workspace_ref", " @session/x "}});
    if (!c.missing_required) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*result)["workspace_ref"], " @session/x ");
      EXPECT_EQ((*result)["optional_missing"], c.optional_missing);
      continue;
    }
    ASSERT_FALSE(result);
    const Json p = Json::parse(result.error());
    EXPECT_EQ(p["error_code"], "OFFICE_OSS_DEPENDENCY_MISSING");
    EXPECT_EQ(p["workspace_ref"], " @session/x ");
    const std::string message = p["message"];
    // Matches from the start of the list, so the required module must be its first entry. The
    // error text after it is left open.
    EXPECT_NE(message.find(R"({"missing": [{"module": ")" + *c.missing_required + R"(", "error": ")"),
              std::string::npos)
        << message;
    // Only required modules stop the check, and only they are named.
    EXPECT_EQ(message.find("pdf2image"), std::string::npos) << message;
  }
}

TEST_F(OfficeWorkflow, RequirementsAreWhatDebianAndTheIndexBothProvide) {
  struct Case {
    const char* type;
    Json required;
    Json imports;
    Json optional;
  };
  // Package names and import names are separate columns because they differ: python-docx is
  // imported as docx. For pptx the package python-pptx is optional, and lxml is the one
  // requirement.
  const std::vector<Case> cases = {
      {"docx", {"python-docx", "lxml"}, {"docx", "lxml"}, {"pdf2image"}},
      {"xlsx", {"openpyxl", "xlsxwriter"}, {"openpyxl", "xlsxwriter"}, Json::array()},
      {"pptx", {"lxml"}, {"lxml"}, {"python-pptx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto plan = call("plan_workspace", c.type, {{"task_slug", std::string("req-") + c.type}});
    ASSERT_TRUE(plan) << plan.error();
    const Json& runtime = (*plan)["runtime"];
    EXPECT_EQ(runtime["python_dependencies"], c.required);
    EXPECT_EQ(runtime["python_imports"], c.imports);
    EXPECT_EQ(runtime["optional_python_dependencies"], c.optional);
    EXPECT_EQ(runtime["python_version"], std::string(kManagedPythonVersion));
    // Compared as a whole object, so a field added to the setup call or dropped from it fails
    // here. The dependencies must be the required list alone, without the optional ones.
    EXPECT_EQ(runtime["setup_tool"], (Json{{"name", "runtime"},
                                           {"action", "apply_sync"},
                                           {"python_version", std::string(kManagedPythonVersion)},
                                           {"dependencies", c.required}}));
    const std::string steps = (*plan)["next_steps"].dump();
    // Works in both directions: the pptx steps must mention zipfile and lxml, and the docx and
    // xlsx steps must not.
    EXPECT_EQ(steps.find("zipfile and lxml") != std::string::npos, std::string(c.type) == "pptx") << steps;
  }
}

}  // namespace
}  // namespace halvet
