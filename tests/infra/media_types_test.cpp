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

}  // namespace
}  // namespace halvet
