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
#include "support/program_turn.h"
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

class DocumentTurnTest : public testing::ProgramTurnTest {};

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
