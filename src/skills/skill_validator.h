#pragma once
// The whole-folder check of one skill: SKILL.md's front matter by line rules, the
// manifest's JSON shapes and the entries at the folder's top level. At most one error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

struct SkillStructureIssue {
  std::string code;
  std::string message;
  bool operator==(const SkillStructureIssue&) const = default;
};

struct SkillStructureReport {
  std::vector<SkillStructureIssue> errors;
  std::vector<SkillStructureIssue> warnings;  // never filled here; its readers show both lists
  bool valid = true;
};

// Runs the rules in their fixed order and stops at the first failure. Never fails itself:
// unreadable files end up in the report.
SkillStructureReport validate_skill_structure(const std::filesystem::path& skill_dir);

// The manifest rules; a message becomes a SKILL_MANIFEST_INVALID error.
std::optional<std::string> check_skill_manifest_rules(const std::filesystem::path& skill_dir);
// The top-level layout rules; a message becomes a SKILL_LAYOUT_INVALID error.
std::optional<std::string> check_skill_layout(const std::filesystem::path& skill_dir);
// One trimmed, non-empty runtime.dependencies entry.
std::optional<std::string> check_requirement_entry(std::string_view entry);

}  // namespace halvet
