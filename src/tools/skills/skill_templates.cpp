#include "tools/skills/skill_templates.h"

#include <mutex>
#include <system_error>

#include "infra/files.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::string template_skill_title(std::string_view name) {
  std::string title;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dash = name.find('-', start);
    const std::size_t end = dash == std::string_view::npos ? name.size() : dash;
    if (end > start) {
      if (!title.empty()) title += ' ';
      std::string piece(name.substr(start, end - start));
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      title += piece;
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return title;
}

// Removes a folder this call created; a failure to remove it is not the caller's error.
void remove_created_skill_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

SkillChangeSet skill_change_set_of(SkillMutationContent content) {
  SkillChangeSet changes;
  changes.files.reserve(content.files.size());
  for (SkillTextFile& file : content.files)
    changes.files.push_back(SkillFileWrite{std::move(file.path), std::move(file.content)});
  changes.remove_paths = std::move(content.remove_paths);
  changes.edits = std::move(content.edits);
  changes.skill_md = std::move(content.skill_md);
  changes.skill_manifest = std::move(content.skill_manifest);
  return changes;
}

std::string render_skill_md_template(std::string_view name, std::string_view description, bool python_template) {
  return concat("---\n",
                "name: ", name, "\n",
                "description: ", yaml_double_quoted(description), "\n",
                "---\n",
                "\n",
                "# ", template_skill_title(name), "\n",
                "\n",
                "## Overview\n",
                "\n",
                "[TODO: 1-2 sentences explaining what this skill enables]\n",
                "\n",
                "## Structuring This Skill\n",
                "\n",
                "[TODO: Choose a structure that fits this skill: workflow-based, task-based, reference-guidelines, "
                "or capability-based.]\n",
                "\n",
                "## First Section\n",
                "\n",
                "[TODO: Add concrete procedures and examples for repeated execution.]\n",
                "\n",
                "## Resources (optional)\n",
                "\n",
                "- `scripts/`: deterministic executable helpers\n",
                "- `references/`: docs loaded on demand\n",
                "- `assets/`: output templates/static files\n",
                "\n",
                "Template: `", python_template ? "python" : "basic", "`\n");
}

bool files_include_main_script(const std::vector<SkillTextFile>& files) {
  for (const SkillTextFile& file : files) {
    if (replace_all_text(std::string(trim(file.path)), "\\", "/") == kStarterScriptPath) return true;
  }
  return false;
}

Result<CreatedSkill> create_user_skill_from_template(const SkillManager& manager, std::string_view name,
                                                     bool python_template,
                                                     const std::optional<std::string>& description,
                                                     SkillMutationContent content,
                                                     const SkillWriteProgress& progress) {
  if (!is_valid_skill_name(name)) return fail(std::string(kInvalidSkillNameText));
  if (is_skill_name_taken(manager, name))
    return fail(concat("SKILL_ALREADY_EXISTS: '", name, "' is an official reserved skill name."));
  if (!manager.user_dir) return fail(std::string("User skills directory unavailable"));
  const fs::path folder = *manager.user_dir / std::string(name);

  std::lock_guard lock(skill_store_write_mutex());
  if (path_entry_exists(folder)) return fail(concat("SKILL_ALREADY_EXISTS: '", name, "'"));
  if (Status made = create_dir_all(folder); !made) {
    remove_created_skill_folder(folder);
    return fail(std::move(made.error()));
  }
  if (std::optional<std::string> refused = ensure_skill_resource_dirs(folder)) {
    remove_created_skill_folder(folder);
    return fail(std::move(*refused));
  }

  const std::string_view given = description ? trim(*description) : std::string_view();
  const std::string chosen(given.empty() ? kDefaultUserSkillDescription : given);
  std::vector<std::string> warnings;
  if (content.skill_md) {
    auto [filled, changed] = fill_frontmatter_description(*content.skill_md, chosen);
    if (changed) {
      content.skill_md = std::move(filled);
      warnings.emplace_back(kAutoFilledDescriptionWarning);
    }
  }
  if (python_template && !files_include_main_script(content.files))
    content.files.push_back(SkillTextFile{std::string(kStarterScriptPath), std::string(kStarterScriptText)});

  Result<SkillChangeOutcome> written =
      apply_skill_edits(name, folder, skill_change_set_of(std::move(content)),
                        render_skill_md_template(name, chosen, python_template), std::move(warnings), progress);
  if (!written) {
    remove_created_skill_folder(folder);
    return fail(std::move(written.error()));
  }
  if (Status enabled = set_skill_disabled_state(manager, name, false, std::nullopt); !enabled)
    return fail(std::move(enabled.error()));
  return CreatedSkill{.name = std::string(name), .path = folder, .outcome = std::move(*written)};
}

}  // namespace halvet
