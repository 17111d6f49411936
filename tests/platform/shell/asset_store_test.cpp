#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/shell/asset_store.h"

namespace halvet::shell {
namespace {

std::string pack(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small store shaped like the built front end (sorted by path, as the packer writes it).
struct FakeStore {
  std::vector<std::pair<std::string, std::string>> files;  // path, packed
  std::vector<EmbeddedAsset> table;
  explicit FakeStore(std::vector<std::pair<std::string, std::string>> raw, bool with_index = true) {
    if (with_index) raw.emplace_back("/index.html", "<html>main</html>");
    std::sort(raw.begin(), raw.end());
    for (auto& [path, body] : raw) files.emplace_back(path, pack(body));
    for (std::size_t i = 0; i < files.size(); ++i) {
      table.push_back({files[i].first.c_str(), reinterpret_cast<const unsigned char*>(files[i].second.data()),
                       files[i].second.size(), raw[i].second.size()});
    }
  }
  AssetStore store() const { return AssetStore(table); }
};

TEST(AssetStore, RequestPathsFollowTheFallbackRule) {
  FakeStore fake({{"/document-preview.html", "<html>preview</html>"},
                  {"/assets/main-1.js", "console.log(1)"},
                  {"/assets/a b.css", "body{}"},
                  {"/docs/index.html", "<html>docs</html>"},
                  {"/favicon.ico", "ICO"},
                  {"/assets/font.woff2", "W2"}});
  const AssetStore store = fake.store();
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/document-preview", "/document-preview.html", "text/html; charset=utf-8"},
      {"/document-preview/", "/document-preview.html", "text/html; charset=utf-8"},
      {"/assets/missing-2.js", "/index.html", "text/html; charset=utf-8"},
      {"/assets/main-1.js", "/assets/main-1.js", "text/javascript"},
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"//assets//main-1.js", "/assets/main-1.js", "text/javascript"},
      {"/favicon.ico", "/favicon.ico", "image/x-icon"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(store, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  EXPECT_EQ(serve_asset(store, "/assets/main-1.js")->body, "console.log(1)");
}

TEST(AssetStore, MissingIndexAndBrokenBlobs) {
  FakeStore fake(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}}, /*with_index=*/false);
  auto served = serve_asset(fake.store(), "/nothing%20here");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "asset not found: nothing here");

  // A blob that does not decompress counts as absent and the fallbacks go on.
  FakeStore broken(std::vector<std::pair<std::string, std::string>>{{"/page.html", "<p>x</p>"}});
  for (auto& entry : broken.table) {
    if (std::string_view(entry.path) == "/page.html") entry.packed_size = 2;
  }
  EXPECT_FALSE(broken.store().lookup("/page.html").has_value());
  EXPECT_EQ(serve_asset(broken.store(), "/page.html")->key, "/index.html");
}

TEST(AssetStore, EmbeddedPagesAreServed) {
  AssetStore store;
  auto served = serve_asset(store, "/");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_NE(served->body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace halvet::shell
