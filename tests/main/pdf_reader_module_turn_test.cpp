// The PDF reader module through the real program: an idle program maps neither poppler nor
// qpdf; the first PDF read loads them; a program laid out without the module fails the read
// with the loader's reason and goes on with the next turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_model_server.h"
#include "support/pdf_writer.h"
#include "support/program_turn.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::ModelReply;
using testing::ModelRequest;

// Plays the model for a real program and watches what the program loads and sends back. The fake
// model answers a streamed request that mentions the paper with a cat call on the session's PDF;
// the program runs the tool and sends the result in its next request, which the server records.
// The tests then dig that result out of the recorded requests and look for loaded libraries in the
// process's memory map. This predicate keeps streamed turn requests apart from other completions,
// and an unparsable body counts as not streamed.
bool is_module_turn_stream(const ModelRequest& r) {
  if (!r.path.ends_with("/chat/completions")) return false;
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

// "read the paper": cat the session PDF once, then answer; any other turn answers at once.
testing::ModelHandler paper_reading_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (is_module_turn_stream(r)) {
      const json body = r.json();
      bool answered = false;
      // One tool message anywhere in the conversation marks the read as done. Without this check
      // the request text, which is still in the messages, would trigger the same call again and
      // the turn would never end.
      for (const json& m : body.at("messages")) answered = answered || m.value("role", "") == "tool";
      ModelReply reply;
      if (!answered && body.dump().find("read the paper") != std::string::npos) {
        // The call id is the key by which paper_result_seen finds the answer later, so both must
        // use the same text.
        reply.tool_call("call_paper", "files", R"({"action":"cat","path_ref":"@session/paper.pdf"})");
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Completions that are not streamed get an empty JSON object as their text, so they never take
    // part in the tool exchange.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// The result the model saw for the paper's read.
std::string paper_result_seen(const testing::FakeModelServer& server) {
  // Stays empty if no result was sent. A later match replaces an earlier one, and dump keeps the
  // JSON quoting and escapes, so tests search for a piece of the text instead of comparing the
  // whole.
  std::string out;
  for (const ModelRequest& r : server.requests()) {
    if (!is_module_turn_stream(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      if (m.value("tool_call_id", "") == "call_paper") out = m.at("content").dump();
    }
  }
  return out;
}

// Mapped libraries appear here by file path. The text shows the moment of the call, so the process
// must still be running.
std::string mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

class PdfReaderModuleTurnTest : public testing::ProgramTurnTest {
 protected:
  void put_paper(const std::string& session) {
    const auto folder = session_folder(session);
    std::filesystem::create_directories(folder);
    testing::write_test_pdf(folder / "paper.pdf", {{.text = "Module paper text"}});
  }
};

TEST_F(PdfReaderModuleTurnTest, TheFirstPdfReadLoadsTheReaderLibraries) {
  testing::FakeModelServer server(paper_reading_model());
  launch(server);
  // A complete turn without a PDF comes first, so the snapshot below shows a program that has
  // already worked and not one that is still starting.
  run_turn("s-idle", "req-hello", json::array({{{"role", "user"}, {"content", "Say hello."}}}));
  const std::string idle = mapped_files(program_->pid());
  EXPECT_EQ(idle.find("libpoppler"), std::string::npos);
  EXPECT_EQ(idle.find("libqpdf"), std::string::npos);

  // The file must be in the session folder before the turn starts, because the model asks for it
  // at once.
  put_paper("s-paper");
  run_turn("s-paper", "req-paper", json::array({{{"role", "user"}, {"content", "Please read the paper."}}}));
  const std::string seen = paper_result_seen(server);
  EXPECT_NE(seen.find("Module paper text"), std::string::npos) << seen;
  const std::string after = mapped_files(program_->pid());
  EXPECT_NE(after.find("libhalvet_pdf_reader.so"), std::string::npos);
  EXPECT_NE(after.find("libpoppler"), std::string::npos);
  EXPECT_NE(after.find("libqpdf"), std::string::npos);
}

TEST_F(PdfReaderModuleTurnTest, WithoutTheModuleTheReadFailsWithTheReasonAndTheNextTurnRuns) {
  // The program alone in a folder of its own: no pdf-reader/ and no pdfium/ beside it.
  testing::TempDir layout;
  program_path_ = layout.path() / "halvet";
  std::error_code linked;
  // The error code overload reports a failed link without throwing, for example when the two
  // folders are on different file systems; the copy then takes its place.
  std::filesystem::create_hard_link(std::filesystem::path(HALVET_BINARY_DIR) / "bin" / "halvet", program_path_, linked);
  if (linked) std::filesystem::copy_file(std::filesystem::path(HALVET_BINARY_DIR) / "bin" / "halvet", program_path_);
  testing::FakeModelServer server(paper_reading_model());
  launch(server);
  put_paper("s-paper");
  run_turn("s-paper", "req-paper", json::array({{{"role", "user"}, {"content", "Please read the paper."}}}));
  const std::string seen = paper_result_seen(server);
  // The model has to see the error code, the plain reason and the file name of the library, so
  // each is checked on its own.
  EXPECT_NE(seen.find("DOCUMENT_EXTRACTION_FAILED"), std::string::npos) << seen;
  EXPECT_NE(seen.find("the PDF reader module could not be loaded"), std::string::npos) << seen;
  EXPECT_NE(seen.find("libhalvet_pdf_reader.so"), std::string::npos) << seen;

  // The same session is used again, and the id in the last done event shows that this turn
  // finished and not just the failed one.
  run_turn("s-paper", "req-next", json::array({{{"role", "user"}, {"content", "Say hello."}}}));
  EXPECT_EQ(last_done_.value("request_id", ""), "req-next");
}

}  // namespace
}  // namespace halvet
