// The sidebar's skill package install over real packages and a real skill service in a
// private home; the runtime step against a scripted runtime manager, and once against the
// program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sidebar/sidebar_skill_package.h"
#include "runtime/session/runtime_records.h"
#include "support/isolated_home.h"
#include "support/skill_packages.h"
#include "support/test_support.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Installs skill packages through sidebar_install_skill_package and checks the typed result, its
// JSON form, the effect on open sessions and the outcome of the runtime step. The fixture writes a
// package file into a temporary directory, then hands its path to the call together with one skill
// service, one session table and a scripted runtime manager that records its calls. Within a test
// these objects are shared, so a later install meets the skills and cached records that earlier
// ones left, and the order of the steps matters. The runtime outcomes use a new manager for each
// case, and the last install there uses the program's own manager.
class SidebarSkillPackage : public testing::IsolatedHomeTest {
 protected:
  SidebarSkillPackage() {
    auto service = SkillService::create();
    EXPECT_TRUE(service) << service.error();
    service_ = *service;
    runtime_.skill_status = SkillRuntimeStatus{.status = "missing", .state_root = "/state/skill"};
  }

  // A package of one skill; `manifest` empty for none.
  std::filesystem::path package(const std::string& name, const std::string& manifest = "",
                                const std::string& front_matter = "") {
    // The counter gives each package file its own name, so one test can package "alpha" several
    // times (alpha-0.skill, alpha-1.skill and so on) without overwriting an earlier file.
    const auto path = packages_.path() / (name + "-" + std::to_string(count_++) + ".skill");
    // The skill's files sit under a top folder that bears the skill's name.
    std::vector<std::pair<std::string, std::string>> files = {
        {name + "/SKILL.md", testing::skill_md_text(name, "Does it", front_matter)}};
    // An empty manifest leaves the entry out of the package altogether, which is not the same as
    // packaging an empty file: without the entry the install reports a null runtime_sync.
    if (!manifest.empty()) files.push_back({name + "/skill.manifest.json", manifest});
    testing::write_package_files(path, files);
    return path;
  }

  Result<SidebarInstallSkillPackageResult> install(const std::filesystem::path& path, bool replace = false,
                                                   std::optional<std::string> target = std::nullopt) {
    // The padding around the path is deliberate: each install that succeeds through this helper
    // also shows that the path is trimmed before it is opened.
    SidebarInstallSkillPackageRequest request{.package_path = "  " + path.string() + " ",
                                              .target_name = std::move(target),
                                              .replace_existing = replace};
    return sidebar_install_skill_package(nullptr, *service_, sessions_, request, runtime_);
  }

  std::shared_ptr<SkillService> service_;
  SessionTable sessions_;
  testing::TempDir packages_;
  int count_ = 0;
  // The base class, and with it home_, is built before this member, so its path can be used in the
  // initializer.
  testing::FakeRuntimeManager runtime_{home_.path() / "fake-runtime-root"};
};

TEST_F(SidebarSkillPackage, RequestReader) {
  // An unknown key is ignored, and the two optional fields may be missing: the target name then
  // stays empty and replacing is off.
  auto read = SidebarInstallSkillPackageRequest::from_json(json{{"package_path", "/p"}, {"other", 1}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->target_name);
  EXPECT_FALSE(read->replace_existing);
  // Three requests that must be refused: no package path, a path that is a number, and a replace
  // flag given as the string "true", which is not converted to a boolean.
  for (const json& bad : {json{{"target_name", "x"}}, json{{"package_path", 3}},
                          json{{"package_path", "/p"}, {"replace_existing", "true"}}}) {
    EXPECT_FALSE(SidebarInstallSkillPackageRequest::from_json(bad)) << bad.dump();
  }
}

TEST_F(SidebarSkillPackage, InstallReplaceAndTheOpenSessions) {
  // A path of nothing but spaces and a tab counts as empty once it is trimmed.
  SidebarInstallSkillPackageRequest blank{.package_path = " \t "};
  auto refused = sidebar_install_skill_package(nullptr, *service_, sessions_, blank, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "package path must not be empty");

  auto first = install(package("alpha"));
  ASSERT_TRUE(first) << first.error();
  // The ordered JSON type keeps insertion order, so the comparison below fixes the order of the
  // fields as well as their names.
  const ordered_json written = first->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"preview", "skill", "source", "status", "path", "replaced_existing",
                                            "runtime_sync"}));
  EXPECT_EQ(written["skill"], "alpha");
  // Without a manifest the key is still written, with a null value, and the runtime manager is not
  // called even once.
  EXPECT_TRUE(written["runtime_sync"].is_null());
  EXPECT_FALSE(written["replaced_existing"].get<bool>());
  EXPECT_TRUE(runtime_.calls.empty());

  // Two open sessions hold a cached record of the skill; one has it loaded.
  ContextPolicy custom;
  // The value differs from the 5 in the package's front matter below, so a policy left alone can
  // be told from one taken from the skill.
  custom.retrieval_topk = 2;
  {
    // The lock lives only in this block; it has to be released before install() is given the same
    // session table.
    std::lock_guard lock(sessions_.mutex);
    LiveSessionRuntime& loaded = sessions_.sessions["loaded"];
    // This entry is the difference between the two sessions: both cache the record, but only here
    // does the skill count as loaded.
    loaded.loaded_skills = {"alpha"};
    loaded.loaded_skill_records["alpha"] = {};
    loaded.active_context_policy = custom;
    LiveSessionRuntime& other = sessions_.sessions["other"];
    other.loaded_skill_records["alpha"] = {};
    other.active_context_policy = custom;
  }
  const std::string policy = "context_policy:\n  retrieval_topk: 5\n";
  // The name is taken and replacing is off, so the install is refused, although the package itself
  // is the same as the one accepted further down.
  auto taken = install(package("alpha", "", policy));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "SKILL_ALREADY_EXISTS: 'alpha' (set replace_existing=true to overwrite the user skill)");
  {
    // A refused install must leave the sessions as they were: both cached records are still there.
    std::lock_guard lock(sessions_.mutex);
    EXPECT_TRUE(sessions_.sessions["loaded"].loaded_skill_records.contains("alpha"));
    EXPECT_TRUE(sessions_.sessions["other"].loaded_skill_records.contains("alpha"));
  }

  // The same content with replacing on. The cached record is dropped in both sessions, while the
  // policy changes only where the skill is loaded.
  auto replaced = install(package("alpha", "", policy), true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->install.replaced_existing);
  EXPECT_EQ(replaced->install.source, "user");
  EXPECT_EQ(replaced->install.status, "active");
  {
    std::lock_guard lock(sessions_.mutex);
    const LiveSessionRuntime& loaded = sessions_.sessions["loaded"];
    const LiveSessionRuntime& other = sessions_.sessions["other"];
    EXPECT_FALSE(loaded.loaded_skill_records.contains("alpha"));
    EXPECT_FALSE(other.loaded_skill_records.contains("alpha"));
    EXPECT_NE(loaded.active_context_policy, custom);  // the skill's policy
    EXPECT_EQ(other.active_context_policy, custom);   // not loaded there: unchanged
  }

  // Installed under another name: the result and the runtime step use it.
  auto renamed = install(package("alpha", R"({"runtime": {"isolated_env": false}})"), false, "beta");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->install.skill, "beta");
  ASSERT_TRUE(renamed->runtime_sync);
  EXPECT_EQ((*renamed->runtime_sync)["status"], "deferred");
}

TEST_F(SidebarSkillPackage, RuntimeSyncOutcomes) {
  // The blank python_version must not make the install fail; the cases that use this manifest
  // still get as far as the runtime status call.
  const std::string isolated = R"({"runtime": {"isolated_env": true, "python_version": "  ", "dependencies": ["rich"]}})";
  // One manifest with the script for its manager, and what must come out: the sync status, the
  // keys of the sync object in alphabetical order, and the manager calls in the order they are
  // made.
  struct Case {
    std::string name;
    std::string manifest;
    std::function<void(testing::FakeRuntimeManager&)> script;
    std::string status;
    std::vector<std::string> keys;
    std::vector<std::string> calls;
  };
  // The four ways the step can end. A manifest that asks for no isolated environment is deferred
  // without a manager call. A ready runtime stops after the status call. A missing one is planned
  // and applied, giving a plan and a receipt. If applying fails, the plan stays and an error takes
  // the place of the receipt.
  const std::vector<Case> cases = {
      {"plain", R"({"name": "plain"})", {}, "deferred", {"manifest", "mode", "reason", "status"}, {}},
      {"ready", isolated,
       [](testing::FakeRuntimeManager& m) {
         m.skill_status = SkillRuntimeStatus{.status = "ready", .up_to_date = true};
       },
       "ready", {"manifest", "mode", "skill_runtime", "status"}, {"app_data_root", "skill_runtime_status"}},
      {"applied", isolated, {}, "applied", {"manifest", "mode", "plan", "receipt", "status"},
       {"app_data_root", "skill_runtime_status", "plan_skill_sync", "skill_apply_sync"}},
      {"broken", isolated,
       [](testing::FakeRuntimeManager& m) { m.skill_receipt = fail("sync broke"); },
       "failed", {"error", "manifest", "mode", "plan", "status"},
       {"app_data_root", "skill_runtime_status", "plan_skill_sync", "skill_apply_sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, so its call list starts empty and its root directory is not
    // shared.
    testing::FakeRuntimeManager fake(home_.path() / ("root-" + c.name));
    // The default is set before the script runs, so that a script such as the one for "ready" can
    // override it.
    fake.skill_status = SkillRuntimeStatus{.status = "missing"};
    // An empty std::function would throw when called, hence the test; "plain" and "applied" have
    // no script.
    if (c.script) c.script(fake);
    SidebarInstallSkillPackageRequest request{.package_path = package(c.name, c.manifest).string()};
    auto result = sidebar_install_skill_package(nullptr, *service_, sessions_, request, fake);
    // The install itself must succeed in each case, "broken" included: a failed runtime step is
    // reported inside the result and does not undo the install.
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->runtime_sync);
    const Json& sync = *result->runtime_sync;
    EXPECT_EQ(sync["status"], c.status);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sync.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    // The two path lookups are left out, so the expected lists hold only the steps of the sync and
    // do not depend on how often a path is asked for.
    std::vector<std::string> runtime_calls;
    for (const std::string& call : fake.calls)
      if (call != "runtime_root" && call != "runtime_bin_dir") runtime_calls.push_back(call);
    EXPECT_EQ(runtime_calls, c.calls);
    if (c.status == "deferred") {
      EXPECT_EQ(sync["reason"], "session_runtime_prepared_on_first_use");
    }
    if (c.name == "broken") {
      EXPECT_EQ(sync["error"], "sync broke");
    }
  }

  // The program's own manager refuses a dependency from a nonstandard source at the plan;
  // the install still succeeds.
  const std::string git = R"({"runtime": {"isolated_env": true, "dependencies": ["pkg @ git+https://example.com/x.git"]}})";
  SidebarInstallSkillPackageRequest request{.package_path = package("gitdep", git).string()};
  auto result = sidebar_install_skill_package(nullptr, *service_, sessions_, request, managed_runtime_manager());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->runtime_sync);
  // The refusal comes from planning, so there is no plan to report, unlike in the "broken" case,
  // where applying fails after a plan was made. The mode is known by then and is still written.
  const Json& sync = *result->runtime_sync;
  EXPECT_EQ(sync["status"], "failed");
  EXPECT_EQ(sync["mode"], "isolated");
  EXPECT_FALSE(sync.contains("plan"));
  EXPECT_TRUE(sync["error"].get<std::string>().starts_with("RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency '"))
      << sync.dump();
}

}  // namespace
}  // namespace halvet
