#pragma once
// A new user skill laid down from the basic or the Python template: the folder and its
// resource folders, the rendered SKILL.md (or the model's own, its description filled in),
// the starter script of the Python template, the write, and the skill marked enabled.
// Also the record a create or a fork answers and the bridge from the prepared content to
// the store's change set.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "skills/skill_edits.h"
#include "skills/skill_roots.h"
#include "tools/skills/skill_mutation_content.h"

namespace halvet {

inline constexpr std::string_view kDefaultUserSkillDescription = "User-created workflow skill.";
inline constexpr std::string_view kAutoFilledDescriptionWarning = "AUTO_FILLED_FRONTMATTER_DESCRIPTION";
inline constexpr std::string_view kStarterScriptPath = "scripts/main.py";
inline constexpr std::string_view kStarterScriptText =
    "#!/usr/bin/env python3\n"
    "\"\"\"User skill entry script.\"\"\"\n"
    "\n"
    "if __name__ == '__main__':\n"
    "    print('Skill script ready')\n";

// The store's progress callback of one write.
using SkillWriteProgress = std::function<void(SkillChangeProgress)>;

// A skill a create or a fork has just written.
struct CreatedSkill {
  std::string name;
  std::filesystem::path path;
  std::string source = "user";
  bool can_disable = true;
  bool can_delete = true;
  bool can_export = true;
  SkillChangeOutcome outcome;
  std::optional<std::string> forked_from;  // the official skill a fork copied
};

// The content as the store's change set (files, removals, edits and both documents).
SkillChangeSet skill_change_set_of(SkillMutationContent content);

// The 26 lines of the template's SKILL.md, each ending in a line feed. The description is
// written as a YAML double-quoted scalar: backslash, double quote, line feed, carriage
// return and tab are escaped, so any description reads back as itself. The title is the
// name's "-"-separated pieces (empty ones dropped), each with an ASCII a-z first letter
// upper-cased, joined by one blank.
std::string render_skill_md_template(std::string_view name, std::string_view description, bool python_template);

// Whether a file's path, trimmed and with "\" as "/", is exactly "scripts/main.py".
bool files_include_main_script(const std::vector<SkillTextFile>& files);

// The new user skill <user root>/<name>. Fails, before touching anything, with the
// INVALID_SKILL_NAME text, "SKILL_ALREADY_EXISTS: '<name>' is an official reserved skill
// name." (an official folder or installed hub skill of that name), "User skills directory
// unavailable" or "SKILL_ALREADY_EXISTS: '<name>'" (something at the path); then with the
// system's, the store's or the write's text, after which the folder this call made is
// removed again; a failure to mark the skill enabled leaves the written skill and answers
// the state file's text. The folder work holds skill_store_write_mutex.
Result<CreatedSkill> create_user_skill_from_template(const SkillManager& manager, std::string_view name,
                                                     bool python_template,
                                                     const std::optional<std::string>& description,
                                                     SkillMutationContent content,
                                                     const SkillWriteProgress& progress = {});

}  // namespace halvet
