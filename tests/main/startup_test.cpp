// The set-up hook, run events and deep-link intake with recording fakes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "infra/failure.h"
#include "infra/logger.h"
#include "main/program_commands.h"
#include "main/startup.h"
#include "scheduler/scheduled_launch.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/skill_service.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

// Records every seam call in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool has(const std::string& c) {
    auto all = get();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
};

// The fakes share the recorder, so detached tasks that outlive a test stay safe.
StartupSeams recording_seams(const std::shared_ptr<Recorder>& rec) {
  StartupSeams s;
  s.build_application_context = [rec]() -> Result<shell::ShellContext> {
    rec->add("context");
    return shell::ShellContext{};
  };
  s.load_env_file = [rec](const std::filesystem::path& p, std::string_view label) {
    rec->add("env:" + std::string(label) + ":" + p.filename().string());
    return false;
  };
  s.apply_package_index_env_to_process = [rec] {
    rec->add("package_index");
    return std::size_t{2};
  };
  s.init_host_command_env = [rec] {
    rec->add("host_command_env");
    return std::size_t{7};
  };
  s.select_environment_from_region = [rec] {
    rec->add("region");
    return std::string("prod");
  };
  s.init_telemetry = [rec]() -> Status {
    rec->add("telemetry");
    return fail("telemetry unavailable");
  };
  s.track_event = [rec](std::string_view e, std::optional<std::string>, nlohmann::json props) {
    rec->add("track:" + std::string(e) + ":" + props.dump());
  };
  s.crash_hook = [rec](FailureHook previous) {
    rec->add("crash_hook");
    return previous;
  };
  s.shutdown_telemetry = [rec] { rec->add("shutdown_telemetry"); };
  s.telemetry_started_at = []() -> std::optional<MonoTime> { return std::nullopt; };
  s.record_python_asset_dir = [rec](shell::App&) { rec->add("python_assets"); };
  s.prepare_app_folders = [rec](shell::App&) { rec->add("folders"); };
  s.init_skill_service = [rec](shell::App&) -> Result<std::shared_ptr<SkillService>> {
    rec->add("skills");
    return SkillService::create();
  };
  s.runtime_janitor_task = [rec](std::chrono::seconds delay, std::string reason, RuntimeJanitorScope scope,
                                 std::stop_token) {
    rec->add("janitor:" + std::to_string(delay.count()) + ":" + reason + ":" +
             std::string(runtime_janitor_scope_name(scope)));
    runtime_janitor_running() = false;
  };
  s.deferred_mcp_bootstrap = [rec](shell::App, std::stop_token) { rec->add("mcp_bootstrap"); };
  s.run_scheduler_timer = [rec](shell::App, std::stop_token) { rec->add("scheduler_timer"); };
  s.restore_main_window = [rec](const shell::App&, std::string_view reason) -> Status {
    rec->add("restore:" + std::string(reason));
    return ok();
  };
  s.app_update_state_snapshot = [rec](const shell::App&) -> Status {
    rec->add("update_snapshot");
    return ok();
  };
  s.handle_scheduled_launch = [rec](const shell::App&, SchedulerRuntimeState&, const std::vector<std::string>& args) -> Status {
    rec->add("scheduled_launch:" + std::to_string(args.size()));
    return ok();
  };
  s.sync_os_schedules = [rec](shell::App) -> Status {
    rec->add("os_schedules");
    return ok();
  };
  s.register_deep_links = [rec]() -> Status {
    rec->add("register_deep_links");
    return ok();
  };
  return s;
}

shell::ShellOptions quiet() {
  shell::ShellOptions o;
  o.open_browser = false;
  o.port = 0;
  o.print_address = false;
  o.handle_signals = false;
  return o;
}

struct HookFixture : testing::IsolatedHomeTest {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Recorder& recorder = *rec;
  StartupSeams seams = recording_seams(rec);

  Result<shell::App> build() {
    shell::Builder builder({"halvet", "--scheduled-task-id=t1"}, quiet());
    builder.manage(std::make_shared<SchedulerRuntimeState>());
    builder.manage(std::make_shared<PendingDeepLinkUrls>());
    return builder.build({});
  }
  std::string log_text() { return home_.log_text(); }
};

TEST_F(HookFixture, StepsRunInOrder) {
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt).has_value());
  auto app = build();
  ASSERT_TRUE(app.has_value()) << app.error();
  ScopedEnv resources("HALVET_RESOURCE_DIR", home_.path().string());
  ASSERT_TRUE(run_setup_hook(*app, seams, mono_now(), true).has_value());
  // Detached tasks run on their own; wait for them before reading the order.
  for (int i = 0; i < 200 && !(recorder.has("mcp_bootstrap") && recorder.has("scheduler_timer") &&
                                recorder.has("janitor:60:startup:startup_light"));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> sync;
  for (const auto& c : recorder.get()) {
    if (c != "mcp_bootstrap" && c != "scheduler_timer" && !c.starts_with("janitor:")) sync.push_back(c);
  }
  EXPECT_EQ(sync, (std::vector<std::string>{"env:bundled:.env", "package_index", "host_command_env", "region",
                                            "telemetry", "python_assets", "folders", "skills", "update_snapshot",
                                            "scheduled_launch:2", "os_schedules", "register_deep_links"}));
  EXPECT_TRUE(recorder.has("janitor:60:startup:startup_light"));
  EXPECT_NE(app->try_state<SkillService>(), nullptr);
  EXPECT_FALSE(*app->get_window("main")->is_decorated());

  const std::string log = log_text();
  for (const char* expected : {R"("status":"env_missing:bundled")", R"("env_alias_count":2)",
                               R"("error_code":"telemetry unavailable","service":"telemetry","status":"telemetry_init_failed")",
                               R"("path_entries":7,"service":"command_env","status":"host_command_env_ready")",
                               R"("service":"skills","status":"skill_lifecycle_ready")",
                               "[config] Auth env initialized from region: prod"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  ASSERT_TRUE(set_log_profile_override(LogProfile::release, std::nullopt).has_value());
}

TEST_F(HookFixture, DevStartLoadsNoResourceFileAndTelemetryStartInstallsCrashHook) {
  seams.init_telemetry = [r = rec]() -> Status {
    r->add("telemetry");
    return ok();
  };
  auto app = build();
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(run_setup_hook(*app, seams, mono_now() - 1500ms, false).has_value());
  const auto calls = recorder.get();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("env:"); }), 0);
  EXPECT_TRUE(recorder.has("crash_hook"));
  const auto started = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("track:app.started:"); });
  ASSERT_NE(started, calls.end());
  const auto props = nlohmann::json::parse(started->substr(std::string("track:app.started:").size()));
  EXPECT_GE(props["startup_dur_ms"].get<std::uint64_t>(), 1500u);
}

TEST_F(HookFixture, SkillFailureStopsBeforeTheBackgroundTasks) {
  seams.init_skill_service = [r = rec](shell::App&) -> Result<std::shared_ptr<SkillService>> {
    r->add("skills");
    return fail("skill roots unreadable");
  };
  auto app = build();
  ASSERT_TRUE(app.has_value());
  auto st = run_setup_hook(*app, seams, mono_now(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "skill roots unreadable");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.get().back(), "skills");
  EXPECT_FALSE(runtime_janitor_running().load());
}

TEST_F(HookFixture, StepFailuresAreLoggedAndStartupGoesOn) {
  seams.app_update_state_snapshot = [](const shell::App&) -> Status { return fail("Failed to lock updater state."); };
  seams.handle_scheduled_launch = [](const shell::App&, SchedulerRuntimeState&, const std::vector<std::string>&) -> Status {
    return fail("scheduler unavailable");
  };
  seams.sync_os_schedules = [](shell::App) -> Status { return fail("scheduler unavailable"); };
  seams.register_deep_links = []() -> Status { return fail("xdg-mime not found"); };
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt).has_value());
  shell::Builder builder({"halvet"}, quiet());
  builder.manage(std::make_shared<SchedulerRuntimeState>());
  builder.manage(std::make_shared<PendingDeepLinkUrls>());
  shell::ShellContext no_windows;
  no_windows.windows.clear();
  auto app = builder.build(std::move(no_windows));
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(run_setup_hook(*app, seams, mono_now(), true).has_value());
  const std::string log = log_text();
  for (const char* expected :
       {R"("window.titlebar_style_failed","fields":{"error_code":"main window not found","status":"failed"})",
        R"("app.update.menu_sync_failed","fields":{"error_code":"Failed to lock updater state.","status":"failed"})",
        R"("scheduler.trigger","fields":{"error_code":"scheduler unavailable","status":"startup_args_failed"})",
        R"("scheduler.os_sync","fields":{"error_code":"scheduler unavailable","status":"startup_sync_failed"})",
        R"("deep_link.register_failed","fields":{"error_code":"xdg-mime not found","status":"failed"})"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  ASSERT_TRUE(set_log_profile_override(LogProfile::release, std::nullopt).has_value());
}

TEST_F(HookFixture, ReadyRestoresAndExitRecordsShutdown) {
  auto app = build();
  ASSERT_TRUE(app.has_value());
  shell::RunEvent ready;
  ready.kind = shell::RunEventKind::ready;
  handle_run_event(*app, ready, seams);
  seams.telemetry_started_at = [] { return std::optional<MonoTime>(mono_now() - 59900ms); };
  shell::RunEvent exit_requested;
  exit_requested.kind = shell::RunEventKind::exit_requested;
  handle_run_event(*app, exit_requested, seams);
  shell::RunEvent window;
  window.kind = shell::RunEventKind::window_event;
  handle_run_event(*app, window, seams);
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{"restore:run_ready", R"(track:app.shutdown:{"session_dur_secs":59})",
                                                      "shutdown_telemetry"}));
}

TEST_F(HookFixture, DeepLinksQueueUntilTheFrontEndTakesThem) {
  auto app = build();
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(run_setup_hook(*app, seams, mono_now(), true).has_value());
  on_second_instance(*app, {"halvet", "halvet-desktop://a", "halvet-desktop:/", "HALVET-DESKTOP://b"}, "/", seams);
  on_second_instance(*app, {"halvet", "--scheduled-task-id=x", "halvet-desktop://c"}, "/", seams);
  app->emit_text(std::string(kDeepLinkEvent), R"({"not":"a list"})");
  app->emit_text(std::string(kDeepLinkEvent), R"(["x"] trailing)");
  auto& pending = app->state<PendingDeepLinkUrls>();
  EXPECT_EQ(take_pending_deep_link_urls(pending), (std::vector<std::string>{"halvet-desktop://a", "halvet-desktop://c"}));
  on_second_instance(*app, {"halvet", "halvet-desktop://d"}, "/", seams);
  EXPECT_TRUE(take_pending_deep_link_urls(pending).empty());
  EXPECT_TRUE(recorder.has("scheduled_launch:3"));
}

TEST(ScheduledLaunch, OptionValuesAreReadAsTheWakeUpEntriesWriteThem) {
  using Args = std::vector<std::string>;
  const std::string id(kScheduledTaskIdArg);
  struct Case {
    Args args;
    std::optional<std::string> task_id;
    bool scheduled;
  };
  const Case cases[] = {
      {{"halvet", id + "=t1", "--scheduled-trigger-source=schtasks", "--scheduled-trigger-ts=auto"}, "t1", true},
      {{"halvet", id, "t1"}, "t1", true},
      {{"halvet", id, " t1 "}, "t1", true},
      {{"halvet", id, "--scheduled-scan"}, "--scheduled-scan", true},  // the next argument, whatever it is
      {{"halvet", id, "  ", id + "=t2"}, std::nullopt, false},         // the first match decides
      {{"halvet", id + "=", "--other"}, std::nullopt, false},
      {{"halvet", id}, std::nullopt, false},
      {{"halvet", id + "x=t1"}, std::nullopt, false},
      {{"halvet", "--scheduled-trigger-source=schtasks", "--scheduled-trigger-ts=auto"}, std::nullopt, false},
      {{"halvet", "--scheduled-scan"}, std::nullopt, true},
      {{"halvet", "--scheduled-scan", "--scheduled-trigger-ts", "2026-06-29T09:30:00Z"}, std::nullopt, true},
      {{"halvet", "--scheduled-scan=1"}, std::nullopt, false},  // the flag stands alone, spelled exactly
      {{"halvet", "--Scheduled-Scan"}, std::nullopt, false},
      {{"halvet", "halvet-desktop://open"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(scheduled_arg_value(c.args, kScheduledTaskIdArg), c.task_id) << label;
    EXPECT_EQ(is_scheduled_launch(c.args), c.scheduled) << label;
  }
  const Args source = {"halvet", "--scheduled-trigger-source", "schtasks", "--scheduled-trigger-ts=2026-06-29T09:30Z"};
  EXPECT_EQ(scheduled_arg_value(source, kScheduledTriggerSourceArg), "schtasks");
  EXPECT_EQ(scheduled_arg_value(source, kScheduledTriggerTsArg), "2026-06-29T09:30Z");
}

// A launch that names a task the store lacks fails and is logged; the options reach the
// scheduler from the process's own command line and from a second launch.
TEST_F(HookFixture, ScheduledLaunchesReachTheScheduler) {
  const StartupSeams defaults = default_startup_seams();
  seams.handle_scheduled_launch = defaults.handle_scheduled_launch;
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt).has_value());
  shell::Builder builder({"halvet", "--scheduled-task-id=t1", "--scheduled-trigger-ts=auto"}, quiet());
  builder.manage(std::make_shared<SchedulerRuntimeState>());
  builder.manage(std::make_shared<PendingDeepLinkUrls>());
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(run_setup_hook(*app, seams, mono_now(), true).has_value());
  EXPECT_NE(log_text().find(R"("scheduler.trigger","fields":{"error_code":"Task 't1' not found","status":"startup_args_failed"})"),
            std::string::npos)
      << log_text();

  const std::string second_launch_failed =
      R"("scheduler.trigger","fields":{"error_code":"Task 't2' not found","status":"single_instance_args_failed"})";
  on_second_instance(*app, {"halvet", "--scheduled-trigger-source=schtasks", "--scheduled-task-id="}, "/", seams);
  EXPECT_EQ(log_text().find("single_instance_args_failed"), std::string::npos);
  on_second_instance(*app, {"halvet", "--scheduled-task-id", "t2"}, "/", seams);
  EXPECT_NE(log_text().find(second_launch_failed), std::string::npos) << log_text();

  auto& state = app->state<SchedulerRuntimeState>();
  EXPECT_TRUE(defaults.handle_scheduled_launch(*app, state, {"halvet"}).has_value());
  EXPECT_TRUE(defaults.handle_scheduled_launch(*app, state, {"halvet", "--scheduled-scan"}).has_value());
  EXPECT_TRUE(state.pending_triggers.empty());
  ASSERT_TRUE(set_log_profile_override(LogProfile::release, std::nullopt).has_value());
}

TEST(ApplicationContext, TheVersionMustBeASemanticVersion) {
  auto context = build_application_context(kAppVersion);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->info.version, kAppVersion);
  EXPECT_EQ(build_application_context("2606.29").error(), "invalid semantic version `2606.29`: expected MAJOR.MINOR.PATCH");
  EXPECT_EQ(build_application_context("2606.29.01").error(),
            "invalid semantic version `2606.29.01`: leading zero in the patch version");
}

TEST(ApplicationContext, AContextFailureEndsTheProgramWithTheFailureStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv dev("HALVET_DEV_SOURCE_DIR", std::nullopt);
  StartupSeams seams = default_startup_seams();
  seams.build_application_context = [] { return build_application_context("2606.29"); };
  EXPECT_EXIT(run_program({"halvet", "--no-browser"}, seams), ::testing::ExitedWithCode(kFatalExitCode),
              "generated context panicked during creation: invalid semantic version `2606.29`: expected "
              "MAJOR.MINOR.PATCH\n$");
}

TEST(DevEnvFile, BlankVariableCountsAsAbsent) {
  {
    ScopedEnv dev(std::string(kDevSourceDirVariable), std::string(" \t "));
    EXPECT_FALSE(dev_env_file().has_value());
  }
  ScopedEnv dev(std::string(kDevSourceDirVariable), std::string("  /src/app  "));
  EXPECT_EQ(dev_env_file(), std::filesystem::path("/src/app/../.env"));
}

}  // namespace
}  // namespace halvet
