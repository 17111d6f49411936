#pragma once
// Where skills live: the system, user and hub skill roots, the user root's state file,
// trash and history, and the folder of exported packages.
#include <filesystem>
#include <optional>

namespace halvet {

// The seven skill locations; an absent one makes the features that need it unavailable.
struct SkillManager {
  std::optional<std::filesystem::path> system_skills_dir;  // <app root>/.system_skills, when it exists
  std::optional<std::filesystem::path> user_dir;           // HALVET_USER_SKILLS_ROOT, else <app root>/skills
  std::optional<std::filesystem::path> hub_dir;            // <app root>/.skills
  std::optional<std::filesystem::path> state_path;         // <user_dir>/.state/skills_state.json
  std::optional<std::filesystem::path> trash_dir;          // <user_dir>/.trash
  std::optional<std::filesystem::path> history_dir;        // <user_dir>/.history
  std::optional<std::filesystem::path> exports_dir;        // <app root>/exports/skills
  bool operator==(const SkillManager&) const = default;
};

// Resolves every location again; never fails. The user root and its .state, .trash and
// .history folders are created (the first failure leaves the user root and the three paths
// below it absent); HALVET_USER_SKILLS_ROOT unset, empty or not UTF-8 picks the default
// root, while a set one that cannot be created never falls back to it. .system_skills is
// never created. Other failures leave only their own location absent.
SkillManager resolve_skill_roots();

// resolve_skill_roots, logged at INFO with the roots that are present.
SkillManager new_skill_manager();

}  // namespace halvet
