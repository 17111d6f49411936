/*
 * Runs whole tool calls on files in a temporary session and checks how documents, spreadsheets and
 * presentations are read. A fake extractor replaces the process-wide hook in several tests, so
 * that routing and result fields can be checked against a known text; the broken document test and
 * the workbook paging and guard tests leave the hook alone. Each call goes from a path reference
 * to a choice of reader, then to a result with a proposal for the next read, or to an error text.
 * Presentations also have their pictures written into the session folder and the links in their
 * text changed to match. The fake notes the files it was asked for, which shows whether a read
 * went through extraction.
 */
#include "tools/files/files_document_read.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/document_text.h"
#include "infra/file_hash.h"
#include "infra/media_types.h"
#include "support/zip_writer.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Stands in for the document text service: writes `text` as the normalised file of every
// document and records which paths it was asked for.
class FakeDocumentText {
 public:
  // Installs the hook and keeps the one it replaces. The lambda captures this, so the object must
  // stay in place for as long as the hook is set.
  FakeDocumentText(fs::path cache, std::string text) : cache_(std::move(cache)), text_(std::move(text)) {
    fs::create_directories(cache_);
    previous_ = set_document_text_extractor(
        [this](const fs::path& path, const std::optional<std::string>& hint, const std::optional<std::string>&)
            -> Result<NormalizedDocument> {
          // Recorded before cache_hit is worked out, which depends on the count including this
          // request.
          asked.push_back(path.filename().string());
          NormalizedDocument record;
          const std::string ext = lowercase_extension(path);
          // The extension wins over the hint; a file with neither is taken as pdf.
          record.original_type = ext.empty() ? ascii_lower_copy(hint.value_or("pdf")) : ext;
          // Named after the file name alone, so two documents of the same name in different
          // folders would share one text file.
          record.shadow_text_path = cache_ / (path.filename().string() + ".shadow.txt");
          // The stream is a temporary and closes at the end of this statement, so the text is on
          // disk before the record is returned.
          std::ofstream(record.shadow_text_path, std::ios::binary) << text_;
          record.sections = {"Page 1"};
          // Fixed numbers, not counted from the text; finding them in a result shows that they
          // were passed on from the record.
          record.line_count = 3;
          record.char_count = 42;
          // False for the first request and true for later ones, whichever file is asked for.
          // Clearing the list starts this over.
          record.cache_hit = asked.size() > 1;
          return record;
        });
  }
  // Puts the earlier hook back, so that no later test calls into a destroyed object.
  ~FakeDocumentText() { set_document_text_extractor(std::move(previous_)); }
  static std::string ascii_lower_copy(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  std::vector<std::string> asked;

 private:
  fs::path cache_;
  std::string text_;
  DocumentTextExtractor previous_;
};

class FilesDocumentRead : public testing::FilesSessionTest {
 protected:
  fs::path cache() const { return dir_.path() / "cache"; }
};

TEST_F(FilesDocumentRead, RoutingOfReads) {
  FakeDocumentText fake(cache(), "alpha\nbeta\ngamma\n");
  testing::write_test_xlsx(root() / "book.xlsx", {{"Data", {{"s:k"}, {"s:v"}}}});
  put("R.PDF", "%PDF");
  put("noext", "%PDF");
  put("plain.txt", "text\n");
  put("sheet_by_type", "not a workbook");
  put("sheet_with_parameter", "plain text");
  // The file has no extension, so only this metadata can mark it as a document. The capitals show
  // that the kind is matched without regard to case.
  rt_.path_handle_metadata["@doc"] = PathHandleMetadata{.content_kind = "DOCUMENT"};
  add_handle("@doc", root() / "noext", PathHandleKind::upload);
  // Matched without regard to case, so cat goes to the spreadsheet reader, which then fails on
  // content that is no workbook.
  rt_.path_handle_metadata["@xls"] = PathHandleMetadata{.mime_type = "Application/VND.ms-excel"};
  add_handle("@xls", root() / "sheet_by_type", PathHandleKind::upload);
  // With a parameter after it the type no longer matches as a spreadsheet, and the same kind of
  // content is read as plain text.
  rt_.path_handle_metadata["@xlsparam"] = PathHandleMetadata{.mime_type = "application/vnd.ms-excel; x=1"};
  add_handle("@xlsparam", root() / "sheet_with_parameter", PathHandleKind::upload);

  // The action matters as well as the file: cat on a workbook gives rows without extraction, while
  // head on the same workbook goes through the document text.
  const struct {
    const char* action;
    const char* ref;
    const char* type;  // the result's type, or the start of the error
    bool extracted;
  } cases[] = {
      {"cat", "@session/book.xlsx", "excel", false},
      {"head", "@session/book.xlsx", "document", true},
      {"tail", "@session/R.PDF", "document", true},
      {"cat", "@doc", "document", true},
      {"cat", "@xls", "Cannot detect file format", false},
      {"cat", "@xlsparam", "text", false},
      {"head", "@session/plain.txt", "text", false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that the last check speaks of this call alone.
    fake.asked.clear();
    const auto r = call(Json{{"action", c.action}, {"path_ref", c.ref}});
    // Folds success and failure into one string: the type, or content_kind where a result has no
    // type, or else the error. Only the start is compared, so an error may go on with details.
    const std::string seen = r ? (*r).value("type", (*r).value("content_kind", std::string())) : r.error();
    EXPECT_TRUE(seen.starts_with(c.type)) << c.action << " " << c.ref << " -> " << seen;
    EXPECT_EQ(!fake.asked.empty(), c.extracted) << c.action << " " << c.ref;
  }
}

TEST_F(FilesDocumentRead, DocumentFieldsOverTheNormalisedText) {
  FakeDocumentText fake(cache(), "alpha\nbeta\ngamma\n");
  put("doc.pdf", "%PDF");
  const std::string doc = (root() / "doc.pdf").string();
  const std::string target = (cache() / "doc.pdf.shadow.txt").string();
  const Json cat = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/doc.pdf"}, {"lines", 1}});
  // Compares the whole object, so an added or lost field fails too. The request for 1 line does
  // not shorten cat, which returns all 3. The size is 17, the bytes of the extracted text (6 + 5 +
  // 6), not the 4 bytes of the file itself.
  EXPECT_EQ(cat, (Json{{"cache_hit", false},
                       {"content", "alpha\nbeta\ngamma\n"},
                       {"content_kind", "document"},
                       {"document_char_count", 42},
                       {"document_line_count", 3},
                       {"end_line", 3},
                       {"extraction_mode", "text_extract"},
                       {"extraction_status", "ok"},
                       {"has_more", false},
                       {"is_complete", true},
                       {"lines", 3},
                       {"next_read_request", nullptr},
                       {"normalized", true},
                       {"normalized_read_target", target},
                       {"original_type", "pdf"},
                       {"path", doc},
                       {"sections", {"Page 1"}},
                       {"size", 17},
                       {"start_line", 1},
                       {"total_lines", 3},
                       {"type", "document"}}));

  // Unlike cat, head honours lines: it returns the first line without its newline and proposes
  // offset 1 with the same count. This is the second request to the fake, hence the cache hit.
  const Json head = call_ok(Json{{"action", "head"}, {"path_ref", "@session/doc.pdf"}, {"lines", 1}});
  EXPECT_EQ(head["content"], "alpha");
  EXPECT_EQ(head["cache_hit"], true);
  EXPECT_EQ(head["next_read_request"]["input"],
            (Json{{"action", "head"}, {"path_ref", "@session/doc.pdf"}, {"offset", 1}, {"lines", 1}}));

  // All three lines end in a, so 3 matches show that $ works at each line end. The matches name
  // the original document, not the text file that was searched.
  const Json grep = call_ok(Json{{"action", "grep"}, {"path_ref", "@session/doc.pdf"}, {"pattern", "a$"}});
  EXPECT_EQ(grep["path"], doc);
  ASSERT_EQ(grep["count"], 3);
  for (const Json& m : grep["matches"]) EXPECT_EQ(m["file"], doc);
  EXPECT_EQ(grep["type"], "document");

  // The pattern is checked after the document text was made.
  fake.asked.clear();
  EXPECT_EQ(call_err(Json{{"action", "grep"}, {"path_ref", "@session/doc.pdf"}}), "pattern required for grep");
  EXPECT_EQ(fake.asked, std::vector<std::string>{"doc.pdf"});
}

// No fake here: the standing extractor meets a file too short to be a zip archive. The error text
// is itself JSON, so it is parsed before its fields are checked.
TEST_F(FilesDocumentRead, ABrokenDocumentFailsWithTheDocumentFailureText) {
  put("doc.docx", "PK");
  const std::string error = call_err(Json{{"action", "head"}, {"path_ref", "@session/doc.docx"}});
  const Json failure = Json::parse(error);
  EXPECT_EQ(failure["error_code"], "DOCUMENT_EXTRACTION_FAILED");
  EXPECT_EQ(failure["error"], "Failed to extract text from the local Word document.");
  EXPECT_EQ(failure["reason"], "invalid Zip archive: Not a zip archive");
  EXPECT_EQ(failure["cache_hit"], false);
  // Asked again, the failure is replayed from the shadow text cache.
  EXPECT_EQ(Json::parse(call_err(Json{{"action", "head"}, {"path_ref", "@session/doc.docx"}}))["cache_hit"], true);
}

TEST_F(FilesDocumentRead, SlidePicturesWrittenOnceAndLinksRewritten) {
  // Pins the hash to the known FNV-1a value for "a". The folder names below are computed with the
  // same function, so a change in it would otherwise go unnoticed.
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  // Mixes targets that must change with targets that must not. The two picture names and #top get
  // the folder in front; the http address, the bare https, the empty target and the last link,
  // which is never closed, stay as they are.
  FakeDocumentText fake(cache(), "![](image1.png) [w](http://x/y) [h](https) [e]() ![](image2.jpeg) [t](#top) ](open");
  const fs::path deck = root() / "deck.pptx";
  // Declares the picture types in both ways a package can: png by extension for all parts, jpeg by
  // an override for one named part.
  const std::string types =
      R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="png" ContentType="image/png"/><Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/ppt/media/image2.jpeg" ContentType="image/jpeg"/></Types>)";
  testing::write_zip(deck, {{"[Content_Types].xml", types},
                            {"ppt/slides/slide1.xml", "<p/>"},
                            {"ppt/media/image1.png", "PNGBYTES"},
                            {"ppt/media/image2.jpeg", "JPEGBYTES"}});
  // The folder name is a hash of the full path, so the same deck gets the same folder on each
  // read.
  const std::string key = fnv1a64_hex(deck.string());
  const fs::path folder = root() / "pptx_images" / key;
  // A link planted where a picture goes is left alone, and so is its target.
  fs::create_directories(folder);
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, folder / "image2.jpeg");

  const std::string handle = "@session/pptx_images/" + key;
  const Json first = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/deck.pptx"}});
  EXPECT_EQ(first["image_dir_handle"], handle);
  // The jpeg link is rewritten even though its place in the folder is taken by the planted
  // symlink.
  EXPECT_EQ(first["content"], "![](" + handle + "/image1.png) [w](http://x/y) [h](https) [e]() ![](" + handle +
                                  "/image2.jpeg) [t](" + handle + "/#top) ](open");
  EXPECT_EQ(testing::slurp(folder / "image1.png"), "PNGBYTES");
  EXPECT_EQ(testing::slurp(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(folder / "image2.jpeg"));

  // Changes the written picture so that the next read shows whether it is written again. The
  // edited content must survive, and head must report the same folder as cat did.
  std::ofstream(folder / "image1.png") << "edited";
  const Json second = call_ok(Json{{"action", "head"}, {"path_ref", "@session/deck.pptx"}});
  EXPECT_EQ(second["image_dir_handle"], handle);
  EXPECT_EQ(testing::slurp(folder / "image1.png"), "edited");

  // A presentation without pictures: no folder, text as it is.
  testing::write_zip(root() / "bare.pptx", {{"[Content_Types].xml", types}, {"ppt/slides/slide1.xml", "<p/>"}});
  // The content types still name a picture, but the package holds none, and that is what decides:
  // no handle is given and the links stay relative.
  const Json bare = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/bare.pptx"}});
  EXPECT_FALSE(bare.contains("image_dir_handle"));
  EXPECT_EQ(bare["content"], "![](image1.png) [w](http://x/y) [h](https) [e]() ![](image2.jpeg) [t](#top) ](open");
  EXPECT_FALSE(fs::exists(root() / "pptx_images" / fnv1a64_hex((root() / "bare.pptx").string())));
  // A picture that inflates past its budget is skipped; the others are written.
  const fs::path bomb = root() / "bomb.pptx";
  // One byte over the limit. A run of zeros compresses well, so the size that counts is the
  // inflated one.
  testing::write_zip_with_zeros(bomb, {{"[Content_Types].xml", types}, {"ppt/slides/slide1.xml", "<p/>"},
                                       {"ppt/media/image1.png", "PNGBYTES"}},
                                "ppt/media/image9.png", kPptxPictureMaxBytes + 1);
  const Json bombed = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/bomb.pptx"}});
  const fs::path bomb_folder = root() / "pptx_images" / fnv1a64_hex(bomb.string());
  // One picture was written, so the folder handle is still given.
  EXPECT_EQ(bombed["image_dir_handle"], "@session/pptx_images/" + fnv1a64_hex(bomb.string()));
  EXPECT_EQ(testing::slurp(bomb_folder / "image1.png"), "PNGBYTES");
  EXPECT_FALSE(fs::exists(bomb_folder / "image9.png"));
  // A file that is no package still reads; picture extraction fails silently.
  put("broken.pptx", "not a zip");
  EXPECT_FALSE(call_ok(Json{{"action", "cat"}, {"path_ref", "@session/broken.pptx"}}).contains("image_dir_handle"));
}

TEST_F(FilesDocumentRead, WorkbookCatPagesThroughTheEntry) {
  // The first row is the header and is not counted as data, which leaves 1200 rows to page
  // through.
  testing::SheetRows rows{{"s:N"}};
  for (int i = 1; i <= 1200; ++i) rows.push_back({"n:" + std::to_string(i)});
  testing::write_test_xlsx(root() / "big.xlsx", {{"Big", rows}});
  const Json page = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/big.xlsx"}, {"lines", 900}});
  // The 900 rows asked for are cut to 500, and the proposal carries the cut value with offset 500.
  EXPECT_EQ(page["row_limit"], 500);
  EXPECT_EQ(page["next_read_request"],
            (Json{{"tool_name", "files"},
                  {"reason", "continue_after_returned_rows"},
                  {"input", {{"action", "cat"}, {"path_ref", "@session/big.xlsx"}, {"offset", 500}, {"lines", 500}}}}));
  // Rows 1001 to 1200 are left after offset 1000, fewer than a full page, so the paging ends here.
  const Json last = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/big.xlsx"}, {"offset", 1000}});
  EXPECT_EQ(last["returned_rows"], 200);
  EXPECT_TRUE(last["next_read_request"].is_null());
}

// cat reads a spreadsheet under source_index/ as rows; every other read there stays refused.
TEST_F(FilesDocumentRead, SpreadsheetCatIsExemptFromTheSourceIndexGuard) {
  // The folder lies below another one, so the guard has to find source_index inside the path and
  // not just at its start.
  fs::create_directories(root() / "x" / "source_index");
  testing::write_test_xlsx(root() / "x" / "source_index" / "rows.xlsx", {{"Data", {{"s:k"}, {"s:v"}}}});
  const Json rows = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/x/source_index/rows.xlsx"}});
  EXPECT_EQ(rows["returned_rows"], 1);  // the row below the header
  // The same workbook is refused for these actions, so being a spreadsheet is not enough to pass
  // the guard.
  for (const char* action : {"head", "tail", "stat"}) {
    EXPECT_TRUE(call_err(Json{{"action", action}, {"path_ref", "@session/x/source_index/rows.xlsx"}})
                    .starts_with("SOURCE_INDEX_INTERNAL_ONLY: "))
        << action;
  }
  // The other half of the rule: cat alone is not enough either, since a JSON file in that folder
  // is still refused.
  std::ofstream(root() / "x" / "source_index" / "i.json") << "{}";
  EXPECT_TRUE(call_err(Json{{"action", "cat"}, {"path_ref", "@session/x/source_index/i.json"}})
                  .starts_with("SOURCE_INDEX_INTERNAL_ONLY: "));
}

}  // namespace
}  // namespace halvet
