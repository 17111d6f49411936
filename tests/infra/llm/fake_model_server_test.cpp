/*
 * Checks that scripted model replies are rendered correctly in three provider formats, and that
 * the fake server delivers them over HTTP. A ModelReply is built up piece by piece, then turned
 * into stream events or one whole response body. The OpenAI output is fed to the project's own
 * response and stream parsers, while the Anthropic and Gemini output is taken apart by hand in the
 * tests. The last test plays scripts through a running server, fetches them with the HTTP client
 * and inspects the requests the server recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/openai_adapter/response.h"
#include "infra/llm/openai_adapter/stream_parse.h"
#include "infra/llm/stream/sse.h"
#include "support/fake_model_server.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace halvet::testing;

// Two calls interleaved by index, arguments cut inside strings.
ModelReply sample_reply() {
  ModelReply reply;
  // The first argument of tool_arguments is the position of the call, so call_a is resumed after
  // call_b has begun. Joined, the arguments are {"action":"write","path":"a.md","content":"café"}
  // and {"cmd":"ls"}.
  reply.reasoning("Think ").reasoning("first.")
      .text("Hello ").text("wörld")
      .tool_call("call_a", "files", R"({"action":"write","path":"a.md","content":"caf)")
      .tool_call("call_b", "exec", R"({"cmd":)")
      .tool_arguments(1, R"("ls"})")
      .tool_arguments(0, "é\"}")
      .with_usage({.input = 120, .output = 30, .cache_read = 100, .cache_creation = 7, .reasoning = 9});
  return reply;
}

// Payloads of "data:" lines, cut by the stream's own line splitter.
std::vector<std::string> data_payloads(const std::vector<std::string>& events) {
  // Carried from one push_sse_chunk call to the next, so a line left unfinished by one event would
  // still be here after the loop.
  std::string buffer;
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto lines = push_sse_chunk(buffer, e);
    EXPECT_TRUE(lines) << e;
    // The expectation above does not stop the function, so a failed result must be skipped before
    // it is dereferenced.
    if (!lines) continue;
    for (const auto& line : *lines)
      if (line.starts_with("data: ")) out.push_back(line.substr(6));
  }
  EXPECT_EQ(buffer, "");  // every event ends its last line
  return out;
}

TEST(FakeModelServerTest, OpenAiStreamIsWellFormedAndReassembles) {
  const ModelReply reply = sample_reply();
  const auto events = openai_stream_events(reply);
  for (const auto& e : events) {
    EXPECT_TRUE(e.starts_with("data: ")) << e;
    EXPECT_TRUE(e.ends_with("\n\n")) << e;
  }
  ASSERT_EQ(events.back(), "data: [DONE]\n\n");
  auto payloads = data_payloads(events);
  ASSERT_EQ(payloads.back(), "[DONE]");
  // The end marker is not JSON, so it has to go before the payloads are parsed.
  payloads.pop_back();

  std::size_t first_fragments = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const json chunk = json::parse(payloads[i]);
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    const bool last = i + 1 == payloads.size();
    // With usage requested, the final chunk carries the token counts and an empty choices array.
    // Skipping the rest matters because at(0) on that array would throw.
    if (last) {
      EXPECT_TRUE(chunk.at("choices").empty());
      EXPECT_EQ(chunk.at("usage").at("prompt_tokens_details").at("cached_tokens"), 100);
      continue;
    }
    // Earlier chunks still have the usage key, set to null.
    EXPECT_TRUE(chunk.at("usage").is_null());
    for (const auto& fragment : chunk.at("choices").at(0).at("delta").value("tool_calls", json::array())) {
      // Only the fragment that opens a call has an id, and its arguments are empty even though
      // tool_call was given text. That text follows in later fragments, tied to the call by index
      // alone.
      if (fragment.contains("id")) {
        ++first_fragments;
        EXPECT_EQ(fragment.at("type"), "function");
        EXPECT_EQ(fragment.at("function").at("arguments"), "");
      } else {
        EXPECT_EQ(fragment.size(), 2u) << fragment.dump();  // index and function.arguments only
        EXPECT_EQ(fragment.at("function").size(), 1u);
      }
    }
  }
  EXPECT_EQ(first_fragments, 2u);
  // The finish chunk has an empty delta.
  const json finish = json::parse(payloads[payloads.size() - 2]);
  // The finish chunk is second to last because the usage chunk comes after it.
  EXPECT_TRUE(finish.at("choices").at(0).at("delta").empty());
  EXPECT_EQ(finish.at("choices").at(0).at("finish_reason"), "tool_calls");

  // The stream parser gets back what the reply holds.
  OpenAiStreamState state;
  OpenAiStreamContext ctx;
  for (const auto& p : payloads) ASSERT_TRUE(apply_openai_stream_event(state, p, ctx)) << p;
  EXPECT_EQ(state.parts.text, "Hello wörld");
  EXPECT_EQ(state.reasoning_content, "Think first.");
  EXPECT_EQ(state.parts.tool_calls.order, (std::vector<std::string>{"call_a", "call_b"}));
  // Parsed calls are keyed by id, and the two halves of the content string join into "café"
  // despite the call_b fragments between them.
  EXPECT_EQ(json::parse(state.parts.tool_calls.calls.at("call_a").arguments).at("content"), "café");
  EXPECT_EQ(state.parts.tool_calls.calls.at("call_b").arguments, R"({"cmd":"ls"})");
  // The cache_creation of 7 and reasoning of 9 set on the reply do not show up in the parsed
  // usage.
  EXPECT_EQ(state.parts.usage, (ProviderUsage{120, 30, 100, 0, true}));

  // Without include_usage: no usage key, no usage chunk; "reasoning" as the field name.
  const auto plain = data_payloads(openai_stream_events(
      ModelReply().reasoning("r").text("t"), {.include_usage = false, .reasoning_field = "reasoning"}));
  ASSERT_EQ(plain.size(), 5u);  // role, reasoning, text, finish, [DONE]
  // Stops one short of the end, since the last payload is [DONE]. Non-empty choices in the others
  // show that no usage chunk slipped in.
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) {
    const json chunk = json::parse(plain[i]);
    EXPECT_FALSE(chunk.contains("usage"));
    EXPECT_FALSE(chunk.at("choices").empty());
  }
  EXPECT_EQ(json::parse(plain[1]).at("choices").at(0).at("delta").at("reasoning"), "r");
  EXPECT_EQ(json::parse(plain[3]).at("choices").at(0).at("finish_reason"), "stop");
}

TEST(FakeModelServerTest, OpenAiCompletionReadsBack) {
  const json reply = openai_completion(sample_reply());
  EXPECT_EQ(reply.at("object"), "chat.completion");
  const json& choice = reply.at("choices").at(0);
  EXPECT_EQ(openai_choice_text(choice), "Hello wörld");
  EXPECT_EQ(openai_choice_reasoning(choice), "Think first.");
  EXPECT_EQ(openai_finish_reason(reply), "tool_calls");
  EXPECT_EQ(openai_usage(reply), (ProviderUsage{120, 30, 100, 0, true}));
  const json* calls = choice_tool_calls(choice);
  ASSERT_NE(calls, nullptr);
  ASSERT_EQ(calls->size(), 2u);
  // Arguments are a string holding JSON text, so they need a second parse.
  EXPECT_EQ(json::parse(calls->at(0).at("function").at("arguments").get<std::string>()).at("content"), "café");
  EXPECT_EQ(calls->at(1).at("id"), "call_b");

  const json text_only = openai_completion(ModelReply().text("hi"));
  // Without calls the key is left out altogether, not sent as an empty array.
  EXPECT_FALSE(text_only.at("choices").at(0).at("message").contains("tool_calls"));
  EXPECT_EQ(openai_finish_reason(text_only), "stop");
}

TEST(FakeModelServerTest, AnthropicStreamIsWellFormed) {
  ModelReply reply;
  reply.reasoning("hmm").text("Hi ").text("there").tool_call("toolu_1", "files", R"({"path":)").tool_arguments(0, R"("a"})");
  reply.with_usage({.input = 50, .output = 12, .cache_read = 40, .cache_creation = 3});
  const auto events = anthropic_stream_events(reply);
  std::vector<std::string> types;
  std::string thinking, text, input_json;
  // Index of the content block now open, or -1 for none. Blocks may not overlap: a start needs -1,
  // and deltas and stops must name the open block.
  int open_block = -1;
  for (const auto& e : events) {
    ASSERT_TRUE(e.starts_with("event: ")) << e;
    ASSERT_TRUE(e.ends_with("\n\n")) << e;
    const std::size_t eol = e.find('\n');
    const std::string name = e.substr(7, eol - 7);
    ASSERT_TRUE(e.compare(eol + 1, 6, "data: ") == 0) << e;
    // An event is "event: NAME", a newline, "data: JSON" and two newlines. The JSON starts 7 past
    // the first newline, one for the newline and six for the prefix, and the 9 also takes off the
    // two closing newlines.
    const json data = json::parse(e.substr(eol + 7, e.size() - eol - 9));
    EXPECT_EQ(data.at("type"), name);
    types.push_back(name);
    if (name == "content_block_start") {
      EXPECT_EQ(open_block, -1);
      open_block = data.at("index");
    } else if (name == "content_block_stop") {
      EXPECT_EQ(data.at("index"), open_block);
      open_block = -1;
    } else if (name == "content_block_delta") {
      EXPECT_EQ(data.at("index"), open_block);
      const json& d = data.at("delta");
      if (d.at("type") == "thinking_delta") thinking += d.at("thinking").get<std::string>();
      if (d.at("type") == "text_delta") text += d.at("text").get<std::string>();
      if (d.at("type") == "input_json_delta") input_json += d.at("partial_json").get<std::string>();
    } else if (name == "message_start") {
      // Usage is split over the stream: cache reads arrive in the first event, output tokens near
      // the end in message_delta.
      EXPECT_EQ(data.at("message").at("usage").at("cache_read_input_tokens"), 40);
    } else if (name == "message_delta") {
      EXPECT_EQ(data.at("delta").at("stop_reason"), "tool_use");
      EXPECT_EQ(data.at("usage").at("output_tokens"), 12);
    }
  }
  EXPECT_EQ(open_block, -1);
  EXPECT_EQ(types.front(), "message_start");
  EXPECT_EQ(types.back(), "message_stop");
  EXPECT_EQ(types[types.size() - 2], "message_delta");
  EXPECT_EQ(thinking, "hmm");
  EXPECT_EQ(text, "Hi there");
  // The input_json_delta pieces are not valid JSON one by one, so they are parsed only once
  // joined.
  EXPECT_EQ(json::parse(input_json), json({{"path", "a"}}));

  const json whole = anthropic_message(reply);
  // Thinking, text and tool call make one block each, with the two text pieces merged. The tool
  // input is an object here, not a string as in the OpenAI format.
  ASSERT_EQ(whole.at("content").size(), 3u);
  EXPECT_EQ(whole.at("content").at(1).at("text"), "Hi there");
  EXPECT_EQ(whole.at("content").at(2).at("input"), json({{"path", "a"}}));
  EXPECT_EQ(whole.at("stop_reason"), "tool_use");

  // A call cannot go on once another block has started.
  ModelReply broken;
  broken.tool_call("a", "f", "{").text("x").tool_arguments(0, "}");
  // Building the reply is accepted; the throw comes when it is rendered. In the OpenAI format this
  // order works, because each fragment names its call by index.
  EXPECT_THROW(anthropic_stream_events(broken), std::logic_error);
}

TEST(FakeModelServerTest, GeminiStreamIsWellFormed) {
  ModelReply reply;
  reply.reasoning("plan").text("Hel").text("lo").tool_call("", "files", R"({"action":"read")").tool_arguments(0, "}");
  reply.with_usage({.input = 10, .output = 4, .reasoning = 2});
  const auto events = gemini_stream_events(reply);
  std::string text, thought;
  std::vector<json> calls;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    ASSERT_TRUE(e.starts_with("data: ") && e.ends_with("\r\n\r\n")) << e;
    // Drops the 6 characters of "data: " and the 4 of the closing CR LF pairs, 10 in all.
    const json chunk = json::parse(e.substr(6, e.size() - 10));
    const json& candidate = chunk.at("candidates").at(0);
    for (const auto& part : candidate.at("content").at("parts")) {
      // A call must arrive whole in one part, with the argument pieces already joined, as the
      // count of one below confirms.
      if (part.contains("functionCall")) calls.push_back(part.at("functionCall"));
      else if (part.value("thought", false)) thought += part.at("text").get<std::string>();
      else text += part.at("text").get<std::string>();
    }
    // The finish reason appears on the last event and on no other.
    EXPECT_EQ(candidate.contains("finishReason"), i + 1 == events.size());
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(thought, "plan");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("args"), json({{"action", "read"}}));
  const json last = json::parse(events.back().substr(6, events.back().size() - 10));
  // The reason is STOP even though the reply ends in a function call, unlike the separate tool
  // reasons of the other two formats.
  EXPECT_EQ(last.at("candidates").at(0).at("finishReason"), "STOP");
  // Output and reasoning counts are reported side by side as given, neither added together nor
  // subtracted.
  EXPECT_EQ(last.at("usageMetadata").at("candidatesTokenCount"), 4);
  EXPECT_EQ(last.at("usageMetadata").at("thoughtsTokenCount"), 2);

  const json whole = gemini_response(reply);
  const json& parts = whole.at("candidates").at(0).at("content").at("parts");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts.at(1).at("text"), "Hello");
  EXPECT_EQ(parts.at(2).at("functionCall").at("name"), "files");
}

TEST(FakeModelServerTest, ServesScriptsAndRecordsRequests) {
  const auto events = openai_stream_events(ModelReply().text("é"));
  // The whole stream cut in the middle of "é" and elsewhere.
  std::string all;
  for (const auto& e : events) all += e;
  // "é" is the two bytes C3 A9 in UTF-8. A cut at e_at + 1 falls between them, so the second write
  // ends in half a character.
  const std::size_t e_at = all.find("\xC3\xA9");
  ASSERT_NE(e_at, std::string::npos);
  // Cut positions are byte offsets into the joined stream, not into single events, so two cuts
  // give three writes.
  const auto writes = split_writes(events, {3, e_at + 1});
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(writes[1].ends_with("\xC3"));

  // Scripts are used up in order, one per request, so the posts below must keep this sequence: the
  // stream, the 429, then the 529.
  FakeModelServer server({script_from_writes(writes), openai_rate_limit_script(7),
                          json_script(529, anthropic_error_body("overloaded_error", "Overloaded"))});
  auto post = [&](std::string path) {
    http::Request request;
    request.method = "POST";
    request.url = server.url(path);
    request.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
    request.body = R"({"stream":true})";
    return http::fetch(request);
  };
  auto streamed = post("/v1/chat/completions?alt=sse");
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->status, 200);
  // The body must match byte for byte, however the writes were cut.
  EXPECT_EQ(streamed->body, all);

  auto limited = post("/v1/chat/completions");
  // An error status still counts as a successful fetch; the status and body are read from the
  // response.
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("retry-after"), "7");
  EXPECT_EQ(json::parse(limited->body).at("error").at("code"), "rate_limit_exceeded");

  auto overloaded = post("/v1/messages");
  ASSERT_TRUE(overloaded);
  EXPECT_EQ(overloaded->status, 529);
  EXPECT_EQ(json::parse(overloaded->body).at("error").at("type"), "overloaded_error");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // The query is recorded apart from the path and without its question mark, and is empty when the
  // URL has none.
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].query, "alt=sse");
  // Sent as "Authorization" but looked up in lower case.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].json(), json({{"stream", true}}));
  EXPECT_EQ(requests[2].path, "/v1/messages");
  EXPECT_EQ(requests[2].query, "");

  EXPECT_EQ(reason_phrase(400), "Bad Request");
  // A code with no standard phrase gives an empty string.
  EXPECT_EQ(reason_phrase(529), "");
}

}  // namespace
}  // namespace halvet
