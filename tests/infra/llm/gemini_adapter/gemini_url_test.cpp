// Gemini endpoint URLs, model ids and the MIME type of images sent by URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/llm/gemini_adapter/image.h"
#include "infra/llm/gemini_adapter/url.h"

namespace halvet {
namespace {

TEST(GeminiModelPath, StripsOnePrefixOrTakesTheLastSegment) {
  struct Case {
    const char* model;
    const char* id;
  };
  const Case cases[] = {
      {"  /models/abc/ ", "abc"},
      {"google/abc", "abc"},
      {"publishers/google/models/abc", "abc"},
      {"vendor/abc", "abc"},
      {"google/models/abc", "models/abc"},  // only one prefix goes
      {"projects/p/locations/l/publishers/google/models/abc", "abc"},
      {"gemini-2.5-pro", "gemini-2.5-pro"},
      {"vendor/ abc ", "abc"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gemini_model_path(c.model), c.id) << c.model;
}

TEST(GeminiEndpointUrl, DirectGatewayAndVertexBases) {
  struct Case {
    const char* base;
    const char* model;
    const char* method;
    bool stream;
    const char* url;
  };
  const Case cases[] = {
      {"https://g.example/v1beta", "models/abc", "streamGenerateContent", true,
       "https://g.example/v1beta/models/abc:streamGenerateContent?alt=sse"},
      {"https://g.example/v1beta/", "abc", "generateContent", false, "https://g.example/v1beta/models/abc:generateContent"},
      {"https://g.example//v1beta//", "abc", "generateContent", false,
       "https://g.example/v1beta/models/abc:generateContent"},
      {"https://g.example/v1beta/models", "abc", "generateContent", false,
       "https://g.example/v1beta/models/abc:generateContent"},
      {"https://g.example/v1beta/openai", "abc", "generateContent", false,
       "https://g.example/v1beta/models/abc:generateContent"},
      {"https://g.example/v1beta/models/openai", "abc", "generateContent", false,
       "https://g.example/v1beta/models/models/abc:generateContent"},
      {"https://gw.example:8443/desktop/llm/v1", "google/abc", "streamGenerateContent", true,
       "https://gw.example:8443/desktop/llm/v1/models/abc:streamGenerateContent?alt=sse"},
      {"https://v.example/v1/projects/p1/locations/us-central1/endpoints/openapi", "abc", "generateContent", false,
       "https://v.example/v1/projects/p1/locations/us-central1/publishers/google/models/abc:generateContent"},
      // "locations" may stand before "projects"; what precedes "projects" stays.
      {"https://v.example/pre/locations/eu/projects/p1", "abc", "batchEmbedContents", false,
       "https://v.example/pre/locations/eu/projects/p1/locations/eu/publishers/google/models/abc:batchEmbedContents"},
      // Query and fragment of the base go; the stream query is exactly alt=sse.
      {"https://g.example/v1beta?key=1#frag", "abc", "streamGenerateContent", true,
       "https://g.example/v1beta/models/abc:streamGenerateContent?alt=sse"},
      {"https://g.example/v1beta?key=1#frag", "abc", "generateContent", false,
       "https://g.example/v1beta/models/abc:generateContent"},
      // Base segments keep their encoded form; the method segment is encoded by us.
      {"https://g.example/a%2Fb/v1", "my model", "generateContent", false,
       "https://g.example/a%2Fb/v1/models/my%20model:generateContent"},
      {"http://user:pw@127.0.0.1:9/v1", "ab\xC3\xA9", "generateContent", false,
       "http://user:pw@127.0.0.1:9/v1/models/ab%C3%A9:generateContent"},
  };
  for (const Case& c : cases) {
    auto url = gemini_endpoint_url(c.base, c.model, c.method, c.stream);
    ASSERT_TRUE(url) << c.base << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.base;
  }
}

TEST(GeminiEndpointUrl, ErrorsInTheirOrder) {
  struct Case {
    const char* base;
    const char* model;
    std::string error;
  };
  const Case cases[] = {
      {"https://g.example", "", "Cannot derive Gemini generateContent URL from base URL 'https://g.example'"},
      {"https://g.example/", "abc", "Cannot derive Gemini generateContent URL from base URL 'https://g.example/'"},
      {"https://g.example/v1", " / ", "Gemini model name is empty"},
      {"https://g.example/v1/projects", "", "Gemini model name is empty"},
      {"https://g.example/v1/projects", "abc", "Gemini base URL missing project segment: https://g.example/v1/projects"},
      {"https://g.example/v1/projects/p1", "abc",
       "Gemini base URL missing locations segment: https://g.example/v1/projects/p1"},
      {"https://g.example/v1/projects/p1/locations", "abc",
       "Gemini base URL missing location value: https://g.example/v1/projects/p1/locations"},
  };
  for (const Case& c : cases) {
    auto url = gemini_endpoint_url(c.base, c.model, "streamGenerateContent", true);
    ASSERT_FALSE(url) << c.base << " gave " << *url;
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(GeminiEndpointUrl, TextWithoutSchemeIsNoUrl) {
  for (const char* base : {"g.example/v1beta", "", "/v1beta"}) {
    auto url = gemini_endpoint_url(base, "", "generateContent", false);
    ASSERT_FALSE(url) << base;
    const std::string prefix = std::string("Invalid Gemini base URL '") + base + "': ";
    EXPECT_EQ(url.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(url.error().size(), prefix.size()) << "the parser's message is missing";
  }
}

TEST(ImageMimeType, DeclaredTypeWinsElseTheUrlExtension) {
  struct Case {
    MultimodalImageInput image;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {{"https://h.example/photo.JPG", std::nullopt, std::nullopt}, "image/jpeg"},
      {{"https://h.example/photo.jpeg?size=2#x.png", std::nullopt, std::nullopt}, "image/jpeg"},
      {{"https://h.example/a.b/img.webp", std::nullopt, std::nullopt}, "image/webp"},
      {{"file:///tmp/x.Bmp", std::nullopt, std::nullopt}, "image/bmp"},
      {{"https://h.example/x.gif", std::nullopt, std::nullopt}, "image/gif"},
      {{"https://h.example/x.png", std::nullopt, std::nullopt}, "image/png"},
      {{"https://h.example/.png", std::nullopt, std::nullopt}, std::nullopt},
      {{"https://h.example/photo", std::nullopt, std::nullopt}, std::nullopt},
      {{"https://h.example/photo.tiff", std::nullopt, std::nullopt}, std::nullopt},
      {{"https://h.example/photo.svg", std::nullopt, std::nullopt}, std::nullopt},
      {{"https://h.example/dir.png/", std::nullopt, std::nullopt}, std::nullopt},
      {{"photo.png", std::nullopt, std::nullopt}, std::nullopt},  // no scheme: no URL
      {{"https://h.example/photo.png", "image/x-custom", std::nullopt}, "image/x-custom"},
      {{"not a url", "", std::nullopt}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(image_mime_type(c.image), c.mime) << c.image.url;
}

}  // namespace
}  // namespace halvet
