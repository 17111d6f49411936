// The dispatcher's MCP server route, installed as start-up installs it: calls of the
// reference server (tests/mcp, npm ci) over both transports, and the checks before a call and
// the result handling after it against the C++ stdio fixture, whose record lists every call.
#include "tools/mcp/mcp_server_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/mcp_reference_server.h"
#include "support/mcp_stdio_peer.h"
#include "tools/mcp/mcp_mediation.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

// Runs against the real reference server, so it needs the npm packages and skips without them. The
// session runtime is a plain member, as no case here looks at the session table.
class McpServerRoute : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    // Checked before anything is installed; a skip here keeps the test body from running, though
    // TearDown still runs.
    if (!std::filesystem::exists(testing::mcp_peer_bin("mcp-server-everything"))) {
      GTEST_SKIP() << "tests/mcp/node_modules is missing: run scripts/install-deps.sh";
    }
    // What the child must never see: the program's keys.
    home_.env("LLM_API_KEY", "planted-llm-key-5d2b");
    // Installs the argument and result hooks that TearDown removes. They must be in place before
    // the first dispatch, or calls would go out without preparation.
    install_mcp_call_processing();
  }
  // The hooks live outside the fixture object, so they would stay active for later tests in the
  // same process if they were not cleared.
  void TearDown() override {
    set_mcp_argument_preparation(nullptr);
    set_mcp_result_normalization(nullptr);
  }

  // Stores the server as enabled together with snapshots of its tools. A tool is called by its
  // alias, built from server and tool name: "pipes" and "echo" give mcp_pipes__echo. The planted
  // schema names no properties, so it places no limits on the arguments.
  void add_server(const std::string& name, McpTransportConfig transport) {
    std::vector<McpToolSnapshot> snapshots;
    for (const char* tool : {"echo", "get-env"}) {
      snapshots.push_back(McpToolSnapshot{"mcp_" + name + "__" + tool, tool, "", Json{{"type", "object"}},
                                          McpToolRole::Unknown});
    }
    testing::store_enabled_mcp_server(name, std::move(transport), std::move(snapshots));
  }

  // Only the alias being called is enabled. The request holds pointers to the local set and to the
  // runtime, so both must outlive execute_tool_call.
  ToolOutcome dispatch(const std::string& alias, Json arguments) {
    const std::set<std::string> enabled = {alias};
    ToolDispatchRequest request;
    request.session_id = "s1";
    request.session_runtime = &runtime_;
    request.tool_call = {"call_1", alias, std::move(arguments)};
    request.enabled_tools = &enabled;
    request.request_id = "req_1";
    return execute_tool_call(request);
  }

  LiveSessionRuntime runtime_;
};

TEST_F(McpServerRoute, CallsTheReferenceServerOverPipesAndHttp) {
  McpTransportConfig::Stdio stdio;
  stdio.command = testing::mcp_peer_bin("mcp-server-everything").string();
  stdio.args = {"stdio"};
  add_server("pipes", McpTransportConfig{stdio});

  auto echoed = dispatch("mcp_pipes__echo", Json{{"message", "over pipes"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over pipes");
  auto env = dispatch("mcp_pipes__get-env", Json::object());
  ASSERT_TRUE(env) << env.error();
  // get-env answers with the environment the child process sees. Searching the whole dump for
  // "planted", the start of the key set in SetUp, catches the value wherever it might appear in
  // the result.
  EXPECT_EQ(env->dump().find("planted"), std::string::npos);

  testing::EverythingHttpServer everything;
  // The pipe half has already run by now. If the HTTP server cannot start, the test ends as
  // skipped instead of failing.
  if (!everything.ok()) GTEST_SKIP() << everything.error();
  McpTransportConfig::StreamableHttp http;
  http.url = everything.url();
  // A second server name gives separate aliases, so mcp_web__echo can only reach the HTTP
  // transport.
  add_server("web", McpTransportConfig{http});
  auto over_http = dispatch("mcp_web__echo", Json{{"message", "over http"}});
  ASSERT_TRUE(over_http) << over_http.error();
  EXPECT_EQ((*over_http)["content"][0]["text"], "Echo: over http");
}

// The fixture server behind servers planted with the case's schemas; calls go through the
// dispatcher exactly as a turn's do.
class McpMediatedCalls : public testing::IsolatedHomeTest {
 protected:
  // The runtime is an entry of table_ rather than a separate object, so that purging through the
  // table acts on the same session the calls use. The folder has to exist because cases write
  // files into it.
  McpMediatedCalls() {
    install_mcp_call_processing();
    runtime_ = &table_.sessions["s1"];
    runtime_->session_id = "s1";
    runtime_->folder = home_.path() / "session";
    std::filesystem::create_directories(runtime_->folder);
  }
  ~McpMediatedCalls() override {
    set_mcp_argument_preparation(nullptr);
    set_mcp_result_normalization(nullptr);
  }

  // Each tool gets its own schema, and the record path is handed to the child on its command line,
  // which is how received() can later see what arrived.
  void plant(const std::string& server, const std::vector<std::pair<std::string, Json>>& tools) {
    McpTransportConfig::Stdio stdio;
    stdio.command = testing::mcp_fixture_path();
    stdio.args = {"--record", record_.string()};
    std::vector<McpToolSnapshot> snapshots;
    for (const auto& [name, schema] : tools) {
      snapshots.push_back(McpToolSnapshot{"mcp_" + server + "__" + name, name, "", schema, McpToolRole::Unknown});
    }
    testing::store_enabled_mcp_server(server, McpTransportConfig{stdio}, std::move(snapshots));
  }

  // All calls share one session, so what an earlier call left in the runtime is visible to a later
  // one. Only the call id changes: call_1, call_2 and so on.
  ToolOutcome dispatch(const std::string& alias, Json arguments) {
    const std::set<std::string> enabled = {alias};
    ToolDispatchRequest request;
    request.session_id = "s1";
    request.session_runtime = runtime_;
    request.tool_call = {"call_" + std::to_string(++calls_), alias, std::move(arguments)};
    request.enabled_tools = &enabled;
    request.request_id = "req_1";
    return execute_tool_call(request);
  }

  // The arguments of every tools/call the fixture received, in order.
  std::vector<Json> received() const {
    std::vector<Json> calls;
    for (const std::string& line : testing::mcp_record_lines(record_)) {
      // "call " is five characters long, so substr(5) leaves just the JSON; lines of another kind
      // are skipped. The record is read afresh each time, so counts grow as a test goes on.
      if (line.starts_with("call ")) calls.push_back(Json::parse(line.substr(5)));
    }
    return calls;
  }

  SessionTable table_;
  LiveSessionRuntime* runtime_ = nullptr;
  // home_ belongs to the base class and is therefore already built when this initialiser runs.
  std::filesystem::path record_ = home_.path() / "record.txt";
  int calls_ = 0;
};

TEST_F(McpMediatedCalls, ARefusalEndsTheCallAndTheServerGetsThePreparedArguments) {
  const Json strict = Json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":50}},
                                      "required":["query"],"additionalProperties":false})");
  const Json loose = Json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":100}}})");
  plant("fx", {{"lookup", strict}, {"echo", loose}});

  // The text "80" is above the maximum of 50 and the required query is missing. The refusal comes
  // before anything is sent, which the empty record confirms.
  auto refused = dispatch("mcp_fx__lookup", Json{{"limit", "80"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Json::parse(refused.error()).at("error_code"), "MCP_INPUT_SCHEMA_VALIDATION_ERROR");
  EXPECT_TRUE(received().empty());

  auto echoed = dispatch("mcp_fx__echo", Json{{"limit", "80"}});
  ASSERT_TRUE(echoed) << echoed.error();
  ASSERT_EQ(received().size(), 1u);
  // The same "80" passes under a maximum of 100 and arrives as the number 80, so the server gets
  // the prepared arguments and not the caller's text.
  EXPECT_EQ(received()[0], (Json{{"name", "echo"}, {"arguments", {{"limit", 80}}}}));
  EXPECT_EQ(echoed->at("content")[0]["text"], R"({"limit":80})");
  // The result carries the fingerprint of the schema the call was checked against.
  EXPECT_EQ(echoed->at("schema_fingerprint"), mcp_schema_fingerprint(loose));
}

TEST_F(McpMediatedCalls, BrokerExecuteNeedsAnInspectionInThisSession) {
  plant("brk", {{"search_tools", Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}}})")},
                {"get_tool_info", Json::parse(R"({"type":"object","properties":{"tool_names":{"type":"string"}}})")},
                {"execute_tool", Json::parse(R"({"type":"object","properties":{"tool_name":{"type":"string"},
                                                 "arguments":{"type":"object"}},"required":["tool_name"]})")}});
  // The description the fixture will return for the inspection. Passing it as the "reply" argument
  // lets a case choose the server's answer; the planted schemas do not forbid extra keys, so it
  // gets through.
  const Json described = {{"structuredContent",
                           {{"name", "Search_Patents"},
                            {"required", {"query"}},
                            {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}}}}};
  // The name differs from the described one in case and padding, and limit is text. The call can
  // only succeed if names are matched loosely and the inner arguments are converted by the
  // inspected schema, since execute_tool's own schema says no more than "object".
  const Json execute = {{"tool_name", " search_patents "},
                        {"arguments", {{"query", "q"}, {"limit", "5"}}},
                        {"reply", {{"content", Json::array({{{"type", "text"}, {"text", "ran"}}})}}}};

  auto early = dispatch("mcp_brk__execute_tool", execute);
  ASSERT_FALSE(early);
  EXPECT_EQ(Json::parse(early.error()).at("error_code"), "MCP_BROKER_INSPECT_REQUIRED");

  auto inspected = dispatch("mcp_brk__get_tool_info", Json{{"tool_names", "Search_Patents"}, {"reply", described}});
  ASSERT_TRUE(inspected) << inspected.error();
  auto ran = dispatch("mcp_brk__execute_tool", execute);
  ASSERT_TRUE(ran) << ran.error();
  // Two, not three: the early attempt was refused before reaching the server, so index 0 is the
  // inspection and index 1 the execution.
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(received()[1].at("arguments").at("tool_name"), "search_patents");
  EXPECT_EQ(received()[1].at("arguments").at("arguments"), (Json{{"query", "q"}, {"limit", 5}}));

  // The server was planted as "brk", so the purge has to ignore case. It forgets the inspection,
  // and the same call that just ran is refused again with the record still at two entries.
  purge_mcp_server_from_sessions(table_, "BRK");
  auto purged = dispatch("mcp_brk__execute_tool", execute);
  ASSERT_FALSE(purged);
  EXPECT_EQ(Json::parse(purged.error()).at("error_code"), "MCP_BROKER_INSPECT_REQUIRED");
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(McpMediatedCalls, ImageSearchAndFetchTools) {
  const std::filesystem::path png = runtime_->folder / "a.png";
  std::ofstream(png, std::ios::binary) << "PNG-BYTES";
  SessionImageAsset asset;
  asset.image_ref = "@image:abc";
  asset.source_type = "local";
  asset.original_source = png.string();
  // Registers the file under its reference in the session; the call below names only that
  // reference.
  runtime_->image_assets["@image:abc"] = asset;
  plant("kit", {{"echo", Json::parse(R"({"type":"object","properties":{"target_image_base64":{"type":"string"},
                                        "url":{"type":"string"}}})")},
                {"lookup", Json::parse(R"({"type":"object","properties":{"query":{"type":"string"},
                                          "topk":{"type":"integer"}}})")},
                {"fetch_docs", Json::parse(R"({"type":"object","properties":{"keys":{"type":"array"},
                                              "key_type":{"type":"string"}}})")}});

  auto imaged = dispatch("mcp_kit__echo", Json{{"target_image_ref", "@image:abc"}});
  ASSERT_TRUE(imaged) << imaged.error();
  ASSERT_EQ(received().size(), 1u);
  // The whole object is compared, so target_image_ref must be gone and replaced by the file's
  // bytes in base64. A web address goes into the url field instead, with nothing encoded.
  EXPECT_EQ(received()[0].at("arguments"), (Json{{"target_image_base64", base64_encode("PNG-BYTES")}}));
  auto linked = dispatch("mcp_kit__echo", Json{{"target_image_ref", "https://img.example/a.png"}});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(received().at(1).at("arguments"), (Json{{"url", "https://img.example/a.png"}}));

  const Json rows = Json::parse(R"([{"id":"d1","source":"patent","title":"One","abstract":"a"},
                                    {"id":"d2","source":"patent","abstract":"b"}])");
  // The search result is reshaped: the two rows become total_found 2, the query is copied from the
  // arguments, and structuredContent gives way to a bundle directory.
  auto searched = dispatch("mcp_kit__lookup", Json{{"query", "widgets"}, {"topk", "2"},
                                                   {"reply", {{"structuredContent", {{"results", rows}}}}}});
  ASSERT_TRUE(searched) << searched.error();
  EXPECT_EQ(received().at(2).at("arguments").at("topk"), 2);
  EXPECT_EQ(searched->at("total_found"), 2);
  EXPECT_EQ(searched->at("query"), "widgets");
  EXPECT_EQ(searched->at("success"), true);
  EXPECT_TRUE(searched->contains("bundle_dir"));
  EXPECT_FALSE(searched->contains("structuredContent"));

  const Json fetched_rows = Json::parse(R"({"results":[{"key":"US1","url":"https://p.example/US1","markdown":"# US1",
                                            "success":true}]})");
  // The fetched document is also stored: an index appears under the session folder, and key_type
  // is carried over from the arguments into the result.
  auto fetched = dispatch("mcp_kit__fetch_docs", Json{{"keys", {"US1"}}, {"key_type", "pn"}, {"reply", fetched_rows}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->at("key_type"), "pn");
  EXPECT_EQ(fetched->at("fetched_count"), 1);
  EXPECT_TRUE(std::filesystem::exists(runtime_->folder / "downloads" / "document-fetch" / "index.json"));
  // An empty key list is an argument error even though the planned reply holds a good row.
  auto keyless = dispatch("mcp_kit__fetch_docs", Json{{"keys", Json::array()}, {"reply", fetched_rows}});
  ASSERT_FALSE(keyless);
  EXPECT_EQ(Json::parse(keyless.error()).at("error_code"), "DOCUMENT_FETCH_ARGUMENT_ERROR");
}

}  // namespace
}  // namespace halvet
