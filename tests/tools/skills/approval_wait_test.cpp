#include "tools/skills/approval_wait.h"

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/approval/tool_mutation.h"

namespace halvet {
namespace {

// Installs a fake approval gate for one test and removes it after.
class SkillApprovalWait : public ::testing::Test {
 protected:
  ~SkillApprovalWait() override { set_approval_hooks({}); }

  void answer_with(Result<bool> answer) {
    ApprovalHooks hooks;
    hooks.await_user_approval = [this, answer](const ToolApprovalRequest& request, bool allow_auto_review,
                                               std::stop_token) -> Result<ApprovalVerdict> {
      seen_.push_back(request);
      allow_auto_review_ = allow_auto_review;
      return approval_verdict(answer);
    };
    set_approval_hooks(std::move(hooks));
  }
  static SkillMutationApprovalWait wait_for(std::string action) {
    SkillMutationApprovalWait wait;
    wait.request_id = "req-1";
    wait.tool_call_id = "c7";
    wait.action = std::move(action);
    wait.approval.title = "Allow Halvet to install skill 'report'?";
    wait.approval.proposal = Json{{"action", "install"}, {"skill", "report"}};
    return wait;
  }

  std::vector<ToolApprovalRequest> seen_;
  bool allow_auto_review_ = false;
};

TEST_F(SkillApprovalWait, AsksTheGateUnderTheSkillsKey) {
  answer_with(true);
  auto wait = wait_for("install");
  ChatManager* chat = reinterpret_cast<ChatManager*>(&seen_);  // only passed through, never used
  wait.chat_manager = chat;
  const auto decision = await_skill_mutation_approval(wait);
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_EQ(*decision, ApprovalVerdict::approved);
  ASSERT_EQ(seen_.size(), 1u);
  const ToolApprovalRequest& request = seen_[0];
  EXPECT_EQ(request.approval_key, "c7::skills::install");
  EXPECT_EQ(request.tool_name, "skills");
  EXPECT_EQ(request.question, "Allow Halvet to install skill 'report'?");
  EXPECT_EQ(request.proposal, (Json{{"action", "install"}, {"skill", "report"}}));
  EXPECT_EQ(request.request_id, "req-1");
  EXPECT_EQ(request.chat_manager, chat);
  EXPECT_FALSE(request.grant);  // a skill mutation is never remembered for the session
  EXPECT_TRUE(allow_auto_review_);
}

TEST_F(SkillApprovalWait, DecisionsAndFailuresComeBackUnchanged) {
  struct Case {
    const char* action;
    Result<bool> answer;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"delete", false, "c7::skills::delete"},
      {"enable", true, "c7::skills::enable"},
      {"disable", fail("Approval timed out"), "c7::skills::disable"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    answer_with(c.answer);
    const auto decision = await_skill_mutation_approval(wait_for(c.action));
    ASSERT_EQ(seen_.size(), 1u) << c.action;
    EXPECT_EQ(seen_[0].approval_key, c.key);
    ASSERT_EQ(decision.has_value(), c.answer.has_value()) << c.action;
    if (c.answer) {
      EXPECT_EQ(*decision, approval_verdict(*c.answer)) << c.action;  // a rejection is a decision, not a failure
    } else {
      EXPECT_EQ(decision.error(), c.answer.error());
    }
  }
}

TEST_F(SkillApprovalWait, WithoutTheGateNothingIsApproved) {
  const auto decision = await_skill_mutation_approval(wait_for("install"));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(), kApprovalNotAvailable);
}

TEST_F(SkillApprovalWait, StoppingTheTurnEndsAPendingWait) {
  std::latch waiting(1);
  ApprovalHooks hooks;
  hooks.await_user_approval = [&waiting](const ToolApprovalRequest&, bool, std::stop_token stop) -> Result<ApprovalVerdict> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waiting.count_down();
    cv.wait(lock, stop, [] { return false; });  // only a stop ends this wait
    return fail("E_REQUEST_CANCELLED");
  };
  set_approval_hooks(std::move(hooks));
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return await_skill_mutation_approval(wait_for("install"), stop.get_token()); });
  waiting.wait();
  stop.request_stop();
  const auto decision = pending.get();
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(), "E_REQUEST_CANCELLED");
}

}  // namespace
}  // namespace halvet
