/*
 * Checks how attachments on user messages become numbered text blocks and handles kept in the
 * session runtime. The main tests build messages, pass them to build_attachment_blocks or
 * build_selected_folders_block, and read the message content, which is changed in place. For
 * attachments they also read the runtime, which gathers path handles, their metadata and image
 * assets. The references written into the text are the keys of those maps, so both sides have to
 * agree. The naming helpers are pinned on their own, since a reference is made of a name slug, the
 * attachment's position and a hash of its path.
 */
#include "chat/setup/attachment_blocks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

ChatAttachmentInput block_input(std::string name, std::string path, std::optional<std::string> mime = std::nullopt) {
  return ChatAttachmentInput{.name = std::move(name), .path = std::move(path), .mime_type = std::move(mime)};
}

class AttachmentBlocks : public testing::IsolatedHomeTest {
 protected:
  // gtest builds a new fixture object for each test, so handles never leak between tests, while
  // repeated builds inside one test share this runtime.
  LiveSessionRuntime runtime_;
};

// The number inside a handle is the attachment's position in the message, while the list number
// restarts in each block. The PDF is the second attachment, so its handle has _2_, yet it is item
// 1 under the file handles.
TEST_F(AttachmentBlocks, WorkedExample) {
  std::vector<ChatMessageInput> messages = {
      {.role = "user",
       .content = "Compare these.",
       .attachments = {block_input("chart.png", "D:\\data\\chart.png"),
                       block_input("Q3 Report.pdf", "D:\\data\\Q3 Report.pdf")}}};
  build_attachment_blocks(runtime_, messages);
  EXPECT_EQ(messages[0].content,
            "Compare these.\n\n"
            "Attached images:\n"
            "1. chart.png -> @image:chart_png_1_8042b37e\n\n"
            "Attached file handles:\n"
            "1. Q3 Report.pdf [pdf document] -> @upload:q3_report_pdf_2_ac040da9");
  // The image gets an upload handle too, although the text names only its @image reference. Both
  // end in the same slug, position and hash.
  EXPECT_EQ(runtime_.turn_upload_handles,
            (std::vector<std::string>{"@upload:chart_png_1_8042b37e", "@upload:q3_report_pdf_2_ac040da9"}));
  const PathHandleEntry& image_upload = runtime_.path_handles.at("@upload:chart_png_1_8042b37e");
  EXPECT_EQ(image_upload.resolved_path, fs::path("D:\\data\\chart.png"));
  EXPECT_EQ(image_upload.kind, PathHandleKind::upload);
  EXPECT_TRUE(image_upload.readable);
  EXPECT_FALSE(image_upload.writable);
  // No MIME type was declared, so the kind and type follow from the .pdf ending.
  const PathHandleMetadata& pdf = runtime_.path_handle_metadata.at("@upload:q3_report_pdf_2_ac040da9");
  EXPECT_EQ(pdf.content_kind, "document");
  EXPECT_EQ(pdf.original_type, "pdf");
  EXPECT_FALSE(pdf.normalized_read_target);  // no such file here
  EXPECT_TRUE(pdf.registered_at_ms);
  // The stored source keeps its backslashes; slashes are unified only for the key and the hash.
  // The MIME type follows from the .png ending.
  const SessionImageAsset& asset = runtime_.image_assets.at("@image:chart_png_1_8042b37e");
  EXPECT_EQ(asset.source_type, "local");
  EXPECT_EQ(asset.original_source, "D:\\data\\chart.png");
  EXPECT_EQ(asset.origin_kind, "");
  EXPECT_EQ(asset.mime, "image/png");
  EXPECT_EQ(asset.preview_source, (ImagePreviewSourceRecord{"local", "D:\\data\\chart.png", "image/png"}));
  EXPECT_EQ(runtime_.image_assets.size(), 1u);

  // Running the same request again changes nothing.
  const LiveSessionRuntime once = runtime_;
  const std::string content = messages[0].content;
  build_attachment_blocks(runtime_, messages);
  EXPECT_EQ(messages[0].content, content);
  EXPECT_EQ(runtime_.path_handles, once.path_handles);
}

TEST_F(AttachmentBlocks, NamingHelpers) {
  EXPECT_EQ(path_hash8("abc"), "1a47e90b");
  EXPECT_EQ(path_hash8("D:\\data\\Q3 Report.pdf"), "ac040da9");
  // Outer spaces and the direction of the slashes do not count, so this spelling hashes like the
  // one above and leads to the same handle.
  EXPECT_EQ(path_hash8("  D:/data/Q3 Report.pdf "), "ac040da9");
  // Letters are lowered, each run of other characters becomes one underscore, and underscores at
  // the ends are dropped: " (" and ")." give one each. Chinese characters count as other
  // characters, and a name with nothing left becomes file.
  const std::pair<const char*, const char*> slugs[] = {
      {"Q3 Report (final).pdf", "q3_report_final_pdf"}, {"?!...", "file"}, {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", "pdf"},
      {"  A--b  ", "a_b"}, {"", "file"},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(attachment_name_slug(name), slug) << name;
  // Only the slashes change. Letter case stays, so paths that differ in case get different keys.
  EXPECT_EQ(attachment_path_key("C:\\a\\B.txt"), "C:/a/B.txt");
  // The text is trimmed even when there are no entries to add.
  EXPECT_EQ(append_numbered_block("  hi  ", "H", {}), "hi");
  // With empty text the block starts at once, without the blank line that otherwise separates it.
  EXPECT_EQ(append_numbered_block("", "H", {{"a", "@x"}, {"b", "@y"}}), "H:\n1. a -> @x\n2. b -> @y");
  // The heading counts as present anywhere in the text, not just at the start of a line.
  EXPECT_EQ(append_numbered_block(" see H here ", "H", {{"a", "@x"}}), "see H here");
}

TEST_F(AttachmentBlocks, EdgeCases) {
  const fs::path dir = home_.path() / "files";
  fs::create_directories(dir);
  const std::string doc = (dir / "doc one.txt").string();
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before a case names its path.
  std::ofstream(doc) << "t";
  struct Case {
    const char* name;
    ChatMessageInput message;
    std::string content;
    std::vector<std::string> uploads;
  };
  // Positions count every attachment, even those that give nothing: z.md is fourth, so its handle
  // has _4_ though it is listed as 1. Position also keeps two equal attachments apart, as _1_ and
  // _2_. A path found in the text is numbered after the attachments. When the text already holds
  // the heading, the block is left out but the upload handle is still registered.
  const std::vector<Case> cases = {
      {"plain text is trimmed", {.role = "user", .content = "  hello \n"}, "hello", {}},
      {"same name and path twice",
       {.role = "user", .content = "x", .attachments = {block_input("a.txt", "/p/a.txt"), block_input("a.txt", "/p/a.txt")}},
       "x\n\nAttached file handles:\n1. a.txt [txt text] -> @upload:a_txt_1_" + path_hash8("/p/a.txt") +
           "\n2. a.txt [txt text] -> @upload:a_txt_2_" + path_hash8("/p/a.txt"),
       {"@upload:a_txt_1_" + path_hash8("/p/a.txt"), "@upload:a_txt_2_" + path_hash8("/p/a.txt")}},
      {"punctuation-only and Chinese names, blank name",
       {.role = "user",
        .content = "",
        .attachments = {block_input("?!", "/p/q"), block_input("\xE6\x8A\xA5\xE5\x91\x8A.pdf", "/p/r.pdf"),
                        block_input(" ", "/p/s.bin")}},
       "Attached file handles:\n1. ?! -> @upload:file_1_" + path_hash8("/p/q") +
           "\n2. \xE6\x8A\xA5\xE5\x91\x8A.pdf [pdf document] -> @upload:pdf_2_" + path_hash8("/p/r.pdf") +
           "\n3. attachment -> @upload:file_3_" + path_hash8("/p/s.bin"),
       {"@upload:file_1_" + path_hash8("/p/q"), "@upload:pdf_2_" + path_hash8("/p/r.pdf"),
        "@upload:file_3_" + path_hash8("/p/s.bin")}},
      {"text already holding the images heading",
       {.role = "user", .content = "Attached images: none", .attachments = {block_input("p.png", "/p/p.png")}},
       "Attached images: none",
       {"@upload:p_png_1_" + path_hash8("/p/p.png")}},
      {"https pdf and http png give nothing; blank path skipped but counted",
       {.role = "user",
        .content = "y",
        .attachments = {block_input("d.pdf", "https://h.example/d.pdf"), block_input("p.png", "http://h.example/p.png"),
                        block_input("b", "  "), block_input("z.md", "/p/z.md")}},
       "y\n\nAttached file handles:\n1. z.md [md text] -> @upload:z_md_4_" + path_hash8("/p/z.md"),
       {"@upload:z_md_4_" + path_hash8("/p/z.md")}},
      {"a named path joins, an attached one is not repeated",
       {.role = "user", .content = "read " + doc + " please", .attachments = {block_input("doc one.txt", doc)}},
       "read " + doc + " please\n\nAttached file handles:\n1. doc one.txt [txt text] -> @upload:doc_one_txt_1_" +
           path_hash8(doc),
       {"@upload:doc_one_txt_1_" + path_hash8(doc)}},
      {"a named path only",
       {.role = "user", .content = "(" + doc + ")", .attachments = {block_input("x.csv", "/p/x.csv")}},
       "(" + doc + ")\n\nAttached file handles:\n1. x.csv [csv text] -> @upload:x_csv_1_" + path_hash8("/p/x.csv") +
           "\n2. doc one.txt [txt text] -> @upload:doc_one_txt_2_" + path_hash8(doc),
       {"@upload:x_csv_1_" + path_hash8("/p/x.csv"), "@upload:doc_one_txt_2_" + path_hash8(doc)}},
      {"assistant messages are left alone",
       {.role = "assistant", .content = " a ", .attachments = {block_input("a.txt", "/p/a.txt")}},
       " a ",
       {}},
  };
  for (const auto& c : cases) {
    // A new runtime for each case keeps the expected upload list free of handles from earlier
    // cases.
    LiveSessionRuntime runtime;
    std::vector<ChatMessageInput> messages = {c.message};
    build_attachment_blocks(runtime, messages);
    EXPECT_EQ(messages[0].content, c.content) << c.name;
    EXPECT_EQ(runtime.turn_upload_handles, c.uploads) << c.name;
    // The attachments must stay as they were sent: a path found in the text gets a handle but is
    // not added to this list.
    EXPECT_EQ(messages[0].attachments, c.message.attachments) << c.name;
  }
}

TEST_F(AttachmentBlocks, RemoteImagesKeepTheirSignedUrlWhenResent) {
  const ChatAttachmentInput remote = block_input("sky", "https://CDN.example.com:443/sky.jpg", "image/jpg");
  std::vector<ChatMessageInput> messages = {{.role = "user", .content = "", .attachments = {remote}}};
  build_attachment_blocks(runtime_, messages);
  // The hash uses the URL as sent, with its capitals and port, while the asset stores the cleaned
  // form.
  const std::string ref = "@image:sky_1_" + path_hash8(remote.path);
  EXPECT_EQ(messages[0].content, "Attached images:\n1. sky -> " + ref);
  // A remote image has no local file, so it gets an image asset but no path handle.
  EXPECT_TRUE(runtime_.path_handles.empty());
  SessionImageAsset& stored = runtime_.image_assets.at(ref);
  EXPECT_EQ(stored.source_type, "remote");
  EXPECT_EQ(stored.origin_kind, "user_remote");
  // Cleaning lowers the host and drops 443, the default port of https. The declared image/jpg
  // likewise becomes image/jpeg.
  EXPECT_EQ(stored.original_source, "https://cdn.example.com/sky.jpg");
  EXPECT_EQ(stored.mime, "image/jpeg");
  // These values stand for relay state gained between turns. A rebuild with the same reference and
  // the same original_source must keep them.
  stored.latest_signed_url = "https://signed";
  stored.expires_at = "2030-01-01T00:00:00Z";
  stored.relay_object_key = "relay/1";

  std::vector<ChatMessageInput> again = {{.role = "user", .content = "", .attachments = {remote}}};
  build_attachment_blocks(runtime_, again);
  EXPECT_EQ(runtime_.image_assets.at(ref).latest_signed_url, "https://signed");
  EXPECT_EQ(runtime_.image_assets.at(ref).relay_object_key, "relay/1");

  // Another source under the same reference starts fresh.
  runtime_.image_assets.at(ref).original_source = "https://elsewhere/sky.jpg";
  build_attachment_blocks(runtime_, again);
  EXPECT_FALSE(runtime_.image_assets.at(ref).latest_signed_url);
  EXPECT_EQ(runtime_.image_assets.at(ref).original_source, "https://cdn.example.com/sky.jpg");

  // Without a declared type the URL's path decides the MIME type.
  std::vector<ChatMessageInput> query = {
      {.role = "user", .content = "", .attachments = {block_input("q", "https://h.example/render.webp?x=1")}}};
  // The name q has no ending, so webp comes from the URL's path with the query cut off. The hash
  // still covers the whole URL, query included.
  build_attachment_blocks(runtime_, query);
  EXPECT_EQ(runtime_.image_assets.at("@image:q_1_" + path_hash8("https://h.example/render.webp?x=1")).mime,
            "image/webp");
}

TEST_F(AttachmentBlocks, DocumentMetadataNamesTheShadowTextFile) {
  const fs::path pdf = home_.path() / "r.pdf";
  // The file has to exist: in the worked example a missing PDF gets no read target.
  std::ofstream(pdf) << "%PDF";
  const PathHandleMetadata meta = attachment_handle_metadata(block_input("r.pdf", pdf.string(), "application/pdf"));
  EXPECT_EQ(meta.mime_type, "application/pdf");
  // ASSERT stops the test here, since reading an empty optional on the next line would be
  // undefined behaviour.
  ASSERT_TRUE(meta.normalized_read_target);
  const fs::path target(*meta.normalized_read_target);
  EXPECT_EQ(target.parent_path(), home_.app_data() / "runtime" / "cache" / "document_text" / "shadow");
  EXPECT_TRUE(target.filename().string().ends_with(".shadow.txt"));
  // The file name is a stem of 16 characters plus the suffix.
  EXPECT_EQ(target.filename().string().size(), 16 + std::string(".shadow.txt").size());
  // The metadata only names the place for the text; nothing is written there yet.
  EXPECT_FALSE(fs::exists(target));
  // A text file gets no target; a blank path no metadata at all.
  EXPECT_FALSE(attachment_handle_metadata(block_input("n.md", (home_.path() / "n.md").string())).normalized_read_target);
  EXPECT_TRUE(attachment_handle_metadata(block_input("x", "  ", "application/pdf")).empty());
}

TEST_F(AttachmentBlocks, SelectedFoldersGoToTheLastUserMessage) {
  const fs::path kept = home_.path() / "proj";
  fs::create_directories(kept);
  // Two of the four mounts survive. The id " proj " is trimmed, and the blank label falls back to
  // the root path as written. The removed folder is dropped for not existing, and the relative
  // path is dropped although a folder named proj exists under the home directory.
  runtime_.folder_mounts = {
      {.mount_id = " proj ", .label = "Project", .root_path = kept.string()},
      {.mount_id = "gone", .label = "Gone", .root_path = (home_.path() / "removed").string()},
      {.mount_id = "home", .label = "  ", .root_path = "~/proj"},
      {.mount_id = "rel", .label = "Rel", .root_path = "proj"},
  };
  std::vector<ChatMessageInput> messages = {
      {.role = "user", .content = "first"}, {.role = "user", .content = "second"}, {.role = "assistant", .content = "x"}};
  build_selected_folders_block(runtime_, messages);
  EXPECT_EQ(messages[0].content, "first");
  // The list is numbered after the drops, so the third mount becomes item 2. The assistant message
  // at the end does not count as the last user message.
  EXPECT_EQ(messages[1].content, "second\n\nSelected folders:\n1. Project -> @folder:proj\n2. ~/proj -> @folder:home");
  EXPECT_EQ(messages[2].content, "x");

  // Resizing to two and erasing the first leaves just the mount whose folder is missing.
  runtime_.folder_mounts.resize(2);
  runtime_.folder_mounts.erase(runtime_.folder_mounts.begin());
  std::vector<ChatMessageInput> none = {{.role = "user", .content = " y "}};
  build_selected_folders_block(runtime_, none);
  // With no usable folder the message is not touched at all, so even its outer spaces stay.
  EXPECT_EQ(none[0].content, " y ");
}

}  // namespace
}  // namespace halvet
