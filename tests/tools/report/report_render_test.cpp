// The report tool's render actions: the page a template gives, the escapes, the file in the
// session's reports folder, and the targets it refuses or replaces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "infra/markdown.h"
#include "infra/source_tree.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "tools/approval/tool_mutation.h"
#include "tools/report/report_tool.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono;

// Each test gets its own home folder, one live session and a two-line template, then drives the
// tool through run(). The session table decides where a report lands, while the text on a card
// comes from the chats that store_chat() puts on disk, so a session can have a card without being
// in the table.
class ReportRenderTest : public testing::IsolatedHomeTest {
 protected:
  ReportRenderTest() {
    folder_ = home_.path() / "work" / "s1";
    fs::create_directories(folder_);
    table_.sessions.emplace("s1", build_live_session_runtime("s1", "s1", folder_, "S1"));
    ApprovalHooks hooks;
    // The tool learns the session from the request id through this hook. r1 leads to the live
    // session, r2 to an id the table does not hold, and other requests to an empty optional inside
    // a successful Result. The refusal rows rely on the last two giving different errors.
    hooks.running_request_session = [](ChatManager*, std::string_view request) -> Result<std::optional<std::string>> {
      if (request == "r1") return std::optional<std::string>("s1");
      if (request == "r2") return std::optional<std::string>("s2");
      return std::optional<std::string>();
    };
    set_approval_hooks(std::move(hooks));
    fs::create_directories(resources_);
    // SESSION_COUNT stands twice so that a render replacing just the first occurrence would fail
    // the page comparison.
    write(resources_ / "report-template.html",
          "<h1>{{REPORT_LABEL}}</h1><p>{{GENERATED_AT}} {{SESSION_COUNT}} {{SESSION_COUNT}}</p>\n{{CARDS_HTML}}\n");
  }
  ~ReportRenderTest() override {
    // The hooks are set by a free function and not through the tool's context, so they are emptied
    // here; otherwise they would stay in force for tests that run later.
    set_approval_hooks({});
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test reads it back. Binary mode keeps line ends as given. The parent folder must exist, since
  // ofstream creates none.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void store_chat(const std::string& id, const std::string& assistant_text) {
    StoredChatSession chat;
    chat.id = id;
    chat.title = id;
    chat.created_at = 1;
    chat.updated_at = 1;
    chat.messages = {{{"role", "assistant"}, {"content", assistant_text}}};
    const fs::path dir = sessions_dir().value() / id;
    fs::create_directories(dir);
    // ASSERT_TRUE returns from this helper alone: a failed write is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(write_stored_chat_session(dir / kStoredChatFileName, chat));
  }
  // The context holds plain pointers to table_ and call_, so both are fixture members that outlive
  // the call. call_ is filled anew on each run, and the default request is the one that resolves
  // to the live session.
  Result<json> run(json arguments, std::string request = "r1", std::optional<std::string> language = "en") {
    call_.id = "call-1";
    call_.name = "report";
    call_.arguments = std::move(arguments);
    ReportToolContext context;
    context.sessions = &table_;
    context.request_id = std::move(request);
    context.tool_call = &call_;
    context.language = std::move(language);
    context.resource_dir = resources_;
    return run_report_tool(context);
  }
  // The expected cards show times worked out from created_at_ms. The display text has a value
  // found on none of them, so a card that used it would fail the comparison.
  static json entry(std::string id, std::string title, std::uint64_t ms) {
    return json{{"id", std::move(id)}, {"title", std::move(title)}, {"created_at_ms", ms},
                {"created_at_display", "ignored"}};
  }
  fs::path reports() const { return folder_ / "reports"; }

  // 09:30:05 local on 14 March 2025, one hour east of UTC.
  ScopedTimeZone zone_{"CET-1"};
  // File name stamps and the GENERATED_AT text come from this clock: 08:30:05 UTC is 09:30:05 in
  // CET-1, where the POSIX sign counts hours west of UTC as positive. Time stands still, so two
  // renders of one report type in a test share a file name.
  ScopedFakeClock clock_{SystemTime(sys_days(year(2025) / 3 / 14)) + 8h + 30min + 5s};
  fs::path folder_;
  fs::path resources_ = home_.path() / "resources";
  SessionTable table_;
  LlmToolCall call_;
};

TEST_F(ReportRenderTest, FastReportFillsTheTemplateWithOneCardPerSession) {
  // Just md gets a stored chat. The other session in the spec has none, and its card is still
  // written, with an empty summary.
  store_chat("md", "Hello **world**");
  // In the label, the ampersand, angle brackets and double quote come out as entities, while the
  // apostrophe stays as it is. The placeholder inside it ends up filled with the time, so the
  // label has to go in before GENERATED_AT is replaced.
  const json spec = {{"report_type", "weekly"},
                     {"report_label", "R&D <Q1>\" it's {{GENERATED_AT}}"},
                     {"mode", "fast"},
                     {"sessions", {entry("md", "A & B", 0), entry("missing", "<Gone>", 3'600'000)}}};
  auto result = run(json{{"action", "render_fast"}, {"spec", spec}});
  ASSERT_TRUE(result) << result.error();
  const std::string name = "report_weekly_20250314_093005.html";
  // The tool reports the resolved path, which can differ from the fixture's if the home folder is
  // reached through a link. canonical() needs an existing folder, so this must come after the
  // render.
  const fs::path file = fs::canonical(reports()) / name;
  EXPECT_EQ(*result, (json{{"status", "done"},
                           {"path", "@session/reports/" + name},
                           {"output_paths", {file.string()}},
                           {"reply", "Report generated ✅\n\n**File path:** `@session/reports/" + name + "`"}}));
  // Creation times of 0 and 3,600,000 ms show as 01:00 and 02:00 in the one-hour zone. One line
  // break joins the cards and none follows the last; the final one is the template's own, which is
  // why an empty list leaves two line breaks in a row.
  const std::string expected =
      "<h1>R&amp;D &lt;Q1&gt;&quot; it's 2025-03-14 09:30</h1><p>2025-03-14 09:30 2 2</p>\n"
      "<section class=\"session-card\">\n"
      "  <div class=\"card-header\">\n"
      "    <h2 class=\"card-title\">A &amp; B</h2>\n"
      "    <time class=\"card-time\">1970-01-01 01:00</time>\n"
      "  </div>\n"
      "  <div class=\"summary\"><p>Hello <strong>world</strong></p>\n</div>\n"
      "</section>\n"
      "<section class=\"session-card\">\n"
      "  <div class=\"card-header\">\n"
      "    <h2 class=\"card-title\">&lt;Gone&gt;</h2>\n"
      "    <time class=\"card-time\">1970-01-01 02:00</time>\n"
      "  </div>\n"
      "  <div class=\"summary\"></div>\n"
      "</section>\n";
  EXPECT_EQ(testing::slurp(file), expected);

  // The mode is not read: an "ai" spec renders the same page; an empty list still writes one.
  json ai = spec;
  ai["mode"] = "ai";
  ASSERT_TRUE(run(json{{"action", "render_fast"}, {"spec", ai}}));
  EXPECT_EQ(testing::slurp(file), expected);
  json none = spec;
  none["sessions"] = json::array();
  none["report_label"] = "Empty";
  ASSERT_TRUE(run(json{{"action", "render_fast"}, {"spec", none}}, "r1", "zh"));
  EXPECT_EQ(testing::slurp(file), "<h1>Empty</h1><p>2025-03-14 09:30 0 0</p>\n\n");
}

TEST_F(ReportRenderTest, MarkdownKeepsTablesStrikethroughTaskListsAndRawHtml) {
  // The renderer is called directly and checked by fragments, so white space between blocks may
  // change without failing the test. The fence's word cpp becomes the class language-cpp, and raw
  // HTML passes through unchanged.
  const std::string html = render_markdown_html(
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] open\n\n<span class=\"x\">raw</span>\n\n"
      "```cpp\nint x;\n```\n");
  for (const char* part : {"<table>", "<td>1</td>", "<del>gone</del>", "checked=\"\" disabled=\"\"",
                           "<span class=\"x\">raw</span>", "<code class=\"language-cpp\">int x;\n</code>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }
}

TEST_F(ReportRenderTest, RenderHtmlStoresThePageAndRefusesBadTargets) {
  const std::string page = "  <html><body>mine</body></html>\n";
  // No report_type is given, so the type falls back to "report" and the name starts with
  // report_report_. The language changes the reply, while the stored page keeps its leading blanks
  // and final line break.
  auto stored = run(json{{"action", "render_html"}, {"html", page}}, "r1", "ja");
  ASSERT_TRUE(stored) << stored.error();
  const std::string name = "report_report_20250314_093005.html";
  EXPECT_EQ((*stored)["path"], "@session/reports/" + name);
  EXPECT_EQ((*stored)["reply"], "レポートを生成しました ✅\n\n**ファイルパス:** `@session/reports/" + name + "`");
  EXPECT_EQ(testing::slurp(reports() / name), page);

  // A link planted at the next name is replaced, never written through.
  const fs::path outside = home_.path() / "outside.txt";
  write(outside, "keep");
  // The first render has already made the reports folder. The link sits at exactly the name that
  // the daily type and the fixed clock will give.
  fs::create_symlink(outside, reports() / "report_daily_20250314_093005.html");
  ASSERT_TRUE(run(json{{"action", "render_html"}, {"html", "<p>new</p>"}, {"report_type", "daily"}}));
  EXPECT_FALSE(fs::is_symlink(reports() / "report_daily_20250314_093005.html"));
  EXPECT_EQ(testing::slurp(reports() / "report_daily_20250314_093005.html"), "<p>new</p>");
  EXPECT_EQ(testing::slurp(outside), "keep");

  // Counted after both good renders, so a file left behind by a refused call changes the number.
  const std::size_t files_before = std::distance(fs::directory_iterator(reports()), fs::directory_iterator());
  // A bad type is refused both as a direct argument and inside a spec. The NUL row passes the
  // length 3, since a C string would end at the NUL and give the plain name "a". Action names must
  // match in case.
  const struct {
    json args;
    std::string request;
    std::string error;
  } rows[] = {
      {{{"action", "render_html"}, {"html", " \n\t "}}, "r1", "render_html: 'html' field is empty"},
      {{{"action", "render_html"}, {"html", 42}}, "r1", "render_html: missing 'html' field"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", "/../../escape"}}, "r1",
       "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", "../../evil"}}, "r1",
       "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", "a/b"}}, "r1", "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", ".."}}, "r1", "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", "x\\y"}}, "r1", "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}, {"report_type", std::string("a\0b", 3)}}, "r1",
       "report: path traversal detected"},
      {{{"action", "render_fast"},
        {"spec", {{"report_type", "../../evil"}, {"report_label", "L"}, {"mode", "fast"}, {"sessions", json::array()}}}},
       "r1", "report: path traversal detected"},
      {{{"action", "render_html"}, {"html", "<p/>"}}, "r2", "Session state not found: s2"},
      {{{"action", "render_html"}, {"html", "<p/>"}}, "r9", "Cannot resolve session_id for current request"},
      {{{"action", "render_fast"}}, "r1", "render_fast: missing 'spec' field"},
      {{{"action", "Render_Fast"}}, "r1", "report: unknown action 'Render_Fast'"},
  };
  // A row that is wrongly accepted ends the test at ASSERT_FALSE, before error() is asked of a
  // successful result.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto result = run(row.args, row.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  // mode and sessions are absent too, but the error names just report_label.
  auto invalid = run(json{{"action", "render_fast"}, {"spec", {{"report_type", "x"}}}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "render_fast: invalid spec: missing field `report_label`");
  EXPECT_EQ(std::distance(fs::directory_iterator(reports()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(files_before));
  // These are the places the refused names would lead to. The type follows "report_", so
  // "/../../escape" would climb from reports/report_ up to the session folder, while in
  // "../../evil" the first part merges into "report_.." and the path would end in reports.
  EXPECT_FALSE(fs::exists(folder_ / "escape_20250314_093005.html"));
  EXPECT_FALSE(fs::exists(reports() / "evil_20250314_093005.html"));
  EXPECT_FALSE(fs::exists(folder_ / "evil_20250314_093005.html"));
}

// A report type is a name: one with a separator, NUL or that is ".." is refused; plain
// names, blanks included, are kept.
TEST(ReportTypeName, RefusesPathsAndKeepsNames) {
  // The length 4 keeps the NUL and what follows it; without it the string would be just "n".
  const std::vector<std::string> refused = {"../../evil", "a/b", "..", "x\\y", "/abs", std::string("n\0ul", 4)};
  for (const std::string& type : refused) {
    EXPECT_FALSE(is_report_type_name(type)) << type;
  }
  // Two dots matter as the whole name: "..x" starts with them and passes.
  for (const std::string type : {"daily", "Q1 review", "report", "..x", "v1.2"}) {
    EXPECT_TRUE(is_report_type_name(type)) << type;
  }
}

TEST_F(ReportRenderTest, TheTemplateComesFromTheResourceFolderElseTheSourceTree) {
  const json spec = {{"report_type", "t"}, {"report_label", "L"}, {"mode", "fast"}, {"sessions", json::array()}};
  // A template present but not UTF-8: its read error, and the source tree is not tried.
  write(resources_ / "report-template.html", "\xff\xfe{{CARDS_HTML}}");
  auto unreadable = run(json{{"action", "render_fast"}, {"spec", spec}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "stream did not contain valid UTF-8");

  // No template there: the program's own, which holds its four placeholders' values.
  fs::remove(resources_ / "report-template.html");
  ASSERT_TRUE(run(json{{"action", "render_fast"}, {"spec", spec}}));
  const std::string page = testing::slurp(reports() / "report_t_20250314_093005.html");
  // A placeholder the render does not fill would leave its braces here, so a new one in the
  // template needs a matching value.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("<title>L</title>"), std::string::npos);
  // The shipped file is read before any filling. The class names in the list are those of the card
  // markup, so renaming one in the template alone would leave that part of a card without its
  // style.
  const std::string shipped = testing::slurp(fs::path(std::string(kSourceResourceDir)) / "report-template.html");
  for (const char* placeholder : {"{{REPORT_LABEL}}", "{{GENERATED_AT}}", "{{SESSION_COUNT}}", "{{CARDS_HTML}}",
                                  ".session-card", ".card-header", ".card-title", ".card-time", ".summary"}) {
    EXPECT_NE(shipped.find(placeholder), std::string::npos) << placeholder;
  }
  // The template has to stand alone, with no script and nothing linked or imported. The search is
  // plain text, so "src=" rules out embedded images as well.
  for (const char* banned : {"<script", "http://", "https://", "src=", "@import"}) {
    EXPECT_EQ(shipped.find(banned), std::string::npos) << banned;
  }
}

}  // namespace
}  // namespace halvet
