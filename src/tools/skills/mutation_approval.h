#pragma once
// What the user is shown before a skill mutation: the policy object every skill mutation's
// proposal is built on, the title and proposal of every mutation of the skills tool
// (create, fork, update, enable, disable, delete) and the proposal of a package or
// staged-folder install.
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
#include "tools/skills/skill_mutation_content.h"
#include "tools/skills/approval_wait.h"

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

// {action, skill, summary, runtime_scope "skill_registry", risk_level, source (when its
// trimmed text is not empty; stored as given), workspace_path (when given), with a manifest
// python_version (trimmed; kManagedPythonVersion when absent or blank), dependencies (when
// not empty) and skill_manifest, change_scope, changed_paths, remove_paths (each when not
// empty), reason (trimmed, when not blank), validation (the three rules), rollback}. The
// members come out in ascending key order.
Json skill_mutation_policy(const SkillMutationPolicyInput& input);

// What a skills mutation asks approval for; everything is borrowed for the call.
struct SkillMutationApprovalRequest {
  const SkillManager* manager = nullptr;  // its user root gives the folder of a new or forked skill
  std::string action;                     // "create", "update", "enable", "disable", "delete"
  std::string skill;                      // as the call names it
  bool python_template = false;           // a new skill's template; basic otherwise
  const SkillRecord* record = nullptr;    // the existing skill (all but create)
  std::optional<std::string> fork_source;  // the official skill a create or update forks
  std::optional<std::string> fork_target;  // the user skill a fork on update writes
  std::vector<std::string> change_scope;
  const SkillMutationContent* content = nullptr;  // none: nothing written or removed
  std::optional<std::string> reason;
};

// The title and proposal of one mutation kind, chosen by the exact action and, for create
// and update, whether a fork source is given:
//   create from a template, fork on create, update, fork on update: risk "medium", the
//     content's manifest, the change scope, the planned writes (mutation_changed_paths)
//     and removals; a fork's summary names the first three scope entries ("+N more");
//   enable, disable: risk "low"; delete: risk "medium", source "user"; no manifest or lists.
// A new or forked skill's folder is the user root joined with its name (the fork target on
// update), none without a user root; an existing skill's is the record's folder. The source
// label is "user" without a record or for a user skill's, else "official". Any other action gets a
// generic "medium" text. Cannot fail.
SkillMutationApproval build_skill_mutation_approval(const SkillMutationApprovalRequest& request);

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
