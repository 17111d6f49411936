#include "infra/shared_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(SharedValue, CopiesShareOneInstanceUntilOneIsEdited) {
  const SharedValue<std::vector<std::string>> original(std::vector<std::string>{"a", "b"});
  SharedValue<std::vector<std::string>> copy = original;
  EXPECT_EQ(&*copy, &*original);  // shared, not copied
  EXPECT_EQ(copy, original);

  copy.edit().push_back("c");
  EXPECT_EQ(*original, (std::vector<std::string>{"a", "b"}));  // the other holder keeps its value
  EXPECT_EQ(*copy, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(copy == original);

  // Separate instances with equal values compare equal, also against a plain value.
  const SharedValue<std::vector<std::string>> equal(std::vector<std::string>{"a", "b"});
  EXPECT_NE(&*equal, &*original);
  EXPECT_EQ(equal, original);
  EXPECT_EQ(equal, (std::vector<std::string>{"a", "b"}));
  // A sole holder edits in place.
  SharedValue<std::vector<std::string>> sole(std::vector<std::string>{"x"});
  const auto* before = &*sole;
  sole.edit().clear();
  EXPECT_EQ(&*sole, before);
  EXPECT_EQ(SharedValue<std::vector<std::string>>(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvet
