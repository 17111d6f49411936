/*
 * Checks that a newly built store answers the root path with its built-in index page, under that
 * page's own key.
 */
#include <gtest/gtest.h>

#include "platform/shell/asset_store.h"

namespace halvet::shell {
namespace {

TEST(AssetStore, EmbeddedIndexIsServedForRoot) {
  AssetStore store;
  auto served = serve_asset(store, "/");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_NE(served->body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace halvet::shell
