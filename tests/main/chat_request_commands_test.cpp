// The chat request commands over loopback: each command's reply and the events it leads to
// on the page's event stream.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/turn/chat_turn.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/chat_manager.h"
#include "infra/file_hash.h"
#include "infra/llm/llm_config.h"
#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

// Runs the real command dispatch with a chat manager the test also holds. A test first puts its
// own turn into run_chat_turn_for_tests, then starts it with start_chat and follows it through the
// event stream. The order of the members matters: the harness's set-up callback reads manager_, so
// manager_ is declared before shell_, and the stream reader, which connects to the shell, is
// destroyed first.
class ChatRequestCommandsTest : public testing::IsolatedHomeTest {
 protected:
  ChatRequestCommandsTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  // The next event of that name on the page's stream (others are skipped); none after a
  // generous bound.
  std::optional<json> next_event(const std::string& name) {
    // Skipped events are consumed, so calls must follow the order in which events are sent: asking
    // for chat:done first would throw away an earlier chat:ask. The search ends at the first wait
    // of 10 seconds without an event, or after 50 events with other names.
    for (int i = 0; i < 50; ++i) {
      auto e = events_->next(std::chrono::seconds(10));
      if (!e) return std::nullopt;
      if (e->event == name) return json::parse(e->data);
    }
    return std::nullopt;
  }
  void SetUp() override {
    // The stream is connected before any command is sent, so a turn that finishes at once cannot
    // emit its event before anyone listens.
    events_.emplace(shell_.port(), "/events", testing::Headers{{"X-Halvet-Token", shell_.token()}});
    ASSERT_TRUE(events_->wait_connected());
  }

  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) { b.manage(manager_); }};
  std::optional<testing::SseReader> events_;
};

// A turn that waits for one question's answer and sends it back as its answer.
Status asking_turn(const ChatRequest&, const shell::App* app, ChatManager& m, std::string id, std::stop_token stop) {
  // This blocks the turn until an answer is submitted or the stop token fires. The error of a wait
  // that fails becomes the turn's own error, and no chat:done is emitted here.
  auto answer = await_user_answer(app, m, AskWaitRequest{id, "call-1", "Which?", std::nullopt, "general"}, stop);
  if (!answer) return fail(std::move(answer.error()));
  // std::get throws for any other kind of answer, so a test using this turn may only complete it
  // with free_text.
  app->emit("chat:done", json{{"request_id", id}, {"content", std::get<AskFreeText>(answer->answer).value}});
  return ok();
}

TEST_F(ChatRequestCommandsTest, StartChatAnswersTheRequestIdAndRefusesABadRequest) {
  manager_->run_chat_turn_for_tests = [](const ChatRequest& r, const shell::App* app, ChatManager&, std::string id,
                               std::stop_token) -> Status {
    app->emit("chat:done", json{{"request_id", id}, {"content", "echo " + r.messages.at(0).content}});
    return ok();
  };
  auto started = call("start_chat", {{"request", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = json::parse(started.body).get<std::string>();
  // The request named no id, so one is made for it. The pattern is a version 4 UUID: the third
  // group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto done = next_event("chat:done");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (json{{"request_id", id}, {"content", "echo hi"}}));
  // The request gave no session either, and the logged session hash is that of the request id,
  // which shows the id standing in for the session.
  EXPECT_EQ(home_.log_events("chat.start").at(0)["session_id_hash"], short_sha256_hex(id));

  // The bad request is refused while its arguments are read, before a start is logged, so the
  // count of chat.start events stays at one.
  auto bad = call("start_chat", {{"request", {{"messages", nullptr}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body),
            "invalid args `request` for command `start_chat`: invalid type: null, expected a sequence");
  EXPECT_EQ(home_.log_events("chat.start").size(), 1u);
}

// A provider that refuses the key and quotes it back: the page's error and the log show
// the refusal with the key masked.
TEST_F(ChatRequestCommandsTest, AProviderErrorThatEchoesTheKeyReachesThePageAndTheLogMasked) {
  const std::string key = "sk-live-echoed-key-0123456789";
  testing::FakeModelServer server(std::vector<testing::StreamScript>{testing::json_script(
      401, testing::openai_error_body("Incorrect API key provided: " + key + ". Check the key you set.",
                                      "invalid_request_error", nullptr, "invalid_api_key"))});
  // The address and key are captured by value, since the source may be called from the turn while
  // this test waits.
  set_llm_config_sources(LlmConfigSources{
      {}, [url = server.url("/v1"), key] {
        return std::optional<LlmUserEndpoint>(LlmUserEndpoint{url, "chat-m", "chat-m", "embed-m", key});
      }});
  // This hook puts the real turn back in place; the lambda only turns the app pointer into the
  // reference that run_chat_turn takes.
  manager_->run_chat_turn_for_tests = [](const ChatRequest& request, const shell::App* app, ChatManager& manager,
                               std::string id, std::stop_token stop) {
    return run_chat_turn(request, *app, manager, std::move(id), std::move(stop));
  };
  auto started = call("start_chat", {{"request", {{"request_id", "r-key"},
                                                  {"session_id", "s-key"},
                                                  {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  auto error = next_event("chat:error");
  // The sources are cleared before the assertion on the event, because a failed ASSERT leaves the
  // test at once and would keep this endpoint set for later tests.
  set_llm_config_sources({});
  ASSERT_TRUE(error);
  const std::string text = (*error)["error"];
  // Both halves matter: the provider's sentence must survive around the mask, and the key itself
  // must be gone. Dropping the whole message would pass the second check but not this one.
  EXPECT_NE(text.find("Incorrect API key provided: [redacted]. Check the key you set."), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  ASSERT_FALSE(server.requests().empty());
  const std::string log = home_.log_text();
  // Finding chat.done first proves that the turn was logged, so the missing key below is not just
  // the result of an empty log.
  EXPECT_NE(log.find("chat.done"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(ChatRequestCommandsTest, StopChatAndTheListingFollowARunningTurn) {
  manager_->run_chat_turn_for_tests = asking_turn;
  auto started = call("start_chat", {{"request", {{"request_id", "r1"}, {"session_id", "s1"}, {"messages", json::array()}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  // Waiting for the question makes sure the turn is pending before it is listed and stopped;
  // without this the listing could run too early.
  auto asked = next_event("chat:ask");
  ASSERT_TRUE(asked);
  auto listed = json::parse(call("get_running_requests", json::object()).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["request_id"], "r1");
  EXPECT_EQ(listed[0]["session_id"], "s1");
  // The listing must repeat the event's payload exactly, so a change to one has to be made in the
  // other.
  EXPECT_EQ(listed[0]["pending_ask"], *asked);

  // The command's own arguments use camel case, as in requestId, while the fields inside the
  // request record use snake case, as in request_id.
  auto stopped = call("stop_chat", {{"requestId", "r1"}});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "null");
  auto done = next_event("chat:done");
  ASSERT_TRUE(done);
  // The waiting turn only emits chat:done with an answer's text, so this content comes from the
  // stop and not from the turn.
  EXPECT_EQ(*done, (json{{"request_id", "r1"}, {"content", "[Stopped by user]"}}));
  EXPECT_EQ(call("get_running_requests", json::object()).body, "[]");
  // Stopping an id that was never started is no error and gives the same null reply.
  EXPECT_EQ(call("stop_chat", {{"requestId", "never"}}).body, "null");
}

TEST_F(ChatRequestCommandsTest, SubmitAskResponseAnswersTheWaitingTool) {
  manager_->run_chat_turn_for_tests = asking_turn;
  ASSERT_EQ(call("start_chat", {{"request", {{"request_id", "r2"}, {"messages", json::array()}}}}).status, 200);
  ASSERT_TRUE(next_event("chat:ask"));
  // An unknown kind is refused while the arguments are read, so the question stays pending for the
  // calls that follow.
  auto bad = call("submit_ask_response", {{"requestId", "r2"}, {"toolCallId", "call-1"}, {"result", {{"kind", "typed"}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid args `result` for command `submit_ask_response`: unknown variant `typed`"),
            std::string::npos)
      << bad.body;
  // The kind is valid here, but the tool call id does not match. A question is found by request id
  // and tool call id together, and a miss leaves the real one waiting: the third call can still
  // answer it with blue.
  auto wrong = call("submit_ask_response", {{"requestId", "r2"}, {"toolCallId", "other"}, {"result", {{"kind", "cancelled"}}}});
  EXPECT_EQ(json::parse(wrong.body), "No pending ask for request r2 tool_call_id other");
  auto answered =
      call("submit_ask_response", {{"requestId", "r2"}, {"toolCallId", "call-1"}, {"result", {{"kind", "free_text"}, {"value", "blue"}}}});
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "null");
  auto done = next_event("chat:done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["content"], "blue");
}

TEST_F(ChatRequestCommandsTest, SubmitApprovalResponseDecidesTheWaitingApproval) {
  manager_->run_chat_turn_for_tests = [](const ChatRequest&, const shell::App* app, ChatManager& m, std::string id,
                               std::stop_token stop) -> Status {
    // The write scope in the proposal is what the remembered approval is later keyed on, so
    // changing workspace here changes the scoped keys that are checked at the end.
    auto decision = await_user_approval(
        app, m,
        ApprovalWaitRequest{id, "call-9", "exec", "Run?", local_code_execution_grant(),
                            Json{{"script_inspection", {{"write_scope", "workspace"}}}}, true},
        stop);
    if (!decision) return fail(std::move(decision.error()));
    app->emit("chat:done", json{{"request_id", id}, {"content", *decision == ApprovalVerdict::approved ? "approved" : "rejected"}});
    return ok();
  };
  // The session id is given because the approval is remembered per session; the lookups below use
  // the same s3.
  ASSERT_EQ(call("start_chat", {{"request", {{"request_id", "r3"}, {"session_id", "s3"}, {"messages", json::array()}}}}).status,
            200);
  auto required = next_event("chat:approval_required");
  ASSERT_TRUE(required);
  // The approval id is not known in advance, so it is taken from the event and sent back with the
  // answer.
  const std::string approval_id = (*required)["approval_id"];
  auto answered = call("submit_approval_response", {{"requestId", "r3"}, {"toolCallId", "call-9"}, {"approved", true},
                                                    {"rememberForSession", true}, {"approvalId", approval_id}});
  EXPECT_EQ(answered.status, 200) << answered.body;
  auto done = next_event("chat:done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["content"], "approved");
  // Stored with the script's write scope: it covers write-free scripts and workspace
  // writers, never a script that writes outside.
  EXPECT_TRUE(is_approval_remembered(*manager_, "s3", local_code_execution_scoped_key("workspace")));
  EXPECT_TRUE(is_approval_remembered(*manager_, "s3", local_code_execution_scoped_key("none")));
  EXPECT_FALSE(is_approval_remembered(*manager_, "s3", local_code_execution_scoped_key("outside")));
  // An approval can be answered once. The first answer removed the pending entry, so the same ids
  // now find nothing.
  auto late = call("submit_approval_response", {{"requestId", "r3"}, {"toolCallId", "call-9"}, {"approved", true}});
  EXPECT_EQ(json::parse(late.body), "No pending approval for request r3 tool_call_id call-9");
}

}  // namespace
}  // namespace halvet::commands
