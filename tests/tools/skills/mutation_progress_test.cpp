/*
 * Checks how progress of a skill change reaches the chat window and how the tracker remembers what
 * is open. Each emit call sends one `chat:progress` item and also updates the tracker: "executing"
 * opens a phase, while "completed" or "failed" closes it only if it is the open one. The failure
 * tests depend on that state, because the phase and error code reported for a failed step are
 * chosen from whatever the earlier calls left open. The approval tests put a fake gate in front of
 * the same tracker and look at both the items sent and the phase seen during the wait.
 */
#include "tools/skills/mutation_progress.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/text.h"
#include "infra/time.h"
#include "runtime/session/turn_state_records.h"
#include "support/recording_emitter.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/mutation_stages.h"

namespace halvet {
namespace {

class MutationProgress : public ::testing::Test {
 protected:
  // Tool call id and attempt id share the value "c7", so the tests that tell them apart look at
  // the key or suffix around it. `mutation_key` and `draft_ref` stay unset here, which the first
  // test relies on when it expects both to be absent from the args.
  MutationProgress() {
    tracker_.emit = sink_.emitter();
    tracker_.request_id = "req-9";
    tracker_.tool_call_id = "c7";
    tracker_.action = "install";
    tracker_.source_mode = "package";
    tracker_.attempt_id = "c7";
    tracker_.skill = "report";
    tracker_.step = 4;
    tracker_.attempt_seq = 3;
  }
  // The progress items sent so far, in order.
  std::vector<Json> items() const {
    // Rebuilt from the sink on each call, so take it again after a new emit. `at` throws when an
    // event has no "progress" member, which fails the test that asked.
    std::vector<Json> out;
    for (const auto& event : sink_.events) out.push_back(event.json().at("progress"));
    return out;
  }
  // Holds the clock still for the whole test, so the item's timestamp can be compared exactly. The
  // expected number is the same one given here, meaning that items carry the time as milliseconds
  // since the epoch.
  ScopedFakeClock clock_{SystemTime{std::chrono::milliseconds{1797505095123}}};
  testing::RecordingEmitter sink_;
  MutationProgressContext tracker_;
};

TEST_F(MutationProgress, ItemCarriesTheAttemptAndOverridesGivenIdentity) {
  // The given details deliberately clash with the tracker on two keys. The tracker wins for
  // `attempt_id` ("other" becomes "c7") and `source_mode` ("scratch" becomes "package"), while the
  // unrelated `files` passes through untouched.
  emit_skill_mutation_progress(tracker_, "executing", "installing",
                               Json{{"attempt_id", "other"}, {"source_mode", "scratch"}, {"files", 12}});
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].name, "chat:progress");
  const Json item = items()[0];
  EXPECT_EQ(item.at("timestamp"), 1797505095123u);
  EXPECT_EQ(item.at("type"), "tool");
  EXPECT_EQ(item.at("toolName"), "skills");
  EXPECT_EQ(item.at("status"), "executing");
  // The id is the tool call id joined to the phase, so the phases of one call get separate ids.
  EXPECT_EQ(item.at("toolCallId"), "c7::installing");
  EXPECT_EQ(item.at("step"), 4);
  // No result was passed, so the key is left out and not sent as null.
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
  EXPECT_EQ(tracker_.current_phase, "installing");
  // The whole object is compared to show what is remembered for the open phase: the caller's
  // fields after the overrides, plus the attempt's identity. Action, phase and phase family go
  // into the item's args but are not stored here.
  EXPECT_EQ(tracker_.current_phase_details,
            (Json{{"attempt_id", "c7"}, {"attempt_seq", 3}, {"files", 12}, {"source_mode", "package"}}));
}

TEST_F(MutationProgress, GivenAttemptSeqIsKeptAndTheItemStillCarriesTheContextsNumber) {
  // Unlike `attempt_id` and `source_mode`, an `attempt_seq` in the details beats the tracker's
  // own: 9 is sent and stored although the tracker holds 3.
  emit_skill_mutation_progress(tracker_, "executing", "installing", Json{{"attempt_seq", 9}});
  EXPECT_EQ(tracker_.current_phase_details.at("attempt_seq"), 9);
  emit_skill_mutation_progress(tracker_, "completed", "installing", Json::array({1}));  // not an object: empty
  const std::vector<Json> sent = items();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("args").at("attempt_seq"), 9);
  EXPECT_EQ(tracker_.current_phase_details, Json::object());
  // Back to the tracker's 3: the 9 stored by the first call is not carried into an item whose own
  // details lack the number.
  EXPECT_EQ(sent[1].at("args").at("attempt_seq"), 3);
  EXPECT_EQ(sent[1].at("args").at("attempt_id"), "c7");
}

TEST_F(MutationProgress, ExecutingAnotherPhaseReplacesTheOpenOne) {
  // The details are replaced as a whole when the next phase opens, not merged, so "a" must be gone
  // once "installing" is open.
  emit_skill_mutation_progress(tracker_, "executing", "prepare_install", Json{{"a", 1}});
  emit_skill_mutation_progress(tracker_, "executing", "installing", Json{{"b", 2}});
  EXPECT_EQ(tracker_.current_phase, "installing");
  EXPECT_FALSE(tracker_.current_phase_details.contains("a"));
  EXPECT_EQ(tracker_.current_phase_details.at("b"), 2);
  // Completing a phase that is no longer the open one still sends an item but must leave the open
  // phase and its details alone. Otherwise a late completion would wipe the state that a failure
  // report needs.
  emit_skill_mutation_progress(tracker_, "completed", "prepare_install");
  EXPECT_EQ(tracker_.current_phase, "installing");
  EXPECT_EQ(tracker_.current_phase_details.at("b"), 2);
}

TEST_F(MutationProgress, AnEmitterThatThrowsIsIgnored) {
  // Progress is a side channel: a throwing emitter must not stop the skill change itself. The
  // tracker still moves to the new phase, so a later failure is classified correctly even when no
  // item got out.
  tracker_.emit = [](std::string_view, std::string) { throw std::runtime_error("window gone"); };
  EXPECT_NO_THROW(emit_skill_mutation_progress(tracker_, "executing", "installing"));
  EXPECT_EQ(tracker_.current_phase, "installing");
}

TEST_F(MutationProgress, MutationKeyAndDraftTravelWhenSet) {
  // The other family: an "update" is shown as "mutation", where the "install" of the first test
  // gives "package".
  tracker_.action = "update";
  tracker_.source_mode = "user_skill";
  tracker_.mutation_key = "update:report:1";
  tracker_.draft_ref = "drafts/c7";
  emit_skill_mutation_progress(tracker_, "executing", "awaiting_approval");
  const Json args = items().at(0).at("args");
  EXPECT_EQ(args.at("mutation_key"), "update:report:1");
  EXPECT_EQ(args.at("draft_ref"), "drafts/c7");
  EXPECT_EQ(args.at("phase_family"), "mutation");
}

TEST_F(MutationProgress, EndingAPhaseClearsOnlyThatPhase) {
  struct Case {
    const char* open;
    const char* status;
    const char* phase;
    // Two separate pieces of state are checked: `open_kept` is for the current phase and
    // `writing_kept` for the details of the open write.
    bool open_kept;
    bool writing_kept;
  };
  // The two pieces clear independently. In the fifth case "validating" is open and "writing"
  // fails: the open phase stays because the names differ, yet the write details go because the
  // ended phase is "writing". The last case shows that a status other than "completed" or "failed"
  // ends nothing, even when the phase matches.
  const std::vector<Case> cases = {
      {"installing", "completed", "installing", false, true},
      {"installing", "failed", "installing", false, true},
      {"installing", "completed", "validating", true, true},
      {"writing", "completed", "writing", false, false},
      {"validating", "failed", "writing", true, false},
      {"installing", "queued", "installing", true, true},
  };
  for (const auto& c : cases) {
    // The tracker is shared by all cases, so the write details are set again for each one, and the
    // "executing" emit below replaces any phase the previous case left open.
    tracker_.write_details = Json{{"index", 1}};
    emit_skill_mutation_progress(tracker_, "executing", c.open);
    emit_skill_mutation_progress(tracker_, c.status, c.phase, std::nullopt, Json{{"status", "x"}});
    EXPECT_EQ(tracker_.current_phase.has_value(), c.open_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(tracker_.write_details.has_value(), c.writing_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(items().back().at("result"), (Json{{"status", "x"}}));
  }
}

TEST(SkillMutationFailure, BuildsTheFailureRecord) {
  // The detail is trimmed before it is stored. When it is missing or only spaces, the key is left
  // out altogether, so a reader can test for its presence.
  EXPECT_EQ(skill_mutation_failure("SKILL_INSTALL_FAILED", "Install failed.", "  disk full \n"),
            (Json{{"detail", "disk full"},
                  {"error_code", "SKILL_INSTALL_FAILED"},
                  {"reason", "Install failed."},
                  {"status", "failed"}}));
  EXPECT_EQ(skill_mutation_failure("E", "r", "   "), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
  EXPECT_EQ(skill_mutation_failure("E", "r"), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
}

// The failure is reported for the phase that is open when the step fails: the open write,
// else nothing open (before applying), else the open phase itself.
TEST_F(MutationProgress, FailureIsClassifiedByTheOpenPhase) {
  struct Case {
    const char* action;
    const char* setup;  // "none", "approval", "writing", "validating"
    const char* error;
    const char* code;
    const char* reason;
    const char* phase;
    Json details;  // the item's args beyond the identity keys
  };
  const Json write_at_2 = Json{{"current_path", "scripts/run.py"}, {"index", 2}, {"total", 3}};
  // The action picks the wording: "install" reads as a package install, and both "create" and
  // "fork" read as skill creation. The error text never picks the code: "SKILL_NOT_FOUND: 'x'"
  // with nothing open is still a prepare failure and only ends up in the detail.
  const std::vector<Case> cases = {
      {"create", "writing", "disk full", "SKILL_MUTATION_WRITE_FAILED", "Failed while applying skill creation",
       "writing", write_at_2},
      {"update", "validating", " bad front matter ", "SKILL_MUTATION_PHASE_FAILED", "skill update failed",
       "validating", Json::object()},
      {"update", "none", "SKILL_NOT_FOUND: 'x'", "SKILL_MUTATION_PREPARE_FAILED", "Failed before applying skill update",
       "prepare_write", Json::object()},
      {"install", "approval", "   ", "SKILL_MUTATION_PHASE_FAILED", "skill package install failed",
       "awaiting_approval", Json{{"note", "asked"}}},
      {"fork", "none", "", "SKILL_MUTATION_PREPARE_FAILED", "Failed before applying skill creation", "prepare_write",
       Json::object()},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    // A copy per case, so each starts from the fixture's tracker with no phase and no write open.
    MutationProgressContext tracker = tracker_;
    tracker.emit = sink_.emitter();
    tracker.action = c.action;
    const std::string setup = c.setup;
    if (setup == "approval") {
      emit_skill_mutation_progress(tracker, "executing", "awaiting_approval", Json{{"note", "asked"}});
    }
    if (setup == "writing" || setup == "validating") {
      // Goes through the stage report because a write counts as open by its `write_details`, which
      // this call fills. The failure item must then repeat file 2 of 3 and its path.
      report_mutation_stage(tracker, {.index = 2, .total = 3, .current_path = "scripts/run.py",
                                      .kind = SkillMutationStageKind::writing});
    }
    // Without a validation result this closes the write and leaves "validating" open. The failure
    // is then a phase failure, and its args must no longer carry the path or index of the finished
    // write.
    if (setup == "validating") report_mutation_stage(tracker, {.kind = SkillMutationStageKind::validating});
    const Json record = fail_skill_mutation(tracker, c.error);

    Json expected_record = {{"error_code", c.code}, {"reason", c.reason}, {"status", "failed"}};
    if (!std::string(trim(c.error)).empty()) expected_record["detail"] = std::string(trim(c.error));
    EXPECT_EQ(record, expected_record) << c.action << " " << c.setup;
    const Json item = items().back();
    EXPECT_EQ(item.at("status"), "failed") << c.setup;
    EXPECT_EQ(item.at("result"), expected_record) << c.setup;
    const Json& args = item.at("args");
    EXPECT_EQ(args.at("phase"), c.phase) << c.setup;
    // Checks absence as well as presence, so details left over from an earlier phase would be
    // caught.
    for (const char* key : {"current_path", "index", "total", "note"}) {
      EXPECT_EQ(args.contains(key), c.details.contains(key)) << c.setup << " " << key;
      if (c.details.contains(key)) {
        EXPECT_EQ(args.at(key), c.details.at(key)) << c.setup << " " << key;
      }
    }
    EXPECT_FALSE(tracker.current_phase) << c.setup;  // the failure closes what was open
    EXPECT_FALSE(tracker.write_details) << c.setup;
  }
}

// Each mutation call of a request builds its context with the attempt number of its call;
// the items carry that number and an operation id bound to the call.
TEST_F(MutationProgress, ItemsCarryTheAttemptNumberOfTheirCall) {
  // One table serves all the calls below, since the numbering depends on what earlier calls
  // recorded.
  ToolCallAttemptTable attempts;
  struct Call {
    const char* request;
    const char* call;
    std::uint32_t seq;
    const char* operation_id;  // nullptr: none
  };
  // A call id seen before in its request keeps its number: call_1 gets 1, call_9 gets 2, and
  // call_1 again gets 1, not 3. With a blank request id the number is 1 and the item has no
  // operation id.
  const std::vector<Call> calls = {
      {"r-17", "call_1", 1, "skill-op::r-17::attempt::call_1"},
      {"r-17", "call_9", 2, "skill-op::r-17::attempt::call_9"},
      {"r-17", "call_1", 1, "skill-op::r-17::attempt::call_1"},
      {"", "call_2", 1, nullptr},
  };
  for (const auto& c : calls) {
    MutationProgressContext tracker = tracker_;
    tracker.request_id = c.request;
    tracker.tool_call_id = tracker.attempt_id = c.call;
    tracker.attempt_seq = next_mutation_attempt_seq(attempts, c.request, c.call);
    emit_skill_mutation_progress(tracker, "executing", "prepare_install");
    const Json args = items().back().at("args");
    EXPECT_EQ(args.at("attempt_seq"), c.seq) << c.request << " " << c.call;
    // A missing operation id reads as "" here, which is what a nullptr in the table is compared
    // with.
    EXPECT_EQ(args.value("operation_id", ""), c.operation_id ? c.operation_id : "") << c.request << " " << c.call;
  }
  // The three calls of "r-17" share a single entry, as the table is keyed by request.
  EXPECT_EQ(attempts.size(), 1u);  // the blank request recorded nothing
}

// A fake approval gate: counts the requests and answers with a fixed decision.
class MutationApprovalPhase : public MutationProgress {
 protected:
  // The installed hook captures `this`, so it has to be removed before the fixture goes away.
  ~MutationApprovalPhase() override { set_approval_hooks({}); }
  void answer_with(Result<bool> answer) {
    ApprovalHooks hooks;
    hooks.await_user_approval = [this, answer](const ToolApprovalRequest& request, bool, std::stop_token) {
      keys_.push_back(request.approval_key);
      // Read while the gate is being asked, which proves that the phase was opened before the wait
      // began and not after the answer came.
      phase_while_waiting_ = tracker_.current_phase.value_or("");
      return approval_verdict(answer);
    };
    set_approval_hooks(std::move(hooks));
  }
  SkillMutationApprovalWait wait_ = {.request_id = "req-9", .tool_call_id = "c7", .action = "update",
                                     .approval = {.title = "Allow Halvet to update skill 'report'?"}};
  std::vector<std::string> keys_;
  std::string phase_while_waiting_;
};

TEST_F(MutationApprovalPhase, ReportsTheWaitAndItsDecision) {
  struct Case {
    Result<bool> answer;
    const char* completed_status;  // nullptr: no completion is reported
  };
  const std::vector<Case> cases = {
      {true, "approved"},
      {false, "rejected"},
      {fail("E_REQUEST_CANCELLED"), nullptr},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    keys_.clear();
    // A cancelled wait leaves its phase open, so the state is reset before each case to keep the
    // cases independent.
    tracker_.current_phase.reset();
    answer_with(c.answer);
    const Result<ApprovalVerdict> decision = finish_awaiting_approval_phase(tracker_, wait_);
    ASSERT_EQ(decision.has_value(), c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ(*decision, approval_verdict(*c.answer));
    } else {
      EXPECT_EQ(decision.error(), c.answer.error());  // the gate's text, unchanged
    }
    // Exactly one request per wait, with a key made from the tool call id, the tool name and the
    // action.
    EXPECT_EQ(keys_, std::vector<std::string>{"c7::skills::update"});
    EXPECT_EQ(phase_while_waiting_, "awaiting_approval");
    const std::vector<Json> sent = items();
    ASSERT_EQ(sent.size(), c.completed_status ? 2u : 1u);
    EXPECT_EQ(sent[0].at("status"), "executing");
    EXPECT_EQ(sent[0].at("args").at("phase"), "awaiting_approval");
    EXPECT_FALSE(sent[0].contains("result"));
    if (c.completed_status) {
      EXPECT_EQ(sent[1].at("status"), "completed");
      EXPECT_EQ(sent[1].at("args").at("phase"), "awaiting_approval");
      EXPECT_EQ(sent[1].at("result"), (Json{{"status", c.completed_status}}));
      EXPECT_FALSE(tracker_.current_phase);
    } else {
      EXPECT_EQ(tracker_.current_phase, "awaiting_approval");  // left for the caller's failure report
    }
  }
}

TEST_F(MutationApprovalPhase, AFailedWaitIsClosedByTheFailureReport) {
  answer_with(fail("Approval timed out"));
  const Result<ApprovalVerdict> decision = finish_awaiting_approval_phase(tracker_, wait_);
  ASSERT_FALSE(decision);
  // Works because the failed wait left "awaiting_approval" open. Had the phase been closed first,
  // the same error would be reported as a prepare failure under "prepare_write".
  const Json record = fail_skill_mutation(tracker_, decision.error());
  EXPECT_EQ(record.at("error_code"), "SKILL_MUTATION_PHASE_FAILED");
  EXPECT_EQ(record.at("detail"), "Approval timed out");
  EXPECT_EQ(items().back().at("args").at("phase"), "awaiting_approval");
}

}  // namespace
}  // namespace halvet
