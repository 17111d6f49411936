// The texts that name images and URLs: slugs, stems, path hashes, staged file names, MIME
// types by URL, match keys and the signed-URL test.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/session/fetched_images.h"
#include "tools/images/fetch_manifest.h"
#include "tools/images/fetched_url_check.h"
#include "tools/images/image_names.h"

namespace halvet {
namespace {

// Slugs keep lower-cased ASCII letters and digits, turn each run of other bytes into one
// underscore and trim the ends. The two bytes of an accented letter thus give one underscore, and
// a trailing one vanishes.
TEST(ImageNames, SlugsStemsAndPathHashes) {
  EXPECT_EQ(image_ref_slug("__Fig. 3--b__"), "fig_3_b");
  EXPECT_EQ(image_ref_slug(""), "image");
  EXPECT_EQ(image_ref_slug("Résumé"), "r_sum");

  struct Stem {
    std::string text, stem;
  };
  // The stem is the last path segment without its final extension. URL segments stay
  // percent-encoded, a leading dot does not start an extension, backslashes part folders too, and
  // a path without a name gives "image".
  for (const Stem& row : std::initializer_list<Stem>{
           {"https://cdn.example/fig/Résumé.png?sig=1", "R%C3%A9sum%C3%A9"},
           {"https://cdn.example/a/b.tar.gz", "b.tar"},
           {"https://cdn.example/", "image"},
           {"/tmp/shots/chart.v2.png", "chart.v2"},
           {"  /tmp/.hidden  ", ".hidden"},
           {"relative\\dir\\scan.JPG", "scan"},
           {"", "image"},
       }) {
    EXPECT_EQ(source_file_stem(row.text), row.stem) << row.text;
  }
  // The hash becomes part of image references, so a different result here would rename images
  // already known to a session.
  EXPECT_EQ(source_path_hash(""), "811c9dc5");
  EXPECT_EQ(source_path_hash("a"), "e40c292c");
  EXPECT_EQ(source_path_hash("dir\\a.png"), source_path_hash("dir/a.png"));
  EXPECT_EQ(source_path_hash(" x "), source_path_hash("x"));
}

TEST(ImageNames, StagedFileNames) {
  struct Row {
    std::string name;
    std::optional<std::string> mime;
    std::string expected;
  };
  // An extension in the name wins over the MIME type, which is used just where none exists. In the
  // Chinese name the first character is dropped and the leading dot goes with it, leaving "png" as
  // a bare name; a known type then makes it png.png.
  for (const Row& row : std::initializer_list<Row>{
           {"scan.JPG", std::nullopt, "scan.JPG"},
           {"scan.JPG", "image/png", "scan.JPG"},
           {"scan", "image/png", "scan.png"},
           {"scan", "IMAGE/JPEG; q=1", "scan.jpg"},
           {"scan", "image/svg+xml", "scan"},
           {"scan", std::nullopt, "scan"},
           {"@@@", std::nullopt, "file"},
           {"图.png", std::nullopt, "png"},
           {"图.png", "image/png", "png.png"},
           {"  ", "image/gif", "image.gif"},
           {"my chart.webp", std::nullopt, "my_chart.webp"},
       }) {
    EXPECT_EQ(image_file_name(row.name, row.mime), row.expected) << row.name;
  }
  EXPECT_EQ(sanitize_file_name("__a b.c__"), "a_b.c");
}

TEST(ImageNames, UrlMimeTypesMatchKeysAndSignedUrls) {
  struct Mime {
    std::string url;
    std::optional<std::string> mime;
  };
  // The extension is read from the path, so a query ending in .png has no say. Text without a
  // scheme gets no type.
  for (const Mime& row : std::initializer_list<Mime>{
           {"https://h/a/Fig1.JPG?x=y.png", "image/jpeg"},
           {"https://h/a.jpeg", "image/jpeg"},
           {"https://h/a.webp#frag", "image/webp"},
           {"https://h/a.svg", std::nullopt},
           {"https://h/a", std::nullopt},
           {"not a url.png", std::nullopt},
           // The rule a fetch's figures and the images tool share.
           {"https://h/fig/a.PNG", "image/png"},
           {"//h/a.png", std::nullopt},
           {"https://h/a b.png", "image/png"},
       }) {
    EXPECT_EQ(image_mime_from_url(row.url), row.mime) << row.url;
  }

  // The key keeps the lower-cased host and the path, so one figure signed twice, or served by
  // another scheme or port, still matches.
  EXPECT_EQ(image_url_match_key(" https://User@Figures.Example:8443/p/1.png?sig=a#f "), "figures.example/p/1.png");
  EXPECT_EQ(image_url_match_key("https://figures.example/p/1.png?sig=b"), image_url_match_key("http://figures.example/p/1.png"));
  EXPECT_EQ(image_url_match_key("/local/path.png"), std::nullopt);
  EXPECT_EQ(image_url_match_key("mailto:someone@example.com"), std::nullopt);

  struct Signed {
    std::string url;
    bool is_signed;
  };
  // Parameter names are compared whole, after percent-decoding and without regard to case. A
  // matching value, a longer name, plain http or an upper-case scheme does not count.
  for (const Signed& row : std::initializer_list<Signed>{
           {"https://h/a.png?Signature=x", true},
           {"https://h/a.png?a=1&response-expires=9", true},
           {"https://h/a.png?SIGN", true},
           {"https://h/a.png?si%67n=1", true},
           {"https://h/a.png?x=signature", false},
           {"https://h/a.png?signatures=1", false},
           {"http://h/a.png?signature=1", false},
           {"HTTPS://h/a.png?signature=1", false},
           {"https://h/a.png", false},
       }) {
    EXPECT_EQ(is_signed_https_url(row.url), row.is_signed) << row.url;
  }
}

}  // namespace
}  // namespace halvet
