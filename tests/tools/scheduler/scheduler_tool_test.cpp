// The scheduler tool against a fake store and a fake approval: a task exists only after the
// user approves it; the failure texts in three languages; what the log and telemetry get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/sqlite.h"
#include "infra/time.h"
#include "scheduler/scheduler_chat.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "telemetry/queue.h"
#include "telemetry/telemetry.h"
#include "tools/approval/tool_mutation.h"
#include "tools/scheduler/scheduler_tool.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tool is driven through run() with its services and approval hook replaced by lambdas that
// write into this fixture's fields. A call resolves its trigger time against the fake clock, asks
// the approval hook, and on a yes creates the task in `store`; tests then compare the store, the
// recorded questions, the log and the telemetry queue. The services and hooks are installed
// outside the fixture and hold `this`, so they are set once the fields exist and cleared before
// the fields go.
class SchedulerToolTest : public testing::IsolatedHomeTest {
 protected:
  // The body runs after all fields are built, so the time zone and clock are already fixed when
  // the hooks are installed.
  SchedulerToolTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    reset_telemetry_for_tests();
    install_services();
    set_approval_answer(true);
  }
  ~SchedulerToolTest() override {
    // The installed lambdas point at this fixture. Clearing them in the destructor's body, while
    // the fields still live, keeps a later call from reaching a destroyed test.
    set_scheduler_tool_services({});
    set_approval_hooks({});
    reset_telemetry_for_tests();
  }

  // The scheduler's own trigger rules (pure, on the clock seam) with a store in memory.
  void install_services() {
    SchedulerToolServices s;
    s.resolve_one_time_trigger = [](std::string_view mode, std::optional<std::int64_t> minutes,
                                    std::optional<std::string_view> local) {
      return resolve_one_time_trigger(mode, minutes, local);
    };
    s.build_one_time_task_request = [this](std::string_view prompt, std::optional<std::string_view> name,
                                           SystemTime at, std::optional<std::string_view> language,
                                           std::string_view via) {
      // Copied into a string because the view may not outlive the call; nullopt is kept apart from
      // an empty language.
      built_language = language ? std::optional<std::string>(std::string(*language)) : std::nullopt;
      // A task without a name is called after its prompt, as in "Scheduler - Water the plants".
      return json{{"name", name ? std::string(*name) : "Scheduler - " + std::string(prompt)},
                  {"prompt", std::string(prompt)},
                  {"one_time_at", format_utc(at, "%Y-%m-%dT%H:%M:%SZ")},
                  {"created_via", std::string(via)}};
    };
    s.create_scheduled_task = [this](const shell::App*, const json& request) -> Result<json> {
      // Checked before anything is stored, so a scripted failure leaves the store as it was.
      if (create_error) return fail(*create_error);
      json task = request;
      // Ids count from the store's size: the first task is task-1, and clearing the store starts
      // the count again.
      task["id"] = "task-" + std::to_string(store.size() + 1);
      store.push_back(task);
      return task;
    };
    s.scheduler_task_to_json = [](const json& task) {
      json shown = task;
      // The extra field tells the form made for display from the stored task, so a test can see
      // which one the result carries.
      shown["shown"] = true;
      return shown;
    };
    s.confirm_create_question_text = [](std::optional<std::string_view> language, std::string_view local,
                                        std::string_view prompt) {
      return "Create at " + std::string(local) + ": " + std::string(prompt) + " [" +
             std::string(language.value_or("-")) + "]";
    };
    set_scheduler_tool_services(std::move(s));
  }
  void set_approval_answer(Result<bool> answer) {
    ApprovalHooks hooks;
    // The answer is captured by value because the hook outlives this function. Both the request
    // and the review flag are recorded before the answer is given, so declined and failed waits
    // are counted too.
    hooks.await_user_approval = [this, answer](const ToolApprovalRequest& request, bool allow_review,
                                               std::stop_token) {
      approvals.push_back(request);
      reviewed.push_back(allow_review);
      return approval_verdict(answer);
    };
    set_approval_hooks(std::move(hooks));
  }
  // The model ids are awkward on purpose: the turn's id is padded and the requested one is blank,
  // so the telemetry check covers both trimming and skipping a blank id.
  Result<json> run(json args, std::optional<std::string> language = "en") {
    ToolHandlerCall call;
    call.route = "scheduler";
    call.arguments = std::move(args);
    call.session_id = "s1";
    call.request_id = "r1";
    call.tool_call_id = "call-1";
    call.language = std::move(language);
    call.passes_model_ids = true;
    call.model_id = "  turn-model ";
    call.requested_model_id = "   ";
    return run_scheduler_tool(call);
  }
  static json after(std::int64_t minutes) {
    return json{{"action", "create_one_time"}, {"prompt", "Water the plants"},
                {"trigger_mode", "after_minutes"}, {"after_minutes", minutes}};
  }
  // Reads the queue's database file directly, in the order of insertion, and keeps just the
  // scheduler's trigger events, so other telemetry cannot upset the counts.
  std::vector<json> telemetry_events() const {
    std::vector<json> out;
    auto db = sqlite::Database::open(home_.app_data() / kTelemetryQueueFile);
    auto st = db->prepare("SELECT event_json FROM telemetry_queue ORDER BY id");
    while (st && *st->step()) {
      json e = json::parse(*st->column_text(0));
      if (e["event_name"] == "scheduler.triggered") out.push_back(e);
    }
    return out;
  }
  std::vector<json> log_events() const { return home_.log_events("scheduler.tool.create"); }
  std::vector<std::string> log_lines() const {
    return testing::lines_with(home_.log_text(), "scheduler.tool.create");
  }

  // 09:00:30 on 1 March 2026 in a zone one hour east of UTC.
  ScopedTimeZone zone_{"CET-1"};
  ScopedFakeClock clock_{SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 8h + 30s};
  std::vector<json> store;
  std::optional<std::string> create_error;
  std::optional<std::string> built_language;
  std::vector<ToolApprovalRequest> approvals;
  std::vector<bool> reviewed;
};

TEST_F(SchedulerToolTest, AnApprovedCallCreatesTheTaskAndReportsIt) {
  TelemetryInitOptions options;
  // With no batcher started and no client set, the event is left in the queue file for
  // telemetry_events() to read.
  options.start_batcher = false;
  options.client.reset();
  ASSERT_TRUE(init_telemetry(options));

  // Mode, action and prompt are padded, and the mode is in capitals. The call must still work and
  // store the trimmed prompt; the log and telemetry show the mode in lower case.
  json args = after(5);
  args["trigger_mode"] = "  AFTER_MINUTES ";
  args["action"] = " create_one_time ";
  args["prompt"] = "  Water the plants\n";
  auto result = run(args);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0]["prompt"], "Water the plants");
  EXPECT_EQ(store[0]["created_via"], "chat_tool");
  EXPECT_EQ(built_language, "en");
  json shown = store[0];
  shown["shown"] = true;
  // Five minutes from 08:00:30 is 08:05:30, which is rounded up to the full minute, 08:06:00. The
  // message gives the same instant in local time.
  EXPECT_EQ(*result, (json{{"status", "created"},
                           {"task", shown},
                           {"trigger_at", "2026-03-01T08:06:00Z"},
                           {"assistant_message", "Scheduled task created. It will run at 2026-03-01 09:06."}}));

  // The user was asked once, without a grant and without the automatic reviewer.
  ASSERT_EQ(approvals.size(), 1u);
  const ToolApprovalRequest& asked = approvals[0];
  EXPECT_FALSE(reviewed[0]);
  // The tool call's id is extended with the tool and action, so the key is not the bare "call-1".
  EXPECT_EQ(asked.approval_key, "call-1::scheduler::create_one_time");
  EXPECT_EQ(asked.tool_name, "scheduler");
  EXPECT_EQ(asked.request_id, "r1");
  EXPECT_FALSE(asked.grant);
  EXPECT_EQ(asked.question, "Create at 2026-03-01 09:06: Water the plants [en]");
  EXPECT_EQ(asked.proposal["action"], "scheduler.create_one_time");
  EXPECT_EQ(asked.proposal["name"], "Scheduler - Water the plants");
  EXPECT_EQ(asked.proposal["prompt"], "Water the plants");
  EXPECT_EQ(asked.proposal["trigger_at"], "2026-03-01T08:06:00Z");
  EXPECT_TRUE(asked.proposal["title"].is_string());
  EXPECT_TRUE(asked.proposal["summary"].is_string());

  // The event is compared whole: it names the task by id and carries neither the prompt nor the
  // task's name.
  EXPECT_EQ(log_events(), (std::vector<json>{{{"status", "created"},
                                              {"task_id", "task-1"},
                                              {"trigger_mode", "after_minutes"},
                                              {"trigger_at", "2026-03-01T08:06:00Z"}}}));
  const auto events = telemetry_events();
  ASSERT_EQ(events.size(), 1u);
  // The padded turn id arrives trimmed, since the requested id is blank. The prompt is not among
  // the properties.
  EXPECT_EQ(events[0]["properties"], (json{{"trigger_mode", "after_minutes"}, {"model_id", "turn-model"}}));
  EXPECT_TRUE(events[0]["session_id"].is_string());
}

TEST_F(SchedulerToolTest, AnApprovalAfterTheTriggerTimeCountsTheDelayFromTheApproval) {
  // The user answers 150 s after the question: 08:03:00.
  ApprovalHooks hooks;
  hooks.await_user_approval = [this](const ToolApprovalRequest& request, bool,
                                     std::stop_token) -> Result<ApprovalVerdict> {
    approvals.push_back(request);
    // Time moves while the tool waits, so the tool sees the later clock as soon as the approval
    // returns.
    clock_.advance(150s);
    return ApprovalVerdict::approved;
  };
  set_approval_hooks(std::move(hooks));
  json at_local = json{{"action", "create_one_time"}, {"prompt", "Water the plants"},
                       {"trigger_mode", "at_local_datetime"}, {"local_datetime", "2026-03-01 09:02"}};
  // Three ways a trigger can stand after 150 s. One minute from 08:00:30 gives 08:02, already past
  // at 08:03:00, so the delay is counted again to 08:04:00, a full minute that needs no rounding.
  // Five minutes gives 08:06, still ahead, and is kept. The local time 09:02 is 08:02 UTC; it
  // names a fixed moment, so it is refused and not shifted.
  const struct {
    const char* label;
    json args;
    std::string asked_at;   // the instant in the question
    std::string stored_at;  // empty: no task
    std::string outcome;    // the result's message or the failure
  } cases[] = {
      {"a delay that passed counts again", after(1), "2026-03-01T08:02:00Z", "2026-03-01T08:04:00Z",
       "Scheduled task created. It will run at 2026-03-01 09:04."},
      {"an instant still ahead stands", after(5), "2026-03-01T08:06:00Z", "2026-03-01T08:06:00Z",
       "Scheduled task created. It will run at 2026-03-01 09:06."},
      {"a local time that passed is refused", at_local, "2026-03-01T08:02:00Z", "",
       "SCHEDULER_CREATE_FAILED: local_datetime must be in the future. Please verify the time and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case moves the clock on, so it has to be set back before the next.
    clock_.set(SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 8h + 30s);
    store.clear();
    approvals.clear();
    auto result = run(c.args);
    // One question even when the time is worked out again: the user is not asked a second time.
    ASSERT_EQ(approvals.size(), 1u);
    // The proposal keeps the time the user was shown, which in the first case is not the time
    // stored.
    EXPECT_EQ(approvals[0].proposal["trigger_at"], c.asked_at);
    if (c.stored_at.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.outcome);
      EXPECT_TRUE(store.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store[0]["one_time_at"], c.stored_at);
    EXPECT_EQ((*result)["trigger_at"], c.stored_at);
    EXPECT_EQ((*result)["assistant_message"], c.outcome);
    // The log is not cleared between cases, so the last event is the one that belongs to this run.
    EXPECT_EQ(log_events().back()["trigger_at"], c.stored_at);
  }
}

TEST_F(SchedulerToolTest, ADeclineOrAFailedWaitCreatesNothing) {
  set_approval_answer(false);
  auto declined = run(after(5));
  ASSERT_TRUE(declined) << declined.error();
  ASSERT_EQ(approvals.size(), 1u);
  // A decline is a successful Result that carries the very proposal the user saw. The result says
  // "rejected", the log "declined".
  EXPECT_EQ(*declined, approval_rejected_result("create_one_time", approvals[0].proposal));
  EXPECT_EQ((*declined)["status"], "rejected");
  EXPECT_TRUE(store.empty());
  ASSERT_EQ(log_events().size(), 1u);
  EXPECT_EQ(log_events()[0]["status"], "declined");
  // A decline is logged as a warning, although the caller gets no error.
  EXPECT_NE(log_lines().at(0).find("WARN"), std::string::npos) << log_lines().at(0);

  set_approval_answer(fail("Approval timed out"));
  auto timed_out = run(after(5));
  ASSERT_FALSE(timed_out);
  // A failed wait is an error passed on unchanged, without the SCHEDULER_CREATE_FAILED prefix or a
  // localised ending.
  EXPECT_EQ(timed_out.error(), "Approval timed out");
  EXPECT_TRUE(store.empty());
  // Still the one event from the decline above: the failed wait logged nothing under this name.
  EXPECT_EQ(log_events().size(), 1u);
}

TEST_F(SchedulerToolTest, FailuresAreLocalisedAndTheLogKeepsTheirFirst120Characters) {
  // 11 characters of text and 150 of filler make 161, enough to pass the log's limit of 120.
  const std::string long_error = "disk full: " + std::string(150, 'x');
  // There are two endings: one for a trigger the user can correct, one for a store that failed.
  // The language is trimmed and its case ignored, so "ZH" and " ja " match, but "zh-CN" is not cut
  // down to "zh" and gets English, as does no language at all.
  const struct {
    std::optional<std::string> language;
    std::string rejected_tail;
    std::string failed_tail;
  } languages[] = {
      {"en", ". Please verify the time and retry.", ". Please try again later."},
      {std::nullopt, ". Please verify the time and retry.", ". Please try again later."},
      {"zh-CN", ". Please verify the time and retry.", ". Please try again later."},
      {"ZH", ". 请确认时间后重试。", ". 请稍后重试。"},
      {" ja ", ". 時刻を確認してから再試行してください。", ". 後でもう一度お試しください。"},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.language.value_or("(none)"));
    // Clears the store error that the previous language left behind.
    create_error.reset();
    // Zero is refused like a negative number: a delay must be at least one minute.
    for (std::int64_t minutes : {0, -5}) {
      auto rejected = run(after(minutes), l.language);
      ASSERT_FALSE(rejected);
      EXPECT_EQ(rejected.error(), "SCHEDULER_CREATE_FAILED: after_minutes must be a positive integer" + l.rejected_tail);
    }
    json daily = after(5);
    daily["trigger_mode"] = "daily";
    EXPECT_EQ(run(daily, l.language).error(),
              "SCHEDULER_CREATE_FAILED: Unsupported trigger_mode: daily (expected after_minutes or "
              "at_local_datetime)" + l.rejected_tail);
    // From here the trigger is valid and the approval is given, so the failure comes from the
    // store.
    create_error = long_error;
    auto failed = run(after(5), l.language);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "SCHEDULER_CREATE_FAILED: " + long_error + l.failed_tail);
    // The shared message function must give the same text as the tool, since both are shown to
    // users for the same failure.
    EXPECT_EQ(scheduler_create_failed_message(l.language, long_error), failed.error());
  }
  EXPECT_TRUE(store.empty());
  const auto events = log_events();
  ASSERT_FALSE(events.empty());
  // The log gets the bare reason, without prefix or localised ending, cut to 120 characters: the
  // 11 of "disk full: " and 109 of the filler, then the marker. No task id is logged, as no task
  // was made.
  EXPECT_EQ(events.back(), (json{{"status", "failed"},
                                 {"trigger_mode", "after_minutes"},
                                 {"error_code", long_error.substr(0, 120) + "...[truncated]"}}));
  // The first event comes from the zero-minute call; its reason is short enough to be logged
  // whole.
  EXPECT_EQ(events.front()["error_code"], "after_minutes must be a positive integer");
  for (const std::string& line : log_lines()) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
}

TEST_F(SchedulerToolTest, ArgumentChecksComeFirstAndAnUnfilledSeamAnswersNotAvailable) {
  // The action is trimmed, as the padded one above shows, but its case must match, unlike that of
  // trigger_mode.
  json wrong_case = after(5);
  wrong_case["action"] = "Create_One_Time";
  json blank = after(5);
  blank["prompt"] = " \n\t ";
  json missing = after(5);
  missing.erase("prompt");
  // A fraction of a minute is refused, not rounded. Only the failure is checked, not its text.
  json fractional = after(5);
  fractional["after_minutes"] = 2.5;
  const struct {
    json args;
    std::string error;
  } rows[] = {
      {wrong_case, "Unsupported scheduler action. Use action=create_one_time"},
      {blank, "prompt is required"},
      {missing, "missing field `prompt`"},
  };
  // The first round has the services in place, the second has them emptied. The same errors in
  // both rounds show that the arguments are checked before the services are looked at.
  for (int filled = 1; filled >= 0; --filled) {
    if (!filled) set_scheduler_tool_services({});
    for (const auto& row : rows) {
      SCOPED_TRACE(row.args.dump());
      EXPECT_EQ(run(row.args).error(), row.error);
    }
    EXPECT_FALSE(run(fractional));
    // Arguments that are not a record are answered with the name of the expected structure.
    EXPECT_NE(run(json("create")).error().find("struct SchedulerToolArgs"), std::string::npos)
        << run(json("create")).error();
  }
  // The services are still empty after the loop, so a valid call gets past the argument checks and
  // stops here.
  EXPECT_EQ(run(after(5)).error(), "TOOL_NOT_AVAILABLE: scheduler is not available yet");
  EXPECT_TRUE(approvals.empty());
  EXPECT_TRUE(store.empty());
  // Argument errors and an unavailable scheduler leave no log event, whereas a refused trigger
  // time does.
  EXPECT_TRUE(log_events().empty());
}

}  // namespace
}  // namespace halvet
