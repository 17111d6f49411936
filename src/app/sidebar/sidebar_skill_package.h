#pragma once
// The sidebar's skill package install: the package goes into the user skill root, the open
// sessions drop their cached copy of the skill (those that have it loaded take its context
// policy), and the skill's isolated Python runtime is prepared when its manifest asks for
// one. The runtime step never fails the command; its outcome travels as `runtime_sync`.
// Nothing is rolled back after a later step fails, and nothing is broadcast.
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>  // the records hold JSON values

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package_install.h"
#include "skills/skill_service.h"

namespace halvet {

namespace shell {
class App;
}
class RuntimeManager;

// The command's `request`: package_path required; target_name optional (null is none);
// replace_existing false when absent. Repeated keys and wrong types fail the whole request.
struct SidebarInstallSkillPackageRequest {
  std::string package_path;
  std::optional<std::string> target_name;
  bool replace_existing = false;
  static Result<SidebarInstallSkillPackageRequest> from_json(const Json& value);
};

struct SidebarInstallSkillPackageResult {
  SkillPackageInstallResult install;
  std::optional<Json> runtime_sync;  // null when the skill has no manifest
  // The install's six keys in order, then runtime_sync.
  OrderedJson to_json() const;
};

// null without a manifest; else an object (keys in name order) with status, mode, manifest
// and the outcome's keys: "deferred"/"workspace" with reason for a skill that is not
// isolated; "ready"/"isolated" with skill_runtime; "applied"/"isolated" with plan and
// receipt; "failed"/"isolated" with error (and plan when the sync after it failed).
std::optional<Json> sync_installed_skill_runtime(const std::string& skill_name,
                                                 const std::optional<SkillManifestDocument>& manifest,
                                                 const shell::App* app, RuntimeManager& runtime,
                                                 std::stop_token stop = {});

// "package path must not be empty" for a blank path; the install's text unchanged.
Result<SidebarInstallSkillPackageResult> sidebar_install_skill_package(const shell::App* app, SkillService& service,
                                                                       SessionTable& sessions,
                                                                       const SidebarInstallSkillPackageRequest& request,
                                                                       RuntimeManager& runtime,
                                                                       std::stop_token stop = {});

}  // namespace halvet
