#pragma once
// The MCP client over a child's standard input and output: newline-delimited JSON-RPC 2.0.
//
// One client owns one child, started in a session of its own (own process group, no
// terminal) with exactly three pipes. Replies are matched to requests by id; the server's
// own `ping` requests are answered {}, its other requests -32601; its notifications, JSON
// that is not an object and text lines that do not begin like a message ("{" or "[") are
// skipped. Every wait ends at its deadline or at once on a stop request; a request given up
// that way is withdrawn with notifications/cancelled. A line longer than the message limit
// ends the connection ("message exceeds 64 MiB"), and so does a line that begins like a
// message but is no readable JSON (invalid UTF-8, nesting past the limit): every call fails
// with "MCP server sent an unreadable message: " and the line's first 120 bytes, and the
// log says so.
//
// Not thread-safe: one job drives one client from one thread. Output is read on the
// process wrapper's reader thread and handed over under the client's own lock; replies to
// the server's requests are written by the driving thread, never the reader.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // McpListedTool holds a Json by value

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_protocol.h"
#include "platform/process.h"

namespace halvet {

// listing more pages than this is taken for a server that never stops paging
inline constexpr std::size_t kMcpMaxToolPages = 1000;

enum class McpStdioErrorKind {
  cancelled,  // the stop token fired: "E_REQUEST_CANCELLED: request cancelled"
  timeout,    // no reply before the deadline
  closed,     // the child ended or closed its output
  protocol,   // an oversized line or a reply of the wrong shape
  server,     // a JSON-RPC error reply
};

struct McpStdioError {
  McpStdioErrorKind kind;
  std::string message;
};

template <class T>
using McpStdioResult = std::expected<T, McpStdioError>;

// One tool of a tools/list page.
struct McpListedTool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  Json input_schema = Json::object();  // the listed object; {} when absent or not an object
};

struct McpStdioClientOptions {
  // argv, env and cwd of the child; the client sets stdin, session and callbacks itself.
  platform::SpawnOptions spawn;
  std::string client_version;  // clientInfo.version of initialize
  // Each chunk of the child's standard error, on the reader thread.
  std::function<void(std::string_view chunk)> on_stderr;
  // Why reading the child's standard error failed, on the reader thread; nothing more of
  // it is read afterwards.
  std::function<void(std::string_view error)> on_stderr_error;
  std::size_t message_limit = kMcpMessageLimit;
};

class McpStdioClient {
 public:
  // Starts the child. Errors are the process wrapper's texts.
  static Result<std::unique_ptr<McpStdioClient>> start(McpStdioClientOptions options);
  ~McpStdioClient();  // kills the group and reaps the child when still running
  McpStdioClient(const McpStdioClient&) = delete;
  McpStdioClient& operator=(const McpStdioClient&) = delete;

  pid_t pid() const;

  // initialize (protocol version, empty capabilities, clientInfo), then
  // notifications/initialized. Returns the server's initialize result.
  McpStdioResult<Json> initialize(std::chrono::milliseconds timeout, std::stop_token stop);
  // Every page of tools/list, following nextCursor; each page waits up to `page_timeout`.
  // A cursor given twice, or more than kMcpMaxToolPages pages, fails as a protocol error.
  McpStdioResult<std::vector<McpListedTool>> list_all_tools(std::chrono::milliseconds page_timeout,
                                                           std::stop_token stop);
  // tools/call; `arguments` null sends none. Returns the CallToolResult object.
  McpStdioResult<Json> call_tool(std::string_view name, const Json& arguments, std::chrono::milliseconds timeout,
                                 std::stop_token stop);
  // One request; the reply's result (any JSON value).
  McpStdioResult<Json> request(std::string_view method, Json params, std::chrono::milliseconds timeout,
                               std::stop_token stop);
  Status notify(std::string_view method, Json params, std::stop_token stop = {});

  // Ends the connection politely: stdin closed, up to `grace` for the child to leave, then
  // the whole group killed and the child reaped.
  void close(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Kills the whole group now and reaps the child.
  void kill();

  struct Shared;

 private:
  McpStdioClient(std::shared_ptr<Shared> shared, platform::Process process, std::string client_version);
  McpStdioResult<Json> await_reply(std::int64_t id, std::string_view method, std::chrono::milliseconds timeout,
                                   std::stop_token stop);
  void flush_outgoing(std::stop_token stop);
  McpStdioError closed_error();

  std::shared_ptr<Shared> shared_;
  platform::Process process_;
  std::string client_version_;
  std::int64_t next_id_ = 1;
  bool ended_ = false;
};

// "E_REQUEST_CANCELLED: request cancelled"
std::string mcp_stdio_cancelled_text();

}  // namespace halvet
