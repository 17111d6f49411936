/*
 * Checks that json_string_list turns one text or an array into trimmed, non-blank strings and
 * skips array elements that are not text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/output_fields.h"

namespace halvet {
namespace {

TEST(PythonOutputFields, JsonStringList) {
  using Texts = std::vector<std::string>;
  const Json text = Json(" a.csv ");
  const Json blank = Json("  ");
  const Json array = Json::parse(R"([" x ", "", 3, {"a": 1}, "y"])");
  const Json number = Json(4);
  EXPECT_EQ(json_string_list(&text), Texts{"a.csv"});
  EXPECT_EQ(json_string_list(&blank), Texts{});
  EXPECT_EQ(json_string_list(&array), (Texts{"x", "y"}));
  EXPECT_EQ(json_string_list(&number), Texts{});
  // A null pointer stands for an absent field and gives an empty list.
  EXPECT_EQ(json_string_list(nullptr), Texts{});
}

}  // namespace
}  // namespace halvet
