// Questions and approvals waiting for the user: every way a wait ends, what is reported on
// the progress stream, and that answers reach only the wait they name.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "support/chat_events.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

// Checks blocking waits from two sides: a wait runs on its own thread while the test thread acts
// as the user. A request is admitted first, then its wait is started. The test holds until the
// matching event shows that the question was announced, and only then submits, cancels or releases
// and reads the outcome from the future. Reports are read back from the recorded events, and the
// manager is inspected for entries left behind. Cases that settle without a question skip the
// event and read the future directly.
class InteractionWaitsTest : public testing::IsolatedHomeTest {
 protected:
  // Registers the request and hands back its stop source, so a test can stop it without
  // cancel_request. A refused admission is recorded as a failure and gives a new source that no
  // request is tied to, which lets the test go on without dereferencing an error.
  std::stop_source admit(const std::string& request, const std::string& session, RequestAdmission admission = {}) {
    auto source = register_running_request(manager_, request, session, std::move(admission));
    EXPECT_TRUE(source) << source.error();
    return source ? *source : std::stop_source();
  }
  // std::launch::async starts the wait at once; a deferred call would run only at `get()`, and no
  // event would come before that. The strings are captured by value because the thread outlives
  // this call. The destructor of such a future blocks until the wait has ended, so a test that
  // leaves early is held up by a wait still open.
  std::future<Result<AskResult>> ask(std::string request, std::string call) {
    return std::async(std::launch::async, [this, request, call] {
      return await_user_answer(events_.app(), manager_, AskWaitRequest{request, call, "Which?", std::nullopt, "general"});
    });
  }
  // Works like `ask`, with the whole request copied into the thread, so callers may pass a
  // temporary.
  std::future<Result<ApprovalVerdict>> approval(ApprovalWaitRequest request) {
    return std::async(std::launch::async,
                      [this, request] { return await_user_approval(events_.app(), manager_, request); });
  }
  // The `approval_resolved` items so far, as {status, result}.
  std::vector<nlohmann::json> resolutions() {
    // Kept in the order of the events, so `back()` is the latest report and an index counts the
    // settled approvals.
    std::vector<nlohmann::json> out;
    for (const auto& e : events_.named("chat:progress")) {
      const auto& item = e.payload["progress"];
      // The same stream also carries `approval_required` items, which are skipped. Only status and
      // result are copied, so comparisons do not depend on the other keys of the item.
      if (item["type"] == "approval_resolved") out.push_back({{"status", item["status"]}, {"result", item["result"]}});
    }
    return out;
  }
  // Counts from 0 over all approvals announced in the test. `at` throws when there is no such
  // event yet, so wait for n + 1 announcements before asking for number n.
  std::string approval_id_of(std::size_t n) {
    return events_.named("chat:approval_required").at(n).payload["approval_id"].get<std::string>();
  }

  // GoogleTest builds a new fixture for each test, so timeouts, hooks and remembered approvals set
  // on this manager do not reach the next test.
  ChatManager manager_;
  testing::ChatEventApp events_;
};

// All rounds but the last use the same request and call id, so each round also shows that the one
// before it left nothing in the way.
TEST_F(InteractionWaitsTest, AnAskReturnsEachAnswerKindAndClearsItsEntries) {
  admit("r", "s");
  const AskResult answers[] = {AskResult{AskSelected{"a"}}, AskResult{AskSelectedMany{{"a", "b"}}},
                               AskResult{AskFreeText{"typed"}}};
  // Counts the asks announced in the whole test. Recorded events stay, so each wait_for is given
  // the running total and not 1.
  std::size_t n = 0;
  for (const auto& answer : answers) {
    auto waiting = ask("r", "c");
    // An answer sent before the ask is announced could find nothing pending, so the submit has to
    // follow the event.
    ASSERT_TRUE(events_.wait_for("chat:ask", ++n));
    EXPECT_EQ(events_.named("chat:ask").back().text,
              R"({"request_id":"r","tool_call_id":"c","question":"Which?","options":null,"kind":"general"})");
    ASSERT_TRUE(list_running_requests(manager_).at(0).pending_ask);
    ASSERT_TRUE(submit_ask_response(manager_, "r", "c", answer));
    auto result = waiting.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, answer);
    // Checked without polling: the entry must already be gone when the wait returns its result.
    EXPECT_FALSE(list_running_requests(manager_).at(0).pending_ask);
  }
  // A dismissal and a stop both end the wait as a stop.
  auto dismissed = ask("r", "c");
  ASSERT_TRUE(events_.wait_for("chat:ask", ++n));
  // The refused submit leaves the ask pending, and the next line can still settle it.
  EXPECT_EQ(submit_ask_response(manager_, std::nullopt, "c", AskResult{AskDismissed{}}).error(),
            "request_id is required");
  ASSERT_TRUE(submit_ask_response(manager_, "r", "c", AskResult{AskDismissed{}}));
  // The caller gets the stop error and not an AskDismissed value, so code behind a wait has one
  // way of ending to handle for both.
  EXPECT_EQ(dismissed.get().error(), "E_REQUEST_CANCELLED");
  auto stopped = ask("r", "c");
  ASSERT_TRUE(events_.wait_for("chat:ask", ++n));
  // The request stays stopped from here on, so every step that needs a live request has to come
  // before this line.
  cancel_request(manager_, "r");
  EXPECT_EQ(stopped.get().error(), "E_REQUEST_CANCELLED");
  // The waits have all returned by now, so both maps can be checked for leftovers: the pending
  // entries and the payloads.
  EXPECT_TRUE(manager_.pending_asks.empty());
  EXPECT_TRUE(manager_.ask_payloads.empty());
  // Once stopped, a new ask ends at once without being announced.
  EXPECT_EQ(ask("r", "d").get().error(), "E_REQUEST_CANCELLED");
  // The count has not moved, which proves that the last ask was never announced.
  EXPECT_EQ(events_.named("chat:ask").size(), n);
}

// A timeout, a replacement and a release each end the wait with an error of their own kind, not
// with the stop error. An unattended run gets an answer without any question.
TEST_F(InteractionWaitsTest, AnAskTimesOutIsReplacedOrIsSkippedForUnattendedRuns) {
  admit("r", "s");
  // Short enough for the ask to expire by itself. It is set while no wait is running, so the new
  // wait starts with it.
  manager_.interaction_timeout = std::chrono::milliseconds(20);
  EXPECT_EQ(ask("r", "c").get().error(), "Ask timed out");
  // The expired ask has removed its entry, so a late answer is refused and not kept for a later
  // ask.
  EXPECT_EQ(submit_ask_response(manager_, "r", "c", AskResult{AskFreeText{"late"}}).error(),
            "No pending ask for request r tool_call_id c");

  // Long again, so the next two asks end by what the test does to them and not by the clock.
  manager_.interaction_timeout = std::chrono::seconds(300);
  auto first = ask("r", "c");
  // Two, because the ask that timed out was announced as well.
  ASSERT_TRUE(events_.wait_for("chat:ask", 2));
  // The same request and call id as the open ask: the newer wait takes its place, and the older
  // one ends with "Ask cancelled".
  auto second = ask("r", "c");
  EXPECT_EQ(first.get().error(), "Ask cancelled");
  ASSERT_TRUE(events_.wait_for("chat:ask", 3));
  // Releasing the request ends its open ask with the same text as a replacement.
  release_running_request(manager_, "r", "s");
  EXPECT_EQ(second.get().error(), "Ask cancelled");

  // Reports every scheduled run as live, whatever its ids, so the request admitted next counts as
  // a running unattended one.
  manager_.is_live_scheduled_run = [](const shell::App*, const ScheduledRunExecutionContext&,
                                      std::string_view) -> Result<bool> { return true; };
  admit("u", "scheduled::t", RequestAdmission{ScheduledRunExecutionContext{"t", "run"}});
  // Nobody submits anything here; the wait itself returns the notice as a free text answer.
  auto unattended = ask("u", "c").get();
  ASSERT_TRUE(unattended);
  // The next line compares with the constant and would follow any edit to it. The fixed length
  // makes a change of the notice's size show up.
  EXPECT_EQ(std::get<AskFreeText>(unattended->answer).value.size(), 155u);
  EXPECT_EQ(std::get<AskFreeText>(unattended->answer).value, kUnattendedRunNotice);
  // Still the three from before: the expired ask, the replaced one and the released one.
  EXPECT_EQ(events_.named("chat:ask").size(), 3u);
  EXPECT_FALSE(list_running_requests(manager_).at(0).pending_ask);
}

// No row submits a decision. Each verdict must come from the run's own rules, the permission mode
// or the reviewer, and the report must name which of them decided.
TEST_F(InteractionWaitsTest, ApprovalsSettledWithoutAskingReportTheirSource) {
  struct AutomaticCase {
    std::string name;
    RequestAdmission admission;
    std::string session;
    // Left empty by the rows that set no reviewer of their own.
    ApprovalReviewer reviewer;
    ApprovalVerdict expected;
    nlohmann::json result;
    // The tools the task may use unattended; by default none, so a scheduled run is refused.
    std::vector<std::string> task_allows = {};
    // Set for an action that must not run unattended even though its tool is on the allow list.
    bool refuse_unattended = false;
  };
  const Json proposal = {{"action", "run"}, {"summary", "Run it"}};
  // Builds a reviewer that ignores what it is given and returns one fixed outcome, so a row tests
  // what is done with a review and not the review itself.
  auto reviewer_of = [](AutoReviewOutcome outcome) -> ApprovalReviewer {
    return [outcome](ChatManager&, PermissionMode, std::string_view, std::string_view, const AutoReviewInput&,
                     std::stop_token) { return outcome; };
  };
  // `auto_approved` is true beside `approved` false: it marks a decision made without the user,
  // not a consent. Reports of the user's own decisions do not have this key.
  const nlohmann::json refused = {
      {"approval_source", "scheduled_run"}, {"approved", false}, {"auto_approved", true}, {"proposal", proposal}};
  const ScheduledRunExecutionContext run{"t", "run"};
  // For scheduled runs only the allow list can approve: "exec" matches the tool asked for,
  // "python" and "mcp" do not, and `refuse_unattended` overrides even a match. A denial by the
  // reviewer puts the reviewer's own proposal into the report in place of the one sent.
  const AutomaticCase cases[] = {
      {"scheduled run", RequestAdmission{run}, "scheduled::t", {}, ApprovalVerdict::refused_unattended, refused},
      // Nobody granted anything for the run: full access, the reviewer and a remembered
      // grant do not speak for the user.
      {"scheduled run under full access", RequestAdmission{run, PermissionMode::full_access}, "scheduled::t", {},
       ApprovalVerdict::refused_unattended, refused},
      {"scheduled run under auto review", RequestAdmission{run, PermissionMode::auto_review}, "scheduled::t",
       reviewer_of(AutoReviewApproved{"deterministic_guardrail", proposal}), ApprovalVerdict::refused_unattended,
       refused},
      {"scheduled run allowing another tool", RequestAdmission{run}, "scheduled::t", {},
       ApprovalVerdict::refused_unattended, refused, {"python", "mcp"}},
      {"scheduled run allowing the tool", RequestAdmission{run}, "scheduled::t", {}, ApprovalVerdict::approved,
       {{"approval_source", "unattended_allow"}, {"approved", true}, {"auto_approved", true}, {"proposal", proposal}},
       {"exec"}},
      {"scheduled run allowing the tool, not this action", RequestAdmission{run}, "scheduled::t", {},
       ApprovalVerdict::refused_unattended, refused, {"exec"}, true},
      {"full access", RequestAdmission{std::nullopt, PermissionMode::full_access}, "s", {}, ApprovalVerdict::approved,
       {{"approval_source", "full_access"}, {"approved", true}, {"auto_approved", true}, {"proposal", proposal}}},
      {"reviewer allows", RequestAdmission{std::nullopt, PermissionMode::auto_review}, "s",
       reviewer_of(AutoReviewApproved{"deterministic_guardrail", proposal}), ApprovalVerdict::approved,
       {{"approval_source", "deterministic_guardrail"}, {"approved", true}, {"auto_approved", true}, {"proposal", proposal}}},
      {"reviewer denies", RequestAdmission{std::nullopt, PermissionMode::auto_review}, "s",
       reviewer_of(AutoReviewDenied{Json{{"proposal", {{"audited", true}}}}}), ApprovalVerdict::rejected,
       {{"approval_source", "auto_review"}, {"approved", false}, {"auto_approved", true}, {"proposal", {{"audited", true}}}}},
  };
  manager_.is_live_scheduled_run = [](const shell::App*, const ScheduledRunExecutionContext&,
                                      std::string_view) -> Result<bool> { return true; };
  // Stored for the scheduled session before the first row, so the refusals below hold with this
  // key present.
  remember_approval(manager_, "scheduled::t", local_code_execution_grant().key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r-" + c.name;
    admit(id, c.session, c.admission);
    // A row without a reviewer leaves the hook of an earlier row in place, so each row that
    // depends on a review has to bring its own.
    if (c.reviewer) manager_.review_approval_for_tests = c.reviewer;
    // Set anew for each row, with a copy of that row's list. The check inside shows that the
    // lookup is made for the admitted run's task.
    manager_.scheduled_run_allow_list = [allows = c.task_allows](const shell::App*,
                                                                 const ScheduledRunExecutionContext& ctx) {
      EXPECT_EQ(ctx.task_id, "t");
      return Result<std::vector<std::string>>(allows);
    };
    ApprovalWaitRequest request{id, "call", "exec", "Run?", local_code_execution_grant(), proposal, true};
    request.refuse_unattended = c.refuse_unattended;
    // Read at once, with no event to wait for. A row that wrongly asked the user would block here
    // until the interaction timeout.
    auto result = approval(request).get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(resolutions().back(), (nlohmann::json{{"status", "completed"}, {"result", c.result}}));
    // Several rows use the same session, which has to be free again before the next row can be
    // admitted.
    release_running_request(manager_, id, c.session);
  }
  // Covers all rows together: not one of them put a question to the user.
  EXPECT_TRUE(events_.named("chat:approval_required").empty());

  // Stopped before the wait: no report at all.
  auto stop = admit("gone", "s2");
  // Uses the source from `admit`, so the request is already stopped when the approval starts. The
  // number of reports is taken before it to show that none is added.
  stop.request_stop();
  const std::size_t reported = resolutions().size();
  EXPECT_EQ(approval({"gone", "call", "exec", "Run?", std::nullopt, proposal, true}).get().error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(resolutions().size(), reported);
}

// One gate is asked three times: rejected, approved, then settled from memory. Only an approval
// with remember set may store the key.
TEST_F(InteractionWaitsTest, TheUsersDecisionEndsTheWaitAndRememberingUsesTheStoredKey) {
  admit("r", "s");
  const Json proposal = {{"action", "run"}};
  // A key for a single command, without a family. Such a key is found again under exactly the text
  // given here, unlike a local code grant, which is stored with a write scope.
  const ApprovalRememberOption grant{"exec.run.command::0123456789abcdef", "session", std::nullopt};
  const ApprovalWaitRequest gate{"r", "c", "exec", "Run?", grant, proposal, true};
  const nlohmann::json user_result = {{"approved", true}, {"proposal", proposal}};

  // Rejected with remember: nothing is remembered.
  auto first = approval(gate);
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 1));
  // The two flags are the decision and the wish to remember it: here rejected, but with remember
  // set.
  ASSERT_TRUE(submit_approval_response(manager_, {"r", "c", false, true, approval_id_of(0)}));
  EXPECT_EQ(first.get(), ApprovalVerdict::rejected);
  EXPECT_FALSE(is_approval_remembered(manager_, "s", grant.key));

  // Approved with remember: the pending approval's own key is stored for the session.
  auto second = approval(gate);
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 2));
  // Request and call match the open approval, only the approval id differs. The submit must fail
  // before anything is remembered, and the approval stays open for the right id below.
  EXPECT_EQ(submit_approval_response(manager_, {"r", "c", true, true, "stale-id"}).error(),
            "No pending approval for request r tool_call_id c");
  EXPECT_FALSE(is_approval_remembered(manager_, "s", grant.key));
  ASSERT_TRUE(submit_approval_response(manager_, {"r", "c", true, true, approval_id_of(1)}));
  EXPECT_EQ(second.get(), ApprovalVerdict::approved);
  EXPECT_TRUE(is_approval_remembered(manager_, "s", grant.key));

  // The same key later in the session needs no question.
  EXPECT_EQ(approval(gate).get(), ApprovalVerdict::approved);
  // Still two, so the third approval was settled without a question.
  EXPECT_EQ(events_.named("chat:approval_required").size(), 2u);
  EXPECT_EQ(resolutions().back()["result"]["approval_source"], "session_memory");
  const auto all = resolutions();
  // The user's decisions carry no `approval_source`, which sets them apart from the automatic
  // ones.
  EXPECT_EQ(all[0], (nlohmann::json{{"status", "completed"}, {"result", {{"approved", false}, {"proposal", proposal}}}}));
  EXPECT_EQ(all[1], (nlohmann::json{{"status", "completed"}, {"result", user_result}}));
  // The first progress item is the announcement, sent before any resolution. Its call id is "c"
  // with "approval::" in front, so it differs from the id of the tool call itself.
  const auto required = events_.named("chat:progress").front().payload["progress"];
  EXPECT_EQ(required["type"], "approval_required");
  EXPECT_EQ(required["toolCallId"], "approval::c");
  EXPECT_EQ(required["args"], (nlohmann::json{{"proposal", proposal}, {"question", "Run?"}, {"tool_name", "exec"}}));
}

// A local-code grant is kept with the write scope of the script it was approved for and
// covers later scripts of no wider scope; one approved for a script that writes outside the
// session, or whose scope is unknown, is not kept.
TEST_F(InteractionWaitsTest, ALocalCodeGrantKeepsTheApprovedScriptsWriteScope) {
  admit("r", "s");
  // The scopes widen from none over workspace to outside. A grant for workspace therefore covers
  // none and workspace but not outside, while the last two rows must leave nothing remembered.
  const struct {
    Json proposal;
    std::vector<std::string> covered, not_covered;
  } rows[] = {
      {Json{{"script_inspection", {{"write_scope", "none"}}}}, {"none"}, {"workspace", "outside"}},
      {Json{{"script_inspection", {{"write_scope", "workspace"}}}}, {"none", "workspace"}, {"outside"}},
      {Json{{"script_inspection", {{"write_scope", "outside"}}}}, {}, {"none", "workspace", "outside"}},
      {Json{{"action", "run"}}, {}, {"none", "workspace", "outside"}},
  };
  // Announcements so far. Event counts start at 1 and ids at index 0, hence `asked - 1` below.
  std::size_t asked = 0;
  for (const auto& row : rows) {
    {
      // Without this the grant kept by the workspace row would still be there for the next row,
      // which expects none. The lock is given back before the approval starts.
      std::lock_guard lock(manager_.remembered_mutex);
      manager_.remembered_approvals.clear();
    }
    auto waiting = approval({"r", "c", "exec", "Run?", local_code_execution_grant(), row.proposal, true});
    ASSERT_TRUE(events_.wait_for("chat:approval_required", ++asked));
    // Every row is approved with remember set, so the rows differ only in the scope found in the
    // proposal. Where no grant is kept, the approval itself still goes through.
    ASSERT_TRUE(submit_approval_response(manager_, {"r", "c", true, true, approval_id_of(asked - 1)}));
    EXPECT_EQ(waiting.get(), ApprovalVerdict::approved);
    for (const std::string& scope : row.covered) {
      EXPECT_TRUE(is_approval_remembered(manager_, "s", local_code_execution_scoped_key(scope))) << row.proposal << scope;
    }
    for (const std::string& scope : row.not_covered) {
      EXPECT_FALSE(is_approval_remembered(manager_, "s", local_code_execution_scoped_key(scope))) << row.proposal << scope;
    }
    // The unscoped key alone never stands for a script's grant.
    EXPECT_FALSE(is_approval_remembered(manager_, "s", local_code_execution_grant().key)) << row.proposal;
  }
}

// Two submits are refused for different reasons, and the approval must stay open after both so
// that a valid one can settle it.
TEST_F(InteractionWaitsTest, AFailedSubmitChangesNothing) {
  admit("r", "s");
  auto waiting = approval({"r", "c", "exec", "Run?", local_code_execution_grant(), Json::object(), true});
  ASSERT_TRUE(events_.wait_for("chat:approval_required"));
  // The registry no longer knows the request's session: remembering cannot name it.
  {
    std::lock_guard lock(manager_.registry_mutex);
    // Moves the entry to another key without rebuilding it, so the running request stays alive
    // under a name the submit does not look for.
    auto node = manager_.registry.requests.extract("r");
    manager_.registry.requests.insert({"r-moved", std::move(node.mapped())});
  }
  // Remember is set here, so the session must be found before the approval is settled. The next
  // check shows that it is still pending.
  EXPECT_EQ(submit_approval_response(manager_, {"r", "c", true, true, std::nullopt}).error(),
            "No active session found for approval request r");
  EXPECT_EQ(manager_.pending_approvals.size(), 1u);
  EXPECT_EQ(submit_approval_response(manager_, {std::nullopt, "c", true, false, std::nullopt}).error(),
            "request_id is required");
  // The registry entry is still under the other name, but without remember no session is needed
  // and the submit succeeds. Leaving out the approval id is allowed.
  ASSERT_TRUE(submit_approval_response(manager_, {"r", "c", true, false, std::nullopt}));
  EXPECT_EQ(waiting.get(), ApprovalVerdict::approved);
}

TEST_F(InteractionWaitsTest, AStaleApprovalIdNeverSettlesTheNewerApproval) {
  admit("r", "s");
  const ApprovalWaitRequest gate{"r", "c", "exec", "Run?", local_code_execution_grant(), Json::object(), true};
  // Lets the first approval expire by itself, which leaves behind an id that no longer belongs to
  // anything pending.
  manager_.interaction_timeout = std::chrono::milliseconds(20);
  EXPECT_EQ(approval(gate).get().error(), "Approval timed out");
  // A timeout is reported as "failed", while the stop further down is reported as "stopped".
  EXPECT_EQ(resolutions().back()["status"], "failed");
  const std::string old_id = approval_id_of(0);
  manager_.interaction_timeout = std::chrono::seconds(300);
  // Same request and call id as the expired approval, so only the approval id tells the two apart.
  auto newer = approval(gate);
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 2));
  EXPECT_EQ(submit_approval_response(manager_, {"r", "c", true, true, old_id}).error(),
            "No pending approval for request r tool_call_id c");
  EXPECT_FALSE(is_approval_remembered(manager_, "s", local_code_execution_grant().key));
  // The refused submit has neither settled nor removed the newer approval.
  EXPECT_TRUE(list_running_requests(manager_).at(0).pending_approval);
  // Ends the wait that is still open; otherwise the read below would block until the 300 second
  // timeout.
  cancel_request(manager_, "r");
  EXPECT_EQ(newer.get().error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(resolutions().back(), (nlohmann::json{{"status", "stopped"},
                                                  {"result", {{"approved", false}, {"error", "E_REQUEST_CANCELLED"},
                                                              {"proposal", Json::object()}}}}));
  EXPECT_TRUE(manager_.pending_approvals.empty());
  EXPECT_TRUE(manager_.approval_payloads.empty());
}

// Joined with "::", both pairs would give "a::b::c". The waits must therefore be kept apart by
// request and call id as two separate values.
TEST_F(InteractionWaitsTest, LookAlikeKeysReachOnlyTheirOwnWait) {
  admit("a", "s1");
  admit("a::b", "s2");
  auto first = approval({"a", "b::c", "exec", "Run?", std::nullopt, Json::object(), true});
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 1));
  auto second = approval({"a::b", "c", "exec", "Run?", std::nullopt, Json::object(), true});
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 2));
  // The later wait is rejected and the earlier one approved. Different verdicts would reveal an
  // answer that reached the wrong wait.
  ASSERT_TRUE(submit_approval_response(manager_, {"a::b", "c", false, false, std::nullopt}));
  EXPECT_EQ(second.get(), ApprovalVerdict::rejected);
  ASSERT_TRUE(submit_approval_response(manager_, {"a", "b::c", true, false, std::nullopt}));
  EXPECT_EQ(first.get(), ApprovalVerdict::approved);

  auto ask_a = ask("a", "b::c");
  ASSERT_TRUE(events_.wait_for("chat:ask", 1));
  auto ask_ab = ask("a::b", "c");
  ASSERT_TRUE(events_.wait_for("chat:ask", 2));
  // "a" is also the beginning of "a::b", so a release that matched by prefix would close the
  // second ask too.
  release_running_request(manager_, "a", "s1");  // closes only the waits of "a"
  EXPECT_EQ(ask_a.get().error(), "Ask cancelled");
  ASSERT_TRUE(submit_ask_response(manager_, "a::b", "c", AskResult{AskSelected{"x"}}));
  EXPECT_EQ(ask_ab.get()->answer, (AskResult{AskSelected{"x"}}).answer);
}

// Tries the trimmed action, then the trimmed tool name, then the word "tool". A blank action
// counts as missing, and so does one that is not a string, such as 5.
TEST(ApprovalActionLabel, FallsBackFromTheActionToTheToolName) {
  EXPECT_EQ(approval_action_label(" exec ", Json{{"action", "  run "}}), "run");
  EXPECT_EQ(approval_action_label(" exec ", Json{{"action", "  "}}), "exec");
  EXPECT_EQ(approval_action_label(" ", Json{{"action", 5}}), "tool");
}

}  // namespace
}  // namespace halvet
