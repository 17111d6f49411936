// The mission recap of a step and the history token estimate.
#include <gtest/gtest.h>

#include <string>

#include "chat/transcript/history_estimate.h"
#include "chat/transcript/mission_recap.h"

namespace halvet {
namespace {

// The dots come on top of the limit: 1500 characters are trimmed and cut to 1200, giving 1203 with
// the dots. Constraints are cut at 240 and the intent at 600, and a blank constraint is dropped.
TEST(MissionRecap, DefaultProgressAndCuts) {
  SessionMission mission;
  mission.objective_raw = "  " + std::string(1500, 'o') + " ";
  mission.constraints = {"   ", std::string(250, 'c'), " short "};
  mission.revision = 3;
  mission.progress_revision = 2;
  mission.source = MissionSource::user_pinned;
  const MissionRecap recap = format_mission_progress_recap(mission, std::string(700, 'u'));
  EXPECT_EQ(recap.objective, std::string(1200, 'o') + "...");
  EXPECT_EQ(recap.constraints, (std::vector<std::string>{std::string(240, 'c') + "...", "short"}));
  EXPECT_EQ(recap.progress, "status=not_started");
  EXPECT_EQ(recap.latest_intent, std::string(600, 'u') + "...");
  EXPECT_EQ(recap.revision, 3u);
  EXPECT_EQ(recap.progress_revision, 2u);
  EXPECT_EQ(mission_source_name(recap.source), "user_pinned");
}

TEST(MissionRecap, ProgressParts) {
  SessionMission mission;
  mission.progress.status = " working ";
  mission.progress.current_focus = std::string(300, 'f');
  // The first three items are taken before blanks are looked at, so the blank one uses up a place
  // and shows as an empty entry, while d and e fall away. The status keeps its blanks, unlike the
  // pending item and the next action.
  mission.progress.completed_items = {"a", "  ", "c", "d", "e"};
  mission.progress.pending_items = {" p "};
  mission.progress.next_action = " go ";
  EXPECT_EQ(format_mission_progress_recap(mission, "").progress,
            "status= working ; focus=" + std::string(240, 'f') + "...; completed=a |  | c; pending=p; next=go");
  // A blank focus and empty lists lose their label as well, leaving only the status.
  mission.progress.current_focus = "   ";
  mission.progress.completed_items.clear();
  mission.progress.pending_items.clear();
  mission.progress.next_action.clear();
  EXPECT_EQ(format_mission_progress_recap(mission, "").progress, "status= working ");
}

TEST(HistoryEstimate, Figures) {
  // One token remains even with nothing to count. Eight characters add two to it, but a tool list
  // replaces it, so the tools below cost 13 and not 14.
  EXPECT_EQ(estimate_history_item_tokens("", {}, {}), 1u);
  EXPECT_EQ(estimate_history_item_tokens("abcdefgh", {}, {}), 3u);
  // One message of 4 ASCII characters: 8 + 1.
  EXPECT_EQ(estimate_history_item_tokens("", {make_text_message("user", "abcd")}, {}), 10u);
  // [{"name":"t","description":"d","input_schema":{}}] is 50 ASCII characters: 13 tokens.
  EXPECT_EQ(estimate_history_item_tokens("", {}, {ToolDefinition{"t", "d", Json::object()}}), 13u);
}

}  // namespace
}  // namespace halvet
