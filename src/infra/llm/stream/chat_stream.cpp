/*
 * Sends one streaming chat request, feeds the server-sent events of a 2xx reply to a
 * route-specific parser, and turns the result into a chat response or a refusal the caller can act
 * on. run_stream_attempt drives it: it fits and reports the history, builds and sends the body,
 * then lets StreamRun pull events, where bytes go through the frame reader and completed frames on
 * to the parser. A stream that stalls before any payload, or ends without content, may be replayed
 * once as a plain request if the attempt provides one. Cancellation is checked before each send,
 * and dumps and diagnostics are filled along the way.
 */
#include "infra/llm/stream/chat_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/llm/stream/payload_dump.h"
#include "infra/llm/stream/raw_sse_dump.h"
#include "infra/llm/stream/skill_progress.h"
#include "infra/llm/stream/sse_frames.h"
#include "infra/llm/stream/stream_diagnostics.h"
#include "infra/llm/stream/stream_transport.h"
#include "infra/llm/stream/stream_usage.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

std::uint64_t elapsed_ms(MonoTime since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - since).count();
  // A negative difference becomes 0; cast directly to unsigned, -1 would turn into an enormous
  // duration.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// White space alone counts as empty, and so does an answer that holds nothing but reasoning: "\n"
// with no tool calls is empty, while "" with one tool call is not.
bool answer_is_empty(const LlmChatResponse& r) { return trim(r.text).empty() && r.tool_calls.empty(); }

EmptyResponseReport report_empty_answer(const StreamCallIdentity& id, std::string_view label, const LlmChatResponse& r,
                                        bool saw_payload, std::optional<std::string> error) {
  EmptyResponseCounts counts;
  counts.assistant_text_chars = scalar_count(r.text);
  counts.thinking_chars = scalar_count(r.reasoning);
  counts.reasoning_replay_chars = r.reasoning_replay ? scalar_count(*r.reasoning_replay) : 0;
  counts.block_count = r.assistant_parts.size();
  // Callers come here after answer_is_empty, which already requires that there are no tool calls.
  counts.tool_calls = 0;
  return log_empty_response(id, label, r.finish_reason, counts, saw_payload, r.usage, std::move(error));
}

// Why a stream ended before its end: the stall report and the replay decision read the
// kind, the caller gets the text.
struct StreamFailure {
  // Two kinds, chunk_timeout and body_broke_off, count as stalls for is_replayable_stall; a new
  // kind is not replayed until it is added there.
  enum class Kind {
    cancelled,       // the stop token was set
    chunk_timeout,   // nothing arrived in time; the text is stream_timeout_text
    body_broke_off,  // the transfer failed after the head; the text holds kBodyDecodeError
    preview_failed,  // a heartbeat preview could not be sent
  };
  Kind kind = Kind::cancelled;
  std::string text;
};

// The server-sent-event reading of one 2xx response.
class StreamRun {
 public:
  // The reader's callbacks capture this and the members are references, so the object must stay
  // where it was built and the arguments must outlive it. The clock starts here, after the
  // response head came, so durations leave out the time spent sending and waiting for the head.
  StreamRun(const StreamChatRequest& call, const StreamRoute& route, const StreamCallIdentity& id,
            StreamingRequest& stream, StreamParser& parser)
      : call_(call),
        route_(route),
        id_(id),
        stream_(stream),
        parser_(parser),
        started_(mono_now()),
        reader_(
            route.keeps_event_names,
            [this](std::string_view event, std::string_view data, bool done) { return on_frame(event, data, done); },
            [this] { on_first_payload(); }) {}

  // Ok(true): the stream ended; Ok(false): it failed with `stream_error()`; an error
  // ends the call at once.
  Result<bool> read(std::optional<RawSseDump>& dump) {
    // Must be set before the first event: on_chunk, on_frame and finish_stream all dereference
    // dump_. It points at the caller's optional, so resetting that optional turns dumping off here
    // too.
    dump_ = &dump;
    for (;;) {
      // Passes on whether a payload has arrived, as the wait before the first payload is told
      // apart from later ones.
      StreamEvent ev = stream_.next(call_.timing, reader_.saw_payload());
      switch (ev.kind) {
        case StreamEventKind::cancelled:
          failure_ = {StreamFailure::Kind::cancelled, std::string(kRequestCancelled)};
          return false;
        case StreamEventKind::chunk_timeout:
          failure_ = {StreamFailure::Kind::chunk_timeout, stream_timeout_text(ev.timeout)};
          return false;
        case StreamEventKind::heartbeat:
          // A failed preview ends the stream through the false path, so it gets a stall report but
          // no replay.
          if (auto s = parser_.heartbeat(started_); !s) {
            failure_ = {StreamFailure::Kind::preview_failed, s.error()};
            return false;
          }
          continue;
        case StreamEventKind::failed:
          failure_ = {StreamFailure::Kind::body_broke_off, concat("Stream error: ", error_with_sources(ev.error))};
          return false;
        case StreamEventKind::end:
          return true;
        case StreamEventKind::chunk:
          // A reader or parser error leaves as an error, not as false, so run_stream_attempt
          // returns it with neither a stall report nor a replay.
          if (auto s = on_chunk(ev.bytes); !s) return fail(s.error());
          continue;
      }
    }
  }

  // The end of a stream: trailing bytes to the dump, pending frame data parsed, the flush.
  Status finish_stream() {
    write_log_line(kLogInfo, "[api] stream ended normally");
    // Bytes without a line end are still in the line buffer; they are dumped before finish() works
    // on the pending data.
    if (*dump_ && !reader_.line_buffer().empty()) raw_sse_dump_write_trailing_buffer(**dump_, reader_.line_buffer());
    if (auto s = reader_.finish(); !s) return s;
    // Comes after reader_.finish(), which can still hand a last frame to the parser; flushing
    // earlier would miss that frame.
    return parser_.flush();
  }

  // Writes the stall report of the kept failure.
  void report_stall() const {
    std::string_view status;
    std::string_view reason;
    // Payload is tested first, so a chunk timeout after the first payload gets the general status
    // with the failure text, and first_payload_timeout stays reserved for streams that delivered
    // none.
    if (reader_.saw_payload()) {
      status = "chunk_timeout_or_stream_error";
      reason = failure_.text;
    } else if (failure_.kind == StreamFailure::Kind::chunk_timeout) {
      status = "first_payload_timeout";
      reason = "no_first_stream_payload";
    } else {
      status = "stream_error_before_payload";
      reason = failure_.text;
    }
    log_stream_stall(id_, elapsed_ms(started_), status, reason, reader_.saw_payload(), diagnostics_,
                     reader_.line_buffer(), reader_.event_name(), reader_.frame_data());
  }

  // A stall before any payload or content, which a replay may recover.
  bool is_replayable_stall() const {
    const bool stall_like =
        failure_.kind == StreamFailure::Kind::chunk_timeout || failure_.kind == StreamFailure::Kind::body_broke_off;
    // Once payload or content has come, part of the answer may already have been shown, and a
    // second request could repeat it. Cancellations and failed previews are excluded by the kind.
    return stall_like && !reader_.saw_payload() && !parser_.has_content();
  }

  const std::string& stream_error() const { return failure_.text; }
  bool saw_payload() const { return reader_.saw_payload(); }

 private:
  Status on_chunk(std::string_view bytes) {
    // Dumping, counting and the excerpt come before the parse, so a chunk that makes the reader
    // fail still appears in the dump and the stall report.
    if (*dump_) raw_sse_dump_write_chunk(**dump_, bytes);
    diagnostics_.chunk_count = saturating_add(diagnostics_.chunk_count, 1);
    diagnostics_.byte_count = saturating_add(diagnostics_.byte_count, bytes.size());
    remember_stream_excerpt(diagnostics_, "chunk", std::nullopt, bytes.size(), bytes);
    return reader_.push(bytes);
  }

  void on_first_payload() {
    // Routes that keep event names do not log this event; the flag decides that as well as what
    // on_frame passes to the parser.
    if (route_.keeps_event_names) return;
    emit_log_event(kLogInfo, "api.stream_first_payload",
                   nlohmann::json{{"provider", id_.provider},
                                  {"endpoint_group", id_.route},
                                  {"request_id", id_.request_id},
                                  {"step", id_.step},
                                  {"attempt", id_.attempt},
                                  {"dur_ms", elapsed_ms(started_)},
                                  {"status", "ok"}});
  }

  // A completed frame: dumped, counted and remembered; all but "[DONE]" parsed.
  Status on_frame(std::string_view event_name, std::string_view data, bool done) {
    // An unnamed frame is recorded with no event rather than with an empty name.
    std::optional<std::string> event;
    if (!event_name.empty()) event = std::string(event_name);
    if (*dump_) raw_sse_dump_write_frame(**dump_, event, data);
    diagnostics_.frame_count = saturating_add(diagnostics_.frame_count, 1);
    remember_stream_excerpt(diagnostics_, "frame", event, data.size(), data);
    // The end marker is counted and dumped like other frames but kept from the parser. Returning
    // success does not end the read loop; the transport's end event does.
    if (done) return {};
    // The dump above keeps the name in either case; the parser gets an empty one unless the route
    // keeps names.
    return parser_.on_frame(route_.keeps_event_names ? event_name : std::string_view(), data);
  }

  const StreamChatRequest& call_;
  const StreamRoute& route_;
  const StreamCallIdentity& id_;
  StreamingRequest& stream_;
  StreamParser& parser_;
  MonoTime started_;
  std::optional<RawSseDump>* dump_ = nullptr;
  StreamDiagnostics diagnostics_;
  SseFrameReader reader_;
  StreamFailure failure_;
};

std::string stall_replay_line(const StreamRoute& route, std::string_view request_id) {
  return concat("[llm] provider=", route.provider, " ", route.log_qualifier,
                "stream stalled before first payload for request ", request_id, ", replaying once with ",
                route.replay_name);
}

// Runs the replay; Ok(nullopt) when it failed (the INFO line is written), an error only for
// a cancellation.
Result<std::optional<LlmChatResponse>> replay_or_cancel(const StreamChatRequest& call, const StreamRoute& route,
                                                  const StreamAttempt& attempt, const Json& body,
                                                  std::string_view after, std::optional<std::string>& failure) {
  // A stop that came during the failed stream must not start a second request.
  if (auto s = check_request_cancelled(call.stop); !s) return fail(s.error());
  auto answer = attempt.replay(body);
  if (!answer) {
    // Any failure after a stop request is reported as the cancellation, whatever its text, so a
    // connection cut by the stop is not logged as a failed replay.
    if (is_request_cancelled(answer.error()) || call.stop.stop_requested()) return fail(std::string(kRequestCancelled));
    write_log_line(kLogInfo, concat("[llm] provider=", route.provider, " ", route.log_qualifier,
                                    "non-stream replay failed after ", after,
                                    " for request ", call.request_id, ": ", answer.error()));
    // Handed back beside the empty optional so that the caller can put it in its empty-answer
    // report; the stall path ignores it and returns the stream's own error.
    failure = answer.error();
    return std::optional<LlmChatResponse>{};
  }
  // The replay belongs to the attempt whose stream failed and takes its number, not the next one.
  answer->attempt = attempt.attempt;
  return std::optional<LlmChatResponse>{std::move(*answer)};
}

}  // namespace

Result<ReplayReply> post_non_stream_replay(const StreamChatRequest& call, http::Request request, const Json& body) {
  request.body = to_json_text(body);
  request.options = call.client;
  auto response = post_and_collect(std::move(request), call.stop);
  // Tested before the response, so a reply that arrives just as the user stops is dropped and the
  // call still ends as cancelled.
  if (call.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  if (!response) {
    if (is_request_cancelled(response.error())) return fail(std::move(response.error()));
    return fail(concat("non-stream replay failed network_error: ", response.error()));
  }
  std::string status = http_status_text(response->status);
  // Only 200 to 299 pass: 204 is returned as a reply, while 304 becomes an error with its status
  // and body.
  if (response->status < 200 || response->status > 299)
    return fail(concat("non-stream replay failed ", status, ": ", sanitize_utf8(response->body)));
  return ReplayReply{std::move(status), std::move(response->body)};
}

StreamCallIdentity stream_call_identity(const StreamChatRequest& call, const StreamRoute& route,
                                        std::uint64_t attempt) {
  return StreamCallIdentity{.provider = route.provider,
                            .route = route.route_name,
                            .session_id = call.session_id,
                            .request_id = call.request_id,
                            .step = call.step,
                            .attempt = attempt};
}

ContextCompaction compact_for_stream_call(const StreamChatRequest& call, bool retry_mode) {
  // Retry mode selects the other budget and is also passed on to the compaction itself.
  std::uint64_t budget = retry_mode ? call.config.input_token_budget_retry : call.config.input_token_budget;
  return compact_context_to_budget(call.system_prompt, call.messages, budget, retry_mode,
                                   call.config.context_autocompact_pct);
}

std::string stream_refusal_error(const StreamRoute& route, const HttpRefusal& refusal) {
  return llm_api_error_text(route.error_title, http_status_text(refusal.status), refusal.body);
}

// A refusal by the server is returned as a successful outcome holding HttpRefusal, so the caller
// can choose between another attempt and an error. The attempt is taken by value because its
// request is moved out for the send; the compaction is a reference and may be adjusted here.
Result<StreamAttemptOutcome> run_stream_attempt(const StreamChatRequest& call, const StreamRoute& route,
                                                ContextCompaction& compaction, StreamAttempt attempt) {
  const std::uint64_t n = attempt.attempt;
  const StreamCallIdentity id = stream_call_identity(call, route, n);
  // Reports made before every send; none of them can fail the call.
  fit_history_blocks_to_budget(compaction, attempt.tools, call.system_prompt);
  // Taken after the fitting step, so it describes the history that the body below is built from;
  // each returned answer carries it.
  const CompactionReport report = compaction.report();
  log_memory_payload(call.request_id, call.step, n, call.memory_recall, compaction.messages);
  emit_context_usage(call.emit, call.request_id, call.step, n, compaction);
  log_prompt_metrics(route.provider, call.request_id, call.config.compact_mode, call.system_prompt,
                     compaction.messages, attempt.tools);
  record_payload_usage(call.payload_dump_dir, id, call.config.chat.model);

  // Kept as Json after sending, because a replay sends it again and a refusal carries it back to
  // the caller.
  auto body = attempt.body(compaction);
  if (!body) return fail(body.error());
  const Json* diagnostics = call.turn_diagnostics ? &*call.turn_diagnostics : nullptr;
  write_llm_payload_dump(id, call.payload_dump_dir, *body, diagnostics);
  emit_log_event(kLogInfo, "api.request",
                 nlohmann::json{{"provider", route.provider},
                                {"endpoint_group", route.route_name},
                                {"attempt", n},
                                {"status", "sending"}});

  // Last check before the network. The payload dump and the api.request event are already written
  // by now, so a call cancelled here leaves both without a request having been sent.
  if (auto s = check_request_cancelled(call.stop); !s) return fail(s.error());
  http::Request request = std::move(attempt.request);
  request.method = "POST";
  request.body = to_json_text(*body);
  request.options = call.client;
  // Has to follow the assignment of call.client, which would otherwise overwrite it.
  request.options.follow_redirects = false;  // a redirect would carry the key to another host

  StreamingRequest stream;
  // The false means that no payload has come yet, so waiting for the head uses the limit for that
  // phase.
  auto head = stream.send(std::move(request), call.stop, call.timing.chunk_timeout(false));
  if (!head) return fail(head.error());

  // With redirects off, a 302 also lands here and is returned as a refusal with its own body.
  if (head->status < 200 || head->status > 299) {
    auto text = stream.read_body();
    if (!text) return fail(text.error());
    emit_log_event(kLogWarn, "api.error",
                   nlohmann::json{{"provider", route.provider},
                                  {"endpoint_group", route.route_name},
                                  {"status_code", head->status},
                                  {"status", "http_error"}});
    return StreamAttemptOutcome{HttpRefusal{head->status, std::move(*text), std::move(*body)}};
  }

  emit_log_event(kLogInfo, "api.response",
                 nlohmann::json{{"provider", route.provider},
                                {"endpoint_group", route.route_name},
                                {"status_code", 200},
                                {"status", "ok"}});
  write_log_line(kLogInfo, concat("[api] ", route.provider, " stream started for request ", call.request_id));

  // Declared before run, which keeps a reference to the parser and so must be destroyed first.
  std::unique_ptr<StreamParser> parser = attempt.parser();
  StreamRun run(call, route, id, stream, *parser);
  std::optional<RawSseDump> dump = start_raw_sse_dump(id, call.payload_dump_dir, diagnostics);

  auto ended = run.read(dump);
  if (!ended) return fail(ended.error());

  std::optional<std::string> replay_error;
  if (!*ended) {
    // attempt.replay is empty for an attempt that has no plain form; such a stall goes straight
    // back as the stream's error.
    const bool replay = attempt.replay && run.is_replayable_stall();
    // Written whether or not a replay follows, so a stall stays on record even when the replay
    // then succeeds.
    run.report_stall();
    if (!replay) return fail(run.stream_error());
    write_log_line(kLogInfo, stall_replay_line(route, call.request_id));
    // The stalled connection and its dump are closed first, so they are not held open while the
    // second request runs. The run object stays usable for its error text and payload flag.
    stream.close();
    dump.reset();
    std::optional<std::string> failure;
    auto answer = replay_or_cancel(call, route, attempt, *body, "stream stall", failure);
    // An error here is a cancellation. A replay that merely failed arrives as an empty optional,
    // and the next line then returns the original stall text, since the replay's own error is
    // already in the log.
    if (!answer) return fail(answer.error());
    if (!*answer) return fail(run.stream_error());
    LlmChatResponse r = std::move(**answer);
    // An empty replay answer is still a success, marked by empty_response. The payload flag in the
    // report is false on this path, as a stream with payload is not replayed after a stall.
    if (answer_is_empty(r)) {
      r.empty_response =
          report_empty_answer(id, concat(route.provider, "_stream_stall_non_stream_replay_empty_result"), r,
                              run.saw_payload(), std::nullopt);
    }
    r.compaction = report;
    return StreamAttemptOutcome{std::move(r)};
  }

  if (auto s = run.finish_stream(); !s) return fail(s.error());
  // Read after the flush, when the parser has seen every frame. Unlike the stall path this does
  // not ask about payload: a stream whose frames carried no content is replayed too.
  if (!parser->has_content() && attempt.replay) {
    stream.close();
    dump.reset();
    auto answer = replay_or_cancel(call, route, attempt, *body, "empty stream", replay_error);
    if (!answer) return fail(answer.error());
    // A failed replay does not end the call here: replay_error is set and control falls through to
    // the parser's own answer below.
    if (*answer) {
      LlmChatResponse r = std::move(**answer);
      if (answer_is_empty(r)) {
        r.empty_response = report_empty_answer(id, concat(route.provider, "_non_stream_replay_empty_result"), r,
                                               run.saw_payload(), std::nullopt);
      }
      r.compaction = report;
      return StreamAttemptOutcome{std::move(r)};
    }
  }

  auto answer = parser->finish();
  if (!answer) return fail(answer.error());
  LlmChatResponse r = std::move(*answer);
  r.attempt = n;
  if (answer_is_empty(r)) {
    // A failed replay takes precedence over the payload test. For a provider x the labels are
    // x_empty_stream_non_stream_replay_failed, then x_stream_empty_result when frames came without
    // an answer, and x_stream_empty_without_payload when none came.
    std::string label = replay_error        ? concat(route.provider, "_empty_stream_non_stream_replay_failed")
                        : run.saw_payload() ? concat(route.provider, "_stream_empty_result")
                                            : concat(route.provider, "_stream_empty_without_payload");
    r.empty_response = report_empty_answer(id, label, r, run.saw_payload(), replay_error);
  }
  r.compaction = report;
  return StreamAttemptOutcome{std::move(r)};
}

Result<LlmChatResponse> run_single_attempt_stream(const StreamChatRequest& call, const StreamRoute& route,
                                                  const std::function<StreamAttempt(const ContextCompaction&)>& prepare) {
  ContextCompaction compaction = compact_for_stream_call(call, false);
  // prepare runs before the body of run_stream_attempt, so it sees the compacted history before
  // the fitting step; anything that must match the sent messages belongs in attempt.body, which
  // gets the fitted one.
  auto outcome = run_stream_attempt(call, route, compaction, prepare(compaction));
  if (!outcome) return fail(outcome.error());
  // There is no second attempt on this path, so the refusal becomes the final error text. It is
  // handled first because std::get below throws if the outcome holds a refusal.
  if (auto* refusal = std::get_if<HttpRefusal>(&*outcome)) return fail(stream_refusal_error(route, *refusal));
  return std::get<LlmChatResponse>(std::move(*outcome));
}

bool stream_answer_has_content(const StreamAnswerParts& parts) {
  // Uses the same rule as answer_is_empty, but on parts still being collected: blank text does not
  // count, while a tool call counts as soon as it has an entry in order.
  return !trim(parts.text).empty() || !parts.tool_calls.order.empty();
}

Result<LlmChatResponse> finish_stream_answer(const StreamChatRequest& call, std::string_view provider,
                                             bool strict_fallback_used, StreamAnswerParts parts,
                                             std::optional<std::string> reasoning_replay) {
  // The text and the reasoning replay are read here and moved into the response further down, so
  // this call has to stay ahead of those moves; the tool calls are given away at once.
  auto finalized =
      finalize_stream_tool_calls(provider, strict_fallback_used, parts.text, reasoning_replay,
                                 std::move(parts.tool_calls),
                                 skill_mutation_announcer(call.emit, call.request_id, call.step, call.stop));
  if (!finalized) return fail(finalized.error());
  // The attempt number, compaction report and empty-answer report are not filled in here;
  // run_stream_attempt sets them on the answer it gets from its parser.
  LlmChatResponse r;
  r.assistant_parts = std::move(finalized->assistant_parts);
  r.tool_calls = std::move(finalized->tool_calls);
  r.text = std::move(parts.text);
  r.reasoning = std::move(parts.reasoning);
  r.reasoning_replay = std::move(reasoning_replay);
  r.finish_reason = std::move(parts.finish_reason);
  r.usage = parts.usage;
  return r;
}

}  // namespace halvet
