// A follow-up bundle in a real turn: the program started as a user starts it, a fake model
// that lists the session folder with the files tool, and the bundle's manifest named in the
// tool result that the model reads next.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;

// Starts the built program against a fake model, sends one user message and follows the files call
// to the manifest written for it. The fake model keeps no state: a streaming request without a
// tool message gets the files call, and one with a tool message gets the final text. launch must
// come before run_turn, because it fills the token, the client and the event stream that run_turn
// uses. Afterwards the test searches the requests recorded by the server for the manifest
// reference and opens the file in the session folder.
bool is_bundle_turn_stream(const ModelRequest& r) {
  if (!r.path.ends_with("/chat/completions")) return false;
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

// The tool result comes back as a message in the next request, so its presence tells the second
// step from the first.
bool has_tool_message(const json& body) {
  for (const json& m : body.at("messages")) {
    if (m.value("role", "") == "tool") return true;
  }
  return false;
}

// One files call, then the answer.
testing::ModelHandler bundle_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (is_bundle_turn_stream(r)) {
      ModelReply reply;
      if (has_tool_message(r.json())) {
        reply.text("Done.");
      } else {
        reply.tool_call("call_list", "files", R"({"action":"list","path":"."})");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Completions that are not streamed are not part of the turn's steps. They get an empty JSON
    // object as text, so they cannot use up the files call.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// The first text under `key` anywhere in the value, looking into texts that hold JSON too.
std::optional<std::string> find_text_member(const json& value, const std::string& key) {
  if (value.is_string()) {
    const json inner = json::parse(value.get<std::string>(), nullptr, false);
    // A text that is not JSON, or that holds just another JSON string, ends this branch. A text
    // such as {"a":{"k":"v"}} is parsed and searched, so key k gives v.
    return inner.is_discarded() || inner.is_string() ? std::nullopt : find_text_member(inner, key);
  }
  if (value.is_object()) {
    // A member at this level wins over deeper ones. If the key holds something other than text,
    // the search goes on into the children.
    if (auto it = value.find(key); it != value.end() && it->is_string()) return it->get<std::string>();
  }
  if (value.is_object() || value.is_array()) {
    // Iterating an object yields its values, so the same loop serves objects and arrays, depth
    // first.
    for (const json& item : value) {
      if (auto found = find_text_member(item, key)) return found;
    }
  }
  return std::nullopt;
}

class FollowupBundleTurnTest : public testing::IsolatedHomeTest {
 protected:
  FollowupBundleTurnTest() : IsolatedHomeTest({.log_profile = "debug", .own_data_home = true}) {}

  void TearDown() override {
    // program_ is empty when the spawn failed. Stopping it here, while the fixture's members still
    // exist, keeps the output callbacks valid until the program has ended.
    if (program_) {
      (void)program_->kill_group(SIGTERM);
      (void)program_->wait_for(20s);
    }
  }

  void launch(testing::FakeModelServer& server) {
    auto env = env_snapshot();
    for (auto it = env.begin(); it != env.end();) {
      // erase returns the next iterator, so the loop advances either way without touching an
      // erased entry. Model and PDFium settings of the surrounding shell thus do not reach the
      // program.
      it = it->first.starts_with("LLM_") || it->first.find("PDFIUM") != std::string::npos ? env.erase(it)
                                                                                            : std::next(it);
    }
    env["XDG_RUNTIME_DIR"] = run_.path().string();
    // Port 0 lets the system pick a free port; the real number is read from the printed line
    // below.
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    env.erase("HALVET_DEV_SOURCE_DIR");
    // Four rows by eleven fields set 44 variables, for example HALVET_ENV_EU_CONNECT_DOMAIN. All
    // name a loopback address, so these service addresses stay on this machine.
    for (const char* row : {"STAGE", "CN", "US", "EU"}) {
      for (const char* field : {"ACCOUNT_SERVICE_DOMAIN", "HALVET_DOMAIN", "HALVET_SERVICE_DOMAIN", "OPEN_DOMAIN",
                                "OPEN_SERVICE_DOMAIN", "CONNECT_DOMAIN", "LLM_BASE_URL", "AUTH_SERVER_DOMAIN",
                                "TRELLIS_DOMAIN", "REMOTE_CONFIG_URL", "UPDATE_MANIFEST_URL"}) {
        env[std::string("HALVET_ENV_") + row + "_" + field] = "http://127.0.0.1:9";
      }
    }
    platform::SpawnOptions o;
    o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
    o.env = std::move(env);
    o.on_stdout = [this](std::string_view c) { out_.add(c); };
    o.on_stderr = [this](std::string_view c) { err_.add(c); };
    auto p = platform::Process::spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error();
    program_.emplace(std::move(*p));
    ASSERT_TRUE(out_.wait_for("#token=", 30s)) << err_.get();
    const std::string line = out_.get();
    const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // stoi stops at the first character that is not a digit, so whatever follows the port does not
    // matter.
    port_ = std::stoi(line.substr(prefix.size()));
    // The marker #token= has 7 characters, and the token is the 64 after it.
    token_ = line.substr(line.find("#token=") + 7, 64);
    client_.emplace(port_);
    events_.emplace(port_, "/events", testing::Headers{{"X-Halvet-Token", token_}});
    // The event stream must be connected before a chat starts, or the early events of the first
    // turn could be missed.
    ASSERT_TRUE(events_->wait_connected());
    const json endpoint = {{"base_url", server.url("/v1")},
                           {"chat_model", "fake-model"},
                           {"multimodal_model", "fake-model"},
                           {"embedding_model", "fake-embed"}};
    // Saving the fake server as the custom endpoint is what sends the turn's model requests to it.
    const auto saved = call("save_custom_llm_endpoint", {{"endpoint", endpoint}, {"customLlmApikey", "sk-fake"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  testing::Reply call(const std::string& name, const json& body) {
    return client_->send("POST", "/ipc/" + name, {{"X-Halvet-Token", token_}}, body.dump());
  }

  void run_turn(const std::string& session, const std::string& request_id, const json& messages) {
    const json request = {{"request", {{"request_id", request_id}, {"session_id", session}, {"messages", messages}}}};
    auto started = call("start_chat", request);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Only a busy session is retried, every 20 ms for up to 20 seconds. Any other refusal falls
    // through to the assertion at once.
    while (started.status != 200 && started.body.find("E_SESSION_BUSY") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      started = call("start_chat", request);
    }
    ASSERT_EQ(started.status, 200) << started.body;
    for (;;) {
      // The 120 seconds apply to each event, not to the whole turn.
      auto e = events_->next(120s);
      ASSERT_TRUE(e) << "no chat:done for " << request_id << "\n" << err_.get();
      const json data = json::parse(e->data, nullptr, false);
      // The stream can carry events of other requests and data that is not an object; neither may
      // end this wait.
      if (!data.is_object() || data.value("request_id", "") != request_id) continue;
      // An error event fails the turn at once with its data, instead of waiting for a done event.
      ASSERT_NE(e->event, "chat:error") << e->data;
      if (e->event == "chat:done") return;
    }
  }

  std::filesystem::path session_folder(const std::string& session) const {
    return home_.path() / "Documents" / "Halvet" / "sessions" / session;
  }

  testing::TempDir run_;
  // Declared before program_, so the buffers are destroyed after the process whose callbacks write
  // to them.
  testing::ProgramOutput out_, err_;
  std::optional<platform::Process> program_;
  int port_ = 0;
  std::string token_;
  std::optional<testing::LoopbackClient> client_;
  std::optional<testing::SseReader> events_;
};

TEST_F(FollowupBundleTurnTest, TheNextRequestNamesTheBundleManifest) {
  testing::FakeModelServer server(bundle_model());
  launch(server);
  const std::string session = "s-bundle";
  run_turn(session, "req-bundle", json::array({{{"role", "user"}, {"content", "What is in the folder?"}}}));
  std::optional<std::string> manifest_ref;
  for (const ModelRequest& r : server.requests()) {
    if (!is_bundle_turn_stream(r)) continue;
    for (const json& m : r.json().at("messages")) {
      // The call id is the one the fake model gave, so results of other calls are ignored. If
      // several requests carry the result, the last one read counts.
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_list")
        manifest_ref = find_text_member(m.at("content"), "followup_bundle_manifest_ref");
    }
  }
  ASSERT_TRUE(manifest_ref.has_value()) << err_.get();
  // The reference is built from the request id and the call id, and @session stands for the
  // session folder, which gives the disk path below.
  EXPECT_EQ(*manifest_ref, "@session/tool_bundles/req-bundle/call_list/manifest.json");
  const std::filesystem::path manifest = session_folder(session) / "tool_bundles/req-bundle/call_list/manifest.json";
  ASSERT_TRUE(std::filesystem::is_regular_file(manifest));
  const json written = json::parse(testing::slurp(manifest), nullptr, false);
  EXPECT_EQ(written.value("tool_name", ""), "files") << written.dump();
  EXPECT_EQ(written.value("request_id", ""), "req-bundle") << written.dump();
}

}  // namespace
}  // namespace halvet
