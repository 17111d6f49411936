// Gemini stream frames and whole replies: text, thought text, function calls with their
// ids and previews, finish reason and usage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/llm/gemini_adapter/parse.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// The progress items of the recorded chat:progress events.
std::vector<json> progress_items(const RecordingEmitter& recorder) {
  // Also checks the name of each event, so a test that uses this helper fails if anything other
  // than progress was emitted. EXPECT_EQ is needed here: the ASSERT macros return without a value
  // and do not compile in a function that returns one.
  std::vector<json> items;
  for (const auto& event : recorder.events) {
    EXPECT_EQ(event.name, "chat:progress");
    items.push_back(event.json()["progress"]);
  }
  return items;
}

// Holds what must outlive a single frame: the parser state grows from frame to frame, and the
// recorder collects the events in order. The default step 3 is the first number in the expected
// ids.
struct Stream {
  GeminiStreamState state;
  RecordingEmitter recorder;
  std::stop_source stop;
  bool emit_progress = true;
  Status apply(const std::string& data, std::uint32_t step = 3) {
    return apply_gemini_stream_frame(data, state, recorder.emitter(), "req-1", stop.get_token(), emit_progress, step);
  }
  // A failed ASSERT_TRUE returns from this helper alone; the test itself goes on with its next
  // frame.
  void apply_ok(const std::string& data) {
    auto applied = apply(data);
    ASSERT_TRUE(applied) << applied.error();
  }
};

// The extra pair of braces after "candidates" makes an array of one object; with one pair less the
// value would be an object and no longer have the shape of a reply.
std::string frame(const json& parts) { return json{{"candidates", {{{"content", {{"parts", parts}}}}}}}.dump(); }

// Feeds one answer in several frames and checks the sum. Text is appended in order, names and the
// finish reason are trimmed, and usage counts are running totals of which the highest value is
// kept.
TEST(GeminiStreamFrame, TextThoughtsCallsFinishAndUsage) {
  Stream s;
  s.apply_ok(frame(json::parse(R"([{"text":"Plan ","thought":true},{"text":"it.","thought":"true"}])")));
  s.apply_ok(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}],
                 "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":2,"totalTokenCount":12}})");
  s.apply_ok(frame(json::parse(R"([{"text":""},{"text":"lo"}])")));
  s.apply_ok(R"({"candidates":[{"content":{"parts":[
                   {"text":" now"},
                   {"functionCall":{"name":" exec ","args":{"cmd":"ls"}},"thoughtSignature":"sig"},
                   {"functionCall":{"name":"web","args":{"url":"u"}}}]},
                 "finishReason":" STOP "}],
                 "usageMetadata":{"promptTokenCount":"12","candidatesTokenCount":9,"cachedContentTokenCount":4,
                                  "thoughtsTokenCount":3}})");
  // Running totals repeated lower later lower nothing; a blank finish reason keeps "STOP".
  s.apply_ok(R"({"candidates":[{"finishReason":"  "}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":-5}})");

  const StreamAnswerParts& a = s.state.answer;
  EXPECT_EQ(a.text, "it.Hello now");
  EXPECT_EQ(a.reasoning, "Plan ");  // a string "true" does not mark a thought part
  // Stream ids count the calls of the step, not the positions of the parts: the two calls are the
  // second and third part of their frame but get the numbers 1 and 2.
  ASSERT_EQ(a.tool_calls.order, (std::vector<std::string>{"pending_tool_3_1", "pending_tool_3_2"}));
  EXPECT_EQ(a.tool_calls.calls.at("pending_tool_3_1").name, "exec");
  EXPECT_EQ(a.tool_calls.calls.at("pending_tool_3_1").arguments, R"({"cmd":"ls"})");
  EXPECT_EQ(a.tool_calls.calls.at("pending_tool_3_2").name, "web");
  EXPECT_EQ(a.finish_reason, "STOP");
  // The prompt count came as the string "12" and is read as a number. Output is 9 + 3 = 12, and
  // the later values 1 and -5 do not lower either total.
  EXPECT_EQ(a.usage, (ProviderUsage{12, 12, 4, 0, true}));  // output counts the 3 thought tokens
  EXPECT_EQ(s.state.signatures.by_call, (std::unordered_map<std::string, std::string>{{"pending_tool_3_1", "sig"}}));

  const auto items = progress_items(s.recorder);
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  for (const json& item : items) {
    EXPECT_EQ(item["step"], 3);
    if (item["type"] == "text") texts.push_back(item["text"]);
    if (item["type"] == "tool") tools.push_back(item["toolCallId"].get<std::string>() + "=" + item["toolName"].get<std::string>());
  }
  // The empty text part causes no event, and the thought text does not appear among the items of
  // type "text".
  EXPECT_EQ(texts, (std::vector<std::string>{"it.", "Hel", "lo", " now"}));
  EXPECT_EQ(tools, (std::vector<std::string>{"pending_tool_3_1=exec", "pending_tool_3_2=web"}));
}

// Calls must not be merged by position or name. Two frames each carry a "files" call at position
// 0, and both have to survive with their own arguments.
TEST(GeminiStreamFrame, EveryFunctionCallPartIsACallOfItsOwn) {
  Stream s;
  // Parallel calls as the API streams them: one per frame, each at position 0.
  s.apply_ok(frame(json::parse(R"([{"functionCall":{"name":"files","args":{"action":"read","path":"a"}}}])")));
  s.apply_ok(frame(json::parse(R"([{"functionCall":{"name":"files","args":{"action":"read","path":"b"}}}])")));
  // A call without a name is kept but never shown; a null `args` leaves the arguments empty.
  s.apply_ok(frame(json::parse(R"([{"functionCall":{"args":{"x":1}}},
                                   {"text":"x","functionCall":{"name":"exec","args":null}}])")));
  const auto& calls = s.state.answer.tool_calls;
  ASSERT_EQ(calls.order, (std::vector<std::string>{"pending_tool_3_1", "pending_tool_3_2", "pending_tool_3_3",
                                                   "pending_tool_3_4"}));
  EXPECT_EQ(calls.calls.at("pending_tool_3_1").arguments, R"({"action":"read","path":"a"})");
  EXPECT_EQ(calls.calls.at("pending_tool_3_2").arguments, R"({"action":"read","path":"b"})");
  EXPECT_EQ(calls.calls.at("pending_tool_3_3").name, "");
  EXPECT_EQ(calls.calls.at("pending_tool_3_3").arguments, R"({"x":1})");
  EXPECT_EQ(calls.calls.at("pending_tool_3_4").name, "exec");
  EXPECT_EQ(calls.calls.at("pending_tool_3_4").arguments, "");
  // One part may hold both a text and a function call; neither hides the other.
  EXPECT_EQ(s.state.answer.text, "x");

  std::vector<std::string> shown;
  for (const json& item : progress_items(s.recorder))
    shown.push_back(item["type"] == "text" ? item["text"].get<std::string>() : item["toolCallId"].get<std::string>());
  // Within the shared part the text is shown before the call. The third id is absent because a
  // call without a name is stored but not announced.
  EXPECT_EQ(shown, (std::vector<std::string>{"pending_tool_3_1", "pending_tool_3_2", "x", "pending_tool_3_4"}));
}

// Signatures on thoughts and on other kinds of parts are ignored, an empty one is not stored, and
// a later text signature replaces the earlier one.
TEST(GeminiStreamFrame, SignaturesAreKeptForCallsAndTextOnly) {
  Stream s;
  s.apply_ok(frame(json::parse(R"([{"text":"plan","thought":true,"thoughtSignature":"on-thought"}])")));
  s.apply_ok(frame(json::parse(R"([{"text":"Hi","thoughtSignature":"text-1"}])")));
  s.apply_ok(frame(json::parse(R"([{"functionCall":{"name":"exec","args":{}},"thoughtSignature":"call-1"}])")));
  s.apply_ok(frame(json::parse(R"([{"functionCall":{"name":"exec","args":{"a":1}},"thoughtSignature":""}])")));
  // A signature-only empty text part replaces the text's; one on another kind of part is ignored.
  s.apply_ok(frame(json::parse(R"([{"executableCode":{"code":"1"},"thoughtSignature":"on-code"},
                                   {"text":"","thoughtSignature":"text-2"}])")));
  EXPECT_EQ(s.state.signatures.text, "text-2");
  EXPECT_EQ(s.state.signatures.by_call, (std::unordered_map<std::string, std::string>{{"pending_tool_3_1", "call-1"}}));

  std::vector<LlmContentPart> parts = {LlmContentPart::reasoning("plan"), LlmContentPart::text("Hi"),
                                       LlmContentPart::tool_use("pending_tool_3_1", "exec", json::object()),
                                       LlmContentPart::tool_use("pending_tool_3_2", "exec", json{{"a", 1}})};
  // Matches tool parts by their id, so the ids must be the ones the stream assigned. The call
  // without a stored signature keeps an empty one and does not inherit its neighbour's.
  apply_gemini_signatures(parts, s.state.signatures);
  EXPECT_EQ(parts[1].get<LlmTextPart>()->thought_signature, "text-2");
  EXPECT_EQ(parts[2].get<LlmToolUsePart>()->thought_signature, "call-1");
  EXPECT_EQ(parts[3].get<LlmToolUsePart>()->thought_signature, "");
}

// A write call may carry a large text, so its preview shows arguments without it. The search runs
// over the whole dumped arguments, so the content may not turn up under another key either.
TEST(GeminiStreamFrame, WritePreviewNeverCarriesTheContent) {
  Stream s;
  s.apply_ok(frame(
      json::parse(R"([{"functionCall":{"name":"files","args":{"action":"write","path":"a.txt","content":"abc"}}}])")));
  ASSERT_EQ(s.recorder.events.size(), 1u);
  const json first = progress_items(s.recorder)[0];
  ASSERT_TRUE(first.contains("args")) << first.dump();
  EXPECT_EQ(first["args"].dump().find("abc"), std::string::npos) << "content must not reach a preview";
}

// With live progress off, text is held back until the first call and then shown as one item: "Let
// me " and "check." arrive in two frames but make one event. Text after that call goes into the
// answer alone.
TEST(GeminiStreamFrame, WithoutLiveProgressTheTextBeforeTheFirstCallIsShownOnce) {
  Stream s;
  s.emit_progress = false;
  s.apply_ok(frame(json::parse(R"([{"text":"Let me "}])")));
  s.apply_ok(frame(json::parse(R"([{"text":"check."},{"functionCall":{"name":"exec","args":{}}}])")));
  s.apply_ok(frame(json::parse(R"([{"text":" more"},{"functionCall":{"name":"exec","args":{"a":1}}}])")));
  const auto items = progress_items(s.recorder);
  std::vector<std::string> texts;
  for (const json& item : items)
    if (item["type"] == "text") texts.push_back(item["text"]);
  EXPECT_EQ(texts, std::vector<std::string>{"Let me check."});
  EXPECT_EQ(s.state.answer.text, "Let me check. more");
}

// Missing candidates, an empty list and parts that are not an array are accepted without error.
// What earlier frames delivered stays: the last frame has neither usage nor finish reason and
// clears nothing.
TEST(GeminiStreamFrame, FramesWithoutPartsStillCarryUsageAndFinishReason) {
  Stream s;
  for (const char* data : {R"({"usageMetadata":{"promptTokenCount":5}})", R"({"candidates":[]})",
                           R"({"candidates":[{"finishReason":"SAFETY"}]})",
                           R"({"candidates":[{"content":{"parts":"no"}}],"promptFeedback":{"blockReason":"X"}})"})
    s.apply_ok(data);
  EXPECT_EQ(s.state.answer.usage, (ProviderUsage{5, 0, 0, 0, true}));
  EXPECT_EQ(s.state.answer.finish_reason, "SAFETY");
  EXPECT_TRUE(s.state.answer.text.empty());
  EXPECT_TRUE(s.recorder.events.empty());
}

TEST(GeminiStreamFrame, BadJsonAndCancellationChangeNothing) {
  Stream s;
  s.apply_ok(frame(json::parse(R"([{"text":"a"}])")));
  auto bad = s.apply("{\"candidates\": [");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  s.stop.request_stop();
  // The frame is valid and carries both usage and text, so finding neither in the state shows that
  // the stop is checked before anything is applied.
  auto cancelled = s.apply(R"({"usageMetadata":{"promptTokenCount":9},"candidates":[{"content":{"parts":[{"text":"b"}]}}]})");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(s.state.answer.text, "a");
  EXPECT_FALSE(s.state.answer.usage.observed);
  EXPECT_EQ(s.recorder.events.size(), 1u);
}

// The last field tells whether usage was reported at all, which keeps a reported zero apart from
// no report. The mere presence of usageMetadata sets it, even when the value is null or empty.
TEST(GeminiUsage, Variants) {
  struct Case {
    const char* reply;
    ProviderUsage usage;
  };
  const Case cases[] = {
      {R"({"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"cachedContentTokenCount":2}})",
       {7, 3, 2, 0, true}},
      {R"({"usageMetadata":null})", {0, 0, 0, 0, true}},
      {R"({"usageMetadata":{}})", {0, 0, 0, 0, true}},
      {R"({"totalTokenCount":"x","promptTokenCount":" 11 ","candidatesTokenCount":1.5})", {11, 0, 0, 0, true}},
      {R"({"cachedContentTokenCount":4})", {0, 0, 4, 0, false}},
      {R"({"promptTokenCount":-3})", {0, 0, 0, 0, true}},
      {R"({"usageMetadata":{"candidatesTokenCount":3,"thoughtsTokenCount":"4"}})", {0, 7, 0, 0, true}},
      {R"({"usageMetadata":{"thoughtsTokenCount":5}})", {0, 5, 0, 0, true}},
      {R"({})", {0, 0, 0, 0, false}},
  };
  // Without the usageMetadata wrapper the counts are read from the top level. There " 11 " becomes
  // 11, the fraction 1.5 and the negative -3 become 0, and a cached count alone is read without
  // marking the usage as observed. Thought tokens add to the output: 3 + 4 = 7.
  for (const Case& c : cases) EXPECT_EQ(parse_gemini_usage(json::parse(c.reply)), c.usage) << c.reply;
}

// In a whole reply the ids follow the part position, not a running call number as in a stream: the
// calls are parts 3, 5 and 6 of seven, so 1, 2 and 4 do not occur as call ids.
TEST(GeminiResponse, WholeReplyKeysCallsByPartPosition) {
  const json reply = json::parse(R"({"candidates":[{"content":{"parts":[
      {"text":"thinking ","thought":true},
      {"text":"Hi","thoughtSignature":"text-sig"},
      {"functionCall":{"name":" exec ","args":{"cmd":"ls"}},"thoughtSignature":"call-sig"},
      {"text":" there"},
      {"functionCall":{"name":"  ","args":null}},
      {"functionCall":{"name":"web"}},
      {"text":5}]},"finishReason":"MAX_TOKENS "}]})");
  const GeminiResponseParts parts = parse_gemini_response(reply, 4);
  EXPECT_EQ(parts.text, "Hi there");
  EXPECT_EQ(parts.reasoning, "thinking ");
  EXPECT_EQ(parts.finish_reason, "MAX_TOKENS");
  ASSERT_EQ(parts.tool_calls.order,
            (std::vector<std::string>{"pending_tool_4_3", "pending_tool_4_5", "pending_tool_4_6"}));
  const auto& calls = parts.tool_calls.calls;
  EXPECT_EQ(calls.at("pending_tool_4_3").name, "exec");
  EXPECT_EQ(calls.at("pending_tool_4_3").arguments, R"({"cmd":"ls"})");
  EXPECT_EQ(calls.at("pending_tool_4_5").name, "");
  // A null args gives empty arguments, while a missing args gives "{}"; the two cases are kept
  // apart.
  EXPECT_EQ(calls.at("pending_tool_4_5").arguments, "");
  EXPECT_EQ(calls.at("pending_tool_4_6").arguments, "{}");
  EXPECT_EQ(parts.signatures.text, "text-sig");
  EXPECT_EQ(parts.signatures.by_call, (std::unordered_map<std::string, std::string>{{"pending_tool_4_3", "call-sig"}}));

  EXPECT_EQ(parse_gemini_response(json::parse(R"({"candidates":[]})"), 1).tool_calls.order.size(), 0u);
}

// Gives no value when nothing visible remains after skipping thoughts, including text of
// whitespace alone. Text with content is returned untrimmed, as " ok\n" shows, so trimming is left
// to the caller.
TEST(GeminiResponse, ResponseText) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"x","thought":true},{"text":" b"}]}}]})", "a b"},
      {R"({"candidates":[{"content":{"parts":[{"text":"only thought","thought":true}]}}]})", std::nullopt},
      {R"({"candidates":[{"content":{"parts":[{"text":" \n "}]}}]})", std::nullopt},
      {R"({"candidates":[{"content":{"parts":[{"text":" ok\n"}]}}]})", " ok\n"},
      {R"({"candidates":[{"content":{}}]})", std::nullopt},
      {R"({"candidates":{}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gemini_response_text(json::parse(c.reply)), c.text) << c.reply;
}

}  // namespace
}  // namespace halvet
