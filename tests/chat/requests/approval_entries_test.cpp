// The tools' approval entries against the chat requests' real wait, as start-up installs
// it: what settles an approval without a question, what the reviewer decides under auto
// review, which grants a session remembers, and what reaches the page.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "support/chat_events.h"
#include "support/isolated_home.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/approval/tool_mutation.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

// Drives the approval entries through the real wait of a ChatManager, with only the reviewer and
// the check for a live scheduled run replaced. A test admits a request under a permission mode,
// calls an entry for it, then checks the verdict, the reported results and the number of
// questions. An entry that asks blocks its caller, so those calls run on a second thread while the
// test thread answers. Events and review counts add up over a test, so question numbers continue
// from one step to the next.
class ApprovalEntriesThroughTheWait : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    install_chat_interaction_seams();
    // The reviewer reads a fixed verdict through the real resolution, and counts its calls.
    manager_.review_approval_for_tests = [this](ChatManager&, PermissionMode, std::string_view, std::string_view action,
                                      const AutoReviewInput& input, std::stop_token) {
      // verdict_ is read when the review happens, so a test picks the next answer by assigning it
      // before it calls the entry.
      ++reviews_;
      return resolve_auto_review_outcome({Result<AutoReviewVerdict>(verdict_), std::string(action), input.proposal,
                                          std::nullopt, false});
    };
    // Every scheduled run counts as live, so a refusal in these tests cannot come from a run that
    // has ended.
    manager_.is_live_scheduled_run = [](const shell::App*, const ScheduledRunExecutionContext&,
                                        std::string_view) -> Result<bool> { return true; };
  }
  void TearDown() override {
    // The hooks are set through free functions and outlive the fixture, so they are cleared here
    // to keep them from reaching a later test.
    set_approval_hooks({});
    set_await_user_answer({});
    set_is_scheduled_run_request({});
  }

  // Must run before an entry is called with the same request id, because the session and the
  // permission mode are looked up through it. The default admission has no special mode, which is
  // the case that leads to a question.
  void admit(const std::string& request, const std::string& session, RequestAdmission admission = {}) {
    auto source = register_running_request(manager_, request, session, std::move(admission));
    ASSERT_TRUE(source) << source.error();
  }
  // The call id becomes the approval key. Tests that ask several times within one request use a
  // new one each time, so that an answer matches its own question.
  ToolApprovalRequest request(const std::string& request_id, const std::string& call = "call-1") {
    ToolApprovalRequest r;
    r.approval_key = call;
    r.question = "Run python x.py?";
    r.proposal = Json{{"action", "run"}, {"summary", "Run python x.py"}, {"risk_level", "medium"}};
    r.app = events_.app();
    r.chat_manager = &manager_;
    r.request_id = request_id;
    r.tool_name = "exec";
    return r;
  }
  std::vector<Json> resolutions() const { return events_.approval_results(); }
  std::size_t questions() { return events_.named("chat:approval_required").size(); }
  // Answers the n-th question (1-based) once it is on the page.
  void answer(std::size_t n, const std::string& request_id, const std::string& call, bool approved,
              bool remember = false) {
    // The question is raised on another thread, so it has to be awaited first; otherwise at(n - 1)
    // could throw on a list that is still too short.
    ASSERT_TRUE(events_.wait_for("chat:approval_required", n));
    const auto event = events_.named("chat:approval_required").at(n - 1);
    // The approval id is read from the event because it is created with the question and the test
    // cannot know it beforehand.
    ASSERT_TRUE(submit_approval_response(manager_, ApprovalAnswer{request_id, call, approved, remember,
                                                                  event.payload["approval_id"].get<std::string>()}));
  }

  ChatManager manager_;
  testing::ChatEventApp events_;
  // The reviewer denies unless a test changes this, so a review where none is expected shows up as
  // a rejection as well as in the count.
  AutoReviewVerdict verdict_{"high", "Reads a private key.", "Secret read", AutoReviewDecision::deny};
  // Atomic because the reviewer may run on the thread of an asynchronous entry call while the test
  // thread reads the count.
  std::atomic<int> reviews_ = 0;
};

TEST_F(ApprovalEntriesThroughTheWait, FullAccessApprovesAndScheduledRunsRefuseEveryEntryWithoutAQuestion) {
  admit("full", "s1", RequestAdmission{std::nullopt, PermissionMode::full_access});
  // This request has full access too, so its refusal shows that being a scheduled run outweighs
  // the permission mode.
  admit("sched", "scheduled::t", RequestAdmission{ScheduledRunExecutionContext{"t", "run"}, PermissionMode::full_access});
  const struct {
    std::string request_id;
    std::string source;
    ApprovalVerdict verdict;
  } cases[] = {{"full", "full_access", ApprovalVerdict::approved},
               {"sched", "scheduled_run", ApprovalVerdict::refused_unattended}};
  for (const auto& [request_id, source, verdict] : cases) {
    EXPECT_EQ(request_tool_approval(request(request_id)), verdict) << request_id;
    EXPECT_EQ(request_tool_approval(request(request_id), local_code_execution_grant()), verdict) << request_id;
    EXPECT_EQ(request_tool_approval_always_ask(request(request_id)), verdict) << request_id;
    const auto results = resolutions();
    ASSERT_EQ(results.size() % 3, 0u);
    // Each pass makes three calls with one result each, and the list keeps growing. The last three
    // therefore belong to the current request: results 0 to 2 for "full", 3 to 5 for "sched".
    for (std::size_t i = results.size() - 3; i < results.size(); ++i) {
      EXPECT_EQ(results[i]["approval_source"], source);
      // auto_approved is true even for the refusals: it marks a result reached without a question,
      // while approved holds the actual decision.
      EXPECT_EQ(results[i]["auto_approved"], true);
      EXPECT_EQ(results[i]["approved"], verdict == ApprovalVerdict::approved);
    }
  }
  EXPECT_EQ(questions(), 0u);
  EXPECT_EQ(reviews_, 0);
}

TEST_F(ApprovalEntriesThroughTheWait, UnderAutoReviewThePlainEntryLetsTheReviewerDecideAndAlwaysAskAsks) {
  admit("r", "s1", RequestAdmission{std::nullopt, PermissionMode::auto_review, "run it"});
  // Denied by the reviewer: not approved, no question, the verdict in the reported proposal.
  EXPECT_EQ(request_tool_approval(request("r")), ApprovalVerdict::rejected);
  EXPECT_EQ(reviews_, 1);
  ASSERT_EQ(resolutions().size(), 1u);
  EXPECT_EQ(resolutions()[0]["approval_source"], "auto_review");
  EXPECT_EQ(resolutions()[0]["approved"], false);

  verdict_ = {"low", "Prints help.", "Help text", AutoReviewDecision::allow};
  // Offering a grant does not bypass the reviewer, as the count rising to 2 shows.
  EXPECT_EQ(request_tool_approval(request("r"), local_code_execution_grant()), ApprovalVerdict::approved);
  EXPECT_EQ(reviews_, 2);
  EXPECT_EQ(resolutions().back()["approval_source"], "auto_review");
  EXPECT_EQ(resolutions().back()["approved"], true);
  EXPECT_EQ(questions(), 0u);

  // The reviewer asking puts the question to the user with its audit.
  verdict_ = {"medium", "Unclear.", "Unclear", AutoReviewDecision::ask};
  // std::launch::async is needed here: a deferred call would not start until get(), and answer()
  // would wait for a question nobody had raised. For the same reason get() must come after the
  // answer.
  auto asked = std::async(std::launch::async, [&] { return request_tool_approval(request("r", "call-2")); });
  answer(1, "r", "call-2", true);
  EXPECT_EQ(asked.get(), ApprovalVerdict::approved);
  EXPECT_EQ(events_.named("chat:approval_required")[0].payload["proposal"]["auto_review"]["decision"], "ask");

  // The always-ask entry never consults the reviewer, even one that would allow.
  verdict_ = {"low", "Fine.", "Fine", AutoReviewDecision::allow};
  auto always = std::async(std::launch::async, [&] { return request_tool_approval_always_ask(request("r", "call-3")); });
  answer(2, "r", "call-3", false);
  EXPECT_EQ(always.get(), ApprovalVerdict::rejected);
  // Still 3, the count after the review that asked, so the always-ask call added none.
  EXPECT_EQ(reviews_, 3);
  EXPECT_FALSE(events_.named("chat:approval_required")[1].payload["proposal"].contains("auto_review"));
}

TEST_F(ApprovalEntriesThroughTheWait, ARememberedGrantApprovesOnlyInItsOwnSessionAndBlankKeysNeverMatch) {
  admit("a", "s1");
  admit("b", "s2");
  const ApprovalRememberOption grant{"exec.run.command::0123456789abcdef", "session", std::nullopt};
  // The first run asks; approved for the session, it stores the grant's key.
  auto first = std::async(std::launch::async, [&] { return request_tool_approval(request("a"), grant); });
  // The last argument asks to remember the approval, which stores the key under session s1.
  answer(1, "a", "call-1", true, true);
  EXPECT_EQ(first.get(), ApprovalVerdict::approved);
  EXPECT_TRUE(is_approval_remembered(manager_, "s1", grant.key));
  EXPECT_EQ(is_grant_remembered_for_request(&manager_, "a", grant), true);

  // The same session: approved from memory, no question.
  EXPECT_EQ(request_tool_approval(request("a", "call-2"), grant), ApprovalVerdict::approved);
  EXPECT_EQ(resolutions().back()["approval_source"], "session_memory");
  EXPECT_EQ(questions(), 1u);
  // Without the grant offered, the same session still asks.
  auto plain = std::async(std::launch::async, [&] { return request_tool_approval(request("a", "call-3")); });
  answer(2, "a", "call-3", false);
  EXPECT_EQ(plain.get(), ApprovalVerdict::rejected);

  // Another session asks.
  EXPECT_EQ(is_grant_remembered_for_request(&manager_, "b", grant), false);
  auto other = std::async(std::launch::async, [&] { return request_tool_approval(request("b"), grant); });
  // The call id equals that of the first question, so the request id is what tells the two apart.
  answer(3, "b", "call-1", false);
  EXPECT_EQ(other.get(), ApprovalVerdict::rejected);

  // A blank key is never stored and never matches, not even a blank one remembered.
  const ApprovalRememberOption blank{"  ", "session", std::nullopt};
  // Writes blank keys straight to the store, so the check below does not depend on how a blank key
  // might get there.
  remember_approval(manager_, "s1", "  ");
  remember_approval(manager_, "s1", "");
  EXPECT_EQ(is_grant_remembered_for_request(&manager_, "a", blank), false);
  auto blank_run = std::async(std::launch::async, [&] { return request_tool_approval(request("a", "call-4"), blank); });
  answer(4, "a", "call-4", true, true);
  EXPECT_EQ(blank_run.get(), ApprovalVerdict::approved);
  auto again = std::async(std::launch::async, [&] { return request_tool_approval(request("a", "call-5"), blank); });
  // Waiting for a fifth question proves that the remembered approval of call-4 had no effect,
  // since a match would have settled this call without asking.
  answer(5, "a", "call-5", false);
  EXPECT_EQ(again.get(), ApprovalVerdict::rejected);
  EXPECT_EQ(reviews_, 0);
}

TEST_F(ApprovalEntriesThroughTheWait, ErrorsOfTheWaitStayErrorsAndARejectionIsNone) {
  admit("r", "s1");
  // Nobody answers, so the short limit ends the wait quickly. The outcome is an error and not a
  // rejected verdict, which lets callers tell silence from a refusal.
  manager_.interaction_timeout = std::chrono::milliseconds(20);
  auto timed_out = request_tool_approval(request("r"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Approval timed out");

  // Far longer than the test takes, so only the cancellation can end this wait.
  manager_.interaction_timeout = std::chrono::seconds(300);
  auto stopped = std::async(std::launch::async, [&] { return request_tool_approval_always_ask(request("r", "call-2")); });
  // The question that timed out was the first, so this one is the second. Waiting for it makes
  // sure the cancellation hits a wait already under way.
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 2));
  cancel_request(manager_, "r");
  auto stop_outcome = stopped.get();
  ASSERT_FALSE(stop_outcome);
  EXPECT_EQ(stop_outcome.error(), "E_REQUEST_CANCELLED");

  // Without a manager to wait in, nothing is approved.
  ToolApprovalRequest orphan = request("r");
  orphan.chat_manager = nullptr;
  // This returns without anyone answering, so it can run on the test thread.
  EXPECT_EQ(request_tool_approval(orphan).error(), "TOOL_NOT_AVAILABLE: approval is not available yet");
}

}  // namespace
}  // namespace halvet
