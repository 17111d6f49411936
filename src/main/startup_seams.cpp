// The services start-up calls, each the real service. One that fails (the skill
// lifecycle's scan, say) is logged, and start-up goes on without it.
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
#include "runtime/window_layout/window_layout.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_timer.h"
#include "skills/skill_service.h"
#include "skills/skill_service_init.h"
#include "telemetry/telemetry.h"

namespace halvet {

std::size_t apply_package_index_env_to_process() {
  const EnvList copies = read_pip_index_overrides();
  for (const auto& [name, value] : copies) env_set(name, value);
  return copies.size();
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

  // The skill service over the resolved skill roots, scanned once, then the leftovers of
  // interrupted package work swept before any command can start new package work.
  s.init_skill_service = [](shell::App&) -> Result<std::shared_ptr<SkillService>> { return init_skill_service(); };

  // The janitor: after its delay one run under the activity and cooldown rules.
  s.runtime_janitor_task = runtime_janitor_task;
  s.deferred_mcp_bootstrap = [](shell::App app, std::stop_token stop) { startup::deferred_mcp_bootstrap(app, stop); };
  s.run_scheduler_timer = [](shell::App app, std::stop_token stop) {
    run_scheduler_timer(scheduler_context(app), std::move(stop));
  };

  s.restore_main_window = [](const shell::App& app, std::string_view reason) {
    return halvet::restore_main_window(app, reason);
  };
  s.app_update_state_snapshot = [](const shell::App& app) -> Status {
    auto ctx = update_context(app);
    if (!ctx) return fail(std::move(ctx.error()));
    auto snapshot = halvet::app_update_state_snapshot(*ctx);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return ok();
  };

  // A launch that names a task or asks for a scan fires it; the pending trigger waits in the
  // runtime state until a page lists it.
  s.handle_scheduled_launch = [](const shell::App& app, SchedulerRuntimeState& runtime,
                                 const std::vector<std::string>& args) -> Status {
    SchedulerContext ctx = scheduler_context(app);
    ctx.runtime = &runtime;
    auto fired = handle_scheduled_launch(ctx, args);
    if (!fired) return fail(std::move(fired.error()));
    return ok();
  };
  s.sync_os_schedules = [](shell::App app) -> Status { return sync_os_schedules(scheduler_context(app)); };
  s.register_deep_links = [] { return shell::register_all(); };
  return s;
}

}  // namespace halvet
