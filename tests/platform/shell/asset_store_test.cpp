/*
 * Checks how request paths are turned into Brotli-packed files, first on small tables packed here
 * and then on the store built into the program. FakeStore packs raw bodies and builds a table
 * pointing at them; lookup takes an exact key, while serve_asset also tries fallbacks that end at
 * /index.html. The EmbeddedAssets tests that read HALVET_WEB_DIR compare the built-in store with
 * that folder byte for byte, so both must come from the same build.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "infra/crypto.h"
#include "platform/shell/asset_store.h"

namespace halvet::shell {
namespace {

std::string pack(const std::string& raw) {
  // size goes in as the room available and comes back as the packed length, which is why the
  // buffer is cut to it afterwards.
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
  // Owns the paths and packed bytes that table points into, so it must not change once the table
  // is built, and the FakeStore must outlive the stores made from it.
  std::vector<std::pair<std::string, std::string>> files;  // path, packed
  std::vector<EmbeddedAsset> table;
  // The index page is added before sorting, so callers may list files in any order.
  explicit FakeStore(std::vector<std::pair<std::string, std::string>> raw, bool with_index = true) {
    if (with_index) raw.emplace_back("/index.html", "<html>main</html>");
    std::sort(raw.begin(), raw.end());
    for (auto& [path, body] : raw) files.emplace_back(path, pack(body));
    // A separate loop, because growing files could move its strings and leave earlier pointers
    // dangling; short strings keep their bytes inside the object. raw and files have the same
    // order, so index i gives the packed and the unpacked size of one file.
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
  // The cases cover exact keys, an added .html, a folder's index.html, a dropped trailing slash,
  // %20 decoding and doubled slashes. The type follows the file served, not the request: the
  // missing script comes back as the index page with an HTML type.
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
  // Without an index page the last fallback has nothing to serve. The error names the decoded path
  // without its leading slash.
  auto served = serve_asset(fake.store(), "/nothing%20here");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "asset not found: nothing here");

  // A blob that does not decompress counts as absent and the fallbacks go on.
  FakeStore broken(std::vector<std::pair<std::string, std::string>>{{"/page.html", "<p>x</p>"}});
  // Only the recorded length is cut to 2 bytes, so the decoder runs out of input before the stream
  // ends; the index entry stays intact for the fallback.
  for (auto& entry : broken.table) {
    if (std::string_view(entry.path) == "/page.html") entry.packed_size = 2;
  }
  // lookup tries no fallback, so the broken page is simply absent here, while serve_asset goes on
  // to the index page.
  EXPECT_FALSE(broken.store().lookup("/page.html").has_value());
  EXPECT_EQ(serve_asset(broken.store(), "/page.html")->key, "/index.html");
}

TEST(AssetStore, EmbeddedPagesAreServed) {
  // A default-constructed store reads the table built into the program.
  AssetStore store;
  auto served = serve_asset(store, "/");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_NE(served->body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace halvet::shell

namespace halvet::shell {
namespace {

// The store the program embeds against the folder the build packed: every file under its
// exact key with identical bytes, one script hash per script file.
TEST(EmbeddedAssets, HoldEveryBuiltFileAndTheHashOfEveryScript) {
  namespace fs = std::filesystem;
  const fs::path web = HALVET_WEB_DIR;
  ASSERT_TRUE(fs::is_directory(web)) << web;
  const AssetStore store;
  std::size_t files = 0;
  std::vector<std::string> expected_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Keys are paths relative to the folder, with forward slashes and a leading one:
    // assets/main.js becomes /assets/main.js.
    const std::string key = "/" + fs::relative(entry.path(), web).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto stored = store.lookup(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_TRUE(*stored == bytes) << key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) {
      // The hash is taken over the unpacked bytes, in the quoted form a Content-Security-Policy
      // uses for script sources.
      expected_hashes.push_back("'sha256-" + base64_encode(sha256_bytes(bytes)) + "'");
    }
  }
  // Each file was found above, so an equal count means the store holds no extra entries.
  EXPECT_EQ(store.size(), files);
  ASSERT_FALSE(expected_hashes.empty()) << "the pages load at least one script";
  std::vector<std::string> hashes = store.script_hashes("/index.html");
  // A SHA-256 digest is 32 bytes, or 44 base64 characters; with the 7 of "sha256-" and two quotes
  // that makes 53.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
  // Directory iteration has no fixed order, so both lists are sorted before they are compared. An
  // entry belonging to the index page alone would show up as an extra one.
  std::sort(hashes.begin(), hashes.end());
  std::sort(expected_hashes.begin(), expected_hashes.end());
  EXPECT_EQ(hashes, expected_hashes);

  // Pages by their request paths.
  const auto index = serve_asset(store, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->key, "/index.html");
  EXPECT_EQ(serve_asset(store, "/assets/no-such-file.js")->body, index->body);
  // The preview page is checked only when the build contains it.
  if (store.contains("/document-preview.html")) {
    EXPECT_EQ(serve_asset(store, "/document-preview")->key, "/document-preview.html");
  }
}

// A served file's pages are given back to the file: reading the files again, in the other
// order, still gives the built bytes, and the stretch the store may give back holds the
// packed files alone, on whole pages.
TEST(EmbeddedAssets, FilesReadAgainAfterTheirPagesWereGivenBack) {
  namespace fs = std::filesystem;
  const fs::path web = HALVET_WEB_DIR;
  const AssetStore store;
  std::vector<std::pair<std::string, std::string>> built;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    built.emplace_back("/" + fs::relative(entry.path(), web).generic_string(),
                       std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  // With a single file the reversed round would be no different from the first.
  ASSERT_GT(built.size(), 1u);
  // The first round reads every file once; the second goes backwards, so the file read last is the
  // first to be read again.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [key, bytes] : built) {
      auto stored = store.lookup(key);
      ASSERT_TRUE(stored.has_value()) << key << " round " << round;
      EXPECT_TRUE(*stored == bytes) << key << " round " << round;
    }
    std::reverse(built.begin(), built.end());
  }

  const std::span<const unsigned char> pages = embedded_asset_pages();
  const auto first = reinterpret_cast<std::uintptr_t>(pages.data());
  const auto last = first + pages.size();
  // Pages are given back whole, so a range starting or ending inside a page would also touch
  // whatever else lies on it.
  EXPECT_EQ(first % 4096, 0u);
  EXPECT_EQ(last % 4096, 0u);
  for (const EmbeddedAsset& asset : embedded_assets()) {
    const auto at = reinterpret_cast<std::uintptr_t>(asset.data);
    // The whole blob must lie inside the range, its end included, not just its first byte.
    EXPECT_TRUE(at >= first && at + asset.packed_size <= last) << asset.path;
  }
}

// A table the caller made is only read: a blob in the caller's own memory, many pages long,
// keeps its bytes after lookups.
TEST(AssetStore, ACallersBlobsAreLeftAlone) {
  std::string noise(512 * 1024, '\0');
  // A fixed seed gives the same noise on each run. The top byte is used because the low bits of
  // such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  FakeStore fake({{"/noise.bin", noise}});
  std::vector<std::string> packed_before;
  for (const auto& file : fake.files) packed_before.push_back(file.second);
  // "/index.html" sorts before "/noise.bin", so the noise is the last file, and the size check
  // below looks at the right blob.
  ASSERT_EQ(fake.files.back().first, "/noise.bin");
  ASSERT_GT(fake.files.back().second.size(), 256u * 1024u);  // noise packs to about its own size
  const AssetStore store = fake.store();
  // The second round reads the blob again after the store has already served it once, when any
  // harm done to its memory would show.
  for (int round = 0; round < 2; ++round) {
    auto served = store.lookup("/noise.bin");
    ASSERT_TRUE(served.has_value()) << "round " << round;
    EXPECT_TRUE(*served == noise) << "round " << round;
  }
  // Compares the packed bytes themselves, since memory that was not mapped from a file could not
  // be read back if its pages were dropped.
  for (std::size_t i = 0; i < fake.files.size(); ++i) EXPECT_TRUE(fake.files[i].second == packed_before[i]) << i;
}

TEST(EmbeddedAssets, ScriptHashesJoinThePagesOwnEntries) {
  static const char* const kAll[] = {"'sha256-a'", "'sha256-b'"};
  static const char* const kPage[] = {"'sha256-inline'"};
  static const EmbeddedPageHashes kPages[] = {{"/index.html", kPage}};
  // The asset table is empty, so the hashes come from the two lists alone and the page need not
  // exist as a file.
  const AssetStore store(std::span<const EmbeddedAsset>(), kAll, kPages);
  // The shared script hashes come first, then the page's own; a page without an entry, as below,
  // gets just the shared ones.
  EXPECT_EQ(store.script_hashes("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-inline'"}));
  EXPECT_EQ(store.script_hashes("/document-preview.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
}

}  // namespace
}  // namespace halvet::shell
