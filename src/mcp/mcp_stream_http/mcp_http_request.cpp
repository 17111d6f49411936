#include "mcp/mcp_stream_http/mcp_http_request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/sse_frames.h"
#include "infra/text.h"
#include "mcp/mcp_stream_http/mcp_service_settings.h"

namespace halvet {

namespace {

constexpr std::string_view kSharedUtf8Error = "Stream contains invalid UTF-8 data: ";
constexpr std::int64_t kGatewayCodeFirst = 67'200'000;
constexpr std::int64_t kGatewayCodeLast = 67'299'999;

bool reply_is_2xx(int status) { return status >= 200 && status <= 299; }

// The shared line splitter's UTF-8 failure in this transport's words.
std::string mcp_stream_error_text(const std::string& shared) {
  if (shared.starts_with(kSharedUtf8Error))
    return "MCP stream contains invalid UTF-8: " + shared.substr(kSharedUtf8Error.size());
  return shared;
}

// A member that is present and not null.
const Json* present_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// An optional sign followed by decimal digits only, fitting a signed 64-bit value.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  text = trim(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every run of Unicode white space as one blank, none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_unicode_whitespace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

// ---- event-stream reply ------------------------------------------------------------------

struct McpSseReply::State {
  std::string request_id;
  std::string id_literal;  // the request id as a JSON string literal
  std::optional<Json> first;
  std::optional<Json> answer;
  bool finishing = false;
  std::optional<std::string> frame_error;
  SseFrameReader reader;

  explicit State(std::string id)
      : request_id(std::move(id)),
        id_literal(json_string_literal(request_id)),
        reader(true, [this](std::string_view event, std::string_view data, bool done) {
          return on_frame(event, data, done);
        }) {}

  Status on_frame(std::string_view event, std::string_view data, bool done) {
    if (done) return ok();
    if (!finishing && !event.empty() && event != "message") return ok();
    // Once the first message is kept only the answer matters: an event whose text cannot
    // hold the id (no escapes that could spell it otherwise) is not parsed.
    if (first && data.find(id_literal) == std::string_view::npos && data.find("\\u") == std::string_view::npos &&
        data.find("\\/") == std::string_view::npos)
      return ok();
    auto parsed = parse_json_lenient(data);
    if (!parsed) return ok();  // not JSON: skipped
    const Json* id = json_member(*parsed, "id");
    const bool answers = id && id->is_string() && id->get_ref<const std::string&>() == request_id;
    // The first message is needed only while no answer has come.
    if (answers && !answer) answer = std::move(*parsed);
    else if (!first && !answer) first = std::move(*parsed);
    return ok();
  }
};

McpSseReply::McpSseReply(std::string request_id) : state_(std::make_unique<State>(std::move(request_id))) {}
McpSseReply::McpSseReply(McpSseReply&&) noexcept = default;
McpSseReply::~McpSseReply() = default;

Status McpSseReply::push(std::string_view chunk) {
  if (auto pushed = state_->reader.push(chunk); !pushed) return fail(mcp_stream_error_text(pushed.error()));
  if (state_->reader.line_buffer().size() + state_->reader.frame_data().size() > kMcpMessageLimit)
    return fail(concat("MCP stream error: ", kMcpMessageTooLarge));
  return ok();
}

bool McpSseReply::answered() const { return state_->answer.has_value(); }

Status McpSseReply::finish() {
  state_->finishing = true;
  return state_->reader.finish();
}

Result<Json> McpSseReply::take_reply_message() {
  if (state_->answer) return std::move(*state_->answer);
  if (state_->first) return std::move(*state_->first);
  return fail("MCP stream returned no JSON-RPC payload");
}

// ---- lines, gateway, mapping ---------------------------------------------------------------

Result<std::vector<std::string>> split_sse_lines(std::string& pending, std::string_view chunk) {
  auto lines = push_sse_chunk(pending, chunk);
  if (!lines) return fail(mcp_stream_error_text(lines.error()));
  return lines;
}

bool is_trusted_gateway_host(std::string_view url) {
  const auto host = http::url_host(url);
  if (!host) return false;
  for (const std::string& domain : mcp_service_domains()) {
    if (domain.empty()) continue;
    if (*host == domain) return true;
    if (host->size() > domain.size() && host->ends_with(domain) && (*host)[host->size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> trusted_gateway_error(std::string_view method, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* code_member = present_member(message, "error_code");
  if (!code_member) code_member = present_member(message, "errorCode");
  if (!code_member) return std::nullopt;
  std::optional<std::int64_t> code;
  if (code_member->is_number()) code = json_i64(*code_member);
  else if (code_member->is_string()) code = decimal_i64(code_member->get_ref<const std::string&>());
  if (!code || *code < kGatewayCodeFirst || *code > kGatewayCodeLast) return std::nullopt;

  std::string text;
  for (std::string_view key : {"error_msg", "errorMsg", "message"}) {
    const Json* member = present_member(message, key);
    if (!member) continue;
    if (member->is_string()) text = collapse_white_space(member->get_ref<const std::string&>());
    break;
  }
  if (text.empty()) text = "unknown gateway error";
  return concat("MCP_TRUSTED_GATEWAY_ERROR: method=", method, " error_code=", *code, " error_msg=", text);
}

Result<Json> map_mcp_reply_message(std::string_view method, Json message, bool trusted_gateway) {
  if (trusted_gateway) {
    if (auto envelope = trusted_gateway_error(method, message)) return fail(*envelope);
  }
  const Json* result = message.is_object() ? present_member(message, "result") : nullptr;
  const Json* error = message.is_object() ? present_member(message, "error") : nullptr;
  if (!result && !trusted_gateway) return fail(concat("MCP ", method, " response missing result: ", to_json_text(message)));
  if (error) {
    std::int64_t code = 0;
    if (const Json* c = json_member(*error, "code"); c && c->is_number_integer()) code = json_i64(*c).value_or(0);
    const Json* m = json_member(*error, "message");
    const std::string text = m && m->is_string() ? m->get<std::string>() : "unknown error";
    return fail(concat("MCP ", method, " error ", code, ": ", text));
  }
  if (!result) return fail(concat("MCP ", method, " response missing result"));
  // The result is moved out: a large tool result is never held twice.
  return std::move(*message.find("result"));
}

// ---- one request -------------------------------------------------------------------------

Result<Json> mcp_http_request(const McpHttpSession& session, const McpHttpClient& client, std::string_view method,
                              std::string_view id, const Json& params) {
  const Json message = {{"id", std::string(id)}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  const auto request = assemble_mcp_request(session, client, method, message);
  const bool trusted = is_trusted_gateway_host(session.url);

  enum class Mode { json, stream, refusal } mode = Mode::json;
  std::string body;  // the JSON body, or the refusal's first bytes
  McpSseReply stream{std::string(id)};
  std::optional<std::string> read_error;  // this side's reason to stop reading

  auto sent = send_mcp_request(
      session, client, request, method,
      [&](const http::ResponseHead& head) {
        if (!reply_is_2xx(head.status)) {
          mode = Mode::refusal;
          return true;
        }
        capture_mcp_session_id(session, head.headers);
        std::string content_type;
        if (auto value = head.header("content-type"); value && std::all_of(value->begin(), value->end(), [](char c) {
              const auto b = static_cast<unsigned char>(c);
              return b == '\t' || (b >= 32 && b <= 126);
            }))
          content_type = ascii_lower(*value);
        mode = content_type.find("text/event-stream") != std::string::npos ? Mode::stream : Mode::json;
        return true;
      },
      [&](std::string_view chunk) {
        switch (mode) {
          case Mode::refusal:
            body.append(chunk.substr(0, kMcpRefusalBodyLimit - body.size()));
            return body.size() < kMcpRefusalBodyLimit;
          case Mode::json:
            if (body.size() + chunk.size() > kMcpMessageLimit) {
              read_error = concat("MCP ", method, " response JSON parse failed: ", kMcpMessageTooLarge);
              return false;
            }
            body.append(chunk);
            return true;
          case Mode::stream:
            if (auto pushed = stream.push(chunk); !pushed) {
              read_error = pushed.error();
              return false;
            }
            return !stream.answered();
        }
        return true;
      });
  if (!sent) return fail(sent.error());
  if (read_error) return fail(*read_error);

  const http::ResponseHead& head = sent->head;
  switch (mode) {
    case Mode::refusal: {
      if (sent->body_error) body.clear();  // a body that cannot be read counts as empty
      const std::string text = decode_mcp_body_text(body, head.header("content-type"));
      if (trusted) {
        if (auto parsed = parse_json_lenient(text)) {
          if (auto envelope = trusted_gateway_error(method, *parsed)) return fail(*envelope);
        }
      }
      return fail(mcp_refusal_text(method, head.status, text));
    }
    case Mode::json: {
      if (sent->body_error) return fail(concat("MCP ", method, " response JSON parse failed: ", *sent->body_error));
      auto parsed = parse_json_lenient(body);
      if (!parsed) return fail(concat("MCP ", method, " response JSON parse failed: ", parsed.error()));
      std::string().swap(body);
      return map_mcp_reply_message(method, std::move(*parsed), trusted);
    }
    case Mode::stream: {
      if (!stream.answered()) {
        if (sent->body_error) {
          if (http::is_body_pause_timeout(*sent->body_error))
            return fail(concat("MCP stream timeout after ", session.request_timeout.count(), "s"));
          return fail("MCP stream error: " + *sent->body_error);
        }
        if (auto finished = stream.finish(); !finished) return fail(finished.error());
      }
      auto message_value = stream.take_reply_message();
      if (!message_value) return fail(message_value.error());
      { const McpSseReply done(std::move(stream)); }  // its buffers go before the result is mapped
      return map_mcp_reply_message(method, std::move(*message_value), trusted);
    }
  }
  return fail("MCP request failed: unreachable");
}

Result<Json> mcp_http_initialize(const McpHttpSession& session, const McpHttpClient& client,
                                 std::string_view client_name, std::string_view client_version) {
  auto result = mcp_http_request(session, client, "initialize", "mcp-init",
                                 mcp_initialize_params(client_name, client_version));
  if (result) note_mcp_protocol_version(session, *result);
  return result;
}

}  // namespace halvet
