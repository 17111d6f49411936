// What the model reads back after each tool call, in a real turn: the program started as a
// user starts it, a scripted model that makes one call a step, and the tool message of the
// model's next streamed request (never the stored artifact) checked for what the call did.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_model_server.h"
#include "support/mcp_stdio_peer.h"
#include "support/program_turn.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;

struct ScriptedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The tool results a streamed request carries, by call id, as text.
std::vector<std::pair<std::string, std::string>> tool_results_in(const json& body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& m : body.at("messages")) {
    if (m.value("role", "") != "tool") continue;
    const json& content = m.at("content");
    out.emplace_back(m.value("tool_call_id", ""), content.is_string() ? content.get<std::string>() : content.dump());
  }
  return out;
}

// One scripted call a step, then the answer "Done."; side calls get "{}".
testing::ModelHandler scripted_model(std::vector<ScriptedCall> calls) {
  return [calls = std::move(calls)](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      const std::size_t step = testing::tool_messages_in(r.json());
      ModelReply reply;
      if (step < calls.size()) {
        reply.tool_call(calls[step].id, calls[step].name, calls[step].arguments);
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class ToolResultTurnTest : public testing::ProgramTurnTest {
 protected:
  // The turn's tool messages as the model received them, by call id: each from the request
  // that followed its call.
  std::map<std::string, std::string> tool_messages(const testing::FakeModelServer& server) {
    std::map<std::string, std::string> out;
    for (const ModelRequest& r : server.requests()) {
      if (!testing::is_streamed_chat_request(r)) continue;
      for (auto& [id, text] : tool_results_in(r.json())) out.emplace(id, text);
    }
    return out;
  }

  // One turn to its chat:done, approving every approval the turn asks for and answering its
  // questions with `answers` in order.
  void run_approved_turn(const std::string& session, const std::string& request_id, const std::string& text,
                         std::vector<json> answers = {}) {
    const json messages = json::array({{{"role", "user"}, {"content", text}}});
    const auto started =
        call("start_chat", {{"request", {{"request_id", request_id}, {"session_id", session}, {"messages", messages}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    for (;;) {
      auto e = events_->next(240s);
      ASSERT_TRUE(e) << "no chat:done for " << request_id << "\n" << err_.get();
      const json data = json::parse(e->data, nullptr, false);
      if (!data.is_object() || data.value("request_id", "") != request_id) continue;
      ASSERT_NE(e->event, "chat:error") << e->data;
      if (e->event == "chat:ask") {
        ASSERT_FALSE(answers.empty()) << "unexpected question " << e->data;
        const auto answered = call("submit_ask_response", {{"requestId", request_id},
                                                           {"toolCallId", data.at("tool_call_id")},
                                                           {"result", answers.front()}});
        ASSERT_EQ(answered.status, 200) << answered.body;
        answers.erase(answers.begin());
      }
      if (e->event == "chat:approval_required") {
        const auto answered = call("submit_approval_response", {{"requestId", request_id},
                                                                {"toolCallId", data.at("tool_call_id")},
                                                                {"approved", true},
                                                                {"approvalId", data.at("approval_id")}});
        ASSERT_EQ(answered.status, 200) << answered.body;
      }
      if (e->event == "chat:done") {
        last_done_ = data;
        return;
      }
    }
  }

  json last_done_;  // the payload of the last turn's chat:done
};

// Per call, members of the summary in its tool message: what the call did, not only that
// it ran.
TEST_F(ToolResultTurnTest, EachResultShowsWhatTheCallDid) {
  struct Case {
    ScriptedCall call;
    std::vector<std::string> pointers;  // below the message's result_summary
  };
  const std::vector<Case> cases = {
      {{"call_status", "runtime", R"({"action":"status"})"},
       {"/readiness/workspace_env_ready", "/readiness/bootstrap_ready", "/readiness/managed_python_installed"}},
      {{"call_sched", "scheduler",
        R"({"action":"create_one_time","prompt":"Water the plants","name":"plants","trigger_mode":"after_minutes","after_minutes":30})"},
       {"/preview/task/id", "/preview/task/name", "/preview/trigger_at"}},
      {{"call_servers", "mcp", R"({"action":"list_servers"})"},
       {"/servers/0/name", "/servers/0/status", "/servers/0/tool_aliases", "/servers/0/transport"}},
      {{"call_create", "skills", R"({"action":"create","name":"weekly-notes","description":"Turns notes into a weekly summary"})"},
       {"/authoring_guidance", "/structure_validation/pass"}},
  };
  std::vector<ScriptedCall> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  testing::FakeModelServer server(scripted_model(calls));
  launch(server);
  run_approved_turn("s-results", "r-results", "Check the runtime and plan the plants.");

  const auto seen = tool_messages(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name + " " + c.call.arguments);
    ASSERT_TRUE(seen.contains(c.call.id)) << "no tool message\n" << err_.get();
    const json message = json::parse(seen.at(c.call.id), nullptr, false);
    ASSERT_TRUE(message.is_object() && message.contains("result_summary")) << seen.at(c.call.id);
    for (const std::string& pointer : c.pointers) {
      EXPECT_TRUE(message.at("result_summary").contains(json::json_pointer(pointer))) << pointer << " in " << message.dump();
    }
  }
  // The task the model is told of is the one the scheduler stored.
  const json sched = json::parse(seen.at("call_sched"))["result_summary"]["preview"];
  EXPECT_EQ(sched["task"]["name"], "plants");
  const auto listed = call("scheduler_list_tasks", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json stored = json::parse(listed.body, nullptr, false);
  const json& tasks = stored.is_array() ? stored : stored.value("tasks", json::array());
  ASSERT_EQ(tasks.size(), 1u) << listed.body;
  EXPECT_EQ(sched["task"]["id"], tasks[0].at("id")) << listed.body;
  ASSERT_TRUE(tasks[0].contains("one_time_at")) << listed.body;
  EXPECT_EQ(sched["task"]["one_time_at"], tasks[0].at("one_time_at")) << listed.body;
}

// The mcp tool's install and disable of a stdio server: the model reads the server's name,
// state and tool aliases, not only that the call went through.
TEST_F(ToolResultTurnTest, McpChangesNameTheServerAndItsTools) {
  const std::vector<ScriptedCall> calls = {
      {"call_install", "mcp",
       json{{"action", "install"}, {"name", "fixture"}, {"transport", "stdio"}, {"launcher", "command"},
            {"command", testing::mcp_fixture_path()}, {"args", json::array({"--tools", "2"})}}
           .dump()},
      {"call_list", "mcp", R"({"action":"list_servers"})"},
      {"call_disable", "mcp", R"({"action":"disable","name":"fixture"})"},
  };
  testing::FakeModelServer server(scripted_model(calls));
  launch(server);
  run_approved_turn("s-mcp", "r-mcp", "Install the fixture server, list, then disable it.");
  const auto seen = tool_messages(server);
  for (const ScriptedCall& c : calls) ASSERT_TRUE(seen.contains(c.id)) << c.id << "\n" << err_.get();

  const json installed = json::parse(seen.at("call_install"))["result_summary"];
  ASSERT_TRUE(installed.contains("server")) << installed.dump();
  EXPECT_EQ(installed["server"]["name"], "fixture") << installed.dump();
  EXPECT_EQ(installed["server"]["transport"], "stdio") << installed.dump();
  EXPECT_EQ(installed["server"]["tool_aliases"].size(), 2u) << installed.dump();

  const json listed = json::parse(seen.at("call_list"))["result_summary"];
  bool found = false;
  for (const json& server_line : listed["servers"]) {
    if (server_line["name"] != "fixture") continue;
    found = true;
    EXPECT_EQ(server_line["enabled"], true) << server_line.dump();
    EXPECT_EQ(server_line["tool_aliases"], installed["server"]["tool_aliases"]) << server_line.dump();
  }
  EXPECT_TRUE(found) << listed.dump();

  const json disabled = json::parse(seen.at("call_disable"))["result_summary"];
  EXPECT_EQ(disabled["server"]["name"], "fixture") << disabled.dump();
  EXPECT_EQ(disabled["server"]["enabled"], false) << disabled.dump();
}

// A failed office or user call reaches the model as a failure with the tool's own message.
TEST_F(ToolResultTurnTest, AFailedStateCallReadsAsAFailure) {
  struct Case {
    ScriptedCall call;
    std::string stored_text;  // the error text the tool gave, which the message must hold
  };
  const std::vector<Case> cases = {
      {{"call_office", "office", R"({"action":"check_runtime","artifact_type":"docx"})"}, "OFFICE_OSS_PYTHON_MISSING"},
      {{"call_odt", "office", R"({"action":"plan_workspace","artifact_type":"odt"})"}, "odt"},
      {{"call_user", "user", R"({})"}, "mode"},
      {{"call_delete", "user", R"({"mode":"delete"})"}, "delete"},
  };
  std::vector<ScriptedCall> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  testing::FakeModelServer server(scripted_model(calls));
  launch(server, [](EnvMap& env) { env.erase("HALVET_OFFICE_OSS_PYTHON"); });
  run_approved_turn("s-fail", "r-fail", "Make me a document.");

  const auto seen = tool_messages(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name + " " + c.call.arguments);
    ASSERT_TRUE(seen.contains(c.call.id)) << "no tool message\n" << err_.get();
    const json message = json::parse(seen.at(c.call.id), nullptr, false);
    ASSERT_TRUE(message.is_object()) << seen.at(c.call.id);
    EXPECT_EQ(message.value("status", ""), "error") << message.dump();
    EXPECT_NE(message.dump().find(c.stored_text), std::string::npos) << message.dump();
    ASSERT_TRUE(message.contains("state")) << message.dump();
    EXPECT_TRUE(message.at("state").contains("error")) << message.dump();
    EXPECT_EQ(message.value("state_summary", ""), message.at("state").value("error", "")) << message.dump();
  }
}

// A parameterless MCP tool called with `{}`, `{ }` or no argument text reaches its server
// with empty arguments; `files {}` is refused with the member it needs.
TEST_F(ToolResultTurnTest, EmptyArgumentsReachAToolThatNeedsNone) {
  testing::ModelHandler listing = testing::mcp_tools_handler(
      json::array({{{"name", "ping"}, {"description", "Answers pong"}, {"inputSchema", {{"type", "object"}}}}}));
  testing::FakeModelServer mcp([listing](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call")
      return testing::mcp_result_reply(body["id"], {{"content", json::array({{{"type", "text"}, {"text", "pong"}}})}});
    return listing(r);
  });
  std::vector<ScriptedCall> calls = {
      {"call_a", "mcp_fake__ping", "{}"},
      {"call_b", "mcp_fake__ping", " { } "},
      {"call_c", "files", "{}"},
  };
  // Some servers send no argument text at all.
  calls.push_back({"call_d", "mcp_fake__ping", ""});
  testing::FakeModelServer server(scripted_model(calls));
  launch(server);
  const auto installed = call("sidebar_install_mcp_server",
                              {{"request", {{"name", "fake"}, {"transport", "streamable_http"}, {"url", mcp.url("/mcp")}}}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  run_approved_turn("s-empty", "r-empty", "Ping the server.");

  std::vector<json> sent;
  for (const ModelRequest& r : mcp.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call") sent.push_back(body.at("params"));
  }
  ASSERT_EQ(sent.size(), 3u) << err_.get();
  for (const json& params : sent) {
    EXPECT_EQ(params.value("name", ""), "ping");
    EXPECT_EQ(params.at("arguments"), json::object()) << params.dump();
  }
  const auto seen = tool_messages(server);
  ASSERT_TRUE(seen.contains("call_c"));
  EXPECT_NE(seen.at("call_c").find("`action`"), std::string::npos) << seen.at("call_c");
}


// A call the program cannot run as asked is answered with why, never run: a tool that does
// not exist, and a key the tool's schema does not name.
TEST_F(ToolResultTurnTest, CallsThatCannotRunSayWhy) {
  struct Case {
    ScriptedCall call;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"call_teleport", "teleport", R"({"to":"mars"})"}, "TOOL_UNKNOWN: no tool named 'teleport'; this turn offers: "},
      {{"call_bogus", "web_fetch", R"({"url":"http://127.0.0.1:9/page","bogus":true})"},
       "Invalid web_fetch arguments: unknown field `bogus`; accepted: "},
  };
  std::vector<ScriptedCall> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  testing::FakeModelServer server(scripted_model(calls));
  launch(server);
  run_approved_turn("s-refused", "r-refused", "Go to mars and fetch the page.");
  const auto seen = tool_messages(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.name);
    ASSERT_TRUE(seen.contains(c.call.id)) << err_.get();
    EXPECT_NE(seen.at(c.call.id).find(c.said), std::string::npos) << seen.at(c.call.id);
  }
  EXPECT_NE(seen.at("call_teleport").find("files"), std::string::npos) << "the offered tools are listed";
}

// The spec that collect returns reaches the model whole: a model that passes exactly what it
// received to render_fast gets the page written, with no read of the stored result between.
TEST_F(ToolResultTurnTest, ACollectedSpecRendersAsReceived) {
  testing::FakeModelServer server([](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      const json body = r.json();
      ModelReply reply;
      std::optional<json> collected;
      for (auto& [id, text] : tool_results_in(body)) {
        if (id != "call_collect") continue;
        const json message = json::parse(text, nullptr, false);
        if (message.is_object() && message.contains("raw_payload")) collected = message["raw_payload"]["spec"];
      }
      switch (testing::tool_messages_in(body)) {
        case 0: reply.tool_call("call_collect", "report", R"({"action":"collect","report_type":"recent"})"); break;
        case 1:
          if (collected) {
            reply.tool_call("call_render", "report", json{{"action", "render_fast"}, {"spec", *collected}}.dump());
          } else {
            reply.text("No spec.");
          }
          break;
        default: reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  });
  launch(server);
  for (const char* id : {"s-a", "s-b"}) {
    const json session = {{"id", id}, {"title", std::string("Notes ") + id}, {"createdAt", 1000}, {"updatedAt", 2000},
                          {"messages", json::array({{{"role", "user"}, {"content", "hi"}},
                                                    {{"role", "assistant"}, {"content", "Hello"}}})}};
    ASSERT_EQ(call("save_chat_session", {{"request", {{"session", session}}}}).status, 200);
  }
  run_approved_turn("s-a", "r-collect", "Report on my sessions.",
                    {json{{"kind", "selected"}, {"value", "s-a, s-b"}}, json{{"kind", "selected"}, {"value", "fast"}}});
  const auto seen = tool_messages(server);
  ASSERT_TRUE(seen.contains("call_collect")) << err_.get();
  const json collected = json::parse(seen.at("call_collect"));
  ASSERT_TRUE(collected.contains("raw_payload")) << collected.dump();
  EXPECT_EQ(collected["raw_payload"]["spec"]["sessions"].size(), 2u) << collected.dump();
  EXPECT_TRUE(collected["raw_payload"].contains("next_step")) << collected.dump();
  ASSERT_TRUE(seen.contains("call_render")) << "the model got no spec: " << collected.dump();
  EXPECT_NE(seen.at("call_render").find("report_recent_"), std::string::npos) << seen.at("call_render");
  std::size_t pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(session_folder("s-a") / "reports"))
    pages += entry.path().extension() == ".html" ? 1 : 0;
  EXPECT_EQ(pages, 1u);
}

// Nothing to report is an answer: on a fresh home `report collect` tells the model there
// are no sessions, and the turn ends with the model's own answer rather than a stop.
TEST_F(ToolResultTurnTest, AnEmptyReportIsAnAnswer) {
  const std::vector<ScriptedCall> calls = {{"call_collect", "report", R"({"action":"collect","report_type":"daily"})"}};
  testing::FakeModelServer server(scripted_model(calls));
  launch(server);
  run_approved_turn("s-report", "r-report", "Make my daily report.");
  const auto seen = tool_messages(server);
  ASSERT_TRUE(seen.contains("call_collect")) << err_.get();
  EXPECT_NE(seen.at("call_collect").find("no_sessions"), std::string::npos) << seen.at("call_collect");
  EXPECT_EQ(last_done_.dump().find("Stopped by user"), std::string::npos) << last_done_.dump();
  EXPECT_NE(last_done_.dump().find("Done."), std::string::npos) << last_done_.dump();
}

// The model's stream forms other than OpenAI's, reached through the service route with
// the saved endpoint cleared; one scripted call a step, side calls answered in kind.
enum class Wire { anthropic, gemini };

bool is_wire_stream(Wire wire, const ModelRequest& r) {
  if (wire == Wire::gemini) return r.path.find(":streamGenerateContent") != std::string::npos;
  const json body = json::parse(r.body, nullptr, false);
  return r.path.ends_with("/messages") && body.is_object() && body.value("stream", false);
}

// The tool results a request of the wire carries.
std::size_t wire_tool_results(Wire wire, const json& body) {
  std::size_t n = 0;
  const json& turns = body.value(wire == Wire::gemini ? "contents" : "messages", json::array());
  for (const json& turn : turns) {
    const json& parts = turn.value(wire == Wire::gemini ? "parts" : "content", json::array());
    if (!parts.is_array()) continue;
    for (const json& part : parts) {
      n += wire == Wire::gemini ? part.contains("functionResponse") : part.value("type", "") == "tool_result";
    }
  }
  return n;
}

testing::ModelHandler wire_model(Wire wire, std::vector<ScriptedCall> calls) {
  return [wire, calls = std::move(calls)](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    const ModelReply side = ModelReply().text("{}");
    if (is_wire_stream(wire, r)) {
      const std::size_t step = wire_tool_results(wire, r.json());
      ModelReply reply;
      if (step < calls.size()) {
        reply.tool_call(calls[step].id, calls[step].name, calls[step].arguments);
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(wire == Wire::gemini ? testing::gemini_stream_events(reply)
                                                      : testing::anthropic_stream_events(reply));
    }
    if (wire == Wire::anthropic && r.path.ends_with("/messages"))
      return testing::json_script(200, testing::anthropic_message(side));
    if (wire == Wire::gemini && r.path.find(":generateContent") != std::string::npos)
      return testing::json_script(200, testing::gemini_response(side));
    if (r.path.ends_with("/chat/completions")) return testing::json_script(200, testing::openai_completion(side));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class EmptyArgumentsWireTest : public ToolResultTurnTest, public ::testing::WithParamInterface<Wire> {};

// `{}` and `{ }` reach a parameterless MCP tool in the Anthropic and Gemini forms too.
TEST_P(EmptyArgumentsWireTest, EmptyArgumentsReachAToolThatNeedsNone) {
  const Wire wire = GetParam();
  testing::ModelHandler listing = testing::mcp_tools_handler(
      json::array({{{"name", "ping"}, {"description", "Answers pong"}, {"inputSchema", {{"type", "object"}}}}}));
  testing::FakeModelServer mcp([listing](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call")
      return testing::mcp_result_reply(body["id"], {{"content", json::array({{{"type", "text"}, {"text", "pong"}}})}});
    return listing(r);
  });
  testing::FakeModelServer server(
      wire_model(wire, {{"call_a", "mcp_fake__ping", "{}"}, {"call_b", "mcp_fake__ping", " { } "}}));
  launch(server, [&](EnvMap& env) {
    env["LLM_PROVIDER"] = wire == Wire::gemini ? "gemini" : "anthropic";
    env["LLM_CHAT_MODEL"] = wire == Wire::gemini ? "gemini-fake" : "claude-fake";
    env["LLM_API_KEY"] = "sk-fake";
    for (const char* row : {"STAGE", "CN", "US", "EU"})
      env[std::string("HALVET_ENV_") + row + "_LLM_BASE_URL"] = server.url(wire == Wire::gemini ? "" : "/v1");
  });
  ASSERT_EQ(call("save_custom_llm_endpoint", {{"endpoint", nullptr}, {"customLlmApikey", nullptr}}).status, 200);
  const auto installed = call("sidebar_install_mcp_server",
                              {{"request", {{"name", "fake"}, {"transport", "streamable_http"}, {"url", mcp.url("/mcp")}}}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  run_approved_turn("s-wire", "r-wire", "Ping the server.");

  std::size_t streams = 0;
  for (const ModelRequest& r : server.requests()) streams += is_wire_stream(wire, r) ? 1 : 0;
  ASSERT_GE(streams, 1u) << "the turn did not use the wire form\n" << err_.get();
  std::vector<json> sent;
  for (const ModelRequest& r : mcp.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call") sent.push_back(body.at("params"));
  }
  ASSERT_EQ(sent.size(), 2u) << err_.get();
  for (const json& params : sent) EXPECT_EQ(params.at("arguments"), json::object()) << params.dump();
}

INSTANTIATE_TEST_SUITE_P(Wires, EmptyArgumentsWireTest, ::testing::Values(Wire::anthropic, Wire::gemini));

}  // namespace
}  // namespace halvet
