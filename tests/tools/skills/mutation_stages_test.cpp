/*
 * Checks how the stages of writing a skill turn into progress items. A write stage opens or
 * advances the "writing" phase, and the first validation stage closes it; a validation that
 * already has a result completes at once, while a pending one stays open until the result arrives.
 * The link between calls is the tracker, whose `write_details` tell whether a write is open, so
 * the order of the reports decides which items appear. The fixture's emitter parses each payload
 * into a flat record for the tests to compare.
 */
#include "tools/skills/mutation_stages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/skills/mutation_progress.h"

namespace halvet {
namespace {

// One `chat:progress` item as the window receives it.
struct Update {
  std::string status;
  std::string phase;
  Json args;
  Json result;  // null when the item has none
  std::string tool_call_id;
};

// A tracker of a create attempt whose items are recorded.
class MutationStages : public ::testing::Test {
 protected:
  MutationStages() {
    tracker_.emit = [this](std::string_view event, std::string payload) {
      // The assertion returns from this lambda only: an event with another name fails the test and
      // is not recorded.
      ASSERT_EQ(event, "chat:progress");
      const Json body = Json::parse(payload);
      EXPECT_EQ(body.at("request_id"), "req-1");
      const Json& item = body.at("progress");
      updates_.push_back(Update{item.at("status"), item.at("args").at("phase"), item.at("args"),
                                item.contains("result") ? item.at("result") : Json(nullptr),
                                item.at("toolCallId")});
    };
    tracker_.request_id = "req-1";
    tracker_.tool_call_id = "c1";
    tracker_.action = "create";
    tracker_.source_mode = "scratch";
    tracker_.attempt_id = "c1";
    tracker_.skill = "report";
    tracker_.attempt_seq = 2;
  }
  // The total is fixed at 3 for every file, so tests that report fewer writes still show "of 3".
  // The path is passed as given, since trimming is part of what is tested.
  static SkillMutationStage writing(std::uint64_t index, std::string path) {
    SkillMutationStage stage;
    stage.kind = SkillMutationStageKind::writing;
    stage.index = index;
    stage.total = 3;
    stage.current_path = std::move(path);
    return stage;
  }
  // An empty optional stands for a validation that has started but has no result yet.
  static SkillMutationStage validating(std::optional<SkillMutationValidation> validation) {
    SkillMutationStage stage;
    stage.kind = SkillMutationStageKind::validating;
    stage.validation = std::move(validation);
    return stage;
  }
  // Reduces the items to status and phase, so a whole run can be compared at once, including items
  // that should not be there.
  std::vector<std::pair<std::string, std::string>> sequence() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : updates_) out.emplace_back(u.status, u.phase);
    return out;
  }

  MutationProgressContext tracker_;
  std::vector<Update> updates_;
};

using Seq = std::vector<std::pair<std::string, std::string>>;

// Three files give three "executing" items of one phase, not three phases. Only the validation
// stage ends the writing, so the five items come from four reports.
TEST_F(MutationStages, WritingOpensOnceAdvancesAndClosesWhenValidationPasses) {
  report_mutation_stage(tracker_, writing(1, "SKILL.md"));
  report_mutation_stage(tracker_, writing(2, "scripts/run.py"));
  report_mutation_stage(tracker_, writing(3, "references/notes.md"));
  // Still open after the third of three files: reaching the total does not close the write.
  ASSERT_TRUE(tracker_.write_details);
  report_mutation_stage(tracker_, validating(SkillMutationValidation{"SKILL.md parsed", true}));

  EXPECT_EQ(sequence(), (Seq{{"executing", "writing"},
                             {"executing", "writing"},
                             {"executing", "writing"},
                             {"completed", "writing"},
                             {"completed", "validating"}}));
  // The completion carries the third file's details and the written status.
  const Update& closed = updates_[3];
  EXPECT_EQ(closed.args.at("current_path"), "references/notes.md");
  EXPECT_EQ(closed.args.at("index"), 3);
  EXPECT_EQ(closed.args.at("total"), 3);
  EXPECT_EQ(closed.result, (Json{{"status", "written"}}));
  const Json validation = {{"message", "SKILL.md parsed"}, {"ok", true}};
  // The validation is sent twice, in the result and in the args.
  EXPECT_EQ(updates_[4].result, (Json{{"status", "validated"}, {"validation", validation}}));
  EXPECT_EQ(updates_[4].args.at("validation"), validation);
  EXPECT_FALSE(tracker_.write_details);
  EXPECT_FALSE(tracker_.current_phase);
  // Each item names the attempt's phase and carries the attempt's identity.
  EXPECT_EQ(updates_[0].tool_call_id, "c1::writing");
  EXPECT_EQ(updates_[0].args.at("attempt_id"), "c1");
  EXPECT_EQ(updates_[0].args.at("attempt_seq"), 2);
  EXPECT_EQ(updates_[0].args.at("source_mode"), "scratch");
  EXPECT_EQ(updates_[0].args.at("skill"), "report");
}

// With no write open there is nothing to close, so no "completed" item for "writing" is made up.
TEST_F(MutationStages, ValidationWithoutWritingReportsNoWritingPhase) {
  report_mutation_stage(tracker_, validating(SkillMutationValidation{"ok", true}));
  EXPECT_EQ(sequence(), (Seq{{"completed", "validating"}}));
}

TEST_F(MutationStages, PendingValidationClosesWritingOnceAndLaterCompletes) {
  report_mutation_stage(tracker_, writing(1, "SKILL.md"));
  // One report, two items: it completes the writing and then opens "validating".
  report_mutation_stage(tracker_, validating(std::nullopt));
  ASSERT_TRUE(tracker_.current_phase);
  EXPECT_EQ(*tracker_.current_phase, "validating");
  // The writing was already closed by the pending report, so it is not completed a second time. A
  // validation with `ok` false still ends as "completed"; the bad outcome is told only by the
  // result.
  report_mutation_stage(tracker_, validating(SkillMutationValidation{"frontmatter missing name", false}));
  EXPECT_EQ(sequence(), (Seq{{"executing", "writing"},
                             {"completed", "writing"},
                             {"executing", "validating"},
                             {"completed", "validating"}}));
  EXPECT_EQ(updates_[3].result.at("validation"), (Json{{"message", "frontmatter missing name"}, {"ok", false}}));
  EXPECT_FALSE(tracker_.current_phase);
}

TEST_F(MutationStages, PrepareWriteReportsThePlanAndLeavesWritingAlone) {
  report_mutation_stage(tracker_, writing(1, "SKILL.md"));
  // Copied before the next report, so the later comparison is against the state as it was and not
  // against the live object.
  const Json open = *tracker_.write_details;
  report_mutation_stage(tracker_, SkillMutationStage{});  // no paths, no total
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1].status, "completed");
  EXPECT_EQ(updates_[1].phase, "prepare_write");
  // The result always spells out the plan, with an empty array and a null total when nothing is
  // known, while the args leave the unknown keys out.
  EXPECT_EQ(updates_[1].result, (Json{{"planned_paths", Json::array()}, {"status", "ready"}, {"total", nullptr}}));
  for (const char* key : {"current_path", "index", "planned_paths", "total", "validation"})
    EXPECT_FALSE(updates_[1].args.contains(key)) << key;
  // Reporting a plan must not end the write in progress, or the later completion would lose its
  // file details.
  EXPECT_EQ(tracker_.write_details, open);

  SkillMutationStage planned;
  planned.planned_paths = {"SKILL.md", "scripts/run.py"};
  planned.total = 2;
  report_mutation_stage(tracker_, planned);
  const Json paths = Json::array({"SKILL.md", "scripts/run.py"});
  EXPECT_EQ(updates_[2].args.at("planned_paths"), paths);
  EXPECT_EQ(updates_[2].result, (Json{{"planned_paths", paths}, {"status", "ready"}, {"total", 2}}));
}

// The path is cleaned before it is stored as well as before it is sent, so a later completion item
// repeats the trimmed form.
TEST_F(MutationStages, CurrentPathIsTrimmedAndBlankOnesLeftOut) {
  report_mutation_stage(tracker_, writing(1, "   "));
  report_mutation_stage(tracker_, writing(2, "  scripts/run.py \t"));
  EXPECT_FALSE(updates_[0].args.contains("current_path"));
  EXPECT_EQ(updates_[1].args.at("current_path"), "scripts/run.py");
  EXPECT_EQ(tracker_.write_details->at("current_path"), "scripts/run.py");
}

TEST_F(MutationStages, WriteStageCallbackReportsOnItsTracker) {
  // The callback itself is const; what changes between its calls lives in the tracker it was
  // given. That is why the third report can close the write with the path of the second.
  const SkillWriteStageCallback report(tracker_);
  const SkillMutationStage first = writing(1, "SKILL.md");
  report(first);
  report(writing(2, "scripts/run.py"));
  report(validating(SkillMutationValidation{"ok", true}));
  EXPECT_EQ(sequence(), (Seq{{"executing", "writing"},
                             {"executing", "writing"},
                             {"completed", "writing"},
                             {"completed", "validating"}}));
  EXPECT_EQ(updates_[2].args.at("current_path"), "scripts/run.py");
}

TEST(SkillStageFailure, DetailIsTrimmedOrLeftOut) {
  struct Case {
    std::optional<std::string> detail;
    Json expected;
  };
  const Json base = {{"error_code", "SKILL_PACKAGE_INSTALL_BLOCKED"},
                     {"reason", "Resolve blocking package conflicts before install."},
                     {"status", "failed"}};
  Json with_detail = base;
  with_detail["detail"] = "name clash: report";
  const std::vector<Case> cases = {
      {std::nullopt, base},
      {std::string(" \n\t "), base},
      {std::string("  name clash: report \n"), with_detail},
  };
  for (const auto& c : cases) {
    const Json got = skill_stage_failure_json("SKILL_PACKAGE_INSTALL_BLOCKED",
                                              "Resolve blocking package conflicts before install.", c.detail);
    EXPECT_EQ(got, c.expected) << c.detail.value_or("<none>");
  }
}

}  // namespace
}  // namespace halvet
