// The automatic reviewer: the approval wait (on its own) and exec runs (through what
// start-up installs) under auto review both reach the reviewer model, and once the chat
// manager is gone an exec review fails into a question rather than an approval.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/requests/chat_manager.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "infra/llm/llm_config.h"
#include "main/startup.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/exec/exec_approval.h"
#include "tools/exec/exec_fixture.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::FakeModelServer;

// The verdict is placed at choices[0].message.content as a string, so the JSON object a test
// passes in travels as escaped text inside the reply's own JSON.
testing::StreamScript reviewer_says(const std::string& verdict) {
  return testing::json_script(200, Json{{"choices", Json::array({Json{{"message", Json{{"content", verdict}}}}})}});
}

class ApprovalReviewers : public testing::ExecToolTest {
 protected:
  void SetUp() override {
    ExecToolTest::SetUp();
    // Under auto review the model decides first. The recorder's answer of false means that any
    // question which still reaches it is refused, so a review that falls through cannot let the
    // command run.
    recorded->mode = PermissionMode::auto_review;
    recorded->answer = false;
  }
  void TearDown() override {
    // The runner and the endpoint sources are set through free functions, outside the fixture
    // object, so they would outlast it. Clearing both keeps one test's reviewer and server address
    // out of the next test.
    set_exec_auto_review_runner({});
    set_llm_config_sources({});
    ExecToolTest::TearDown();
  }
  void use_endpoint(const std::string& base) {
    // The lambda copies the address, so the caller may pass a temporary. A second call replaces
    // the first endpoint, which lets a test move between two servers.
    set_llm_config_sources(LlmConfigSources{
        {}, [base] { return std::optional<LlmUserEndpoint>(LlmUserEndpoint{base, "chat-m", "mm-m", "emb-m", "key-1"}); }});
  }

  // As members these are set before SetUp runs and restored only after TearDown, so the settings
  // hold for the whole test.
  ScopedEnv provider_{"LLM_PROVIDER", std::nullopt};
  ScopedEnv memory_model_{"LLM_MEMORY_MODEL", "mem-1"};
  ScopedEnv memory_provider_{"LLM_MEMORY_PROVIDER", std::nullopt};
};

TEST_F(ApprovalReviewers, TheWaitAndExecRunsAskTheReviewerModel) {
  const std::string deny = R"({"decision":"deny","risk_level":"high","reason":"Touches files unasked."})";
  // One scripted reply for the wait and one for the exec run; the count of two requests at the end
  // relies on this split.
  FakeModelServer server({reviewer_says(deny), reviewer_says(deny)});
  use_endpoint(server.url("/v1"));
  auto manager = std::make_shared<ChatManager>();
  install_approval_reviewers(manager);

  // The chat layer's wait for a request under auto review: the model's denial settles it.
  ASSERT_TRUE(register_running_request(*manager, "req-1", "s1",
                                       RequestAdmission{std::nullopt, PermissionMode::auto_review}));
  // There is no app here to carry a question to a page, so the rejection has to come from the
  // model.
  const Result<ApprovalVerdict> waited = await_user_approval(
      nullptr, *manager, ApprovalWaitRequest{"req-1", "call-1", "python", "Run it?", std::nullopt, Json{{"action", "run"}}});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(*waited, ApprovalVerdict::rejected);
  release_running_request(*manager, "req-1", "s1");
  // The same reviewer step on its own hands back the model's reason.
  FakeModelServer again({reviewer_says(deny)});
  // The lone reviewer step goes to a second server so that it does not use up the first one's
  // remaining reply. The endpoint must be switched back before exec runs.
  use_endpoint(again.url("/v1"));
  const AutoReviewOutcome reviewed =
      review_for_approval_wait(PermissionMode::auto_review, "req-1", manager->http, "run",
                               AutoReviewInput{"python", "Run it?", Json{{"action", "run"}}, std::nullopt}, {});
  ASSERT_TRUE(std::holds_alternative<AutoReviewDenied>(reviewed));
  EXPECT_EQ(std::get<AutoReviewDenied>(reviewed).result["message"], "Touches files unasked.");
  use_endpoint(server.url("/v1"));

  auto denied = exec({{"action", "run"}, {"command", "touch"}, {"args", {"started"}}});
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ((*denied)["status"], "auto_review_denied");
  EXPECT_FALSE(std::filesystem::exists(session.folder / "started"));
  // A denial is final: the command is refused without a question being asked.
  EXPECT_TRUE(recorded->asked.empty());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("x-result-id"), "req-1");
    EXPECT_EQ(request.json()["messages"][0]["content"], std::string(kAutoReviewSystemPrompt));
  }
  // Requests are kept in arrival order, so index 1 is the exec review, and its second message must
  // carry the command under review.
  EXPECT_NE(requests[1].json()["messages"][1]["content"].get<std::string>().find("touch"), std::string::npos);
}

TEST_F(ApprovalReviewers, WithTheManagerGoneAReviewTurnsIntoAQuestion) {
  auto manager = std::make_shared<ChatManager>();
  install_approval_reviewers(manager);
  // The installed reviewers do not keep the manager alive, so dropping this reference is enough to
  // make the review fail.
  manager.reset();
  auto asked = exec({{"action", "run"}, {"command", "touch"}, {"args", {"started"}}});
  ASSERT_TRUE(asked) << asked.error();
  // The status is the recorder's refusal, not auto_review_denied: the failed review was turned
  // into a question, and the question carries the failure in its proposal.
  EXPECT_EQ((*asked)["status"], "rejected");
  ASSERT_EQ(recorded->asked.size(), 1u);
  EXPECT_FALSE(recorded->asked_with_review[0]);
  EXPECT_EQ(recorded->asked[0].proposal["auto_review"]["status"], "error");
  EXPECT_EQ(recorded->asked[0].proposal["auto_review"]["reason"], "auto review is not available yet");
  EXPECT_FALSE(std::filesystem::exists(session.folder / "started"));
}

}  // namespace
}  // namespace halvet
