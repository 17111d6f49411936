#include "main/startup_folders.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "chat/global_rules/global_rules.h"
#include "infra/diagnostics.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "platform/shell/app.h"
#include "platform/shell/page_operations.h"
#include "infra/remote_config.h"
#include "platform/shell/single_instance.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"
#include "runtime/runtime_manager.h"
#include "tools/images/session_images.h"

namespace halvet::startup {

namespace fs = std::filesystem;

namespace {

void runtime_event(const StartupLog& log, std::string_view level, Json fields) {
  fields["service"] = "runtime";
  log.emit(level, "resource.init", std::move(fields));
}

Result<fs::path> resolve(const FolderResolver& resolver, std::string_view what) {
  if (!resolver) return fail(std::string(what) + " unavailable");
  return resolver();
}

// Steps 2 to 8; the first error that ends the step is returned.
Status prepare_folders(const StartupFolderSeams& seams) {
  auto app_data = resolve(seams.app_data_dir, "application data folder");
  if (!app_data) return fail(app_data.error());

  const std::pair<const FolderResolver*, std::string_view> resolvers[] = {
      {&seams.app_workspaces_dir, "workspaces folder"},
      {&seams.skills_dir, "skills folder"},
      {&seams.hub_skills_dir, "hub skills folder"},
      {&seams.hub_skills_state_dir, "hub skills state folder"},
      {&seams.mcp_dir, "MCP folder"},
      {&seams.runtime_root, "runtime folder"},
      {&seams.runtime_bin_root, "runtime bin folder"},
      {&seams.runtime_cache_dir, "runtime cache folder"},
      {&seams.managed_python_dir, "managed Python folder"},
      {&seams.runtime_workspaces_dir, "runtime workspaces folder"},
  };
  std::vector<fs::path> folders;  // folders 2 to 11 in table order
  for (const auto& [resolver, what] : resolvers) {
    auto folder = resolve(*resolver, what);
    if (!folder) return fail(folder.error());
    folders.push_back(std::move(*folder));
  }
  const fs::path& workspaces = folders[0];
  const fs::path& skills = folders[1];
  const fs::path& hub_skills = folders[2];
  const fs::path& hub_skills_state = folders[3];
  const fs::path& mcp = folders[4];

  const fs::path to_create[] = {
      *app_data, workspaces, skills, skills / ".state", hub_skills, hub_skills_state, mcp, mcp / ".state",
      skills / ".trash", folders[5], folders[6], folders[7], folders[8], folders[9],
  };
  for (const auto& folder : to_create) {
    if (auto made = create_dir_all(folder); !made) return made;
  }

  if (!seams.seed_mcp_state) return fail("MCP seed unavailable");
  if (auto seeded = seams.seed_mcp_state(mcp, seams.log); !seeded) return seeded;

  Status rules = seams.load_global_rules_overview ? seams.load_global_rules_overview()
                                                  : Status(fail("global rules unavailable"));
  if (!rules) {
    seams.log.emit(kLogWarn, "resource.init",
                   Json{{"status", "global_rules_init_failed"},
                        {"service", "global_rules"},
                        {"error_code", event_error_code(rules.error())}});
  }

  if (!seams.runtime_paths) return fail("runtime folders unavailable");
  if (auto made = seams.runtime_paths(); !made) return made;

  auto tool = seams.ensure_runtime_bootstrap ? seams.ensure_runtime_bootstrap()
                                             : Result<std::string>(fail("runtime bootstrap unavailable"));
  if (!tool) {
    runtime_event(seams.log, kLogWarn, Json{{"status", "runtime_bootstrap_failed"}, {"error_code", event_error_code(tool.error())}});
  }
  return ok();
}

}  // namespace

void record_python_asset_dir(const Result<fs::path>& resource_dir, WriteOncePath& cell, const StartupLog& log) {
  if (!resource_dir) {
    runtime_event(log, kLogWarn,
                  Json{{"status", "runtime_bootstrap_python_dir_resource_dir_failed"},
                       {"error_code", event_error_code(resource_dir.error())}});
    return;
  }
  const fs::path dir = *resource_dir / "runtime-bootstrap" / "python";
  // Anything of that name counts, a file too; only unreadable metadata means missing.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    runtime_event(log, kLogWarn, Json{{"status", "runtime_bootstrap_python_dir_missing"}, {"path", dir.string()}});
    return;
  }
  if (cell.store(dir)) {
    runtime_event(log, kLogInfo, Json{{"status", "runtime_bootstrap_python_dir_set"}, {"path", dir.string()}});
  } else {
    runtime_event(log, kLogWarn, Json{{"status", "runtime_bootstrap_python_dir_already_set"}});
  }
}

void record_python_asset_dir(const shell::App& app) {
  record_python_asset_dir(app.resource_dir(), resource_python_asset_cell());
}

Status prepare_app_folders(const StartupFolderSeams& seams) {
  const MonoTime started = mono_now();
  Status outcome = prepare_folders(seams);
  const auto dur_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - started).count();
  if (outcome) {
    seams.log.emit(kLogInfo, "resource.init", Json{{"status", "ok"}, {"dur_ms", dur_ms}});
  } else {
    seams.log.emit(kLogWarn, "resource.init",
                   Json{{"status", "failed"}, {"dur_ms", dur_ms}, {"error_code", event_error_code(outcome.error())}});
  }
  return outcome;
}

void prepare_app_folders(const shell::App& app) {
  (void)prepare_app_folders(default_startup_folder_seams(app));
  auto drops = shell::drop_root(app);
  remove_atomic_write_leftovers(drops ? *drops : std::filesystem::path());
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& drops) {
  std::vector<std::filesystem::path> folders;
  for (const auto& dir : {user_config_dir(), app_state_dir(), shell::runtime_dir()}) {
    if (dir) folders.push_back(*dir);
  }
  if (auto mcp = mcp_dir()) folders.push_back(*mcp / ".state");
  // A session folder's whole tree: the files tool writes anywhere inside it. The walk is
  // bounded so a huge output tree cannot hold up the start.
  constexpr int kSessionTreeDepth = 16;
  constexpr std::size_t kSessionTreeEntries = 20000;
  std::vector<std::filesystem::path> session_folders;
  if (auto sessions = sessions_dir()) {
    folders.push_back(*sessions);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*sessions, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      session_folders.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += halvet::remove_atomic_write_leftovers(folder);
  for (const auto& folder : session_folders) {
    removed += halvet::remove_atomic_write_leftovers_in_tree(folder, kSessionTreeDepth, kSessionTreeEntries);
    removed += remove_unfinished_image_copies(folder);
  }
  if (!drops.empty()) removed += shell::remove_unfinished_drops(drops);
  if (removed > 0) {
    diag(DiagLevel::info, "removed " + std::to_string(removed) + " temporary files left by interrupted writes");
  }
  return removed;
}

StartupFolderSeams default_startup_folder_seams(const shell::App& app) {
  StartupFolderSeams seams;
  seams.app_data_dir = [app] { return app.app_data_dir(); };
  seams.app_workspaces_dir = [] { return app_workspaces_dir(); };
  seams.skills_dir = [] { return skills_dir(); };
  seams.hub_skills_dir = [] { return hub_skills_dir(); };
  seams.hub_skills_state_dir = [] { return hub_skills_state_dir(); };
  seams.mcp_dir = [] { return mcp_dir(); };
  seams.runtime_root = [] { return runtime_root(); };
  seams.runtime_bin_root = [] { return runtime_bin_root(); };
  seams.runtime_cache_dir = [] { return runtime_cache_dir(); };
  seams.managed_python_dir = [] { return managed_python_dir(); };
  seams.runtime_workspaces_dir = [] { return runtime_workspaces_dir(); };
  seams.seed_mcp_state = [app](const fs::path& mcp, const StartupLog& log) {
    return seed_mcp_state(app.resource_dir(), mcp, log);
  };
  // The template is written in the language the user chose; before any choice the first
  // overview the page asks for (which carries the page's language) writes it.
  seams.load_global_rules_overview = []() -> Status {
    auto prefs = load_user_preferences();
    if (!prefs || !prefs->ui_language) return ok();
    auto overview = load_global_rules_overview(*prefs->ui_language);
    if (!overview) return fail(std::move(overview.error()));
    return ok();
  };
  seams.runtime_paths = [] { return runtime_paths(); };
  seams.ensure_runtime_bootstrap = [app]() -> Result<std::string> {
    auto status = ensure_runtime_bootstrap(app);
    if (!status) return fail(std::move(status.error()));
    return status->status;
  };
  return seams;
}

}  // namespace halvet::startup
