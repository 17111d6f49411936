#include "main/startup.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <limits>

#include "app/app_update_state.h"
#include "app/app_updates/updater.h"
#include "hub/hub_skill_cache.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"
#include "chat/semantic_memory/memory_indexing.h"
#include "chat/transcript/context_pack.h"
#include "infra/environment.h"
#include "infra/json.h"
#include "infra/llm/compaction.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "main/application_context.h"
#include "main/commands/picker_commands.h"
#include "main/commands/session_commands.h"
#include "main/mcp_bootstrap.h"
#include "main/program_commands.h"
#include "platform/orphan_reaper.h"
#include "platform/shell/plugins.h"
#include "runtime/desktop_states.h"
#include "runtime/document_preview/preview_sessions.h"
#include "runtime/llm_sources.h"
#include "runtime/runtime_janitor.h"
#include "runtime/runtime_status.h"
#include "scheduler/scheduled_launch.h"
#include "scheduler/scheduler_runtime_state.h"
#include "scheduler/unattended_runs.h"
#include "skills/skill_service.h"
#include "telemetry/session_usage.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/exec/exec_approval.h"
#include "tools/exec/exec_processes.h"
#include "tools/approval/tool_mutation.h"
#include "tools/mcp/mcp_server_route.h"
#include "tools/skills/skills_tool.h"
#include "mcp/mcp_servers/mcp_stdio_launch.h"
#include "mcp/mcp_servers/mcp_builtin_servers.h"
#include "tools/python/python_tool.h"
#include "tools/runtime/tool_runtime.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/scheduler/scheduler_tool.h"
#include "tools/web_fetch/web_fetch_tool.h"
#include "tools/skills/control_plane_broadcast.h"
#include "app/control_plane/control_plane_snapshot.h"

namespace halvet {

namespace {

// How long the quitting program waits for its background work to end after the stop.
constexpr std::chrono::milliseconds kShutdownGrace{5000};

void warn_event(std::string_view event, Json fields) { emit_log_event(kLogWarn, event, std::move(fields)); }

// MCP stdio launches find the managed runtime's Python through the runtime manager.
void install_mcp_managed_python_lookup() {
  McpStdioRuntimeSeams seams = mcp_stdio_runtime_seams().get();
  seams.find_managed_python = [](std::string_view version) { return find_managed_python(version); };
  mcp_stdio_runtime_seams().set(std::move(seams));
}

}  // namespace

// ---- deep links ----------------------------------------------------------------------

std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args) {
  static constexpr std::string_view kPrefix = "halvet-desktop://";
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (arg.size() >= kPrefix.size() && std::string_view(arg).substr(0, kPrefix.size()) == kPrefix) {
      urls.push_back(arg);
    }
  }
  return urls;
}

void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string&,
                        const StartupSeams& seams) {
  const auto urls = collect_deep_link_urls(args);
  if (!urls.empty()) {
    Json payload = Json::array();
    for (const auto& url : urls) payload.push_back(sanitize_utf8(url));
    app.emit(kDeepLinkEvent, payload);
  }
  auto& scheduler = app.state<SchedulerRuntimeState>();
  if (Status st = seams.handle_scheduled_launch(app, scheduler, args); !st) {
    warn_event("scheduler.trigger", Json{{"status", "single_instance_args_failed"}, {"error_code", event_error_code(st.error())}});
  }
}

void on_deep_link_event(const PendingDeepLinkUrls& pending, const std::string& payload) {
  if (pending.frontend_ready->load()) return;
  auto parsed = parse_json_strict(payload);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return;
    urls.push_back(item.get<std::string>());
  }
  std::lock_guard lock(pending.urls->mutex);
  for (auto& url : urls) pending.urls->urls.push_back(std::move(url));
}

std::vector<std::string> take_pending_deep_link_urls(PendingDeepLinkUrls& pending) {
  pending.frontend_ready->store(true);
  std::lock_guard lock(pending.urls->mutex);
  std::vector<std::string> out = std::move(pending.urls->urls);
  pending.urls->urls.clear();
  return out;
}

// ---- set-up hook ---------------------------------------------------------------------

Status run_setup_hook(shell::App& app, const StartupSeams& seams, MonoTime launch_instant, bool load_resource_env) {
  // 1. Resource environment file.
  if (!load_resource_env) {
    emit_log_event(kLogInfo, "resource.init", Json{{"status", "env_mode:dev"}, {"service", "env"}});
  } else {
    bool loaded = false;
    if (auto dir = app.resource_dir()) loaded = seams.load_env_file(*dir / ".env", "bundled");
    if (loaded) {
      emit_log_event(kLogInfo, "resource.init", Json{{"status", "env_loaded:bundled"}, {"service", "env"}});
    } else {
      warn_event("resource.init", Json{{"status", "env_missing:bundled"}, {"service", "env"}});
    }
  }

  // 2. Package-index settings.
  if (const std::size_t count = seams.apply_package_index_env_to_process(); count > 0) {
    emit_log_event(kLogInfo, "resource.init",
                   Json{{"status", "python_package_index_env_ready"}, {"service", "env"}, {"env_alias_count", count}});
  }

  // 3. Host command environment.
  const std::size_t path_entries = seams.init_host_command_env();

  // 4. Service environment.
  write_log_line(kLogInfo, "[config] Auth env initialized from region: " + seams.select_environment_from_region());

  // 5. Telemetry.
  if (Status st = seams.init_telemetry(); st) {
    set_failure_hook(seams.crash_hook(current_failure_hook()));
    const auto elapsed = mono_now() - launch_instant;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    seams.track_event("app.started", std::nullopt, Json{{"startup_dur_ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}});
  } else {
    warn_event("resource.init",
               Json{{"status", "telemetry_init_failed"}, {"service", "telemetry"}, {"error_code", event_error_code(st.error())}});
  }

  // 6.
  emit_log_event(kLogInfo, "resource.init",
                 Json{{"status", "host_command_env_ready"}, {"service", "command_env"}, {"path_entries", path_entries}});

  // 7, 8. Python runtime assets, folders and runtime.
  seams.record_python_asset_dir(app);
  seams.prepare_app_folders(app);

  // 9. Skill service: the one step whose failure stops start-up.
  auto skills = seams.init_skill_service(app);
  if (!skills) {
    warn_event("resource.init",
               Json{{"status", "skill_lifecycle_failed"}, {"service", "skills"}, {"error_code", event_error_code(skills.error())}});
    return fail(skills.error());
  }
  app.manage(std::move(*skills));
  emit_log_event(kLogInfo, "resource.init", Json{{"status", "skill_lifecycle_ready"}, {"service", "skills"}});

  // 10. Runtime janitor, unless one runs already.
  bool expected = false;
  if (runtime_janitor_running().compare_exchange_strong(expected, true)) {
    auto janitor = seams.runtime_janitor_task;
    spawn([janitor](std::stop_token stop) {
      janitor(kJanitorStartupDelay, "startup", RuntimeJanitorScope::StartupLight, stop);
    });
  }

  // 11. Deferred MCP bootstrap.
  {
    auto bootstrap = seams.deferred_mcp_bootstrap;
    spawn([bootstrap, app](std::stop_token stop) { bootstrap(app, stop); });
  }

  // 12. Main window frame.
  {
    Status st = fail("main window not found");
    if (auto main = app.get_window("main")) st = main->set_decorations(false);
    if (!st) warn_event("window.titlebar_style_failed", Json{{"status", "failed"}, {"error_code", event_error_code(st.error())}});
  }

  // 13. Deferred main-window restore.
  {
    auto restore = seams.restore_main_window;
    Status queued = app.run_on_main([restore, app] {
      if (Status st = restore(app, "setup_deferred"); !st) {
        warn_event("window.main_window_ready", Json{{"status", "failed"}, {"reason", "setup_deferred"}, {"error_code", event_error_code(st.error())}});
      }
    });
    if (!queued) {
      warn_event("window.main_window_ready",
                 Json{{"status", "schedule_failed"}, {"reason", "setup_deferred"}, {"error_code", event_error_code(queued.error())}});
    }
  }

  // 14. Update state.
  if (Status st = seams.app_update_state_snapshot(app); !st) {
    warn_event("app.update.menu_sync_failed", Json{{"status", "failed"}, {"error_code", event_error_code(st.error())}});
  }

  // A start by a wake-up entry has no page to run what it fires: the core runs it.
  if (is_scheduled_launch(app.args())) install_unattended_runs(app);

  // 15. Scheduled-run command line.
  if (Status st = seams.handle_scheduled_launch(app, app.state<SchedulerRuntimeState>(), app.args()); !st) {
    warn_event("scheduler.trigger", Json{{"status", "startup_args_failed"}, {"error_code", event_error_code(st.error())}});
  }

  // 16. Operating-system schedules.
  if (Status st = seams.sync_os_schedules(app); !st) {
    warn_event("scheduler.os_sync", Json{{"status", "startup_sync_failed"}, {"error_code", event_error_code(st.error())}});
  }

  // 17. Scheduler timer.
  {
    auto timer = seams.run_scheduler_timer;
    spawn_thread("scheduler-timer", [timer, app](std::stop_token stop) { timer(app, stop); });
  }

  // 18. URL schemes.
  if (Status st = seams.register_deep_links(); !st) {
    warn_event("deep_link.register_failed", Json{{"status", "failed"}, {"error_code", event_error_code(st.error())}});
  }

  // 19. Deep-link intake.
  const PendingDeepLinkUrls pending = app.state<PendingDeepLinkUrls>();
  app.listen(std::string(kDeepLinkEvent), [pending](const std::string& payload) { on_deep_link_event(pending, payload); });
  return ok();
}

// ---- run events ----------------------------------------------------------------------

void handle_run_event(const shell::App& app, const shell::RunEvent& event, const StartupSeams& seams) {
  switch (event.kind) {
    case shell::RunEventKind::ready: {
      emit_log_event(kLogInfo, "app.lifecycle", Json{{"status", "run_ready"}});
      // A scheduled launch that fired nothing for the core to run ends here.
      end_unattended_program_if_idle(app);
      if (Status st = seams.restore_main_window(app, "run_ready"); !st) {
        warn_event("window.main_window_ready",
                   Json{{"status", "failed"}, {"reason", "run_ready"}, {"error_code", event_error_code(st.error())}});
      }
      return;
    }
    case shell::RunEventKind::exit_requested: {
      std::uint64_t secs = 0;
      if (auto started = seams.telemetry_started_at()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(mono_now() - *started).count();
        secs = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
      }
      seams.track_event("app.shutdown", std::nullopt, Json{{"session_dur_secs", secs}});
      seams.shutdown_telemetry();
      // Background commands end with the program: every group is asked to stop at once.
      if (auto processes = app.try_state<ExecRuntimeState>()) stop_all_exec_processes(*processes);
      return;
    }
    case shell::RunEventKind::window_event: {
      // A preview lives as long as its window.
      if (event.window_event == shell::WindowEventKind::destroyed &&
          event.window_label.starts_with(shell::kPreviewLabelPrefix)) {
        if (auto previews = app.try_state<DocumentPreviewState>()) {
          remove_preview_session(*previews, std::string_view(event.window_label).substr(shell::kPreviewLabelPrefix.size()));
        }
      }
      return;
    }
    default:
      return;
  }
}

// ---- entry ---------------------------------------------------------------------------

std::optional<std::filesystem::path> dev_env_file() {
  auto value = env_get(kDevSourceDirVariable);
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed)) / ".." / ".env";
}

void install_approval_reviewers(const std::shared_ptr<ChatManager>& chat_manager) {
  // Exec runs under auto review ask the same reviewer model with the same client settings,
  // for as long as the manager lives.
  set_exec_auto_review_runner([manager = std::weak_ptr<ChatManager>(chat_manager)](
                                  std::string_view request_id, const AutoReviewRequest& request,
                                  std::stop_token stop) -> Result<AutoReviewVerdict> {
    const auto live = manager.lock();
    if (!live) return fail(std::string("auto review is not available yet"));
    return run_llm_auto_review(request_id, live->http, request, std::move(stop));
  });
}

int run_program(std::vector<std::string> args, StartupSeams seams) {
  // 0. --help and --version print their text and end the run before anything starts.
  if (const std::optional<std::string> info = shell::shell_info_text(args)) {
    std::fputs(info->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // 1-2. The launch instant, then the first line of every run.
  const MonoTime launch_instant = mono_now();
  emit_log_event(kLogInfo, "app.start",
                 Json{{"app_version", std::string(kAppVersion)}, {"build", "release"}, {"os", "linux"}, {"status", "starting"}});

  install_log_diag_sink();
  // Index rows take their usage figures from each session's usage ledger.
  install_session_usage_hooks();
  // The model configuration reads the selected region, credentials and preferences.
  install_llm_config_sources();
  // Registry changes refresh the MCP schema index; credential changes reach the MCP servers.
  startup::install_mcp_manager_hooks();
  // A region switch empties the hub catalogue cache, whose entries belong to one hub.
  set_clear_hub_skill_cache_hook(clear_hub_skill_cache);
  // Skill changes of the tools send the front end a fresh control-plane snapshot.
  control_plane_broadcaster().set([](const shell::App* app) {
    if (app != nullptr) broadcast_control_plane_update(*app);
  });
  // Calls of the registered MCP servers' tools check their arguments and process their
  // results with the tools' rules.
  install_mcp_call_processing();
  // Tools ask the user and wait for approvals through the chat requests' waits.
  install_chat_interaction_seams();
  // The MCP launcher's managed Python.
  install_mcp_managed_python_lookup();
  // The scheduler tool creates one-time tasks, after the user approves each, in the
  // scheduler's store.
  install_scheduler_tool_services();
  // A synced chat.md is indexed into long-term memory in the background.
  set_session_memory_index_scheduler(schedule_memory_index_task);
  // Context assembly shrinks a text holding a step context pack by rebuilding its lanes.
  set_context_pack_renderer(build_ucmf_context_pack);

  // 3. Development environment file.
  bool load_resource_env = true;
  if (auto dev_file = dev_env_file()) {
    load_resource_env = false;
    if (seams.load_env_file(*dev_file, "dev")) {
      emit_log_event(kLogInfo, "resource.init", Json{{"status", "env_loaded:dev"}, {"service", "env"}});
    } else {
      warn_event("resource.init", Json{{"status", "env_missing:dev"}, {"service", "env"}});
    }
  }

  // 4-6. Builder, menu and the first managed states.
  // A start by a wake-up entry opens no browser: nobody may be at the machine.
  shell::ShellOptions shell_options = shell::parse_shell_options(args);
  if (is_scheduled_launch(args)) shell_options.open_browser = false;
  shell::Builder builder(args, std::move(shell_options));
  builder.menu(shell::default_menu(shell::AppInfo{}));
  builder.manage(std::make_shared<ExecRuntimeState>());
  builder.manage(std::make_shared<SchedulerRuntimeState>());
  // The updater's key comes from the application context's settings; an invalid one is
  // handed over as none, so a check fails before it downloads anything.
  auto update_state = std::make_shared<AppUpdateRuntimeState>();
  if (const ContextSettings settings = default_context_settings(); is_valid_update_pubkey(settings.update_pubkey)) {
    update_state->settings.public_key = settings.update_pubkey;
  }
  update_state->settings.max_archive_bytes = update_archive_limit_from_env();
  builder.manage(update_state);
  builder.manage(std::make_shared<OAuthLoopbackState>());
  builder.manage(std::make_shared<DocumentPreviewState>());

  // 7. Document previews: the scheme serves the bytes of the open preview sessions.
  builder.register_uri_scheme("document-preview", [](const shell::App& app, const shell::SchemeRequest& request) {
    return handle_document_preview_request(app.state<DocumentPreviewState>(), request);
  });

  // 8. Plugins.
  auto shared_seams = std::make_shared<const StartupSeams>(std::move(seams));
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::shell_plugin())
      .plugin(shell::updater_plugin())
      .plugin(shell::single_instance_plugin(
          [shared_seams](const shell::App& app, std::vector<std::string> launch_args, std::string cwd) {
            on_second_instance(app, launch_args, cwd, *shared_seams);
          }))
      .plugin(shell::deep_link_plugin())
      .plugin(shell::os_info_plugin())
      .plugin(shell::global_shortcut_plugin());

  // 9. The set-up hook.
  auto chat_manager = std::make_shared<ChatManager>();
  builder.setup([shared_seams, launch_instant, load_resource_env, chat_manager](shell::App& app) {
    // The turn's telemetry, and the router's scheduler services over the application's
    // scheduler.
    install_turn_services(*chat_manager, app, shared_seams->track_event);
    return run_setup_hook(app, *shared_seams, launch_instant, load_resource_env);
  });

  // 10-11. The remaining states and the command dispatcher; the command table is built now,
  // so a registration outside the catalogue stops start-up rather than a first call.
  commands::command_registry();
  install_scheduled_run_check(*chat_manager);
  install_approval_reviewers(chat_manager);
  builder.manage(chat_manager);
  builder.manage(std::make_shared<PendingDeepLinkUrls>());
  builder.invoke_handler([](shell::CommandInvocation invocation) {
    // From a page's first call on, the scheduled triggers are the page's to run.
    note_unattended_page_call(invocation.app());
    return commands::dispatch_command(std::move(invocation));
  });
  builder.command_body_limit("save_pasted_images", commands::pasted_images_body_limit());
  for (const std::string_view name : commands::kConversationCommands)
    builder.command_body_limit(std::string(name), commands::kConversationBodyLimit);

  // 12. The application context, on a thread with an 8 MiB stack.
  std::optional<Result<shell::ShellContext>> context;
  Status thread = run_with_stack(8u * 1024u * 1024u, [&] { context = shared_seams->build_application_context(); });
  if (!thread) fatal(thread.error());
  if (!context || !*context) {
    std::fprintf(stderr, "generated context panicked during creation: %s\n",
                 context ? (*context).error().c_str() : "no context");
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }

  // 13. Build (a second launch ends here), 14. run the loop.
  auto app = builder.build(std::move(**context));
  if (!app) fatal("error while building the application: " + app.error());
  const int code = app->run([shared_seams](const shell::App& a, const shell::RunEvent& e) {
    handle_run_event(a, e, *shared_seams);
  });
  // Work that ignores its stop (a walk or a call stuck in the system) gets a grace period;
  // after it the program leaves without joining, rather than hang on the user's quit.
  const bool ended = shutdown_tasks_within(kShutdownGrace);
  // What runs left behind dies with the program instead of living on under init.
  (void)platform::end_all_orphans();
  if (!ended) {
    write_log_line("WARN", concat("[shutdown] background work still running after ", kShutdownGrace.count(),
                                  " ms; leaving without it"));
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace halvet
