/*
 * Speaks newline-delimited JSON-RPC to a child process, with the work split between two threads
 * that meet in Shared. The reader thread cuts standard output into lines, files replies under
 * their ids and queues answers to the server's requests. The driving thread does the writing and
 * sleeps on the condition variable until its reply, the end of the connection, the deadline or a
 * stop request. The handshake, tool listing and tool calls all go through request(), which
 * registers an id, writes the message and leaves the waiting to await_reply(). Once kill() has set
 * ended_, further requests are turned away.
 */
#include "mcp/mcp_stdio/mcp_stdio_client.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/cancel.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

using StdioClock = std::chrono::steady_clock;

// Bytes of an unreadable line quoted in its error.
constexpr std::size_t kUnreadableExcerptBytes = 120;

// A line that begins like a JSON-RPC message. Other lines that are not JSON are the server's
// chatter (a banner, a log line) and are skipped.
bool looks_like_message(std::string_view line) {
  // Judges only the first character after leading blanks; handle_line asks this once strict
  // parsing has failed.
  const std::string_view text = trim(line);
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

std::string unreadable_excerpt(std::string_view line) {
  // The cut may fall inside a multi-byte character, so the text is sanitized after it is
  // shortened, not before.
  std::string excerpt = sanitize_utf8(line.substr(0, kUnreadableExcerptBytes));
  if (line.size() > kUnreadableExcerptBytes) excerpt += "...[truncated]";
  return excerpt;
}

// Without indentation the dump stays on one line, and line breaks inside strings are escaped, so
// the newline added here is the only one the peer sees. The replace handler substitutes invalid
// UTF-8, where the default handler would throw.
std::string stdio_json_line(const Json& message) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

// The part common to requests and notifications. request() adds an id, and its absence is what
// makes a message a notification.
Json stdio_rpc_message(std::string_view method) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  return out;
}

// The id of a message as a request id of ours (only integers are ever sent).
std::optional<std::int64_t> stdio_reply_id(const Json& message) {
  // An id of another type, such as the string "1", gives no value, and the reply then matches no
  // request.
  const Json* id = json_member(message, "id");
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

}  // namespace

std::string mcp_stdio_cancelled_text() { return std::string(kRequestCancelled) + ": request cancelled"; }

// State shared by the reader thread, which fills it, and the driving thread, which takes replies
// and queued answers out of it. The mutex guards the changing fields; take_chunk, drop_partial and
// handle_line expect it to be held already. overflowed, unreadable and finished are never reset,
// so a connection that has ended stays ended.
struct McpStdioClient::Shared {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t limit = kMcpMessageLimit;
  // The bytes of the line being received, as they arrived: joined once at its end, at its
  // exact size, so a long reply is never copied while a buffer doubles.
  std::vector<std::string> partial;
  std::size_t partial_bytes = 0;
  std::unordered_set<std::int64_t> pending;           // ids still awaited
  std::unordered_map<std::int64_t, Json> replies;     // replies to awaited ids
  std::deque<std::string> outgoing;                   // answers to the server's requests
  bool finished = false;                              // the child ended and its output is read
  bool overflowed = false;                            // a line went past the limit
  // The error of a line that began like a message and could not be read; it ends the
  // connection like an oversized line, failing every call at once.
  std::optional<std::string> unreadable;

  // Reader thread: one chunk of standard output.
  void on_stdout(std::string_view chunk) {
    // The error is set at most once, so comparing before and after logs it a single time. The text
    // is copied and the lock released first, so the driving thread does not wait for the log
    // write.
    std::unique_lock lock(mutex);
    const bool was_unreadable = unreadable.has_value();
    take_chunk(chunk);
    if (unreadable && !was_unreadable) {
      const std::string line = *unreadable;
      lock.unlock();
      write_log_line(kLogWarn, "[mcp] stdio " + line);
    }
  }

  // Chunks need not end at line ends. With "ab\ncd" followed by "ef\n", the first call handles
  // "ab" and keeps "cd" with partial_bytes 2; the second joins the pieces and handles "cdef".
  // After an overflow or an unreadable line, later output is discarded.
  void take_chunk(std::string_view chunk) {
    if (overflowed || unreadable) return;
    std::size_t start = 0;
    while (start < chunk.size()) {
      const std::size_t newline = chunk.find('\n', start);
      const std::string_view piece =
          chunk.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
      // Checked before the piece is stored, so partial_bytes never passes the limit and a line
      // without an end cannot grow without bound. The newline is not counted, but a carriage
      // return before it is.
      if (partial_bytes + piece.size() > limit) {
        overflowed = true;
        drop_partial();
        cv.notify_all();
        return;
      }
      if (newline == std::string_view::npos) {
        if (!piece.empty()) partial.emplace_back(piece);
        partial_bytes += piece.size();
        return;
      }
      // A line that lies whole inside one chunk is parsed in place, without a copy.
      if (partial.empty()) {
        handle_line(piece);
      } else {
        std::string line;
        line.reserve(partial_bytes + piece.size());
        for (const std::string& part : partial) line += part;
        line += piece;
        drop_partial();
        handle_line(line);
      }
      if (unreadable) return;
      start = newline + 1;
    }
  }

  // The pieces and their byte count must be reset together, because the limit check and the
  // reserve for joining both rely on the count.
  void drop_partial() {
    partial = {};
    partial_bytes = 0;
  }

  // One complete line, under the lock.
  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) return;
    Result<Json> parsed = parse_json_strict(line);
    if (!parsed && looks_like_message(line)) {
      unreadable = "MCP server sent an unreadable message: " + unreadable_excerpt(line);
      drop_partial();
      cv.notify_all();
      return;
    }
    if (!parsed || !parsed->is_object()) return;
    Json& message = *parsed;
    const Json* method = json_member(message, "method");
    const Json* id = json_member(message, "id");
    // The method is tested before the id because the server numbers its own requests, and one of
    // its ids may equal one still awaited here. The id is copied back as received, whatever its
    // type. The answer is only queued: a write from the reader thread could block on a full pipe
    // while the child waits for its output to be read.
    if (method != nullptr) {
      if (id == nullptr || id->is_null()) return;  // a notification
      Json answer = Json::object();
      answer["jsonrpc"] = "2.0";
      answer["id"] = *id;
      if (method->is_string() && method->get_ref<const std::string&>() == "ping") {
        answer["result"] = Json::object();
      } else {
        answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
      }
      outgoing.push_back(stdio_json_line(answer));
      cv.notify_all();
      return;
    }
    const std::optional<std::int64_t> reply_id = stdio_reply_id(message);
    // Replies to ids no longer pending are dropped, so a late answer to a request that timed out
    // does not pile up in the map. If a reply comes twice before it is collected, the later one
    // replaces the earlier.
    if (!reply_id || !pending.contains(*reply_id)) return;
    replies[*reply_id] = std::move(message);
    cv.notify_all();
  }

  // Wakes a waiting call so that it fails now and not at its deadline. Replies already stored can
  // still be collected, since await_reply looks for them first.
  void on_finish() {
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  }
};

// The output and finish callbacks hold their own reference to Shared and never point at the
// client, so they do not depend on the client's lifetime. The stdin, session and callback settings
// overwrite whatever the caller put into the spawn options.
Result<std::unique_ptr<McpStdioClient>> McpStdioClient::start(McpStdioClientOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->limit = options.message_limit;
  platform::SpawnOptions spawn = std::move(options.spawn);
  spawn.stdin_mode = platform::StdinMode::pipe;
  spawn.new_session = true;
  spawn.merge_stderr = false;
  // Nothing is kept by the wrapper itself: the callbacks take every byte.
  spawn.stdout_cap = 0;
  spawn.stderr_cap = 0;
  spawn.on_stdout = [shared](std::string_view chunk) { shared->on_stdout(chunk); };
  spawn.on_stderr = std::move(options.on_stderr);
  spawn.on_stderr_error = std::move(options.on_stderr_error);
  spawn.on_finish = [shared] { shared->on_finish(); };
  // Once the child is gone, a grandchild still holding the pipes is not waited for long.
  spawn.output_drain = std::chrono::milliseconds(100);
  auto process = platform::Process::spawn(spawn);
  if (!process) return fail(process.error());
  return std::unique_ptr<McpStdioClient>(
      new McpStdioClient(std::move(shared), std::move(*process), std::move(options.client_version)));
}

McpStdioClient::McpStdioClient(std::shared_ptr<Shared> shared, platform::Process process, std::string client_version)
    : shared_(std::move(shared)), process_(std::move(process)), client_version_(std::move(client_version)) {}

McpStdioClient::~McpStdioClient() { kill(); }

pid_t McpStdioClient::pid() const { return process_.pid(); }

// Picks the most telling cause. An oversized or unreadable line comes first, because await_reply
// kills the child in that case and the exit status would only show that kill. The shift turns
// bytes into MiB: 67108864 >> 20 gives 64. Without a status yet, the text says "still running".
McpStdioError McpStdioClient::closed_error() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->overflowed) {
      return {McpStdioErrorKind::protocol, "message exceeds " + std::to_string(shared_->limit >> 20) + " MiB"};
    }
    if (shared_->unreadable) return {McpStdioErrorKind::protocol, *shared_->unreadable};
  }
  const std::optional<platform::ExitStatus> status = process_.try_wait();
  return {McpStdioErrorKind::closed,
          "connection closed: the server exited (" + (status ? status->describe() : std::string("still running")) +
              ")"};
}

// Each line is taken out under the lock but written without it, because a write may block and the
// reader thread needs the same lock to take in output. A line whose write fails is not queued
// again.
void McpStdioClient::flush_outgoing(std::stop_token stop) {
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->outgoing.empty()) return;
      line = std::move(shared_->outgoing.front());
      shared_->outgoing.pop_front();
    }
    if (!process_.write_stdin(line, stop)) return;
  }
}

// Null params are left out of the message entirely, whereas request() writes the params it is
// given.
Status McpStdioClient::notify(std::string_view method, Json params, std::stop_token stop) {
  if (ended_) return fail("connection closed");
  Json message = stdio_rpc_message(method);
  if (!params.is_null()) message["params"] = std::move(params);
  return process_.write_stdin(stdio_json_line(message), stop);
}

McpStdioResult<Json> McpStdioClient::request(std::string_view method, Json params, std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(McpStdioError{McpStdioErrorKind::cancelled, mcp_stdio_cancelled_text()});
  if (ended_) return std::unexpected(McpStdioError{McpStdioErrorKind::closed, "connection closed"});
  const std::int64_t id = next_id_++;
  Json message = stdio_rpc_message(method);
  message["id"] = id;
  message["params"] = std::move(params);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.insert(id);
  }
  flush_outgoing(stop);
  // A failed write does not return its own error unless a stop was requested. Removing the id
  // makes the wait condition in await_reply true at once, so the call ends there with the cause
  // from closed_error() and does not sit out the timeout.
  if (Status written = process_.write_stdin(stdio_json_line(message), stop); !written) {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.erase(id);
    if (stop.stop_requested()) {
      return std::unexpected(McpStdioError{McpStdioErrorKind::cancelled, mcp_stdio_cancelled_text()});
    }
  }
  return await_reply(id, method, timeout, stop);
}

// Waits for one reply, with the outcomes tested in a fixed order: the reply itself, queued answers
// to the server, the end of the connection, then cancellation or timeout. A reply that has already
// arrived therefore wins even if the child has exited or the deadline has passed. The deadline is
// computed once, so a server that keeps sending pings cannot extend it.
McpStdioResult<Json> McpStdioClient::await_reply(std::int64_t id, std::string_view method,
                                                 std::chrono::milliseconds timeout, std::stop_token stop) {
  const StdioClock::time_point deadline = StdioClock::now() + timeout;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    const bool woke = shared_->cv.wait_until(lock, stop, deadline, [&] {
      return shared_->replies.contains(id) || shared_->finished || shared_->overflowed || shared_->unreadable ||
             !shared_->outgoing.empty() || !shared_->pending.contains(id);
    });
    if (auto it = shared_->replies.find(id); it != shared_->replies.end()) {
      Json reply = std::move(it->second);
      shared_->replies.erase(it);
      shared_->pending.erase(id);
      lock.unlock();
      const Json* error = json_member(reply, "error");
      // An "error" of null counts as absent. Code -32601 with message "Method not found" becomes
      // "server error -32601: Method not found"; without a string message, the whole error value
      // is quoted.
      if (error != nullptr && !error->is_null()) {
        const Json* code = json_member(*error, "code");
        const Json* text = json_member(*error, "message");
        std::string detail = "server error";
        if (code != nullptr && code->is_number()) detail += " " + code->dump();
        detail += ": ";
        detail += text != nullptr && text->is_string() ? text->get<std::string>() : error->dump();
        return std::unexpected(McpStdioError{McpStdioErrorKind::server, std::move(detail)});
      }
      const auto result = reply.find("result");
      if (result == reply.end()) {
        return std::unexpected(McpStdioError{McpStdioErrorKind::protocol, "reply to " + std::string(method) +
                                                                              " has neither result nor error"});
      }
      // Moved out: a reply may be tens of megabytes.
      return std::move(*result);
    }
    // A server may hold back its reply until its ping is answered, so answers are written during
    // the wait. The lock is released for the write, and the state is examined afresh afterwards.
    if (!shared_->outgoing.empty()) {
      lock.unlock();
      flush_outgoing(stop);
      lock.lock();
      continue;
    }
    const bool overflowed = shared_->overflowed || shared_->unreadable.has_value();
    const bool gone = shared_->finished || overflowed || !shared_->pending.contains(id);
    // From here on a late reply to this id is ignored by handle_line.
    shared_->pending.erase(id);
    lock.unlock();
    if (gone) {
      // The reader discards all output after such a line, so no later call could succeed. The kill
      // marks the client as ended; the flags in Shared remain, and closed_error() still reports
      // the line as the cause.
      if (overflowed) kill();
      return std::unexpected(closed_error());
    }
    // The request is withdrawn; a stopped wait must not block on the write.
    Json cancel_params = {{"requestId", id}, {"reason", stop.stop_requested() ? "request cancelled" : "timeout"}};
    std::stop_source already_stopped;
    already_stopped.request_stop();
    (void)notify("notifications/cancelled", std::move(cancel_params), already_stopped.get_token());
    // A stop request takes precedence over the timeout when both have happened.
    if (stop.stop_requested()) {
      return std::unexpected(McpStdioError{McpStdioErrorKind::cancelled, mcp_stdio_cancelled_text()});
    }
    (void)woke;
    return std::unexpected(McpStdioError{
        McpStdioErrorKind::timeout,
        "no reply to " + std::string(method) + " within " + std::to_string(timeout.count()) + " ms"});
  }
}

// Must succeed before the other calls are made: the protocol expects the initialize reply first
// and then the initialized notification. If that notification cannot be written, the handshake
// fails even though the server has replied.
McpStdioResult<Json> McpStdioClient::initialize(std::chrono::milliseconds timeout, std::stop_token stop) {
  Json params = {{"protocolVersion", std::string(kMcpProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", std::string(kMcpClientName)}, {"version", client_version_}}}};
  auto result = request("initialize", std::move(params), timeout, stop);
  if (!result) return result;
  if (!result->is_object()) {
    return std::unexpected(McpStdioError{McpStdioErrorKind::protocol, "initialize result is not an object"});
  }
  // nullptr becomes a JSON null, so the notification carries no params.
  if (Status sent = notify("notifications/initialized", nullptr, stop); !sent) {
    if (stop.stop_requested()) {
      return std::unexpected(McpStdioError{McpStdioErrorKind::cancelled, mcp_stdio_cancelled_text()});
    }
    return std::unexpected(closed_error());
  }
  return result;
}

McpStdioResult<std::vector<McpListedTool>> McpStdioClient::list_all_tools(std::chrono::milliseconds page_timeout,
                                                                         std::stop_token stop) {
  std::vector<McpListedTool> tools;
  std::set<std::string> seen_cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Tested before the request is sent: with a limit of 1000, pages 0 to 999 are fetched and a
    // further one is refused.
    if (page >= kMcpMaxToolPages) {
      return std::unexpected(McpStdioError{McpStdioErrorKind::protocol,
                                           "more than " + std::to_string(kMcpMaxToolPages) + " pages of tools"});
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto result = request("tools/list", std::move(params), page_timeout, stop);
    if (!result) return std::unexpected(std::move(result.error()));
    if (!result->is_object()) {
      return std::unexpected(McpStdioError{McpStdioErrorKind::protocol, "tools/list result is not an object"});
    }
    if (const Json* list = json_member(*result, "tools"); list != nullptr && list->is_array()) {
      // An entry without a string name is skipped, as it could not be called. Other fields of the
      // wrong type are treated as absent and do not fail the listing.
      for (const Json& item : *list) {
        const Json* name = json_member(item, "name");
        if (name == nullptr || !name->is_string()) continue;
        McpListedTool tool;
        tool.name = name->get<std::string>();
        if (const Json* title = json_member(item, "title"); title != nullptr && title->is_string()) {
          tool.title = title->get<std::string>();
        }
        if (const Json* text = json_member(item, "description"); text != nullptr && text->is_string()) {
          tool.description = text->get<std::string>();
        }
        if (const Json* schema = json_member(item, "inputSchema"); schema != nullptr && schema->is_object()) {
          tool.input_schema = *schema;
        }
        tools.push_back(std::move(tool));
      }
    }
    const Json* next = json_member(*result, "nextCursor");
    // A missing, non-string or empty cursor marks the last page.
    if (next == nullptr || !next->is_string() || next->get_ref<const std::string&>().empty()) return tools;
    cursor = next->get<std::string>();
    // Catches loops of any length, not just an immediate repeat: cursors "a", "b", "a" fail after
    // the third page. The tools gathered so far are then discarded with the error.
    if (!seen_cursors.insert(*cursor).second) {
      return std::unexpected(
          McpStdioError{McpStdioErrorKind::protocol, "the server repeated the cursor '" + *cursor + "'"});
    }
  }
}

// A JSON-RPC error from the server comes back as the error of request(); only a successful reply
// has its shape checked here.
McpStdioResult<Json> McpStdioClient::call_tool(std::string_view name, const Json& arguments,
                                               std::chrono::milliseconds timeout, std::stop_token stop) {
  Json params = {{"name", std::string(name)}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  auto result = request("tools/call", std::move(params), timeout, stop);
  if (result && !result->is_object()) {
    return std::unexpected(McpStdioError{McpStdioErrorKind::protocol, "tools/call result is not an object"});
  }
  return result;
}

// Closing standard input comes first because it is the child's sign to leave; waiting before that
// could use up the whole grace period. kill() follows whether or not the child left in time.
void McpStdioClient::close(std::chrono::milliseconds grace) {
  if (ended_) return;
  process_.close_stdin();
  (void)process_.wait_for(grace);
  kill();
}

// ended_ is set first, which makes repeated calls harmless, such as the destructor's after
// close(). The signal must precede the wait, which could otherwise last as long as the child
// chooses to run.
void McpStdioClient::kill() {
  if (ended_) return;
  ended_ = true;
  (void)process_.kill_group(SIGKILL);
  process_.close_stdin();
  (void)process_.wait();
}

}  // namespace halvet
