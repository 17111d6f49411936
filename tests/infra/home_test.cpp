#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "infra/files.h"
#include "infra/home.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(Home, HomeVariableWins) {
  testing::IsolatedHome home;
  EXPECT_EQ(home_dir(), home.path());
}

TEST(Home, UnusableHomeFallsBackToPasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path expected = entry->pw_dir;
  const std::optional<std::string> values[] = {std::nullopt, "", "relative/home", std::string("/tmp/caf\xe9")};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), expected);
  }
}

TEST(AppDataRoot, CreatedUnderHomeOnEveryCall) {
  testing::IsolatedHome home;
  const auto expected = home.path() / "Documents" / "Halvet";
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  fs::remove_all(home.path() / "Documents");
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(AppDataRoot, CreationFailureIsThePlainOsError) {
  testing::IsolatedHome home;
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents", "not a folder"));
  EXPECT_EQ(app_data_root().error(), "Not a directory (os error 20)");

  fs::remove(home.path() / "Documents");
  ASSERT_TRUE(create_dir_all(home.path() / "Documents"));
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents" / "Halvet", "file"));
  EXPECT_EQ(app_data_root().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
