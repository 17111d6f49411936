// Gemini request bodies: the chat conversion, the one-shot body and the image body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "infra/llm/gemini_adapter/image.h"
#include "infra/llm/gemini_adapter/request.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(GeminiChatRequest, ConvertsEveryPartKindAndMatchesResultsToCallsByName) {
  const std::vector<LlmMessage> messages = {
      make_text_message("system", "not sent"),
      make_llm_message("user", {LlmContentPart::text("look"), LlmContentPart::context("progress_v1", json{{"k", 1}}),
                                LlmContentPart::context("note", json("plain")),
                                LlmContentPart::reasoning("dropped"),
                                LlmContentPart::tool_use("u1", "dropped", json::object())}),
      make_llm_message("assistant", {LlmContentPart::reasoning("thinking"), LlmContentPart::text(""),
                                     LlmContentPart::tool_use("c1", "files", json{{"path", "a"}}),
                                     LlmContentPart::tool_use("c2", "exec", json{{"cmd", "ls"}}),
                                     LlmContentPart::tool_result("c1", json("x")),
                                     LlmContentPart::context("k", json(1))}),
      make_llm_message("user", {LlmContentPart::tool_result("c2", json("done \"ok\"")),
                                LlmContentPart::tool_result("c1", json{{"b", 2}, {"a", 1}}, false),
                                LlmContentPart::tool_result("gone", json::array({1}), true)}),
      make_llm_message("assistant", {LlmContentPart::reasoning("only reasoning")}),
      make_llm_message("user", {LlmContentPart::tool_use("u2", "x", json::object())}),
      make_text_message("User", "capitalised role is skipped"),
      make_text_message("tool", "skipped"),
      make_text_message("user", "again"),
      make_text_message("user", "not merged"),
  };
  const json body = build_gemini_chat_request("SYS", messages, {}, 0);

  const json expected = json::parse(R"({
    "systemInstruction": {"parts": [{"text": "SYS"}]},
    "generationConfig": {"maxOutputTokens": 0},
    "contents": [
      {"role": "user", "parts": [{"text": "look"}, {"text": "{\"k\":1}"}, {"text": "plain"}]},
      {"role": "model", "parts": [{"text": ""},
        {"functionCall": {"name": "files", "args": {"path": "a"}}},
        {"functionCall": {"name": "exec", "args": {"cmd": "ls"}}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"name": "exec", "response": {"content": "done \"ok\""}}},
        {"functionResponse": {"name": "files", "response": {"content": "{\"a\":1,\"b\":2}", "is_error": false}}},
        {"functionResponse": {"name": "tool", "response": {"content": "[1]", "is_error": true}}}]},
      {"role": "user", "parts": [{"text": "again"}]},
      {"role": "user", "parts": [{"text": "not merged"}]}
    ]})");
  EXPECT_EQ(body, expected) << body.dump(2);
}

TEST(GeminiChatRequest, ResultBeforeItsCallGetsTheFallbackNameAndALaterUseRenames) {
  const std::vector<LlmMessage> messages = {
      make_llm_message("user", {LlmContentPart::tool_result("c1", json("early"))}),
      make_llm_message("assistant", {LlmContentPart::tool_use("c1", "first", json::object())}),
      make_llm_message("assistant", {LlmContentPart::tool_use("c1", "second", json::object())}),
      make_llm_message("user", {LlmContentPart::tool_result("c1", json("late"))}),
  };
  const json body = build_gemini_chat_request("", messages, {}, 5);
  ASSERT_EQ(body["contents"].size(), 4u);
  EXPECT_EQ(body["contents"][0]["parts"][0]["functionResponse"]["name"], "tool");
  EXPECT_EQ(body["contents"][3]["parts"][0]["functionResponse"]["name"], "second");
  EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts":[{"text":""}]})"));
}

TEST(GeminiChatRequest, ToolsAndToolConfigOnlyWithTools) {
  const std::vector<LlmMessage> none;
  json bare = build_gemini_chat_request("s", none, {}, 100);
  EXPECT_EQ(bare, json::parse(R"({"contents":[],"generationConfig":{"maxOutputTokens":100},
                                  "systemInstruction":{"parts":[{"text":"s"}]}})"));
  EXPECT_EQ(gemini_tool_declarations({}), json::array());

  const std::vector<ToolDefinition> tools = {
      {"files", "Read and write files", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
      {"exec", "Run a command", json{{"type", "object"}}},
  };
  const json body = build_gemini_chat_request("s", none, tools, 100);
  EXPECT_EQ(body["toolConfig"], json::parse(R"({"functionCallingConfig":{"mode":"AUTO"}})"));
  ASSERT_TRUE(body["tools"].is_array());
  ASSERT_EQ(body["tools"].size(), 1u);
  const json& declarations = body["tools"][0]["functionDeclarations"];
  ASSERT_EQ(body["tools"][0].size(), 1u);
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0]["name"], "files");
  EXPECT_EQ(declarations[0]["description"], "Read and write files");
  EXPECT_EQ(declarations[0]["parameters"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(declarations[1]["name"], "exec");
  EXPECT_EQ(body["tools"], gemini_tool_declarations(tools));
}

TEST(GeminiChatRequest, SignaturesGoBackBesideTheirPartsOnly) {
  const std::vector<LlmMessage> messages = {
      make_text_message("user", "go"),
      make_llm_message("assistant", {LlmContentPart::text("Checking.", "sig-text"),
                                     LlmContentPart::tool_use("c1", "stat", json{{"path", "a"}}, "sig-call"),
                                     LlmContentPart::tool_use("c2", "stat", json{{"path", "b"}})}),
      // A signed part in a user message stays unsigned: Gemini never signed it there.
      make_llm_message("user", {LlmContentPart::tool_result("c1", json("1")), LlmContentPart::text("note", "x")}),
  };
  const json contents = build_gemini_chat_request("", messages, {}, 1)["contents"];
  EXPECT_EQ(contents[1], json::parse(R"({"role":"model","parts":[
      {"text":"Checking.","thoughtSignature":"sig-text"},
      {"functionCall":{"name":"stat","args":{"path":"a"}},"thoughtSignature":"sig-call"},
      {"functionCall":{"name":"stat","args":{"path":"b"}}}]})"));
  EXPECT_FALSE(contents[2]["parts"][1].contains("thoughtSignature"));
}

TEST(GeminiOneShotRequest, SystemAndUserTextsUnchanged) {
  EXPECT_EQ(build_gemini_request("", " user text \n", 7),
            json::parse(R"({"contents":[{"parts":[{"text":" user text \n"}],"role":"user"}],
                            "generationConfig":{"maxOutputTokens":7},
                            "systemInstruction":{"parts":[{"text":""}]}})"));
}

TEST(GeminiImageRequest, InlineAndFileParts) {
  const std::vector<MultimodalImageInput> images = {
      {"", std::nullopt, "QUJD"},
      {"https://h.example/a.png", "image/x-odd", "REVG"},
      {"https://h.example/photo.JPG", std::nullopt, std::nullopt},
      {"whatever", "image/heic", std::nullopt},
  };
  auto body = gemini_image_request("  describe  ", images, 3200);
  ASSERT_TRUE(body) << body.error();
  const json expected = json{
      {"systemInstruction",
       {{"parts",
         {{{"text",
            "You are a multimodal preprocessor for another chat model. Return concise plain text only (no markdown "
            "code fences). Extract key visual facts, visible text (OCR), structure/layout clues, and ambiguities."}}}}}},
      {"generationConfig", {{"maxOutputTokens", 3200}}},
      {"contents",
       {{{"role", "user"},
         {"parts",
          {{{"text", "User instruction:\ndescribe\n\nAnalyze the attached image(s). Provide a compact, task-oriented "
                     "summary for a downstream chat model."}},
           {{"inlineData", {{"mimeType", "image/png"}, {"data", "QUJD"}}}},
           {{"inlineData", {{"mimeType", "image/x-odd"}, {"data", "REVG"}}}},
           {{"fileData", {{"mimeType", "image/jpeg"}, {"fileUri", "https://h.example/photo.JPG"}}}},
           {{"fileData", {{"mimeType", "image/heic"}, {"fileUri", "whatever"}}}}}}}}}};
  EXPECT_EQ(*body, expected) << body->dump(2);

  auto empty = gemini_image_request("", {}, 1);
  ASSERT_TRUE(empty);
  ASSERT_EQ((*empty)["contents"][0]["parts"].size(), 1u);
  EXPECT_NE((*empty)["contents"][0]["parts"][0]["text"].get<std::string>().find("No explicit instruction provided."),
            std::string::npos);
}

TEST(GeminiImageRequest, UrlImageOfUnknownTypeFailsEvenAfterGoodOnes) {
  for (const char* url : {"https://h.example/scan.tiff", "https://h.example/scan", "scan.png"}) {
    const std::vector<MultimodalImageInput> images = {{"https://h.example/ok.png", std::nullopt, std::nullopt},
                                                      {url, std::nullopt, std::nullopt}};
    auto body = gemini_image_request("x", images, 10);
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error(), std::string("Gemini image input requires a supported MIME type: ") + url);
  }
}

}  // namespace
}  // namespace halvet
