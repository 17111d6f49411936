// The images tool in a real turn: the program started as a user starts it, and a fake
// model that inspects a session picture and then has it analysed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/crypto.h"
#include "infra/files.h"
#include "runtime/session/session_runtime_state.h"
#include "support/fake_model_server.h"
#include "support/program_turn.h"
#include "tools/images/image_names.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::ModelReply;
using testing::ModelRequest;

bool carries_image_parts(const json& body) {
  return body.dump().find("\"image_url\"") != std::string::npos;
}

// The turn's tool results by call id.
std::map<std::string, std::string> image_tool_results(const json& body) {
  std::map<std::string, std::string> out;
  for (const json& m : body.at("messages")) {
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.at("content").dump();
  }
  return out;
}

// Every file's text below a folder, joined.
std::string texts_below(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) all += read_file_bytes(entry.path()).value_or("");
  }
  return all;
}

// The first image reference the inspect result told the model, read from the tool message
// as a model reads it; empty when the message holds none.
std::string told_image_ref(const std::string& tool_message) {
  const json outer = json::parse(tool_message, nullptr, false);
  if (!outer.is_string()) return {};
  const json message = json::parse(outer.get<std::string>(), nullptr, false);
  const json items = message.is_object() ? message.value(json::json_pointer("/result_summary/items"), json()) : json();
  if (!items.is_array() || items.empty() || !items[0].is_object()) return {};
  return items[0].value("image_ref", "");
}

// inspect of the session picture, analyze of the reference the inspect result gave (the
// model knows it from the tool message alone), then the answer; the multimodal call answers
// with a fixed description.
testing::ModelHandler images_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (!r.path.ends_with("/chat/completions")) {
      return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
    }
    const json body = r.json();
    if (!body.value("stream", false)) {
      const std::string text = carries_image_parts(body) ? "A small grey test picture." : "{}";
      return testing::json_script(200, testing::openai_completion(ModelReply().text(text)));
    }
    ModelReply reply;
    const bool asked = body.dump().find("look at pic.png") != std::string::npos;
    const auto results = image_tool_results(body);
    if (!asked || results.contains("call_analyze")) {
      reply.text("Done.");
    } else if (results.contains("call_inspect")) {
      const std::string ref = told_image_ref(results.at("call_inspect"));
      if (ref.empty()) {
        reply.text("The inspect result named no image.");
      } else {
        reply.tool_call("call_analyze", "images",
                        json{{"action", "analyze"}, {"images", {ref}}, {"instruction", "What is in it?"}}.dump());
      }
    } else {
      reply.tool_call("call_inspect", "images", R"({"action":"inspect","images":["@session/pic.png"]})");
    }
    return testing::sse_script(testing::openai_stream_events(reply));
  };
}

class ImagesTurnTest : public testing::ProgramTurnTest {};

TEST_F(ImagesTurnTest, InspectsASessionPictureAndHasItAnalysed) {
  const std::string session = "s-images-turn";
  const std::string bytes("\x89PNG\r\n\x1a\nbody", 12);
  const std::filesystem::path picture = session_folder(session) / "pic.png";
  std::filesystem::create_directories(picture.parent_path());
  std::ofstream(picture, std::ios::binary) << bytes;
  const std::string ref = "@image:pic_1_" + source_path_hash(picture.string()) + "_" + sha256_hex(bytes).substr(0, 16);
  testing::FakeModelServer server(images_model());
  launch(server);

  run_turn(session, "req-images", json::array({{{"role", "user"}, {"content", "Please look at pic.png."}}}));

  std::map<std::string, std::string> seen;
  for (const ModelRequest& r : server.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) seen.merge(image_tool_results(body));
  }
  ASSERT_TRUE(seen.contains("call_inspect")) << err_.get();
  // The inspect result's tool message names the picture by the reference the session records.
  EXPECT_EQ(told_image_ref(seen.at("call_inspect")), ref) << seen.at("call_inspect");
  EXPECT_NE(seen.at("call_inspect").find("image/png"), std::string::npos) << seen.at("call_inspect");
  ASSERT_TRUE(seen.contains("call_analyze")) << err_.get();
  for (const char* call : {"call_inspect", "call_analyze"})
    EXPECT_EQ(seen.at(call).find(R"(\"status\":\"error\")"), std::string::npos) << seen.at(call);
  // The stored results of the two calls carry the reference and the analysis.
  const std::string stored = texts_below(session_folder(session));
  EXPECT_NE(stored.find("A small grey test picture."), std::string::npos);
  EXPECT_NE(stored.find(ref), std::string::npos);

  const auto state = read_session_runtime(session_folder(session));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->image_assets.size(), 1u);
  EXPECT_EQ(state->image_assets[0].image_ref, ref);
}

// The session's images folder links to /proc, where nobody, root included, can make a
// file: the inspect call fails with the staging text, and the model's next request carries
// that text as the call's result.
TEST_F(ImagesTurnTest, AFailedCopyIntoTheSessionReachesTheModelWithItsText) {
  const std::string session = "s-images-copy";
  const std::filesystem::path picture = session_folder(session) / "pic.png";
  std::filesystem::create_directories(picture.parent_path());
  std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\nbody", 12);
  std::filesystem::create_directory_symlink("/proc", session_folder(session) / "images");
  testing::FakeModelServer server(images_model());
  launch(server);

  run_turn(session, "req-copy", json::array({{{"role", "user"}, {"content", "Please look at pic.png."}}}));

  const std::string expected = "Failed to stage image '" + std::filesystem::canonical(picture).string() +
                               "' into session folder: No such file or directory";
  std::string told;
  for (const ModelRequest& r : server.requests()) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) continue;
    if (auto results = image_tool_results(body); results.contains("call_inspect")) told = results.at("call_inspect");
  }
  ASSERT_FALSE(told.empty()) << err_.get();
  EXPECT_NE(told.find(expected), std::string::npos) << told;
  const auto state = read_session_runtime(session_folder(session));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->image_assets.empty());
}

}  // namespace
}  // namespace halvet
