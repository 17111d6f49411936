#pragma once
// What the user is shown before a skill mutation: the policy object every skill mutation's
// proposal is built on, the proposals of the lifecycle actions (enable, disable, delete)
// and the proposal of a package or staged-folder install.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package_check.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "tools/tool_skill_policy/approval_wait.h"

namespace halvet {

struct SkillMutationPolicyInput {
  std::string action;
  std::string summary;
  std::string skill;
  std::optional<std::string> source;
  std::optional<std::filesystem::path> workspace_path;
  std::optional<SkillManifestDocument> manifest;
  std::vector<std::string> change_scope;
  std::vector<std::string> changed_paths;
  std::vector<std::string> remove_paths;
  std::optional<std::string> reason;
  std::string risk_level;
  std::string rollback;
};

// {action, skill, summary, runtime_scope "skill_registry", risk_level, source (not blank),
// workspace_path (when given), python_version, dependencies and skill_manifest (with a
// manifest), change_scope, changed_paths, remove_paths (each when not empty), reason (not
// blank), validation (the three rules), rollback}.
Json skill_mutation_policy(const SkillMutationPolicyInput& input);

// The proposal of a lifecycle action on a scanned skill: the question, summary, risk and
// rollback of "delete", "enable" and "disable" (a generic text for any other action), on
// the policy above with the skill's source and folder and the reason.
SkillMutationApproval build_skill_mutation_approval(std::string_view action, std::string_view name,
                                                    const SkillRecord& record, const std::optional<std::string>& reason);

enum class SkillInstallSourceKind : std::uint8_t { package, directory };

// The proposal of an install of `preview` from the package file or staged folder at
// `source_path`: the installing or replacing texts, the policy with source "user", risk
// "medium" and workspace_path <user root>/<target> (when there is a user root), then the
// source path, the preview object, install_source_kind and, only when replacing,
// replace_existing true.
SkillMutationApproval build_skill_install_approval(const SkillManager& manager, const SkillPackagePreview& preview,
                                                   bool replace_existing, const std::filesystem::path& source_path,
                                                   SkillInstallSourceKind kind, const Json& preview_json);

}  // namespace halvet
