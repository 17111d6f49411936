#pragma once
// The fixture of the skill package tests: a private home whose cache (and so the user's
// temporary folder) lies inside it, the default skill roots, umask 022 so created modes are
// predictable, and a folder outside the home for the packages the tests build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "skills/skill_roots.h"
#include "support/isolated_home.h"
#include "support/skill_packages.h"
#include "support/test_support.h"

namespace halvet::testing {

class SkillPackageTest : public IsolatedHomeTest {
 protected:
  // The debug profile keeps every structured event in the log.
  SkillPackageTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    home_.env("XDG_CACHE_HOME", (home_.path() / "cache").string());
    home_.env("HALVET_USER_SKILLS_ROOT", std::nullopt);
    old_umask_ = ::umask(022);
    std::filesystem::create_directories(home_.app_data() / ".system_skills");
    manager_ = resolve_skill_roots();
    // The temporary folder exists from the start, as it does once the program has run.
    (void)temp_dir();
  }
  ~SkillPackageTest() override { ::umask(old_umask_); }

  std::filesystem::path temp_dir() const { return *platform::user_temp_dir(); }
  // The names in the user's temporary folder.
  std::vector<std::string> temp_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::filesystem::path package(const std::string& name) const { return packages_.path() / name; }
  std::filesystem::path user_skill(const std::string& name) const { return *manager_.user_dir / name; }
  void put_user_skill(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    write_tree(user_skill(name), {{"SKILL.md", skill_md_text(name)}});
    write_tree(user_skill(name), extra);
  }
  void put_official_skill(const std::string& name) {
    write_tree(*manager_.system_skills_dir / name, {{"SKILL.md", skill_md_text(name)}});
  }

  TempDir packages_;
  SkillManager manager_;
  mode_t old_umask_ = 022;
};

}  // namespace halvet::testing
