#pragma once
// One streamable-HTTP MCP session: the client and session records of one operation (a
// probe, one tool call or one name lookup), the order in which a message's headers are
// built, the send step with its time limit, the initialize parameters and the
// notifications/initialized message. The JSON-RPC requests and their replies are in
// mcp_http_request.h.
//
// Nothing outlives the operation: its caller builds a client (with its own cookie store)
// and a session, runs the handshake and its requests one after another, and drops both.
//
// Every wait watches the client's stop token; a stop ends the operation with exactly
// "E_REQUEST_CANCELLED" (kRequestCancelled).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_protocol.h"

namespace halvet {

inline constexpr std::string_view kMcpMessageTooLarge = "message exceeds 64 MiB";
// How much of a refused request's body is read into its error text.
inline constexpr std::size_t kMcpRefusalBodyLimit = std::size_t{64} << 10;

// The HTTP client of one operation: the shared HTTP client with a cookie store of its own,
// so cookies that the server sets go back on the operation's later requests, and the
// operation's stop token.
struct McpHttpClient {
  std::shared_ptr<http::CookieStore> cookies;
  std::stop_token stop;
};

// A client with an empty cookie store. The shared HTTP client needs no set-up that can
// fail, so "MCP HTTP client init failed: {}" never occurs; the result type stays for callers.
Result<McpHttpClient> build_mcp_http_client(std::stop_token stop = {});

// A lock-guarded text cell shared by the copies of one session.
class McpSharedText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct McpHttpSession {
  std::string url;                          // the endpoint, as given
  std::optional<std::string> bearer_token;  // normalised when a request is built
  std::chrono::seconds request_timeout{5};  // never below 5 seconds
  std::map<std::string, std::string> headers;
  // The last mcp-session-id the server sent on a successful reply.
  std::shared_ptr<McpSharedText> session_id = std::make_shared<McpSharedText>();
  // The protocol version the server's initialize result named (YYYY-MM-DD); sent as
  // mcp-protocol-version on every later message. Empty: kMcpProtocolVersion.
  std::shared_ptr<McpSharedText> protocol_version = std::make_shared<McpSharedText>();
};

// Timeouts below 5 seconds become 5.
McpHttpSession new_mcp_http_session(std::string url, std::uint64_t timeout_secs,
                                    std::optional<std::string> bearer_token);

// Replaces the session's extra header map.
McpHttpSession with_header_map(McpHttpSession session, std::map<std::string, std::string> headers);

// {"capabilities": {}, "clientInfo": {"name", "version"}, "protocolVersion": "2025-11-25"}
// (name order is the order the members are written in).
Json mcp_initialize_params(std::string_view client_name, std::string_view client_version);

// The token trimmed, one leading "Bearer " or "bearer " dropped, trimmed again; none when
// absent or blank.
std::optional<std::string> effective_bearer_token(const McpHttpSession& session);

std::optional<std::string> read_mcp_session_id(const McpHttpSession& session);

// Stores the reply's mcp-session-id (trimmed) unless it is absent, blank or holds a byte
// other than a tab or visible ASCII. Callers pass only replies of status 200 to 299.
void capture_mcp_session_id(const McpHttpSession& session, const http::Headers& headers);

// The value sent as mcp-protocol-version.
std::string mcp_protocol_header_value(const McpHttpSession& session);

// Remembers the protocol version an initialize result names, when it has the form
// YYYY-MM-DD; anything else keeps the default.
void note_mcp_protocol_version(const McpHttpSession& session, const Json& initialize_result);

// The POST of one message: body the JSON text; headers in this order: content-type, the
// extra headers, authorization (from effective_bearer_token), mcp-session-id (not on
// initialize), then accept, content-type and mcp-protocol-version replacing every earlier
// line of their names. Limits: the session's timeout for the head and for each pause of
// the body; the client's cookie store. A redirect within the endpoint's origin is followed
// with every header; one to another origin fails ("MCP request failed: redirect to another
// origin refused: ..."), since those headers are this server's credentials.
http::Request assemble_mcp_request(const McpHttpSession& session, const McpHttpClient& client,
                                   std::string_view method, const Json& message);

// What the send step hands back: the reply's head, once it arrived, and a failure of the
// body (text of the HTTP client) when reading it ended early for another reason than the
// receiver's own choice.
struct McpSendOutcome {
  http::ResponseHead head;
  std::optional<std::string> body_error;
};

// Sends `request` and streams the reply's body to `on_chunk` (which returns false to stop
// reading; that is no failure). `on_head` sees the head first and may stop the reading the
// same way. Failures before the head: "MCP {method} request timeout after {N}s",
// "MCP request failed: {}", or "E_REQUEST_CANCELLED" (also after the head).
Result<McpSendOutcome> send_mcp_request(const McpHttpSession& session, const McpHttpClient& client,
                                        const http::Request& request, std::string_view method,
                                        const std::function<bool(const http::ResponseHead&)>& on_head,
                                        const std::function<bool(std::string_view)>& on_chunk);

// "MCP {method} failed: HTTP {status} {reason}{body}" where body is the refused reply's
// text (its charset decoded, undecodable bytes replaced, at most kMcpRefusalBodyLimit bytes
// read) after a blank.
std::string mcp_refusal_text(std::string_view method, int status, std::string_view body_text);

// Decodes a refusal body by the charset the content-type names (UTF-8 when none; Latin-1
// and ASCII are decoded, anything else read as UTF-8), undecodable bytes as U+FFFD.
std::string decode_mcp_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Sends notifications/initialized when the server assigned a session (else succeeds at
// once). Any 2xx is success; another status fails "MCP notifications/initialized failed:
// HTTP {} {} {body}".
Status mcp_http_send_initialized(const McpHttpSession& session, const McpHttpClient& client);

}  // namespace halvet
