// Session image records and what feeds them: the manifest reader's rules and messages,
// remote records, lookups by reference, the fetched-URL check, and the transport of local
// and remote images (local reads, their limits and the label of a batch).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_paths.h"
#include "runtime/service_env.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/images/fetch_manifest.h"
#include "tools/images/fetched_url_check.h"
#include "tools/images/image_sources.h"
#include "tools/images/image_transport.h"
#include "tools/images/session_images.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a temporary folder that acts as the session folder. No session table is involved:
// the functions under test work on the runtime alone.
class ImageRecordsTest : public ::testing::Test {
 protected:
  ImageRecordsTest() { runtime_.folder = dir_.path(); }

  void write(const std::string& relative, const std::string& bytes) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the caller's next line reads them.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string manifest_text() const { return path_to_string_lossy(document_fetch_manifest_path(runtime_)); }

  testing::TempDir dir_;
  LiveSessionRuntime runtime_;
};

// Two functions read the same manifest but judge its absence differently: loading reports an
// error, while a lookup by URL finds nothing. A manifest that exists and can't be used is an error
// for both.
TEST_F(ImageRecordsTest, ManifestReadingRulesAndMessages) {
  const std::string path = manifest_text();
  auto missing = load_document_fetch_manifest(runtime_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No document-fetch image manifest found at " + path +
                                 ". Re-run the fetch tool with include_images=true and use returned "
                                 "image_refs/image_urls verbatim.");
  EXPECT_EQ(find_manifest_item_for_urls(runtime_, {"https://h/a.png"}).value(), std::nullopt);

  for (const std::string& bad : {std::string("[]"), std::string(R"({"items":{}})")}) {
    write("downloads/document-fetch/index.json", bad);
    EXPECT_EQ(load_document_fetch_manifest(runtime_).error(),
              "Invalid document-fetch image manifest at " + path + ": missing items array");
    EXPECT_FALSE(find_manifest_item_for_urls(runtime_, {"https://h/a.png"}));
  }
  write("downloads/document-fetch/index.json", "{");
  // The parser's own text follows the prefix and is not pinned here.
  EXPECT_TRUE(load_document_fetch_manifest(runtime_).error().starts_with("Invalid document-fetch image manifest at " + path + ": "));

  // One entry per rule: a blank id and a bare number are skipped, ids and URLs are trimmed, and
  // URLs that are not text or are empty are dropped. A single string in place of the URL list
  // gives an empty list but keeps the item. Three items remain of five.
  write("downloads/document-fetch/index.json", json{{"items", json::array({
      {{"id", "  "}, {"image_urls", {"https://h/x.png"}}},
      7,
      {{"id", " d1 "}, {"image_urls", {1, "", "  https://h/a.png?s=1  "}}, {"source_identity", " "}},
      {{"id", "d2"}, {"image_urls", "https://h/b.png"}, {"session_file_path", "docs/d2.md"}},
      {{"id", "d3"}, {"image_urls", {"https://h/b.png", "https://h/c.png"}}},
  })}}.dump());
  auto items = load_document_fetch_manifest(runtime_);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, "d1");
  EXPECT_EQ((*items)[0].image_urls, std::vector<std::string>{"https://h/a.png?s=1"});
  EXPECT_EQ((*items)[0].source_identity, std::nullopt);
  EXPECT_TRUE((*items)[1].image_urls.empty());
  EXPECT_EQ((*items)[1].session_file_path, "docs/d2.md");
  EXPECT_EQ((*items)[0].manifest_path, path);

  // The first URL matches by host and path although its query differs, and the blank one is
  // ignored. Both matches point at figure 0, and the repeated index is kept, so the indices follow
  // the URLs asked for.
  auto by_key = find_manifest_item_for_urls(runtime_, {"https://h/a.png?s=2", " ", "https://h/a.png?s=1"});
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->item.id, "d1");
  EXPECT_EQ((*by_key)->indices, (std::vector<std::uint64_t>{0, 0}));
  // One item has to hold all the URLs. Here a.png belongs to d1 and c.png to d3, so the lookup
  // finds nothing instead of mixing documents.
  EXPECT_EQ(find_manifest_item_for_urls(runtime_, {"https://h/a.png", "https://h/c.png"}).value(), std::nullopt);
  EXPECT_EQ(find_manifest_item_for_urls(runtime_, {"https://h/zzz.png"}).value(), std::nullopt);
}

// The origin of a remote record depends on the configured figure host, so the test sets its own
// host and region first and then reloads the environments to make them count.
TEST_F(ImageRecordsTest, RemoteRecordsAndLookupsByReference) {
  ScopedEnv host("HALVET_ENV_US_FIGURE_IMAGE_HOST", "figures.example");
  ScopedEnv region("HALVET_DESKTOP_REGION", "us");
  reload_service_environments_for_tests();
  select_environment(AuthEnv::us);

  const SessionImageAsset first = register_remote_image(runtime_, "https://FIGURES.example/p/fig.png", "image/png");
  EXPECT_EQ(first.origin_kind, "fetch_remote");
  EXPECT_EQ(first.source_provider, "lumetra");
  // Backslashes, padding and the host's letter case are evened out before the lookup, so this is
  // the same image. The record comes back unchanged, and the missing MIME type does not erase the
  // one stored earlier.
  EXPECT_EQ(register_remote_image(runtime_, " https:\\\\FIGURES.example\\p\\fig.png ", std::nullopt), first);
  EXPECT_EQ(register_remote_image(runtime_, "https://other.example/q.png", std::nullopt).origin_kind, "user_remote");
  EXPECT_EQ(runtime_.image_assets.size(), 2u);

  EXPECT_EQ(find_fetched_image_by_ref(runtime_, "@image:d_1").value(), std::nullopt);  // no manifest
  // Item d lists two references but one URL, so @image:y has no URL there, though item e could
  // supply one.
  write("downloads/document-fetch/index.json",
        json{{"items", json::array({{{"id", "d"}, {"image_urls", {"https://h/1.png"}}, {"image_refs", {"@image:x", "@image:y"}}},
                                    {{"id", "e"}, {"image_urls", {"https://h/e.png"}}, {"image_refs", {"@image:y"}}}})}}
            .dump());
  auto figure = find_fetched_image_by_ref(runtime_, " @image:x ");
  ASSERT_TRUE(figure && *figure);
  // The record is named after the item's id and the figure's position, not after the reference the
  // manifest listed.
  EXPECT_EQ((*figure)->image_ref, "@image:d_1");
  EXPECT_EQ((*figure)->mime, "image/png");
  // The first listing of a reference decides, even when its URL is missing there.
  EXPECT_EQ(find_fetched_image_by_ref(runtime_, "@image:y").value(), std::nullopt);

  // A refreshed figure keeps its reference and signed URL and goes by URL again.
  SessionImageAsset stored = runtime_.image_assets.at("@image:d_1");
  stored.latest_signed_url = "https://h/1.png?signed";
  stored.preferred_transport = "inline";
  runtime_.image_assets["@image:d_1"] = stored;
  auto again = find_fetched_image_by_url(runtime_, "https://h/1.png?other");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->latest_signed_url, "https://h/1.png?signed");
  EXPECT_EQ((*again)->preferred_transport, "direct");
  EXPECT_EQ((*again)->original_source, "https://h/1.png");

  // Unlike an absent manifest, a broken one makes the lookup fail.
  write("downloads/document-fetch/index.json", "not json");
  EXPECT_FALSE(find_fetched_image_by_ref(runtime_, "@image:x"));
  reload_service_environments_for_tests();
}

// The check lets through unsigned or plain http URLs without needing a manifest. A signed URL must
// equal one the session fetched, looked for among the image records and in the manifest.
TEST_F(ImageRecordsTest, SignedUrlCheckAgainstAssetsAndManifest) {
  const std::string signed_url = "https://h/a.png?Signature=1";
  EXPECT_EQ(check_fetched_image_urls(runtime_, {"https://h/a.png", "http://h/a.png?sign=1"}), std::nullopt);
  EXPECT_EQ(check_fetched_image_urls(runtime_, {signed_url}),
            "No document-fetch image manifest found at " + manifest_text() +
                ". Re-run the fetch tool with include_images=true and use returned image_refs/image_urls verbatim.");
  SessionImageAsset fetched;
  fetched.image_ref = "@image:d_1";
  fetched.origin_kind = "fetch_remote";
  // The stored source is padded to show that it is trimmed before the comparison.
  fetched.original_source = " " + signed_url + " ";
  runtime_.image_assets[fetched.image_ref] = fetched;
  EXPECT_EQ(check_fetched_image_urls(runtime_, {signed_url}), std::nullopt);
  // The same path with another signature is refused, because the whole text counts here, and the
  // message ends with the URL at fault.
  auto refused = check_fetched_image_urls(runtime_, {signed_url, "https://h/a.png?Signature=2"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->ends_with("Rejected URL: https://h/a.png?Signature=2"));

  // Without the records the check depends on the manifest again, and an empty one has its own
  // message.
  runtime_.image_assets.clear();
  write("downloads/document-fetch/index.json", R"({"items":[]})");
  EXPECT_EQ(check_fetched_image_urls(runtime_, {signed_url}),
            "No image URLs found in the document-fetch manifest at " + manifest_text() +
                ". Re-run the fetch tool with include_images=true and use returned image_refs/image_urls verbatim.");
}

// A remote image gets a location that differs from its original source, so a test can see which of
// the two is sent. A local image previews its own source unless another path is given.
ResolvedAnalysisImage transport_image(const std::string& type, const std::string& source, std::string preview = "") {
  SessionImageAsset asset;
  asset.image_ref = "@image:" + source;
  asset.source_type = type;
  asset.original_source = source;
  asset.preview_source = {type, preview.empty() ? source : preview, std::nullopt};
  ResolvedAnalysisImage image;
  image.location = type == "remote" ? source + "?fresh" : source;
  image.original_source = source;
  image.asset = asset;
  return image;
}

TEST_F(ImageRecordsTest, TransportOfLocalAndRemoteImages) {
  write("a.png", "PNGDATA");
  write("empty.png", "");
  write("notes.svg", "<svg/>");
  const std::string a = (dir_.path() / "a.png").string();

  // The local image's original path does not exist, so the bytes can come from its preview copy
  // alone. The remote one goes out under its fresh location. One of each makes the strategy mixed.
  auto mixed = prepare_image_transport({transport_image("local", "/nowhere.png", a), transport_image("remote", "https://h/r.png")}, false);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->transport_strategy, "mixed");
  EXPECT_EQ(mixed->parts[0].base64_data, "UE5HREFUQQ==");
  EXPECT_EQ(mixed->parts[0].mime_type, "image/png");
  EXPECT_EQ(mixed->parts[1].url, "https://h/r.png?fresh");
  EXPECT_FALSE(mixed->relay_used);
  EXPECT_EQ(prepare_image_transport({transport_image("remote", "https://h/r.png")}, false)->transport_strategy, "direct");
  // An empty batch is no error and counts as direct.
  EXPECT_EQ(prepare_image_transport({}, false)->transport_strategy, "direct");
  EXPECT_EQ(prepare_image_transport({transport_image("remote", "http://h/r.png")}, true).error(),
            "URL must be HTTPS: http://h/r.png");

  const std::string empty = (dir_.path() / "empty.png").string();
  const std::string svg = (dir_.path() / "notes.svg").string();
  // Preparing a batch puts the label of the failing image before the cause. The direct calls to
  // load_local_image_inline further down return the cause bare.
  EXPECT_EQ(prepare_image_transport({transport_image("local", empty)}, false).error(),
            "Failed to read local image '" + empty + "': Image is empty: " + empty);
  EXPECT_EQ(prepare_image_transport({transport_image("local", svg)}, false).error(),
            "Failed to read local image '" + svg + "': Unsupported image type: " + svg);
  EXPECT_EQ(load_local_image_inline(dir_.path().string() + "/missing.png").error(),
            "File not found: " + dir_.path().string() + "/missing.png");
  // The folder is named like a picture, so its name passes as an image type and the refusal comes
  // from its not being a file.
  fs::create_directories(dir_.path() / "dir.png");
  EXPECT_EQ(load_local_image_inline((dir_.path() / "dir.png").string()).error(), "Not a file: " + (dir_.path() / "dir.png").string());

  const fs::path big = dir_.path() / "big.png";
  { std::ofstream(big, std::ios::binary) << std::string(kMaxImageBytes + 1, 'x'); }
  // The file is one byte over the limit and refused; cut to exactly the limit on the next line, it
  // is accepted.
  EXPECT_EQ(load_local_image_inline(big.string()).error(), "Failed to read image '" + big.string() + "': larger than 20 MiB");
  fs::resize_file(big, kMaxImageBytes);
  EXPECT_TRUE(load_local_image_inline(big.string()));
}

}  // namespace
}  // namespace halvet
