/*
 * Checks the HTML export, from Markdown to a page that stands alone and on to the file written in
 * the session folder. Small helpers cut the body or title out of a rendered page, so most tests
 * compare just the part they are about, while the golden test compares whole pages. Pictures reach
 * the page through a callback that gets a link target and returns a data: address or nothing, and
 * with nothing the picture becomes a link. The tests on hostile input check the page text first
 * and then open a written page in Chromium against a local server that counts requests.
 */
#include "export/export_html.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/browser_harness.h"
#include "support/http_peer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

fs::path golden_path(const std::string& name) {
  return fs::path(HALVET_SOURCE_DIR) / "tests" / "export" / "golden" / name;
}

// Compares a page with its golden file; HALVET_UPDATE_GOLDEN=1 writes the file instead, for a
// review by hand.
void expect_golden(const std::string& page, const std::string& name) {
  // Only the exact value "1" rewrites the file. The stream is a temporary that closes at the end
  // of its statement, so the comparison below reads the finished file and passes. Binary mode
  // keeps the bytes the same on platforms that translate line ends.
  if (const char* update = std::getenv("HALVET_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path(name), std::ios::binary) << page;
  }
  EXPECT_EQ(page, testing::slurp(golden_path(name))) << name;
}

// The body of a page, between the article's opening and closing lines.
std::string page_body(const std::string& page) {
  // The newline before the closing tag belongs to the end marker, so the body keeps just its own
  // last newline. If either marker is missing the result is empty, which fails a comparison with
  // real content.
  const std::string open = "<article class=\"report markdown-body\">\n";
  const std::size_t start = page.find(open);
  const std::size_t end = page.find("\n    </article>");
  if (start == std::string::npos || end == std::string::npos) return {};
  return page.substr(start + open.size(), end - start - open.size());
}

std::string page_title(const std::string& page) {
  const std::size_t start = page.find("<title>");
  const std::size_t end = page.find("</title>");
  if (start == std::string::npos || end == std::string::npos) return {};
  // 7 is the length of "<title>": in "<title>Hi</title>" start is 0 and end is 9, so two
  // characters are taken from position 7.
  return page.substr(start + 7, end - start - 7);
}

TEST(ExportHtml, GoldenPages) {
  // One document that takes in the block and inline kinds together, with quotes and an "<ok>" in
  // code that need escaping. The footnote and the Sources section are included because they tie
  // places in the text to entries further down.
  const std::string english =
      "# Market review\n\nDemand rose \"sharply\" -- see [S1].\n\n"
      "| Region | Growth |\n|---|---:|\n| North | 4% |\n\n"
      "> [!NOTE]\n> Figures are preliminary.\n\n"
      "```python\nprint(\"<ok>\")\n```\n\n"
      "- [x] checked\n- [ ] open\n\n~~old~~ new[^1]\n\n[^1]: A footnote.\n\n"
      "<https://plain.example/a> and [docs](https://docs.example \"Docs\") and https://bare.example\n\n"
      "---\n\n## Sources\n\n- [S1] Annual report — [View source](https://a.example/r) — Used in: Market review\n";
  expect_golden(render_export_html_page(english, "ignored"), "english.html");

  // The language is not passed in, so the renderer has only the text to go by. The source link
  // keeps its English label in the Markdown of all three samples.
  const std::string chinese =
      "# 市场分析\n\n本报告分析了今年市场的主要变化和趋势 [S1]。\n\n"
      "---\n\n## 来源\n\n- [S1] 年度报告 — [View source](https://a.example/) — 用于章节: 市场分析\n";
  expect_golden(render_export_html_page(chinese, std::nullopt), "chinese.html");

  // Japanese shares its kanji with Chinese; the kana in the sentence are what set this sample
  // apart from the one above.
  const std::string japanese =
      "# 市場レポート\n\nこれはテストのためのレポートです。売上は伸びています [S1]。\n\n"
      "---\n\n## 参照元\n\n- [S1] 年次報告書 — [View source](https://a.example/) — 使用箇所: 市場レポート\n";
  expect_golden(render_export_html_page(japanese, std::nullopt), "japanese.html");
}

TEST(ExportHtml, PageTitles) {
  struct Case {
    std::string markdown;
    std::optional<std::string> title;
    std::string shown;
  };
  // A heading beats the given title and is shown as escaped text, tags included. A given title has
  // underscores and hyphens turned into spaces, so "_-_" has nothing left to show and falls back
  // to "Export Report", as a missing title does.
  const std::vector<Case> cases = {
      {"# A <b> & 'c' \"d\"\n\ntext", "given", "A &lt;b&gt; &amp; &#39;c&#39; &quot;d&quot;"},
      {"no heading", "weekly_sales-report", "weekly sales report"},
      {"no heading", "_-_", "Export Report"},
      {"no heading", std::nullopt, "Export Report"},
      {"no heading", "Board <deck>", "Board &lt;deck&gt;"},
  };
  for (const Case& c : cases) {
    // The view borrows the string inside the case, which outlives the call.
    const std::optional<std::string_view> title = c.title ? std::optional<std::string_view>(*c.title) : std::nullopt;
    EXPECT_EQ(page_title(render_export_html_page(c.markdown, title)), c.shown) << c.markdown;
  }
  // Digits alone say nothing about the language, and the page is then marked as English.
  EXPECT_NE(render_export_html_page("123 456", std::nullopt).find("<html lang=\"en\">"), std::string::npos);
}

TEST(ExportHtml, SourceLinkPills) {
  // Enough Chinese text to make the page Chinese, so that the label of the source link is
  // translated.
  const std::string chinese_text = "本报告分析了今年市场的主要变化和趋势。\n\n";
  struct Case {
    std::string markdown;
    std::string body;
  };
  // A link gets the auto-link class and a new tab when it is an angle-bracket address or is
  // labelled exactly "View source" with a web target. A title, a relative target, bold text inside
  // the label or other wording keeps it an ordinary link, and a bare address stays text.
  const std::vector<Case> cases = {
      {chinese_text + "[View source](https://a.example/x)",
       "<p>本报告分析了今年市场的主要变化和趋势。</p>\n<p><a class=\"auto-link\" href=\"https://a.example/x\" "
       "target=\"_blank\" rel=\"noreferrer noopener\">查看来源</a></p>\n"},
      {"Text.\n\n[View source](https://a.example/x)",
       "<p>Text.</p>\n<p><a class=\"auto-link\" href=\"https://a.example/x\" target=\"_blank\" "
       "rel=\"noreferrer noopener\">View source</a></p>\n"},
      {"<https://a.example/x>",
       "<p><a class=\"auto-link\" href=\"https://a.example/x\" target=\"_blank\" rel=\"noreferrer noopener\">"
       "View source</a></p>\n"},
      {"[other words](https://a.example/x)", "<p><a href=\"https://a.example/x\">other words</a></p>\n"},
      {"[查看来源](https://a.example/x)", "<p><a href=\"https://a.example/x\">查看来源</a></p>\n"},
      {"[View source](https://a.example/x \"Title\")",
       "<p><a href=\"https://a.example/x\" title=\"Title\">View source</a></p>\n"},
      {"[View source](./local.html)", "<p><a href=\"./local.html\">View source</a></p>\n"},
      {"[**View source**](https://a.example/x)",
       "<p><a href=\"https://a.example/x\"><strong>View source</strong></a></p>\n"},
      {"https://bare.example stays text", "<p>https://bare.example stays text</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_body(render_export_html_page(c.markdown, std::nullopt)), c.body) << c.markdown;
}

// Hostile shapes render to a page without deep recursion.
TEST(ExportHtml, DeepInputsRender) {
  // Each marker opens one more nested quote, 100,000 levels in all. A parser or renderer that
  // called itself once per level could run out of stack and end the whole test program.
  std::string quotes;
  for (int i = 0; i < 100000; ++i) quotes += "> ";
  quotes += "deep";
  EXPECT_NE(render_export_html_page(quotes, std::nullopt).find("deep</p>"), std::string::npos);
  std::string lists;
  // Repeated list markers on one line nest in the same way, each opening a list inside the last
  // item. The check asks only that the innermost text survives.
  for (int i = 0; i < 10000; ++i) lists += "- ";
  lists += "leaf";
  EXPECT_NE(render_export_html_page(lists, std::nullopt).find("leaf"), std::string::npos);
}

// The answer's markup never acts: raw HTML is text, unsafe targets are dropped, the head
// opens with the content policy and pictures are data: addresses or links.
TEST(ExportHtml, TheAnswersMarkupStaysInert) {
  const std::string markdown =
      "# Report\n\n"
      "<img src=x onerror=\"fetch('https://evil.example/i')\">\n\n"
      "Inline <svg onload=\"location='https://evil.example/s'\"></svg> tag.\n\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/m\">\n\n"
      "<iframe src=\"https://evil.example/f\"></iframe>\n\n"
      "<form action=\"https://evil.example/p\"><input name=q></form>\n\n"
      "<script>fetch('https://evil.example/j')</script>\n\n"
      "[click](javascript:alert(1)) ![remote](https://evil.example/p.png) ![local](p.png)\n";
  // Stands in for reading session files: only "p.png" has picture data, so the remote picture has
  // to come out as a link.
  const std::string page = render_export_html_page(markdown, std::nullopt, [](std::string_view url) -> std::optional<std::string> {
    if (url == "p.png") return std::string("data:image/png;base64,AAAA");
    return std::nullopt;
  });
  // The policy is matched as the first thing in the head, because a policy given in a meta tag
  // does not cover what comes before it.
  EXPECT_TRUE(page.find("<head>\n  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">") !=
              std::string::npos)
      << page.substr(0, 400);
  // Searched apart from the head, which has meta tags of its own.
  const std::string body = page_body(page);
  // The first entry is "<img src=x" and not "<img", since the local picture rightly yields an img
  // tag.
  for (const char* tag : {"<img src=x", "<svg", "<meta", "<iframe", "<form", "<input", "<script", "javascript:"}) {
    EXPECT_EQ(body.find(tag), std::string::npos) << tag;
  }
  // Finding the escaped forms shows that the markup is displayed to the reader and not silently
  // removed.
  for (const char* shown : {"&lt;img src=x onerror=", "&lt;svg onload=", "&lt;meta http-equiv=&quot;refresh&quot;",
                            "&lt;iframe src=", "&lt;form action=", "&lt;script&gt;fetch("}) {
    EXPECT_NE(body.find(shown), std::string::npos) << shown;
  }
  EXPECT_NE(body.find("<a href=\"https://evil.example/p.png\">remote</a>"), std::string::npos) << body;
  EXPECT_NE(body.find("<img src=\"data:image/png;base64,AAAA\" alt=\"local\" />"), std::string::npos) << body;
  // Looks at the whole page this time, so no remote picture may appear outside the body either.
  EXPECT_EQ(page.find("<img src=\"https://"), std::string::npos);
  // Only pictures known by their first bytes become data: addresses.
  EXPECT_EQ(export_picture_data_url("\x89PNG\r\n\x1a\nrest"), "data:image/png;base64,iVBORw0KGgpyZXN0");
  // The type is taken from the content, as no file name is passed. Six bytes encode to eight
  // Base64 characters without padding.
  EXPECT_EQ(export_picture_data_url("GIF89a"), "data:image/gif;base64,R0lGODlh");
  // SVG can carry script, and it has no entry among the accepted picture types.
  EXPECT_EQ(export_picture_data_url("<svg onload=x>"), std::nullopt);
  const std::optional<std::string> jpeg = export_picture_data_url("\xff\xd8\xff\xe0");
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("data:image/jpeg;base64,")) << *jpeg;
  // The length is given because the literal holds zero bytes, at which a plain C string would end:
  // 4 + 4 + 4 + 4 makes 16.
  const std::optional<std::string> webp = export_picture_data_url(std::string_view("RIFF\x04\x00\x00\x00WEBPVP8 ", 16));
  ASSERT_TRUE(webp);
  EXPECT_TRUE(webp->starts_with("data:image/webp;base64,")) << *webp;
}

// The page opened from disk in Chromium: a hostile answer pointing at a loopback server
// makes no request and no navigation, and its one picture shows from its data: address.
TEST(ExportHtmlBrowser, ChromiumOpensAHostileExportWithoutARequest) {
  // Skips with the reason when no browser can be used, so the suite still runs on such machines.
  if (auto why = testing::browser_unavailable()) GTEST_SKIP() << *why;
  testing::HttpPeer evil;
  // The route answers any GET path, so a request that slips out succeeds and is counted. Each
  // hostile snippet below uses its own path, which tells in a failure which one acted.
  evil.route("GET", ".*", testing::HttpPeer::text(200, "seen"));
  evil.start();
  const std::string at = evil.url("");
  const std::string markdown =
      "# Report\n\n"
      "<img src=\"" + at + "/raw.png\" onerror=\"fetch('" + at + "/onerror')\">\n\n"
      "<svg onload=\"fetch('" + at + "/onload')\"></svg>\n\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + at + "/refresh\">\n\n"
      "<iframe src=\"" + at + "/frame\"></iframe>\n\n"
      "<form action=\"" + at + "/form\"><input name=q autofocus onfocus=\"this.form.submit()\"></form>\n\n"
      "<script>fetch('" + at + "/script'); alert(1)</script>\n\n"
      "<style>body { background: url(" + at + "/style.png) }</style>\n\n"
      "![remote](" + at + "/remote.png) ![local](chart.png)\n";
  // Declared before the write, as the folder has to outlast the browser run that opens the page
  // from it.
  testing::TempDir dir;
  // A 1x1 PNG for the local picture; the remote one is not fetched, so it stays a link.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00"
      "\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  // The callback knows just the local picture; the remote one gets nothing and must not be
  // fetched.
  auto written = write_html_export(dir.path(), std::nullopt, "Hostile", markdown,
                                   [&png](std::string_view url) -> std::optional<std::string> {
                                     if (url == "chart.png") return export_picture_data_url(png);
                                     return std::nullopt;
                                   });
  ASSERT_TRUE(written) << written.error();
  // The script opens the page and reports what it saw as JSON, which the checks below read.
  const auto run = testing::run_browser_script("inertExport.mjs", {{"page", written->path.string()}});
  ASSERT_TRUE(run.ok) << run.diagnostics;
  EXPECT_EQ(run.result["requests"], nlohmann::json::array()) << run.result.dump();
  EXPECT_EQ(run.result["url"], run.result["pageUrl"]) << "the page stayed put";
  // The one navigation is the opening of the page itself; the refresh tag or the form would add
  // another.
  EXPECT_EQ(run.result["navigations"].size(), 1u) << run.result.dump();
  EXPECT_EQ(run.result["dialogs"], nlohmann::json::array());
  ASSERT_EQ(run.result["images"].size(), 1u) << run.result.dump();
  EXPECT_EQ(run.result["images"][0]["scheme"], "data");
  // The PNG is one pixel wide, so this width shows that the browser decoded it.
  EXPECT_EQ(run.result["images"][0]["width"], 1) << "the data: picture is shown";
  // The server's own count backs up the browser's report, in case the script missed a request.
  EXPECT_EQ(evil.request_count(), 0u);
}

TEST(ExportHtml, WriterUsesTheSessionFolder) {
  testing::TempDir dir;
  std::vector<std::string> asked;
  // Records each target it is asked for, in order, so the test can see what the writer passes on.
  const ExportHtmlImages images = [&asked](std::string_view url) -> std::optional<std::string> {
    asked.emplace_back(url);
    if (url == "c.png") return std::string("data:image/png;base64,AAAA");
    return std::nullopt;
  };
  auto first = write_html_export(dir.path(), std::nullopt, "Chat Report", "Body ![c](@session/c.png) ![d](d.png)", images);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->file_name, "Chat_Report.html");
  const std::string page = testing::slurp(first->path);
  // "@session/c.png" arrives as "c.png", so links are rewritten before the page asks for its
  // pictures.
  EXPECT_EQ(asked, (std::vector<std::string>{"c.png", "d.png"}));
  EXPECT_NE(page.find("<img src=\"data:image/png;base64,AAAA\" alt=\"c\" />"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"d.png\">d</a>"), std::string::npos) << "a picture not read is its link";
  // The body has no heading, so the title is what the page shows.
  EXPECT_EQ(page_title(page), "Chat Report");
  // Without a callback the export still works, and the taken name moves on to _1 as with Markdown.
  auto second = write_html_export(dir.path(), std::nullopt, "Chat Report", "Body");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_name, "Chat_Report_1.html");
  // Empty content is refused with the same message as in the Markdown writer, and no file is left.
  EXPECT_EQ(write_html_export(dir.path(), "x", std::nullopt, ""), std::unexpected(std::string("Export content is empty")));
  EXPECT_FALSE(fs::exists(dir.path() / "x.html"));
}

}  // namespace
}  // namespace halvet
