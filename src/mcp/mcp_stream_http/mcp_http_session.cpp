#include "mcp/mcp_stream_http/mcp_http_session.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A header value the session keeps: tab or visible ASCII only.
bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

bool is_protocol_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Adds a header line, first removing every earlier line of the same name.
void replace_header(http::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const http::Header& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// The charset parameter of a content-type value, lower-cased, quotes removed.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  const std::string lowered = ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lowered.find(';', at)) != std::string::npos) {
    ++at;
    std::string_view param = trim(std::string_view(lowered).substr(at));
    if (!param.starts_with("charset")) continue;
    param = trim(param.substr(7));
    if (!param.starts_with('=')) continue;
    param = trim(param.substr(1));
    param = param.substr(0, param.find(';'));
    param = trim(param);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return std::nullopt;
}

}  // namespace

Result<McpHttpClient> build_mcp_http_client(std::stop_token stop) {
  return McpHttpClient{std::make_shared<http::CookieStore>(), std::move(stop)};
}

McpHttpSession new_mcp_http_session(std::string url, std::uint64_t timeout_secs,
                                    std::optional<std::string> bearer_token) {
  McpHttpSession session;
  session.url = std::move(url);
  session.bearer_token = std::move(bearer_token);
  // Large values are clamped to a day so that time arithmetic cannot overflow.
  const std::uint64_t secs = std::clamp<std::uint64_t>(timeout_secs, 5, 86'400);
  session.request_timeout = std::chrono::seconds(static_cast<std::int64_t>(secs));
  return session;
}

McpHttpSession with_header_map(McpHttpSession session, std::map<std::string, std::string> headers) {
  session.headers = std::move(headers);
  return session;
}

Json mcp_initialize_params(std::string_view client_name, std::string_view client_version) {
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = {{"name", std::string(client_name)}, {"version", std::string(client_version)}};
  params["protocolVersion"] = std::string(kMcpProtocolVersion);
  return params;
}

std::optional<std::string> effective_bearer_token(const McpHttpSession& session) {
  if (!session.bearer_token) return std::nullopt;
  std::string_view token = trim(*session.bearer_token);
  if (token.starts_with("Bearer ") || token.starts_with("bearer ")) token.remove_prefix(7);
  token = trim(token);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> read_mcp_session_id(const McpHttpSession& session) {
  return session.session_id ? session.session_id->get() : std::nullopt;
}

void capture_mcp_session_id(const McpHttpSession& session, const http::Headers& headers) {
  const auto value = http::find_header(headers, "mcp-session-id");
  if (!value || !is_visible_header_text(*value) || !session.session_id) return;
  const std::string_view id = trim(*value);
  if (id.empty()) return;
  session.session_id->set(std::string(id));
}

std::string mcp_protocol_header_value(const McpHttpSession& session) {
  if (session.protocol_version) {
    if (auto named = session.protocol_version->get()) return *named;
  }
  return std::string(kMcpProtocolVersion);
}

void note_mcp_protocol_version(const McpHttpSession& session, const Json& initialize_result) {
  const Json* version = json_member(initialize_result, "protocolVersion");
  if (!version || !version->is_string() || !session.protocol_version) return;
  const auto& text = version->get_ref<const std::string&>();
  if (is_protocol_date(text)) session.protocol_version->set(text);
}

http::Request assemble_mcp_request(const McpHttpSession& session, const McpHttpClient& client,
                                   std::string_view method, const Json& message) {
  http::Request request;
  request.method = "POST";
  request.url = session.url;
  request.body = to_json_text(message);
  request.headers.push_back({"content-type", "application/json"});
  for (const auto& [name, value] : session.headers) request.headers.push_back({name, value});
  if (auto token = effective_bearer_token(session)) {
    remember_secret_value(*token);
    request.headers.push_back({"authorization", "Bearer " + *token});
  }
  if (method != "initialize") {
    if (auto id = read_mcp_session_id(session)) request.headers.push_back({"mcp-session-id", *id});
  }
  replace_header(request.headers, "accept", "application/json, text/event-stream");
  replace_header(request.headers, "content-type", "application/json");
  replace_header(request.headers, "mcp-protocol-version", mcp_protocol_header_value(session));

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(session.request_timeout);
  request.options.connect_timeout = limit;
  request.options.head_timeout = limit;
  request.options.body_pause_timeout = limit;
  request.options.cookies = client.cookies;
  // The configured headers, the bearer token and the session id belong to this server
  // alone: a redirect to another origin ends the request rather than handing them on.
  request.options.refuse_cross_origin_redirects = true;
  return request;
}

Result<McpSendOutcome> send_mcp_request(const McpHttpSession& session, const McpHttpClient& client,
                                        const http::Request& request, std::string_view method,
                                        const std::function<bool(const http::ResponseHead&)>& on_head,
                                        const std::function<bool(std::string_view)>& on_chunk) {
  bool head_seen = false;
  McpSendOutcome outcome;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    outcome.head = head;
    return on_head ? on_head(head) : true;
  };
  handler.on_chunk = [&](std::string_view chunk) { return on_chunk ? on_chunk(chunk) : true; };

  auto sent = http::fetch_stream(request, handler, client.stop);
  if (sent) {
    outcome.head = std::move(*sent);
    return outcome;
  }
  const std::string& error = sent.error();
  if (is_request_cancelled(error)) return fail(std::string(kRequestCancelled));
  if (!head_seen) {
    if (http::is_head_timeout(error))
      return fail(concat("MCP ", method, " request timeout after ", session.request_timeout.count(), "s"));
    return fail("MCP request failed: " + error);
  }
  if (error != http::kAbortedByReceiver) outcome.body_error = error;
  return outcome;
}

std::string mcp_refusal_text(std::string_view method, int status, std::string_view body_text) {
  const auto reason = http::http_status_reason(status);
  return concat("MCP ", method, " failed: HTTP ", status, " ", reason.value_or("<unknown status code>"), " ",
                body_text);
}

std::string decode_mcp_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  const auto charset = content_type ? content_type_charset(*content_type) : std::nullopt;
  if (charset && (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "latin-1" ||
                  *charset == "us-ascii" || *charset == "ascii" || *charset == "windows-1252"))
    return latin1_to_utf8(bytes);
  return sanitize_utf8(bytes);
}

Status mcp_http_send_initialized(const McpHttpSession& session, const McpHttpClient& client) {
  if (!read_mcp_session_id(session)) return ok();
  constexpr std::string_view method = "notifications/initialized";
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", Json::object()}};
  const auto request = assemble_mcp_request(session, client, method, message);

  std::string body;
  auto sent = send_mcp_request(
      session, client, request, method,
      // A success's body is never read.
      [](const http::ResponseHead& head) { return !is_2xx(head.status); },
      [&](std::string_view chunk) {
        body.append(chunk.substr(0, kMcpRefusalBodyLimit - body.size()));
        return body.size() < kMcpRefusalBodyLimit;
      });
  if (!sent) return fail(sent.error());
  if (is_2xx(sent->head.status)) {
    capture_mcp_session_id(session, sent->head.headers);
    return ok();
  }
  if (sent->body_error) body.clear();  // a body that cannot be read counts as empty
  return fail(mcp_refusal_text(method, sent->head.status, decode_mcp_body_text(body, sent->head.header("content-type"))));
}

}  // namespace halvet
