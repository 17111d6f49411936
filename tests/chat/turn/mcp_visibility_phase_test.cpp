// The turn's MCP visibility step against a loopback embeddings server: the stop check after
// the decision, the filtered tool list and the visible summaries.
#include "chat/turn/mcp_visibility_phase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/text.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace halvet::testing;

// An enabled, active server whose tools carry the alias mcp_<name>__t<i>: phase_summary("zeta", 2)
// lists mcp_zeta__t0 and mcp_zeta__t1. Tests change single fields afterwards, such as `enabled`.
McpServerSummary phase_summary(const std::string& name, std::size_t tools = 1) {
  McpServerSummary summary;
  summary.name = name;
  summary.transport = "streamable_http";
  summary.status = "active";
  summary.enabled = true;
  summary.tool_count = tools;
  for (std::size_t i = 0; i < tools; ++i) {
    const std::string tool = concat("t", i);
    summary.tools.push_back(McpToolSummary{concat("mcp_", name, "__", tool), tool, concat(name, " ", tool), name, true,
                                           McpToolRole::Unknown});
  }
  return summary;
}

// Gives each listed tool one definition named by its alias, so every definition made here has a
// matching entry in a summary. Tests append further names to get definitions without such a match.
std::vector<ToolDefinition> phase_definitions(const std::vector<McpServerSummary>& summaries) {
  std::vector<ToolDefinition> out;
  for (const McpServerSummary& summary : summaries)
    for (const McpToolSummary& tool : summary.tools) out.push_back({tool.alias_name, tool.description, json::object()});
  return out;
}

// Points the embedding role at a local server and keeps a stop source that the server's reply
// handler can trigger in the middle of a request. `server_` is declared last on purpose: its
// handler uses `stop_` and `stop_on_query_`, which are therefore built before it and destroyed
// after it.
class McpVisibilityPhaseTest : public IsolatedHomeTest {
 protected:
  McpVisibilityPhaseTest()
      : IsolatedHomeTest({.log_profile = "debug"}),
        server_([this](const ModelRequest& request) -> std::optional<StreamScript> {
          if (request.path != "/v1/embeddings") return std::nullopt;
          const json body = request.json();
          json vectors = json::array();
          bool query = false;
          for (const json& text : body["input"]) {
            // One text with this marker is enough to make the whole batch count as the query
            // request.
            query = query || text.get<std::string>().find("signals:") != std::string::npos;
            // Each text gets the same vector, so similarity cannot rank one server above another.
            vectors.push_back(json::array({1.0, 0.0}));
          }
          StreamScript reply = json_script(200, openai_embeddings_body(vectors));
          // The stop is requested before the reply is handed over, and the reply is then held for
          // 20 s. The caller is thus waiting on the network when the token fires and can return
          // early only by watching that token.
          if (query && stop_on_query_) {
            stop_.request_stop();
            reply.head_delay = std::chrono::seconds{20};
          }
          return reply;
        }) {
    config_.embedding = LlmRoleConfig{LlmProvider::openai, "embed-a", server_.url("/v1"), "k", LlmRoute::custom_endpoint};
    client_.connect_timeout = std::chrono::seconds{5};
    // Longer than the 20 s hold, so a client timeout cannot be what ends the stopped call early.
    client_.total_timeout = std::chrono::seconds{60};
  }

  // Runs the step with one fixed user message, request id "req-9" and the fixture's stop token, so
  // the tests differ just in servers, definitions and the stop flag.
  Result<TurnMcpVisibility> resolve(const std::vector<McpServerSummary>& summaries,
                                    const std::vector<ToolDefinition>& definitions) {
    const std::vector<ChatMessageInput> messages{{"user", "weather report please", {}}};
    return resolve_turn_mcp_visibility(config_, summaries, definitions, messages, "req-9", client_, stop_.get_token());
  }

  // Must be set before resolve(), since the handler reads it while the request runs.
  bool stop_on_query_ = false;
  std::stop_source stop_;
  LlmConfig config_;
  http::Options client_;
  FakeModelServer server_;
};

// Four enabled servers make the step embed the query; with two, as in the next test, it sends no
// request. If no query were sent here, the handler would not request the stop and the call would
// not end in the expected error.
TEST_F(McpVisibilityPhaseTest, AStopDuringTheQueryEmbeddingEndsTheTurnWithoutALogLine) {
  stop_on_query_ = true;
  const std::vector<McpServerSummary> summaries{phase_summary("a"), phase_summary("b"), phase_summary("c"),
                                                phase_summary("d")};
  const auto started = std::chrono::steady_clock::now();
  const Result<TurnMcpVisibility> out = resolve(summaries, phase_definitions(summaries));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(elapsed, std::chrono::seconds{2});  // the held reply would take 20 s
  // Neither the text line nor the structured event may appear, because a cancelled turn has no
  // decision to report.
  EXPECT_TRUE(lines_with(home_.log_text(), "[mcp-visibility]").empty());
  EXPECT_TRUE(home_.log_events("mcp.visibility").empty());
}

// Of eight definitions five remain. The tool of the disabled server goes, as do the two mcp_ names
// that no listed tool carries, while "mcp" and "files" belong to no server and pass through.
TEST_F(McpVisibilityPhaseTest, OfferedToolsAndVisibleSummaries) {
  std::vector<McpServerSummary> summaries{phase_summary("zeta", 2), phase_summary("off"), phase_summary("alpha")};
  summaries[1].enabled = false;
  std::vector<ToolDefinition> definitions = phase_definitions(summaries);
  definitions.push_back({"mcp_gone__x", "", json::object()});  // its server is not in the summaries
  definitions.push_back({"mcp_alpha__unlisted", "", json::object()});  // not among alpha's tools
  definitions.push_back({"mcp", "", json::object()});
  definitions.push_back({"files", "", json::object()});
  const Result<TurnMcpVisibility> out = resolve(summaries, definitions);
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> offered;
  for (const ToolDefinition& tool : out->tools) offered.push_back(tool.name);
  // The tools come back sorted by name although zeta's were given first; the summaries checked
  // below keep their input order.
  EXPECT_EQ(offered, (std::vector<std::string>{"files", "mcp", "mcp_alpha__t0", "mcp_zeta__t0", "mcp_zeta__t1"}));
  EXPECT_EQ(out->tool_names, (std::set<std::string>(offered.begin(), offered.end())));
  std::vector<std::string> shown;
  for (const McpServerSummary& summary : out->visible_summaries) shown.push_back(summary.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"zeta", "alpha"}));
  // Two enabled servers are settled without asking for embeddings.
  EXPECT_TRUE(server_.requests().empty());
  const auto events = home_.log_events("mcp.visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["request_id"], "req-9");
  // Counts the tools of servers only: one of alpha and two of zeta, without "files" and "mcp".
  EXPECT_EQ(events[0]["visible_tools"], 3);
  EXPECT_EQ(lines_with(home_.log_text(), "[mcp-visibility] request=req-9 ").size(), 1u);
}

}  // namespace
}  // namespace halvet
