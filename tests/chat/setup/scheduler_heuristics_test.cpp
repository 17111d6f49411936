// The scheduler router's local decisions: copy language, planning thresholds, explicit
// wording with its question guard, and the start time shown for a confirmation.
#include "chat/setup/scheduler_heuristics.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

// Builds a fake whose resolve_trigger ignores the minutes and the local datetime and yields one
// fixed instant, while build_request copies its arguments into the request. language_seen may be
// null; when set, it is captured as a pointer, so the string has to outlive the builder.
OneTimeTaskBuilder recording_builder(std::string* language_seen) {
  OneTimeTaskBuilder builder;
  builder.resolve_trigger = [](std::optional<std::string_view> mode, std::optional<std::uint64_t>,
                               std::optional<std::string_view>) -> Result<SystemTime> {
    // An unset mode fails here too, since an empty optional differs from the literal. The message
    // says x whatever the mode was, and DecisionsThatDoNotPlan compares it word for word.
    if (mode != "after_minutes") return fail("Unsupported trigger_mode: x. (expected after_minutes or at_local_datetime)");
    return from_epoch_ms(1'800'000'000'000);
  };
  builder.build_request = [language_seen](std::string_view prompt, std::optional<std::string_view>, SystemTime at,
                                          std::string_view language,
                                          std::string_view created_via) -> Result<OneTimeTaskRequest> {
    if (language_seen) *language_seen = std::string(language);
    OneTimeTaskRequest request;
    request.name = "Scheduler - x";
    request.prompt = std::string(prompt);
    request.one_time_at = rfc3339_utc(at);
    request.created_via = std::string(created_via);
    return request;
  };
  return builder;
}

// The blanks around the prompt are deliberate: the create plan must carry "check the build"
// without them. Tests start from this decision and change one field at a time.
SchedulerIntentDecision create_decision(double confidence) {
  SchedulerIntentDecision d;
  d.kind = "create_one_time";
  d.confidence = confidence;
  d.prompt = "  check the build  ";
  d.trigger_mode = "after_minutes";
  d.after_minutes = 5;
  return d;
}

// The order must follow the alternatives of ScheduleRouterPlan, because kind_of casts the
// variant's index: 0 is none, 1 confirm, 2 create, 3 invalid. Reordering the variant would shift
// every expectation without a compile error.
enum class PlanKind { none, confirm, create, invalid };

PlanKind kind_of(const ScheduleRouterPlan& plan) { return static_cast<PlanKind>(plan.index()); }

// Confidence sets the ceiling and the wording can lower it. Below 0.75 nothing is planned, from
// 0.75 the user is asked, and from 0.9 a task is created if the text is explicit; at 0.95 the text
// without a time still ends in confirm.
TEST(SchedulerPlan, ThresholdsAndExplicitWording) {
  const std::string explicit_text = "remind me in 5 minutes to check the build";
  const std::string vague_text = "remind me to check the build";
  struct Case {
    double confidence;
    std::string_view text;
    PlanKind expected;
  };
  const Case cases[] = {
      {0.74, explicit_text, PlanKind::none},    {0.75, explicit_text, PlanKind::confirm},
      {0.89, explicit_text, PlanKind::confirm}, {0.9, explicit_text, PlanKind::create},
      {0.95, explicit_text, PlanKind::create},  {0.95, vague_text, PlanKind::confirm},
  };
  const OneTimeTaskBuilder builder = recording_builder(nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(kind_of(plan_one_time_task_from_router(create_decision(c.confidence), "en", c.text, builder)), c.expected)
        << c.confidence << " " << c.text;
  }
  const auto created = plan_one_time_task_from_router(create_decision(0.95), "en", explicit_text, builder);
  // std::get throws if the plan holds another alternative, so a wrong kind fails here rather than
  // in the checks below.
  const auto& request = std::get<SchedulePlanCreate>(created).request;
  EXPECT_EQ(request.prompt, "check the build");
  EXPECT_EQ(request.created_via, "chat_router");
}

// A decision that also wants an immediate run, has another kind, a blank prompt or no trigger mode
// gives no plan, even at 0.95.
TEST(SchedulerPlan, DecisionsThatDoNotPlan) {
  const OneTimeTaskBuilder builder = recording_builder(nullptr);
  auto immediate = create_decision(0.95);
  immediate.run_immediately_also = true;
  auto other_kind = create_decision(0.95);
  other_kind.kind = "needs_clarification";
  auto blank_prompt = create_decision(0.95);
  blank_prompt.prompt = "  ";
  auto no_mode = create_decision(0.95);
  no_mode.trigger_mode.reset();
  for (const auto& d : {immediate, other_kind, blank_prompt, no_mode}) {
    EXPECT_EQ(kind_of(plan_one_time_task_from_router(d, "en", "remind me in 5 minutes", builder)), PlanKind::none);
  }
  // A missing mode means no plan, but a mode that the builder rejects means an invalid plan that
  // carries the builder's message unchanged.
  auto bad_mode = create_decision(0.95);
  bad_mode.trigger_mode = "x";
  const auto invalid = plan_one_time_task_from_router(bad_mode, "en", "remind me in 5 minutes", builder);
  ASSERT_EQ(kind_of(invalid), PlanKind::invalid);
  EXPECT_EQ(std::get<SchedulePlanInvalid>(invalid).message,
            "Unsupported trigger_mode: x. (expected after_minutes or at_local_datetime)");
}

// The text "x" at 0.8 leads to a confirmation at most, yet the language is recorded, so the
// builder already runs before the user is asked. The code "cn" reaches it as "zh".
TEST(SchedulerPlan, BuilderReceivesTheCopyLanguage) {
  std::string seen;
  const OneTimeTaskBuilder builder = recording_builder(&seen);
  plan_one_time_task_from_router(create_decision(0.8), scheduler_reply_language("cn", "en"), "x", builder);
  EXPECT_EQ(seen, "zh");
}

TEST(ExplicitScheduleRequest, RequestAndTimeWordsWithoutAQuestion) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // A request word and a time word are both needed, and question or failure wording overrides
  // them: "the reminder failed at 9:00" has both and is still refused. The Chinese and Japanese
  // rows hold the same rules for those languages.
  const Case cases[] = {
      {"remind me at 9:30 to call Bo", true},
      {"Schedule a report tomorrow", true},
      {"remind me to call Bo", false},                   // no time word
      {"at 9:30 call Bo", false},                        // no request word
      {"run the tests in 10 minutes", true},
      {"rerunning it in an hour", false},  // "run" guards, but "run " is absent
      {"the scheduled job did not run at 9:00, why?", false},
      {"why did the schedule not run at 9", false},
      {"How do I schedule a task at 9", false},
      {"the reminder failed at 9:00", false},
      {"明天早上8点提醒我开会", true},
      {"为什么定时任务没执行 9:00", false},
      {"明日の9時にリマインドして", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_explicit_schedule_request(c.text), c.expected) << c.text;
}

TEST(SchedulerReplyLanguage, CodesAndFallback) {
  struct Case {
    std::string_view ui;
    std::string_view fallback;
    std::string_view expected;
  };
  // "cn" and "ZH" map to "zh", but "zh-CN" is not a known code and yields the fallback. The
  // fallback is trimmed and not checked against the known codes, so " de " gives "de"; a blank one
  // gives "en".
  const Case cases[] = {{"cn", "en", "zh"}, {"ZH", "en", "zh"}, {"zh-CN", "ja", "ja"}, {"zh-CN", " ", "en"},
                        {"ja", "en", "ja"}, {" en ", "zh", "en"}, {"fr", " de ", "de"}};
  for (const Case& c : cases) EXPECT_EQ(scheduler_reply_language(c.ui, c.fallback), c.expected) << c.ui;
}

TEST(OneTimeAtLocal, LocalMinuteOrFallback) {
  // POSIX zone strings count westward, so CET-1 lies one hour east of UTC and 08:30Z is shown as
  // 09:30.
  ScopedTimeZone tz("CET-1");
  OneTimeTaskRequest request;
  request.one_time_at = "2025-03-04T08:30:00Z";
  EXPECT_EQ(format_one_time_at_local(request, "soon"), "2025-03-04 09:30");
  // Unreadable and absent times take the same path: the caller's fallback text comes back as it
  // is.
  request.one_time_at = "not a time";
  EXPECT_EQ(format_one_time_at_local(request, "soon"), "soon");
  request.one_time_at.reset();
  EXPECT_EQ(format_one_time_at_local(request, "soon"), "soon");
}

}  // namespace
}  // namespace halvet
