#pragma once
// One JSON-RPC request over streamable HTTP and the reading of its reply: a JSON body or an
// event stream of JSON-RPC messages, the maker's trusted gateway with its error envelope,
// and the mapping of the reply message to a result or one error text.
//
// Bounds: a JSON body or one event of a stream holds at most 64 MiB ("... message exceeds
// 64 MiB"); a refusal's body is read to 64 KiB; the head and every pause of the body are
// limited to the session's timeout. An event stream is closed as soon as the message whose
// "id" equals the request id has arrived (keep-alives could hold it open forever). A member
// whose value is null counts as absent ("error": null beside a result is a success).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_stream_http/mcp_http_session.h"

namespace halvet {

// Sends {"id", "jsonrpc": "2.0", "method", "params"} and returns the reply's result.
Result<Json> mcp_http_request(const McpHttpSession& session, const McpHttpClient& client, std::string_view method,
                              std::string_view id, const Json& params);

// "initialize" with the id "mcp-init"; returns the server's initialize result unchanged and
// remembers the protocol version it names for the session's later messages.
Result<Json> mcp_http_initialize(const McpHttpSession& session, const McpHttpClient& client,
                                 std::string_view client_name, std::string_view client_version);

// Appends `chunk` to `pending` and returns the lines it completes (line feed and one
// carriage return before it dropped). A line that is not UTF-8 fails "MCP stream contains
// invalid UTF-8: {}".
Result<std::vector<std::string>> split_sse_lines(std::string& pending, std::string_view chunk);

// True when the URL's host is one of the two service domains or ends with "." and one.
bool is_trusted_gateway_host(std::string_view url);

// "MCP_TRUSTED_GATEWAY_ERROR: method={} error_code={} error_msg={}" for a gateway error
// envelope (error_code / errorCode within 67200000..67299999); none otherwise.
std::optional<std::string> trusted_gateway_error(std::string_view method, const Json& message);

// The result of a reply message, or its error text.
Result<Json> map_mcp_reply_message(std::string_view method, Json message, bool trusted_gateway);

// Reads one event-stream reply as it arrives. Each ended event whose name is empty or
// "message" and whose data is not "[DONE]" is parsed; data that is not JSON is skipped.
// Only the first message and the one answering `request_id` are kept.
class McpSseReply {
 public:
  explicit McpSseReply(std::string request_id);
  McpSseReply(McpSseReply&&) noexcept;
  ~McpSseReply();

  // Feeds body bytes. Errors: "MCP stream contains invalid UTF-8: {}" or
  // "MCP stream error: message exceeds 64 MiB".
  Status push(std::string_view chunk);
  // True once the answer to the request has arrived; the rest need not be read.
  bool answered() const;
  // The end of the body: takes a last event left without its closing blank line.
  Status finish();
  // The answer, else the first message, moved out (call once); "MCP stream returned no
  // JSON-RPC payload".
  Result<Json> take_reply_message();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvet
