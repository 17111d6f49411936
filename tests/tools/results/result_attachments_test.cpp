/*
 * Checks how previewable images and plain files are gathered from a tool run into one list of
 * attachments. collect_result_attachments draws on the output paths, a recursive walk over the
 * result JSON and the table of session image assets, then drops entries that repeat an earlier key
 * or identity. The helpers build assets and reduce a list to JSON or to its keys, so that a test
 * can compare everything or just what survived and in which order. The last test covers the
 * functions that normalize locators and derive labels and source types.
 */
#include "tools/results/result_attachments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

Json att_json(const char* text) { return Json::parse(text); }

// Builds an asset whose original and preview locations differ, so a test can tell which of them a
// field was taken from. Without a signed URL, the asset offers no URL by which a result could
// point back to it.
SessionImageAsset asset(std::string ref, std::string preview, std::optional<std::string> signed_url = std::nullopt) {
  SessionImageAsset a;
  a.image_ref = std::move(ref);
  a.source_type = "upload";
  // Reads a.image_ref and not ref, because ref was moved from two lines above.
  a.original_source = "/orig/" + a.image_ref + ".png";
  a.preview_source = ImagePreviewSourceRecord{"local", std::move(preview), "image/png"};
  a.latest_signed_url = std::move(signed_url);
  return a;
}

// The attachments as their value form, for whole-object comparisons.
Json as_json(const std::vector<ToolResultAttachment>& list) {
  // Starts as an array so that an empty list compares equal to [] and not to null.
  Json out = Json::array();
  for (const auto& a : list) out.push_back(a.serialize().value());
  return out;
}

std::vector<std::string> keys_of(const std::vector<ToolResultAttachment>& list) {
  std::vector<std::string> keys;
  for (const auto& a : list) keys.push_back(a.artifact_key);
  return keys;
}

// With no assets to resolve, a reference in the result serves only as the key of an image whose
// path stands beside it.
const SessionImageAssetTable kNoAssets;

TEST(ResultAttachments, OutputPaths) {
  EXPECT_TRUE(collect_result_attachments(kNoAssets, att_json(R"({"a": 1})"), {}, std::nullopt).empty());
  // The repeated chart.PNG collapses into one entry and the blank path is skipped. ".png" is a
  // name without an extension, so it is listed as a file; the capital extension of chart.PNG still
  // makes it an image, with its spelling kept in label and path.
  const auto list =
      collect_result_attachments(kNoAssets, Json(), {"chart.PNG", "chart.PNG", "report.docx", "  ", ".png"}, "tr_1");
  EXPECT_EQ(as_json(list), att_json(R"([
    {"artifactKey": "image:chart.PNG", "kind": "image", "label": "chart.PNG", "sourceType": "local",
     "pathOrUrl": "chart.PNG", "mime": "image/png", "artifactRef": "tr_1",
     "previewSource": {"sourceType": "local", "pathOrUrl": "chart.PNG", "mime": "image/png"},
     "origin": "output_path", "previewable": true},
    {"artifactKey": "file:report.docx", "kind": "file", "label": "report.docx", "sourceType": "local",
     "pathOrUrl": "report.docx", "artifactRef": "tr_1", "origin": "output_path", "previewable": false},
    {"artifactKey": "file:.png", "kind": "file", "label": ".png", "sourceType": "local",
     "pathOrUrl": ".png", "artifactRef": "tr_1", "origin": "output_path", "previewable": false}
  ])"));
  // Capital scheme letters are compared exactly: the path counts as local.
  EXPECT_EQ(collect_result_attachments(kNoAssets, Json(), {"HTTPS://h/a.png"}, std::nullopt).at(0).source_type, "local");
}

TEST(ResultAttachments, ResultValueImages) {
  const auto figure = collect_result_attachments(
      kNoAssets, att_json(R"({"path_or_url": "https://h/f.jpg", "title": "Figure 1", "source_type": " "})"), {},
      std::nullopt);
  ASSERT_EQ(figure.size(), 1u);
  // The title is preferred to the file name f.jpg.
  EXPECT_EQ(figure[0].label, "Figure 1");
  EXPECT_EQ(figure[0].mime, "image/jpeg");
  EXPECT_EQ(figure[0].source_type, "remote");
  EXPECT_EQ(figure[0].artifact_key, "image:https://h/f.jpg");
  EXPECT_EQ(figure[0].origin, "tool_result_value");

  // The nested preview_source overrides the outer path and source type. Its declared image/jpg is
  // accepted and written as image/jpeg, even though the path ends in .webp.
  const auto preview = collect_result_attachments(
      kNoAssets,
      att_json(R"({"path_or_url": "https://h/f.jpg", "title": "Figure 1", "image_ref": "@img1",
                   "preview_source": {"path_or_url": "/p/f.webp", "source_type": "cache", "mime": "image/jpg"}})"),
      {}, std::nullopt);
  // The walk also visits the preview object itself, which names its path without a reference.
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[1].artifact_key, "image:/p/f.webp");
  EXPECT_EQ(preview[0].path_or_url, "/p/f.webp");
  EXPECT_EQ(preview[0].source_type, "cache");
  EXPECT_EQ(preview[0].mime, "image/jpeg");
  EXPECT_EQ(preview[0].label, "Figure 1");
  // With a reference at hand the key is the bare reference, without the "image:" prefix used for
  // keys made from paths.
  EXPECT_EQ(preview[0].artifact_key, "@img1");

  // A declared MIME type that is not recognised gives way to the extension.
  EXPECT_EQ(collect_result_attachments(kNoAssets, att_json(R"({"path_or_url": "/x/a.gif", "mime": "image/tiff"})"), {},
                                       std::nullopt)
                .at(0)
                .mime,
            "image/gif");
  EXPECT_TRUE(collect_result_attachments(kNoAssets, att_json(R"({"path_or_url": "/x/a.tif", "mime": "image/tiff"})"),
                                         {}, std::nullopt)
                  .empty());
  // A data URL with a declared type is an image; without one it has no image extension.
  const auto data = collect_result_attachments(
      kNoAssets, att_json(R"([{"path_or_url": "data:image/png;base64,AAA", "mime": "image/png"},
                              {"path_or_url": "data:image/gif;base64,BBB"}])"),
      {}, std::nullopt);
  // Only the entry with a mime field passes; the type written inside the second data URL is not
  // consulted.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].source_type, "local");

  const auto url = collect_result_attachments(
      kNoAssets, att_json(R"({"image_urls": ["https://h/img/a.png?x=1#frag", 4, " "]})"), {}, std::nullopt);
  // The number 4 and the blank entry are skipped, while the query and fragment take no part in
  // finding the label or the extension.
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(url[0].label, "a.png");
  EXPECT_EQ(url[0].mime, "image/png");
  EXPECT_EQ(url[0].source_type, "remote");
}

// An attachment is dropped when its key or its normalized identity was seen before, and the first
// one stays with its original spelling. Of the five URLs below, the first four normalize to one
// address and give one entry; port 8443 is not the https default, so the fifth remains.
TEST(ResultAttachments, DuplicatesByKeyAndIdentity) {
  // The first_image_url attachment repeats the path attachment's key.
  EXPECT_EQ(keys_of(collect_result_attachments(kNoAssets, att_json(R"({"first_image_url": "https://h/a.png"})"), {},
                                               std::nullopt)),
            std::vector<std::string>{"image:https://h/a.png"});
  // With a reference the two differ in key and identity.
  EXPECT_EQ(keys_of(collect_result_attachments(
                kNoAssets, att_json(R"({"first_image_url": "https://h/a.png", "image_ref": "@r"})"), {}, std::nullopt)),
            (std::vector<std::string>{"@r", "image:https://h/a.png"}));
  // URLs that differ in host case, default port, fragment or user info show one image.
  EXPECT_EQ(keys_of(collect_result_attachments(
                kNoAssets,
                att_json(R"({"image_urls": ["https://H.example/a.png", "https://h.example:443/a.png",
                                            "https://h.example/a.png#f", "https://u:p@h.example/a.png",
                                            "https://h.example:8443/a.png"]})"),
                {}, std::nullopt)),
            (std::vector<std::string>{"image:https://H.example/a.png", "image:https://h.example:8443/a.png"}));
}

TEST(ResultAttachments, SessionAssets) {
  SessionImageAssetTable assets;
  // The signed URL is what ties a bare URL found in a result back to this reference.
  assets.emplace("@one", asset("@one", "/previews/one.png", "https://cdn/one.png?sig=1"));
  // A blank preview path leaves nothing to show, so naming this asset adds no attachment.
  assets.emplace("@blank", asset("@blank", "  "));
  // Five of the six candidates add nothing: "@missing" is not in the table, "@blank" has no
  // preview, 3 is not text, "x" is no image, and the last URL is the signed URL of "@one", which
  // is already listed.
  const auto list = collect_result_attachments(
      assets,
      att_json(R"({"image_refs": ["@one", "@missing", "@blank", 3], "rows": [{"image_url": "x"},
                   {"image_urls": ["https://cdn/one.png?sig=1"]}]})"),
      {}, "tr_9");
  // The fields mix both locations of the asset: pathOrUrl is the original source, while label and
  // mime come from the preview, hence "one.png" and not "@one.png".
  EXPECT_EQ(as_json(list), att_json(R"([
    {"artifactKey": "@one", "kind": "image", "label": "one.png", "sourceType": "upload",
     "pathOrUrl": "/orig/@one.png", "mime": "image/png", "imageRef": "@one", "artifactRef": "tr_9",
     "previewSource": {"sourceType": "local", "pathOrUrl": "/previews/one.png", "mime": "image/png"},
     "origin": "session_image_asset", "previewable": true}
  ])"));

  // Two assets with different references behind one URL give no reference identity.
  SessionImageAssetTable twins;
  twins.emplace("@a", asset("@a", "/p/a.png", "https://cdn/x.png"));
  twins.emplace("@b", asset("@b", "/p/b.png", "https://cdn/x.png"));
  const auto both = collect_result_attachments(
      twins, att_json(R"({"image_refs": ["@a"], "image_urls": ["https://cdn/x.png", "https://CDN/x.png"]})"), {},
      std::nullopt);
  // The URL could mean either asset, so it is not folded into "@a" and keeps a key of its own. The
  // spelling with host CDN then repeats that URL once the host is lower-cased, and is dropped.
  EXPECT_EQ(keys_of(both), (std::vector<std::string>{"@a", "image:https://cdn/x.png"}));
}

TEST(ResultAttachments, DepthLimit) {
  // The outermost array is depth 0, so the object inside six arrays sits at depth 6 and is still
  // read; a seventh array puts it out of reach.
  const Json deep = att_json(R"([[[[[[{"image_ref": "@d", "path_or_url": "/a.png"}]]]]]])");
  EXPECT_EQ(collect_result_attachments(kNoAssets, deep, {}, std::nullopt).size(), 1u);
  const Json deeper = att_json(R"([[[[[[[{"image_ref": "@d", "path_or_url": "/a.png"}]]]]]]])");
  EXPECT_TRUE(collect_result_attachments(kNoAssets, deeper, {}, std::nullopt).empty());
  std::vector<std::string> refs;
  std::unordered_set<std::string> seen;
  // The last argument is the starting depth; from 0, the reference walk stops at the same level as
  // the attachment walk.
  collect_image_refs(deeper, refs, seen, 0);
  EXPECT_TRUE(refs.empty());
}

TEST(ResultAttachments, LocatorLabelAndSourceType) {
  // A ".." that cannot be resolved stays in a relative path but vanishes at the root. For URLs the
  // scheme and host are lower-cased, the default port and the fragment go, and the query stays.
  // Backslashes become slashes, with the leading pair of a network share preserved. "." reduces to
  // empty text, which is distinct from the missing value that blank input gives.
  const std::pair<const char*, std::optional<std::string>> locators[] = {
      {"a/./b/../c.png", "a/c.png"},
      {"../c.png", "../c.png"},
      {"/../c.png", "/c.png"},
      {".", ""},
      {"  ", std::nullopt},
      {"HTTPS://Host.Example:443/a/../b.png?q=1#f", "https://host.example/b.png?q=1"},
      {"http://h:8080", "http://h:8080/"},
      {"C:\\dir\\..\\x.png", "C:/x.png"},
      {"\\\\server\\share\\.\\x.png", "//server/share/x.png"},
  };
  for (const auto& [text, expected] : locators) EXPECT_EQ(normalize_attachment_locator(text), expected) << text;

  // The label is the last path part as written, so %20 is not decoded. A URL without a path falls
  // back to its host; "a/.." and a bare drive leave no usable name.
  const std::pair<const char*, std::optional<std::string>> labels[] = {
      {"https://h/img/a%20b.png?x#y", "a%20b.png"}, {"https://h/", "h"},  {"C:\\x\\y.txt", "y.txt"},
      {"dir/", "dir"},                              {"a/..", std::nullopt},        {"C:", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, expected] : labels) EXPECT_EQ(label_from_path_or_url(text), expected) << text;
  EXPECT_EQ(attachment_source_type(" https://a"), "remote");
  // The scheme is matched by exact case, though leading blanks are skipped, as the check before
  // shows.
  EXPECT_EQ(attachment_source_type("Https://a"), "local");
}

}  // namespace
}  // namespace halvet
