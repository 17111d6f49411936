#include "support/fake_model_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <gtest/gtest.h>


namespace halvet::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::int64_t kCreated = 1700000000;

bool is_tool(ReplyPiece::Kind kind) {
  return kind == ReplyPiece::Kind::tool_call || kind == ReplyPiece::Kind::tool_arguments;
}

bool has_calls(const ModelReply& reply) {
  return std::any_of(reply.pieces.begin(), reply.pieces.end(),
                     [](const ReplyPiece& p) { return p.kind == ReplyPiece::Kind::tool_call; });
}

ReplyUsage usage_of(const ModelReply& reply) { return reply.usage.value_or(ReplyUsage{}); }

// The opening piece of call `index`.
const ReplyPiece& opening(const ModelReply& reply, std::size_t index) {
  for (const auto& p : reply.pieces)
    if (p.kind == ReplyPiece::Kind::tool_call && p.call == index) return p;
  throw std::logic_error("fake model reply: arguments for a call that was never opened");
}

// A call's whole arguments as a JSON value, for formats that send them whole.
json parsed_arguments(const std::string& text) {
  if (text.empty()) return json::object();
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
};

std::vector<Block> blocks_of(const ModelReply& reply) {
  std::vector<Block> out;
  std::vector<bool> closed;
  for (const auto& p : reply.pieces) {
    const ReplyPiece::Kind kind = is_tool(p.kind) ? ReplyPiece::Kind::tool_call : p.kind;
    const bool same = !out.empty() && out.back().kind == kind && (!is_tool(kind) || out.back().call == p.call);
    if (!same) {
      if (!out.empty() && is_tool(out.back().kind)) {
        if (closed.size() <= out.back().call) closed.resize(out.back().call + 1, false);
        closed[out.back().call] = true;
      }
      if (is_tool(kind) && p.call < closed.size() && closed[p.call])
        throw std::logic_error("fake model reply: a call's content block cannot be reopened");
      out.push_back(Block{kind, p.call, {}});
    }
    out.back().pieces.push_back(p.text);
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
  return reply.finish.value_or(has_calls(reply) ? "tool_calls" : "stop");
}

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

ModelReply& ModelReply::tool_call(std::string id, std::string name, std::string first_arguments) {
  const auto index = static_cast<std::size_t>(
      std::count_if(pieces.begin(), pieces.end(), [](const ReplyPiece& p) { return p.kind == ReplyPiece::Kind::tool_call; }));
  pieces.push_back({ReplyPiece::Kind::tool_call, {}, index, std::move(id), std::move(name)});
  if (!first_arguments.empty()) tool_arguments(index, std::move(first_arguments));
  return *this;
}

ModelReply& ModelReply::tool_arguments(std::size_t call, std::string piece) {
  (void)opening(*this, call);
  pieces.push_back({ReplyPiece::Kind::tool_arguments, std::move(piece), call, {}, {}});
  return *this;
}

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

std::vector<std::string> ModelReply::call_arguments() const {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (p.kind == ReplyPiece::Kind::tool_call) out.emplace_back();
    if (p.kind == ReplyPiece::Kind::tool_arguments) out.at(p.call) += p.text;
  }
  return out;
}

// ---- OpenAI ----

std::vector<std::string> openai_stream_events(const ModelReply& reply, const OpenAiStreamOptions& options) {
  auto chunk = [&](ordered delta, const ordered& finish_reason) {
    ordered c{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
              {"model", reply.model},  {"system_fingerprint", "fp_fake"}};
    c["choices"] = ordered::array(
        {ordered{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", finish_reason}}});
    if (options.include_usage) c["usage"] = nullptr;
    return data_event(c);
  };
  std::vector<std::string> events;
  events.push_back(chunk(ordered{{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (const auto& p : reply.pieces) {
    switch (p.kind) {
      case ReplyPiece::Kind::text:
        events.push_back(chunk(ordered{{"content", p.text}}, nullptr));
        break;
      case ReplyPiece::Kind::reasoning:
        events.push_back(chunk(ordered{{options.reasoning_field, p.text}}, nullptr));
        break;
      case ReplyPiece::Kind::tool_call:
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
  events.push_back(chunk(ordered::object(), openai_finish(reply)));
  if (options.include_usage) {
    ordered last{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
                 {"model", reply.model},  {"system_fingerprint", "fp_fake"}, {"choices", ordered::array()},
                 {"usage", openai_usage_json(usage_of(reply))}};
    events.push_back(data_event(last));
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

json openai_completion(const ModelReply& reply) {
  ordered message{{"role", "assistant"}};
  const std::string text = reply.joined_text();
  message["content"] = text.empty() ? ordered(nullptr) : ordered(text);
  message["refusal"] = nullptr;
  if (const std::string reasoning = reply.joined_reasoning(); !reasoning.empty()) message["reasoning_content"] = reasoning;
  const std::vector<std::string> args = reply.call_arguments();
  if (!args.empty()) {
    ordered calls = ordered::array();
    for (std::size_t i = 0; i < args.size(); ++i) {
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
  return json::parse(out.dump());
}

json openai_error_body(std::string_view message, std::string_view type, const json& param, const json& code) {
  return json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

// ---- Anthropic ----

namespace {

std::string anthropic_finish(const ModelReply& reply) {
  return reply.finish.value_or(has_calls(reply) ? "tool_use" : "end_turn");
}

ordered anthropic_usage_json(const ReplyUsage& u, std::uint64_t output) {
  return ordered{{"input_tokens", u.input},
                 {"cache_creation_input_tokens", u.cache_creation},
                 {"cache_read_input_tokens", u.cache_read},
                 {"output_tokens", output}};
}

std::string named_event(const ordered& value) {
  return "event: " + value.at("type").get<std::string>() + "\ndata: " + value.dump() + "\n\n";
}

constexpr const char* kSignature = "fake-signature";

}  // namespace

std::vector<std::string> anthropic_stream_events(const ModelReply& reply) {
  const ReplyUsage usage = usage_of(reply);
  std::vector<std::string> events;
  ordered message{{"id", "msg_fake"},       {"type", "message"},        {"role", "assistant"},
                  {"model", reply.model},   {"content", ordered::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", anthropic_usage_json(usage, 1)}};
  events.push_back(named_event(ordered{{"type", "message_start"}, {"message", std::move(message)}}));
  events.push_back(named_event(ordered{{"type", "ping"}}));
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
      default: {
        const ReplyPiece& open = opening(reply, block.call);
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
    if (block.kind == ReplyPiece::Kind::reasoning)
      events.push_back(named_event(ordered{{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "signature_delta"}, {"signature", kSignature}}}}));
    events.push_back(named_event(ordered{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  events.push_back(named_event(ordered{{"type", "message_delta"},
                                       {"delta", {{"stop_reason", anthropic_finish(reply)}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", usage.output}}}}));
  events.push_back(named_event(ordered{{"type", "message_stop"}}));
  return events;
}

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

std::string anthropic_error_event(std::string_view type, std::string_view message) {
  return named_event(ordered{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::vector<std::string> anthropic_redacted_thinking_events(std::size_t index, std::string_view data) {
  return {named_event(ordered{{"type", "content_block_start"},
                              {"index", index},
                              {"content_block", {{"type", "redacted_thinking"}, {"data", data}}}}),
          named_event(ordered{{"type", "content_block_stop"}, {"index", index}})};
}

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

ordered gemini_usage_json(const ReplyUsage& u) {
  ordered out{{"promptTokenCount", u.input},
              {"candidatesTokenCount", u.output},
              {"totalTokenCount", u.input + u.output + u.reasoning}};
  if (u.cache_read > 0) out["cachedContentTokenCount"] = u.cache_read;
  if (u.reasoning > 0) out["thoughtsTokenCount"] = u.reasoning;
  return out;
}

ordered gemini_part(const ModelReply& reply, ReplyPiece::Kind kind, std::size_t call, const std::string& text) {
  switch (kind) {
    case ReplyPiece::Kind::text:
      return ordered{{"text", text}};
    case ReplyPiece::Kind::reasoning:
      return ordered{{"text", text}, {"thought", true}};
    default: {
      const ReplyPiece& open = opening(reply, call);
      return ordered{{"functionCall", {{"name", open.name}, {"args", ordered::parse(parsed_arguments(text).dump())}}}};
    }
  }
}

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

std::vector<std::string> gemini_stream_events(const ModelReply& reply) {
  const ReplyUsage usage = usage_of(reply);
  const std::vector<std::string> args = reply.call_arguments();
  // Gemini sends text and thoughts in pieces but every function call whole.
  std::vector<ordered> parts;
  for (const auto& p : reply.pieces) {
    if (p.kind == ReplyPiece::Kind::tool_arguments) continue;
    parts.push_back(gemini_part(reply, p.kind, p.call, p.kind == ReplyPiece::Kind::tool_call ? args.at(p.call) : p.text));
  }
  if (parts.empty()) parts.push_back(ordered{{"text", ""}});
  const ordered running{{"promptTokenCount", usage.input}, {"totalTokenCount", usage.input}};
  std::vector<std::string> events;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    ordered chunk = gemini_chunk(reply, ordered::array({parts[i]}),
                                 last ? std::optional<std::string>(reply.finish.value_or("STOP")) : std::nullopt,
                                 last ? gemini_usage_json(usage) : running);
    events.push_back("data: " + chunk.dump() + "\r\n\r\n");
  }
  return events;
}

json gemini_response(const ModelReply& reply) {
  ordered parts = ordered::array();
  for (const Block& block : blocks_of(reply)) {
    std::string text;
    for (std::size_t i = 0; i < block.pieces.size(); ++i) text += block.pieces[i];
    parts.push_back(gemini_part(reply, block.kind, block.call, text));
  }
  return json::parse(gemini_chunk(reply, std::move(parts), reply.finish.value_or("STOP"), gemini_usage_json(usage_of(reply))).dump());
}

json gemini_error_body(int code, std::string_view message, std::string_view status, const json& details) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", status}, {"details", details}}}};
}

StreamScript gemini_rate_limit_script(int retry_delay_seconds) {
  const json details = json::array({json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                         {"retryDelay", std::to_string(retry_delay_seconds) + "s"}}});
  return json_script(429, gemini_error_body(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED",
                                            details));
}

std::string gemini_prompt_feedback_event(std::string_view block_reason, std::uint64_t prompt_tokens) {
  const ordered frame{{"promptFeedback", {{"blockReason", block_reason}}},
                      {"usageMetadata", {{"promptTokenCount", prompt_tokens}, {"totalTokenCount", prompt_tokens}}},
                      {"modelVersion", "fake-model"}};
  return "data: " + frame.dump() + "\r\n\r\n";
}

// ---- scripts ----

std::string reason_phrase(int status) { return standard_reason(status); }

std::function<bool(const StreamPeerRecord&)> json_body_includes(json fields) {
  return [fields = std::move(fields)](const StreamPeerRecord& rec) {
    const json body = json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return false;
    for (const auto& [key, value] : fields.items()) {
      auto it = body.find(key);
      if (it == body.end() || *it != value) return false;
    }
    return true;
  };
}

StreamScript sse_script(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  StreamScript script;
  for (const auto& e : events) script.steps.push_back({gap, e});
  return script;
}

StreamScript script_from_writes(std::vector<std::string> writes) {
  StreamScript script;
  for (auto& w : writes) script.steps.push_back({std::chrono::milliseconds{0}, std::move(w)});
  return script;
}

std::vector<std::string> split_writes(const std::vector<std::string>& events, const std::vector<std::size_t>& cuts) {
  const std::string all = joined(events);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cut = std::clamp(cut, from, all.size());
    if (cut > from) out.push_back(all.substr(from, cut - from));
    from = cut;
  }
  if (from < all.size()) out.push_back(all.substr(from));
  return out;
}

StreamScript json_script(int status, const json& body, std::vector<std::pair<std::string, std::string>> headers) {
  StreamScript script;
  script.status = status;
  script.reason = reason_phrase(status);
  script.headers = std::move(headers);
  script.headers.emplace_back("Content-Type", "application/json");
  script.steps.push_back({std::chrono::milliseconds{0}, body.dump()});
  return script;
}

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

// ---- the server ----

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

json ModelRequest::json() const { return nlohmann::json::parse(body); }

ModelRequest model_request(const StreamPeerRecord& rec) {
  ModelRequest r;
  r.method = rec.method;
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

FakeModelServer::FakeModelServer(ModelHandler handler)
    : peer_(StreamHandler([handler = std::move(handler)](const StreamPeerRecord& rec) { return handler(model_request(rec)); })),
      routed_(true) {}

FakeModelServer::~FakeModelServer() {
  peer_.stop();
  if (!routed_) return;
  for (const auto& r : peer_.unscripted_requests())
    ADD_FAILURE() << "fake model server: no script answered " << r.method << " " << r.target << " (body: " << r.body
                  << ")";
}

std::string FakeModelServer::url(std::string_view path) const { return peer_.url(path); }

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
