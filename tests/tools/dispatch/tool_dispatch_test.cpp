#include "tools/dispatch/tool_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/files.h"
#include "runtime/session/session_folders.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "tools/exec/exec_runtime_state.h"
#include "support/stream_peer.h"
#include "support/test_support.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const kRoutes[] = {"mcp",    "exec",   "stat",   "user",    "files",     "office",    "skills",
                               "python", "report", "images", "runtime", "web_fetch", "scheduler", "tool_result_read"};

// Every slot back to its default after each test.
class Dispatch : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LiveSessionRuntime runtime;
  SessionTable sessions;  // the table the requests carry
  std::set<std::string> enabled;
  std::map<std::string, ToolHandlerCall> seen;  // route -> what its handler received
  std::map<std::string, LlmToolCall> seen_tool_call;  // the call record a handler was lent
  std::string mcp_seen;  // the name of the last call handed to the MCP server route
  ToolRouteStandIn stand_in;  // empty: every handler runs

  void SetUp() override { runtime.folder = fs::canonical(dir.path()); }
  void TearDown() override {
    set_await_user_answer(nullptr);
    set_is_scheduled_run_request(nullptr);
    set_web_fetch_time_limits(std::nullopt);
  }

  // A recording fake in place of every handler: each built-in route answers
  // {"route": name}, any other name "mcp".
  void record_all() {
    stand_in = [this](const ToolHandlerCall& call, std::stop_token) -> std::optional<ToolOutcome> {
      if (!is_builtin_tool_name(call.route)) {
        mcp_seen = call.route;
        return json("mcp");
      }
      ToolHandlerCall copy = call;
      if (copy.arguments) (*copy.arguments)["changed_by_handler"] = true;
      if (call.tool_call) seen_tool_call[call.route] = *call.tool_call;  // lent only for the call
      seen[call.route] = copy;
      return json{{"route", call.route}};
    };
  }
  ToolOutcome dispatch(const ToolDispatchRequest& r, std::stop_token stop = {}) {
    return execute_tool_call_for_tests(r, stand_in, std::move(stop));
  }

  ToolDispatchRequest request(std::string name, json arguments = json::object()) {
    ToolDispatchRequest r;
    r.sessions = &sessions;
    r.session_id = "s1";
    r.session_runtime = &runtime;
    r.tool_call = {"call_1", std::move(name), std::move(arguments)};
    r.enabled_tools = &enabled;
    r.request_id = "req_1";
    r.language = "en";
    r.model_id = "m1";
    r.step = 4;
    return r;
  }
  ToolOutcome call(std::string name, json arguments = json::object()) {
    enabled.insert(name);
    return dispatch(request(std::move(name), std::move(arguments)));
  }
};

TEST_F(Dispatch, GuardsRunInOrder) {
  record_all();
  // Empty set: every name refused, tool_result_read included.
  for (const char* name : {"files", "tool_result_read", "mcp_x__y"}) {
    EXPECT_EQ(dispatch(request(name)).error(), std::string("TOOL_DISABLED: '") + name + "'");
  }
  enabled = {"files"};
  EXPECT_EQ(dispatch(request("Files")).error(), "TOOL_DISABLED: 'Files'");
  EXPECT_EQ(dispatch(request(" files")).error(), "TOOL_DISABLED: ' files'");
  EXPECT_EQ(dispatch(request("")).error(), "TOOL_DISABLED: ''");

  // A name that is only enabled as written goes to the MCP server route.
  EXPECT_EQ(call("Files").value(), json("mcp"));
  EXPECT_EQ(mcp_seen, "Files");

  // Unattended scheduled run: only the scheduler, in any case and with blanks.
  set_is_scheduled_run_request([](const shell::App*, ChatManager*, std::string_view id) -> Result<bool> {
    if (id == "poisoned") return fail("Running registry lock poisoned");
    return id == "req_1";
  });
  for (const char* name : {"scheduler", " Scheduler "}) {
    EXPECT_EQ(call(name).error(), std::string("Tool '") + name +
                                      "' is disabled during unattended scheduled runs to avoid recursive scheduled "
                                      "tasks.");
  }
  EXPECT_EQ(call("files").value(), (json{{"route", "files"}}));
  // The mcp route is told, so that it never installs unattended.
  ASSERT_TRUE(call("mcp"));
  EXPECT_EQ(seen.at("mcp").scheduled_run, std::optional<bool>(true));
  auto poisoned = request("files");
  poisoned.request_id = "poisoned";
  EXPECT_EQ(dispatch(poisoned).error(), "Running registry lock poisoned");
  set_is_scheduled_run_request(nullptr);

  // Image-only user turn: images refused with its payload, files still runs.
  runtime.latest_user_turn_images_only = true;
  EXPECT_EQ(call("images").error(),
            R"({"error":"IMAGE_INTENT_REQUIRED","error_code":"IMAGE_INTENT_REQUIRED","hint":"Reply by acknowledging )"
            R"(the image and asking what the user wants to know or do with it.","reason":"The latest user turn only )"
            R"(attached image files. Do not run images until the user says what they want.","retryable":false})");
  EXPECT_FALSE(seen.contains("images"));
  EXPECT_TRUE(call("files"));
}

// A dispatcher nobody wired at start-up, given what a turn's request carries: the
// application (holding the process table, as start-up's builder makes it) and the session
// table.
class DispatchWithoutStartUp : public testing::IsolatedHomeTest {
 protected:
  DispatchWithoutStartUp()
      : shell_([](shell::CommandInvocation) { return false; },
               [](shell::Builder& builder) { builder.manage(std::make_shared<ExecRuntimeState>()); }) {
    runtime_ = ensure_session_folder(sessions_, "s1");
  }

  ToolOutcome call(const std::string& name, json arguments) {
    const std::set<std::string> enabled{name};
    ToolDispatchRequest r;
    r.app = &shell_.app();
    r.sessions = &sessions_;
    r.session_id = "s1";
    r.session_runtime = &runtime_;
    r.tool_call = {"call_1", name, std::move(arguments)};
    r.enabled_tools = &enabled;
    r.request_id = "req_1";
    r.language = "en";
    return execute_tool_call(r);
  }

  testing::CommandHarness shell_;
  SessionTable sessions_;
  LiveSessionRuntime runtime_;
};

// One row per built-in route: empty arguments reach the route's own handler, which answers
// with its argument error, or, where empty arguments are a whole request, with its record.
TEST_F(DispatchWithoutStartUp, EveryRouteAnswersEmptyArgumentsWithItsOwnHandler) {
  const struct {
    const char* name;
    std::optional<std::string> error;  // none: a result whose `field` holds `value`
    const char* field = "";
    const char* value = "";
  } cases[] = {
      {"mcp", "MCP_ARGS_SCHEMA_ERROR: missing field `action`"},
      {"exec", "EXEC_ARGS_SCHEMA_ERROR: missing field `action`"},
      // The usage of every session: none was observed in a fresh home.
      {"stat", std::nullopt, "token_source", "provider_unavailable"},
      {"user", "missing field `mode`"},
      {"files", "Invalid files tool arguments: missing field `action`"},
      {"office", "missing field `action`"},
      {"skills", "missing field `action`"},
      {"python", "PYTHON_ARGS_SCHEMA_ERROR: missing field `action`"},
      // The default report over the saved sessions: a fresh home has none.
      {"report", std::nullopt, "status", "no_sessions"},
      {"images", "missing field `action`"},
      {"runtime", "RUNTIME_ARGS_SCHEMA_ERROR: missing field `action`"},
      {"web_fetch", "missing field `url`"},
      {"scheduler", "missing field `action`"},
      {"tool_result_read", "tool_result_read requires a non-empty artifact_ref"},
  };
  ASSERT_EQ(std::size(cases), std::size(kRoutes));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(c.name), kRoutes[i]);
    const ToolOutcome outcome = call(c.name, json::object());
    if (c.error) {
      ASSERT_FALSE(outcome) << outcome->dump();
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->value(c.field, json()), c.value) << outcome->dump();
    }
  }
}

// Any other name is the call of a registered MCP server's tool, whose own path answers.
TEST_F(DispatchWithoutStartUp, OtherNamesReachTheMcpServerCall) {
  const ToolOutcome outcome = call("mcp_srv__tool", json::object());
  ASSERT_FALSE(outcome) << outcome->dump();
  EXPECT_EQ(outcome.error(), "Unknown tool: mcp_srv__tool");  // no server of that name is registered
}

TEST_F(Dispatch, TableRoutesReachTheirHandlersWithoutInstalling) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {{"files", "Invalid files tool arguments: missing field `action`"},
               {"mcp", "MCP_ARGS_SCHEMA_ERROR: missing field `action`"},
               {"tool_result_read", "tool_result_read requires a non-empty artifact_ref"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name).error(), c.error);
  }
  // The reading mode of web_fetch (its address rule answers before anything is written).
  EXPECT_EQ(call("web_fetch", json{{"url", "http://127.0.0.1/x"}}).error(),
            "web_fetch refused: 127.0.0.1 resolves to a local or private address");
}

TEST_F(Dispatch, EachRoutePassesItsRow) {
  record_all();
  // Fields: a=arguments, s=session_id, r=runtime, q=request_id, c=tool_call_id, n=step,
  // l=language, m=model ids, t=tool call itself, o=office folders, p=python map, u=url,
  // d=scheduled-run flag, g=session table.
  const std::map<std::string, std::string> rows = {
      {"mcp", "asqcdg"},      {"exec", "asrqcg"},    {"stat", "as"},       {"user", "a"},
      {"files", "ar"},        {"office", "asrqcog"}, {"skills", "asrqcng"}, {"python", "asrqcpg"},
      {"report", "qtlg"},     {"images", "asrqg"},   {"runtime", "asqcg"},  {"scheduler", "asqclmg"},
      {"tool_result_read", "ar"}, {"web_fetch", "ru"},
  };
  const json args = {{"action", "collect"}, {"url", "https://example.com/x"}};
  for (const auto& [name, fields] : rows) {
    SCOPED_TRACE(name);
    ASSERT_EQ(call(name, args).value(), (json{{"route", name}}));
    const ToolHandlerCall& c = seen.at(name);
    const auto has = [&](char f) { return fields.find(f) != std::string::npos; };
    EXPECT_EQ(c.route, name);
    EXPECT_EQ(c.arguments.has_value(), has('a'));
    if (c.arguments) {
      EXPECT_EQ(c.arguments->at("action"), "collect");
    }
    EXPECT_EQ(c.session_id.has_value(), has('s'));
    if (c.session_id) {
      EXPECT_EQ(*c.session_id, "s1");
    }
    EXPECT_EQ(c.session_runtime != nullptr, has('r'));
    if (c.session_runtime) {
      EXPECT_EQ(c.session_runtime, &runtime);
    }
    EXPECT_EQ(c.request_id.has_value(), has('q'));
    EXPECT_EQ(c.tool_call_id.has_value(), has('c'));
    if (c.tool_call_id) {
      EXPECT_EQ(*c.tool_call_id, "call_1");
    }
    EXPECT_EQ(c.step.has_value(), has('n'));
    if (c.step) {
      EXPECT_EQ(*c.step, 4u);
    }
    EXPECT_EQ(c.language.has_value(), has('l'));
    EXPECT_EQ(c.passes_model_ids, has('m'));
    if (c.passes_model_ids) {
      EXPECT_EQ(c.model_id, "m1");
      EXPECT_FALSE(c.requested_model_id);
    }
    EXPECT_EQ(c.tool_call != nullptr, has('t'));
    if (c.tool_call) {
      EXPECT_EQ(seen_tool_call.at(name).arguments, args);
      EXPECT_EQ(seen_tool_call.at(name).id, "call_1");
    }
    EXPECT_EQ(c.passes_office_folders, has('o'));
    if (c.passes_office_folders) {
      EXPECT_EQ(c.workspace_root, runtime.folder);
      EXPECT_FALSE(c.resource_dir);  // no application: the office tool gets none
    }
    EXPECT_EQ(c.python_state.has_value(), has('p'));
    if (c.python_state) {
      EXPECT_EQ(*c.python_state, json::object());
    }
    EXPECT_EQ(c.url.has_value(), has('u'));
    if (c.url) {
      EXPECT_EQ(*c.url, "https://example.com/x");
    }
    EXPECT_EQ(c.scheduled_run.has_value(), has('d'));
    if (c.scheduled_run) {
      EXPECT_FALSE(*c.scheduled_run);
    }
    EXPECT_EQ(c.sessions != nullptr, has('g'));
    if (c.sessions) {
      EXPECT_EQ(c.sessions, &sessions);
    }
  }
}

TEST_F(Dispatch, HandlersGetTheirOwnCopyAndFailuresPassUnchanged) {
  stand_in = [](const ToolHandlerCall& call, std::stop_token) -> std::optional<ToolOutcome> {
    Json mine = *call.arguments;
    mine["x"] = 2;
    return fail(R"({"error":"E","weird":" text "})");
  };
  auto r = request("files", json{{"x", 1}});
  enabled.insert("files");
  EXPECT_EQ(dispatch(r).error(), R"({"error":"E","weird":" text "})");
  EXPECT_EQ(r.tool_call.arguments, json({{"x", 1}}));
}

TEST_F(Dispatch, AskReadsQuestionAndOptions) {
  std::vector<AskRequest> asked;
  Result<AskAnswer> answer = AskAnswer{std::string("yes")};
  set_await_user_answer([&](const AskRequest& r, std::stop_token) {
    asked.push_back(r);
    return answer;
  });
  struct Case {
    json arguments;
    std::string question;
    std::optional<std::vector<AskOption>> options;
  };
  const Case cases[] = {
      {json{{"question", ""}}, "", std::nullopt},
      {json{{"question", 5}}, "Please clarify", std::nullopt},
      {json::object(), "Please clarify", std::nullopt},
      {json{{"question", " Q? "},
            {"options", json::array({" a ", json{{"id", " x "}, {"label", " X "}}, json{{"id", ""}, {"label", "L"}},
                                     3, json{{"id", "y"}}})}},
       " Q? ", std::vector<AskOption>{{"a", "a"}, {"x", "X"}}},
      {json{{"question", "q"}, {"options", json::array()}}, "q", std::nullopt},
      {json{{"question", "q"}, {"options", "a,b"}}, "q", std::nullopt},
  };
  for (const auto& c : cases) {
    asked.clear();
    const auto r = call("ask", c.arguments);
    ASSERT_TRUE(r) << c.arguments.dump() << ": " << r.error();
    EXPECT_EQ(*r, (json{{"response", "yes"}}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].question, c.question) << c.arguments.dump();
    EXPECT_EQ(asked[0].options, c.options) << c.arguments.dump();
    EXPECT_EQ(asked[0].kind, "general");
    EXPECT_EQ(asked[0].tool_call_id, "call_1");
    EXPECT_EQ(asked[0].request_id, "req_1");
  }
  answer = AskAnswer{std::vector<std::string>{"A", "B"}};
  const auto chosen = call("ask");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, (json{{"response", "A, B"}}));
  answer = AskAnswer{AskCancelled{}};
  EXPECT_EQ(call("ask").error(), "E_REQUEST_CANCELLED");
  answer = fail("Ask timed out");
  EXPECT_EQ(call("ask").error(), "Ask timed out");
}

TEST_F(Dispatch, ReportChecksTheWorkingLocationForTwoActions) {
  record_all();
  // The session's folder cannot be made (a file stands where its parent would be): the
  // check fails with the creation's own text and the handler never runs.
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a file, not a folder";
  sessions.sessions.insert_or_assign("s1", build_live_session_runtime("s1", "s1", blocker / "s1", std::nullopt));
  const Status creation = create_dir_all(blocker / "s1");
  ASSERT_FALSE(creation);
  for (const char* action : {"render_fast", "render_html"}) {
    seen.clear();
    EXPECT_EQ(call("report", json{{"action", action}}).error(), creation.error());
    EXPECT_FALSE(seen.contains("report"));
  }
  // The other actions never check it.
  for (const json& args : {json{{"action", "collect"}}, json{{"action", "Render_Fast"}}, json::object()}) {
    EXPECT_TRUE(call("report", args)) << args.dump();
  }
  // A request without a session table is refused before the handler too.
  auto tableless = request("report", json{{"action", "render_html"}});
  tableless.sessions = nullptr;
  seen.clear();
  EXPECT_EQ(dispatch(tableless).error(), "WORKING_LOCATION_NOT_READY: no chat manager");
  EXPECT_FALSE(seen.contains("report"));
  // With the folder made on the way, the render reaches the handler.
  sessions.sessions.insert_or_assign("s1", build_live_session_runtime("s1", "s1", dir.path() / "s1", std::nullopt));
  EXPECT_EQ(call("report", json{{"action", "render_fast"}}).value(), (json{{"route", "report"}}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "s1"));
}

TEST_F(Dispatch, WebFetchArgumentRules) {
  record_all();
  const std::string legacy =
      "PATH_HANDLE_REQUIRED: web_fetch uses 'save_to_ref' with a session-scoped handle path; legacy 'save_to' is "
      "unsupported";
  const std::string scheme = "web_fetch only supports URLs. Use 'files' tool with action='cat' for local files.";
  struct Case {
    json arguments;
    std::string error;  // empty: the plain fetch ran
  };
  const Case cases[] = {
      {json{{"url", "https://x"}, {"save_to", nullptr}, {"save_to_ref", "@session/a"}}, legacy},
      {json{{"url", "HTTPS://x"}}, scheme},
      {json{{"url", "ftp://x"}, {"save_to_ref", "@session/a"}}, scheme},
      {json{{"url", "file:///etc/passwd"}}, scheme},
      {json::object(), "missing field `url`"},
      {json{{"url", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"url", "https://x"}, {"save_to_ref", nullptr}}, ""},
      {json{{"url", "http://x"}}, ""},
      // The array form: the fields in their order.
      {json::array({"https://x", nullptr}), ""},
      {json::array({5}), "invalid type: integer `5`, expected a string"},
      {json::array({"https://x", nullptr, false, 1}), "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto r = call("web_fetch", c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.arguments.dump();
      EXPECT_TRUE(seen.contains("web_fetch"));
    } else {
      ASSERT_FALSE(r) << c.arguments.dump();
      EXPECT_EQ(r.error(), c.error) << c.arguments.dump();
    }
  }
  // The array form's second field is the download target: it takes the download road, as the
  // object form does, not the reading one.
  seen.clear();
  auto as_array = call("web_fetch", json::array({"https://x", "@session/x.html"}));
  auto as_object = call("web_fetch", json{{"url", "https://x"}, {"save_to_ref", "@session/x.html"}});
  EXPECT_FALSE(seen.contains("web_fetch"));
  EXPECT_EQ(as_array ? as_array->dump() : as_array.error(), as_object ? as_object->dump() : as_object.error());
}

// A scripted loopback server for downloads: routes by path.
testing::StreamPeer download_peer() {
  return testing::StreamPeer([](const testing::StreamPeerRecord& r) -> std::optional<testing::StreamScript> {
    const std::string path = r.path();
    if (path == "/file") return testing::whole_reply(200, "hello world", {{"Content-Length", "11"}});
    if (path == "/missing") return testing::whole_reply(404, "nope");
    if (path == "/empty") return testing::whole_reply(200, "", {{"Content-Length", "0"}});
    testing::StreamScript s;
    if (path == "/chunked") {
      s.steps = {{0ms, "ab"}, {0ms, "cd"}};
      return s;
    }
    if (path == "/cut") {
      s.steps = {{0ms, "partial"}};
      s.ending = testing::StreamEnding::abort;
      return s;
    }
    if (path == "/slow") {
      s.steps = {{0ms, "first"}};
      s.ending = testing::StreamEnding::hold;
      return s;
    }
    return std::nullopt;
  });
}

TEST_F(Dispatch, WebFetchDownloadsIntoTheSession) {
  auto peer = download_peer();
  ScopedEnv loopback_allowed(std::string(kWebFetchAllowHostsSetting), "127.0.0.1");
  const fs::path target = runtime.folder / "dl" / "deep" / "a.txt";

  auto ok = call("web_fetch", json{{"url", peer.url("/file")}, {"save_to_ref", "@session/dl/deep/a.txt"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (json{{"success", true},
                       {"url", peer.url("/file")},
                       {"saved_to_ref", "@session/dl/deep/a.txt"},
                       {"saved_to", target.string()},
                       {"size_bytes", 11},
                       {"expected_size", 11}}));
  EXPECT_EQ(testing::slurp(target), "hello world");
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_EQ(peer.requests().back().header("User-Agent"), "HalvetDesktop/1.0");
  EXPECT_EQ(peer.requests().back().method, "GET");

  auto chunked = call("web_fetch", json{{"url", peer.url("/chunked")}, {"save_to_ref", "@session/c.txt"}});
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->at("expected_size"), nullptr);
  EXPECT_EQ(chunked->at("size_bytes"), 4);

  auto empty = call("web_fetch", json{{"url", peer.url("/empty")}, {"save_to_ref", "@session/e.txt"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->at("size_bytes"), 0);
  EXPECT_TRUE(fs::is_regular_file(runtime.folder / "e.txt"));
  EXPECT_EQ(fs::file_size(runtime.folder / "e.txt"), 0u);

  EXPECT_EQ(call("web_fetch", json{{"url", peer.url("/missing")}, {"save_to_ref", "@session/m.txt"}}).error(),
            "Download failed: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(runtime.folder / "m.txt"));

  // A cut body keeps the earlier file and leaves no partial file beside it.
  auto cut = call("web_fetch", json{{"url", peer.url("/cut")}, {"save_to_ref", "@session/dl/deep/a.txt"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(testing::slurp(target), "hello world");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // The handle is resolved for writing first.
  EXPECT_EQ(call("web_fetch", json{{"url", peer.url("/file")}, {"save_to_ref", "@session/../x"}}).error(),
            "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '../x' cannot use '..'");
}

TEST_F(Dispatch, WebFetchRefusesLocalAddressesWithoutTheSetting) {
  auto peer = download_peer();
  EXPECT_EQ(call("web_fetch", json{{"url", peer.url("/file")}, {"save_to_ref", "@session/a.txt"}}).error(),
            "web_fetch refused: 127.0.0.1 resolves to a local or private address");
  EXPECT_FALSE(fs::exists(runtime.folder / "a.txt"));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Dispatch, StopEndsASlowDownloadPromptly) {
  auto peer = download_peer();
  ScopedEnv loopback_allowed(std::string(kWebFetchAllowHostsSetting), "127.0.0.1");
  std::stop_source stop;
  enabled.insert("web_fetch");
  auto r = request("web_fetch", json{{"url", peer.url("/slow")}, {"save_to_ref", "@session/slow.txt"}});
  std::optional<ToolOutcome> outcome;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread worker([&] { outcome = dispatch(r, stop.get_token()); });
  ASSERT_TRUE(peer.wait_request(0, 10s, 1));
  stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(fs::exists(runtime.folder / "slow.txt"));
}

// The folder holds only what it held before: no part file is left beside the target.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST_F(Dispatch, WebFetchDownloadsStopAtTheSizeAndTimeLimits) {
  using testing::StreamScript;
  const std::string mib_piece(64 * 1024, 'x');
  testing::StreamPeer peer([&](const testing::StreamPeerRecord& r) -> std::optional<StreamScript> {
    const std::string path = r.path();
    StreamScript s;
    if (path == "/announced") {
      // Announces 2 GiB; sends a little and keeps the connection.
      s.chunked = false;
      s.headers = {{"Content-Length", "2147483648"}};
      s.steps = {{0ms, "head of a huge body"}};
      s.ending = testing::StreamEnding::hold;
      return s;
    }
    if (path == "/unannounced") {
      // No length: 20 pieces of 64 KiB, more than the 1 MiB cap, then held open.
      for (int i = 0; i < 20; ++i) s.steps.push_back({0ms, mib_piece});
      s.ending = testing::StreamEnding::hold;
      return s;
    }
    if (path == "/exact") {
      for (int i = 0; i < 16; ++i) s.steps.push_back({0ms, mib_piece});
      return s;
    }
    if (path == "/idle") {
      // One byte, then nothing for ten times the idle limit.
      s.steps = {{0ms, "a"}, {2000ms, "b"}};
      return s;
    }
    if (path == "/trickle") {
      // A byte every 10 ms for 6 s: never idle, fifteen times over the total limit.
      for (int i = 0; i < 600; ++i) s.steps.push_back({10ms, "t"});
      return s;
    }
    return std::nullopt;
  });
  ScopedEnv loopback_allowed(std::string(kWebFetchAllowHostsSetting), "127.0.0.1");
  ScopedEnv cap(std::string(kWebFetchMaxDownloadBytesSetting), "1048576");
  struct Case {
    const char* path;
    std::optional<std::string> error;  // none: succeeds
    std::string error_part;
  };
  const Case cases[] = {
      {"/announced", "Download failed: the body is larger than 1048576 bytes (HALVET_WEB_FETCH_MAX_DOWNLOAD_BYTES)", ""},
      {"/unannounced", "Download failed: the body is larger than 1048576 bytes (HALVET_WEB_FETCH_MAX_DOWNLOAD_BYTES)",
       ""},
      {"/exact", std::nullopt, ""},
      {"/idle", std::nullopt, "timed out: nothing received for 200 ms"},
      {"/trickle", std::nullopt, "timed out after 400 ms (total time limit)"},
  };
  fs::create_directories(runtime.folder / "dl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The size cases run under the real time limits, the time cases under short ones.
    if (!c.error_part.empty()) set_web_fetch_time_limits(WebFetchTimeLimits{200ms, 400ms, 120'000ms});
    auto r = call("web_fetch", json{{"url", peer.url(c.path)}, {"save_to_ref", "@session/dl/out.bin"}});
    if (!c.error && c.error_part.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->at("size_bytes"), 1048576);
      EXPECT_EQ(fs::file_size(runtime.folder / "dl" / "out.bin"), 1048576u);
      fs::remove(runtime.folder / "dl" / "out.bin");
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(entries_in(runtime.folder / "dl"), 0u) << "no part file and no target";
  }
  set_web_fetch_time_limits(std::nullopt);
  EXPECT_EQ(web_fetch_time_limits().download_idle, 60'000ms);
  EXPECT_EQ(web_fetch_time_limits().download_total, 15min);
  EXPECT_EQ(web_fetch_time_limits().reading_total, 120'000ms);
}

TEST(WebFetchDownloadCap, TheSettingOrItsDefault) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 512ull * 1024 * 1024}, {"1048576", 1048576}, {" 42 ", 42},
      {"0", 512ull * 1024 * 1024},         {"-5", 512ull * 1024 * 1024}, {"lots", 512ull * 1024 * 1024},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv cap(std::string(kWebFetchMaxDownloadBytesSetting), value);
    EXPECT_EQ(web_fetch_max_download_bytes(), expected) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace halvet
