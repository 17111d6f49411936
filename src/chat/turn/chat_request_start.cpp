/*
 * Admits a chat request into the running registry and runs its turn on a spawned task. start_chat
 * settles the ids, registers, and hands a shared TurnTask to run_chat_request, which runs the
 * turn, cleans up, releases the registry entry and only then reports a panic, a cancellation, a
 * failure or a completion. Turn errors travel as text, and that text alone separates a
 * cancellation from a failure. Once registered, the ids must be released by exactly one side: the
 * task's guard, or start_chat when the spawn throws.
 */
#include "chat/turn/chat_request_start.h"

#include <chrono>
#include <optional>

#include "chat/turn/chat_turn.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_payloads.h"
#include "infra/crypto.h"
#include "infra/file_hash.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/time.h"
#include "platform/shell/app.h"
#include "tools/files/files_transactional.h"

namespace halvet {
namespace {

// Everything the turn task owns.
struct TurnTask {
  // Shared ownership keeps the manager alive until the detached task has made its release call.
  std::shared_ptr<ChatManager> manager;
  std::optional<shell::App> app;
  std::string request_id;
  std::string session_id;
  ChatRequest request;
  std::stop_source source;
  MonoTime started;
};

// Serialising sits inside the try as well, so a throw from it or from the emit is dropped and the
// caller goes on.
void emit_turn_event(const std::optional<shell::App>& app, std::string_view event, const OrderedJson& payload) {
  if (!app) return;
  try {
    app->emit_text(event, to_json_text(payload));
  } catch (...) {
    // Delivery is best effort; the request has ended either way.
  }
}

// The step and tool-call counts are fixed at 0 because TurnTask holds no record of the turn's
// progress; only the duration is measured, in milliseconds from `started`.
Json turn_end_fields(const TurnTask& t, std::string_view status) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - t.started).count();
  return Json{{"request_id", t.request_id},
              {"session_id_hash", short_sha256_hex(t.session_id)},
              {"step", 0},
              {"tool_calls", 0},
              {"dur_ms", elapsed > 0 ? elapsed : 0},
              {"status", status}};
}

// Steps after the turn: the session's transactional clean-up, then the release, which a
// scope guard performs even when the clean-up throws.
void clean_up_and_release(TurnTask& t) {
  // Declared before the try, so its destructor runs last, after the clean-up or the logging of its
  // failure; the request stays registered while its session's writes are being cleared.
  struct Release {
    TurnTask& t;
    ~Release() { release_running_request(*t.manager, t.request_id, t.session_id); }
  } release{t};
  try {
    const auto [cleared, removed] = clean_up_session_writes(t.manager->sessions, t.session_id);
    if (cleared > 0 || removed > 0) {
      emit_log_event(kLogInfo, "files.transactional.cleanup",
                     Json{{"request_id", t.request_id},
                          {"session_id_hash", short_sha256_hex(t.session_id)},
                          {"cleared_pending_writes", cleared},
                          {"removed_tmp_files", removed}});
    }
  } catch (const std::exception& e) {
    write_log_line(kLogWarn, "[chat] transactional cleanup failed request=" + t.request_id + " error=" + e.what());
  } catch (...) {
    write_log_line(kLogWarn, "[chat] transactional cleanup failed request=" + t.request_id);
  }
}

void run_chat_request(TurnTask& t, std::stop_token pool_stop) {
  // Program exit stops the turn like a user's stop.
  std::stop_callback exit_stops_turn(pool_stop, [&t] { t.source.request_stop(); });
  // At most one of these is set: `error` when the turn returned a failure, `panic` when it threw.
  // Both empty means the turn completed.
  std::optional<std::string> error;
  std::optional<std::string> panic;
  try {
    const shell::App* app = t.app ? &*t.app : nullptr;
    // A test's replacement turn wins even when an app is present. With neither, the request ends
    // as an ordinary failure carrying kChatTurnNotAvailable.
    Status st = t.manager->run_chat_turn_for_tests
                    ? t.manager->run_chat_turn_for_tests(t.request, app, *t.manager, t.request_id, t.source.get_token())
                : app ? run_chat_turn(t.request, *app, *t.manager, t.request_id, t.source.get_token())
                      : Status(fail(std::string(kChatTurnNotAvailable)));
    if (!st) error = std::move(st.error());
  } catch (...) {
    // Holding the throw as text lets the clean-up and the report below still run.
    panic = panic_payload_text(std::current_exception());
  }

  // Must come before the reports below: a page that reacts to one of those events finds the
  // request already released.
  clean_up_and_release(t);

  if (panic) {
    write_log_line(kLogError, "[chat] panic in worker request=" + t.request_id + " session=" + t.session_id +
                                  " panic=" + *panic);
    Json fields = turn_end_fields(t, "panic");
    fields.erase("step");
    fields.erase("tool_calls");
    fields["error_code"] = event_error_code(*panic);
    emit_log_event(kLogError, "chat.panic", std::move(fields));
    emit_turn_event(t.app, "chat:error",
                    ChatErrorPayload{t.request_id, mask_secret_values("Internal panic in chat worker: " + *panic)}.to_json());
  } else if (error && is_request_cancelled(*error)) {
    // A stop reaches the page as `chat:done` with the fixed kStoppedByUser text, not as
    // `chat:error`; only the log names it cancelled.
    Json fields = turn_end_fields(t, "cancelled");
    fields["error_code"] = event_error_code(*error);
    emit_log_event(kLogWarn, "chat.cancelled", std::move(fields));
    emit_turn_event(t.app, "chat:done", ChatDonePayload{t.request_id, std::string(kStoppedByUser)}.to_json());
  } else if (error) {
    Json fields = turn_end_fields(t, "failed");
    fields["error_code"] = event_error_code(*error);
    emit_log_event(kLogWarn, "chat.done", std::move(fields));
    // A provider's refusal may quote the key it was sent.
    emit_turn_event(t.app, "chat:error", ChatErrorPayload{t.request_id, mask_secret_values(*error)}.to_json());
  } else {
    // No event is emitted here, since a successful turn has already sent its own `chat:done`; a
    // second one would report the ending twice.
    emit_log_event(kLogInfo, "chat.done", turn_end_fields(t, "completed"));
  }
}

}  // namespace

// Rethrowing is how the stored exception's type is recovered. A null pointer, or a thrown value
// such as an int, falls through to the fixed text.
std::string panic_payload_text(const std::exception_ptr& payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

Result<std::string> start_chat(std::shared_ptr<ChatManager> manager, const shell::App* app, ChatRequest request) {
  std::string request_id = request.request_id ? *request.request_id : uuid_v4();
  std::string session_id = request.session_id ? *request.session_id : request_id;
  RequestAdmission admission;
  if (request.execution_context) admission.execution_context = std::get<ScheduledRunExecutionContext>(*request.execution_context);
  admission.permission_mode = request.permission_mode;
  // Read the message before `request` is moved into the task below.
  admission.user_message = latest_user_message_text(request.messages);

  auto source = register_running_request(*manager, request_id, session_id, std::move(admission));
  if (!source) return fail(std::move(source.error()));

  emit_log_event(kLogInfo, "chat.start",
                 Json{{"request_id", request_id},
                      {"session_id_hash", short_sha256_hex(session_id)},
                      {"step", 0},
                      {"tool_calls", 0},
                      {"status", "registered"}});
  // The ids are copied, not moved, because the failure path and the return value still need them.
  // The clock starts here, so time spent on admission is not part of the reported duration.
  auto task = std::make_shared<TurnTask>(TurnTask{manager, app ? std::optional<shell::App>(*app) : std::nullopt,
                                                  request_id, session_id, std::move(request), std::move(*source),
                                                  mono_now()});
  try {
    // The captured shared_ptr keeps the TurnTask alive after start_chat has returned.
    spawn([task](std::stop_token pool_stop) { run_chat_request(*task, std::move(pool_stop)); });
  } catch (const std::exception& e) {
    // No task will run, so no guard will release the entry; without this call the ids would stay
    // registered.
    release_running_request(*manager, request_id, session_id);
    return fail(std::string("failed to start the chat task: ") + e.what());
  }
  return request_id;
}

}  // namespace halvet
