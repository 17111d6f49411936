/*
 * Checks the rules that decide whether an attachment is an image. remote_image_url cleans a URL
 * and returns it only if it is https and looks like an image; is_image_attachment decides for
 * local files and logs its reason. is_image_only_upload applies such checks to the last user
 * message and also wants its text blank. The cases are tables, so a new rule usually means a new
 * row.
 */
#include "chat/setup/image_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/isolated_home.h"

namespace halvet {
namespace {

ChatAttachmentInput image_check_input(std::string path, std::optional<std::string> mime = std::nullopt) {
  return ChatAttachmentInput{.name = "x", .path = std::move(path), .mime_type = std::move(mime)};
}

TEST(ImageChecks, RemoteImageUrl) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* path;
    Opt mime;
    Opt url;
  };
  // The image type may come from the path's ending, the declared MIME type or a query key such as
  // format, ext or Content_Type, whose value is percent-decoded. A .svg ending alone is not
  // enough, but a declared SVG type or type=svg is. A key such as name does not count, even with a
  // value ending in .png. Cleaning lowers the host and drops port 443 but keeps the case of the
  // path.
  const Case cases[] = {
      {"https://cdn.example.com/render?format=PNG", std::nullopt, "https://cdn.example.com/render?format=PNG"},
      {"http://cdn.example.com/render?format=PNG", std::nullopt, std::nullopt},
      {"https://Example.COM:443/a/Pic.JPG", std::nullopt, "https://example.com/a/Pic.JPG"},
      {"  \"<https://example.com/a.png>\"  ", std::nullopt, "https://example.com/a.png"},
      {"https://example.com/a.png?!.", std::nullopt, "https://example.com/a.png"},
      // Sentence marks go only after the quotes: the closing quote then stays part of the text.
      {"'https://example.com/a.png'!", std::nullopt, std::nullopt},
      {"https://example.com/a.svg", std::nullopt, std::nullopt},
      {"https://example.com/a.svg", "image/svg+xml", "https://example.com/a.svg"},
      {"https://example.com/a.svg?type=svg", std::nullopt, "https://example.com/a.svg?type=svg"},
      {"https://example.com/doc.pdf", std::nullopt, std::nullopt},
      {"https://example.com/doc", "application/pdf", std::nullopt},
      {"https://example.com/x?ex=png&Content_Type=image%2Fwebp", std::nullopt,
       "https://example.com/x?ex=png&Content_Type=image%2Fwebp"},
      {"https://example.com/x?mime=image+png", std::nullopt, std::nullopt},
      {"https://example.com/x?ext=..gif", std::nullopt, "https://example.com/x?ext=..gif"},
      {"https://example.com/x?name=a.png", std::nullopt, std::nullopt},
      {"https:///a.png", std::nullopt, std::nullopt},
      {"/tmp/a.png", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_image_url(image_check_input(c.path, c.mime)), c.url) << c.path;
}

TEST(ImageChecks, LocalImageDecisionAndItsLogLine) {
  // Without this profile the INFO lines that the test looks for would not be kept.
  testing::IsolatedHome home({.log_profile = "support"});  // keeps INFO lines
  using Opt = std::optional<std::string>;
  struct Case {
    const char* path;
    Opt mime;
    bool image;
    const char* log;
  };
  // URLs in the lines pass the logger's redaction, so only their message is compared.
  const Case cases[] = {
      {"/d/scan.JPEG", std::nullopt, true, "Attachment extension check: path='/d/scan.JPEG', ext='jpeg', supported=true"},
      {"/d/photo.png", "image/svg+xml", false,
       "Attachment MIME check: path='/d/photo.png', mime='image/svg+xml', supported=false"},
      {"/d/photo2.png", "application/octet-stream", true,
       "Attachment extension check: path='/d/photo2.png', ext='png', supported=true"},
      {"/d/raw.bin", " IMAGE/JPG ", true, "Attachment MIME check: path='/d/raw.bin', mime='image/jpg', supported=true"},
      {"/d/notes.txt", std::nullopt, false, "Attachment extension check: path='/d/notes.txt', ext='txt', supported=false"},
      {"https://h.example/a.png", std::nullopt, false,
       "Rejected remote image URL attachment for auto-preprocess: "},
      {"http://h.example/q?format=png", std::nullopt, false,
       "Rejected attachment as non-image URL: "},
      {"HTTPS://h.example/doc.pdf", std::nullopt, false, "Rejected attachment as non-image URL: "},
  };
  // A declared image type settles the answer before the ending is looked at: image/svg+xml rejects
  // photo.png, and IMAGE/JPG accepts raw.bin after trimming and lowering. application/octet-stream
  // says too little, so photo2.png is judged by its ending. URLs are turned down here even when
  // they point to an image.
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_attachment(image_check_input(c.path, c.mime)), c.image) << c.path;
    EXPECT_NE(home.log_text().find(std::string("[multimodal] ") + c.log), std::string::npos) << c.log;
  }
}

TEST(ImageChecks, ImageOnlyUpload) {
  testing::IsolatedHome home;
  const ChatAttachmentInput png1 = image_check_input("/d/a.png");
  // is_image_attachment rejects https image URLs, yet here such a URL counts as an image, so the
  // two functions must not be swapped for each other.
  const ChatAttachmentInput png2 = image_check_input("https://h.example/b.webp");
  const ChatAttachmentInput pdf = image_check_input("/d/c.pdf");
  // The content is only spaces and a newline, which has to count as no text.
  const ChatMessageInput images_only{.role = "user", .content = "  \n", .attachments = {png1, png2}};
  struct Case {
    const char* name;
    std::vector<ChatMessageInput> messages;
    bool image_only;
  };
  // One PDF among images or one word of text is enough for false, and so is a message without
  // attachments. Only the last user message is judged: an assistant reply after it is passed over,
  // and earlier turns have no effect either way.
  const Case cases[] = {
      {"two images, blank text", {images_only}, true},
      {"a pdf added", {{.role = "user", .content = "", .attachments = {png1, png2, pdf}}}, false},
      {"some text", {{.role = "user", .content = "look", .attachments = {png1}}}, false},
      {"no attachment", {{.role = "user", .content = ""}}, false},
      {"no user message", {{.role = "assistant", .content = "", .attachments = {png1}}}, false},
      {"only the last user message counts",
       {images_only, {.role = "user", .content = "and this?"}, {.role = "assistant", .content = ""}},
       false},
      {"an earlier text turn does not matter", {{.role = "user", .content = "hi"}, images_only}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_only_upload(c.messages), c.image_only) << c.name;
}

}  // namespace
}  // namespace halvet
