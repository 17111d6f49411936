#pragma once
// One streamed HTTP request (a model call's POST) on a libcurl multi handle owned by this
// object and driven on the caller's thread. Each wait blocks in curl_multi_poll until the
// nearer of the chunk and heartbeat deadlines (steady clock); a stop request wakes it at
// once through curl_multi_wakeup. Body bytes are queued by the write callback and handed
// out one chunk at a time in arrival order; curl is driven only while that queue is
// empty, so the body is never buffered whole. Redirects are not followed.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/http_client.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/stream_timing.h"
#include "infra/result.h"

namespace halvet {

// Display text of a transfer that failed after the response head; curl's text is its cause.
inline constexpr std::string_view kBodyDecodeError = "error decoding response body";

// "Stream timeout - no data received for {N} seconds", N the timeout in whole seconds.
inline constexpr std::string_view kStreamTimeoutPrefix = "Stream timeout - no data received for ";
std::string stream_timeout_text(std::chrono::milliseconds timeout);

enum class StreamEventKind {
  chunk,          // `bytes` holds the next body chunk
  end,            // the body ended cleanly
  failed,         // the body broke off: `error` is kBodyDecodeError with curl's text as cause
  chunk_timeout,  // nothing arrived within `timeout`
  heartbeat,      // the heartbeat interval passed; the chunk timer keeps running
  cancelled,      // the stop token was set
};

struct StreamEvent {
  StreamEventKind kind = StreamEventKind::end;
  std::string bytes;
  std::chrono::milliseconds timeout{0};  // the chunk timeout of this wait
  ErrorWithCauses error;
};

class StreamingRequest {
 public:
  StreamingRequest();
  ~StreamingRequest();
  StreamingRequest(const StreamingRequest&) = delete;
  StreamingRequest& operator=(const StreamingRequest&) = delete;

  // Sends the request and waits for the final response head, racing `stop` (which also
  // governs every later wait) and, when given, the initial chunk timeout: the wait for the
  // head counts against it, and so does the first wait for a chunk, whose timer then runs
  // from the send instead of from its own start. Errors: "E_REQUEST_CANCELLED";
  // stream_timeout_text of the timeout when no head came in time; curl's own text when
  // the request could not be sent; the client's text for a request it refuses. One call
  // per object.
  Result<http::ResponseHead> send(http::Request request, std::stop_token stop,
                                  std::optional<std::chrono::milliseconds> initial_timeout = std::nullopt);

  // The rest of the body as text (an error body), racing the token. Errors:
  // "E_REQUEST_CANCELLED" or kBodyDecodeError.
  Result<std::string> read_body();

  // Waits for the first of: the stop token, the chunk timer, the heartbeat timer and the
  // next body chunk. Before a wait that follows a chunk (and before the first) the chunk
  // timeout and heartbeat interval are read from `timing` and both timers are armed from
  // now; after a heartbeat only the heartbeat timer is re-armed (interval read anew).
  // When several events are ready together, the one checked first rotates.
  StreamEvent next(const StreamTiming& timing, bool saw_payload);

  // Ends the transfer and closes its connection; later waits report the end.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvet
