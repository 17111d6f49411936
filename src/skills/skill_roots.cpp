#include "skills/skill_roots.h"

#include <string>
#include <system_error>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserSkillsRootVar = "HALVET_USER_SKILLS_ROOT";

std::optional<fs::path> chosen_user_root() {
  const std::optional<std::string> raw = env_get_raw(kUserSkillsRootVar);
  // An empty value would put the state, trash and history in whatever folder the program
  // started from, so it counts as unset, as a value that is not UTF-8 does.
  if (raw && !raw->empty() && is_valid_utf8(*raw)) return fs::path(*raw);
  Result<fs::path> fallback = skills_dir();
  if (!fallback) return std::nullopt;
  return *fallback;
}

// Through the file helpers, so that a folder below the data root is made owner-only.
bool create_all(const fs::path& path) {
  if (!create_dir_all(path)) return false;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

SkillManager resolve_skill_roots() {
  SkillManager out;
  if (Result<fs::path> root = app_data_root()) {
    const fs::path system = *root / ".system_skills";
    std::error_code ec;
    if (fs::status(system, ec).type() != fs::file_type::not_found && !ec) out.system_skills_dir = system;
  }
  if (std::optional<fs::path> user = chosen_user_root()) {
    if (create_all(*user) && create_all(*user / ".state") && create_all(*user / ".trash") &&
        create_all(*user / ".history")) {
      out.user_dir = *user;
    }
  }
  if (Result<fs::path> hub = hub_skills_dir()) out.hub_dir = *hub;
  if (out.user_dir) {
    out.state_path = *out.user_dir / ".state" / "skills_state.json";
    out.trash_dir = *out.user_dir / ".trash";
    out.history_dir = *out.user_dir / ".history";
  }
  if (Result<fs::path> exports = skill_exports_dir()) out.exports_dir = *exports;
  return out;
}

SkillManager new_skill_manager() {
  SkillManager manager = resolve_skill_roots();
  write_log_line(kLogInfo, concat("[skill] SkillManager initialized (bundled_official_skills_enabled=false, user_dir_present=",
                  bool_text(manager.user_dir.has_value()), ", hub_dir_present=", bool_text(manager.hub_dir.has_value()),
                  ", system_skills_dir_present=", bool_text(manager.system_skills_dir.has_value()), ")"));
  return manager;
}

}  // namespace halvet
