/*
 * Checks how first_count_at_paths reads a count out of a JSON value: it tries the key paths in
 * order and returns the first that leads to a whole non-negative 64-bit number, or nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/count_paths.h"

namespace halvet {
namespace {

TEST(CountPaths, FirstCountAtPaths) {
  const Json value = Json::parse(R"({"page_meta": {"total": " 42 ", "x": "4.2", "y": "-1"}, "n": 5, "list": [1]})");
  const std::vector<KeyPath> paths = {{"page_meta", "x"}, {"page_meta", "y"}, {"missing", "total"},
                                      {"list", "0"},      {"page_meta", "total"}, {"n"}};
  // "4.2", "-1", the missing key and the text step "0" into an array are passed over, so the fifth
  // path gives 42 before n is tried.
  EXPECT_EQ(first_count_at_paths(value, paths), 42u);
  EXPECT_EQ(first_count_at_paths(value, std::vector<KeyPath>{}), std::nullopt);
  EXPECT_EQ(first_count_at_paths(value, std::vector<KeyPath>{{"page_meta", "x"}, {"n"}}), 5u);
}

TEST(CountPaths, WhatIsACount) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {R"("+12")", 12},
      {R"(" 42 ")", 42},
      {"-1", std::nullopt},
      {"4.2", std::nullopt},
      {"4.0", std::nullopt},
      {R"("-1")", std::nullopt},
      {R"("4.2")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("12 items")", std::nullopt},
      {R"("18446744073709551616")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The single path is empty, so the parsed value itself is judged; 4.0 is refused although it
    // is whole.
    EXPECT_EQ(first_count_at_paths(Json::parse(c.value), std::vector<KeyPath>{{}}), c.count) << c.value;
  }
}

}  // namespace
}  // namespace halvet
