// The session mission's creation from the first user text and the router decisions applied
// to it, as tables over one mission.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "chat/mission/mission_calls.h"
#include "chat/mission/session_mission.h"
#include "infra/time.h"

namespace halvet {
namespace {

// Checks how a session mission is created and how it changes. The first tests build a mission from
// a message list under a faked clock; the later ones start from one prepared mission, apply a
// router decision with a given time, and compare the outcome and the mission afterwards. This
// fixed time lies far from the prepared timestamps of 10 and 20, so it is visible whether an
// update was stamped. Outcomes that leave the mission alone are checked against an untouched copy,
// so a stray change to a compared field fails the test.
constexpr std::int64_t kNow = 1'700'000'000'000;

LlmMessage parts_message(std::string role, std::vector<LlmContentPart> parts) {
  LlmMessage message;
  message.role = std::move(role);
  message.parts = std::move(parts);
  return message;
}

TEST(MissionFromFirstUserMessage, TakesTheFirstUsableUserText) {
  // Creation takes its time from the clock and not from an argument, so the clock must be faked
  // before the call for the timestamps to be exact.
  const ScopedFakeClock clock(from_epoch_ms(kNow));
  // Four messages must be passed over before the fifth wins: two with other roles, a user message
  // whose only text part is blank, and one whose role is spelled with a capital U.
  const std::vector<LlmMessage> messages{
      make_text_message("system", "be brief"),
      make_text_message("assistant", "hello"),
      parts_message("user", {LlmContentPart{LlmReasoningPart{"an image stands here"}},
                             LlmContentPart{LlmTextPart{"  \n ", ""}}}),
      make_text_message("User", "wrong role"),
      make_text_message("user", "  Map the   anode patents  "),
      make_text_message("user", "later"),
  };
  const auto mission = mission_from_first_user_message(messages);
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->objective_raw, "Map the anode patents");
  EXPECT_TRUE(mission->constraints.empty());
  EXPECT_EQ(mission->progress, default_mission_progress());
  EXPECT_EQ(mission->progress_revision, 0u);
  EXPECT_EQ(mission->progress_update_seq, 0u);
  EXPECT_EQ(mission->source, MissionSource::first_user);
  EXPECT_EQ(mission->revision, 1u);
  EXPECT_EQ(mission->created_at_ms, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(mission->updated_at_ms, static_cast<std::uint64_t>(kNow));

  // The objective is cut at 12000 characters, so 12500 letters lose the last 500 and gain three
  // dots.
  const std::vector<LlmMessage> long_first{make_text_message("user", std::string(12500, 'x'))};
  EXPECT_EQ(mission_from_first_user_message(long_first)->objective_raw, std::string(12000, 'x') + "...");

  // A blank user text does not fall back to the assistant's text; without usable user text there
  // is no mission.
  const std::vector<LlmMessage> blank{make_text_message("user", " "), make_text_message("assistant", "text")};
  EXPECT_FALSE(mission_from_first_user_message(blank));
  EXPECT_FALSE(mission_from_first_user_message({}));
}

TEST(MissionFromFirstUserMessage, AClockBeforeTheEpochGivesZero) {
  // Timestamps are unsigned, so a negative clock reading has to be clamped; a plain cast of -5000
  // would wrap to an enormous value.
  const ScopedFakeClock clock(from_epoch_ms(-5000));
  const std::vector<LlmMessage> messages{make_text_message("user", "x")};
  EXPECT_EQ(mission_from_first_user_message(messages)->created_at_ms, 0u);
}

// Sets distinctive values, such as revision 2, progress revision 4 and update sequence 9, so that
// a field wrongly kept or wrongly reset shows in a comparison. Each call returns a fresh mission,
// which lets tests use it as the untouched copy too.
SessionMission routed_mission() {
  SessionMission mission;
  mission.objective_raw = "Write the report";
  mission.constraints = {"Use English"};
  mission.progress.status = "in_progress";
  mission.progress.mission_revision = 2;
  mission.progress_revision = 4;
  mission.progress_update_seq = 9;
  mission.revision = 2;
  mission.created_at_ms = 10;
  mission.updated_at_ms = 20;
  return mission;
}

// Without the last two arguments the decision carries no objective candidate and no constraints.
MissionRouterDecision decision(MissionRelation relation, double confidence, std::string quote,
                               std::optional<std::string> candidate = std::nullopt,
                               std::vector<std::string> delta = {}) {
  MissionRouterDecision d;
  d.relation = relation;
  d.confidence = confidence;
  d.evidence_quote = std::move(quote);
  d.objective_candidate = std::move(candidate);
  d.constraints_delta = std::move(delta);
  return d;
}

TEST(ApplyMissionRoute, ExplicitSwitchChecks) {
  using R = MissionRelation;
  struct Case {
    const char* name;
    std::string message;
    MissionRouterDecision decision;
    MissionOutcome outcome;
    std::string objective;  // after the route
  };
  const std::string kept = "Write the report";
  // The table separates the conditions for a switch. Confidence 0.84 is too low where 0.9 passes,
  // and the quote must occur in the message once blanks are tidied. Then a switch keyword or a
  // candidate found in the message is needed: a found candidate becomes the objective, and with a
  // keyword alone the cleaned message does. "Please draft the claims" has no keyword and its
  // candidate appears nowhere, so the old mission stays. An ambiguous switch asks for confirmation
  // even at confidence 1.
  const Case cases[] = {
      {"confidence 0.84", "Instead, draft the patent claims", decision(R::explicit_switch, 0.84, "draft the patent"),
       MissionOutcome::kept, kept},
      {"quote not in the message", "Instead, draft the claims", decision(R::explicit_switch, 0.9, "draft claims"),
       MissionOutcome::kept, kept},
      {"blank quote", "Instead, draft the claims", decision(R::explicit_switch, 0.9, "  "), MissionOutcome::kept, kept},
      {"keyword Instead, no candidate", "  Instead,   draft the claims ",
       decision(R::explicit_switch, 0.9, " draft the claims "), MissionOutcome::reset, "Instead, draft the claims"},
      {"candidate nowhere, no keyword", "Please draft the claims",
       decision(R::explicit_switch, 0.9, "draft the claims", "Summarise prior art"), MissionOutcome::kept, kept},
      {"candidate and quote in the message", "Please draft the claims now",
       decision(R::explicit_switch, 0.9, "the claims", "draft the claims"), MissionOutcome::reset, "draft the claims"},
      {"keyword 改成", "把报告改成英文", decision(R::explicit_switch, 0.9, "报告改成英文"), MissionOutcome::reset,
       "把报告改成英文"},
      {"ambiguous at confidence 1", "Instead do X", decision(R::ambiguous_switch, 1, "do X", "do X"),
       MissionOutcome::needs_confirmation, kept},
      {"continue", "Instead do X", decision(R::continue_mission, 1, "do X", "do X"), MissionOutcome::kept, kept},
      {"side task", "Instead do X", decision(R::side_task, 1, "do X", "do X"), MissionOutcome::kept, kept},
  };
  for (const Case& c : cases) {
    // Every case gets its own mission, since a reset would otherwise leak into the next case.
    SessionMission mission = routed_mission();
    EXPECT_EQ(apply_mission_route(mission, c.message, c.decision, kNow), c.outcome) << c.name;
    EXPECT_EQ(mission.objective_raw, c.objective) << c.name;
    if (c.outcome != MissionOutcome::reset) {
      EXPECT_EQ(mission, routed_mission()) << c.name;
    }
  }
}

TEST(ApplyMissionRoute, ASwitchResetsTheMission) {
  SessionMission mission = routed_mission();
  const auto d = decision(MissionRelation::explicit_switch, 0.95, "new task", std::nullopt, {" Cite sources ", "a", "a"});
  EXPECT_EQ(apply_mission_route(mission, "new task: port the parser", d, kNow), MissionOutcome::reset);
  EXPECT_EQ(mission.objective_raw, "new task: port the parser");
  // The delta replaces the old list instead of extending it: "Use English" is gone, and the three
  // entries become two after trimming and dropping the repeated "a".
  EXPECT_EQ(mission.constraints, (std::vector<std::string>{"Cite sources", "a"}));
  EXPECT_EQ(mission.source, MissionSource::user_reset);
  EXPECT_EQ(mission.revision, 3u);
  // The creation time stays at 10 across the switch, while the update time moves.
  EXPECT_EQ(mission.created_at_ms, 10u);
  EXPECT_EQ(mission.updated_at_ms, static_cast<std::uint64_t>(kNow));
  // Progress starts over but is tied to the new mission, so both revisions read 3 after the step
  // up from 2.
  MissionProgress reset = default_mission_progress();
  reset.mission_revision = 3;
  reset.updated_at_ms = kNow;
  EXPECT_EQ(mission.progress, reset);
  EXPECT_EQ(mission.progress_revision, 0u);
  EXPECT_EQ(mission.progress_update_seq, 0u);

  // An empty delta empties the list; the revision saturates.
  mission.revision = std::numeric_limits<std::uint32_t>::max();
  // At the largest 32-bit value one more step would wrap to 0 and make the newest mission look
  // like the oldest. The revision stays at the maximum instead, and progress carries the same
  // number.
  EXPECT_EQ(apply_mission_route(mission, "switch task", decision(MissionRelation::explicit_switch, 1, "switch"), kNow),
            MissionOutcome::reset);
  EXPECT_TRUE(mission.constraints.empty());
  EXPECT_EQ(mission.revision, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(mission.progress.mission_revision, std::numeric_limits<std::uint32_t>::max());
}

TEST(ApplyMissionRoute, RefineOnlyAddsConstraints) {
  using R = MissionRelation;
  SessionMission mission = routed_mission();
  // Refining needs neither confidence nor a quote. Both entries repeat a stored constraint once
  // trimmed, so nothing changes and the outcome is kept, not refined.
  const auto repeat = decision(R::refine, 0.2, "", std::nullopt, {"  Use English  ", "Use English"});
  EXPECT_EQ(apply_mission_route(mission, "in English", repeat, kNow), MissionOutcome::kept);
  EXPECT_EQ(mission, routed_mission());  // updated_at_ms did not move

  // One new entry beside a repeat is enough for a refinement. It goes behind the existing
  // constraint, and the objective candidate has no effect on this relation.
  const auto added = decision(R::refine, 0, "", "ignored objective", {"Only EP patents", "Use English"});
  EXPECT_EQ(apply_mission_route(mission, "only EP", added, kNow), MissionOutcome::refined);
  EXPECT_EQ(mission.constraints, (std::vector<std::string>{"Use English", "Only EP patents"}));
  EXPECT_EQ(mission.updated_at_ms, static_cast<std::uint64_t>(kNow));
  SessionMission expected = routed_mission();
  expected.constraints = mission.constraints;
  expected.updated_at_ms = kNow;
  EXPECT_EQ(mission, expected);  // objective, revision and progress untouched

  // Twelve constraints fill the list, so a thirteenth rule is refused and the mission, its update
  // time included, stays as it was.
  SessionMission full = routed_mission();
  full.constraints.clear();
  for (int i = 0; i < 12; ++i) full.constraints.push_back("rule " + std::to_string(i));
  const SessionMission before = full;
  EXPECT_EQ(apply_mission_route(full, "more", decision(R::refine, 1, "", std::nullopt, {"rule 12"}), kNow),
            MissionOutcome::kept);
  EXPECT_EQ(full, before);
}

TEST(ApplyMissionRoute, OutcomeNames) {
  EXPECT_EQ(mission_outcome_name(MissionOutcome::kept), "kept");
  EXPECT_EQ(mission_outcome_name(MissionOutcome::refined), "refined");
  EXPECT_EQ(mission_outcome_name(MissionOutcome::reset), "reset");
  EXPECT_EQ(mission_outcome_name(MissionOutcome::needs_confirmation), "needs_confirmation");
}

}  // namespace
}  // namespace halvet
