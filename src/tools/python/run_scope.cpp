/*
 * Decides by path comparison which folders a run may use. resolve_python_run_scope takes an
 * already canonical script path, canonicalises the candidate folders and picks either the skill's
 * folders or the session folder; the caller then tests its paths against the result with
 * under_any_root. The cwd_ref functions work on handle text, not on resolved paths. Nothing is
 * kept between calls, so a result describes the folders as they were when it was made.
 */
#include "tools/python/run_scope.h"

#include <algorithm>
#include <cerrno>

#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCwdScopeHint = "Use @session/... for session work or @skillws:<name>/... for loaded-skill work.";
constexpr std::string_view kSkillWorkspaceRoot = "@skillws:";

// A link counts as present even when it dangles or loops: something is there that cannot
// be resolved, which is an error rather than a missing folder.
bool entry_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool under_any_root(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& root) { return components_prefix(root, path); });
}

Result<fs::path> canonical_existing(const fs::path& path) {
  // errno is cleared first because a successful call need not reset it: a failure that sets no
  // errno would otherwise report an older error. Such a failure reads as ENOENT.
  errno = 0;
  if (auto real = resolve_real_path(path)) return std::move(*real);
  return fail(os_error_text(errno == 0 ? ENOENT : errno));
}

Result<PythonRunScope> resolve_python_run_scope(const fs::path& script, const fs::path& session_folder,
                                                const SkillScriptContext* skill) {
  if (skill) {
    auto source = canonical_existing(skill->entry.dir);
    if (!source) return fail("skill root: " + source.error());
    std::optional<fs::path> workspace;
    // An absent workspace simply adds no root, while one that is present but cannot be resolved
    // ends the call with an error.
    if (entry_present(skill->workspace_dir)) {
      auto canonical = canonical_existing(skill->workspace_dir);
      if (!canonical) return fail("skill workspace: " + canonical.error());
      workspace = std::move(*canonical);
    }
    // Both tests must come before source and workspace are moved into the scope. Whole components
    // count: with source /k/pdf, the script /k/pdf2/run.py does not match.
    if (components_prefix(*source, script) || (workspace && components_prefix(*workspace, script))) {
      PythonRunScope scope{.skill_scoped = true, .roots = {std::move(*source)}};
      if (workspace) scope.roots.push_back(std::move(*workspace));
      return scope;
    }
  }
  // Reached without a skill, or with one whose folders do not hold the script. Nothing here checks
  // that the script lies in the session folder; resolve_python_run_target does that with
  // under_any_root.
  auto session = canonical_existing(session_folder);
  if (!session) return fail("session root: " + session.error());
  return PythonRunScope{.skill_scoped = false, .roots = {std::move(*session)}};
}

std::string default_workspace_ref(bool skill_scoped, const std::optional<std::string>& skill_name) {
  if (skill_scoped && skill_name) return concat(kSkillWorkspaceRoot, trim(*skill_name));
  return "@session";
}

std::string default_cwd_ref(const std::optional<std::string>& cwd_ref, bool skill_scoped,
                            const std::optional<std::string>& skill_name) {
  if (cwd_ref) return *cwd_ref;
  return default_workspace_ref(skill_scoped, skill_name);
}

Status check_cwd_ref_scope(std::string_view cwd_ref) {
  auto handle = parse_path_handle(cwd_ref);
  if (!handle) return fail(std::move(handle.error()));
  const std::string_view root = handle->root;
  if (is_session_handle_root(root)) return ok();
  if (root.starts_with(kSkillWorkspaceRoot)) return ok();
  return fail(concat("PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '", cwd_ref, "' must use @session or @skillws:<name>"));
}

std::optional<std::string> cwd_ref_scope_error(const std::optional<std::string>& error, std::string_view cwd_ref) {
  if (!error) return std::nullopt;
  return tool_error_payload("PATH_HANDLE_SCOPE_VIOLATION", *error, std::string(kCwdScopeHint),
                            Json{{"cwd_ref", std::string(cwd_ref)}});
}

// Unlike resolve_python_run_scope, a folder that cannot be resolved gives none here, and the error
// text is dropped.
std::optional<fs::path> canonical_skill_source_root(const SkillScriptContext* skill) {
  if (!skill) return std::nullopt;
  auto source = canonical_existing(skill->entry.dir);
  if (!source) return std::nullopt;
  return std::move(*source);
}

std::optional<fs::path> canonical_skill_workspace_root(const SkillScriptContext* skill) {
  if (!skill || !entry_present(skill->workspace_dir)) return std::nullopt;
  auto workspace = canonical_existing(skill->workspace_dir);
  if (!workspace) return std::nullopt;
  return std::move(*workspace);
}

}  // namespace halvet
