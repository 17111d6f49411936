/*
 * Builds what a user is asked before a skill is changed: a question and a JSON proposal. The
 * lifecycle and install builders each choose their texts and risk, fill one input record and pass
 * it to the shared policy writer, which decides which optional keys appear. The install builder
 * then adds its own keys to the finished policy.
 */
#include "tools/tool_skill_policy/mutation_approval.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Starting from an explicit array makes an empty list come out as [] rather than null.
Json mutation_path_list_json(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

// Optional keys are left out rather than written as null, so a reader must test for presence. The
// exception is python_version, which is null when a manifest is given that names no version.
Json skill_mutation_policy(const SkillMutationPolicyInput& input) {
  Json policy = Json::object();
  policy["action"] = input.action;
  policy["skill"] = input.skill;
  policy["summary"] = input.summary;
  policy["runtime_scope"] = "skill_registry";
  policy["risk_level"] = input.risk_level;
  // Trimming serves only the blank test; " user " is stored with its spaces.
  if (input.source && !trim(*input.source).empty()) policy["source"] = *input.source;
  // A file name may hold bytes that are not UTF-8, on which the JSON library's default dump
  // throws, so the path is cleaned first.
  if (input.workspace_path) policy["workspace_path"] = sanitize_utf8(input.workspace_path->string());
  if (input.manifest) {
    const SkillRuntimeManifest& runtime = input.manifest->runtime;
    policy["python_version"] = runtime.python_version ? Json(*runtime.python_version) : Json(nullptr);
    // With a manifest, dependencies appears even when empty, unlike the three path lists below,
    // which are omitted then.
    policy["dependencies"] = mutation_path_list_json(runtime.dependencies);
    policy["skill_manifest"] = skill_manifest_to_json(*input.manifest);
  }
  if (!input.change_scope.empty()) policy["change_scope"] = mutation_path_list_json(input.change_scope);
  if (!input.changed_paths.empty()) policy["changed_paths"] = mutation_path_list_json(input.changed_paths);
  if (!input.remove_paths.empty()) policy["remove_paths"] = mutation_path_list_json(input.remove_paths);
  if (input.reason && !trim(*input.reason).empty()) policy["reason"] = *input.reason;
  policy["validation"] = Json::array({"Write only inside Halvet-managed skill directories",
                                      "Validate skill frontmatter and manifest before saving",
                                      "Wait for the tool receipt before claiming the mutation succeeded"});
  policy["rollback"] = input.rollback;
  return policy;
}

SkillMutationApproval build_skill_mutation_approval(std::string_view action, std::string_view name,
                                                    const SkillRecord& record, const std::optional<std::string>& reason) {
  // The source comes from the scanned record, not from the caller, and has two values: a record
  // not marked as user counts as "official".
  const std::string_view source = record.user ? "user" : "official";
  std::string question;
  SkillMutationPolicyInput input;
  if (action == "delete") {
    question = concat("Allow Halvet to delete user skill '", name, "' and move it to trash?");
    input.summary = concat("Delete user skill '", name, "' and move it into Halvet's skill trash.");
    input.risk_level = "medium";
    input.rollback = "Recover the skill from the Halvet trash directory if you need to restore it.";
  } else if (action == "enable") {
    question = concat("Allow Halvet to enable skill '", name, "'?");
    input.summary = concat("Enable ", source, " skill '", name, "'. It will become available for loading again.");
    input.risk_level = "low";
    input.rollback = "Disable the skill again later if needed.";
  } else if (action == "disable") {
    question = concat("Allow Halvet to disable skill '", name, "'?");
    input.summary = concat("Disable ", source, " skill '", name, "'. Any loaded sessions using it will be unloaded.");
    input.risk_level = "low";
    // The four branches must each set the summary, risk level and rollback, since the policy
    // writer copies these without a check for empty text.
    input.rollback = "Re-enable the skill later to restore availability.";
  } else {
    question = concat("Allow Halvet to mutate skill '", name, "'?");
    input.summary = concat("Mutate skill '", name, "'.");
    input.risk_level = "medium";
    input.rollback = "Review the skill folder and undo the change by hand if needed.";
  }
  // The action is copied as given, so an unlisted one such as "rename" gets the generic texts at
  // medium risk but keeps its own name in the policy.
  input.action = std::string(action);
  input.skill = std::string(name);
  input.source = std::string(source);
  input.workspace_path = record.dir;
  input.reason = reason;
  return SkillMutationApproval{std::move(question), skill_mutation_policy(input)};
}

SkillMutationApproval build_skill_install_approval(const SkillManager& manager, const SkillPackagePreview& preview,
                                                   bool replace_existing, const fs::path& source_path,
                                                   SkillInstallSourceKind kind, const Json& preview_json) {
  // Two kinds exist; a value other than package takes the directory wording and key throughout.
  const bool package = kind == SkillInstallSourceKind::package;
  const std::string_view kind_word = package ? "skill package" : "staged skill directory";
  const std::string_view imported_word = package ? "package" : "directory";
  const std::string& target = preview.effective_target_name;
  const std::string path_text = sanitize_utf8(source_path.string());

  SkillMutationPolicyInput input;
  input.action = "install";
  input.skill = target;
  input.source = "user";
  input.risk_level = "medium";
  // Without a user root the path stays unset, and the policy then has no workspace_path. With one,
  // target "notes" gives the folder notes directly under it.
  if (manager.user_dir) input.workspace_path = *manager.user_dir / target;
  std::string question;
  // The flag changes wording and rollback advice, while the risk stays medium in both cases.
  if (replace_existing) {
    input.summary = concat("Install ", kind_word, " '", path_text, "' into user skill '", target,
                           "' and replace the existing user skill.");
    input.rollback =
        "Restore the previous user skill backup if installation fails, or reinstall the prior package later if needed.";
    question = concat("Allow Halvet to replace the existing user skill '", target, "' with this imported ",
                      imported_word, "?");
  } else {
    input.summary = concat("Install ", kind_word, " '", path_text, "' into user skill '", target, "'.");
    input.rollback = "Delete the installed user skill directory to roll back.";
    question = concat("Allow Halvet to install this ", kind_word, " as user skill '", target, "'?");
  }
  // The keys below are added to the finished policy, so a new one must not reuse a policy key or
  // it would overwrite that value.
  Json proposal = skill_mutation_policy(input);
  // The key name tells the kind of source: one proposal carries package_path or source_dir_path,
  // not both.
  proposal[package ? "package_path" : "source_dir_path"] = path_text;
  proposal["package_preview"] = preview_json;
  proposal["install_source_kind"] = package ? "package" : "directory";
  if (replace_existing) proposal["replace_existing"] = true;
  return SkillMutationApproval{std::move(question), std::move(proposal)};
}

}  // namespace halvet
