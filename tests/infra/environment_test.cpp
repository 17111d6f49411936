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

// Held names leave what children start from but still answer the program; later sets of
// such a name stay in memory too, and releasing puts everything back.
TEST(Environment, HeldSecretsLeaveTheEnvironmentButStillAnswer) {
  const std::string key = "HALVET_TEST_HELD_API_KEY";
  const std::string other = "HALVET_TEST_HELD_PLAIN";
  ScopedEnv held_key(key, "sk-held-0123456789");
  ScopedEnv plain(other, "visible");
  const auto is_secret = [&](std::string_view name) { return name == key || name == "HALVET_TEST_LATER_API_KEY"; };
  struct Release {
    ~Release() { env_hold_secrets({}); }
  } release;
  EXPECT_EQ(env_hold_secrets(is_secret), std::vector<std::string>{key});

  const struct {
    std::string name;
    std::optional<std::string> value;
    bool in_snapshot;
  } rows[] = {{key, "sk-held-0123456789", false}, {other, "visible", true}};
  for (const auto& row : rows) {
    EXPECT_EQ(env_get(row.name), row.value) << row.name;
    EXPECT_EQ(env_get_raw(row.name), row.value) << row.name;
    EXPECT_EQ(env_snapshot().contains(row.name), row.in_snapshot) << row.name;
  }
  // A key a settings file sets later is held as well; unset drops it everywhere.
  env_set("HALVET_TEST_LATER_API_KEY", "sk-later");
  EXPECT_EQ(env_get("HALVET_TEST_LATER_API_KEY"), "sk-later");
  EXPECT_FALSE(env_snapshot().contains("HALVET_TEST_LATER_API_KEY"));
  env_unset("HALVET_TEST_LATER_API_KEY");
  EXPECT_EQ(env_get("HALVET_TEST_LATER_API_KEY"), std::nullopt);

  env_hold_secrets({});
  EXPECT_EQ(env_snapshot().at(key), "sk-held-0123456789");
  env_set("HALVET_TEST_LATER_API_KEY", "sk-later");
  EXPECT_TRUE(env_snapshot().contains("HALVET_TEST_LATER_API_KEY"));
  env_unset("HALVET_TEST_LATER_API_KEY");
}

}  // namespace
}  // namespace halvet
