/*
 * Checks how image references, URLs and counts are read from one JSON payload, and how a whole set
 * of rows is reduced to a single image request state. The readers accept several alternative keys,
 * so much of the testing is about which key wins and when a bad value falls through to the next.
 * The state derivation combines the call's arguments, the payload and its rows; its table covers
 * the conflicts between what was asked, what a row claims and what it really holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/image_refs.h"

namespace halvet::summary {
namespace {

using Texts = std::vector<std::string>;

Json image_row(const char* text) { return Json::parse(text); }

TEST(ImageRefs, ListReaders) {
  EXPECT_EQ(image_refs_of_payload(image_row(R"({"image_refs": ["@image:a"]})"), 0), Texts{});
  // The second argument caps the number of entries returned. Blank and non-string entries are
  // skipped and the rest are trimmed.
  EXPECT_EQ(image_refs_of_payload(image_row(R"({"image_refs": [" ", 5, " @image:a "]})"), 6), Texts{"@image:a"});
  EXPECT_EQ(image_refs_of_payload(image_row(R"({"image_refs": ["a", "b", "c"]})"), 2), (Texts{"a", "b"}));
  // The list holds nothing usable, so the single first_image_ref stands in for it. Where the list
  // has a usable entry, as in the next check, that key is not consulted.
  EXPECT_EQ(image_refs_of_payload(image_row(R"({"image_refs": [" ", 1], "first_image_ref": " @image:f "})"), 6),
            Texts{"@image:f"});
  EXPECT_EQ(image_refs_of_payload(image_row(R"({"image_refs": ["a"], "first_image_ref": "f"})"), 6), Texts{"a"});

  // An image_url key hides url even when it is null, so the first entry yields nothing and only
  // "u2" is left.
  EXPECT_EQ(image_urls_of_payload(image_row(R"({"images": [{"image_url": null, "url": "u1"}, {"url": " u2 "}]})"), 6),
            Texts{"u2"});
  EXPECT_EQ(image_urls_of_payload(image_row(R"({"image_urls": ["x"], "images": [{"url": "u"}]})"), 6), Texts{"x"});
  EXPECT_EQ(image_urls_of_payload(image_row(R"({"image_urls": [" "], "first_image_url": "f"})"), 6), Texts{"f"});
  EXPECT_EQ(image_urls_of_payload(image_row(R"({"images": [{"url": "a"}, {"url": "b"}]})"), 1), Texts{"a"});
  EXPECT_EQ(image_urls_of_payload(image_row(R"({"image_urls": ["x"]})"), 0), Texts{});
}

// The precedence is the reverse of the list readers: the first_ key is taken before the list,
// which serves as the fallback.
TEST(ImageRefs, FirstReadersPreferTheExplicitKey) {
  const Json row = image_row(R"({"image_refs": ["r1"], "first_image_ref": "rf", "image_urls": ["u1"],
                                 "first_image_url": "uf"})");
  EXPECT_EQ(first_image_ref_of_payload(row), "rf");
  EXPECT_EQ(first_image_url_of_payload(row), "uf");
  EXPECT_EQ(first_image_ref_of_payload(image_row(R"({"image_refs": [" r1 "]})")), "r1");
  EXPECT_EQ(first_image_url_of_payload(image_row(R"({"images": [{"image_url": "i"}]})")), "i");
  EXPECT_EQ(first_image_ref_of_payload(image_row("[]")), std::nullopt);
}

TEST(ImageRefs, ImageCount) {
  struct Case {
    const char* row;
    std::uint64_t expected;
  };
  // A readable count wins over counting entries: "0" gives 0 despite three URLs, while "-1" is
  // unreadable and the three URLs are counted. In the images list the null image_url and the bare
  // 3 do not count, which leaves 2. References never add to the count, so a row with only
  // references gives 0.
  const std::vector<Case> cases = {
      {R"({"image_count": "0", "image_urls": ["a", "b", "c"]})", 0},
      {R"({"image_count": "-1", "image_urls": ["a", "b", "c"]})", 3},
      {R"({"images_count": 2, "doc_image_count": 9})", 2},
      {R"({"doc_image_count": "+4"})", 4},
      {R"({"images": [{"image_url": "a"}, {"url": "b"}, {"image_url": null, "url": "c"}, 3]})", 2},
      {R"({"image_urls": ["a", " ", 4]})", 1},
      {R"({"first_image_url": "f"})", 1},
      {R"({"first_image_ref": "r", "image_refs": ["a", "b"]})", 0},
      {R"("text")", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(image_count_of_payload(image_row(c.row)), c.expected) << c.row;
}

// Either sign is enough: a failed or error status is not rescued by success true, and success
// false overrides an "ok" status. Only a boolean false counts, not the text "false".
TEST(ImageRefs, FailedRows) {
  EXPECT_TRUE(is_failed_row(image_row(R"({"status": " FAILED "})")));
  EXPECT_TRUE(is_failed_row(image_row(R"({"status": "Error", "success": true})")));
  EXPECT_TRUE(is_failed_row(image_row(R"({"success": false})")));
  EXPECT_TRUE(is_failed_row(image_row(R"({"status": "ok", "success": false})")));
  EXPECT_FALSE(is_failed_row(image_row(R"({"status": "ok"})")));
  EXPECT_FALSE(is_failed_row(image_row(R"({"success": "false"})")));
  EXPECT_FALSE(is_failed_row(image_row("{}")));
}

TEST(ImageRefs, ImageRequestStateTable) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* payload;
    const char* rows;
    // The table fills this by position: first URL, first reference, state, rows with images, rows
    // requested but empty, total image count, images requested. Reordering the struct's members
    // would silently shift the three counts.
    ImageRequestSummary expected;
  };
  // With no valid state in the payload, rows with images alone give "returned", empty ones alone
  // "requested_but_empty", and both together "partial". Failed rows without images are dropped
  // first, so a set of only such rows ends as "not_requested", like no rows at all. A row marked
  // not_requested adds to neither row count but does not have that effect: with images asked for,
  // the state is "requested_but_empty".
  const std::vector<Case> cases = {
      {"no rows, images asked", R"({"include_images": true})", "{}", "[]",
       {std::nullopt, std::nullopt, "not_requested", 0, 0, 0, true}},
      {"one row with URLs, one marked empty", "{}", "{}",
       R"([{"image_urls": ["u1", "u2"]}, {"image_state": "requested_but_empty"}])",
       {"u1", std::nullopt, "partial", 1, 1, 2, true}},
      {"explicitly not requested but returned", "{}", R"({"images_requested": false})", R"([{"image_urls": ["u"]}])",
       {"u", std::nullopt, "returned", 1, 0, 1, false}},
      {"URL rows make the request", "{}", "{}", R"([{"image_urls": ["u"]}])",
       {"u", std::nullopt, "returned", 1, 0, 1, true}},
      {"the payload's state wins", "{}", R"({"image_request_state": " returned "})", R"([{"title": "x"}])",
       {std::nullopt, std::nullopt, "returned", 0, 0, 0, false}},
      {"an unknown payload state is derived", R"({"include_images": true})",
       R"({"image_request_state": "done"})", R"([{"title": "x"}])",
       {std::nullopt, std::nullopt, "requested_but_empty", 0, 1, 0, true}},
      {"failed rows without images are ignored", R"({"include_images": true})", "{}",
       R"([{"status": "failed"}, {"success": false, "image_state": "returned"}])",
       {std::nullopt, std::nullopt, "not_requested", 0, 0, 0, true}},
      {"a failed row with URLs counts like any other", R"({"include_images": true})", "{}",
       R"([{"status": "error", "image_urls": ["u"]}, {"title": "ok"}])",
       {"u", std::nullopt, "partial", 1, 1, 1, true}},
      {"explicit state beats data", R"({"include_images": true})", "{}",
       R"([{"image_state": "requested_but_empty", "image_urls": ["u"]}, {"image_state": "returned"}])",
       {std::nullopt, std::nullopt, "partial", 1, 1, 1, true}},
      {"not_requested state ignores the row", R"({"include_images": true})", "{}",
       R"([{"image_state": "not_requested", "image_urls": ["u"]}])",
       {std::nullopt, std::nullopt, "requested_but_empty", 0, 0, 1, true}},
      {"row flag decides without a state", R"({"include_images": true})", "{}",
       R"([{"images_requested": false}, {"images_requested": true}, {"first_image_ref": "@image:r"}])",
       {std::nullopt, "@image:r", "partial", 1, 1, 0, true}},
      {"not asked, no images", R"({"include_images": false})", "{}", R"([{"title": "x"}])",
       {std::nullopt, std::nullopt, "not_requested", 0, 0, 0, false}},
      {"first url and ref picked independently", "{}", "{}",
       R"([{"first_image_ref": "r1"}, {"image_urls": ["u2"], "image_refs": ["r2"]}])",
       {"u2", "r1", "returned", 2, 0, 1, true}},
  };
  for (const Case& c : cases) {
    const Json rows = Json::parse(c.rows);
    // This refers to the array inside rows, and the span below views it without a copy, so rows
    // has to outlive the call.
    const auto& items = rows.get_ref<const Json::array_t&>();
    const ImageRequestSummary got =
        derive_image_request_state(Json::parse(c.arguments), Json::parse(c.payload), std::span<const Json>(items));
    EXPECT_EQ(got.image_request_state, c.expected.image_request_state) << c.name;
    EXPECT_EQ(got.rows_with_images, c.expected.rows_with_images) << c.name;
    EXPECT_EQ(got.rows_requested_but_empty, c.expected.rows_requested_but_empty) << c.name;
    // The total follows the URLs, not the row's state: a row marked requested_but_empty with one
    // URL still adds 1, and a row with only a reference adds 0.
    EXPECT_EQ(got.total_image_count, c.expected.total_image_count) << c.name;
    EXPECT_EQ(got.images_requested, c.expected.images_requested) << c.name;
    // A URL in a row that is not counted as having images is not picked. The URL and the reference
    // may come from different rows, as "u2" and "r1" do in the last case.
    EXPECT_EQ(got.first_image_url, c.expected.first_image_url) << c.name;
    EXPECT_EQ(got.first_image_ref, c.expected.first_image_ref) << c.name;
  }
}

}  // namespace
}  // namespace halvet::summary
