#pragma once
// Process start: the entry, the set-up hook, the run-event handler and the deep-link
// intake. Neighbouring services are reached through StartupSeams so tests can replace
// them and record the order of calls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/failure.h"
#include "infra/result.h"
#include "infra/time.h"
#include "infra/version.h"
#include "platform/shell/app.h"
#include "runtime/runtime_janitor.h"

namespace halvet {

struct ChatManager;
struct SchedulerRuntimeState;
struct SkillService;
struct TurnServices;

inline constexpr std::string_view kDevSourceDirVariable = "HALVET_DEV_SOURCE_DIR";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Deep links received before the front end asked for them.
struct PendingDeepLinkUrls {
  struct Queue {
    std::mutex mutex;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Queue> urls = std::make_shared<Queue>();
  std::shared_ptr<std::atomic<bool>> frontend_ready = std::make_shared<std::atomic<bool>>(false);
};

// The services start-up calls. Every member has a default (default_startup_seams) that
// calls the real service; tests put fakes in their place.
struct StartupSeams {
  // Application context.
  std::function<Result<shell::ShellContext>()> build_application_context;
  // Environment files and settings.
  std::function<bool(const std::filesystem::path&, std::string_view label)> load_env_file;
  std::function<std::size_t()> apply_package_index_env_to_process;
  // Builds the host command search path, stores it in its write-once cache and answers the
  // number of PATH entries of the cached value.
  std::function<std::size_t()> init_host_command_env;
  // Region from the environment, selected as the service environment; answers its name.
  std::function<std::string()> select_environment_from_region;
  // Telemetry.
  std::function<Status()> init_telemetry;
  std::function<void(std::string_view event, std::optional<std::string> session, nlohmann::json properties)> track_event;
  std::function<FailureHook(FailureHook previous)> crash_hook;
  std::function<void()> shutdown_telemetry;
  std::function<std::optional<MonoTime>()> telemetry_started_at;
  // Folders and runtimes.
  std::function<void(shell::App&)> record_python_asset_dir;
  std::function<void(shell::App&)> prepare_app_folders;
  // Skills.
  std::function<Result<std::shared_ptr<SkillService>>(shell::App&)> init_skill_service;
  // Background tasks, started detached by the hook.
  RuntimeJanitorTask runtime_janitor_task;
  std::function<void(shell::App, std::stop_token)> deferred_mcp_bootstrap;
  std::function<void(shell::App, std::stop_token)> run_scheduler_timer;
  // Windows and updates.
  std::function<Status(const shell::App&, std::string_view reason)> restore_main_window;
  std::function<Status(const shell::App&)> app_update_state_snapshot;
  // Scheduler.
  std::function<Status(const shell::App&, SchedulerRuntimeState&, const std::vector<std::string>& args)>
      handle_scheduled_launch;
  std::function<Status(shell::App)> sync_os_schedules;
  // URL schemes.
  std::function<Status()> register_deep_links;
};

// The real services and interim defaults.
StartupSeams default_startup_seams();

// The built-in application context with `version` as the program's version (the default
// seam passes kAppVersion). A version that is not a semantic version fails the build of the
// context, and start-up then ends the process through its context failure path.
Result<shell::ShellContext> build_application_context(std::string_view version);

// Copies the program's package-index settings to the variables uv and pip read, for every
// target not already set; answers how many were set.
std::size_t apply_package_index_env_to_process();



// The automatic reviewer of auto review for exec runs, on the manager's client settings
// (the approval wait calls the reviewer itself).
void install_approval_reviewers(const std::shared_ptr<ChatManager>& chat_manager);

// The set-up hook: runs once on the event-loop thread before the ready event.
Status run_setup_hook(shell::App& app, const StartupSeams& seams, MonoTime launch_instant, bool load_resource_env);

// The run-event handler.
void handle_run_event(const shell::App& app, const shell::RunEvent& event, const StartupSeams& seams);

// Deep links and second launches.
std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args);
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const StartupSeams& seams);
void on_deep_link_event(const PendingDeepLinkUrls& pending, const std::string& payload);
std::vector<std::string> take_pending_deep_link_urls(PendingDeepLinkUrls& pending);

// The development environment file: "<trimmed HALVET_DEV_SOURCE_DIR>/../.env", or nothing
// when the variable is absent or blank.
std::optional<std::filesystem::path> dev_env_file();

// The scheduler's part in chat: the live scheduled-run check of the running requests.
void install_scheduled_run_check(ChatManager& manager);
// The turn's services, once the application exists (the set-up hook): the telemetry seam
// and the scheduler intent router's services over the application's scheduler.
void install_turn_services(ChatManager& manager, const shell::App& app,
                           std::function<void(std::string_view event, std::optional<std::string> session,
                                              nlohmann::json properties)>
                               track_event);
// The model's scheduler tool reaches the scheduler's trigger rules, create request, store
// and confirmation text (the store through the application each call hands on).
void install_scheduler_tool_services();

// The entry: writes "app.start", reads the development file, builds the application and
// runs its loop. Returns the exit code.
int run_program(std::vector<std::string> args, StartupSeams seams);

}  // namespace halvet
