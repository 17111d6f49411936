// The services start-up calls. A service the program does not have yet (the skill
// lifecycle, the runtime janitor, the scheduler) is replaced by the path that service
// takes when it is unavailable, which start-up logs and survives.
#include <nlohmann/json.hpp>

#include "app/app_update_state.h"
#include "infra/env_file.h"
#include "infra/host_command_env.h"
#include "infra/environment.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/semver.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "main/application_context.h"
#include "main/mcp_bootstrap.h"
#include "main/startup.h"
#include "main/startup_folders.h"
#include "platform/shell/deep_link.h"
#include "runtime/runtime_janitor.h"
#include "runtime/runtime_manager.h"
#include "runtime/service_env.h"
#include "scheduler/scheduled_launch.h"
#include "skills/skill_service.h"
#include "telemetry/telemetry.h"

namespace halvet {

std::size_t apply_package_index_env_to_process() {
  const EnvList copies = read_pip_index_overrides();
  for (const auto& [name, value] : copies) env_set(name, value);
  return copies.size();
}

Status restore_main_window_interim(const shell::App& app, std::string_view reason) {
  auto main = app.get_window("main");
  if (!main) return fail("main window not found");
  const bool was_visible = main->is_visible().value_or(false);
  const bool was_focused = main->is_focused().value_or(false);
  if (Status st = main->unminimize(); !st) return st;
  if (Status st = main->show(); !st) return st;
  if (Status st = main->set_focus(); !st) return st;
  emit_log_event(kLogInfo, "window.main_window_ready",
                 Json{{"status", "ok"},
                      {"reason", std::string(reason)},
                      {"was_visible", was_visible},
                      {"was_focused", was_focused},
                      {"is_focused", main->is_focused().value_or(false)},
                      {"app_activated", true},
                      {"native_window_promoted", true}});
  return ok();
}

Result<shell::ShellContext> build_application_context(std::string_view version) {
  ContextSettings settings = default_context_settings();
  settings.version = std::string(version);
  auto context = build_application_context(shell::AssetStore(), settings);
  if (!context) return fail(std::move(context.error()));
  return context->shell_context();
}

StartupSeams default_startup_seams() {
  StartupSeams s;
  s.build_application_context = [] { return build_application_context(kAppVersion); };
  s.load_env_file = [](const std::filesystem::path& path, std::string_view label) { return load_env_file(path, label); };
  s.apply_package_index_env_to_process = [] { return apply_package_index_env_to_process(); };
  s.init_host_command_env = [] {
    store_host_command_env(build_host_command_env());
    return host_command_env().path_dirs.size();
  };
  s.select_environment_from_region = [] {
    const AuthEnv env = region_from_env();
    select_environment(env);
    return std::string(auth_env_name(env));
  };

  s.init_telemetry = []() -> Status { return init_telemetry(); };
  s.track_event = [](std::string_view event, std::optional<std::string> session, nlohmann::json properties) {
    track_event(event, session, std::move(properties));
  };
  s.crash_hook = [](FailureHook previous) { return telemetry_crash_hook(std::move(previous)); };
  s.shutdown_telemetry = [] { shutdown_telemetry(); };
  s.telemetry_started_at = [] { return telemetry_started_at(); };

  s.record_python_asset_dir = [](shell::App& app) { startup::record_python_asset_dir(app); };
  s.prepare_app_folders = [](shell::App& app) { startup::prepare_app_folders(app); };

  // The skill service over the resolved skill roots, scanned once here.
  s.init_skill_service = [](shell::App&) -> Result<std::shared_ptr<SkillService>> { return SkillService::create(); };

  // The janitor's interim task: after its delay it reports itself unavailable.
  s.runtime_janitor_task = runtime_janitor_task;
  s.deferred_mcp_bootstrap = [](shell::App app, std::stop_token stop) { startup::deferred_mcp_bootstrap(app, stop); };
  // No scheduler timer without the scheduler's task store.
  s.run_scheduler_timer = [](shell::App, std::stop_token) {};

  s.restore_main_window = [](const shell::App& app, std::string_view reason) {
    return restore_main_window_interim(app, reason);
  };
  s.app_update_state_snapshot = [](const shell::App& app) -> Status {
    auto state = app.try_state<AppUpdateRuntimeState>();
    if (!state) return fail("Failed to lock updater state.");
    auto snapshot = halvet::app_update_state_snapshot(*state, app.info().version);
    if (!snapshot) return fail(snapshot.error());
    return ok();
  };

  // Without the scheduler's task store an ordinary launch has nothing to do, and a launch
  // that asks for a firing (a task id or a scan) fails, which the callers log.
  s.handle_scheduled_launch = [](const shell::App&, SchedulerRuntimeState&, const std::vector<std::string>& args) -> Status {
    if (!is_scheduled_launch(args)) return ok();
    return fail("scheduler unavailable");
  };
  s.sync_os_schedules = [](shell::App) -> Status { return fail("scheduler unavailable"); };
  s.register_deep_links = [] { return shell::register_all(); };
  return s;
}

}  // namespace halvet
