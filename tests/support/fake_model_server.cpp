/*
 * Turns one provider-neutral ModelReply into the bytes that the OpenAI, Anthropic and Gemini APIs
 * would send, either as stream events or as one whole body, and serves such replies to the code
 * under test. A test chains builder calls that append pieces in order, a format function walks
 * those pieces, and a script helper wraps the result for the server. Refusal functions inspect a
 * request body and return a 400 script, or nothing when they have no objection. The server wraps a
 * stream peer, converts its records to ModelRequest, and reports requests that no script answered
 * as test failures.
 */
#include "support/fake_model_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <gtest/gtest.h>


namespace halvet::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Fixed, so the same reply is written with the same bytes in every run.
constexpr std::int64_t kCreated = 1700000000;

bool is_tool(ReplyPiece::Kind kind) {
  return kind == ReplyPiece::Kind::tool_call || kind == ReplyPiece::Kind::tool_arguments;
}

bool has_calls(const ModelReply& reply) {
  return std::any_of(reply.pieces.begin(), reply.pieces.end(),
                     [](const ReplyPiece& p) { return p.kind == ReplyPiece::Kind::tool_call; });
}

// A reply that never called with_usage still reports usage, with the default counts of ReplyUsage.
ReplyUsage usage_of(const ModelReply& reply) { return reply.usage.value_or(ReplyUsage{}); }

// The opening piece of call `index`.
const ReplyPiece& opening(const ModelReply& reply, std::size_t index) {
  for (const auto& p : reply.pieces)
    if (p.kind == ReplyPiece::Kind::tool_call && p.call == index) return p;
  // Throwing makes a wrongly scripted reply fail in the test that wrote it, instead of sending the
  // client a call without id or name.
  throw std::logic_error("fake model reply: arguments for a call that was never opened");
}

// A call's whole arguments as a JSON value, for formats that send them whole.
json parsed_arguments(const std::string& text) {
  // A call opened without any arguments becomes `{}`, since an empty string would not parse as
  // JSON.
  if (text.empty()) return json::object();
  // Parsing without exceptions lets the error below quote the offending text.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw std::logic_error("fake model reply: arguments are not JSON: " + text);
  return value;
}

// Runs of pieces that form one content block: consecutive pieces of one kind (a call's
// opening and its fragments count as one). A call continued after another block started
// cannot be written as blocks.
struct Block {
  ReplyPiece::Kind kind;
  std::size_t call = 0;
  std::vector<std::string> pieces;
  std::string signature;  // the last signature among its pieces
};

// Groups the pieces for formats built from content blocks. For example, reasoning, text `a`, text
// `b`, the opening of call 0 and two fragments for it give three blocks: the reasoning, a text
// block with pieces {a, b}, and a call block with three pieces, the first of them empty because an
// opening holds no text.
std::vector<Block> blocks_of(const ModelReply& reply) {
  std::vector<Block> out;
  // Indexed by call number and grown on demand; true once another block has started after that
  // call's block.
  std::vector<bool> closed;
  for (const auto& p : reply.pieces) {
    // Fragments take the kind of their opening, so that both fall into the same block and callers
    // need just one case for calls.
    const ReplyPiece::Kind kind = is_tool(p.kind) ? ReplyPiece::Kind::tool_call : p.kind;
    // Neighbouring calls share a kind, so the call number is compared as well; otherwise two calls
    // in a row would merge into one block.
    const bool same = !out.empty() && out.back().kind == kind && (!is_tool(kind) || out.back().call == p.call);
    if (!same) {
      if (!out.empty() && is_tool(out.back().kind)) {
        if (closed.size() <= out.back().call) closed.resize(out.back().call + 1, false);
        closed[out.back().call] = true;
      }
      // Opening call 0, then call 1, then adding arguments to call 0 ends here: call 0 was closed
      // when call 1 began. Text and reasoning have no such limit and simply start a new block.
      if (is_tool(kind) && p.call < closed.size() && closed[p.call])
        throw std::logic_error("fake model reply: a call's content block cannot be reopened");
      out.push_back(Block{kind, p.call, {}});
    }
    out.back().pieces.push_back(p.text);
    if (!p.signature.empty()) out.back().signature = p.signature;
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// ---- OpenAI ----

ordered openai_usage_json(const ReplyUsage& u) {
  // Cached and reasoning tokens are details of the input and output counts here, not additions to
  // them: input 10, output 5 and reasoning 3 give a total of 15. Compare gemini_usage_json, which
  // adds reasoning to the total.
  return ordered{{"prompt_tokens", u.input},
                 {"completion_tokens", u.output},
                 {"total_tokens", u.input + u.output},
                 {"prompt_tokens_details", {{"cached_tokens", u.cache_read}, {"audio_tokens", 0}}},
                 {"completion_tokens_details",
                  {{"reasoning_tokens", u.reasoning},
                   {"audio_tokens", 0},
                   {"accepted_prediction_tokens", 0},
                   {"rejected_prediction_tokens", 0}}}};
}

std::string openai_finish(const ModelReply& reply) {
  // A reason set with finish_with wins even if the reply has calls.
  return reply.finish.value_or(has_calls(reply) ? "tool_calls" : "stop");
}

// The blank line ends the event; without it an SSE client would keep waiting for more of it.
std::string data_event(const ordered& value) { return "data: " + value.dump() + "\n\n"; }

}  // namespace

// ---- ModelReply ----

ModelReply& ModelReply::text(std::string piece) {
  pieces.push_back({ReplyPiece::Kind::text, std::move(piece), 0, {}, {}});
  return *this;
}

ModelReply& ModelReply::reasoning(std::string piece) {
  pieces.push_back({ReplyPiece::Kind::reasoning, std::move(piece), 0, {}, {}});
  return *this;
}

// Opens a call and gives it the next number, counted from 0. On a fresh reply, tool_call("a", "f",
// "{") appends two pieces, the opening with call 0 and an arguments piece `{`; with empty first
// arguments it appends just the opening.
ModelReply& ModelReply::tool_call(std::string id, std::string name, std::string first_arguments) {
  // Counting openings instead of all pieces keeps the numbers dense, which call_arguments relies
  // on when it uses them as positions.
  const auto index = static_cast<std::size_t>(
      std::count_if(pieces.begin(), pieces.end(), [](const ReplyPiece& p) { return p.kind == ReplyPiece::Kind::tool_call; }));
  pieces.push_back({ReplyPiece::Kind::tool_call, {}, index, std::move(id), std::move(name)});
  if (!first_arguments.empty()) tool_arguments(index, std::move(first_arguments));
  return *this;
}

// Appends a fragment to a call that is already open. The lookup is made for its exception alone:
// an unknown call number fails here, at the builder call, and not later when the reply is written.
// Fragments of several calls may be interleaved, although the block formats cannot write every
// such order.
ModelReply& ModelReply::tool_arguments(std::size_t call, std::string piece) {
  (void)opening(*this, call);
  pieces.push_back({ReplyPiece::Kind::tool_arguments, std::move(piece), call, {}, {}});
  return *this;
}

// Attaches a signature to what was added last, so it must follow the piece it belongs to. Gemini
// output is where these signatures appear; the Anthropic functions send their own constant.
ModelReply& ModelReply::signed_with(std::string signature) {
  if (pieces.empty()) throw std::logic_error("fake model reply: nothing to sign");
  ReplyPiece* piece = &pieces.back();
  // After a fragment, the signature moves back to the opening of that call, because
  // gemini_stream_events skips fragments and reads the signature from the opening.
  if (piece->kind == ReplyPiece::Kind::tool_arguments) {
    for (auto& p : pieces)
      if (p.kind == ReplyPiece::Kind::tool_call && p.call == piece->call) piece = &p;
  }
  piece->signature = std::move(signature);
  return *this;
}

// The reason is sent unchanged, so it must be spelled as the chosen format does: `stop` for
// OpenAI, `end_turn` for Anthropic, `STOP` for Gemini.
ModelReply& ModelReply::finish_with(std::string reason) {
  finish = std::move(reason);
  return *this;
}

ModelReply& ModelReply::with_usage(ReplyUsage counts) {
  usage = counts;
  return *this;
}

std::string ModelReply::joined_text() const {
  std::string out;
  for (const auto& p : pieces)
    if (p.kind == ReplyPiece::Kind::text) out += p.text;
  return out;
}

std::string ModelReply::joined_reasoning() const {
  std::string out;
  for (const auto& p : pieces)
    if (p.kind == ReplyPiece::Kind::reasoning) out += p.text;
  return out;
}

// Returns one string per call, at the position of its number. Call 0, call 1, then fragments `{`
// and `}` for call 0 give {"{}", ""}: a call without arguments keeps its place as an empty string.
std::vector<std::string> ModelReply::call_arguments() const {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (p.kind == ReplyPiece::Kind::tool_call) out.emplace_back();
    // The opening must come before its fragments in the piece list; at() throws if it does not.
    if (p.kind == ReplyPiece::Kind::tool_arguments) out.at(p.call) += p.text;
  }
  return out;
}

// ---- OpenAI ----

std::vector<std::string> openai_stream_events(const ModelReply& reply, const OpenAiStreamOptions& options) {
  // Wraps a delta in the envelope that all chunks of one completion share. The finish reason is
  // null in every chunk but the one that closes the choice.
  auto chunk = [&](ordered delta, const ordered& finish_reason) {
    ordered c{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
              {"model", reply.model},  {"system_fingerprint", "fp_fake"}};
    c["choices"] = ordered::array(
        {ordered{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", finish_reason}}});
    // With usage requested, ordinary chunks carry a null `usage`, and the counts come in a chunk
    // of their own at the end.
    if (options.include_usage) c["usage"] = nullptr;
    return data_event(c);
  };
  std::vector<std::string> events;
  // The role is announced once, with empty content, before any piece; later deltas hold just what
  // they add.
  events.push_back(chunk(ordered{{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (const auto& p : reply.pieces) {
    switch (p.kind) {
      case ReplyPiece::Kind::text:
        events.push_back(chunk(ordered{{"content", p.text}}, nullptr));
        break;
      case ReplyPiece::Kind::reasoning:
        // The field name is an option because reasoning is not sent under one agreed name by
        // servers that speak this format.
        events.push_back(chunk(ordered{{options.reasoning_field, p.text}}, nullptr));
        break;
      case ReplyPiece::Kind::tool_call:
        // The opening carries id and name with empty arguments. The fragments that follow carry
        // the index alone, so a client has to join them by index, not by id.
        events.push_back(chunk(
            ordered{{"tool_calls", ordered::array({ordered{{"index", p.call},
                                                           {"id", p.id},
                                                           {"type", "function"},
                                                           {"function", {{"name", p.name}, {"arguments", ""}}}}})}},
            nullptr));
        break;
      case ReplyPiece::Kind::tool_arguments:
        events.push_back(chunk(
            ordered{{"tool_calls", ordered::array({ordered{{"index", p.call}, {"function", {{"arguments", p.text}}}}})}},
            nullptr));
        break;
    }
  }
  // An empty delta with the finish reason closes the choice. The order from here on matters:
  // finish reason, then usage, then `[DONE]`. One text piece with usage requested therefore gives
  // five events: role, text, finish, usage and `[DONE]`.
  events.push_back(chunk(ordered::object(), openai_finish(reply)));
  if (options.include_usage) {
    // The usage chunk has an empty `choices` array, so a client that reads choices[0] without
    // checking would fail on it.
    ordered last{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
                 {"model", reply.model},  {"system_fingerprint", "fp_fake"}, {"choices", ordered::array()},
                 {"usage", openai_usage_json(usage_of(reply))}};
    events.push_back(data_event(last));
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

// Writes the same reply as one body: pieces are joined, so the way the test split them no longer
// shows. Reasoning always goes under `reasoning_content` here, as there are no stream options to
// name another field.
json openai_completion(const ModelReply& reply) {
  ordered message{{"role", "assistant"}};
  const std::string text = reply.joined_text();
  // A reply without text, such as one with calls alone, has null content and not an empty string.
  message["content"] = text.empty() ? ordered(nullptr) : ordered(text);
  message["refusal"] = nullptr;
  if (const std::string reasoning = reply.joined_reasoning(); !reasoning.empty()) message["reasoning_content"] = reasoning;
  const std::vector<std::string> args = reply.call_arguments();
  if (!args.empty()) {
    ordered calls = ordered::array();
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Entry i of call_arguments belongs to call i, so the same number finds the id and name.
      const ReplyPiece& open = opening(reply, i);
      calls.push_back(ordered{{"id", open.id}, {"type", "function"}, {"function", {{"name", open.name}, {"arguments", args[i]}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  ordered out{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", kCreated}, {"model", reply.model}};
  out["choices"] = ordered::array(
      {ordered{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", openai_finish(reply)}}});
  out["usage"] = openai_usage_json(usage_of(reply));
  out["system_fingerprint"] = "fp_fake";
  // Going through text converts the ordered value to plain json, which the callers compare and
  // pass on; key order is not kept.
  return json::parse(out.dump());
}

json openai_embeddings_body(const json& vectors, std::string_view model) {
  json data = json::array();
  // `index` repeats the position in `vectors`, which is how a client pairs each embedding with its
  // input.
  for (std::size_t i = 0; i < vectors.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  return {{"object", "list"}, {"data", std::move(data)}, {"model", model}};
}

// `param` and `code` are JSON values and not strings so that a caller can send null for them.
json openai_error_body(std::string_view message, std::string_view type, const json& param, const json& code) {
  return json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

// ---- Anthropic ----

namespace {

std::string anthropic_finish(const ModelReply& reply) {
  return reply.finish.value_or(has_calls(reply) ? "tool_use" : "end_turn");
}

// The output count is a separate argument because the opening event of a stream cannot know the
// final number yet.
ordered anthropic_usage_json(const ReplyUsage& u, std::uint64_t output) {
  return ordered{{"input_tokens", u.input},
                 {"cache_creation_input_tokens", u.cache_creation},
                 {"cache_read_input_tokens", u.cache_read},
                 {"output_tokens", output}};
}

// The SSE event name is taken from the `type` field, so the two cannot differ; at() throws if a
// value has no type.
std::string named_event(const ordered& value) {
  return "event: " + value.at("type").get<std::string>() + "\ndata: " + value.dump() + "\n\n";
}

// Sent with every thinking block, whatever signed_with stored on the pieces.
constexpr const char* kSignature = "fake-signature";

}  // namespace

// Writes message_start and a ping, then start, deltas and stop for each block, and last
// message_delta and message_stop. Fragments of different calls must not be interleaved after a
// later block has begun, or blocks_of throws.
std::vector<std::string> anthropic_stream_events(const ModelReply& reply) {
  const ReplyUsage usage = usage_of(reply);
  std::vector<std::string> events;
  // The opening message has empty content, no stop reason and an output count of 1; the real
  // output count follows in message_delta.
  ordered message{{"id", "msg_fake"},       {"type", "message"},        {"role", "assistant"},
                  {"model", reply.model},   {"content", ordered::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", anthropic_usage_json(usage, 1)}};
  events.push_back(named_event(ordered{{"type", "message_start"}, {"message", std::move(message)}}));
  events.push_back(named_event(ordered{{"type", "ping"}}));
  // Numbers blocks of all kinds together: reasoning, text and a first call get 0, 1 and 2,
  // although that call's own number is 0.
  std::size_t index = 0;
  for (const Block& block : blocks_of(reply)) {
    ordered start;
    std::string delta_type, delta_key;
    switch (block.kind) {
      case ReplyPiece::Kind::reasoning:
        start = ordered{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
        delta_type = "thinking_delta";
        delta_key = "thinking";
        break;
      case ReplyPiece::Kind::text:
        start = ordered{{"type", "text"}, {"text", ""}};
        delta_type = "text_delta";
        delta_key = "text";
        break;
      // Stands for tool calls: blocks_of has already folded fragments into the tool_call kind.
      default: {
        const ReplyPiece& open = opening(reply, block.call);
        // `input` starts as an empty object, and the arguments arrive afterwards as pieces of JSON
        // text. They are not parsed here, so a test can stream arguments that are cut short or
        // malformed.
        start = ordered{{"type", "tool_use"}, {"id", open.id}, {"name", open.name}, {"input", ordered::object()}};
        delta_type = "input_json_delta";
        delta_key = "partial_json";
      }
    }
    events.push_back(named_event(ordered{{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
    for (const auto& piece : block.pieces) {
      // The opening of a tool call holds no text; the API still starts with an empty fragment.
      if (piece.empty() && block.kind != ReplyPiece::Kind::tool_call) continue;
      events.push_back(named_event(ordered{
          {"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", delta_type}, {delta_key, piece}}}}));
    }
    // The block starts with an empty signature; the real one comes as the last delta, after all of
    // the thinking text and before the stop.
    if (block.kind == ReplyPiece::Kind::reasoning)
      events.push_back(named_event(ordered{{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "signature_delta"}, {"signature", kSignature}}}}));
    events.push_back(named_event(ordered{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // The stop reason and the final output count come together here, once all blocks are closed.
  events.push_back(named_event(ordered{{"type", "message_delta"},
                                       {"delta", {{"stop_reason", anthropic_finish(reply)}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", usage.output}}}}));
  events.push_back(named_event(ordered{{"type", "message_stop"}}));
  return events;
}

// Writes the same blocks as anthropic_stream_events in one body. Unlike the stream it has to parse
// a call's arguments, so fragments that do not join into valid JSON throw.
json anthropic_message(const ModelReply& reply) {
  ordered content = ordered::array();
  for (const Block& block : blocks_of(reply)) {
    const std::string text = joined(block.pieces);
    switch (block.kind) {
      case ReplyPiece::Kind::reasoning:
        content.push_back(ordered{{"type", "thinking"}, {"thinking", text}, {"signature", kSignature}});
        break;
      case ReplyPiece::Kind::text:
        content.push_back(ordered{{"type", "text"}, {"text", text}});
        break;
      default: {
        const ReplyPiece& open = opening(reply, block.call);
        // parsed_arguments yields plain json, and the trip through text turns it into the ordered
        // type used around it.
        content.push_back(ordered{{"type", "tool_use"}, {"id", open.id}, {"name", open.name},
                                  {"input", ordered::parse(parsed_arguments(text).dump())}});
      }
    }
  }
  const ReplyUsage usage = usage_of(reply);
  ordered out{{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", reply.model},
              {"content", std::move(content)},
              {"stop_reason", anthropic_finish(reply)},
              {"stop_sequence", nullptr},
              {"usage", anthropic_usage_json(usage, usage.output)}};
  return json::parse(out.dump());
}

json anthropic_error_body(std::string_view type, std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Holds the same object as anthropic_error_body, framed as an event so that a test can place it in
// a stream that has already begun.
std::string anthropic_error_event(std::string_view type, std::string_view message) {
  return named_event(ordered{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// The data comes whole in the start event, so there is no delta between start and stop. The caller
// picks `index` and has to fit it to the numbers of the blocks around it.
std::vector<std::string> anthropic_redacted_thinking_events(std::size_t index, std::string_view data) {
  return {named_event(ordered{{"type", "content_block_start"},
                              {"index", index},
                              {"content_block", {{"type", "redacted_thinking"}, {"data", data}}}}),
          named_event(ordered{{"type", "content_block_stop"}, {"index", index}})};
}

// The wait is given in the retry-after header alone; the message does not mention it. Header
// values are strings, hence the conversion.
StreamScript anthropic_rate_limit_script(int retry_after_seconds) {
  const std::string seconds = std::to_string(retry_after_seconds);
  return json_script(429,
                     anthropic_error_body("rate_limit_error",
                                          "This request would exceed the rate limit for your organization of 50,000 "
                                          "input tokens per minute."),
                     {{"retry-after", seconds},
                      {"anthropic-ratelimit-requests-limit", "50"},
                      {"anthropic-ratelimit-requests-remaining", "0"},
                      {"anthropic-ratelimit-input-tokens-limit", "50000"},
                      {"anthropic-ratelimit-input-tokens-remaining", "0"},
                      {"request-id", "req_fake"}});
}

// ---- Gemini ----

namespace {

// Thoughts are counted apart from the candidates' tokens and added to the total: input 10, output
// 5 and reasoning 3 give 18. The cached and thought counts are left out when zero, so a client
// must cope with their absence.
ordered gemini_usage_json(const ReplyUsage& u) {
  ordered out{{"promptTokenCount", u.input},
              {"candidatesTokenCount", u.output},
              {"totalTokenCount", u.input + u.output + u.reasoning}};
  if (u.cache_read > 0) out["cachedContentTokenCount"] = u.cache_read;
  if (u.reasoning > 0) out["thoughtsTokenCount"] = u.reasoning;
  return out;
}

// Builds one part for both the stream and the whole response. For a call, `text` holds its
// complete arguments, not a fragment, because they are parsed into an object here.
ordered gemini_part(const ModelReply& reply, ReplyPiece::Kind kind, std::size_t call, const std::string& text,
                    const std::string& signature) {
  ordered part;
  switch (kind) {
    case ReplyPiece::Kind::text:
      part = ordered{{"text", text}};
      break;
    case ReplyPiece::Kind::reasoning:
      part = ordered{{"text", text}, {"thought", true}};
      break;
    default: {
      const ReplyPiece& open = opening(reply, call);
      part = ordered{{"functionCall", {{"name", open.name}, {"args", ordered::parse(parsed_arguments(text).dump())}}}};
    }
  }
  // The signature sits beside the part's content, on text and thoughts as well as on calls.
  if (!signature.empty()) part["thoughtSignature"] = signature;
  return part;
}

// Without `finish` the chunk has no finishReason key at all, which marks it as one that others
// follow.
ordered gemini_chunk(const ModelReply& reply, ordered parts, const std::optional<std::string>& finish,
                     const ordered& usage) {
  ordered candidate{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}};
  if (finish) candidate["finishReason"] = *finish;
  candidate["index"] = 0;
  return ordered{{"candidates", ordered::array({std::move(candidate)})},
                 {"usageMetadata", usage},
                 {"modelVersion", reply.model},
                 {"responseId", "fake-response"}};
}

}  // namespace

// Sends one part per chunk. A call appears where it was opened, already holding all its arguments,
// including fragments added after later pieces; so interleaved calls that blocks_of rejects can
// still be streamed in this format.
std::vector<std::string> gemini_stream_events(const ModelReply& reply) {
  const ReplyUsage usage = usage_of(reply);
  const std::vector<std::string> args = reply.call_arguments();
  // Gemini sends text and thoughts in pieces but every function call whole.
  std::vector<ordered> parts;
  for (const auto& p : reply.pieces) {
    if (p.kind == ReplyPiece::Kind::tool_arguments) continue;
    parts.push_back(gemini_part(reply, p.kind, p.call, p.kind == ReplyPiece::Kind::tool_call ? args.at(p.call) : p.text,
                                p.signature));
  }
  // An empty reply still needs one chunk, since the finish reason and final usage travel with the
  // last part.
  if (parts.empty()) parts.push_back(ordered{{"text", ""}});
  // Chunks before the last report the prompt alone, with a total equal to it.
  const ordered running{{"promptTokenCount", usage.input}, {"totalTokenCount", usage.input}};
  std::vector<std::string> events;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    ordered chunk = gemini_chunk(reply, ordered::array({parts[i]}),
                                 last ? std::optional<std::string>(reply.finish.value_or("STOP")) : std::nullopt,
                                 last ? gemini_usage_json(usage) : running);
    // These events end in CRLF pairs, while the other two formats use plain newlines, so a
    // client's parser has to accept both.
    events.push_back("data: " + chunk.dump() + "\r\n\r\n");
  }
  return events;
}

// Joins neighbouring pieces of a kind into one part, which keeps the last signature among them.
// Calls go through blocks_of, so the order limits described there apply.
json gemini_response(const ModelReply& reply) {
  ordered parts = ordered::array();
  for (const Block& block : blocks_of(reply)) {
    parts.push_back(gemini_part(reply, block.kind, block.call, joined(block.pieces), block.signature));
  }
  return json::parse(gemini_chunk(reply, std::move(parts), reply.finish.value_or("STOP"), gemini_usage_json(usage_of(reply))).dump());
}

json gemini_error_body(int code, std::string_view message, std::string_view status, const json& details) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", status}, {"details", details}}}};
}

// Gemini's wait is given in the body and not in a header: 7 seconds become a RetryInfo detail with
// retryDelay `7s`.
StreamScript gemini_rate_limit_script(int retry_delay_seconds) {
  const json details = json::array({json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                         {"retryDelay", std::to_string(retry_delay_seconds) + "s"}}});
  return json_script(429, gemini_error_body(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED",
                                            details));
}

// A blocked prompt yields no candidates, so the frame has no such key, and the total equals the
// prompt count.
std::string gemini_prompt_feedback_event(std::string_view block_reason, std::uint64_t prompt_tokens) {
  const ordered frame{{"promptFeedback", {{"blockReason", block_reason}}},
                      {"usageMetadata", {{"promptTokenCount", prompt_tokens}, {"totalTokenCount", prompt_tokens}}},
                      {"modelVersion", "fake-model"}};
  return "data: " + frame.dump() + "\r\n\r\n";
}

// ---- scripts ----

std::string reason_phrase(int status) { return standard_reason(status); }

// Builds a matcher for routes. Each given field must be present with an equal value, and other
// top-level fields are ignored: {"stream": true} accepts {"model": "m", "stream": true} but not
// {"stream": false}. Nested objects are compared whole, so they must match exactly.
std::function<bool(const StreamPeerRecord&)> json_body_includes(json fields) {
  return [fields = std::move(fields)](const StreamPeerRecord& rec) {
    const json body = json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
    // A body that does not parse gives a discarded value, which is no object, so the matcher
    // declines instead of throwing.
    if (!body.is_object()) return false;
    for (const auto& [key, value] : fields.items()) {
      auto it = body.find(key);
      if (it == body.end() || *it != value) return false;
    }
    return true;
  };
}

// Makes one step per event, all with the same gap, the first included.
StreamScript sse_script(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  StreamScript script;
  for (const auto& e : events) script.steps.push_back({gap, e});
  return script;
}

// Each string becomes one write without a delay, so the caller alone decides where the stream is
// split; see split_writes.
StreamScript script_from_writes(std::vector<std::string> writes) {
  StreamScript script;
  for (auto& w : writes) script.steps.push_back({std::chrono::milliseconds{0}, std::move(w)});
  return script;
}

// Cuts the joined stream at byte offsets, to test a client whose reads end in the middle of an
// event. For `abcdef` the cuts {2, 2, 9} give `ab` and `cdef`: the second cut adds nothing and 9
// is clamped to 6.
std::vector<std::string> split_writes(const std::vector<std::string>& events, const std::vector<std::size_t>& cuts) {
  const std::string all = joined(events);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Clamping from below as well turns a cut that goes backwards into an empty one, which is then
    // skipped. The writes always join to the original bytes.
    cut = std::clamp(cut, from, all.size());
    if (cut > from) out.push_back(all.substr(from, cut - from));
    from = cut;
  }
  // Whatever follows the last cut is one final write; with no cuts, that is the whole stream.
  if (from < all.size()) out.push_back(all.substr(from));
  return out;
}

StreamScript json_script(int status, const json& body, std::vector<std::pair<std::string, std::string>> headers) {
  StreamScript script;
  script.status = status;
  script.reason = reason_phrase(status);
  script.headers = std::move(headers);
  // Added after the caller's headers, so callers should not pass a Content-Type of their own.
  script.headers.emplace_back("Content-Type", "application/json");
  script.steps.push_back({std::chrono::milliseconds{0}, body.dump()});
  return script;
}

// The token limit is used up while requests remain, and the wait appears three times: for 20
// seconds, in the message as `20s`, in retry-after as `20` and in the token reset header as `20s`.
StreamScript openai_rate_limit_script(int retry_after_seconds) {
  const std::string seconds = std::to_string(retry_after_seconds);
  return json_script(429,
                     openai_error_body("Rate limit reached for fake-model in organization org-fake on tokens per min "
                                       "(TPM): Limit 30000, Used 30000, Requested 800. Please try again in " +
                                           seconds + "s.",
                                       "tokens", nullptr, "rate_limit_exceeded"),
                     {{"retry-after", seconds},
                      {"x-ratelimit-limit-requests", "500"},
                      {"x-ratelimit-remaining-requests", "499"},
                      {"x-ratelimit-reset-requests", "120ms"},
                      {"x-ratelimit-limit-tokens", "30000"},
                      {"x-ratelimit-remaining-tokens", "0"},
                      {"x-ratelimit-reset-tokens", seconds + "s"}});
}

// ---- what the public APIs refuse ----

std::optional<StreamScript> openai_refusal(const json& body, const OpenAiServerRules& rules) {
  // Checks run in a fixed order and the first objection is returned. A body with both an empty
  // `tools` array and a `tool_choice` is therefore refused for its tools.
  const auto tools = body.find("tools");
  const bool has_tools = tools != body.end() && tools->is_array() && !tools->empty();
  if (tools != body.end() && tools->is_array() && tools->empty())
    return json_script(400, openai_error_body("Invalid 'tools': empty array. Expected an array with minimum length 1, "
                                              "but got an empty array instead.",
                                              "invalid_request_error", "tools", "empty_array"));
  // Reached with `tools` absent or not an array, as an empty array has been refused above.
  if (body.contains("tool_choice") && !has_tools)
    return json_script(400, openai_error_body("Invalid value for 'tool_choice': 'tool_choice' is only allowed when "
                                              "'tools' are specified.",
                                              "invalid_request_error", "tool_choice"));
  // Depends on the rules passed in, so one test can model a server that accepts max_tokens and
  // another one that does not.
  if (rules.refuses_max_tokens && body.contains("max_tokens"))
    return json_script(400, openai_error_body("Unsupported parameter: 'max_tokens' is not supported with this model. "
                                              "Use 'max_completion_tokens' instead.",
                                              "invalid_request_error", "max_tokens", "unsupported_parameter"));
  return std::nullopt;
}

namespace {

bool blank(const std::string& text) {
  // True for an empty string too, which is why the caller tests for that first. The unsigned char
  // parameter matters: isspace is undefined for negative values, which bytes of UTF-8 text can be.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

StreamScript anthropic_invalid_request(const std::string& message) {
  json error = anthropic_error_body("invalid_request_error", message);
  // The request id stands beside `error` at the top level, not inside it.
  error["request_id"] = "req_fake";
  return json_script(400, error);
}

}  // namespace

// Looks through the messages in order and returns the first objection. A message without `content`
// makes at() throw, so a test that sends one fails with an exception, not with a 400.
std::optional<StreamScript> anthropic_refusal(const json& body) {
  const json messages = body.value("messages", json::array());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& content = messages[i].at("content");
    // The exception needs both conditions: an assistant message with an empty content array passes
    // as the last of the list, but not earlier.
    const bool last_assistant = i + 1 == messages.size() && messages[i].value("role", "") == "assistant";
    if (content.empty() && !last_assistant)
      return anthropic_invalid_request("messages." + std::to_string(i) +
                                       ": all messages must have non-empty content except for the optional final "
                                       "assistant message");
    // Content given as a plain string has no blocks to look at, so the loop gets an empty array.
    for (const json& block : content.is_array() ? content : json::array()) {
      if (block.value("type", "") != "text") continue;
      const std::string text = block.value("text", "");
      if (text.empty()) return anthropic_invalid_request("messages: text content blocks must be non-empty");
      if (blank(text)) return anthropic_invalid_request("messages: text content blocks must contain non-whitespace text");
    }
  }
  return std::nullopt;
}

namespace {

// The keys of Gemini's Schema object.
const std::vector<std::string> kGeminiSchemaKeys = {
    "type",    "format",    "title",     "description", "nullable",  "enum",     "maxItems",
    "minItems", "properties", "required", "minProperties", "maxProperties", "minLength", "maxLength",
    "pattern", "example",   "anyOf",     "propertyOrdering", "default", "items",  "minimum", "maximum"};
// Kept in lower case because listed() lowers the value before it searches, so `STRING` and
// `string` are both accepted.
const std::vector<std::string> kGeminiTypes = {"string", "number", "integer", "boolean", "array", "object", "null"};

// Takes the value by copy, as it is lowered in place.
bool listed(const std::vector<std::string>& list, std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The API's own words for each field it cannot read, with the field path it names.
void gemini_schema_violations(const json& schema, const std::string& path,
                              std::vector<std::pair<std::string, std::string>>& out) {
  // Collects violations in `out` instead of stopping at the first. A schema that is not an object
  // adds none, which also ends the recursion.
  if (!schema.is_object()) return;
  for (const auto& [key, value] : schema.items()) {
    // `additionalProperties` is not among the keys, for example, so it is reported with the path
    // of the schema that holds it.
    if (std::find(kGeminiSchemaKeys.begin(), kGeminiSchemaKeys.end(), key) == kGeminiSchemaKeys.end()) {
      out.emplace_back(path, "Invalid JSON payload received. Unknown name \"" + key + "\" at '" + path +
                                 "': Cannot find field.");
    }
  }
  // The type has to be one string. A list such as ["string", "null"] is reported under
  // `<path>.type`, with the list itself quoted in the message.
  if (const auto type = schema.find("type"); type != schema.end() && !(type->is_string() && listed(kGeminiTypes, *type)))
    out.emplace_back(path + ".type", "Invalid value at '" + path +
                                         ".type' (type.googleapis.com/google.ai.generativelanguage.v1beta.Type), " +
                                         type->dump());
  // Each value that is not a string gets its own entry: [1, "a"] is reported at `enum[0]` alone.
  if (const auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
    for (std::size_t i = 0; i < values->size(); ++i)
      if (!(*values)[i].is_string())
        out.emplace_back(path + ".enum[" + std::to_string(i) + "]", "Invalid value at '" + path + ".enum[" +
                                                                        std::to_string(i) + "]' (TYPE_STRING), " +
                                                                        (*values)[i].dump());
  }
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    // The path names properties by number, not by name. Plain json iterates its keys in sorted
    // order, so for `b` and `a` the index 0 means `a`, whatever order the client wrote them in.
    std::size_t index = 0;
    for (const auto& [name, property] : properties->items())
      gemini_schema_violations(property, path + ".properties[" + std::to_string(index++) + "].value", out);
  }
  if (const auto items = schema.find("items"); items != schema.end()) gemini_schema_violations(*items, path + ".items", out);
  // The key is spelled `anyOf` in the request but `any_of` in the reported path.
  if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array())
    for (std::size_t i = 0; i < any->size(); ++i)
      gemini_schema_violations((*any)[i], path + ".any_of[" + std::to_string(i) + "]", out);
}

StreamScript gemini_invalid_argument(const std::string& message, const json& details) {
  json error{{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}};
  // An empty details array is left out entirely; the refusal for a missing signature uses that.
  if (!details.empty()) error["details"] = details;
  return json_script(400, json{{"error", std::move(error)}});
}

// The presence of the key counts, even with empty text. A user content holding just function
// responses has none, and so does not begin a new turn.
bool has_text_part(const json& content) {
  for (const json& part : content.value("parts", json::array()))
    if (part.contains("text")) return true;
  return false;
}

}  // namespace

// Checks the tool schemas first and the thought signatures second, so a request with both problems
// is refused for its schemas.
std::optional<StreamScript> gemini_refusal(const json& body) {
  std::vector<std::pair<std::string, std::string>> violations;
  const json tools = body.value("tools", json::array());
  for (std::size_t t = 0; t < tools.size(); ++t) {
    const json declarations = tools[t].value("functionDeclarations", json::array());
    for (std::size_t d = 0; d < declarations.size(); ++d) {
      if (const auto parameters = declarations[d].find("parameters"); parameters != declarations[d].end())
        gemini_schema_violations(*parameters,
                                 "tools[" + std::to_string(t) + "].function_declarations[" + std::to_string(d) +
                                     "].parameters",
                                 violations);
    }
  }
  // All violations go into a single reply, joined by newlines in the message and listed one by one
  // in the details.
  if (!violations.empty()) {
    std::string message;
    json field_violations = json::array();
    for (const auto& [field, description] : violations) {
      message += (message.empty() ? "" : "\n") + description;
      field_violations.push_back(json{{"field", field}, {"description", description}});
    }
    return gemini_invalid_argument(message, json::array({json{{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                                                              {"fieldViolations", field_violations}}}));
  }

  // Signatures are checked in the current turn: from the last user content with text on.
  const json contents = body.value("contents", json::array());
  // Index of the first content after the last user text. For user text, signed call, function
  // response, unsigned call it becomes 1, both model contents are checked, and the last is refused
  // with position 4. Without any user text it stays 0 and everything is checked.
  std::size_t turn_start = 0;
  for (std::size_t i = 0; i < contents.size(); ++i)
    if (contents[i].value("role", "") == "user" && has_text_part(contents[i])) turn_start = i + 1;
  for (std::size_t i = turn_start; i < contents.size(); ++i) {
    if (contents[i].value("role", "") != "model") continue;
    for (const json& part : contents[i].value("parts", json::array())) {
      // Text or thoughts before the call are passed over; the first call found decides for the
      // whole content.
      if (!part.contains("functionCall")) continue;
      if (part.contains("thoughtSignature")) break;  // only a step's first call is signed
      return gemini_invalid_argument(
          "Function call is missing a thought_signature in functionCall parts. This is required for tools to work "
          "correctly, and missing thought_signature may lead to degraded model performance. Additional data, "
          "function call `default_api:" +
              part["functionCall"].value("name", "") + "` , position " + std::to_string(i + 1) +
              ". Please refer to https://ai.google.dev/gemini-api/docs/thought-signatures for more details.",
          json::array());
    }
  }
  return std::nullopt;
}

// ---- the server ----

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  // Returns the first header that matches, ignoring case as HTTP does. The sizes are compared
  // first because std::equal is given no end for `name` and would read past a shorter one.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

// Throws if the body is not JSON. The type is spelled out because inside this member `json` names
// the function itself.
json ModelRequest::json() const { return nlohmann::json::parse(body); }

// JSON-RPC pairs a reply with its request by id, so the caller passes on the id it received, of
// whatever JSON type.
StreamScript mcp_result_reply(const json& id, const json& result,
                              std::vector<std::pair<std::string, std::string>> headers) {
  return json_script(200, json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}, std::move(headers));
}

std::string mcp_sse_event(const json& message, std::string_view event) {
  std::string out;
  // An empty name leaves the `event:` line out, and by the SSE standard the client then sees an
  // event of type `message`.
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  out += "data: " + message.dump() + "\n\n";
  return out;
}

// Takes raw writes and not events, so a test can also split a message across writes.
StreamScript mcp_sse_reply(std::vector<std::string> writes, std::vector<std::pair<std::string, std::string>> headers) {
  StreamScript script = script_from_writes(std::move(writes));
  headers.emplace_back("Content-Type", "text/event-stream");
  script.headers = std::move(headers);
  return script;
}

ModelRequest model_request(const StreamPeerRecord& rec) {
  ModelRequest r;
  r.method = rec.method;
  // Splits at the first `?` and drops it: `/v1/x?alt=sse` gives path `/v1/x` and query `alt=sse`.
  // Without one, npos makes substr return the whole target as the path.
  const std::size_t q = rec.target.find('?');
  r.path = rec.target.substr(0, q);
  if (q != std::string::npos) r.query = rec.target.substr(q + 1);
  r.headers = rec.headers;
  r.body = rec.body;
  r.client_closed_at = rec.client_closed_at;
  r.unscripted = rec.unscripted;
  return r;
}

FakeModelServer::FakeModelServer(std::vector<ScriptRoute> routes) : peer_(std::move(routes)), routed_(true) {}

// Wraps the test's handler so that it sees a ModelRequest and not the peer's own record. Like the
// routes constructor it sets routed_, which turns unanswered requests into test failures on
// destruction.
FakeModelServer::FakeModelServer(ModelHandler handler)
    : peer_(StreamHandler([handler = std::move(handler)](const StreamPeerRecord& rec) { return handler(model_request(rec)); })),
      routed_(true) {}

FakeModelServer::~FakeModelServer() {
  // Stopping comes first, before the list of unanswered requests is read.
  peer_.stop();
  if (!routed_) return;
  // ADD_FAILURE records a failure and carries on, so each unanswered request is reported; the
  // fatal gtest macros return from the function and do not fit in a destructor.
  for (const auto& r : peer_.unscripted_requests())
    ADD_FAILURE() << "fake model server: no script answered " << r.method << " " << r.target << " (body: " << r.body
                  << ")";
}

std::string FakeModelServer::url(std::string_view path) const { return peer_.url(path); }

// Converts the records on each call, so the result is a copy that later requests do not change.
std::vector<ModelRequest> FakeModelServer::requests() const {
  std::vector<ModelRequest> out;
  for (const auto& rec : peer_.requests()) out.push_back(model_request(rec));
  return out;
}

std::vector<ModelRequest> FakeModelServer::unscripted_requests() const {
  std::vector<ModelRequest> out;
  for (const auto& rec : peer_.unscripted_requests()) out.push_back(model_request(rec));
  return out;
}

}  // namespace halvet::testing
