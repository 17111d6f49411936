/*
 * Checks how one skill mutation reports its phases to the front end and what it remembers between
 * reports. Each test passes a shared context to emit_skill_mutation_progress, then looks at two
 * results: the chat:progress events caught by the recording emitter, and the phase state left in
 * the context. An executing report opens a phase and replaces the one before it, while completed
 * or failed closes a phase only when the names match. Order therefore matters, since a later
 * report is judged against what earlier ones left. The last test covers the plain JSON record that
 * describes a failed mutation.
 */
#include "tools/tool_skill_progress/mutation_progress.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/time.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

// Holds a context for an install from a package, with its emitter wired to sink_. sink_ is
// declared before tracker_, so it is destroyed after it and outlives the emitter that the context
// holds.
class MutationProgress : public ::testing::Test {
 protected:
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
    // Copies the progress object out of each event. A message without that key makes at() throw,
    // so the test fails there instead of comparing a null.
    std::vector<Json> out;
    for (const auto& event : sink_.events) out.push_back(event.json().at("progress"));
    return out;
  }
  // Time stands still at this instant, in milliseconds since the epoch, which is why an item's
  // timestamp can be compared exactly.
  ScopedFakeClock clock_{SystemTime{std::chrono::milliseconds{1797505095123}}};
  testing::RecordingEmitter sink_;
  MutationProgressContext tracker_;
};

TEST_F(MutationProgress, ItemCarriesTheAttemptAndOverridesGivenIdentity) {
  // The details bring an attempt_id and a source_mode of their own, and both lose to the context:
  // "other" becomes "c7" and "scratch" becomes "package". The unrelated key files passes through
  // with its 12.
  emit_skill_mutation_progress(tracker_, "executing", "installing",
                               Json{{"attempt_id", "other"}, {"source_mode", "scratch"}, {"files", 12}});
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].name, "chat:progress");
  const Json item = items()[0];
  EXPECT_EQ(item.at("timestamp"), 1797505095123u);
  EXPECT_EQ(item.at("type"), "tool");
  EXPECT_EQ(item.at("toolName"), "skills");
  EXPECT_EQ(item.at("status"), "executing");
  // The id joins the tool call and the phase, here "c7" and "installing", so two phases of one
  // call carry different ids.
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
  EXPECT_EQ(tracker_.current_phase, "installing");
  // The stored details are the merged ones, including the context's attempt_seq of 3. The action
  // and the phase are put into the item's args but stay out of this object.
  EXPECT_EQ(tracker_.current_phase_details,
            (Json{{"attempt_id", "c7"}, {"attempt_seq", 3}, {"files", 12}, {"source_mode", "package"}}));
}

TEST_F(MutationProgress, GivenAttemptSeqIsKeptAndTheItemStillCarriesTheContextsNumber) {
  // Unlike attempt_id, a given attempt_seq wins: 9 stays 9 in both the stored details and the
  // item, although the context says 3.
  emit_skill_mutation_progress(tracker_, "executing", "installing", Json{{"attempt_seq", 9}});
  EXPECT_EQ(tracker_.current_phase_details.at("attempt_seq"), 9);
  emit_skill_mutation_progress(tracker_, "completed", "installing", Json::array({1}));  // not an object: empty
  const std::vector<Json> sent = items();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("args").at("attempt_seq"), 9);
  // Completing the open phase leaves an empty object here, not null. The item sent by that same
  // call falls back to the context for its attempt_seq and attempt_id.
  EXPECT_EQ(tracker_.current_phase_details, Json::object());
  EXPECT_EQ(sent[1].at("args").at("attempt_seq"), 3);
  EXPECT_EQ(sent[1].at("args").at("attempt_id"), "c7");
}

TEST_F(MutationProgress, ExecutingAnotherPhaseReplacesTheOpenOne) {
  emit_skill_mutation_progress(tracker_, "executing", "prepare_install", Json{{"a", 1}});
  emit_skill_mutation_progress(tracker_, "executing", "installing", Json{{"b", 2}});
  EXPECT_EQ(tracker_.current_phase, "installing");
  EXPECT_FALSE(tracker_.current_phase_details.contains("a"));
  EXPECT_EQ(tracker_.current_phase_details.at("b"), 2);
  // This completion comes late, for a phase that is no longer open. It must not close installing
  // or drop its details, or a delayed report would wipe newer state.
  emit_skill_mutation_progress(tracker_, "completed", "prepare_install");
  EXPECT_EQ(tracker_.current_phase, "installing");
  EXPECT_EQ(tracker_.current_phase_details.at("b"), 2);
}

TEST_F(MutationProgress, AnEmitterThatThrowsIsIgnored) {
  tracker_.emit = [](std::string_view, std::string) { throw std::runtime_error("window gone"); };
  EXPECT_NO_THROW(emit_skill_mutation_progress(tracker_, "executing", "installing"));
  // The phase is recorded although sending failed, so a lost window does not stop the context from
  // following the work.
  EXPECT_EQ(tracker_.current_phase, "installing");
}

TEST_F(MutationProgress, MutationKeyAndDraftTravelWhenSet) {
  tracker_.action = "update";
  tracker_.source_mode = "user_skill";
  tracker_.mutation_key = "update:report:1";
  tracker_.draft_ref = "drafts/c7";
  emit_skill_mutation_progress(tracker_, "executing", "awaiting_approval");
  // Copied by value because items() returns a temporary vector, and a reference into it would
  // dangle after this statement.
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
    bool open_kept;
    bool writing_kept;
  };
  // The two flags are independent: open_kept depends on whether the ended phase is the open one,
  // writing_kept on the ended phase being writing or the open one. With validating open, a failed
  // writing clears write_details and leaves validating in place. A status such as queued ends
  // nothing.
  const std::vector<Case> cases = {
      {"installing", "completed", "installing", false, true},
      {"installing", "failed", "installing", false, true},
      {"installing", "completed", "validating", true, true},
      {"writing", "completed", "writing", false, false},
      {"validating", "failed", "writing", true, false},
      {"installing", "queued", "installing", true, true},
  };
  for (const auto& c : cases) {
    // The context is shared by the rows, so write_details is filled again for each one. A phase
    // left open by the previous row is replaced by the executing report below.
    tracker_.write_details = Json{{"index", 1}};
    emit_skill_mutation_progress(tracker_, "executing", c.open);
    emit_skill_mutation_progress(tracker_, c.status, c.phase, std::nullopt, Json{{"status", "x"}});
    EXPECT_EQ(tracker_.current_phase.has_value(), c.open_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(tracker_.write_details.has_value(), c.writing_kept) << c.open << " " << c.status << " " << c.phase;
    EXPECT_EQ(items().back().at("result"), (Json{{"status", "x"}}));
  }
}

TEST(SkillMutationFailure, BuildsTheFailureRecord) {
  EXPECT_EQ(skill_mutation_failure("SKILL_INSTALL_FAILED", "Install failed.", "  disk full \n"),
            (Json{{"detail", "disk full"},
                  {"error_code", "SKILL_INSTALL_FAILED"},
                  {"reason", "Install failed."},
                  {"status", "failed"}}));
  // A detail that is blank after trimming is left out of the record, just as when no detail is
  // passed.
  EXPECT_EQ(skill_mutation_failure("E", "r", "   "), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
  EXPECT_EQ(skill_mutation_failure("E", "r"), (Json{{"error_code", "E"}, {"reason", "r"}, {"status", "failed"}}));
}

}  // namespace
}  // namespace halvet
