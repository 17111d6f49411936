// Dropping the skill service's cache after a write: a skill written after the service's
// scan is found only once the cache is invalidated; without an application or a managed
// service there is nothing to drop, nothing is created and nothing is logged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "infra/files.h"
#include "skills/skill_service.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "tools/skills/skill_action_call.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class SkillCacheInvalidation : public testing::IsolatedHomeTest {
 protected:
  void put_cache_skill(const std::string& name) {
    const fs::path dir = user_root_ / name;
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nbody\n"));
  }
  fs::path user_root_ = home_.path() / "user-skills";
};

TEST_F(SkillCacheInvalidation, ASkillWrittenAfterTheScanIsFoundOnceInvalidated) {
  fs::create_directories(user_root_);
  auto service = std::make_shared<SkillService>(SkillManager{.user_dir = user_root_});
  testing::CommandHarness shell([](shell::CommandInvocation) { return false; },
                                [&service](shell::Builder& builder) { builder.manage(service); });
  put_cache_skill("notes");
  EXPECT_FALSE(service->get_skill("notes"));  // still the scan from before the write
  invalidate_skill_cache(&shell.app());
  const auto found = service->get_skill("notes");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "notes");
  EXPECT_TRUE(home_.log_events("skill.cache.invalidate.failed").empty());
}

TEST_F(SkillCacheInvalidation, WithoutAServiceNothingHappens) {
  testing::CommandHarness shell([](shell::CommandInvocation) { return false; });
  invalidate_skill_cache(&shell.app());
  invalidate_skill_cache(nullptr);
  EXPECT_FALSE(shell.app().try_state<SkillService>());
  EXPECT_TRUE(home_.log_events("skill.cache.invalidate.failed").empty());
}

}  // namespace
}  // namespace halvet
