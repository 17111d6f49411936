#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "infra/environment.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

constexpr const char* kName = "HALVET_ENV_TEST_VALUE";

TEST(Environment, SetGetUnsetAndScopedRestore) {
  env_unset(kName);
  EXPECT_EQ(env_get(kName), std::nullopt);
  {
    ScopedEnv scoped(kName, "first");
    EXPECT_EQ(env_get(kName), "first");
    {
      ScopedEnv inner(kName, std::nullopt);
      EXPECT_EQ(env_get(kName), std::nullopt);
    }
    EXPECT_EQ(env_get(kName), "first");
    {
      ScopedEnv inner(kName, "");
      EXPECT_EQ(env_get(kName), "");  // set but empty is not unset
    }
    env_set(kName, "changed inside");
  }
  EXPECT_EQ(env_get(kName), std::nullopt);
}

TEST(Environment, NonUtf8ValuesAreAbsentButReadableRaw) {
  ScopedEnv bad(kName, std::string("caf\xe9"));
  ScopedEnv good("HALVET_ENV_TEST_GOOD", "caf\xc3\xa9");
  EXPECT_EQ(env_get(kName), std::nullopt);
  EXPECT_EQ(env_get_raw(kName), "caf\xe9");
  EXPECT_EQ(env_get("HALVET_ENV_TEST_GOOD"), "caf\xc3\xa9");

  const auto snapshot = env_snapshot();
  EXPECT_FALSE(snapshot.contains(kName));
  ASSERT_TRUE(snapshot.contains("HALVET_ENV_TEST_GOOD"));
  EXPECT_EQ(snapshot.at("HALVET_ENV_TEST_GOOD"), "caf\xc3\xa9");
}

TEST(Environment, NamesTheCLibraryCannotHoldAreIgnored) {
  env_set("HALVET=BAD", "x");
  EXPECT_EQ(env_get("HALVET=BAD"), std::nullopt);
  EXPECT_EQ(env_get("HALVET"), std::nullopt);
  env_set("", "x");
  EXPECT_EQ(env_get(""), std::nullopt);
}

// setenv may move the environment array while another thread walks it; the shared
// mutex keeps readers and writers apart (a fault shows as a crash or an ASan report).
TEST(Environment, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "HALVET_ENV_STRESS_" + std::to_string(t) + "_" + std::to_string(i);
        env_set(name, std::to_string(i));
        EXPECT_EQ(env_get(name), std::to_string(i));
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) (void)env_snapshot();
  });
  for (auto& t : threads) t.join();
  const auto snapshot = env_snapshot();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      const std::string name = "HALVET_ENV_STRESS_" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(snapshot.at(name), std::to_string(i));
      env_unset(name);
    }
  }
}

}  // namespace
}  // namespace halvet
