/*
 * Checks the requests and replies of single, non-streamed Anthropic calls: a text request, an
 * image request, and the reading of text from a reply. Request bodies are compared whole, so an
 * added or missing field fails the test. Nothing is sent; the results are plain JSON values and
 * strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/llm/anthropic_adapter/oneshot.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(AnthropicOneshotTest, RequestBodyIsExactAndUntrimmed) {
  // Comparing the dumped string pins the exact bytes; keys come out sorted because nlohmann::json
  // stores objects that way. White space around the system text and an empty user text both stay
  // in the body.
  EXPECT_EQ(build_anthropic_request("claude-x", " sys\n", "", 0).dump(),
            R"({"max_tokens":0,"messages":[{"content":[{"text":"","type":"text"}],"role":"user"}],)"
            R"("model":"claude-x","stream":false,"system":[{"text":" sys\n","type":"text"}]})");
  // The largest 32-bit unsigned value must come through; a signed 32-bit step on the way would
  // turn it negative.
  EXPECT_EQ(build_anthropic_request("m", "s", "u", 4294967295u)["max_tokens"], 4294967295u);
}

TEST(AnthropicOneshotTest, ResponseTextJoinsTextBlocksOnly) {
  // Blocks are joined with nothing between them and without trimming, so "Hello, " and "world "
  // give "Hello, world ". A block counts only if its type is exactly "text" and its text is a
  // string.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"content":[{"type":"thinking","thinking":"no"},{"type":"text","text":"Hello, "},)"
                   R"({"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"world "}]})"),
       "Hello, world "},
      {json::parse(R"({"content":[{"type":"text","text":5},{"type":"text"},{"text":"untyped"},"text",)"
                   R"({"type":"TEXT","text":"case"},{"type":"text","text":"ok"}]})"),
       "ok"},
      {json::parse(R"({"content":"text"})"), ""},
      {json::parse(R"({"id":"msg"})"), ""},
      {json::parse(R"([{"type":"text","text":"top-level array"}])"), ""},
      {json(nullptr), ""},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(anthropic_response_text(reply), expected);
  }
}

TEST(AnthropicOneshotTest, ImageRequestSendsInstructionThenImagesInOrder) {
  // Inline data wins over a URL when both are present. Without a MIME type it is labelled
  // image/png, even beside a URL ending in .jpg.
  const std::vector<MultimodalImageInput> images = {
      {.url = "file:///a.jpg", .mime_type = std::nullopt, .base64_data = "AAAA"},
      {.url = "https://x/b.gif", .mime_type = "image/gif", .base64_data = std::nullopt},
      {.url = "", .mime_type = "image/x-odd", .base64_data = "BBBB"},
  };
  const json body = anthropic_image_request("vision", "  describe  ", images, 512);
  const std::string instruction =
      "User instruction:\ndescribe\n\nAnalyze the attached image(s). Provide a compact, task-oriented summary for a "
      "downstream chat model.";
  const json expected = {
      {"model", "vision"},
      {"max_tokens", 512},
      {"stream", false},
      {"system",
       {{{"type", "text"},
         {"text",
          "You are a multimodal preprocessor for another chat model. Return concise plain text only (no markdown code "
          "fences). Extract key visual facts, visible text (OCR), structure/layout clues, and ambiguities."}}}},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", instruction}},
           {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAAA"}}}},
           {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x/b.gif"}}}},
           {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/x-odd"}, {"data", "BBBB"}}}}}}}}}};
  EXPECT_EQ(body, expected);

  // A blank instruction is replaced by a fixed sentence, and without images only the text block
  // remains.
  const json bare = anthropic_image_request("vision", " ", {}, 0);
  const json& content = bare["messages"][0]["content"];
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["text"],
            "User instruction:\nNo explicit instruction provided.\n\nAnalyze the attached image(s). Provide a compact, "
            "task-oriented summary for a downstream chat model.");
  EXPECT_EQ(bare["max_tokens"], 0);
}

}  // namespace
}  // namespace halvet
