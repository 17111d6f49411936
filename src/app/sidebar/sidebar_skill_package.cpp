#include "app/sidebar/sidebar_skill_package.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/session/loaded_skills.h"
#include "skills/skill_store.h"
#include "tools/runtime/tool_runtime_support.h"
#include "skills/skill_context_policy.h"

namespace halvet {

Result<SidebarInstallSkillPackageRequest> SidebarInstallSkillPackageRequest::from_json(const Json& value) {
  SidebarInstallSkillPackageRequest r;
  JsonObjectReader in(value, "struct SidebarInstallSkillPackageRequest");
  in.required("package_path", r.package_path)
      .optional("target_name", r.target_name)
      .optional("replace_existing", r.replace_existing, false);
  return in.finish(std::move(r));
}

OrderedJson SidebarInstallSkillPackageResult::to_json() const {
  OrderedJson out = to_ordered_json(install);
  out["runtime_sync"] = runtime_sync ? OrderedJson(*runtime_sync) : OrderedJson();
  return out;
}

std::optional<Json> sync_installed_skill_runtime(const std::string& skill_name,
                                                 const std::optional<SkillManifestDocument>& manifest,
                                                 const shell::App* app, RuntimeManager& runtime,
                                                 std::stop_token stop) {
  if (!manifest) return std::nullopt;
  // A generic map: nlohmann::json writes its keys in name order.
  Json out = Json::object();
  out["manifest"] = skill_manifest_to_json(*manifest);
  const std::string version = resolve_python_version(manifest->runtime.python_version);
  const std::vector<std::string>& dependencies = manifest->runtime.dependencies;
  if (!manifest->runtime.isolated_env) {
    out["status"] = "deferred";
    out["mode"] = "workspace";
    out["reason"] = "session_runtime_prepared_on_first_use";
    return out;
  }
  out["mode"] = "isolated";
  auto failed = [&out](std::string error) {
    out["status"] = "failed";
    out["error"] = std::move(error);
    return out;
  };
  auto data_root = runtime.app_data_root();
  if (!data_root) return failed(std::move(data_root.error()));
  auto status = runtime.skill_runtime_status(skill_name, version, dependencies);
  if (!status) return failed(std::move(status.error()));
  if (status->up_to_date) {
    out["status"] = "ready";
    out["skill_runtime"] = status->to_json();
    return out;
  }
  const Result<std::filesystem::path> resources = runtime_resource_dir(RuntimeCallContext{.app = app});
  auto plan = runtime.plan_skill_sync(dependencies, resources, skill_name, version, stop);
  if (!plan) return failed(std::move(plan.error()));
  out["plan"] = plan->to_json();
  auto receipt =
      runtime.skill_apply_sync(dependencies, resources, path_to_string_lossy(*data_root), skill_name, version, stop);
  if (!receipt) return failed(std::move(receipt.error()));
  out["status"] = "applied";
  out["receipt"] = receipt->to_json();
  return out;
}

Result<SidebarInstallSkillPackageResult> sidebar_install_skill_package(const shell::App* app, SkillService& service,
                                                                       SessionTable& sessions,
                                                                       const SidebarInstallSkillPackageRequest& request,
                                                                       RuntimeManager& runtime,
                                                                       std::stop_token stop) {
  const std::string package_path(trim(request.package_path));
  if (package_path.empty()) return fail("package path must not be empty");
  auto installed =
      install_skill_from_staging(service.manager(), package_path, request.target_name, request.replace_existing);
  if (!installed) return fail(std::move(installed.error()));
  // The skill is on disk; a failed rescan is reported all the same.
  if (Status rescanned = service.refresh(); !rescanned) return fail(std::move(rescanned.error()));

  const std::string& name = installed->skill;
  std::optional<ContextPolicy> policy;
  if (auto text = service.read_skill_md(name)) policy = read_skill_context_policy(*text);
  (void)refresh_skill_in_open_sessions(sessions, name, policy);

  // Any failure to find or read the manifest counts as no manifest.
  std::optional<SkillManifestDocument> manifest;
  if (auto found = find_skill(service.manager(), name); found && *found) manifest = std::move(**found);

  SidebarInstallSkillPackageResult result;
  result.install = std::move(*installed);
  result.runtime_sync = sync_installed_skill_runtime(result.install.skill, manifest, app, runtime, stop);
  return result;
}

}  // namespace halvet
