/*
 * Checks the one-shot side of the OpenAI adapter: the body of a plain request, the body of an
 * image request, and the text read back out of a reply. No server takes part; each test calls a
 * builder or reader directly and compares the value it returns. Plain requests are compared as
 * serialised text, which also fixes key order, while the image body is compared as a JSON value
 * and then spot-checked as text. The instruction wrapper is tested alone first, so the image test
 * can reuse it to build its expected body.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "infra/llm/openai_adapter/oneshot.h"

namespace halvet {
namespace {

TEST(OpenAiOneShotTest, PlainRequestKeepsBothMessagesAndTextsUnchanged) {
  EXPECT_EQ(to_json_text(build_openai_request("gpt-4o-mini", "", " Title this chat \n", 1200)),
            R"({"max_tokens":1200,"messages":[{"content":"","role":"system"},)"
            R"({"content":" Title this chat \n","role":"user"}],"model":"gpt-4o-mini","stream":false})");
}

TEST(OpenAiOneShotTest, InstructionTextTrimsAndFallsBackWhenBlank) {
  // The tail follows both a real instruction and the fallback sentence, so it is shared. It starts
  // with a blank line, which separates it from the instruction placed before it.
  const std::string tail =
      "\n\nAnalyze the attached image(s). Provide a compact, task-oriented summary for a downstream chat model.";
  EXPECT_EQ(image_instruction_text("  read the chart \n"), "User instruction:\nread the chart" + tail);
  EXPECT_EQ(image_instruction_text(" \t\n "), "User instruction:\nNo explicit instruction provided." + tail);
  EXPECT_EQ(image_instruction_text(""), "User instruction:\nNo explicit instruction provided." + tail);
}

TEST(OpenAiOneShotTest, ImageRequestSendsInlineDataAsDataUrlsAndOtherwiseTheAddress) {
  // The expected body below is built from this same constant, so a changed prompt would still
  // match there. The length check is what makes an edit to the prompt show up.
  EXPECT_EQ(kMultimodalPreprocessorPrompt.size(), 202u);
  // The second image has data but no type and is sent as image/png. The third has an address, a
  // type and data, and becomes a data URL made from the last two. The fourth has a type without
  // data, so its address goes out as it stands.
  const std::vector<MultimodalImageInput> images = {
      {"https://example.test/a.jpg", std::nullopt, std::nullopt},
      {"", std::nullopt, "QUJD"},
      {"https://example.test/b.webp", "image/webp", "REVG"},  // inline wins over the address
      {"file.bin", "application/x-odd", std::nullopt},        // type unused without data
  };
  const Json body = openai_image_request("vision-1", "what is shown?", images, 3200);
  const Json expected = {
      {"max_tokens", 3200},
      {"model", "vision-1"},
      {"stream", false},
      {"messages",
       Json::array({
           Json{{"content", kMultimodalPreprocessorPrompt}, {"role", "system"}},
           Json{{"role", "user"},
                {"content", Json::array({
                                Json{{"text", image_instruction_text("what is shown?")}, {"type", "text"}},
                                Json{{"image_url", {{"url", "https://example.test/a.jpg"}}}, {"type", "image_url"}},
                                Json{{"image_url", {{"url", "data:image/png;base64,QUJD"}}}, {"type", "image_url"}},
                                Json{{"image_url", {{"url", "data:image/webp;base64,REVG"}}}, {"type", "image_url"}},
                                Json{{"image_url", {{"url", "file.bin"}}}, {"type", "image_url"}},
                            })}},
       })},
  };
  EXPECT_EQ(body, expected);
  // Keys serialise in byte order at every level.
  EXPECT_EQ(to_json_text(body).rfind(R"({"max_tokens":3200,"messages":[{"content":"You are a multimodal)", 0), 0u);
  EXPECT_NE(to_json_text(body).find(R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"})"),
            std::string::npos);

  // With no images the content is still a list, holding just the text part, and an empty question
  // takes the fallback instruction.
  const Json no_images = openai_image_request("m", "", {}, 10);
  ASSERT_EQ(no_images["messages"][1]["content"].size(), 1u);
  EXPECT_EQ(no_images["messages"][1]["content"][0]["text"], image_instruction_text(""));
}

TEST(OpenAiOneShotTest, ResponseTextReadsTheFirstChoiceOnly) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> expected;
  };
  // Replies of the wrong shape give nullopt and do not throw. In the row with several choices the
  // first is blank and the second holds "x"; the result is nullopt, so a later choice does not
  // stand in for an empty first one.
  const std::vector<Case> cases = {
      {"whole completion",
       R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":" Trip notes "},"finish_reason":"stop"}],"usage":{"prompt_tokens":9}})",
       " Trip notes "},
      {"blank content falls back to the refusal",
       R"({"choices":[{"message":{"content":"  ","refusal":"I can't help with that."}}]})", "I can't help with that."},
      {"content as a list of text objects", R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},)"
                                            R"({"text":"b"}]}}]})",
       "ab"},
      {"only the first of several choices", R"({"choices":[{"message":{"content":""}},{"message":{"content":"x"}}]})",
       std::nullopt},
      {"no choices", R"({"error":{"message":"boom"}})", std::nullopt},
      {"empty choices", R"({"choices":[]})", std::nullopt},
      {"choices not a list", R"({"choices":{"message":{"content":"x"}}})", std::nullopt},
      {"reply not an object", R"(["x"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openai_response_text(Json::parse(c.reply)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvet
