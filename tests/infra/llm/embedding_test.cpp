/*
 * Pins the numeric edge behaviour of the embedding helpers: JSON arrays narrowed to floats, cosine
 * similarity, float vectors packed into byte strings, and model list entries. Most tests walk a
 * table of inputs with expected results, where an empty optional means the input is refused.
 * Failure messages carry the input or case index, since one loop covers the whole table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/llm/embedding.h"

namespace halvet {
namespace {

using Json = nlohmann::json;

TEST(EmbeddingVector, NumbersAreReadAndNarrowed) {
  struct Case {
    const char* text;
    std::vector<float> expected;
  };
  const float largest = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  // 16777217 is 2^24 + 1, a tie between two floats, and goes to the even one, 16777216. The pair
  // of huge integers are the ends of the unsigned and signed 64-bit ranges and round to 2^64 and
  // -2^63. Overflow gives an infinity, not an error.
  const std::vector<Case> cases = {
      {"[1, -2, 0.5]", {1.0f, -2.0f, 0.5f}},
      {"[]", {}},
      {"[0.1]", {0.1f}},
      {"[16777217]", {16777216.0f}},  // a whole number beyond float precision rounds
      {"[18446744073709551615, -9223372036854775808]", {18446744073709551616.0f, -9223372036854775808.0f}},
      {"[3.4028235e38]", {largest}},  // above the largest float, below the midpoint to 2^128
      {"[3.4028236e38, -1e39]", {inf, -inf}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_embedding_vector(Json::parse(c.text));
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// One bad element rejects the whole array, and an object or a bare number gets the same message as
// a bad element.
TEST(EmbeddingVector, AnyNonNumberFailsWhole) {
  for (const char* text : {R"([1, "2"])", "[null]", "[1, [2]]", R"([{"v":1}])", "[true]", R"({"a":1})", "3"}) {
    auto parsed = parse_embedding_vector(Json::parse(text));
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "Embedding API returned a non-numeric vector value");
  }
}

TEST(CosineSimilarity, ValuesAndUndefinedCases) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    std::optional<float> expected;
  };
  // For {3, 4} and {4, 3} the dot product is 24 and both lengths are 5, hence 24/25. Zero vectors,
  // unequal lengths and empty input have no result.
  const std::vector<Case> cases = {
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 2}, {2, 4}, 1.0f},
      {{1, 0}, {-3, 0}, -1.0f},
      {{3, 4}, {4, 3}, 24.0f / 25.0f},
      {{0, 0}, {1, 1}, std::nullopt},
      {{1, 1}, {0, 0}, std::nullopt},
      {{1, 2}, {1, 2, 3}, std::nullopt},
      {{}, {}, std::nullopt},
      // Sum of squares 1e-8 is under float epsilon although the vectors point the same way.
      {{1e-4f}, {1e-4f}, std::nullopt},
      // Sum of squares 1.44e-6 is above it.
      {{1.2e-3f}, {1.2e-3f}, 1.0f},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = cosine_similarity(c.a, c.b);
    // Stops before the dereferences below when only one side holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "case " << i;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-6) << "case " << i;
    }
  }
}

TEST(EmbeddingBlob, LittleEndianFloatsBothWays) {
  // 1.0f is 0x3F800000, -2.5f is 0xC0200000: low byte first.
  const std::string one_and_minus_two_and_half("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8);
  EXPECT_EQ(f32_vec_to_blob({1.0f, -2.5f}), one_and_minus_two_and_half);
  EXPECT_EQ(blob_to_f32_vec(one_and_minus_two_and_half), (std::vector<float>{1.0f, -2.5f}));

  std::vector<float> wide(768);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i) * 0.37f - 100.0f;
  const std::string blob = f32_vec_to_blob(wide);
  // 768 floats of 4 bytes each.
  ASSERT_EQ(blob.size(), 3072u);
  // The explicit length keeps the leading zero bytes, where a plain C string would end at once.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\xC8\xC2", 4));  // -100.0f
  EXPECT_EQ(blob_to_f32_vec(blob), wide);

  // An empty blob is a valid empty vector, unlike the sizes below, which are not multiples of 4
  // and yield no value.
  EXPECT_EQ(blob_to_f32_vec(""), std::vector<float>{});
  EXPECT_EQ(f32_vec_to_blob({}), "");
  for (std::size_t bad : {1u, 6u, 10u}) EXPECT_FALSE(blob_to_f32_vec(std::string(bad, '\x01'))) << bad;
}

TEST(ModelListEntry, IdMustBeAStringOwnerOnlyWhenAString) {
  struct Case {
    const char* text;
    std::optional<ModelListEntry> expected;
  };
  // Strings are kept untrimmed, and an empty id is accepted. A non-string owner is dropped without
  // rejecting the entry, while a missing or non-string id rejects it.
  const std::vector<Case> cases = {
      {R"({"id":"m1","owned_by":5})", ModelListEntry{"m1", std::nullopt}},
      {R"({"id":" m2 ","owned_by":" org ","object":"model"})", ModelListEntry{" m2 ", " org "}},
      {R"({"id":"","owned_by":null})", ModelListEntry{"", std::nullopt}},
      {R"({"id":null})", std::nullopt},
      {R"({"id":7,"owned_by":"x"})", std::nullopt},
      {R"({"owned_by":"x"})", std::nullopt},
      {R"(["m1"])", std::nullopt},
      {R"("m1")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_list_entry(Json::parse(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace halvet
