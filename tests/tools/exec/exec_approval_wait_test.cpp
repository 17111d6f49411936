// Exec runs through the chat requests' real approval wait, as start-up installs it: what
// starts unasked, what puts a question on the page, and a reviewer's denial under auto
// review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "support/chat_events.h"
#include "tools/exec/exec_approval.h"
#include "tools/exec/exec_fixture.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExecThroughTheApprovalWait : public testing::ExecToolTest {
 protected:
  void SetUp() override {
    ExecToolTest::SetUp();
    install_chat_interaction_seams();
    std::ofstream(session.folder / "notes.txt") << "hello\n";
  }
  void TearDown() override {
    set_exec_auto_review_runner({});
    set_await_user_answer({});
    set_is_scheduled_run_request({});
    ExecToolTest::TearDown();
  }

  void admit(const std::string& request_id, PermissionMode mode) {
    auto source = register_running_request(manager_, request_id, "s1", RequestAdmission{std::nullopt, mode});
    ASSERT_TRUE(source) << source.error();
  }
  Result<json> run(const std::string& request_id, const std::string& call_id, json args) {
    ExecToolCall call;
    call.app = events_.app();
    call.chat_manager = &manager_;
    call.sessions = &sessions;
    call.session_id = "s1";
    call.session = &session;
    call.request_id = request_id;
    call.tool_call_id = call_id;
    args["action"] = "run";
    call.arguments = std::move(args);
    return execute_exec_tool(call, state);
  }
  std::vector<Json> resolutions() const { return events_.approval_results(); }

  ChatManager manager_;
  testing::ChatEventApp events_;
};

TEST_F(ExecThroughTheApprovalWait, AListingStartsUnaskedAndRiskyRunsPutTheQuestionOnThePage) {
  admit("req-1", PermissionMode::default_permissions);
  auto listed = run("req-1", "call-ls", {{"command", "ls"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE((*listed)["stdout"].get<std::string>().find("notes.txt"), std::string::npos);
  EXPECT_TRUE(events_.named("chat:approval_required").empty());
  ASSERT_EQ(resolutions().size(), 1u);
  EXPECT_EQ(resolutions()[0]["approval_source"], "inspect_allowlist");

  // Each of these would run a program the model chose; rejected, none of them starts.
  std::ofstream(session.folder / "x.py") << "open('started_py', 'w').close()\n";
  script("x.sh", "touch started_sh");
  const json runs[] = {
      {{"command", "python3"}, {"args", {"x.py", "--help"}}},
      {{"command", "grep"}, {"args", {"-h", ".", (session.folder / "notes.txt").string()}}},
      {{"command", "rg"}, {"args", {"--pre", "./x.sh", "foo", "."}}},
  };
  std::size_t n = 0;
  for (const json& args : runs) {
    const std::string call_id = "call-" + std::to_string(++n);
    auto answered = std::async(std::launch::async, [&] { return run("req-1", call_id, args); });
    ASSERT_TRUE(events_.wait_for("chat:approval_required", n)) << args.dump();
    const auto question = events_.named("chat:approval_required").at(n - 1).payload;
    EXPECT_EQ(question["tool_name"], "exec");
    EXPECT_EQ(question["tool_call_id"], call_id + "::exec::run");
    EXPECT_EQ(question["proposal"]["command"], args["command"]);
    ASSERT_TRUE(submit_approval_response(manager_, ApprovalAnswer{"req-1", call_id + "::exec::run", false,
                                                                  std::nullopt, question["approval_id"].get<std::string>()}));
    auto rejected = answered.get();
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ((*rejected)["status"], "rejected") << args.dump();
    EXPECT_EQ((*rejected)["proposal"], question["proposal"]);
  }
  EXPECT_FALSE(fs::exists(session.folder / "started_py"));
  EXPECT_FALSE(fs::exists(session.folder / "started_sh"));
  EXPECT_EQ(resolutions().back()["approved"], false);
}

TEST_F(ExecThroughTheApprovalWait, AReviewerDenialUnderAutoReviewStartsNothingAndAsksNobody) {
  admit("req-2", PermissionMode::auto_review);
  int reviews = 0;
  set_exec_auto_review_runner(
      [&reviews](std::string_view request_id, const AutoReviewRequest& request, std::stop_token) -> Result<AutoReviewVerdict> {
        ++reviews;
        EXPECT_EQ(request_id, "req-2");
        EXPECT_NE(request.payload.find("started"), std::string::npos);
        return AutoReviewVerdict{"high", "Writes outside the task.", "Unrequested write", AutoReviewDecision::deny};
      });
  auto denied = run("req-2", "call-1", {{"command", "touch"}, {"args", {"started"}}});
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ((*denied)["status"], "auto_review_denied");
  EXPECT_EQ((*denied)["message"], "Writes outside the task.");
  EXPECT_EQ((*denied)["success"], false);
  EXPECT_EQ(reviews, 1);
  EXPECT_FALSE(fs::exists(session.folder / "started"));
  EXPECT_TRUE(events_.named("chat:approval_required").empty());
  for (const json& r : resolutions()) EXPECT_NE(r["approved"], true) << r.dump();
}

}  // namespace
}  // namespace halvet
