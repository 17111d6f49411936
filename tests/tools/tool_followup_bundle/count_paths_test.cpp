#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/tool_followup_bundle/count_paths.h"

namespace halvet {
namespace {

TEST(CountPaths, FirstCountAtPaths) {
  const Json value = Json::parse(R"({"page_meta": {"total": " 42 ", "x": "4.2", "y": "-1"}, "n": 5, "list": [1]})");
  const std::vector<KeyPath> paths = {{"page_meta", "x"}, {"page_meta", "y"}, {"missing", "total"},
                                      {"list", "0"},      {"page_meta", "total"}, {"n"}};
  EXPECT_EQ(first_count_at_paths(value, paths), 42u);
  EXPECT_EQ(first_count_at_paths(value, std::vector<KeyPath>{}), std::nullopt);
  EXPECT_EQ(first_count_at_paths(Json("+7"), std::vector<KeyPath>{{}}), 7u);
  EXPECT_EQ(first_count_at_paths(Json("+"), std::vector<KeyPath>{{}}), std::nullopt);
}

}  // namespace
}  // namespace halvet
