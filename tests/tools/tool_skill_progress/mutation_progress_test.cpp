#include "tools/tool_skill_progress/mutation_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvet {
namespace {

class MutationProgress : public ::testing::Test {
 protected:
  MutationProgress() {
    tracker_.emit = [this](std::string_view, std::string payload) {
      items_.push_back(Json::parse(payload).at("progress"));
    };
    tracker_.request_id = "req-9";
    tracker_.tool_call_id = "c7";
    tracker_.action = "install";
    tracker_.source_mode = "package";
    tracker_.attempt_id = "c7";
    tracker_.target = "report";
    tracker_.step = 4;
    tracker_.attempt_seq = 3;
  }
  SkillMutationTracker tracker_;
  std::vector<Json> items_;
};

TEST_F(MutationProgress, ItemCarriesTheAttemptAndOverridesGivenIdentity) {
  emit_skill_mutation_progress(tracker_, "executing", "installing",
                               Json{{"attempt_id", "other"}, {"source_mode", "scratch"}, {"files", 12}});
  ASSERT_EQ(items_.size(), 1u);
  const Json& item = items_[0];
  EXPECT_EQ(item.at("type"), "tool");
  EXPECT_EQ(item.at("toolName"), "skills");
  EXPECT_EQ(item.at("status"), "executing");
  EXPECT_EQ(item.at("toolCallId"), "c7::installing");
  EXPECT_EQ(item.at("step"), 4);
  EXPECT_FALSE(item.contains("result"));
  const Json& args = item.at("args");
  EXPECT_EQ(args.at("action"), "install");
  EXPECT_EQ(args.at("phase"), "installing");
  EXPECT_EQ(args.at("phase_family"), "package");  // an install is shown as a package operation
  EXPECT_EQ(args.at("attempt_id"), "c7");
  EXPECT_EQ(args.at("attempt_seq"), 3);
  EXPECT_EQ(args.at("source_mode"), "package");
  EXPECT_EQ(args.at("files"), 12);
  EXPECT_FALSE(args.contains("mutation_key"));
  EXPECT_FALSE(args.contains("draft_ref"));
  ASSERT_TRUE(tracker_.current_executing_phase);
  EXPECT_EQ(tracker_.current_executing_phase->first, "installing");
  EXPECT_EQ(tracker_.current_executing_phase->second.at("attempt_id"), "c7");
  EXPECT_EQ(tracker_.current_executing_phase->second.at("files"), 12);
}

TEST_F(MutationProgress, MutationKeyAndDraftTravelWhenSet) {
  tracker_.action = "update";
  tracker_.source_mode = "user_skill";
  tracker_.mutation_key = "update:report:1";
  tracker_.draft_ref = "drafts/c7";
  emit_skill_mutation_progress(tracker_, "executing", "awaiting_approval");
  const Json& args = items_.at(0).at("args");
  EXPECT_EQ(args.at("mutation_key"), "update:report:1");
  EXPECT_EQ(args.at("draft_ref"), "drafts/c7");
  EXPECT_EQ(args.at("phase_family"), "mutation");
}

TEST_F(MutationProgress, EndingAPhaseClearsOnlyThatPhase) {
  struct Case {
    const char* open;
    const char* status;
    const char* phase;
    bool open_kept;
    bool writing_kept;
  };
  const std::vector<Case> cases = {
      {"installing", "completed", "installing", false, true},
      {"installing", "failed", "installing", false, true},
      {"installing", "completed", "validating", true, true},
      {"writing", "completed", "writing", false, false},
      {"validating", "failed", "writing", true, false},
      {"installing", "queued", "installing", true, true},
  };
  for (const auto& c : cases) {
    tracker_.open_writing_details = Json{{"index", 1}};
    emit_skill_mutation_progress(tracker_, "executing", c.open);
    emit_skill_mutation_progress(tracker_, c.status, c.phase, std::nullopt, Json{{"status", "x"}});
    EXPECT_EQ(tracker_.current_executing_phase.has_value(), c.open_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(tracker_.open_writing_details.has_value(), c.writing_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(items_.back().at("result"), (Json{{"status", "x"}}));
  }
}

TEST(SkillMutationFailure, BuildsTheFailureRecord) {
  EXPECT_EQ(skill_mutation_failure("SKILL_INSTALL_FAILED", "Install failed.", "  disk full \n"),
            (Json{{"detail", "disk full"},
                  {"error_code", "SKILL_INSTALL_FAILED"},
                  {"reason", "Install failed."},
                  {"status", "failed"}}));
  EXPECT_EQ(skill_mutation_failure("E", "r", "   "), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
  EXPECT_EQ(skill_mutation_failure("E", "r"), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
}

}  // namespace
}  // namespace halvet
