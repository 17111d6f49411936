/*
 * Runs chat exports in an isolated home folder and checks the JSON answer, the files left in the
 * session folder and the logged events together. A request without a format takes the scope path,
 * which exports the last reply or the full session, or asks which one is meant. A request with a
 * format takes the chat document path, which writes one document from the chat transcript. The PDF
 * converter is passed in as a service, so the tests put fixed answers in its place. Other helpers
 * unpack DOCX packages to compare their paragraphs and pictures.
 */
#include "export/export_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <limits>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stb_image_write.h>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/file_hash.h"
#include "infra/raster_image.h"
#include "infra/sqlite.h"
#include "infra/text.h"
#include "infra/zip_archive.h"
#include "runtime/session/live_session.h"
#include "telemetry/queue.h"
#include "telemetry/telemetry.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The two replies share no sentence, so finding "Revenue grew" or "Costs fell" in an output tells
// which of them was exported.
constexpr std::string_view kFirstReply = "# Revenue Review\n\nRevenue grew in every region.\n\n- North up\n- South up\n";
constexpr std::string_view kLastReply = "# Cost Review\n\nCosts fell by a tenth.\n\n1. Rent\n2. Travel\n";

// The two export paths read these roles differently. The scope path ignores letter case, so
// "Assistant" counts as a reply, while the role with a leading blank does not. The chat document
// path goes through the transcript, where only the exact "assistant" is a reply, so just the first
// one gets into the document.
std::vector<ExportMessageInput> chat_messages() {
  return {{"user", "How did we do?"},
          {"assistant", std::string(kFirstReply)},
          {"user", "And costs?"},
          {" assistant", "# Not A Reply\n\nA role with a blank is no assistant.\n"},
          {"assistant", "   \n  "},
          {"Assistant", std::string(kLastReply)}};
}

// An absent format selects the scope path. A string selects the chat document path, even an empty
// one, which is then refused as unsupported.
ExportReportRequest request_with(std::optional<std::string> format) {
  ExportReportRequest request;
  request.session_id = "s-export";
  request.messages = chat_messages();
  request.format = std::move(format);
  return request;
}

// Going through the serialized text lets the tests see which keys are left out of an answer, not
// just which fields are unset.
Json answer_json(const ExportReportResult& result) { return Json::parse(serialize_export_report_result(result)); }

// A converter that answers fixed bytes, or fails with a fixed text.
PdfConversion fixed_pdf(Result<std::string> answer) {
  // The answer is captured by copy because the returned function outlives the argument. A ZIP
  // package begins with "PK", so a converter that is handed anything else reports an error and the
  // export fails.
  return [answer](std::string_view docx, std::chrono::milliseconds, std::stop_token) -> Result<std::string> {
    if (!docx.starts_with("PK")) return fail(std::string("not a package"));
    return answer;
  };
}

class ExportCommandTest : public testing::IsolatedHomeTest {
 protected:
  ExportCommandTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  fs::path folder() const { return home_.app_data() / "sessions" / "s-export"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    // Iterating a folder that does not exist would throw, so it counts as empty. The sort is
    // needed because a directory is listed in no fixed order.
    if (!fs::exists(folder())) return names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // export.start, then exactly one of export.done / export.failed per call.
  void expect_one_outcome_per_call(std::size_t calls) const {
    // The counts cover the log of the whole test, so calls is the total number of exports so far.
    // An export that ends in a question counts as done.
    EXPECT_EQ(home_.log_events("export.start").size(), calls);
    EXPECT_EQ(home_.log_events("export.done").size() + home_.log_events("export.failed").size(), calls);
  }
  ExportReportResult run(const ExportReportRequest& request) {
    ExportServices services;
    // This converter succeeds for every package, so a test that needs a failing or recording one
    // builds its own services.
    services.convert_to_pdf = fixed_pdf(std::string("%PDF-1.7 fixed"));
    return export_chat_document(sessions_, request, services);
  }

  SessionTable sessions_;
};

TEST_F(ExportCommandTest, ScopeQuestionFollowsTheUiLanguage) {
  struct Case {
    std::optional<std::string> ui_language;
    std::string question_start;
    std::string first_label;
  };
  // The language is trimmed and compared without regard to case, so " ZH " gives Chinese. A region
  // is not cut off: "zh-CN" matches no language and falls back to English, as an absent value
  // does.
  const std::vector<Case> cases = {
      {std::nullopt, "Choose what to export", "Export last reply"},
      {"EN", "Choose what to export", "Export last reply"},
      {" ZH ", "请选择导出范围", "导出最后一条回复"},
      {"zh-CN", "Choose what to export", "Export last reply"},
      {"ja", "エクスポート範囲を選択してください", "最後の返信をエクスポート"},
  };
  for (const Case& c : cases) {
    ExportReportRequest request = request_with(std::nullopt);
    request.ui_language = c.ui_language;
    const Json answer = answer_json(run(request));
    SCOPED_TRACE(c.ui_language.value_or("(none)"));
    EXPECT_EQ(answer["status"], "needs_confirmation");
    // Nothing has been decided yet, so the key is missing altogether. An override with an unknown
    // action also leads to a question, but that one carries its decision.
    EXPECT_FALSE(answer.contains("decision"));
    EXPECT_TRUE(answer["question"].get<std::string>().starts_with(c.question_start));
    ASSERT_EQ(answer["options"].size(), 2u);
    EXPECT_EQ(answer["options"][0]["id"], "last_reply");
    EXPECT_EQ(answer["options"][0]["label"], c.first_label);
    EXPECT_EQ(answer["options"][1]["id"], "full_session");
    EXPECT_EQ(answer["reason"], "scope_required");
    EXPECT_FALSE(answer.contains("file_path"));
  }
  EXPECT_EQ(answer_json(run(request_with(std::nullopt)))["question"],
            "Choose what to export: the last assistant reply or the full session?");
  const std::vector<Json> done = home_.log_events("export.done");
  ASSERT_FALSE(done.empty());
  // Asking is a normal outcome, so it is logged as done and not as failed.
  EXPECT_EQ(done[0]["status"], "needs_confirmation");
  EXPECT_EQ(done[0]["decision_source"], "scope_prompt");
  EXPECT_EQ(done[0]["session_id_hash"], short_sha256_hex("s-export"));
  // Five cases and the extra run for the full question text make six exports.
  expect_one_outcome_per_call(cases.size() + 1);
  // No scope settled: no export file.
  for (const std::string& name : folder_names()) EXPECT_FALSE(name.starts_with("halvet_export")) << name;
}

TEST_F(ExportCommandTest, OverridesSettleTheScope) {
  // Every reply, in capitals and with blanks.
  ExportReportRequest full = request_with(std::nullopt);
  full.decision_override = ExportDecisionOverride{"EXPORT_FAST", " Full_Session "};
  full.user_instruction = "ignored";
  const Json whole = answer_json(run(full));
  ASSERT_EQ(whole["status"], "exported") << whole.dump();
  // An override counts as certain, hence the confidence of 1.0, and its action and scope come back
  // trimmed and in lower case. The whole object is compared, so an extra key such as filename_hint
  // would fail the check.
  EXPECT_EQ(whole["decision"], (Json{{"action", "export_fast"}, {"scope", "full_session"}, {"confidence", 1.0}}));
  // The scope path writes an HTML and a Markdown file; the general file keys point at the HTML
  // one.
  EXPECT_EQ(whole["file_path"], whole["html_file_path"]);
  EXPECT_EQ(whole["file_name"], whole["html_file_name"]);
  const std::string whole_md = slurp(whole["markdown_file_path"].get<std::string>());
  EXPECT_NE(whole_md.find("Revenue grew"), std::string::npos);
  EXPECT_NE(whole_md.find("Costs fell"), std::string::npos);
  EXPECT_EQ(whole_md.find("A role with a blank"), std::string::npos);
  EXPECT_TRUE(fs::exists(whole["html_file_path"].get<std::string>()));

  // No scope: the intent logs "unclear", the last reply ("Assistant") is exported.
  ExportReportRequest last = request_with(std::nullopt);
  last.decision_override = ExportDecisionOverride{"export_regen", std::nullopt};
  const Json regen = answer_json(run(last));
  ASSERT_EQ(regen["status"], "exported");
  EXPECT_EQ(regen["decision"]["scope"], "last_reply");
  const std::string last_md = slurp(regen["markdown_file_path"].get<std::string>());
  EXPECT_NE(last_md.find("Costs fell"), std::string::npos);
  EXPECT_EQ(last_md.find("Revenue grew"), std::string::npos);
  const std::vector<Json> intents = home_.log_events("export.intent");
  // Two exports have run, so index 1 belongs to the second. The intent keeps the scope as it was
  // understood, before the fallback to the last reply that the answer shows.
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[1]["scope"], "unclear");

  // An unknown action asks again, carrying the decision.
  ExportReportRequest odd = request_with(std::nullopt);
  odd.decision_override = ExportDecisionOverride{"ship it", "full_session"};
  const Json asked = answer_json(run(odd));
  EXPECT_EQ(asked["status"], "needs_confirmation");
  // The unknown action turns into "clarify", while the scope, which was understood, is kept.
  EXPECT_EQ(asked["decision"]["action"], "clarify");
  EXPECT_EQ(asked["decision"]["scope"], "full_session");

  // No assistant text for the scope.
  ExportReportRequest none = request_with(std::nullopt);
  // The one assistant message is only whitespace, which counts as no content.
  none.messages = {{"user", "hi"}, {"assistant", " \n "}};
  none.decision_override = ExportDecisionOverride{"export_fast", "last_reply"};
  const Json empty = answer_json(run(none));
  EXPECT_EQ(empty["status"], "error");
  EXPECT_EQ(empty["reason"], "No assistant content found");
  EXPECT_EQ(empty["decision"]["action"], "export_fast");
  EXPECT_EQ(home_.log_events("export.failed").back()["error_code"], "assemble_failed");
  // Two exports wrote files, one asked and one failed, which makes three done events and one
  // failed event.
  expect_one_outcome_per_call(4);
}

TEST_F(ExportCommandTest, EmptyMessagesFailInBothModesAfterTheStart) {
  for (std::optional<std::string> format : {std::optional<std::string>(), std::optional<std::string>("pdf")}) {
    ExportReportRequest request = request_with(format);
    request.messages.clear();
    // With an override the scope is already settled, so the round without a format cannot stop at
    // the scope question.
    request.decision_override = ExportDecisionOverride{"export_fast", "full_session"};
    const Json answer = answer_json(run(request));
    EXPECT_EQ(answer, (Json{{"status", "error"}, {"reason", "No messages available for export."}}));
  }
  const std::vector<Json> failed = home_.log_events("export.failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["status"], "empty_messages");
  // The messages are checked before the intent is logged and before the transcript is written, so
  // neither of them appears.
  EXPECT_TRUE(home_.log_events("export.intent").empty());
  expect_one_outcome_per_call(2);
  EXPECT_FALSE(fs::exists(folder() / "chat.md"));
}

TEST_F(ExportCommandTest, ChatDocumentFormats) {
  struct Case {
    std::string format;
    std::string normalised;  // empty: unsupported
    std::string extension;
  };
  // "md" is accepted as a short form of Markdown, but "htm" is not one of HTML. Blanks and
  // capitals do not matter.
  const std::vector<Case> cases = {
      {"md", "markdown", ".md"},     {" HTML ", "html", ".html"}, {"docx", "docx", ".docx"},
      {" PDF ", "pdf", ".pdf"},      {"", "", ""},                {"htm", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format '" + c.format + "'");
    const Json answer = answer_json(run(request_with(c.format)));
    if (c.normalised.empty()) {
      EXPECT_EQ(answer, (Json{{"status", "error"}, {"reason", "Unsupported export format: " + c.format}}));
      EXPECT_EQ(home_.log_events("export.failed").back()["error_code"], "unsupported_format");
      continue;
    }
    ASSERT_EQ(answer["status"], "exported") << answer.dump();
    EXPECT_FALSE(answer.contains("decision"));
    const fs::path path = answer["file_path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), folder());
    EXPECT_EQ(path.extension(), c.extension);
    EXPECT_EQ(answer["file_name"], path.filename().string());
    // The keys for one format appear only with that format; a DOCX or PDF answer has the general
    // file keys alone.
    EXPECT_EQ(answer.contains("markdown_file_path"), c.normalised == "markdown");
    EXPECT_EQ(answer.contains("html_file_path"), c.normalised == "html");
    if (c.normalised == "markdown") {
      EXPECT_EQ(answer["markdown_file_name"], answer["file_name"]);
    }
    if (c.normalised == "pdf") {
      EXPECT_EQ(slurp(path), "%PDF-1.7 fixed");
    }
    const Json done = home_.log_events("export.done").back();
    EXPECT_EQ(done["scope"], "chat_document");
    // On this path the source of the decision is the normalised format, so " PDF " is logged as
    // "pdf" and "md" as "markdown".
    EXPECT_EQ(done["decision_source"], c.normalised);
  }
  expect_one_outcome_per_call(cases.size());
  // The PDF export left no DOCX beside its PDF: exactly one DOCX, the DOCX export's.
  const std::vector<std::string> names = folder_names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".docx"); }), 1);
}

TEST_F(ExportCommandTest, TheTranscriptIsRewrittenFromTheRequest) {
  ASSERT_TRUE(create_dir_all(folder()));
  // A transcript with its own report is already in place. If the export read it as it stands, "old
  // text" would turn up in the result.
  ASSERT_TRUE(write_file_replace(folder() / "chat.md", "# Old\n\n## [ASSISTANT]\n\n# Stale Report\n\nold text\n"));
  ExportReportRequest request = request_with("md");
  request.session_title = "Finance";
  const Json answer = answer_json(run(request));
  ASSERT_EQ(answer["status"], "exported") << answer.dump();
  const std::string text = slurp(answer["file_path"].get<std::string>());
  // The transcript writes a role other than "assistant" as a system message, so of the two
  // replies only the first reaches the document.
  EXPECT_NE(text.find("Revenue grew"), std::string::npos) << text;
  EXPECT_EQ(text.find("Costs fell"), std::string::npos) << text;
  EXPECT_EQ(text.find("old text"), std::string::npos);
  // The session title is the heading of the new transcript, which shows that the file itself was
  // replaced and not just passed over.
  EXPECT_NE(slurp(folder() / "chat.md").find("# Finance"), std::string::npos);

  // Only user messages: the transcript has no report.
  ExportReportRequest no_report = request_with("docx");
  no_report.messages = {{"user", "hello"}};
  const Json empty = answer_json(run(no_report));
  EXPECT_EQ(empty["status"], "error");
  EXPECT_EQ(empty["reason"], "No assistant report content available for export.");
  EXPECT_EQ(home_.log_events("export.failed").back()["error_code"], "report_empty");
}

// The paragraphs' texts of an exported DOCX, in order, and its styles part.
struct ExportedDocx {
  std::vector<std::string> paragraphs;
  std::string styles;
};
// Works with EXPECT and an early return, because a fatal ASSERT cannot be used in a function that
// returns a value. If the package does not open, the caller gets no paragraphs and has to check
// for that.
ExportedDocx read_exported_docx(const fs::path& file) {
  ExportedDocx out;
  Result<ZipReader> reader = ZipReader::open(file);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return out;
  std::map<std::string, std::string> parts;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    Result<ZipEntryInfo> info = reader->entry(i);
    if (!info) continue;
    std::string& content = parts[info->name];
    // An entry arrives in chunks, so its content is put together piece by piece.
    EXPECT_TRUE(reader->read_entry(i, [&content](std::string_view chunk) {
      content.append(chunk);
      return ok();
    }));
  }
  pugi::xml_document document;
  // Indexing the map creates an empty string for a part that is not in the package. Empty text
  // does not load as a document, so a missing part is reported here.
  EXPECT_TRUE(document.load_string(parts["word/document.xml"].c_str()));
  // Reads only paragraphs directly in the body and runs directly in a paragraph. Text in a table
  // cell or inside a hyperlink element would not show up in the list.
  for (pugi::xml_node p : document.child("w:document").child("w:body").children("w:p")) {
    std::string text;
    for (pugi::xml_node r : p.children("w:r")) text += r.child("w:t").text().get();
    out.paragraphs.push_back(std::move(text));
  }
  out.styles = parts["word/styles.xml"];
  return out;
}

// Lists, inline code, a "# comment" in a fence and code's face come out of the DOCX as the
// Markdown has them.
TEST_F(ExportCommandTest, TheDocumentSaysWhatTheMarkdownSays) {
  ExportReportRequest request = request_with("docx");
  request.session_title = "Plan";
  request.messages = {
      {"user", "How do I total by region?"},
      {"assistant",
       "Here is the script:\n\n```python\n# compute totals\nprint(1)\n```\n\nRun it.\n\n1. Load\n2. Group it\n"
       "   - by region\n3. Write the report\n\nUse `df.groupby(\"region\")`, then `obj.__init__()`, keep `<div>` and "
       "`a*b*c`.\n"}};
  const Json answer = answer_json(run(request));
  ASSERT_EQ(answer["status"], "exported") << answer.dump();
  const std::string path = answer["file_path"].get<std::string>();
  // The "# compute totals" line looks like a heading but stands in a code fence, so it must not
  // find its way into the file name.
  EXPECT_FALSE(contains_text(path, "compute")) << path;
  const ExportedDocx docx = read_exported_docx(path);
  // Has to end the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(docx.paragraphs.empty());
  EXPECT_EQ(docx.paragraphs.front(), "Plan");
  // Gives the index of a paragraph, or the number of paragraphs when the text is not there. The
  // checks on neighbours therefore prove presence too: with 12 paragraphs, a missing "Run it."
  // gives 12, and "1. Load" would then have to be at 13, which cannot happen.
  auto position = [&docx](std::string_view text) {
    return std::find(docx.paragraphs.begin(), docx.paragraphs.end(), text) - docx.paragraphs.begin();
  };
  const auto intro = position("Here is the script:");
  const auto comment = position("# compute totals");
  const auto run_it = position("Run it.");
  const auto write = position("3. Write the report");
  EXPECT_LT(intro, comment);
  EXPECT_EQ(position("print(1)"), comment + 1);
  // Greater and not equal, which leaves room for further paragraphs between the script and this
  // line.
  EXPECT_GT(run_it, comment + 1);
  EXPECT_EQ(position("1. Load"), run_it + 1);
  EXPECT_EQ(position("2. Group it"), run_it + 2);
  // The nested item stays between the second and third steps, with a bullet sign for the Markdown
  // dash, and the numbering goes on to 3 after it.
  EXPECT_EQ(position("\u2022 by region"), run_it + 3);
  EXPECT_EQ(write, run_it + 4);
  // An index below the paragraph count means that the text was found. The backticks are gone,
  // while the underscores, angle brackets and asterisks between them stay as typed.
  EXPECT_LT(position("Use df.groupby(\"region\"), then obj.__init__(), keep <div> and a*b*c."),
            static_cast<std::ptrdiff_t>(docx.paragraphs.size()));
  EXPECT_TRUE(contains_text(docx.styles, "DejaVu Sans Mono")) << docx.styles;
}

// A PNG of the given size, for pictures on disk.
std::string export_command_png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), 90);
  std::string png;
  // A lambda without captures converts to the plain function pointer the encoder takes, so the
  // target string has to travel through the context argument.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size)); },
      &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

// The width each picture of a DOCX package was stored with, and its document's paragraph texts.
struct DocxPictures {
  std::vector<std::uint32_t> widths;
  std::vector<std::string> paragraphs;
};
// Pictures are decoded and known by their width, so the result does not depend on how their bytes
// were encoded or compressed in the package.
DocxPictures docx_pictures_of(std::string_view bytes) {
  DocxPictures out;
  Result<ZipReader> reader = ZipReader::open_bytes(bytes);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return out;
  std::string document;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    Result<ZipEntryInfo> info = reader->entry(i);
    if (!info) continue;
    std::string content;
    EXPECT_TRUE(reader->read_entry(i, [&content](std::string_view chunk) {
      content.append(chunk);
      return ok();
    }));
    if (info->name.starts_with("word/media/")) {
      Result<PngImage> picture = decode_raster_image_as_png(content);
      EXPECT_TRUE(picture) << info->name;
      if (picture) out.widths.push_back(picture->width);
    } else if (info->name == "word/document.xml") {
      document = std::move(content);
    }
  }
  pugi::xml_document xml;
  EXPECT_TRUE(xml.load_string(document.c_str()));
  for (pugi::xml_node p : xml.child("w:document").child("w:body").children("w:p")) {
    std::string text;
    for (pugi::xml_node r : p.children("w:r")) text += r.child("w:t").text().get();
    out.paragraphs.push_back(std::move(text));
  }
  return out;
}

// Pictures named by the answer are taken only from the session's folder: a file URL or an
// absolute path outside, "@session/../", and a link inside that points out all become the
// placeholder line in the DOCX, in the PDF made from it and in the HTML page, and no byte of
// the outside picture is written.
TEST_F(ExportCommandTest, PicturesFromOutsideTheSessionBecomePlaceholdersInEveryFormat) {
  const fs::path outside = home_.path() / "private";
  ASSERT_TRUE(create_dir_all(outside));
  ASSERT_TRUE(create_dir_all(folder() / "img"));
  // The widths tell the two pictures apart: 7 for the one outside the session folder and 4 for the
  // chart inside it.
  const std::string secret = export_command_png(7, 5);
  ASSERT_TRUE(write_file_replace(outside / "secret.png", secret));
  ASSERT_TRUE(write_file_replace(folder() / "img" / "chart.png", export_command_png(4, 3)));
  fs::create_symlink(outside / "secret.png", folder() / "img" / "link.png");
  // Worked out from the real folders, so the number of "../" steps fits wherever the home folder
  // lies. The check that follows makes sure the address really climbs out.
  const std::string up = "@session/" + fs::relative(outside, folder()).string() + "/secret.png";
  ASSERT_TRUE(up.starts_with("@session/../")) << up;
  const std::string absolute = (outside / "secret.png").string();
  const std::string file_url = "file://" + absolute;
  const std::string answer = "# Pictures\n\n![chart](@session/img/chart.png)\n\n![abs](" + absolute + ")\n\n![url](" +
                             file_url + ")\n\n![up](" + up + ")\n\n![link](@session/img/link.png)\n";
  // The placeholder line names the alt text and the address as written.
  const std::vector<std::string> placeholders = {"abs (" + absolute + ")", "url (" + file_url + ")", "up (" + up + ")",
                                                 "link (@session/img/link.png)"};
  std::string docx_for_pdf;
  ExportServices services;
  services.convert_to_pdf = [&docx_for_pdf](std::string_view docx, std::chrono::milliseconds, std::stop_token) -> Result<std::string> {
    // Keeps the package that was handed over, since the fixed PDF answer shows nothing of it. The
    // PDF round below looks into this copy.
    docx_for_pdf = std::string(docx);
    return std::string("%PDF-1.7 fixed");
  };
  for (const std::string format : {"docx", "pdf", "html"}) {
    SCOPED_TRACE(format);
    ExportReportRequest request = request_with(format);
    request.messages = {{"user", "draw it"}, {"assistant", answer}};
    const Json result = answer_json(export_chat_document(sessions_, request, services));
    ASSERT_EQ(result["status"], "exported") << result.dump();
    const std::string written = slurp(result["file_path"].get<std::string>());
    // A package may hold a picture compressed, where this search would not see it; the decoded
    // widths below cover that case.
    EXPECT_EQ(written.find(secret), std::string::npos);
    if (format == "html") {
      // An embedded picture in HTML is base64 text in a data URL, so the search for raw bytes
      // cannot notice it.
      EXPECT_EQ(written.find(base64_encode(secret)), std::string::npos);
      std::size_t pictures = 0;
      // Each search starts one past the last match so that it moves on. The chart is the one
      // picture that may be embedded, hence a count of 1.
      for (std::size_t at = written.find("src=\"data:image/"); at != std::string::npos; at = written.find("src=\"data:image/", at + 1))
        ++pictures;
      EXPECT_EQ(pictures, 1u) << written;
      // Each picture not taken is a link with its alt text.
      for (const std::string alt : {"abs", "url", "up", "link"})
        EXPECT_NE(written.find(">" + alt + "</a>"), std::string::npos) << alt;
      continue;
    }
    const DocxPictures docx = docx_pictures_of(format == "pdf" ? docx_for_pdf : written);
    // A single width of 4 is the chart alone. The outside picture, taken by any of its four
    // addresses, would add a 7.
    EXPECT_EQ(docx.widths, std::vector<std::uint32_t>{4u});
    std::string shown;
    for (const std::string& paragraph : docx.paragraphs) shown += paragraph + "\n";
    for (const std::string& line : placeholders)
      EXPECT_NE(std::find(docx.paragraphs.begin(), docx.paragraphs.end(), line), docx.paragraphs.end()) << line << "\n" << shown;
  }
}

TEST_F(ExportCommandTest, AConverterFaultWritesNothingAndReachesTheReason) {
  ExportServices services;
  services.convert_to_pdf = fixed_pdf(fail(std::string("render error: exit code 77: broken")));
  const Json answer = answer_json(export_chat_document(sessions_, request_with("pdf"), services));
  // The converter's own message is passed on whole after the fixed beginning of the reason.
  EXPECT_EQ(answer, (Json{{"status", "error"},
                          {"reason", "Failed to write export document: render error: exit code 77: broken"}}));
  EXPECT_EQ(home_.log_events("export.failed").back()["error_code"], "document_write_failed");
  // The transcript is written before the conversion and stays. Neither a PDF nor the DOCX made for
  // the converter is left in the folder.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"chat.md"});
}

// The PDF converter is given a time that grows with the chat; a chat above the largest size
// a PDF export takes fails before any conversion, with its size and the other formats named,
// while DOCX still takes it.
TEST_F(ExportCommandTest, APdfExportIsSizedToTheChat) {
  // Each conversion adds the time it was given, so the length of this list is also the number of
  // conversions.
  std::vector<std::chrono::milliseconds> limits;
  ExportServices services;
  services.convert_to_pdf = [&limits](std::string_view, std::chrono::milliseconds limit,
                                      std::stop_token) -> Result<std::string> {
    limits.push_back(limit);
    return std::string("%PDF-1.7 fixed");
  };
  // Adds a paragraph of 47 bytes until the size is reached, so the text can run up to 46 bytes
  // over: for 3,000,000 it takes 63,830 paragraphs, or 3,000,010 bytes.
  const auto chat_of = [](std::size_t bytes) {
    ExportReportRequest request = request_with("pdf");
    std::string text;
    while (text.size() < bytes) text += "The regional figures grew again this quarter.\n\n";
    request.messages = {{"user", "Summarise it."}, {"assistant", text}};
    return request;
  };

  const Json small = answer_json(export_chat_document(sessions_, chat_of(3'000'000), services));
  EXPECT_EQ(small["status"], "exported") << small.dump();
  ASSERT_EQ(limits.size(), 1u);
  // A text of at least 3,000,000 bytes has three or more started megabytes, so its limit must lie
  // above the base plus two shares.
  EXPECT_GT(limits[0], kPdfConversionBaseLimit + 2 * kPdfConversionLimitPerMegabyte);

  const Json big = answer_json(export_chat_document(sessions_, chat_of(kPdfExportMaxChatBytes + 1'000'000), services));
  EXPECT_EQ(big["status"], "error");
  // The default stands in for a missing key, so the checks below report it and no exception ends
  // the test.
  const std::string reason = big.value("reason", "");
  EXPECT_TRUE(reason.starts_with("This chat is 11.")) << reason;
  for (const char* named : {"up to 10.0 MB", "Markdown", "HTML", "DOCX"})
    EXPECT_NE(reason.find(named), std::string::npos) << named << " in " << reason;
  EXPECT_EQ(limits.size(), 1u) << "no conversion of the chat that is too large";
  // The file still holds the first chat of about 3 MB; writing the refused one would have made it
  // larger than the limit.
  EXPECT_LT(fs::file_size(folder() / "chat.md"), kPdfExportMaxChatBytes) << "the refused chat's transcript is not written";
  EXPECT_EQ(home_.log_events("export.failed").back()["error_code"], "pdf_too_large");
  ExportReportRequest as_docx = chat_of(kPdfExportMaxChatBytes + 1'000'000);
  as_docx.format = "docx";
  EXPECT_EQ(answer_json(export_chat_document(sessions_, as_docx, services))["status"], "exported");
}

TEST(PdfConversionLimit, GrowsPerStartedMegabyteUpToTheLargestChat) {
  using std::chrono::milliseconds;
  struct Case {
    std::size_t bytes;
    std::optional<milliseconds> limit;  // none: refused
  };
  // Sizes are rounded up to whole megabytes of 1,000,000 bytes. An empty chat gets the base alone,
  // 1 and 1,000,000 bytes both count as one megabyte, and 1,000,001 counts as two. The largest
  // chat gets ten shares, and one byte more is refused.
  const std::vector<Case> cases = {
      {0, kPdfConversionBaseLimit},
      {1, kPdfConversionBaseLimit + kPdfConversionLimitPerMegabyte},
      {1'000'000, kPdfConversionBaseLimit + kPdfConversionLimitPerMegabyte},
      {1'000'001, kPdfConversionBaseLimit + 2 * kPdfConversionLimitPerMegabyte},
      {kPdfExportMaxChatBytes, kPdfConversionBaseLimit + 10 * kPdfConversionLimitPerMegabyte},
      {kPdfExportMaxChatBytes + 1, std::nullopt},
      {50'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Result<milliseconds> limit = pdf_conversion_limit(c.bytes);
    // Stops the test on a mismatch, because the value is read next and a refused size has none.
    ASSERT_EQ(limit.has_value(), c.limit.has_value());
    if (c.limit) {
      EXPECT_EQ(*limit, *c.limit);
    }
  }
  const Result<milliseconds> refused = pdf_conversion_limit(50'000'000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("This chat is 50.0 MB; a PDF export takes chats up to 10.0 MB.")) << refused.error();
}

TEST_F(ExportCommandTest, ExportCompletedCarriesTheNormalisedFormat) {
  reset_telemetry_for_tests();
  // The destructor runs on every way out of the test, also when an ASSERT returns early, so
  // telemetry does not stay on for the tests that follow.
  struct TelemetryOff {
    ~TelemetryOff() { reset_telemetry_for_tests(); }
  } off;
  TelemetryInitOptions telemetry;
  // With no batcher running, the events stay in the queue table, where the test reads them back.
  telemetry.start_batcher = false;
  ASSERT_TRUE(init_telemetry(telemetry));
  ExportReportRequest pair = request_with(std::nullopt);
  pair.decision_override = ExportDecisionOverride{"export_fast", "full_session"};
  ASSERT_EQ(run(pair).status, "exported");
  ASSERT_EQ(run(request_with(" PDF ")).status, "exported");
  ASSERT_EQ(run(request_with("htm")).status, "error");  // no event for a failed export

  std::vector<Json> completed;
  auto db = sqlite::Database::open(home_.app_data() / kTelemetryQueueFile);
  ASSERT_TRUE(db);
  // Sorting by id gives the events in the order they were queued, so the first completed one
  // belongs to the first export.
  auto rows = db->prepare("SELECT event_json FROM telemetry_queue ORDER BY id");
  ASSERT_TRUE(rows);
  while (*rows->step()) {
    Json event = Json::parse(*rows->column_text(0));
    // Other events may share the queue, so they are filtered out before counting.
    if (event["event_name"] == "export.completed") completed.push_back(std::move(event));
  }
  ASSERT_EQ(completed.size(), 2u);
  // The scope path has no requested format, so the event names the pair of files it writes.
  EXPECT_EQ(completed[0]["properties"]["format"], "html+markdown");
  EXPECT_EQ(completed[0]["properties"]["scope"], "full_session");
  EXPECT_EQ(completed[1]["properties"]["format"], "pdf");
  EXPECT_EQ(completed[1]["properties"]["scope"], "chat_document");
  EXPECT_TRUE(completed[1]["properties"]["dur_ms"].is_number_unsigned());
}

TEST(ExportRequestReader, ReadsStrictly) {
  struct Case {
    std::string json;
    bool readable;
  };
  // Unknown keys are ignored, and null counts as absent for the format and for the scope. A
  // missing message list, an override without an action and a format that is not a string make the
  // request unreadable.
  const std::vector<Case> cases = {
      {R"({"messages":[]})", true},
      {R"({"messages":[{"role":"user","content":"x","attachments":"ignored"}],"format":null,"extra":1})", true},
      {R"({"messages":[],"decision_override":{"scope":"full_session"}})", false},
      {R"({"messages":[],"decision_override":{"action":"export_fast","scope":null}})", true},
      {R"({"session_id":"s"})", false},
      {R"({"messages":[],"format":3})", false},
  };
  for (const Case& c : cases) {
    const Result<ExportReportRequest> read = ExportReportRequest::from_json(Json::parse(c.json));
    // The error text exists only after a failed read, so it is asked for only then.
    EXPECT_EQ(read.has_value(), c.readable) << c.json << (read ? "" : " -> " + read.error());
  }
  const ExportReportRequest read = *ExportReportRequest::from_json(Json::parse(R"({"messages":[],"format":null})"));
  // A null format has to stay absent and not become an empty string, because an empty format is
  // refused while an absent one leads to the scope path.
  EXPECT_FALSE(read.format.has_value());
}

TEST(ExportAnswer, KeysInOrderAndNonFiniteConfidenceAsNull) {
  // NaN has no form in JSON, so the confidence has to come out as null. No language is given, so
  // the question and labels are in English.
  ExportReportResult result = build_scope_confirmation(
      ExportDecision{"clarify", "unclear", std::numeric_limits<double>::quiet_NaN(), "hint"}, std::nullopt);
  // Compared as text, because comparing parsed objects need not notice a change in the order of
  // the keys. The hint is set here, so the decision gains its filename_hint key.
  EXPECT_EQ(serialize_export_report_result(result),
            R"({"status":"needs_confirmation","decision":{"action":"clarify","scope":"unclear","confidence":null,)"
            R"("filename_hint":"hint"},"question":"Choose what to export: the last assistant reply or the full )"
            R"(session?","options":[{"id":"last_reply","label":"Export last reply"},{"id":"full_session",)"
            R"("label":"Export full session"}],"reason":"scope_required"})");
}

}  // namespace
}  // namespace halvet
