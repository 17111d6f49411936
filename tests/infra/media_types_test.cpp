#include "infra/media_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvet {
namespace {

TEST(MediaTypes, ImageMimeForPathByExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"a.png", "image/png"},
      {"/x/y/A.PNG", "image/png"},
      {"photo.JpG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"old.bmp", "image/bmp"},
      {"logo.svg", "image/svg+xml"},
      {"spaced.png ", "image/png"},
      {"archive.tar.png", "image/png"},
      {"scan.jpeg", "image/jpeg"},
      {"a.b.PNG", "image/png"},
      {"notes.txt", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"Makefile", std::nullopt},
      {"dir.png/notes", std::nullopt},
      {"a.tiff", std::nullopt},
      {"README", std::nullopt},
      {"trailing.", std::nullopt},
      {"", std::nullopt},
      {std::string("bad.p\xffg"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_mime_for_path(c.path), c.mime) << c.path;
  }
}

TEST(MediaTypes, ImageMimeForUrlCutsQueryAndFragment) {
  struct Case {
    std::string text;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"https://host/img/a.png?w=10", "image/png"},
      {"https://host/img/a.jpg#top", "image/jpeg"},
      {"  charts/fig.webp  ", "image/webp"},
      // The fragment is cut first, so a "?" inside it does not matter.
      {"a.gif#x?y=.txt", "image/gif"},
      {"https://host/view?file=a.png", std::nullopt},
      {"https://host/a.txt#b.png", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_mime_for_url(c.text), c.mime) << c.text;
  }
}

TEST(MediaTypes, PathComponentCount) {
  struct Case {
    std::string path;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0}, {"a.png", 1}, {"output/a.png", 2}, {"a/b/", 2}, {"/etc/x", 3}, {"./a/../b", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_component_count(c.path), c.count) << c.path;
  }
}

TEST(MediaTypes, WindowsFileNamesAndDotFiles) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {".png", std::nullopt},           {"dir/.png", std::nullopt}, {"C:\\out\\chart.PNG", "image/png"},
      {"C:\\a.png\\notes", std::nullopt}, {"x..png", "image/png"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(image_mime_for_path(path), mime) << path;
}

TEST(MediaTypes, NormalizeImageMime) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" IMAGE/PNG ", "image/png"}, {"image/jpg", "image/jpeg"}, {"image/jpeg", "image/jpeg"},
      {"image/svg+xml", "image/svg+xml"}, {"image/tiff", std::nullopt}, {"text/plain", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [declared, mime] : cases) EXPECT_EQ(normalize_image_mime(declared), mime) << declared;
}

TEST(MediaTypes, ImageFormatTableLookups) {
  // Declared types: the row found (by its extension) or none.
  const std::pair<const char*, const char*> by_mime[] = {
      {"  IMAGE/JPG ", "jpg"}, {"image/jpeg", "jpg"}, {"image/svg+xml", "svg"},
      {"image/tiff", nullptr}, {"png", nullptr},      {"application/pdf", nullptr},
  };
  for (const auto& [declared, ext] : by_mime) {
    const ImageFormat* row = image_format_for_mime(declared);
    if (ext == nullptr) {
      EXPECT_EQ(row, nullptr) << declared;
    } else {
      ASSERT_NE(row, nullptr) << declared;
      EXPECT_EQ(row->extension, ext) << declared;
    }
  }
  EXPECT_EQ(image_format_for_mime("image/jpg")->mime, "image/jpeg");
  EXPECT_FALSE(image_format_for_mime("image/svg+xml")->supported);

  const std::pair<const char*, const char*> by_ext[] = {
      {"..PNG", "png"}, {" jpeg ", "jpeg"}, {"svg", "svg"}, {"tiff", nullptr}, {"", nullptr}, {"...", nullptr},
  };
  for (const auto& [text, ext] : by_ext) {
    const ImageFormat* row = image_mime_from_extension(text);
    if (ext == nullptr) {
      EXPECT_EQ(row, nullptr) << text;
    } else {
      ASSERT_NE(row, nullptr) << text;
      EXPECT_EQ(row->extension, ext) << text;
    }
  }
}

TEST(MediaTypes, LowercaseExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.PDF", "pdf"}, {"dir/archive.tar.GZ", "gz"}, {".pdf", ""},  {"dir/..", ""},
      {"name.", ""},         {"noext", ""},                {"a.b/c", ""}, {"x\\y.Md", "md"},
      {"bad.\xff", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(lowercase_extension(path), ext) << path;
}

TEST(MediaTypes, ResolveImageMime) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* path;
    Opt declared;
    Opt mime;
  };
  const Case cases[] = {
      {"a.svg", std::nullopt, std::nullopt},
      {"a.png", "image/svg+xml", "image/png"},
      {"a.png", "application/octet-stream", std::nullopt},
      {"a.png", "application/pdf", std::nullopt},
      {"a.bin", "image/jpg", "image/jpeg"},
      {"a.svg", "image/svg+xml", std::nullopt},
      {"photo.JPEG", std::nullopt, "image/jpeg"},
      {"a.tiff", "image/tiff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_mime(c.path, c.declared), c.mime) << c.path;
}

TEST(MediaTypes, AttachmentKindsAndLabels) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* path;
    Opt declared;
    Opt extension;
    Opt kind;
    Opt label;
  };
  const Case cases[] = {
      {"noext", "Application/PDF", "pdf", "document", "pdf document"},
      {"notes.TXT", "application/pdf", "txt", "text", "txt text"},
      {"report.docx", std::nullopt, "docx", "document", "docx document"},
      {"data.csv", std::nullopt, "csv", "text", "csv text"},
      {"tool.skill", std::nullopt, "skill", "skill_package", "skill package"},
      {"bundle.zip", std::nullopt, "zip", "skill_package", "skill package"},
      {"photo.png", "image/png", "png", std::nullopt, std::nullopt},
      {"noext", "text/html", std::nullopt, "text", std::nullopt},
      {"noext", " TEXT/CSV ", "csv", "text", "csv text"},
      {"noext", "application/x-zip-compressed", "zip", std::nullopt, std::nullopt},
      {"noext", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", "document",
       "xlsx document"},
      {"slides.pptx", std::nullopt, "pptx", "document", "pptx document"},
      {"noext", "application/vnd.ms-powerpoint", std::nullopt, std::nullopt, std::nullopt},
      {"noext", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"weird.xyz", "application/pdf", "xyz", "document", "xyz document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_extension(c.path, c.declared), c.extension) << c.path;
    EXPECT_EQ(attachment_content_kind(c.path, c.declared), c.kind) << c.path;
    EXPECT_EQ(attachment_type_label(c.path, c.declared), c.label) << c.path;
  }
}

}  // namespace
}  // namespace halvet
