#include "runtime/app_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <system_error>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"

namespace halvet {
namespace fs = std::filesystem;

namespace {

// Joins the components below a parent helper's folder and creates the result.
Result<fs::path> child_dir(Result<fs::path> parent, std::initializer_list<std::string_view> parts) {
  if (!parent) return parent;
  fs::path dir = std::move(*parent);
  for (auto part : parts) dir /= part;
  if (auto made = create_dir_all(dir); !made) return fail(made.error());
  return dir;
}

Result<fs::path> child_file(Result<fs::path> dir, std::string_view name) {
  if (!dir) return dir;
  return *dir / name;
}

// Lower-case ASCII letters and digits, every other run of characters one "-", no "-" at
// either end; "workspace" when nothing is left.
std::string workspace_slug(const fs::path& canonical) {
  const std::string name = canonical.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "workspace";
  std::string slug;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_scalar(name, pos);
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (slug.empty() || slug.back() != '-') {
      slug.push_back('-');
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "workspace";
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

bool valid_skill_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<fs::path> sessions_dir() { return child_dir(app_data_root(), {"sessions"}); }
Result<fs::path> skills_dir() { return child_dir(app_data_root(), {"skills"}); }

Result<fs::path> hub_skills_dir() {
  auto root = app_data_root();
  if (!root) return root;
  const fs::path target = *root / ".skills";
  const fs::path legacy = *root / "hub_skills";
  if (!path_exists(target) && path_exists(legacy)) {
    if (std::rename(legacy.c_str(), target.c_str()) != 0) {
      const int error = errno;
      return fail("Failed to migrate hub skills dir from " + path_to_string_lossy(legacy) + " to " +
                  path_to_string_lossy(target) + ": " + os_error_text(error));
    }
  }
  if (auto made = create_dir_all(target); !made) return fail(made.error());
  return target;
}

Result<fs::path> hub_skills_state_dir() { return child_dir(hub_skills_dir(), {".state"}); }
Result<fs::path> app_workspaces_dir() { return child_dir(app_data_root(), {"workspaces"}); }

Result<fs::path> long_term_memory_dir() {
  return child_dir(child_dir(app_data_root(), {"memory"}), {"long_term"});
}

Result<fs::path> skill_exports_dir() { return child_dir(app_data_root(), {"exports", "skills"}); }
Result<fs::path> mcp_dir() { return child_dir(app_data_root(), {"mcp"}); }

Result<fs::path> runtime_root() { return child_dir(app_data_root(), {"runtime"}); }
Result<fs::path> runtime_bin_root() { return child_dir(runtime_root(), {"bin"}); }
Result<fs::path> runtime_bin_dir() { return child_dir(runtime_bin_root(), {kRuntimeTarget}); }
Result<fs::path> runtime_uv_path() { return child_file(runtime_bin_dir(), kUvFileName); }
Result<fs::path> runtime_uvx_path() { return child_file(runtime_bin_dir(), kUvxFileName); }
Result<fs::path> runtime_cache_dir() { return child_dir(runtime_root(), {"cache"}); }
Result<fs::path> uv_cache_dir() { return child_dir(runtime_cache_dir(), {"uv"}); }
Result<fs::path> python_cache_dir() { return child_dir(runtime_cache_dir(), {"python"}); }
Result<fs::path> managed_python_dir() { return child_dir(runtime_root(), {"python"}); }
Result<fs::path> runtime_workspaces_dir() { return child_dir(runtime_root(), {"workspaces"}); }
Result<fs::path> shared_envs_dir() { return child_dir(runtime_root(), {"shared-envs"}); }
Result<fs::path> shared_env_locks_dir() { return child_dir(shared_envs_dir(), {"locks"}); }
Result<fs::path> shared_env_workspace_dir() { return child_dir(shared_envs_dir(), {"workspace"}); }
Result<fs::path> shared_env_quarantine_dir() { return child_dir(shared_envs_dir(), {"quarantine"}); }
Result<fs::path> system_python_dir() { return child_dir(runtime_root(), {"system-python"}); }

Status runtime_paths() {
  using Helper = Result<fs::path> (*)();
  static constexpr Helper kTree[] = {
      runtime_root,       runtime_bin_root,       runtime_cache_dir,        uv_cache_dir,
      python_cache_dir,   managed_python_dir,     runtime_workspaces_dir,   shared_envs_dir,
      shared_env_workspace_dir, shared_env_quarantine_dir, shared_env_locks_dir, system_python_dir,
  };
  for (Helper helper : kTree) {
    if (auto dir = helper(); !dir) return fail(dir.error());
  }
  return ok();
}

Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const fs::path& workspace_root) {
  auto workspaces = runtime_workspaces_dir();
  if (!workspaces) return fail(workspaces.error());
  if (workspace_root.empty()) return fail("WORKSPACE_ROOT_REQUIRED");
  if (auto made = create_dir_all(workspace_root); !made) return fail(made.error());

  std::error_code ec;
  fs::path canonical = fs::canonical(workspace_root, ec);
  if (ec) {
    return fail("WORKSPACE_ROOT_CANONICALIZE_FAILED: " + path_to_string_lossy(workspace_root) + " (" +
                os_error_text(ec) + ")");
  }

  WorkspaceRuntimeLayout layout;
  layout.workspace_id = workspace_slug(canonical) + "-" + sha256_hex12(path_to_string_lossy(canonical));
  layout.workspace_path = std::move(canonical);
  layout.state_root = *workspaces / layout.workspace_id;
  layout.locks_dir = layout.state_root / "locks";
  if (auto made = create_dir_all(layout.state_root / "envs"); !made) return fail(made.error());
  if (auto made = create_dir_all(layout.locks_dir); !made) return fail(made.error());
  layout.active_path = layout.state_root / "active.json";
  layout.manifest_path = layout.state_root / "manifest.json";
  layout.requirements_in_path = layout.locks_dir / "requirements.in";
  layout.requirements_txt_path = layout.locks_dir / "requirements.txt";
  return layout;
}

Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view skill_name) {
  const std::string_view name = trim(skill_name);
  if (name.empty()) return fail("SKILL_RUNTIME_NAME_REQUIRED");
  for (char c : name) {
    if (!valid_skill_name_char(c)) {
      return fail("SKILL_RUNTIME_NAME_INVALID: '" + sanitize_utf8(skill_name) + "' contains unsupported characters");
    }
  }
  const std::string key = "skill-" + std::string(name);

  auto isolated = child_dir(runtime_root(), {"isolated"});
  if (!isolated) return fail(isolated.error());
  SkillRuntimeLayout layout;
  layout.workspace_id = key;
  layout.workspace_path = *isolated / key;
  layout.skill_name = std::string(name);
  layout.state_root = layout.workspace_path;
  layout.locks_dir = layout.state_root / "locks";
  if (auto made = create_dir_all(layout.locks_dir); !made) return fail(made.error());
  layout.active_path = layout.state_root / "active.json";
  layout.manifest_path = layout.state_root / "manifest.json";
  layout.requirements_in_path = layout.locks_dir / "requirements.in";
  layout.requirements_txt_path = layout.locks_dir / "requirements.txt";
  return layout;
}

std::string sha256_hex12(std::string_view text) { return sha256_hex(text).substr(0, 12); }

std::string path_to_string_lossy(const fs::path& path) { return sanitize_utf8(path.native()); }

}  // namespace halvet
