#pragma once
// Which roots a python run may touch: the loaded skill's source and workspace folders for a
// script that lies in one of them, else the session folder; the working-folder handle used
// when the model gave none, the check that a working-folder handle names a writable scope,
// and the skill's canonical folders that the script trust check compares against.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "tools/python/python_run_records.h"

namespace halvet {

struct PythonRunScope {
  bool skill_scoped = false;
  // Canonical. Skill-scoped: the source folder, then the workspace folder when it exists;
  // otherwise the session folder alone.
  std::vector<std::filesystem::path> roots;
  bool operator==(const PythonRunScope&) const = default;
};

// True when the path lies at or below one of the roots, whole components compared as written.
bool under_any_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The canonical form of an existing path (every link resolved), or the system's error text.
Result<std::filesystem::path> canonical_existing(const std::filesystem::path& path);

// The script (canonical) is skill-scoped when it lies, by whole components, under the
// skill's canonical source folder or its existing workspace folder. Errors:
// "skill root: <error>", "skill workspace: <error>", "session root: <error>".
Result<PythonRunScope> resolve_python_run_scope(const std::filesystem::path& script,
                                                const std::filesystem::path& session_folder,
                                                const SkillScriptContext* skill);

// "@skillws:<trimmed name>" for a skill-scoped run with a known name, else "@session".
std::string default_workspace_ref(bool skill_scoped, const std::optional<std::string>& skill_name);

// The given (trimmed, non-blank) cwd_ref, else default_workspace_ref.
std::string default_cwd_ref(const std::optional<std::string>& cwd_ref, bool skill_scoped,
                            const std::optional<std::string>& skill_name);

// Accepts a handle whose root is "@session" (ASCII case ignored) or begins with "@skillws:"
// (exactly); else the handle parser's error or "PATH_HANDLE_SCOPE_VIOLATION: cwd_ref
// '<cwd_ref>' must use @session or @skillws:<name>".
Status check_cwd_ref_scope(std::string_view cwd_ref);

// The PATH_HANDLE_SCOPE_VIOLATION payload for a refusal of check_cwd_ref_scope (its text as
// the reason, the handle repeated under cwd_ref); none without a refusal.
std::optional<std::string> cwd_ref_scope_error(const std::optional<std::string>& error, std::string_view cwd_ref);

// The skill's source folder canonical; none without a context or when it cannot be resolved.
std::optional<std::filesystem::path> canonical_skill_source_root(const SkillScriptContext* skill);
// The skill's workspace folder canonical when it exists and resolves; else none.
std::optional<std::filesystem::path> canonical_skill_workspace_root(const SkillScriptContext* skill);

}  // namespace halvet
