// The whole agent turn against a fake model server: one streamed model call per step,
// the reply's tool calls through the dispatcher, the stored results, the final answer,
// the early endings and the stop from another thread.
#include "chat/turn/chat_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/fixed_replies.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/chat_manager.h"
#include "chat/progress_pack/turn_context_index.h"
#include "infra/cancel.h"
#include "infra/home.h"
#include "infra/llm/llm_config.h"
#include "infra/rate_limit.h"
#include "main/startup.h"
#include "platform/shell/app.h"
#include "support/command_harness.h"
#include "support/fake_model_server.h"
#include "support/fake_router_scheduler.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/mcp_state.h"
#include "support/scoped_env.h"
#include "skills/skill_roots.h"
#include "skills/skills_state.h"
#include "support/stop_after.h"
#include "support/test_support.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/files/files_transactional.h"
#include "tools/results/tool_result_forms.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ModelReply;
using testing::ModelRequest;
using testing::StreamScript;

// Several expectations below spell this id out, among them the routing log lines, the tool_bundles
// and source_index paths and the artifact reference tr_req-turn-1_1_call_files. A change here has
// to be made there too.
constexpr std::string_view kRequestId = "req-turn-1";
// user_request files its turns under this session and live_session looks it up by default, so two
// runs on one rig continue the same session.
constexpr std::string_view kSessionId = "s-turn";

// An owned copy of one telemetry call. The name arrives as a view, so it has to be copied to be
// read after the turn.
struct TelemetryRecord {
  std::string name;
  std::optional<std::string> session;
  json properties;
};

// The chat requests a provider's route sends; other requests (none expected) are not chat.
bool is_chat_request(const ModelRequest& request) {
  // The path's ending tells the three wire formats apart, in the order OpenAI, Anthropic, Gemini.
  // An embeddings call, for one, matches none of them and is not counted as chat.
  return request.path.ends_with("/chat/completions") || request.path.ends_with("/messages") ||
         request.path.ends_with(":streamGenerateContent");
}

// Turns one provider-neutral reply into the event stream of the given provider, so a test can
// write its replies once and run them on three formats. The default branch is the OpenAI format.
StreamScript stream_reply(LlmProvider provider, const ModelReply& reply) {
  switch (provider) {
    case LlmProvider::anthropic: return testing::sse_script(testing::anthropic_stream_events(reply));
    case LlmProvider::gemini: return testing::sse_script(testing::gemini_stream_events(reply));
    default: return testing::sse_script(testing::openai_stream_events(reply));
  }
}

// Answers the n-th chat request with the n-th reply (the last one repeats).
testing::ModelHandler scripted_model(LlmProvider provider, std::vector<ModelReply> replies) {
  // An atomic cannot be copied, so it sits behind a shared pointer: the handler stays copyable and
  // its copies go on counting together.
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  return [provider, replies = std::move(replies), served](const ModelRequest& request) -> std::optional<StreamScript> {
    // Other requests are turned away before the counter moves, so they do not use up a reply.
    if (!is_chat_request(request)) return std::nullopt;
    const std::size_t n = served->fetch_add(1);
    // With two replies the third request has n = 2 and gets index min(2, 1) = 1, the last one
    // again. The list must hold at least one reply, or size() - 1 would wrap around.
    return stream_reply(provider, replies[std::min(n, replies.size() - 1)]);
  };
}

ModelReply text_reply(std::string text) {
  ModelReply reply;
  reply.text(std::move(text));
  return reply;
}

// One turn's world: a private home, the chat state held by a running shell app, a model
// role on the gateway pointed at the fake server, and recorders of events and telemetry.
class TurnRig {
 public:
  TurnRig(LlmProvider provider, const std::string& base_url) {
    chat_provider_.emplace("LLM_CHAT_PROVIDER", std::string(llm_provider_name(provider)));
    // The sources are set for the whole process, not for this rig, which is why the destructor
    // sets them back to empty. The URL is captured by value because the lambda outlives the
    // constructor's argument.
    set_llm_config_sources(LlmConfigSources{[base_url] {
                                              LlmServiceValues values;
                                              values.llm_base_url = base_url;
                                              values.builtin_api_key = "gw-key";
                                              return values;
                                            },
                                            {}});
    manager_ = std::make_shared<ChatManager>();
    manager_->http.connect_timeout = 5s;
    // Some tests hold a reply back for 30 s. The 60 s total limit lies above that, so in those
    // tests a quick ending can come from the stop and not from a timeout of this client.
    manager_->http.total_timeout = 60s;
    // A test that assigns its own track_event replaces this recorder, and telemetry() then stays
    // empty unless the new function calls record_telemetry itself.
    services_->track_event = [this](std::string_view name, std::optional<std::string> session, Json props) {
      record_telemetry(name, std::move(session), std::move(props));
    };
    // These turns run without a mission, so no router or curator call joins the scripted
    // model requests; the mission's own tests seed one.
    setup_neighbours_.seed_session_mission = [](std::span<const LlmMessage>) { return std::optional<SessionMission>{}; };
    // Manager and rig share one services object, so what a test later changes through services()
    // is what the turn uses.
    manager_->turn_services = services_;
    shell_.emplace([](shell::CommandInvocation) { return false; },
                   [this](shell::Builder& builder) { builder.manage(manager_); });
    // The recorder listens to these four names alone. An event of another name does not show up in
    // events(), so its absence there proves nothing.
    for (const char* name : {"chat:progress", "chat:done", "chat:context_usage", "chat:ask"}) {
      shell_->app().listen(name, [this, name](const std::string& payload) {
        // Events are recorded under a lock because a test may poll for them from a second thread
        // while the turn is sending.
        std::lock_guard lock(mutex_);
        events_.push_back({name, json::parse(payload)});
      });
    }
  }
  ~TurnRig() {
    set_llm_config_sources({});
    // The shell has to go here, in the destructor's body. Its listeners use the mutex and the
    // event list, which are declared after it and so would be destroyed before it if member
    // destruction were left to do the work.
    shell_.reset();
  }

  // Runs the turn on the calling thread and hands back its bare status. The task around a turn,
  // which start_chat provides, is not involved, so a stopped or failed turn shows as an error here
  // and not as a chat:done or chat:error event.
  Status run(const ChatRequest& request, std::stop_token stop = {}) {
    const shell::App& app = shell_->app();
    EventEmitter emit = [&app](std::string_view event, std::string payload) { app.emit_text(event, std::move(payload)); };
    // The tool fakes are copied into the turn at this moment, so they have to be registered before
    // run is called. The setup neighbours go in by pointer.
    return run_chat_turn_with(request, &app, *manager_, std::string(kRequestId), std::move(stop), std::move(emit),
                              router_stand_in_, tool_stand_in(), &setup_neighbours_);
  }
  // A turn as a manager that start-up never touched runs it: no turn services, and turn
  // setup's neighbours are their owners.
  Status run_untouched(const ChatRequest& request) {
    // The services are taken away for good: a later run on the same rig would also go without
    // them, and its telemetry would not reach the recorder.
    manager_->turn_services.reset();
    const shell::App& app = shell_->app();
    EventEmitter emit = [&app](std::string_view event, std::string payload) { app.emit_text(event, std::move(payload)); };
    return run_chat_turn_with(request, &app, *manager_, std::string(kRequestId), {}, std::move(emit));
  }
  // The scheduler intent router's outcome for the turns this rig runs.
  void stand_in_for_router(SchedulerRouterStandIn router) { router_stand_in_ = std::move(router); }
  // A fake in place of a built-in tool's handler, given the call the dispatcher built.
  void stand_in_for_tool(std::string name, ToolHandler handler) { tool_stand_ins_[std::move(name)] = std::move(handler); }
  // A fake for every registered MCP server's tool (names that are no built-in tool).
  void stand_in_for_mcp_servers(ToolHandler handler) { mcp_stand_in_ = std::move(handler); }
  // The fakes above as the turn's stand-in (none when there is no fake).
  ToolRouteStandIn tool_stand_in() const {
    if (tool_stand_ins_.empty() && !mcp_stand_in_) return {};
    // Fakes are captured by value, so the returned function does not depend on the rig's map
    // staying as it is.
    return [stand_ins = tool_stand_ins_, mcp = mcp_stand_in_](const ToolHandlerCall& call,
                                                              std::stop_token stop) -> std::optional<ToolOutcome> {
      // A fake registered under the call's own name comes first, then the MCP fake for names that
      // are no built-in tool. An empty answer leaves the call to its real handler: with just
      // "files" faked, a "stat" call still reaches the real stat tool.
      if (const auto it = stand_ins.find(call.route); it != stand_ins.end()) return it->second(call, stop);
      if (mcp && !is_builtin_tool_name(call.route)) return mcp(call, stop);
      return std::nullopt;
    };
  }
  // What the default telemetry recorder does with one event.
  void record_telemetry(std::string_view name, std::optional<std::string> session, Json props) {
    std::lock_guard lock(mutex_);
    telemetry_.push_back({std::string(name), std::move(session), std::move(props)});
  }
  // Whether an event of that name arrived within ten seconds.
  bool wait_for_event(std::string_view name) {
    // The wait is bounded, so an event that does not come fails a test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock's scope ends before the sleep; holding it across the sleep would keep the
        // listeners from recording the very event waited for.
        std::lock_guard lock(mutex_);
        for (const auto& event : events_)
          if (event.first == name) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  ChatManager& manager() { return *manager_; }
  TurnServices& services() { return *services_; }
  TurnSetupNeighbours& setup_neighbours() { return setup_neighbours_; }
  // One more in-process listener, called on the turn's thread as the event is sent.
  void listen(std::string name, std::function<void(const std::string&)> fn) {
    shell_->app().listen(std::move(name), std::move(fn));
  }
  testing::IsolatedHome& home() { return home_; }
  std::vector<std::pair<std::string, json>> events() {
    // A copy is returned under the lock, so the caller can walk through it without holding
    // anything while further events arrive.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<TelemetryRecord> telemetry() {
    std::lock_guard lock(mutex_);
    return telemetry_;
  }
  // The session's live record as the table holds it now.
  LiveSessionRuntime live_session(std::string_view id = kSessionId) {
    // Returns a copy taken under the table's lock; it does not follow later changes, so tests ask
    // again after another turn. An id that is not in the table throws.
    std::lock_guard lock(manager_->sessions.mutex);
    return manager_->sessions.sessions.at(std::string(id));
  }
 private:
  // Declared first, the home is set up before the other members and torn down after them, so files
  // and logs have their place for as long as the rest of the rig exists.
  testing::IsolatedHome home_{{.log_profile = "debug", .own_data_home = true}};
  std::optional<ScopedEnv> chat_provider_;
  ScopedEnv chat_model_{"LLM_CHAT_MODEL", "turn-model"};
  ScopedEnv default_provider_{"LLM_PROVIDER", std::nullopt};
  std::shared_ptr<ChatManager> manager_;
  std::shared_ptr<TurnServices> services_ = std::make_shared<TurnServices>();
  TurnSetupNeighbours setup_neighbours_;
  SchedulerRouterStandIn router_stand_in_;
  std::map<std::string, ToolHandler> tool_stand_ins_;
  ToolHandler mcp_stand_in_;

  std::optional<testing::CommandHarness> shell_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<TelemetryRecord> telemetry_;
};

ChatRequest user_request(std::string text) {
  ChatRequest request;
  request.session_id = std::string(kSessionId);
  request.messages = {ChatMessageInput{"user", std::move(text), {}}};
  return request;
}

// The `files` route of the tests: writes notes.md into the session folder and names it.
void route_files_to_session_writer(TurnRig& rig) {
  rig.stand_in_for_tool("files", [](const ToolHandlerCall& call, std::stop_token) -> ToolOutcome {
    if (!call.session_runtime) return fail("no session runtime");
    // The file goes into the session folder, a place a turn may publish from, so the returned
    // file_path gets a handle such as @tool:call_files:file_path.
    // PathOutsideThePermittedRootsPublishesNoHandle shows the opposite case.
    const fs::path file = call.session_runtime->folder / "notes.md";
    std::ofstream(file) << "notes";
    return Json{{"success", true}, {"file_path", file.string()}};
  });
}

// The `files` route of the source tests: one search result, the patent P1 "Graphene sheet".
void route_files_to_one_patent_result(TurnRig& rig) {
  rig.stand_in_for_tool("files", [](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    // The row's P1 is what the turn registers as its first source, S1. The answers of the citation
    // tests refer to it under that marker.
    return Json{{"results", Json::array({Json{{"source", "patent"}, {"patent_id", "P1"}, {"title", "Graphene sheet"},
                                              {"url", "https://example.com/p1"}, {"snippet", "strong"}}})},
                {"returned_count", 1},
                {"query", "graphene"}};
  });
}

// Reads the names from the three shapes of a tool list: nested under "function", directly on the
// tool, or grouped in functionDeclarations. The order of the request is kept, since one test
// checks that it is sorted.
std::vector<std::string> offered_tool_names(LlmProvider provider, const json& body) {
  std::vector<std::string> names;
  if (provider == LlmProvider::openai) {
    for (const json& tool : body.at("tools")) names.push_back(tool.at("function").at("name"));
  } else if (provider == LlmProvider::anthropic) {
    for (const json& tool : body.at("tools")) names.push_back(tool.at("name"));
  } else {
    for (const json& group : body.at("tools"))
      for (const json& decl : group.at("functionDeclarations")) names.push_back(decl.at("name"));
  }
  return names;
}

// One tool result of the model request as the provider carries it.
struct WireToolResult {
  std::string call_ref;  // the call's id, or the function name on Gemini
  json record;           // the result record the model reads
  bool marked_error = false;
};

// A result may arrive as JSON text, as a list of blocks whose first one holds that text, or
// already as an object, which is returned as it is.
json parse_record(const json& content) {
  if (content.is_string()) return json::parse(content.get<std::string>());
  if (content.is_array() && !content.empty() && content[0].contains("text"))
    return json::parse(content[0]["text"].get<std::string>());
  return content;
}

// The tool results that close the request's history, the role of the message(s) carrying
// them, and the calls of the assistant turn before them.
struct ClosingExchange {
  std::vector<std::string> call_ids;
  std::vector<WireToolResult> results;
  // OpenAI carries each result in a message of its own, so two results make two messages. The
  // other two formats put them together into one.
  std::size_t result_messages = 0;
  std::string result_role;
};

// A text the step's message list appends after the history: the transcript, progress or
// working set layer, sent as its JSON text.
bool is_runtime_layer_text(const json& text) {
  if (!text.is_string()) return false;
  // Parsing without exceptions matters because ordinary chat text comes through here too. Text
  // that is no JSON gives a discarded value, which is not an object, and so counts as history.
  const json value = json::parse(text.get<std::string>(), nullptr, false);
  if (!value.is_object()) return false;
  const std::string schema = value.value("schema_version", "");
  // Two layers are known by their schema_version and the progress layer by its mode, so both
  // members are looked at.
  return schema == "transcript_v1" || schema == "working_set_v1" || value.value("mode", "") == "progress_v1";
}

// Whether a provider message carries nothing but runtime layers.
bool is_runtime_layer_message(LlmProvider provider, const json& message) {
  // The user role is part of the test: a tool message also holds JSON text and must not be
  // mistaken for a layer.
  if (provider == LlmProvider::openai) return message.at("role") == "user" && is_runtime_layer_text(message.at("content"));
  const json& blocks = message.at(provider == LlmProvider::anthropic ? "content" : "parts");
  // Without the check for an empty list, a message with no blocks would pass the loop below and
  // count as a layer.
  if (!blocks.is_array() || blocks.empty()) return false;
  for (const json& block : blocks)
    if (!is_runtime_layer_text(block.value("text", json()))) return false;
  return true;
}

// The request body without the runtime layers that follow its history.
json without_trailing_layers(LlmProvider provider, json body) {
  // The body was taken by value, so the caller's request stays whole. Layers are peeled off from
  // the end until a real message is met; left in place, they would hide the tool results that the
  // callers look for at the end.
  json& messages = body.at(provider == LlmProvider::gemini ? "contents" : "messages");
  while (!messages.empty() && is_runtime_layer_message(provider, messages.back())) messages.erase(messages.size() - 1);
  return body;
}

ClosingExchange closing_exchange(LlmProvider provider, const json& request_body) {
  ClosingExchange out;
  const json body = without_trailing_layers(provider, request_body);
  if (provider == LlmProvider::openai) {
    const json& messages = body.at("messages");
    // Walks back over the trailing tool messages. With system, user, assistant, tool, tool the
    // index goes from 5 to 3: the results are at 3 and 4, and the assistant turn that made the
    // calls is at 2.
    std::size_t i = messages.size();
    while (i > 0 && messages[i - 1].at("role") == "tool") --i;
    for (std::size_t k = i; k < messages.size(); ++k) {
      // No error flag is read from this format, so the mark is fixed to false and the tests look
      // at it for the other two formats alone.
      out.results.push_back({messages[k].at("tool_call_id"), parse_record(messages[k].at("content")), false});
      ++out.result_messages;
      out.result_role = "tool";
    }
    if (i > 0)
      for (const json& call : messages[i - 1].value("tool_calls", json::array())) out.call_ids.push_back(call.at("id"));
  } else if (provider == LlmProvider::anthropic) {
    const json& messages = body.at("messages");
    // The results share the last message and the calls stand in the one before it, so the history
    // must have at least two messages after the layers are gone.
    const json& last = messages.back();
    out.result_messages = 1;
    out.result_role = last.at("role");
    for (const json& block : last.at("content"))
      if (block.at("type") == "tool_result")
        out.results.push_back({block.at("tool_use_id"), parse_record(block.at("content")),
                               block.value("is_error", false)});
    for (const json& block : messages[messages.size() - 2].at("content"))
      if (block.at("type") == "tool_use") out.call_ids.push_back(block.at("id"));
  } else {
    const json& contents = body.at("contents");
    const json& last = contents.back();
    out.result_messages = 1;
    out.result_role = last.at("role");
    for (const json& part : last.at("parts"))
      if (part.contains("functionResponse")) {
        // Gemini pairs results with calls by function name, so name and not id becomes the
        // reference on both sides. The record is either wrapped in "content" or is the response
        // itself.
        const json& response = part["functionResponse"].at("response");
        out.results.push_back({part["functionResponse"].at("name"), response.contains("content") ? parse_record(response["content"]) : response,
                               response.value("is_error", false)});
      }
    for (const json& part : contents[contents.size() - 2].at("parts"))
      if (part.contains("functionCall")) out.call_ids.push_back(part["functionCall"].at("name"));
  }
  return out;
}

// The result as the call's artifact stored it.
std::string stored_wire_result(const LiveSessionRuntime& live, const json& manifest) {
  // The manifest gives both the artifact's folder and the file name within it. A file that cannot
  // be opened gives an empty text, which a caller's parse or search then reports.
  std::stringstream text;
  text << std::ifstream(live.folder / "tool_results" / manifest.at("artifact_ref").get<std::string>() /
                        manifest.at("wire_result_path").get<std::string>())
              .rdbuf();
  return text.str();
}

// Gives null unless there is exactly one artifact, so callers check is_object first and thereby
// also check the count. The tool_results folder must exist, or the directory walk throws.
json only_manifest(const LiveSessionRuntime& live) {
  std::vector<json> manifests;
  for (const auto& entry : fs::directory_iterator(live.folder / "tool_results"))
    manifests.push_back(json::parse(std::ifstream(entry.path() / "manifest.json")));
  return manifests.size() == 1 ? manifests[0] : json();
}

TEST(ChatTurn, TwoStepsWithToolCallsEndInDone) {
  const LlmProvider providers[] = {LlmProvider::openai, LlmProvider::anthropic, LlmProvider::gemini};
  for (const LlmProvider provider : providers) {
    SCOPED_TRACE(std::string(llm_provider_name(provider)));
    ModelReply first;
    // The two calls take different routes: "files" is answered by the fake, while "stat" has none
    // and is refused by the real tool. That gives one good and one failed result within a single
    // step.
    first.text("Writing the notes.")
        .tool_call("call_files", "files", R"({"action":"write","path_ref":"notes.md"})")
        .tool_call("call_stat", "stat", R"({"action":"purge"})");  // the stat tool refuses it
    FakeModelServer server(scripted_model(provider, {first, text_reply("All done.")}));
    TurnRig rig(provider, server.url());
    route_files_to_session_writer(rig);

    ASSERT_TRUE(rig.run(user_request("write the notes")).has_value());

    // Events: step starts, the two tool items, then chat:done and nothing after it.
    std::vector<std::string> sequence;
    std::vector<std::string> call_ids;  // as the turn ran them (Gemini's route names its own)
    std::size_t context_usage = 0;
    for (const auto& [name, payload] : rig.events()) {
      // Usage notices are counted apart so that they do not disturb the expected sequence; the two
      // steps give one each.
      if (name == "chat:context_usage") {
        ++context_usage;
        continue;
      }
      if (name == "chat:done") {
        sequence.push_back("done:" + payload.at("content").get<std::string>());
        EXPECT_EQ(payload, json({{"request_id", kRequestId}, {"content", "All done."}}));
        continue;
      }
      const json& item = payload.at("progress");
      if (item.at("type") == "step_start") sequence.push_back("step_start:" + std::to_string(item.at("step").get<int>()));
      // A call is also announced as "executing"; leaving that out means that each call enters the
      // sequence once, with its final status.
      if (item.at("type") == "tool" && item.at("status") != "executing") {
        sequence.push_back(item.at("toolName").get<std::string>() + ":" + item.at("status").get<std::string>());
        call_ids.push_back(item.at("toolCallId"));
      }
    }
    ASSERT_EQ(call_ids.size(), 2u);
    if (provider != LlmProvider::gemini) {
      EXPECT_EQ(call_ids, (std::vector<std::string>{"call_files", "call_stat"}));
    }
    // The handle is named after the id the turn used, so on OpenAI and Anthropic it reads
    // @tool:call_files:file_path. On Gemini the id has to be taken from the events.
    const std::string files_handle = "@tool:" + call_ids[0] + ":file_path";
    EXPECT_EQ(sequence, (std::vector<std::string>{"step_start:1", "files:completed", "stat:failed", "step_start:2",
                                                  "done:All done."}));
    EXPECT_EQ(context_usage, 2u);
    // The answered turn's follow-ups, before chat:done: one memory notice, and no mission
    // progress for a session without a mission.
    const std::string followup_log = rig.home().log_text();
    EXPECT_EQ(rig.home().log_events("memory.update"), (std::vector<json>{json{{"status", "deferred_to_chat_sync"}}}));
    EXPECT_EQ(rig.home().log_events("session.mission.progress").at(0).at("status"), "skipped_no_mission");
    // Positions in the log text stand for the order of writing: the memory notice has to come
    // before the closing line of the turn.
    EXPECT_LT(followup_log.find("memory.update"), followup_log.find("[event] chat.done"));

    // Requests: tools sorted; the second closes with the assistant turn and both results.
    const std::vector<ModelRequest> requests = server.requests();
    // This counts whatever reached the server, so it also shows that no side call to a model was
    // made besides the two steps.
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> tools = offered_tool_names(provider, requests[0].json());
    EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
    EXPECT_NE(std::find(tools.begin(), tools.end(), "files"), tools.end());
    const ClosingExchange exchange = closing_exchange(provider, requests[1].json());
    ASSERT_EQ(exchange.results.size(), 2u);
    if (provider == LlmProvider::gemini) {
      EXPECT_EQ(exchange.call_ids, (std::vector<std::string>{"files", "stat"}));
    } else {
      EXPECT_EQ(exchange.call_ids, (std::vector<std::string>{"call_files", "call_stat"}));
    }
    // Results must come in the order of the calls and name them, whatever the provider's way of
    // referring to a call.
    EXPECT_EQ(exchange.results[0].call_ref, exchange.call_ids[0]);
    EXPECT_EQ(exchange.results[1].call_ref, exchange.call_ids[1]);
    if (provider == LlmProvider::openai) {
      EXPECT_EQ(exchange.result_role, "tool");
    } else {
      EXPECT_EQ(exchange.result_messages, 1u);
      EXPECT_FALSE(exchange.results[0].marked_error);
      EXPECT_TRUE(exchange.results[1].marked_error);
    }
    for (const WireToolResult& result : exchange.results) EXPECT_EQ(result.record.value("mode", ""), "tool_result_v2");
    EXPECT_EQ(exchange.results[0].record.value("tool_call_id", ""), call_ids[0]);
    EXPECT_EQ(exchange.results[1].record.value("tool_call_id", ""), call_ids[1]);

    // Disk: both artifacts, the second failed; the handle in the runtime file and the table.
    const LiveSessionRuntime live = rig.live_session();
    std::vector<json> manifests;
    for (const auto& entry : fs::directory_iterator(live.folder / "tool_results"))
      manifests.push_back(json::parse(std::ifstream(entry.path() / "manifest.json")));
    ASSERT_EQ(manifests.size(), 2u);
    // A directory walk has no defined order, so the manifests are sorted by tool name; "files"
    // then comes before "stat" and the indices below match the call ids.
    std::sort(manifests.begin(), manifests.end(),
              [](const json& a, const json& b) { return a.at("tool_name") < b.at("tool_name"); });
    EXPECT_EQ(manifests[0].at("tool_call_id"), call_ids[0]);
    EXPECT_EQ(manifests[0].at("is_error"), false);
    EXPECT_EQ(manifests[1].at("tool_call_id"), call_ids[1]);
    EXPECT_EQ(manifests[1].at("is_error"), true);
    EXPECT_TRUE(live.path_handles.contains(files_handle));
    // The turn itself leaves its request id on the session's record; it is still there after run
    // has returned.
    EXPECT_EQ(live.running_request_id, std::string(kRequestId));
    const std::string first_result = stored_wire_result(live, manifests[0]);
    // The handle is not just registered but also written into the stored result.
    EXPECT_NE(first_result.find(files_handle), std::string::npos) << first_result;
    EXPECT_NE(stored_wire_result(live, manifests[1]).find("stat action must be 'usage'"),
              std::string::npos);
    std::stringstream runtime_file;
    runtime_file << std::ifstream(live.folder / "session.runtime.json").rdbuf();
    // The runtime file on disk has to carry the handle as well, not just the table in memory.
    EXPECT_NE(runtime_file.str().find(files_handle), std::string::npos);

    // Log.
    const std::string log = rig.home().log_text();
    EXPECT_EQ(rig.home().log_events("chat.start").size(), 1u);
    EXPECT_EQ(testing::lines_with(log, "[chat] Step 1 has 2 tool calls, ").size(), 1u);
    // The handle registration is logged once, by the publication itself.
    EXPECT_EQ(testing::lines_with(log, "[path-handle] Registered 1 tool output handle(s) for tool=files id=" +
                                           call_ids[0])
                  .size(),
              1u);
    // The turn's setup ran once, before step 1.
    EXPECT_EQ(testing::lines_with(log, "[routing] request=req-turn-1 mode=DISCOVERY task_kind=").size(), 1u);
    EXPECT_EQ(testing::lines_with(log, "[routing] request=req-turn-1 decision_source=session_default confidence=0.00")
                  .size(),
              1u);
    EXPECT_EQ(testing::lines_with(log, "[routing] request=req-turn-1 runtime_signals=working_set_relevance=").size(),
              1u);
    EXPECT_EQ(rig.home().log_events("tool.call.done").size(), 1u);
    EXPECT_EQ(rig.home().log_events("tool.call.failed").size(), 1u);
    // The count is that of "All done.", nine characters with the space and the full stop.
    EXPECT_EQ(testing::lines_with(log, "[chat] Final response, 9 chars (streamed_immediately=true)").size(), 1u);
    EXPECT_EQ(testing::lines_with(log, "[chat] Done event emitted").size(), 1u);
    const auto done = rig.home().log_events("chat.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("step"), 2);
    // The turn made two calls in step 1, yet 0 is reported with step 2, the step that gave the
    // answer and called nothing.
    EXPECT_EQ(done[0].at("tool_calls"), 0);
    EXPECT_EQ(done[0].at("status"), "completed");
    std::ifstream diagnostics(live.folder / "turn_diagnostics.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(diagnostics, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("last_step"), 2);
    // The categories follow the order of the calls: "files" maps to file_system, and "stat" has no
    // category of its own and becomes unknown.
    EXPECT_EQ(lines[0].at("execution").at("semantic_sequence"), json::array({"file_system", "unknown"}));
    EXPECT_EQ(lines[0].at("execution").at("outcome"), "completed");
    // The setup's problem tag ("general" when it derived none) agrees with the focus flag.
    const std::string tag = lines[0].at("setup").at("active_problem_tag").get<std::string>();
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(lines[0].at("continuity").at("has_problem_focus").get<bool>(), tag != "general") << tag;
    EXPECT_TRUE(lines[0].at("updated_at").get<std::string>().ends_with("+00:00")) << lines[0].at("updated_at");

    // Telemetry.
    std::vector<std::string> names;
    std::vector<std::string> tool_used;
    for (const TelemetryRecord& record : rig.telemetry()) {
      names.push_back(record.name);
      if (record.name == "api.latency") {
        EXPECT_EQ(record.properties.at("status"), "ok");
      }
      if (record.name == "chat.completed") {
        EXPECT_EQ(record.properties.at("step"), 2);
      }
      if (record.name == "tool.used") tool_used.push_back(record.properties.at("tool_name").get<std::string>() + ":" +
                                                           record.properties.at("status").get<std::string>());
    }
    // The order matters: each model call reports its latency before the tools of that step are
    // reported, and the completion closes the list.
    EXPECT_EQ(names, (std::vector<std::string>{"chat.started", "api.latency", "tool.used", "tool.used", "api.latency",
                                               "chat.completed"}));
    EXPECT_EQ(tool_used, (std::vector<std::string>{"files:completed", "stat:failed"}));
  }
}


// A reply that always calls a tool, for the step limit.
ModelReply always_calls_files() {
  ModelReply reply;
  // Given to scripted_model as the only reply it is repeated for each request, so the turn is
  // never offered a final answer.
  reply.tool_call("call_loop", "files", R"({"action":"list","path_ref":"."})");
  return reply;
}

std::size_t count_chat_requests(const FakeModelServer& server) {
  std::size_t n = 0;
  // Side calls on other routes are left out, so the figure is the number of chat requests and can
  // be compared with a step limit.
  for (const ModelRequest& request : server.requests()) n += is_chat_request(request) ? 1 : 0;
  return n;
}

// The folder comes from the live session, so the session must already be in the table when this is
// called.
fs::path diagnostics_file(TurnRig& rig) { return rig.live_session().folder / "turn_diagnostics.jsonl"; }

// A final answer's diagnostics line is written before chat:done goes out, so whatever the
// page does on the ending finds it.
TEST(ChatTurn, TheFinalDiagnosticsPrecedeTheDoneEvent) {
  FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("Answer.")}));
  TurnRig rig(LlmProvider::openai, server.url());
  // Three states are needed: no value means that the event did not come, false that the line was
  // missing when it did.
  std::optional<bool> written_at_done;
  // The listener runs on the turn's own thread while the event is being sent, so the file is
  // looked at before the turn can go on and write anything later.
  rig.listen("chat:done", [&](const std::string&) {
    std::ifstream file(diagnostics_file(rig));
    std::string line;
    written_at_done = std::getline(file, line) && !line.empty();
  });
  ASSERT_TRUE(rig.run(user_request("hello")).has_value());
  ASSERT_TRUE(written_at_done.has_value());
  EXPECT_TRUE(*written_at_done);
}

// An open write whose temp file sits in a mounted folder (outside the session folder's
// sweep) is cleared however the turn ends, a stop while the call still runs included.
TEST(ChatTurn, EveryEndingClearsTheOpenWritesOfItsCalls) {
  enum class Ending { error, stop_after_call, stop_during_call, exception };
  for (const Ending ending : {Ending::error, Ending::stop_after_call, Ending::stop_during_call, Ending::exception}) {
    SCOPED_TRACE(static_cast<int>(ending));
    FakeModelServer server(scripted_model(LlmProvider::openai, {always_calls_files()}));
    TurnRig rig(LlmProvider::openai, server.url());
    testing::TempDir mounted;
    const fs::path temp = mounted.path() / ".notes.md.fw_1_0123456789abcdef.tmp";
    std::stop_source stop;
    std::latch turn_ended(1);  // a call overtaken by the stop ends only after the turn
    // The fake leaves what an unfinished write leaves: a temp file on disk and an entry in the
    // session's pending writes that names it. The file lies in the mounted folder, so the entry is
    // the one way to find it.
    rig.stand_in_for_tool("files", [&](const ToolHandlerCall& call, std::stop_token) -> ToolOutcome {
      std::ofstream(temp) << "half";
      TransactionalWrite write;
      write.write_id = "w1";
      write.target_path = mounted.path() / "notes.md";
      write.temp_path = temp;
      call.session_runtime->pending_writes.emplace("w1", write);
      if (ending == Ending::stop_during_call) {
        // The stop comes from inside the running call, which then waits for the turn to be over. A
        // turn that waited for its call would hang here.
        stop.request_stop();
        turn_ended.wait();
      }
      return Json{{"success", true}};
    });
    // After the call has finished: a stop before the next step, or an exception.
    rig.services().track_event = [&](std::string_view name, std::optional<std::string>, Json) {
      // tool.used is reported once the call has finished, which makes it a fixed point at which to
      // stop or throw.
      if (name != "tool.used") return;
      if (ending == Ending::stop_after_call) stop.request_stop();
      if (ending == Ending::exception) throw std::runtime_error("telemetry broke");
    };
    ChatRequest request = user_request("write it");
    // One step is enough to run into the limit. The other endings get two, so that the stop or the
    // exception ends the turn before the limit could.
    request.max_steps = ending == Ending::error ? 1 : 2;
    if (ending == Ending::exception) {
      // An exception passes straight through the turn; turning it into an event is the work of the
      // task that start_chat runs.
      EXPECT_ANY_THROW((void)rig.run(request, stop.get_token()));
    } else {
      const Status ended = rig.run(request, stop.get_token());
      // The waiting call is released before the first assertion that can leave the test, since it
      // would otherwise wait on for good.
      turn_ended.count_down();
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error(), ending == Ending::error ? "Reached max steps without completion" : "E_REQUEST_CANCELLED");
    }
    // The request-end clean-up; a call the stop overtook clears its own writes when it ends.
    const auto [cleared, removed] = clean_up_session_writes(rig.manager().sessions, kSessionId);
    EXPECT_EQ(removed, 0u);
    if (ending != Ending::stop_during_call) {
      EXPECT_EQ(cleared, 1u);
    }
    // A call overtaken by the stop finishes by itself after the turn, so its temp file may
    // disappear a little later; the loop gives it up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(temp) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST(ChatTurn, StepLimitEndsTheTurnAfterExactlyThatManyModelCalls) {
  // Zero is a real limit: the turn ends with the same error without having asked the model once.
  for (const std::uint32_t limit : {0u, 1u, 2u}) {
    SCOPED_TRACE(limit);
    FakeModelServer server(scripted_model(LlmProvider::openai, {always_calls_files()}));
    TurnRig rig(LlmProvider::openai, server.url());
    std::atomic<int> dispatched{0};
    rig.stand_in_for_tool("files", [&dispatched](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
      ++dispatched;
      return Json{{"success", true}};
    });
    ChatRequest request = user_request("loop");
    request.max_steps = limit;
    const Status ended = rig.run(request);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), "Reached max steps without completion");
    EXPECT_EQ(count_chat_requests(server), limit);
    // The reply holds one call, so the number of dispatched calls equals the number of steps, the
    // last permitted one included.
    EXPECT_EQ(dispatched.load(), static_cast<int>(limit));
    // Reaching the limit is not an answered turn: no diagnostics line, no chat.done, and none of
    // the follow-ups that belong to an answer.
    EXPECT_FALSE(fs::exists(diagnostics_file(rig)));
    EXPECT_TRUE(rig.home().log_events("chat.done").empty());
    EXPECT_TRUE(rig.home().log_events("memory.update").empty());
    EXPECT_TRUE(rig.home().log_events("session.mission.progress").empty());
    for (const auto& [name, payload] : rig.events()) EXPECT_NE(name, "chat:done");
  }
}

TEST(ChatTurn, EarlyEndingsBeforeTheFirstModelCall) {
  struct Case {
    std::string name;
    // Changes the rig or the request just before the run, so each case differs from an ordinary
    // "hello" turn in one respect.
    std::function<void(TurnRig&, ChatRequest&)> arrange;
    std::optional<std::string> error;  // else chat:done with `content`
    std::string content;
    std::string status;  // chat.done status when done
    // Tells whether the turn got as far as logging chat.start. The unavailable models and the rate
    // limit are refused before that, the router and the skill preload end the turn after it.
    bool chat_start = true;
  };
  const Case cases[] = {
      {"blank model id", [](TurnRig&, ChatRequest& r) { r.model_id = "  "; },
       "Remote chat model `` is not available in current remote config", "", "", false},
      {"unknown model id", [](TurnRig&, ChatRequest& r) { r.model_id = " nope "; },
       "Remote chat model `nope` is not available in current remote config", "", "", false},
      {"rate limit",
       [](TurnRig&, ChatRequest&) {
         reset_rate_limiter_for_testing();
         ASSERT_TRUE(sync_config(RateLimitConfig{true, 40, 1}).has_value());
         // This check uses up what the configuration just set allows, so the check made by the
         // turn itself is the one refused.
         ASSERT_TRUE(check_rate_limit().has_value());
       },
       "E_RATE_LIMIT:", "", "", false},
      {"scheduler router reply",
       [](TurnRig& rig, ChatRequest&) {
         rig.stand_in_for_router([](const SchedulerRouteRequest&) {
           return SchedulerIntentOutcome{SchedulerIntentOutcomeKind::reply, "Scheduled the task."};
         });
       },
       std::nullopt, "Scheduled the task.", "completed"},
      {"router error",
       [](TurnRig& rig, ChatRequest&) {
         rig.stand_in_for_router([](const SchedulerRouteRequest&) {
           return SchedulerIntentOutcome{SchedulerIntentOutcomeKind::error, "SCHEDULER_STORE: unreadable"};
         });
       },
       "SCHEDULER_STORE: unreadable", "", ""},
      {"explicit skill preload fails",
       [](TurnRig& rig, ChatRequest& r) {
         // The skill is named in the user's text and the fake "skills" tool cannot load it. That
         // is answered with a chat:done and a status of its own, not with an error.
         r.messages.back().content = "use @skill:nope please";
         rig.stand_in_for_tool("skills", [](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
           return fail("SKILL_NOT_FOUND: nope");
         });
       },
       std::nullopt,
       "Could not load @skill:nope: the skill does not exist, is not visible, or is not enabled. Check the name, "
       "installation, and enabled state before retrying.",
       "explicit_skill_preload_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server would answer if it were asked, so the count of 0 below is a finding and not the
    // effect of a server without a reply.
    FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("unexpected")}));
    TurnRig rig(LlmProvider::openai, server.url());
    ChatRequest request = user_request("hello");
    c.arrange(rig, request);
    const Status ended = rig.run(request);
    // The limiter is shared by the process, so it is reset before the first assertion that could
    // leave the loop and carry its state into other tests.
    reset_rate_limiter_for_testing();
    EXPECT_EQ(count_chat_requests(server), 0u);
    EXPECT_EQ(rig.home().log_events("chat.start").size(), c.chat_start ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(ended.has_value());
      // Compared as a prefix, because the rate limit error goes on after its code.
      EXPECT_TRUE(ended.error().starts_with(*c.error)) << ended.error();
      for (const auto& [name, payload] : rig.events()) EXPECT_NE(name, "chat:done");
      continue;
    }
    ASSERT_TRUE(ended.has_value()) << ended.error();
    const auto events = rig.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "chat:done");
    EXPECT_EQ(events.back().second.at("content"), c.content);
    const auto done = rig.home().log_events("chat.done");
    ASSERT_EQ(done.size(), 1u);
    // The turn ended before its first step, hence step 0.
    EXPECT_EQ(done[0].at("step"), 0);
    EXPECT_EQ(done[0].at("status"), c.status);
    EXPECT_TRUE(testing::lines_with(rig.home().log_text(), "[chat] Done event emitted").empty());
    EXPECT_FALSE(fs::exists(diagnostics_file(rig)));
  }
}

// The classifier's answer on the memory role (a plain completion), beside the streamed chat.
testing::ModelHandler router_decision_model(double confidence) {
  return [confidence](const ModelRequest& request) -> std::optional<StreamScript> {
    // The stream flag tells the two callers apart: the chat step streams, the classifier asks for
    // a plain completion.
    if (request.json().value("stream", false)) return stream_reply(LlmProvider::openai, text_reply("model answer"));
    // The classifier's decision travels as JSON text inside the message content, so it is dumped
    // into a string and then wrapped in the reply.
    const json decision{{"kind", "create_one_time"}, {"confidence", confidence}, {"prompt", "stretch"},
                        {"trigger_mode", "after_minutes"}, {"after_minutes", 10}, {"run_immediately_also", false}};
    return testing::json_script(
        200, json{{"choices", json::array({json{{"message", json{{"content", decision.dump()}}}}})}});
  };
}

TEST(ChatTurn, SchedulerRouterEndsTheTurnBeforeSetupAndAsksThroughTheAskWait) {
  enum class User { not_asked, creates, declines, stops };
  const struct {
    const char* name;
    // The confidence decides whether the user is asked: 0.95 creates the task directly, 0.8 puts
    // the question first. The threshold lies somewhere between the two.
    double confidence;
    User user;
    std::optional<std::string> content;  // chat:done content; none: the turn stops
    std::size_t tasks;
  } cases[] = {{"clear and confident: created without asking", 0.95, User::not_asked, "Created for ", 1},
               {"asked, the user creates", 0.8, User::creates, "Created for ", 1},
               {"asked, the user declines", 0.8, User::declines, "Not created.", 0},
               {"asked, the user stops the turn", 0.8, User::stops, std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The classifier runs on the memory role, so that role needs a provider whose calls reach the
    // fake server.
    ScopedEnv memory_provider("LLM_MEMORY_PROVIDER", "openai");
    FakeModelServer server(router_decision_model(c.confidence));
    TurnRig rig(LlmProvider::openai, server.url());
    // Far more than the test needs, so the question does not expire before the second thread has
    // answered it or stopped the turn.
    rig.manager().interaction_timeout = 60s;
    testing::FakeRouterScheduler scheduler;
    // A key without a text comes back as itself, which is why the options below are labelled
    // confirm_create_label and confirm_skip_label. The placeholder in the first text has to be
    // filled in by the router.
    scheduler.copy_text = [](std::string_view, std::string_view key) -> std::string {
      if (key == "schedule_created") return "Created for {display_local}.";
      if (key == "schedule_not_created") return "Not created.";
      return std::string(key);
    };
    rig.services().open_scheduler = [&scheduler] { return scheduler.open(); };

    std::stop_source stop;
    // The turn blocks in run while its question is open, so the answer or the stop has to come
    // from another thread.
    std::jthread user([&] {
      if (c.user == User::not_asked) return;
      ASSERT_TRUE(rig.wait_for_event("chat:ask"));
      if (c.user == User::stops) {
        stop.request_stop();
        return;
      }
      // The answer is addressed by request id and by an id derived from it,
      // scheduler-router-confirm-req-turn-1. The same id is expected in the chat:ask event below.
      const AskResult answer{AskSelected{c.user == User::creates ? "create" : "skip"}};
      EXPECT_TRUE(submit_ask_response(rig.manager(), std::string(kRequestId),
                                      "scheduler-router-confirm-" + std::string(kRequestId), answer)
                      .has_value());
    });
    const Status ended = rig.run(user_request("remind me in 10 minutes to stretch"), stop.get_token());
    // The helper thread is joined before the results are read, so its own checks and its use of
    // the rig are over by then.
    user.join();

    // One classifier call and no model step, whatever the ending.
    const std::vector<ModelRequest> requests = server.requests();
    // The single request is the classifier's, which does not stream; a model step would have made
    // a second one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].json().value("stream", false));
    EXPECT_EQ(scheduler.created.size(), c.tasks);
    const auto events = rig.events();
    std::vector<json> asks;
    for (const auto& [name, payload] : events)
      if (name == "chat:ask") asks.push_back(payload);
    if (c.user == User::not_asked) {
      EXPECT_TRUE(asks.empty());
    } else {
      ASSERT_EQ(asks.size(), 1u);
      EXPECT_EQ(asks[0].at("tool_call_id"), "scheduler-router-confirm-" + std::string(kRequestId));
      EXPECT_EQ(asks[0].at("kind"), "scheduler_intent_router_confirm");
      EXPECT_EQ(asks[0].at("options"), json::parse(R"([{"id":"create","label":"confirm_create_label"},)"
                                                   R"({"id":"skip","label":"confirm_skip_label"}])"));
    }
    {
      std::lock_guard lock(rig.manager().ask_mutex);
      // The question must be taken off the list after each of the endings, the stop included.
      EXPECT_TRUE(rig.manager().pending_asks.empty());
    }
    if (!c.content) {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error(), "E_REQUEST_CANCELLED");
      for (const auto& [name, payload] : events) EXPECT_NE(name, "chat:done");
      continue;
    }
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_EQ(events.back().first, "chat:done");
    const std::string content = events.back().second.at("content");
    EXPECT_TRUE(content.starts_with(*c.content)) << content;
    // The placeholder must have been replaced by a time; finding it unchanged would mean that the
    // raw text went to the user.
    EXPECT_EQ(content.find("{display_local}"), std::string::npos);
    // The turn ended before setup: no routing line.
    EXPECT_TRUE(testing::lines_with(rig.home().log_text(), "[routing] request=").empty());
  }
}

// Setup routes the session's mission with a model call; a stop while it waits ends the turn
// as stopped, before any model step and without a router failure.
TEST(ChatTurn, AStopDuringSetupsMissionRouterEndsTheTurnAsStopped) {
  ScopedEnv memory_provider("LLM_MEMORY_PROVIDER", "openai");
  // Opened by the server once the router's request has arrived, so the stop is not sent before the
  // turn is really waiting for the answer.
  std::latch router_asked(1);
  // The router's request carries its decision schema; the progress update that follows an
  // answered turn is another side call on the same role, answered at once here.
  const auto is_router_call = [](const ModelRequest& request) {
    return request.body.find("decision_schema") != std::string::npos;
  };
  FakeModelServer server([&](const ModelRequest& request) -> std::optional<StreamScript> {
    if (request.json().value("stream", false)) return stream_reply(LlmProvider::openai, text_reply("First answer."));
    if (!is_router_call(request)) return testing::json_script(200, json{{"choices", json::array()}});
    // A latch of one may be counted down once. The test expects a single router call, checked at
    // the end.
    router_asked.count_down();
    StreamScript held = testing::json_script(200, json{{"choices", json::array()}});
    held.head_delay = 30s;  // far beyond the test's bound, and beyond the router's own 6 s
    return held;
  });
  TurnRig rig(LlmProvider::openai, server.url());
  // The rig normally seeds no mission; here one is needed, because without it the second turn
  // would have nothing to route.
  rig.setup_neighbours().seed_session_mission = [](std::span<const LlmMessage>) {
    SessionMission mission;
    mission.objective_raw = "Plan the trip";
    mission.created_at_ms = mission.updated_at_ms = 1;
    return std::optional(mission);
  };
  // The first turn seeds the mission without a router call.
  ASSERT_TRUE(rig.run(user_request("plan the trip")).has_value());
  EXPECT_EQ(rig.home().log_events("session.mission.init").size(), 1u);
  ASSERT_TRUE(rig.live_session().mission.has_value());
  // Counted again from the server's list each time it is called, so the same helper serves both
  // turns.
  const auto router_calls = [&] {
    std::size_t n = 0;
    for (const ModelRequest& request : server.requests()) n += is_router_call(request) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(router_calls(), 0u);

  // The second request repeats the conversation so far and adds a new user message, which is what
  // makes setup consult the router.
  ChatRequest second = user_request("plan the trip");
  second.messages.push_back({"assistant", "First answer.", {}});
  second.messages.push_back({"user", "now book the hotel", {}});
  std::stop_source stop;
  testing::StopAfter stopper(stop, [&] { router_asked.wait(); });
  const Status ended = rig.run(second, stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "E_REQUEST_CANCELLED");
  // The reply is held for 30 s, so an ending within one second of the stop shows that the waiting
  // call was abandoned. Measuring from the stop keeps the first part of the turn out of the
  // figure.
  EXPECT_LT(returned_at - stopper.requested_at(), 1s);
  std::size_t streamed = 0;
  for (const ModelRequest& request : server.requests()) streamed += request.json().value("stream", false) ? 1 : 0;
  EXPECT_EQ(streamed, 1u);  // only the first turn's answer: no model step in the second turn
  EXPECT_EQ(router_calls(), 1u);
  // Being stopped is not a router failure and must not be logged as one.
  EXPECT_TRUE(rig.home().log_events("session.mission.router_failed").empty());
  EXPECT_TRUE(testing::lines_with(rig.home().log_text(), "[session-mission] Mission router").empty());
}

// Four MCP servers make the visibility step embed the user's message; a stop while that
// call waits ends the turn as stopped, with no visibility decision logged and no model step.
TEST(ChatTurn, AStopDuringMcpVisibilityEndsTheTurnAsStopped) {
  ScopedEnv embedding_provider("LLM_EMBEDDING_PROVIDER", "openai");
  // A flag instead of a latch: it may be set more than once, and the stopper can give up waiting
  // for it.
  std::atomic<bool> embedding_asked{false};
  FakeModelServer server([&](const ModelRequest& request) -> std::optional<StreamScript> {
    if (!request.path.ends_with("/embeddings")) return stream_reply(LlmProvider::openai, text_reply("unexpected"));
    embedding_asked = true;
    StreamScript held = testing::json_script(200, json{{"data", json::array()}});
    held.head_delay = 30s;  // far beyond the test's bound
    return held;
  });
  TurnRig rig(LlmProvider::openai, server.url());
  for (const std::string name : {"alpha", "beta", "gamma", "delta"}) {
    // Each server brings one tool whose alias is built from the server's name, for example
    // mcp_alpha__lookup.
    testing::store_enabled_mcp_server(
        name, McpTransportConfig{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp"}},
        {McpToolSnapshot{"mcp_" + name + "__lookup", "lookup", name + " lookup", Json{{"type", "object"}},
                         McpToolRole::Execute}});
  }
  std::stop_source stop;
  testing::StopAfter stopper(stop, [&] {
    // If the embedding call does not come within ten seconds the stop is sent all the same; the
    // test then fails at the check of the flag instead of hanging.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!embedding_asked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  });
  const Status ended = rig.run(user_request("weather report please"), stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(embedding_asked);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(returned_at - stopper.requested_at(), 1s);
  EXPECT_EQ(count_chat_requests(server), 0u);
  // The stop has to come out before a decision is made, so there is no visibility line that was
  // based on an unfinished embedding.
  EXPECT_TRUE(rig.home().log_events("mcp.visibility").empty());
  for (const auto& [name, payload] : rig.events()) EXPECT_NE(name, "chat:done");
}

TEST(ChatTurn, FailingAdapterEndsWithItsErrorAndAnErrorLatency) {
  FakeModelServer server([](const ModelRequest& request) -> std::optional<StreamScript> {
    if (!is_chat_request(request)) return std::nullopt;
    // A 400 reply with an error body in the provider's format, instead of a stream.
    return testing::json_script(400, testing::openai_error_body("bad request body", "invalid_request_error"));
  });
  TurnRig rig(LlmProvider::openai, server.url());
  const Status ended = rig.run(user_request("hello"));
  ASSERT_FALSE(ended.has_value());
  // The provider's own message must reach the caller within the turn's error text.
  EXPECT_NE(ended.error().find("bad request body"), std::string::npos) << ended.error();
  std::vector<std::string> latency;
  for (const TelemetryRecord& record : rig.telemetry())
    if (record.name == "api.latency") latency.push_back(record.properties.at("status"));
  // A failed model call reports its latency too, once and with the status "error".
  EXPECT_EQ(latency, std::vector<std::string>{"error"});
  EXPECT_TRUE(rig.home().log_events("chat.done").empty());
}

TEST(ChatTurn, RejectedMutationEndsTheTurnInTheReplyLanguage) {
  ModelReply reply;
  // Two writes in one reply: the first is rejected by the user, and the second shows whether the
  // turn goes on after that.
  reply.tool_call("call_write", "files", R"({"action":"write","path_ref":"a.md"})")
      .tool_call("call_after", "files", R"({"action":"write","path_ref":"b.md"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {reply}));
  TurnRig rig(LlmProvider::openai, server.url());
  std::atomic<int> dispatched{0};
  rig.stand_in_for_tool("files", [&dispatched](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    ++dispatched;
    return Json{{"success", false},
                {"status", " Rejected "},
                {"message", "User rejected the proposed mutation."},
                {"action", "write"}};
  });
  ChatRequest request = user_request("write two files");
  request.ui_language = "zh";
  ASSERT_TRUE(rig.run(request).has_value());
  // The turn ends with the rejection, so the second write of the same reply is not dispatched.
  EXPECT_EQ(dispatched.load(), 1);
  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "chat:done");
  // The interface language "zh" becomes the reply language "cn", in which the fixed text for a
  // rejected write is given.
  EXPECT_EQ(events.back().second.at("content"), rejected_approval_reply_text("cn", Json{{"action", "write"}}));
  const auto done = rig.home().log_events("chat.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("step"), 1);
  // The reply asked for two calls but one was run, and the closing line counts that one.
  EXPECT_EQ(done[0].at("tool_calls"), 1);
  EXPECT_EQ(done[0].at("status"), "approval_rejected");
  // The rejected result is not stored as an artifact; the folder is not even created.
  EXPECT_FALSE(fs::exists(rig.live_session().folder / "tool_results"));
}

TEST(ChatTurn, ImageOnlyUploadIsAnsweredWithoutAModelCall) {
  FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("unexpected")}));
  TurnRig rig(LlmProvider::openai, server.url());
  const fs::path image = rig.home().path() / "photo.png";
  std::ofstream(image, std::ios::binary) << "\x89PNG\r\n\x1a\n";  // the declared type decides
  // The empty text is what makes this an image-only turn; the attachment is added in the next
  // statement.
  ChatRequest request = user_request("");
  request.messages.back().attachments = {ChatAttachmentInput{"photo.png", image.string(), "image/png", std::nullopt}};
  ASSERT_TRUE(rig.run(request).has_value());
  EXPECT_EQ(count_chat_requests(server), 0u);
  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second.at("content"), "I see the image. What would you like me to do with it?");
  EXPECT_EQ(testing::lines_with(rig.home().log_text(),
                                "[chat] Image-only upload turn detected; skipping image tools and asking for intent")
                .size(),
            1u);
  // The session remembers that the last user turn held images alone.
  EXPECT_TRUE(rig.live_session().latest_user_turn_images_only);
}

TEST(ChatTurn, UnattendedRunHidesTheSchedulerAndCarriesTheExecutionContext) {
  // Pins the length of the text, so a change of its wording has to be made here as well.
  EXPECT_EQ(kUnattendedExecutionContext.size(), 540u);
  FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("ran")}));
  TurnRig rig(LlmProvider::openai, server.url());
  // The request runs as a live scheduled run of task t1.
  RunningRequest running;
  running.session_id = "scheduled::t1";
  running.execution_context = ScheduledRunExecutionContext{"t1", "r1"};
  // The rig calls the turn directly and so nothing registers the request. It is entered by hand,
  // because the registry entry is what carries the execution context.
  rig.manager().registry.requests.emplace(std::string(kRequestId), std::move(running));
  // The check whether the scheduled run is still live is answered with yes, since there is no real
  // run behind this one.
  rig.manager().is_live_scheduled_run = [](const shell::App*, const ScheduledRunExecutionContext&,
                                           std::string_view) -> Result<bool> { return true; };
  ASSERT_TRUE(rig.run(user_request("run the task")).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json();
  const std::vector<std::string> tools = offered_tool_names(LlmProvider::openai, body);
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "scheduler"), tools.end());
  // The system text is the first message on this format. It is dumped whole and searched, so its
  // division into parts does not matter.
  const std::string system = body.at("messages").at(0).at("content").dump();
  EXPECT_NE(system.find("mode: unattended_scheduled_run"), std::string::npos);
  EXPECT_NE(system.find("are refused unless the task allows them"), std::string::npos);
  EXPECT_EQ(system.find("audit records"), std::string::npos);
}

TEST(ChatTurn, PathOutsideThePermittedRootsPublishesNoHandle) {
  testing::TempDir outside;
  const fs::path file = outside.path() / "secret.txt";
  std::ofstream(file) << "secret";
  ModelReply first;
  first.tool_call("call_peek", "files", R"({"action":"read","path_ref":"x"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("done")}));
  TurnRig rig(LlmProvider::openai, server.url());
  // The fake reports a real file that lies outside the session and the other permitted folders.
  rig.stand_in_for_tool("files", [file](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    return Json{{"file_path", file.string()}};
  });
  ASSERT_TRUE(rig.run(user_request("peek")).has_value());
  const LiveSessionRuntime live = rig.live_session();
  // Handles of other kinds may exist; what must not appear is one made from a tool's output.
  for (const auto& [name, entry] : live.path_handles) EXPECT_FALSE(name.starts_with("@tool:")) << name;
  const json manifest = only_manifest(live);
  ASSERT_TRUE(manifest.is_object());
  const std::string stored = stored_wire_result(live, manifest);
  EXPECT_EQ(stored.find("@tool:"), std::string::npos) << stored;
  // The result itself is kept as the tool gave it, file name included; what is withheld is the
  // handle.
  EXPECT_NE(stored.find("secret.txt"), std::string::npos) << stored;
}


// Finds an artifact by the id of its call, for turns that store more than one. Null means that
// there is none, so callers check is_object before reading on.
json manifest_of_call(const LiveSessionRuntime& live, std::string_view call_id) {
  for (const auto& entry : fs::directory_iterator(live.folder / "tool_results")) {
    json manifest = json::parse(std::ifstream(entry.path() / "manifest.json"));
    if (manifest.at("tool_call_id") == call_id) return manifest;
  }
  return json();
}

// A finished turn appends one line. With none or several the result is null, and reading a member
// of it then fails the test.
json only_diagnostics_line(TurnRig& rig) {
  std::ifstream diagnostics(diagnostics_file(rig));
  std::vector<json> lines;
  for (std::string line; std::getline(diagnostics, line);) lines.push_back(json::parse(line));
  return lines.size() == 1 ? lines[0] : json();
}

// Three identical failing `files` calls in one reply: the route sees two, the loop guard
// refuses the third, and the model reads the refusal as that call's failed result.
TEST(ChatTurn, RepeatedFailingCallIsRefusedByTheLoopGuard) {
  ModelReply first;
  // The arguments are the same for the three calls and the ids differ, so the guard has to compare
  // the calls by what they ask for.
  for (const char* id : {"call_a", "call_b", "call_c"})
    first.tool_call(id, "files", R"({"action":"read","path_ref":"missing.md"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("Could not read it.")}));
  TurnRig rig(LlmProvider::openai, server.url());
  std::atomic<int> dispatched{0};
  rig.stand_in_for_tool("files", [&dispatched](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    ++dispatched;
    return fail("FILES_NOT_FOUND: missing.md");
  });
  ASSERT_TRUE(rig.run(user_request("read missing.md")).has_value());
  // The first two failures are let through; the third call is answered by the guard and does not
  // reach the tool.
  EXPECT_EQ(dispatched.load(), 2);

  const ClosingExchange exchange = closing_exchange(LlmProvider::openai, server.requests().at(1).json());
  ASSERT_EQ(exchange.results.size(), 3u);
  EXPECT_EQ(exchange.results[2].call_ref, "call_c");
  EXPECT_NE(exchange.results[2].record.dump().find("TOOL_LOOP_GUARD_BLOCKED"), std::string::npos)
      << exchange.results[2].record.dump();
  // The second call carries its own error, not the refusal: two failures have to be complete
  // before the guard steps in.
  EXPECT_EQ(exchange.results[1].record.dump().find("TOOL_LOOP_GUARD_BLOCKED"), std::string::npos);

  const LiveSessionRuntime live = rig.live_session();
  const json refused = manifest_of_call(live, "call_c");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused.at("is_error"), true);
  const json stored = json::parse(stored_wire_result(live, refused));
  EXPECT_EQ(stored.at("error"), "TOOL_LOOP_GUARD_BLOCKED");
  EXPECT_EQ(stored.at("reason"), "blocked repeated failing tool call after 2 consecutive failures");
  // The record tells the model not to try the same call again.
  EXPECT_EQ(stored.at("retryable"), false);

  std::vector<std::string> codes;
  for (const json& event : rig.home().log_events("tool.call.failed")) codes.push_back(event.at("error_code"));
  // The refused call is logged as failed like the other two, with the guard's code in place of the
  // tool's.
  EXPECT_EQ(codes, (std::vector<std::string>{"FILES_NOT_FOUND", "FILES_NOT_FOUND", "TOOL_LOOP_GUARD_BLOCKED"}));
  EXPECT_EQ(only_diagnostics_line(rig).at("execution").at("guard_hits"), json::array({"tool_loop"}));
}

// Arguments cut off mid-stream never reach the tool: the model gets the malformed-call
// record as the call's result, and no "executing" notice with its arguments went out.
TEST(ChatTurn, MalformedCallReachesTheModelAsItsRecord) {
  ModelReply first;
  // The arguments break off inside the string, without closing quote or brace, as a stream that
  // was cut off leaves them.
  first.tool_call("call_cut", "files", R"({"action":"write","path":"a.md","content":"unfinish)");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("Retrying later.")}));
  TurnRig rig(LlmProvider::openai, server.url());
  std::atomic<int> dispatched{0};
  rig.stand_in_for_tool("files", [&dispatched](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    ++dispatched;
    return Json{{"success", true}};
  });
  ASSERT_TRUE(rig.run(user_request("write a.md")).has_value());
  EXPECT_EQ(dispatched.load(), 0);
  // The stream announces the call as it arrives; the call itself sends no notice with its
  // arguments.
  for (const auto& [name, payload] : rig.events()) {
    if (name == "chat:progress" && payload.at("progress").value("status", "") == "executing") {
      // The check is on the member "args": the notice from the stream may appear, but without
      // arguments.
      EXPECT_FALSE(payload.at("progress").contains("args")) << payload.dump();
    }
  }

  const ClosingExchange exchange = closing_exchange(LlmProvider::openai, server.requests().at(1).json());
  ASSERT_EQ(exchange.results.size(), 1u);
  EXPECT_EQ(exchange.results[0].call_ref, "call_cut");
  // The model reads a sentence about malformed arguments, while the stored result below also holds
  // the code invalid_or_truncated_tool_arguments.
  EXPECT_NE(exchange.results[0].record.dump().find("Tool call rejected - malformed arguments"), std::string::npos)
      << exchange.results[0].record.dump();

  const LiveSessionRuntime live = rig.live_session();
  const json manifest = manifest_of_call(live, "call_cut");
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.at("is_error"), true);
  EXPECT_NE(stored_wire_result(live, manifest).find("invalid_or_truncated_tool_arguments"), std::string::npos);
  // The diagnostics list this under a name of its own, apart from the loop guard's "tool_loop".
  EXPECT_EQ(only_diagnostics_line(rig).at("execution").at("guard_hits"), json::array({"malformed"}));
}

// A search tool of an MCP server: its call is a structured search, and its payload is
// stored and shown as the search-count record (query, counts, rows).
TEST(ChatTurn, McpStructuredSearchIsStoredAsItsSearchCountRecord) {
  ModelReply first;
  first.tool_call("call_search", "mcp_srv__lookup", R"({"query":"widgets","topK":2})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("Two widgets.")}));
  TurnRig rig(LlmProvider::openai, server.url());
  const Json schema{{"type", "object"},
                    {"properties", {{"query", {{"type", "string"}}}, {"topK", {{"type", "integer"}}}}}};
  // The server is entered with a stored tool list, and its calls go to the fake below, so there is
  // no need for anything to listen at its address.
  testing::store_enabled_mcp_server(
      "srv", McpTransportConfig{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp"}},
      {McpToolSnapshot{"mcp_srv__lookup", "lookup", "Looks up patents", schema, McpToolRole::Discovery}});
  std::atomic<int> dispatched{0};
  rig.stand_in_for_mcp_servers([&dispatched](const ToolHandlerCall& call, std::stop_token) -> ToolOutcome {
    ++dispatched;
    if (call.route != "mcp_srv__lookup") return fail("unexpected " + call.route);
    // The rows are called "docs" here and there is no count or query in the payload. The stored
    // record has to supply them: "results", a returned_count of 2 from the two rows, and the query
    // from the call's arguments.
    return Json{{"structuredContent",
                 {{"docs", json::array({{{"patent_number", "US1"}, {"title", "Widget"}, {"abstract", "A widget."}},
                                        {{"patent_number", "US2"}, {"title", "Gadget"}, {"abstract", "A gadget."}}})}}}};
  });
  const Status ended = rig.run(user_request("find widgets"));
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(dispatched.load(), 1);
  const std::vector<std::string> tools = offered_tool_names(LlmProvider::openai, server.requests().at(0).json());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp_srv__lookup"), tools.end());

  const LiveSessionRuntime live = rig.live_session();
  const json manifest = manifest_of_call(live, "call_search");
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.at("is_error"), false);
  const json stored = json::parse(stored_wire_result(live, manifest));
  // The wrapper must be gone: the record replaces the payload, it is not added beside it.
  EXPECT_FALSE(stored.contains("structuredContent")) << stored.dump();
  EXPECT_EQ(stored.at("query"), "widgets");
  EXPECT_EQ(stored.at("returned_count"), 2);
  ASSERT_EQ(stored.at("results").size(), 2u);
  EXPECT_EQ(stored.at("results")[1].at("patent_number"), "US2");
  EXPECT_EQ(only_diagnostics_line(rig).at("execution").at("semantic_sequence"), json::array({"structured_search"}));

  // The call's step record carries the model-facing summary of what it returned.
  const auto index = load_turn_context_index(live);
  // Loaded from the session as a later turn would find it. The digest read below is a reference
  // into this object, so it has to stay in scope.
  ASSERT_TRUE(index);
  ASSERT_EQ(index->records.size(), 1u);
  const Json& digest = index->records[0].result_digest;
  EXPECT_EQ(digest.value("returned_count", Json()), 2) << digest.dump();
}


// What each kind of MCP call does to its result inside the turn, checked on the stored
// result: the web search replay folder (or the warning of a failed write), the
// fetch materialisation (counts never fall below the tool's, or its warning), the error
// text of a failed MCP result, and the no-handle note of a broker server.
Json with_member(Json object, const char* key, Json value) {
  // The object is taken by value, so the shared web_rows stays unchanged while two cases build
  // their own variants of it.
  object[key] = std::move(value);
  return object;
}

TEST(ChatTurn, KindSideEffectsOfMcpCalls) {
  const Json query_schema{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
  const Json fetch_schema{{"type", "object"},
                          {"properties", {{"keys", {{"type", "array"}}}, {"key_type", {{"type", "string"}}}}}};
  // A tool that takes a tool name and its arguments marks the server as a broker, one whose tools
  // call other tools.
  const Json execute_schema{
      {"type", "object"},
      {"properties", {{"tool_name", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}}}};
  const Json web_rows{
      {"structuredContent",
       {{"results", json::array({{{"title", "A"}, {"url", "https://a.example/"}, {"snippet", "alpha"}}})}}}};
  // The tool claims a total of 3 but returns one row, which lets the cases see whose count is
  // kept.
  const Json fetched{{"results", json::array({{{"key", "US1"}, {"url", "https://p.example/US1"}, {"markdown", "# US1"},
                                               {"success", true}}})},
                     {"total", 3}};
  struct Case {
    const char* name;
    std::vector<McpToolSnapshot> tools;  // the first one is called
    std::string arguments;
    Json returned;
    // Runs against the stored result of the one call, after the turn has ended.
    std::function<void(const json& stored)> check;
    bool downloads_blocked = false;  // a file named "downloads" in the session folder
  };
  const Case cases[] = {
      {"web search with its bundle",
       {McpToolSnapshot{"mcp_srv__web_search", "web_search", "Searches the web", query_schema, McpToolRole::Discovery}},
       R"({"query":"  alpha  "})", web_rows,
       [](const json& stored) {
         // The arguments hold "  alpha  "; the record and the trace file carry the trimmed query.
         EXPECT_EQ(stored.at("query"), "alpha");
         EXPECT_EQ(stored.at("returned_count"), 1);
         EXPECT_EQ(stored.at("results").at(0).at("url"), "https://a.example/");
         EXPECT_FALSE(stored.contains("warnings"));
         // The folder's name ends in the call's id, which keeps the bundles of different calls
         // apart below the common "search" folder.
         const fs::path folder = stored.at("bundle_dir").get<std::string>();
         EXPECT_EQ(folder.parent_path().filename(), "search");
         EXPECT_TRUE(folder.filename().string().ends_with("_call_mcp")) << folder;
         EXPECT_EQ(stored.at("result_files").at("results_ndjson"), (folder / "results.ndjson").string());
         EXPECT_EQ(stored.at("read_guide").size(), 3u);
         const std::string rows = testing::slurp(folder / "results.ndjson");
         EXPECT_EQ(json::parse(rows.substr(0, rows.find('\n'))).at("url"), "https://a.example/");
         // One row gives one line, and the line is closed by a newline.
         EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
         const json trace = json::parse(testing::slurp(folder / "search_trace.json"));
         EXPECT_EQ(trace.at("query"), "alpha");
         EXPECT_EQ(trace.at("search_type"), "web");
         EXPECT_EQ(trace.at("total_available"), 1);
       }},
      {"web search whose bundle cannot be written, its warnings a text",
       {McpToolSnapshot{"mcp_srv__web_search", "web_search", "Searches the web", query_schema, McpToolRole::Discovery}},
       R"({"query":"alpha"})", with_member(web_rows, "warnings", "an old text"),
       [](const json& stored) {
         EXPECT_EQ(stored.at("returned_count"), 1);
         EXPECT_FALSE(stored.contains("bundle_dir"));
         // The tool's own "warnings" was a text. It is replaced by a list that holds the new
         // warning alone, instead of the turn failing over the wrong type.
         ASSERT_TRUE(stored.at("warnings").is_array());
         ASSERT_EQ(stored.at("warnings").size(), 1u);
         EXPECT_TRUE(stored.at("warnings").at(0).get<std::string>().starts_with("web_search_bundle_write_failed: "))
             << stored.at("warnings");
       },
       true},
      {"web search that already names its files",
       {McpToolSnapshot{"mcp_srv__web_search", "web_search", "Searches the web", query_schema, McpToolRole::Discovery}},
       R"({"query":"alpha"})", with_member(web_rows, "result_files", Json{{"own", "files"}}),
       [](const json& stored) {
         EXPECT_EQ(stored.at("returned_count"), 1);
         // A result that already names its files is left as it is: no bundle of its own and no
         // warning.
         EXPECT_EQ(stored.at("result_files"), (json{{"own", "files"}}));
         EXPECT_FALSE(stored.contains("bundle_dir"));
         EXPECT_FALSE(stored.contains("warnings"));
       }},
      {"fetch materialised",
       {McpToolSnapshot{"mcp_srv__get_docs", "get_docs", "Fetches patents", fetch_schema, McpToolRole::Discovery}},
       R"({"keys":["US1"],"key_type":"patent_number","include_images":true})", fetched,
       [](const json& stored) {
         EXPECT_EQ(stored.at("key_type"), "patent_number");
         EXPECT_EQ(stored.at("requested_keys"), json::array({"US1"}));
         EXPECT_EQ(stored.at("images_requested"), true);
         // The count of the tool, 3, survives although one row came back, while the success and
         // failure counts are taken from the rows.
         EXPECT_EQ(stored.at("total"), 3);
         EXPECT_EQ(stored.at("success_count"), 1);
         EXPECT_EQ(stored.at("failed_count"), 0);
       }},
      {"fetch into the session",
       {McpToolSnapshot{"mcp_srv__get_docs", "get_docs", "Fetches patents", fetch_schema, McpToolRole::Discovery}},
       R"({"keys":["US1"],"key_type":"url"})", fetched,
       [](const json& stored) {
         EXPECT_EQ(stored.at("tool_name"), "mcp_srv__get_docs");
         EXPECT_EQ(stored.at("total"), 3);  // the tool's own count is the larger
         EXPECT_EQ(stored.at("fetched_count"), 1);
         const json& row = stored.at("results").at(0);
         EXPECT_EQ(row.at("status"), "fetched");
         // The copy lies in downloads/document-fetch of the session, with a .meta.json of the same
         // stem beside it and an index.json that lists the stored items.
         const fs::path copy = row.at("session_file_path").get<std::string>();
         EXPECT_EQ(copy.parent_path().filename(), "document-fetch");
         EXPECT_EQ(copy.parent_path().parent_path().filename(), "downloads");
         std::ifstream text(copy);
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "# US1");
         EXPECT_TRUE(fs::exists(copy.parent_path() / (copy.stem().string() + ".meta.json")));
         const fs::path index = stored.at("manifest_path").get<std::string>();
         EXPECT_EQ(index, copy.parent_path() / "index.json");
         std::ifstream index_text(index);
         const json items = json::parse(std::string(std::istreambuf_iterator<char>(index_text), {})).at("items");
         ASSERT_EQ(items.size(), 1u);
         EXPECT_EQ(items.at(0).at("session_file_path"), copy.string());
       }},
      {"fetch whose session copy cannot be written",
       {McpToolSnapshot{"mcp_srv__get_docs", "get_docs", "Fetches patents", fetch_schema, McpToolRole::Discovery}},
       R"({"keys":["US1"]})", fetched,
       [](const json& stored) {
         // When the copy cannot be written the text stays in the row, so the model still gets the
         // document, and one warning gives the reason.
         EXPECT_EQ(stored.at("results").at(0).at("markdown"), "# US1");
         ASSERT_EQ(stored.at("warnings").size(), 1u);
         EXPECT_TRUE(stored.at("warnings").at(0).get<std::string>().starts_with(
             "patent_paper_fetch_materialize_failed: "))
             << stored.at("warnings");
       },
       true},
      {"failed MCP result gains its error text",
       {McpToolSnapshot{"mcp_srv__web_search", "web_search", "Searches the web", query_schema, McpToolRole::Discovery}},
       R"({"query":"alpha"})",
       Json{{"isError", true}, {"content", json::array({{{"type", "text"}, {"text", "  quota exceeded "}}})}},
       [](const json& stored) {
         // The text of the failed result's content becomes its "error", without the spaces around
         // it, and no bundle is tried for it.
         EXPECT_EQ(stored.at("error"), "quota exceeded");
         EXPECT_FALSE(stored.contains("warnings"));
         EXPECT_FALSE(stored.contains("bundle_dir"));
       }},
      {"broker server publishing nothing",
       {McpToolSnapshot{"mcp_srv__find", "find", "Finds tools", query_schema, McpToolRole::Discovery},
        McpToolSnapshot{"mcp_srv__call_tool", "call_tool", "Calls a tool", execute_schema, McpToolRole::Execute}},
       R"({"query":"alpha"})", Json{{"tools", json::array({"a"})}, {"read_guide", json::array({"old"})}},
       [](const json& stored) {
         EXPECT_EQ(stored.at("path_handles"), json::array());
         EXPECT_EQ(stored.at("files_followup_allowed"), false);
         // The guide that came with the result is replaced, not extended: "old" is gone, and the
         // note tells the model that there is no file to open.
         EXPECT_EQ(stored.at("read_guide"),
                   json::array({"No file handles were published for this tool result. Do not call files unless "
                                "path_handles contains a handle."}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply first;
    // The first tool of the case is the one the model calls; a second one is there to shape the
    // server.
    first.tool_call("call_mcp", c.tools.front().alias_name, c.arguments);
    FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("ok")}));
    TurnRig rig(LlmProvider::openai, server.url());
    testing::store_enabled_mcp_server(
        "srv", McpTransportConfig{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp"}}, c.tools);
    rig.stand_in_for_mcp_servers([&c](const ToolHandlerCall& r, std::stop_token) -> ToolOutcome {
      // A plain file of that name makes it impossible to create the folder, which is how the write
      // failures are brought about without touching permissions.
      if (c.downloads_blocked) std::ofstream(r.session_runtime->folder / "downloads") << "not a folder";
      return c.returned;
    });
    const Status ended = rig.run(user_request("go"));
      ASSERT_TRUE(ended.has_value()) << ended.error();
    const LiveSessionRuntime live = rig.live_session();
    const json manifest = manifest_of_call(live, "call_mcp");
    ASSERT_TRUE(manifest.is_object());
    const json stored = json::parse(stored_wire_result(live, manifest));
    // The checks read members with at(), which throws when one is missing. Caught here, it becomes
    // a failure that shows the stored result and lets the remaining cases run.
    try {
      c.check(stored);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " in " << stored.dump() << " after " << only_diagnostics_line(rig).dump();
    }
  }
}


// The figures of every fetch row, a failed row's and an earlier call's included, stay
// registered in the live session that the images tool reads.
TEST(ChatTurn, FetchedFiguresJoinTheLiveSession) {
  const Json fetch_schema{{"type", "object"},
                          {"properties", {{"keys", {{"type", "array"}}}, {"key_type", {{"type", "string"}}}}}};
  // Builds one fetch row with one figure, so the rows differ in key, success and image name alone.
  auto row = [](const char* key, bool success, const char* image) {
    return Json{{"key", key},
                {"url", std::string("https://p.example/") + key},
                {"markdown", std::string("# ") + key},
                {"success", success},
                {"images", json::array({{{"image_url", std::string("https://img.example/") + image}}})}};
  };
  // The second row is marked as failed and its image has an upper-case extension, which checks two
  // rules at once.
  const Json first_fetch{{"results", json::array({row("US1", true, "one.png"), row("US2", false, "two.PNG")})}};
  const Json second_fetch{{"results", json::array({row("US3", true, "three.svg")})}};
  ModelReply first, second;
  first.tool_call("call_a", "mcp_srv__get_docs", R"({"keys":["US1","US2"],"key_type":"url","include_images":true})");
  second.tool_call("call_b", "mcp_srv__get_docs", R"({"keys":["US3"],"key_type":"url","include_images":true})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, second, text_reply("ok")}));
  TurnRig rig(LlmProvider::openai, server.url());
  testing::store_enabled_mcp_server(
      "srv", McpTransportConfig{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp"}},
      {McpToolSnapshot{"mcp_srv__get_docs", "get_docs", "Fetches patents", fetch_schema, McpToolRole::Discovery}});
  rig.stand_in_for_mcp_servers([&](const ToolHandlerCall& r, std::stop_token) -> ToolOutcome {
    // Both calls use the same tool, so the fake tells them apart by the call's id.
    return r.tool_call->id == "call_a" ? first_fetch : second_fetch;
  });
  const Status ended = rig.run(user_request("go"));
  ASSERT_TRUE(ended.has_value()) << ended.error();

  std::map<std::string, std::optional<std::string>> by_source;
  // The assets are listed by the address they came from, because the references the session gives
  // them are not what is tested.
  for (const auto& [ref, asset] : rig.live_session().image_assets) by_source[asset.original_source] = asset.mime;
  // The type is derived from the extension without regard to case: two.PNG is image/png like
  // one.png, while the .svg figure is registered without a type.
  EXPECT_EQ(by_source, (std::map<std::string, std::optional<std::string>>{
                           {"https://img.example/one.png", "image/png"},
                           {"https://img.example/two.PNG", "image/png"},
                           {"https://img.example/three.svg", std::nullopt}}));
}

// The next turn starts by purging what the last one left for itself alone: handles that
// expire with the turn and the turn's upload list; lasting handles stay.
TEST(ChatTurn, ATurnPurgesTheHandlesThatExpireWithTheLastTurn) {
  FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("hi")}));
  TurnRig rig(LlmProvider::openai, server.url());
  // The first turn is there to create the session, whose record is then prepared for the second.
  ASSERT_TRUE(rig.run(user_request("first")).has_value());
  const fs::path kept_file = rig.live_session().folder / "kept.txt";
  std::ofstream(kept_file) << "kept";
  {
    std::lock_guard lock(rig.manager().sessions.mutex);
    LiveSessionRuntime& live = rig.manager().sessions.sessions.at(std::string(kSessionId));
    // The two handles point at the same file and differ in expires_with_turn, so the outcome hangs
    // on that flag and not on the file.
    live.path_handles["@tool:old:file_path"] = PathHandleEntry{
        .resolved_path = kept_file, .kind = PathHandleKind::tool_output, .readable = true, .expires_with_turn = true};
    live.path_handles["@tool:kept:file_path"] =
        PathHandleEntry{.resolved_path = kept_file, .kind = PathHandleKind::tool_output, .readable = true};
    // A leftover of the last turn's uploads, which the next turn has to empty because it brings no
    // upload of its own.
    live.turn_upload_handles = {"@upload:last_turn"};
  }
  ASSERT_TRUE(rig.run(user_request("second")).has_value());
  const LiveSessionRuntime live = rig.live_session();
  EXPECT_FALSE(live.path_handles.contains("@tool:old:file_path"));
  EXPECT_TRUE(live.path_handles.contains("@tool:kept:file_path"));
  EXPECT_TRUE(live.turn_upload_handles.empty());
}


// A written follow-up bundle reaches the model: its receipt names the bundle's manifest as
// the entry point for recovering the whole result.
TEST(ChatTurn, FollowupBundleManifestIsTheModelsRecoveryEntry) {
  ModelReply first;
  first.tool_call("call_files", "files", R"({"action":"write","path_ref":"notes.md"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("ok")}));
  TurnRig rig(LlmProvider::openai, server.url());
  route_files_to_session_writer(rig);
  ASSERT_TRUE(rig.run(user_request("write")).has_value());
  const ClosingExchange exchange = closing_exchange(LlmProvider::openai, server.requests().at(1).json());
  ASSERT_EQ(exchange.results.size(), 1u);
  const json& record = exchange.results[0].record;
  // A bundle's folder is named after the request and the call, so two calls of one turn do not
  // overwrite each other.
  const fs::path bundle = rig.live_session().folder / "tool_bundles" / "req-turn-1" / "call_files";
  ASSERT_TRUE(fs::exists(bundle / "manifest.json"));
  const std::string entry = record.value("recovery_entry_ref", "");
  // The model is given a reference within the session, not a path on the disk, and the recovery
  // entry has to be the same reference as that of the bundle's manifest.
  EXPECT_TRUE(entry.starts_with("@session/")) << record.dump();
  EXPECT_TRUE(entry.ends_with("/manifest.json")) << record.dump();
  EXPECT_EQ(entry, record.value("followup_bundle_manifest_ref", "")) << record.dump();
}


// A manager that start-up never touched, in a fresh home holding one user skill and the
// user's HALVET.md: the first model request names the skill and carries the rule, and the
// files write leaves its follow-up bundle, which the model's next request points at.
TEST(ChatTurn, AnUntouchedManagerReachesSkillsRulesAndTheBundleWriter) {
  ModelReply write;
  write.tool_call("call_files", "files", R"({"action":"write","path_ref":"@session/notes.md","content":"hello"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {write, text_reply("ok")}));
  // No tool is faked in this test, so the write goes through the real files tool.
  TurnRig rig(LlmProvider::openai, server.url());
  const SkillManager roots = resolve_skill_roots();
  ASSERT_TRUE(roots.user_dir);
  // Skill and rules have to be on disk before the run, since the first request already has to
  // mention them.
  fs::create_directories(*roots.user_dir / "tide-tables");
  std::ofstream(*roots.user_dir / "tide-tables" / "SKILL.md")
      << "---\nname: tide-tables\ndescription: Reads harbour tide tables\n---\n# Tide tables\n";
  std::ofstream(app_data_root().value() / "HALVET.md") << "# Rules\n\n- Quote depths in fathoms.\n";

  // The seed that the rig normally replaces is active here as well, so a mission may make side
  // calls; the list of requests is filtered for that reason.
  ASSERT_TRUE(rig.run_untouched(user_request("write the notes")).has_value());

  // The turn's own streamed requests; the mission's side calls are not streamed.
  std::vector<ModelRequest> chats;
  for (const ModelRequest& request : server.requests())
    if (is_chat_request(request) && request.json().value("stream", false)) chats.push_back(request);
  ASSERT_EQ(chats.size(), 2u);
  // Should the text be missing, the message shows the start of the request, cut to a readable
  // length.
  EXPECT_NE(chats[0].body.find("tide-tables"), std::string::npos) << chats[0].body.substr(0, 4000);
  EXPECT_NE(chats[0].body.find("Quote depths in fathoms."), std::string::npos) << chats[0].body.substr(0, 4000);

  const LiveSessionRuntime live = rig.live_session();
  EXPECT_TRUE(rig.home().log_events("tool.call.failed").empty());
  // The reference @session/notes.md was resolved to the session folder, and the content arrived
  // unchanged.
  EXPECT_EQ(testing::slurp(live.folder / "notes.md"), "hello");
  const fs::path bundle = live.folder / "tool_bundles" / "req-turn-1" / "call_files";
  EXPECT_TRUE(fs::exists(bundle / "manifest.json"));
  EXPECT_TRUE(testing::lines_with(rig.home().log_text(), "[tool-followup-bundle] Failed").empty());
  const ClosingExchange exchange = closing_exchange(LlmProvider::openai, chats[1].json());
  ASSERT_EQ(exchange.results.size(), 1u);
  EXPECT_TRUE(exchange.results[0].record.value("recovery_entry_ref", "").ends_with("/manifest.json"))
      << exchange.results[0].record.dump();
}

// A stop requested from another thread at a chosen point ends the turn with the bare code
// well within a second.
TEST(ChatTurn, StopFromAnotherThreadEndsTheTurn) {
  enum class Where { held_stream, slow_tool, after_tool_returned, step_head, route_says_cancelled };
  const struct {
    const char* name;
    Where where;
  } cases[] = {{"held stream", Where::held_stream},
               {"slow tool route", Where::slow_tool},
               {"after the tool returned", Where::after_tool_returned},
               {"at a step head", Where::step_head},
               {"route answers cancelled", Where::route_says_cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two calls in one reply, so that a stop between them shows in the number of dispatched calls.
    ModelReply calls;
    calls.tool_call("call_one", "files", R"({"action":"write","path_ref":"a.md"})")
        .tool_call("call_two", "files", R"({"action":"write","path_ref":"b.md"})");
    std::latch model_asked(1);
    std::latch tool_entered(1);
    // Holds the slow tool until the turn has returned, which proves that the turn did not wait for
    // it.
    std::latch release_tool(1);
    std::stop_source stop;
    FakeModelServer server([&](const ModelRequest& request) -> std::optional<StreamScript> {
      if (!is_chat_request(request)) return std::nullopt;
      if (c.where == Where::held_stream) {
        model_asked.count_down();
        // The first event, then a silence far longer than the test's bound.
        return testing::sse_script(testing::openai_stream_events(text_reply("never finished")), 30s);
      }
      return stream_reply(LlmProvider::openai, calls);
    });
    TurnRig rig(LlmProvider::openai, server.url());
    std::atomic<int> dispatched{0};
    rig.stand_in_for_tool("files", [&](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
      ++dispatched;
      switch (c.where) {
        case Where::slow_tool:
          tool_entered.count_down();
          release_tool.wait();  // ignores the stop: the turn must not wait for it
          return Json{{"success", true}};
        // The tool itself reports the cancellation, without a stop from outside. The turn must
        // still end with the bare code, without the text after it.
        case Where::route_says_cancelled: return fail("E_REQUEST_CANCELLED: request cancelled");
        default: return Json{{"success", true}};
      }
    });
    if (c.where == Where::after_tool_returned) {
      // The stop arrives once the call's outcome is back, while the call is being closed.
      rig.services().track_event = [&](std::string_view name, std::optional<std::string> session, Json props) {
        // The stop is set first and the event is then recorded as usual, because this function
        // takes the place of the rig's recorder.
        if (name == "tool.used") stop.request_stop();
        rig.record_telemetry(name, std::move(session), std::move(props));
      };
    }
    std::atomic<int> shown_done{0};
    if (c.where == Where::step_head) {
      // The stop arrives as the second call is shown done, before step 2's head.
      rig.listen("chat:progress", [&](const std::string& payload) {
        const json progress = json::parse(payload).value("progress", json::object());
        // The counter moves just for tool items that are no longer executing, and the second of
        // them triggers the stop.
        if (progress.value("type", "") == "tool" && progress.value("status", "") != "executing" && ++shown_done == 2)
          stop.request_stop();
      });
    }
    std::optional<testing::StopAfter> stopper;
    // The stopping thread exists for the two cases that need one; in the others the stop comes
    // from the turn's own callbacks or not at all.
    if (c.where == Where::held_stream) stopper.emplace(stop, [&] { model_asked.wait(); });
    if (c.where == Where::slow_tool) stopper.emplace(stop, [&] { tool_entered.wait(); });

    const Status ended = rig.run(user_request("go"), stop.get_token());
    // The time is taken before the tool is released, so the release does not enter the measured
    // span. The release itself comes before the assertions, so a failing one cannot leave the tool
    // waiting.
    const auto returned_at = std::chrono::steady_clock::now();
    release_tool.count_down();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), "E_REQUEST_CANCELLED");
    if (stopper) {
      EXPECT_LT(returned_at - stopper->requested_at(), 1s);
    }
    EXPECT_TRUE(rig.home().log_events("memory.update").empty());

    std::vector<std::string> progress;
    for (const auto& [name, payload] : rig.events()) {
      EXPECT_NE(name, "chat:done");
      // Text pieces and executing notices are dropped, because how many of them got out before the
      // stop depends on the case.
      if (name == "chat:progress" && payload.at("progress").at("type") != "text" &&
          payload.at("progress").value("status", "") != "executing")
        progress.push_back(payload.at("progress").at("type").get<std::string>() + ":" +
                           payload.at("progress").value("toolName", std::string()));
    }
    switch (c.where) {
      case Where::after_tool_returned:
        // Runtime saved and the call logged, then nothing more of it or of the next call.
        EXPECT_EQ(dispatched.load(), 1);
        // The call had finished and was logged, but its completed notice and its artifact did not
        // follow, while the runtime file was already saved.
        EXPECT_EQ(rig.home().log_events("tool.call.done").size(), 1u);
        EXPECT_EQ(progress, std::vector<std::string>{"step_start:"});
        EXPECT_FALSE(fs::exists(rig.live_session().folder / "tool_results"));
        EXPECT_TRUE(fs::exists(rig.live_session().folder / "session.runtime.json"));
        break;
      case Where::step_head:
        EXPECT_EQ(dispatched.load(), 2);
        EXPECT_EQ(progress, (std::vector<std::string>{"step_start:", "tool:files", "tool:files"}));
        // Both calls of step 1 went through and the stop was noticed before step 2 asked the model
        // again.
        EXPECT_EQ(count_chat_requests(server), 1u);
        break;
      // The second call of the reply is not started after the first one reported the cancellation.
      case Where::route_says_cancelled: EXPECT_EQ(dispatched.load(), 1); break;
      default: break;
    }
  }
}

// The envelope lane on the worker pool fails: the envelope is built inline and the model
// gets the same result part.
TEST(ChatTurn, ThrowingPayloadLaneFallsBackToTheInlineLane) {
  ModelReply first;
  first.tool_call("call_files", "files", R"({"action":"write","path_ref":"notes.md"})");
  FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("ok")}));
  TurnRig rig(LlmProvider::openai, server.url());
  route_files_to_session_writer(rig);
  // The turn is driven stage by stage, because the envelope builder has to be replaced between its
  // creation and its first step. There is no app, and events go nowhere.
  auto turn = begin_chat_turn(user_request("write"), nullptr, rig.manager(), std::string(kRequestId), {},
                              [](std::string_view, std::string) {});
  ASSERT_TRUE(turn.has_value()) << turn.error();
  // What rig.run would pass on has to be set by hand here: the tool fakes and the setup
  // neighbours.
  turn->tool_route_stand_in = rig.tool_stand_in();
  turn->setup_neighbours = &rig.setup_neighbours();
  turn->lane_envelope_builder = [](const LiveSessionRuntime&, std::string_view, std::uint32_t, const LlmToolCall&,
                                   const Json&, const std::optional<PersistedToolResultArtifact>&) -> Json {
    throw std::runtime_error("lane exploded");
  };
  // The stages have to run in this order: visible tools, intake, the steps before the loop, the
  // loop. "proceed" means that a stage has not already ended the turn.
  ASSERT_TRUE(apply_turn_mcp_visibility(*turn).has_value());
  ASSERT_EQ(run_user_turn_intake(*turn).value(), TurnFlow::proceed);
  ASSERT_EQ(run_pre_loop_steps(*turn).value(), TurnFlow::proceed);
  ASSERT_TRUE(run_step_loop(*turn).has_value());
  EXPECT_EQ(testing::lines_with(rig.home().log_text(),
                                "[context] tool_result payload lane failed for request=req-turn-1 step=1 tool=files "
                                "id=call_files: lane exploded. Falling back to inline lane.")
                .size(),
            1u);
  const ClosingExchange exchange = closing_exchange(LlmProvider::openai, server.requests().at(1).json());
  ASSERT_EQ(exchange.results.size(), 1u);
  EXPECT_EQ(exchange.results[0].record.value("mode", ""), "tool_result_v2");
  // The reference is made up of the request id, the step number 1 and the call id. It shows that
  // the inline envelope still knows the stored artifact.
  EXPECT_EQ(exchange.results[0].record.value("artifact_ref", ""), "tr_req-turn-1_1_call_files");
}

// A stop requested while the call's result is being kept ends the turn as stopped at the
// next stage: set once the call has finished, nothing is stored; set while the envelope is
// built, the stored result stays but no follow-up bundle is written. Either way no result
// reaches the model.
TEST(ChatTurn, AStopDuringPersistenceKeepsNothingMore) {
  enum class Stop { never, before_storing, building_envelope };
  const struct {
    const char* name;
    Stop when;
    bool stored;
  } cases[] = {{"no stop", Stop::never, true},
               {"after the call finished", Stop::before_storing, false},
               {"while the envelope is built", Stop::building_envelope, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply first;
    first.tool_call("call_files", "files", R"({"action":"write","path_ref":"notes.md"})");
    FakeModelServer server(scripted_model(LlmProvider::openai, {first, text_reply("ok")}));
    TurnRig rig(LlmProvider::openai, server.url());
    route_files_to_session_writer(rig);
    std::stop_source stop;
    // The call's completed step is sent just before its result is kept.
    EventEmitter emit = [&](std::string_view event, std::string payload) {
      // In the other two cases the events are ignored, so the stop comes from one place in each
      // case.
      if (c.when != Stop::before_storing || event != "chat:progress") return;
      const json progress = json::parse(payload).value("progress", json::object());
      if (progress.value("type", "") == "tool" && progress.value("status", "") == "completed") stop.request_stop();
    };
    auto turn = begin_chat_turn(user_request("write"), nullptr, rig.manager(), std::string(kRequestId),
                                stop.get_token(), emit);
    ASSERT_TRUE(turn.has_value()) << turn.error();
    turn->tool_route_stand_in = rig.tool_stand_in();
    turn->setup_neighbours = &rig.setup_neighbours();
    turn->lane_envelope_builder = [&](const LiveSessionRuntime& session, std::string_view request_id,
                                      std::uint32_t step, const LlmToolCall& call, const Json& result,
                                      const std::optional<PersistedToolResultArtifact>& stored) -> Json {
      // The stop is set from inside the builder and the real envelope is then built all the same,
      // so the result is complete when the stop is noticed.
      if (c.when == Stop::building_envelope) stop.request_stop();
      return build_tool_result_envelope(session, request_id, step, call, result, stored);
    };
    ASSERT_TRUE(apply_turn_mcp_visibility(*turn).has_value());
    ASSERT_EQ(run_user_turn_intake(*turn).value(), TurnFlow::proceed);
    ASSERT_EQ(run_pre_loop_steps(*turn).value(), TurnFlow::proceed);
    const Status ended = run_step_loop(*turn);

    const fs::path results = turn->session.folder / "tool_results";
    const int bundles = fs::exists(turn->session.folder / "tool_bundles" / "req-turn-1" / "call_files" / "manifest.json");
    // Storing comes before the envelope: a stop after the call leaves no artifact, a stop during
    // the envelope leaves it in place.
    EXPECT_EQ(fs::exists(results / "tr_req-turn-1_1_call_files" / "manifest.json"), c.stored);
    if (c.when == Stop::never) {
      ASSERT_TRUE(ended.has_value()) << ended.error();
      EXPECT_EQ(bundles, 1);
      // Without a stop the turn makes its second request; in both stopped cases it stays at one,
      // so no result was sent to the model.
      EXPECT_EQ(count_chat_requests(server), 2u);
      continue;
    }
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), std::string(kRequestCancelled));
    EXPECT_EQ(bundles, 0);
    EXPECT_TRUE(turn->step_tool_results.empty());
    EXPECT_EQ(count_chat_requests(server), 1u);
  }
}

// The intake unloads, before the first step, the official system skills and the skills the
// store now reports as disabled; a user's skill of the same visibility stays.
TEST(ChatTurn, IntakeUnloadsSystemAndDisabledSkills) {
  FakeModelServer server(scripted_model(LlmProvider::openai, {text_reply("ok")}));
  TurnRig rig(LlmProvider::openai, server.url());
  // Writes a minimal skill file. Without a visibility the metadata block is left out altogether.
  const auto write_skill = [](const fs::path& dir, const std::string& name, const char* visibility) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: About it\n"
        << (visibility ? std::string("metadata:\n  visibility: \"") + visibility + "\"\n" : std::string()) << "---\n# "
        << name << "\n";
  };
  const SkillManager roots = resolve_skill_roots();
  ASSERT_TRUE(roots.user_dir);
  const fs::path official = app_data_root().value() / ".system_skills";
  // The same visibility, spaces and capital included, is given to an official and to a user's
  // skill, so their different fate comes from where they lie.
  write_skill(official, "official-sys", " System ");
  write_skill(*roots.user_dir, "user-sys", " System ");
  write_skill(*roots.user_dir, "off", nullptr);
  ASSERT_TRUE(set_skill_disabled_state(resolve_skill_roots(), "off", true, std::nullopt).has_value());
  auto turn = begin_chat_turn(user_request("hi"), nullptr, rig.manager(), std::string(kRequestId), {},
                              [](std::string_view, std::string) {});
  ASSERT_TRUE(turn.has_value()) << turn.error();
  turn->setup_neighbours = &rig.setup_neighbours();
  // "plain" has no file in either root. It must stay loaded: a skill is unloaded for being an
  // official system skill or disabled, not for being unlisted.
  turn->session.loaded_skills = {"official-sys", "user-sys", "off", "plain"};
  ASSERT_TRUE(apply_turn_mcp_visibility(*turn).has_value());
  ASSERT_EQ(run_user_turn_intake(*turn).value(), TurnFlow::proceed);
  EXPECT_EQ(turn->session.loaded_skills, (std::set<std::string>{"plain", "user-sys"}));
}

// A search result becomes the artifact's citation and metric units, the next step's
// messages label its source S1, and an answer citing [S1] in its sources section writes
// the request's evidence log.
TEST(ChatTurn, SearchResultEvidenceReachesTheStepsAndTheEvidenceLog) {
  ModelReply search;
  // The arguments ask for a listing but the fake answers with a search result; the evidence is
  // taken from what the result holds.
  search.tool_call("call_search", "files", R"({"action":"list","path_ref":"."})");
  FakeModelServer server(scripted_model(
      LlmProvider::openai,
      {search, text_reply("Graphene is strong [S1].\n\n## Sources\n- [S1] patent p1, \"Graphene sheet\"")}));
  TurnRig rig(LlmProvider::openai, server.url());
  rig.stand_in_for_tool("files", [](const ToolHandlerCall&, std::stop_token) -> ToolOutcome {
    return Json{{"results", Json::array({Json{{"source", "patent"}, {"patent_id", "P1"}, {"title", "Graphene sheet"},
                                              {"url", "https://example.com/p1"}, {"snippet", "strong"}}})},
                {"returned_count", 1},
                {"matched_total", 40},
                {"query", "graphene"}};
  });
  ASSERT_TRUE(rig.run(user_request("search graphene")).has_value());

  const LiveSessionRuntime live = rig.live_session();
  const json manifest = only_manifest(live);
  const fs::path folder = live.folder / "tool_results" / manifest.at("artifact_ref").get<std::string>();
  const json units = json::parse(std::ifstream(folder / "citation_units.json"));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].at("unit_id"), "cu_0001");
  // The source id joins kind and patent id in lower case, so P1 becomes patent:p1.
  EXPECT_EQ(units[0].at("source_id"), "patent:p1");
  const json metrics = json::parse(std::ifstream(folder / "metric_units.json"));
  ASSERT_GE(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].at("metric_kind"), "search_summary");
  EXPECT_EQ(metrics[0].at("metrics").at("returned_count"), 1);

  const std::vector<ModelRequest> requests = server.requests();
  ASSERT_EQ(count_chat_requests(server), 2u);
  // The layers are JSON text inside the JSON body, with escaped quotes, so the raw body is
  // searched instead of being parsed twice.
  const std::string second = requests.back().body;
  const std::size_t anchors = second.find("citation_anchor_registry_v1");
  ASSERT_NE(anchors, std::string::npos) << second.substr(0, 4000);
  // Searches backwards from the registry's name to the nearest "marker". The short window of 24
  // characters leaves room for the escaped quotes and the value, and little else.
  const std::size_t marker = second.rfind("marker", anchors);
  ASSERT_NE(marker, std::string::npos) << second.substr(anchors > 2000 ? anchors - 2000 : 0, 2400);
  EXPECT_NE(second.substr(marker, 24).find("S1"), std::string::npos) << second.substr(marker, 200);

  std::stringstream logged;
  logged << std::ifstream(live.folder / "source_index" / "req-turn-1" / "evidence_cards.jsonl").rdbuf();
  const std::string log = logged.str();
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const json line = json::parse(log);
  // The card is logged with step 2, that of the answer which cites it, not with step 1, which
  // found it.
  EXPECT_EQ(line.at("step"), 2);
  EXPECT_EQ(line.at("card").at("id"), "S1");
  EXPECT_EQ(line.at("card").at("citation_unit_id"), "cu_0001");
}

// A final answer citing a registered source and an unknown one, with its own source list of
// the registered one:
// chat:done carries the answer without the unknown marker and with the system's sources
// appendix in the reply language, and the turn logs the contract warning.
TEST(ChatTurn, FinalAnswerIsVerifiedAgainstTheRegisteredSources) {
  ModelReply search;
  search.tool_call("call_search", "files", R"({"action":"list","path_ref":"."})");
  FakeModelServer server(scripted_model(
      LlmProvider::openai,
      {search, text_reply("The report: graphene is strong [S1] and light [S9].\n\n## Sources\n"
                          "- [S1] patent p1, \"Graphene sheet\"")}));
  TurnRig rig(LlmProvider::openai, server.url());
  route_files_to_one_patent_result(rig);
  ChatRequest request = user_request("search graphene");
  // The reply language decides the heading of the appendix and the wording of the note below.
  request.ui_language = "zh";
  ASSERT_TRUE(rig.run(request).has_value());

  std::string answer;
  for (const auto& [name, payload] : rig.events())
    if (name == "chat:done") answer = payload.at("content").get<std::string>();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.find("[S9]"), std::string::npos) << answer;
  // The space in front of the dropped marker goes too: "light [S9]." becomes "light.", while [S1]
  // stays in the sentence.
  EXPECT_NE(answer.find("graphene is strong [S1] and light."), std::string::npos) << answer;
  // The answer's own "## Sources" section gives way to the system's appendix, set off by a rule
  // and headed in the reply language.
  EXPECT_NE(answer.find("\n\n---\n\n## 来源\n\n- [S1] patent"), std::string::npos) << answer;
  EXPECT_NE(answer.find("部分内联来源标记无法与已捕获证据对应"), std::string::npos) << answer;
  const std::vector<json> warnings = rig.home().log_events("citation.contract_warnings");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("count"), 1);
}

// The final answer's cited sources go to the request's evidence log with the step; a failure there
// is logged and the turn still completes.
TEST(ChatTurn, FinalAnswerAppendsItsCitedSources) {
  const auto search = [] {
    ModelReply reply;
    reply.tool_call("call_search", "files", R"({"action":"list","path_ref":"."})");
    return reply;
  };
  const ModelReply answer = text_reply("Graphene is strong [S1].");
  // Two turns share one server, so the script lists search and answer twice; replies are handed
  // out over both runs in order.
  FakeModelServer server(scripted_model(LlmProvider::openai, {search(), answer, search(), answer}));
  TurnRig rig(LlmProvider::openai, server.url());
  route_files_to_one_patent_result(rig);
  ASSERT_TRUE(rig.run(user_request("search graphene")).has_value());
  const fs::path index = rig.live_session().folder / "source_index";
  std::stringstream logged;
  logged << std::ifstream(index / "req-turn-1" / "evidence_cards.jsonl").rdbuf();
  const std::string log = logged.str();
  // A cited source gives one line, and the answer cites one.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const json line = json::parse(log);
  EXPECT_EQ(line.at("step"), 2);
  EXPECT_EQ(line.at("card").at("id"), "S1");
  // Step and card are the complete line; another member would have to be added here.
  EXPECT_EQ(line.size(), 2u) << log;

  // A source index that cannot be created is logged and the turn still completes.
  fs::remove_all(index);
  // A plain file in the folder's place makes the creation of the evidence folder fail during the
  // second turn.
  std::ofstream(index) << "not a folder";
  ASSERT_TRUE(rig.run(user_request("search graphene")).has_value());
  const std::string failure =
      "[citation] Failed to persist request-scoped source index for req-turn-1: Failed to create evidence dir: ";
  EXPECT_EQ(testing::lines_with(rig.home().log_text(), failure).size(), 1u);
  // Both turns report completion, so the failure was logged and did not stop the second one.
  EXPECT_EQ(rig.home().log_events("chat.done").size(), 2u);
}

TEST(ChatTurn, SmallRules) {
  // The request's language is trimmed and compared without case, and "zh" becomes "cn". It wins
  // over the preferred one, so "ja" beats "zh"; with neither given the reply is in "en".
  const struct {
    std::optional<std::string> request, preferred;
    std::string reply;
  } languages[] = {{" ZH ", "ja", "cn"}, {std::nullopt, "ja", "ja"}, {"fr", "en", "en"},
                   {std::nullopt, std::nullopt, "en"}, {"ja", "zh", "ja"}};
  for (const auto& c : languages)
    EXPECT_EQ(reply_language_for(c.request, c.preferred), c.reply) << c.request.value_or("-");

  const std::set<std::string> offered{"mcp_docs__search"};
  // A built-in tool is visible without being listed, an MCP tool just when the turn offered it.
  // The last line shows that an upper-case MCP prefix does not turn the name into a built-in one.
  EXPECT_TRUE(is_tool_visible_in_turn(offered, "files"));
  EXPECT_TRUE(is_tool_visible_in_turn(offered, "mcp_docs__search"));
  EXPECT_FALSE(is_tool_visible_in_turn(offered, "mcp_docs__fetch"));
  EXPECT_FALSE(is_tool_visible_in_turn({}, "MCP_docs__search"));

  // A kind with a category of its own wins over the name. For other calls the exact name decides,
  // so "Files" with a capital is unknown.
  EXPECT_EQ(tool_call_category(ToolCallKind::WebSearch, "files"), "web_search");
  EXPECT_EQ(tool_call_category(ToolCallKind::Other, "files"), "file_system");
  EXPECT_EQ(tool_call_category(ToolCallKind::Other, "Files"), "unknown");
  EXPECT_EQ(tool_call_category(ToolCallKind::Other, "tool_result_read"), "result_read");

  // The code followed by a colon is cut back to the bare code. With a further letter it is a
  // different text and stays as it is.
  EXPECT_EQ(turn_error_text("E_REQUEST_CANCELLED: request cancelled"), "E_REQUEST_CANCELLED");
  EXPECT_EQ(turn_error_text("E_REQUEST_CANCELLEDX"), "E_REQUEST_CANCELLEDX");
}

}  // namespace
}  // namespace halvet
