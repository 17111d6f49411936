#include "tools/skills/mutation_approval.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

Json mutation_path_list_json(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

Json skill_mutation_policy(const SkillMutationPolicyInput& input) {
  Json policy = Json::object();
  policy["action"] = input.action;
  policy["skill"] = input.skill;
  policy["summary"] = input.summary;
  policy["runtime_scope"] = "skill_registry";
  policy["risk_level"] = input.risk_level;
  if (input.source && !trim(*input.source).empty()) policy["source"] = *input.source;
  if (input.workspace_path) policy["workspace_path"] = sanitize_utf8(input.workspace_path->string());
  if (input.manifest) {
    const SkillRuntimeManifest& runtime = input.manifest->runtime;
    policy["python_version"] = resolve_python_version(runtime.python_version);
    if (!runtime.dependencies.empty()) policy["dependencies"] = mutation_path_list_json(runtime.dependencies);
    policy["skill_manifest"] = skill_manifest_to_json(*input.manifest);
  }
  if (!input.change_scope.empty()) policy["change_scope"] = mutation_path_list_json(input.change_scope);
  if (!input.changed_paths.empty()) policy["changed_paths"] = mutation_path_list_json(input.changed_paths);
  if (!input.remove_paths.empty()) policy["remove_paths"] = mutation_path_list_json(input.remove_paths);
  if (input.reason && !trim(*input.reason).empty()) policy["reason"] = std::string(trim(*input.reason));
  policy["validation"] = Json::array({"Write only inside Halvet-managed skill directories",
                                      "Validate skill frontmatter and manifest before saving",
                                      "Wait for the tool receipt before claiming the mutation succeeded"});
  policy["rollback"] = input.rollback;
  return policy;
}

SkillMutationApproval build_skill_mutation_approval(const SkillMutationApprovalRequest& request) {
  const std::string& name = request.skill;
  const std::string_view action = request.action;
  const bool fork = (action == "create" || action == "update") && request.fork_source.has_value();
  const std::string source = request.fork_source.value_or("");
  const std::string& target = action == "update" && fork && request.fork_target ? *request.fork_target : name;
  const std::string_view label = request.record && !request.record->user ? "official" : "user";

  const SkillMutationContent no_content;
  const SkillMutationContent& content = request.content ? *request.content : no_content;
  const std::vector<std::string> writes = mutation_changed_paths(content);
  const std::size_t removals = content.remove_paths.size();

  std::optional<fs::path> new_skill_dir;
  if (request.manager && request.manager->user_dir) new_skill_dir = *request.manager->user_dir / target;
  std::optional<fs::path> record_dir;
  if (request.record) record_dir = request.record->dir;

  SkillMutationPolicyInput input;
  input.action = request.action;
  input.skill = target;
  input.reason = request.reason;
  input.risk_level = "medium";
  bool with_lists = true;
  std::string title;
  if (fork) {
    const std::vector<std::string>& scope = request.change_scope;
    std::string list;
    for (std::size_t i = 0; i < scope.size() && i < 3; ++i) list += concat(i == 0 ? "" : ", ", scope[i]);
    if (scope.size() > 3) list += concat(" +", std::to_string(scope.size() - 3), " more");
    title = action == "create"
                ? concat("Allow Halvet to fork official skill '", source, "' into user skill '", target, "'?")
                : concat("Allow Halvet to fork official skill '", source, "' into user skill '", target,
                         "' and apply the requested updates?");
    input.summary = concat("Fork official skill '", source, "' into user skill '", target, "' and apply ",
                           std::to_string(scope.size()), " requested change(s): ", list, ".");
    input.source = "user";
    input.workspace_path = new_skill_dir;
    input.rollback = "Official skill files remain untouched. Delete the forked user skill later to roll back.";
  } else if (action == "create") {
    title = concat("Allow Halvet to create user skill '", name, "'?");
    input.summary = concat("Create user skill '", name, "' from the ", request.python_template ? "python" : "basic",
                           " template with ", std::to_string(writes.size()), " planned write(s) and ",
                           std::to_string(removals), " planned removal(s).");
    input.source = "user";
    input.workspace_path = new_skill_dir;
    input.rollback = "Delete the created user skill directory to roll back.";
  } else if (action == "update") {
    title = concat("Allow Halvet to update skill '", name, "'?");
    input.summary = concat("Update ", label, " skill '", name, "' with ", std::to_string(writes.size()),
                           " planned write(s) and ", std::to_string(removals), " planned removal(s).");
    input.source = std::string(label);
    input.workspace_path = record_dir;
    input.rollback = "Apply another update or restore the previous files from source control / backups to roll back.";
  } else {
    with_lists = false;
    input.workspace_path = record_dir;
    input.source = std::string(label);
    if (action == "enable") {
      title = concat("Allow Halvet to enable skill '", name, "'?");
      input.summary = concat("Enable ", label, " skill '", name, "'. It will become available for loading again.");
      input.risk_level = "low";
      input.rollback = "Disable the skill again later if needed.";
    } else if (action == "disable") {
      title = concat("Allow Halvet to disable skill '", name, "'?");
      input.summary = concat("Disable ", label, " skill '", name, "'. Any loaded sessions using it will be unloaded.");
      input.risk_level = "low";
      input.rollback = "Re-enable the skill later to restore availability.";
    } else if (action == "delete") {
      title = concat("Allow Halvet to delete user skill '", name, "' and move it to trash?");
      input.summary = concat("Delete user skill '", name, "' and move it into Halvet's skill trash.");
      input.source = "user";
      input.rollback = "Recover the skill from the Halvet trash directory if you need to restore it.";
    } else {
      title = concat("Allow Halvet to mutate skill '", name, "'?");
      input.summary = concat("Mutate skill '", name, "'.");
      input.rollback = "Review the skill folder and undo the change by hand if needed.";
    }
  }
  if (with_lists) {
    input.manifest = content.skill_manifest;
    input.change_scope = request.change_scope;
    input.changed_paths = writes;
    input.remove_paths = content.remove_paths;
  }
  return SkillMutationApproval{std::move(title), skill_mutation_policy(input)};
}

SkillMutationApproval build_skill_install_approval(const SkillManager& manager, const SkillPackagePreview& preview,
                                                   bool replace_existing, const fs::path& source_path,
                                                   SkillInstallSourceKind kind, const Json& preview_json) {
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
  if (manager.user_dir) input.workspace_path = *manager.user_dir / target;
  std::string question;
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
  Json proposal = skill_mutation_policy(input);
  proposal[package ? "package_path" : "source_dir_path"] = path_text;
  proposal["package_preview"] = preview_json;
  proposal["install_source_kind"] = package ? "package" : "directory";
  if (replace_existing) proposal["replace_existing"] = true;
  return SkillMutationApproval{std::move(question), std::move(proposal)};
}

}  // namespace halvet
