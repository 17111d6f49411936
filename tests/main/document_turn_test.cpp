// Local documents in a real turn: the program started as a user starts it, a fake model
// that reads a session DOCX and PDF through the files tool (the PDF's composite font sends
// it through the engine stand-in beside the program) and reads the DOCX again from the
// shadow text cache, and an attachment naming a patent in the turn's routing lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/pdf_writer.h"
#include "support/program_output.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;

bool is_document_turn_stream(const ModelRequest& r) {
  if (!r.path.ends_with("/chat/completions")) return false;
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

std::size_t tool_messages_in(const json& body) {
  std::size_t n = 0;
  for (const json& m : body.at("messages")) n += m.value("role", "") == "tool" ? 1 : 0;
  return n;
}

// Step by step: cat the DOCX, cat the PDF, cat the DOCX again, then answer.
testing::ModelHandler document_reading_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (is_document_turn_stream(r)) {
      ModelReply reply;
      const json body = r.json();
      const bool reading = body.dump().find("read the documents") != std::string::npos;
      switch (reading ? tool_messages_in(body) : 3) {
        case 0: reply.tool_call("call_docx", "files", R"({"action":"cat","path_ref":"@session/brief.docx"})"); break;
        case 1: reply.tool_call("call_pdf", "files", R"({"action":"cat","path_ref":"@session/paper.pdf"})"); break;
        case 2: reply.tool_call("call_again", "files", R"({"action":"cat","path_ref":"@session/brief.docx"})"); break;
        default: reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class DocumentTurnTest : public testing::IsolatedHomeTest {
 protected:
  DocumentTurnTest() : IsolatedHomeTest({.log_profile = "debug", .own_data_home = true}) {}

  void TearDown() override {
    if (program_) {
      (void)program_->kill_group(SIGTERM);
      (void)program_->wait_for(20s);
    }
  }

  void launch(testing::FakeModelServer& server) {
    auto env = env_snapshot();
    for (auto it = env.begin(); it != env.end();) {
      it = it->first.starts_with("LLM_") || it->first.find("PDFIUM") != std::string::npos ? env.erase(it)
                                                                                            : std::next(it);
    }
    env["XDG_RUNTIME_DIR"] = run_.path().string();
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    env.erase("HALVET_DEV_SOURCE_DIR");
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
    port_ = std::stoi(line.substr(prefix.size()));
    token_ = line.substr(line.find("#token=") + 7, 64);
    client_.emplace(port_);
    events_.emplace(port_, "/events", testing::Headers{{"X-Halvet-Token", token_}});
    ASSERT_TRUE(events_->wait_connected());
    const json endpoint = {{"base_url", server.url("/v1")},
                           {"chat_model", "fake-model"},
                           {"multimodal_model", "fake-model"},
                           {"embedding_model", "fake-embed"}};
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
    while (started.status != 200 && started.body.find("E_SESSION_BUSY") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      started = call("start_chat", request);
    }
    ASSERT_EQ(started.status, 200) << started.body;
    for (;;) {
      auto e = events_->next(120s);
      ASSERT_TRUE(e) << "no chat:done for " << request_id << "\n" << err_.get();
      const json data = json::parse(e->data, nullptr, false);
      if (!data.is_object() || data.value("request_id", "") != request_id) continue;
      ASSERT_NE(e->event, "chat:error") << e->data;
      if (e->event == "chat:done") return;
    }
  }

  std::filesystem::path session_folder(const std::string& session) const {
    return home_.path() / "Documents" / "Halvet" / "sessions" / session;
  }

  testing::TempDir run_;
  testing::ProgramOutput out_, err_;
  std::optional<platform::Process> program_;
  int port_ = 0;
  std::string token_;
  std::optional<testing::LoopbackClient> client_;
  std::optional<testing::SseReader> events_;
};

// The tool results that the model saw, by call id.
std::map<std::string, std::string> tool_results_seen(const testing::FakeModelServer& server) {
  std::map<std::string, std::string> out;
  for (const ModelRequest& r : server.requests()) {
    if (!is_document_turn_stream(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.at("content").dump();
    }
  }
  return out;
}

TEST_F(DocumentTurnTest, FilesReadsSessionDocumentsAndTheSecondReadHitsTheCache) {
  testing::FakeModelServer server(document_reading_model());
  launch(server);
  const std::string session = "s-documents";
  const auto folder = session_folder(session);
  std::filesystem::create_directories(folder);
  testing::write_zip(folder / "brief.docx",
                     {{"word/document.xml",
                       R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Brief about widgets</w:t></w:r></w:p></w:body></w:document>)"}});
  testing::write_test_pdf(folder / "paper.pdf",
                          {{.font = testing::TestPdfPage::type0, .text = "Vertical paper text", .encoding = "Identity-V"}});
  const std::filesystem::path notes = home_.path() / "notes.txt";
  std::ofstream(notes) << "The claim rests on US1234567B2.";
  run_turn(session, "req-docs",
           json::array({{{"role", "user"},
                         {"content", "Please read the documents."},
                         {"attachments", json::array({{{"name", "notes.txt"}, {"path", notes.string()}}})}}}));
  const auto seen = tool_results_seen(server);
  ASSERT_EQ(seen.size(), 3u) << err_.get();
  EXPECT_NE(seen.at("call_docx").find("Brief about widgets"), std::string::npos) << seen.at("call_docx");
  EXPECT_NE(seen.at("call_docx").find("cache_hit"), std::string::npos) << seen.at("call_docx");
  // The stand-in engine keeps poppler's spacing of the glyph runs.
  EXPECT_NE(seen.at("call_pdf").find(R"(\"content\":\"Vertical   paper   text)"), std::string::npos)
      << seen.at("call_pdf");
  EXPECT_NE(seen.at("call_pdf").find(R"(\"original_type\":\"pdf\")"), std::string::npos);
  EXPECT_NE(seen.at("call_again").find(R"(\"cache_hit\":true)"), std::string::npos) << seen.at("call_again");
  const std::string log = home_.log_text();
  EXPECT_NE(log.find("[routing] request=req-docs mode=DISCOVERY task_kind=single keys(total=1, patent_numbers=1"),
            std::string::npos)
      << log.substr(0, 4000);
}

}  // namespace
}  // namespace halvet
