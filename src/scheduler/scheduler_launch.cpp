// A launch by a wake-up entry (or a second start handed over by the running instance) fires
// the task it names, or every task due at its slot; start-up then fires the enabled one-time
// tasks whose time passed while the program was closed, and writes every enabled task's
// wake-up entry again. A program that such a launch started runs what it fires itself
// (unattended_runs.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "chat/transcript/chat_redaction.h"
#include "chat/turn/chat_request_start.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"
#include "infra/crypto.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "platform/shell/app.h"
#include "runtime/session/chat_store.h"
#include "runtime/session/stored_chat.h"
#include "scheduler/scheduled_launch.h"
#include "scheduler/scheduler.h"
#include "scheduler/unattended_runs.h"

namespace halvet {

namespace {

Result<std::optional<SchedulerPendingTrigger>> fire_due_at_slot(const SchedulerContext& ctx, const std::string& source,
                                                                const std::optional<std::string>& slot_text) {
  const std::string slot = normalize_scheduled_at(slot_text);
  const auto at = parse_rfc3339(slot);
  if (!at) return fail("Failed to parse scheduled scan time: " + slot);
  if (*at - now() > std::chrono::seconds(60)) {
    emit_log_event(kLogWarn, "scheduler.trigger", Json{{"status", "ignored_early_scan"}, {"scheduled_at", slot}});
    return std::optional<SchedulerPendingTrigger>{};
  }
  std::vector<std::string> due;
  {
    std::lock_guard lock(scheduler_store_lock());
    auto tasks = load_scheduler_tasks(ctx);
    if (!tasks) return fail(std::move(tasks.error()));
    for (const SchedulerTask& task : *tasks) {
      if (is_task_due(task, *at)) due.push_back(task.id);
    }
  }
  std::optional<SchedulerPendingTrigger> first;
  for (const std::string& id : due) {
    auto fired = trigger_scheduled_task(ctx, id, source, slot);
    if (!fired) return fail(std::move(fired.error()));
    if (!first && *fired) first = std::move(*fired);
  }
  return first;
}

}  // namespace

Result<std::optional<SchedulerPendingTrigger>> handle_scheduled_launch(const SchedulerContext& ctx,
                                                                       const std::vector<std::string>& args) {
  const std::string source = scheduled_arg_value(args, kScheduledTriggerSourceArg).value_or("launchd");
  const std::optional<std::string> slot = scheduled_arg_value(args, kScheduledTriggerTsArg);
  Result<std::optional<SchedulerPendingTrigger>> result = std::optional<SchedulerPendingTrigger>{};
  if (std::find(args.begin(), args.end(), kScheduledScanArg) != args.end()) {
    result = fire_due_at_slot(ctx, source, slot);
  } else {
    const auto task_id = scheduled_arg_value(args, kScheduledTaskIdArg);
    if (!task_id) return std::optional<SchedulerPendingTrigger>{};
    result = trigger_scheduled_task(ctx, *task_id, source, slot);
  }
  if (!result) return result;
  if (Status synced = sync_os_schedules(ctx); !synced) {
    emit_log_event(kLogWarn, "scheduler.os_sync",
                   Json{{"status", "post_trigger_sync_failed"}, {"error_code", event_error_code(synced.error())}});
  }
  return result;
}

Status sync_os_schedules(const SchedulerContext& ctx) {
  const SystemTime current = now();
  std::vector<std::pair<std::string, std::string>> late;
  {
    std::lock_guard lock(scheduler_store_lock());
    auto tasks = load_scheduler_tasks(ctx);
    if (!tasks) return fail(std::move(tasks.error()));
    // Every enabled entry is written again: its fields follow the offset between the user's
    // zone and the system's at the next firing, which daylight saving moves.
    for (const SchedulerTask& task : *tasks) {
      if (!task.enabled) continue;
      if (Status written = register_os_schedule(ctx, task); !written) {
        emit_log_event(kLogWarn, "scheduler.os_sync",
                       Json{{"status", "entry_rewrite_failed"},
                            {"task_id", task.id},
                            {"error_code", event_error_code(written.error())}});
      }
    }
    for (const SchedulerTask& task : *tasks) {
      if (!task.enabled || !task.one_time_at || trim(*task.one_time_at).empty()) continue;
      auto at = parse_one_time_at(task.one_time_at);
      if (!at) {
        emit_log_event(kLogWarn, "scheduler.trigger",
                       Json{{"status", "invalid_one_time_at_during_sync"},
                            {"task_id", task.id},
                            {"error_code", event_error_code(at.error())}});
        continue;
      }
      if (**at <= current) late.emplace_back(task.id, scheduler_timestamp(**at));
    }
  }
  for (const auto& [id, at] : late) {
    auto fired = trigger_scheduled_task(ctx, id, "os_sync_late", at);
    if (!fired) return fail(std::move(fired.error()));
  }
  return {};
}

}  // namespace halvet

// ---- unattended runs --------------------------------------------------------------------

namespace halvet {

namespace {

constexpr std::string_view kUnattendedRunLogEvent = "scheduler.unattended_run";
// The page's default mode; a scheduled run is held to default permissions by the registry
// whatever the request names.
constexpr std::string_view kUnattendedPermissionMode = "auto_review";

struct UnattendedTurnEnd {
  bool failed = false;
  std::string text;  // the final content, or the error text
};

// The end of one turn, as its chat:done or chat:error reports it.
struct UnattendedTurnWatch {
  std::string request_id;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<UnattendedTurnEnd> end;

  void take(const std::string& payload, bool failed) {
    Result<Json> parsed = parse_json_strict(payload);
    if (!parsed || !parsed->is_object()) return;
    if (parsed->value("request_id", std::string()) != request_id) return;
    const char* key = failed ? "error" : "content";
    const auto it = parsed->find(key);
    std::string text = it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    {
      std::lock_guard lock(mutex);
      if (end) return;
      end = UnattendedTurnEnd{failed, std::move(text)};
    }
    changed.notify_all();
  }
};

void log_unattended(std::string_view level, std::string_view status, const SchedulerPendingTrigger& trigger,
                    std::optional<std::string> error = std::nullopt) {
  Json fields{{"status", std::string(status)}, {"task_id", trigger.task_id}, {"run_id", trigger.run_id}};
  if (error) fields["error_code"] = event_error_code(*error);
  emit_log_event(level, kUnattendedRunLogEvent, std::move(fields));
}

std::string unattended_json_text(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored chat of the run's session, or a new one; a title that is not a scheduler title
// becomes the task's.
StoredChatSession unattended_chat_for_run(const SchedulerPendingTrigger& trigger, const std::string& session_id,
                               const std::string& title) {
  Result<std::optional<StoredChatSession>> stored = get_chat_session(session_id);
  if (!stored) log_unattended(kLogWarn, "session_read_failed", trigger, stored.error());
  if (stored && *stored) {
    StoredChatSession session = std::move(**stored);
    if (!session.title.starts_with(kScheduledTitlePrefix)) session.title = title;
    return session;
  }
  StoredChatSession session;
  session.id = session_id;
  session.title = title;
  session.created_at = now_epoch_ms_clamped();
  session.updated_at = session.created_at;
  return session;
}

// Saves the chat as the page does: redacted, the stored session, then its chat history.
void save_unattended_chat(ChatManager& manager, StoredChatSession& session, const SchedulerPendingTrigger& trigger) {
  redact_session_for_save(session);
  session.updated_at = std::max(session.updated_at, now_epoch_ms_clamped());
  if (Result<SessionIndexEntry> saved = save_chat_session_files(manager.sessions, session); !saved) {
    log_unattended(kLogWarn, "session_save_failed", trigger, saved.error());
    return;
  }
  SyncChatHistoryRequest history;
  history.session_id = session.id;
  if (session.title != kDefaultChatTitle) history.session_title = session.title;
  for (const Json& message : session.messages) {
    history.messages.push_back(ChatHistoryMessage{unattended_json_text(message, "role"), unattended_json_text(message, "content")});
  }
  if (Result<std::string> synced = sync_chat_history_file(manager.sessions, history); !synced) {
    log_unattended(kLogWarn, "history_sync_failed", trigger, synced.error());
  }
}

// A stored message's text as the page sends it: the trimmed content, then the block of the
// conversation snippets the user selected for it.
std::string unattended_message_text(const Json& message) {
  const std::string content(trim(unattended_json_text(message, "content")));
  std::vector<std::string> entries;
  if (const Json* snippets = json_member(message, "contextSnippets"); snippets && snippets->is_array()) {
    for (const Json& snippet : *snippets) {
      const std::string text(trim(unattended_json_text(snippet, "text")));
      if (text.empty()) continue;
      std::vector<std::string> source;
      if (const std::string role = unattended_json_text(snippet, "sourceRole"); !role.empty()) source.push_back(role + " message");
      if (const std::string id = unattended_json_text(snippet, "sourceMessageId"); !id.empty()) source.push_back(id);
      std::string entry = concat(entries.size() + 1, ". Selected text",
                                 source.empty() ? std::string() : concat(" (", join_texts(source, ", "), ")"), ":");
      for (std::string_view line : text_lines(text)) entry += concat("\n   ", line);
      entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return content;
  const std::string block = "Selected conversation context:\n\n" + join_texts(entries, "\n\n");
  return content.empty() ? block : concat(content, "\n\n", block);
}

// A stored message's attachments as the page sends them: those with a path, trimmed, each
// named (its own name, else the path's last segment, else "file"), with size and type.
std::optional<Json> unattended_message_attachments(const Json& message) {
  const Json* list = json_member(message, "attachments");
  if (!list || !list->is_array()) return std::nullopt;
  Json out = Json::array();
  for (const Json& attachment : *list) {
    const std::string path(trim(unattended_json_text(attachment, "path")));
    if (path.empty()) continue;
    std::string name(trim(unattended_json_text(attachment, "name")));
    if (name.empty()) {
      const std::size_t cut = path.find_last_of("/\\");
      name = trim(cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1));
    }
    if (name.empty()) name = "file";
    Json entry{{"name", name}, {"path", path}};
    if (const Json* size = json_member(attachment, "size"); size && size->is_number_unsigned()) entry["size"] = *size;
    if (const Json* mime = json_member(attachment, "mimeType"); mime && mime->is_string()) entry["mimeType"] = *mime;
    out.push_back(std::move(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The request the page queues for a run: the session's messages up to the new prompt (with
// their selected snippets and attachments), the session's model, the page's default mode
// and the run's execution context.
Json unattended_request_json(const StoredChatSession& session, std::size_t message_count, const std::string& request_id,
                      const SchedulerPendingTrigger& trigger) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < message_count && i < session.messages.size(); ++i) {
    const Json& message = session.messages[i];
    Json entry{{"role", unattended_json_text(message, "role")}, {"content", unattended_message_text(message)}};
    if (auto attachments = unattended_message_attachments(message)) entry["attachments"] = std::move(*attachments);
    messages.push_back(std::move(entry));
  }
  Json request{{"request_id", request_id},
               {"session_id", session.id},
               {"permission_mode", std::string(kUnattendedPermissionMode)},
               {"messages", std::move(messages)},
               {"execution_context", {{"kind", "scheduled_run"}, {"task_id", trigger.task_id}, {"run_id", trigger.run_id}}}};
  if (session.selected_model_id && !trim(*session.selected_model_id).empty()) {
    request["model_id"] = *session.selected_model_id;
  }
  return request;
}

// Admits the turn; a busy session or a full registry is waited out as the page's queue does.
Result<std::string> start_unattended_turn(const std::shared_ptr<ChatManager>& manager, const shell::App& app,
                                   const Json& request_json, std::stop_token stop) {
  for (;;) {
    Result<ChatRequest> request = ChatRequest::from_json(request_json);
    if (!request) return fail(std::move(request.error()));
    Result<std::string> started = start_chat(manager, &app, std::move(*request));
    if (started) return started;
    const bool waits = started.error().starts_with(kSessionBusy) || started.error().starts_with(kGlobalLimit);
    if (!waits || !sleep_for(std::chrono::seconds(1), stop)) return started;
  }
}

Status finish_unattended_run(const shell::App& app, const SchedulerPendingTrigger& trigger, std::string_view status,
                  std::optional<std::string> error) {
  SchedulerFinishRunRequest finish{trigger.task_id, trigger.run_id, std::string(status), std::move(error)};
  return finish_scheduled_run(scheduler_context(app), finish);
}

void run_unattended_trigger(const shell::App& app, const std::shared_ptr<ChatManager>& manager,
                       const SchedulerPendingTrigger& trigger, std::stop_token stop) {
  const std::string prompt(trim(trigger.prompt));
  if (prompt.empty()) {
    if (Status st = finish_unattended_run(app, trigger, "failed", std::string(kEmptyScheduledPromptError)); !st)
      log_unattended(kLogWarn, "finish_failed", trigger, st.error());
    return;
  }
  const std::string session_id = scheduled_session_id(trigger.task_id);
  StoredChatSession session = unattended_chat_for_run(trigger, session_id, scheduled_session_title(trigger.task_name, trigger.task_id));
  const std::string request_id = "req-" + uuid_v4();
  const std::string assistant_id = "assistant-" + uuid_v4();
  session.messages.push_back(Json{{"id", "user-" + uuid_v4()}, {"role", "user"}, {"content", prompt}});
  const Json request = unattended_request_json(session, session.messages.size(), request_id, trigger);
  session.messages.push_back(Json{{"id", assistant_id}, {"role", "assistant"}, {"content", ""}, {"requestId", request_id}});
  save_unattended_chat(*manager, session, trigger);

  auto watch = std::make_shared<UnattendedTurnWatch>();
  watch->request_id = request_id;
  const shell::ListenerId on_done = app.listen("chat:done", [watch](const std::string& p) { watch->take(p, false); });
  const shell::ListenerId on_error = app.listen("chat:error", [watch](const std::string& p) { watch->take(p, true); });
  struct Unlisten {
    const shell::App& app;
    shell::ListenerId done, error;
    ~Unlisten() {
      app.unlisten(done);
      app.unlisten(error);
    }
  } unlisten{app, on_done, on_error};

  Result<std::string> started = start_unattended_turn(manager, app, request, stop);
  std::string status;
  std::optional<std::string> error;
  std::string content;
  std::string completion;
  if (!started) {
    log_unattended(kLogWarn, "start_failed", trigger, started.error());
    status = "failed";
    error = started.error();
    content = "Error: " + started.error();
    completion = "error";
  } else {
    if (Status marked = mark_scheduled_run_started(scheduler_context(app),
                                                   SchedulerMarkRunStartedRequest{trigger.task_id, trigger.run_id, request_id});
        !marked) {
      log_unattended(kLogWarn, "mark_started_failed", trigger, marked.error());
    }
    log_unattended(kLogInfo, "started", trigger);
    std::optional<UnattendedTurnEnd> end;
    {
      std::unique_lock lock(watch->mutex);
      watch->changed.wait(lock, stop, [&] { return watch->end.has_value(); });
      end = watch->end;
    }
    if (!end || (!end->failed && trim(end->text) == kStoppedByUser)) {
      status = "stopped";
      content = "Stopped.";
      completion = "stopped";
    } else if (end->failed) {
      status = "failed";
      error = end->text;
      content = "Error: " + end->text;
      completion = "error";
    } else {
      status = "completed";
      content = end->text;
      completion = "done";
    }
  }

  // The page may have saved the session meanwhile: its newest stored form gets the answer.
  Result<std::optional<StoredChatSession>> latest = get_chat_session(session_id);
  if (latest && *latest) {
    StoredChatSession fresh = std::move(**latest);
    const bool has_turn = std::ranges::any_of(fresh.messages, [&](const Json& m) { return unattended_json_text(m, "id") == assistant_id; });
    if (has_turn) session = std::move(fresh);
  }
  for (Json& message : session.messages) {
    if (unattended_json_text(message, "id") != assistant_id) continue;
    message["content"] = content;
    message["completionStatus"] = completion;
  }
  save_unattended_chat(*manager, session, trigger);
  if (Status st = finish_unattended_run(app, trigger, status, error); !st) log_unattended(kLogWarn, "finish_failed", trigger, st.error());
  log_unattended(kLogInfo, "finished:" + status, trigger);
}

void take_unattended_and_run(const shell::App& app, const std::string& payload) {
  Result<Json> parsed = parse_json_strict(payload);
  if (!parsed) return;
  const std::string run_id = unattended_json_text(*parsed, "run_id");
  auto runs = app.try_state<UnattendedRuns>();
  auto runtime = app.try_state<SchedulerRuntimeState>();
  auto manager = app.try_state<ChatManager>();
  if (run_id.empty() || !runs || !runtime || !manager) return;
  std::optional<SchedulerPendingTrigger> taken;
  {
    std::lock_guard lock(runs->mutex);
    if (runs->ending) return;
    taken = take_unattended_trigger(*runtime, run_id, runs->page_called);
    if (!taken) return;
    ++runs->active;
  }
  log_unattended(kLogInfo, "taken", *taken);
  spawn([app, manager, runs, trigger = std::move(*taken)](std::stop_token stop) {
    struct Done {
      const shell::App& app;
      UnattendedRuns& runs;
      ~Done() {
        {
          std::lock_guard lock(runs.mutex);
          --runs.active;
        }
        end_unattended_program_if_idle(app);
      }
    } done{app, *runs};
    run_unattended_trigger(app, manager, trigger, std::move(stop));
  });
}

}  // namespace

std::string scheduled_session_id(std::string_view task_id) {
  return std::string(kScheduledSessionPrefix) + std::string(task_id);
}

std::string scheduled_session_title(std::string_view task_name, std::string_view task_id) {
  const std::string_view name = trim(task_name);
  if (name.starts_with(kScheduledTitlePrefix)) return std::string(name);
  if (!name.empty()) return std::string(kScheduledTitlePrefix) + std::string(name);
  const std::string_view id = trim(task_id);
  return std::string(kScheduledTitlePrefix) + std::string(id.empty() ? std::string_view("Task") : id);
}

std::optional<SchedulerPendingTrigger> take_unattended_trigger(SchedulerRuntimeState& runtime, std::string_view run_id,
                                                               const std::atomic<bool>& page_called) {
  std::lock_guard lock(runtime.mutex);
  if (page_called.load()) return std::nullopt;
  auto& queue = runtime.pending_triggers;
  const auto it = std::ranges::find_if(queue, [run_id](const SchedulerPendingTrigger& t) { return t.run_id == run_id; });
  if (it == queue.end()) return std::nullopt;
  SchedulerPendingTrigger taken = std::move(*it);
  queue.erase(it);
  return taken;
}

void install_unattended_runs(const shell::App& app) {
  if (!app.manage(std::make_shared<UnattendedRuns>())) return;
  app.listen(std::string(kSchedulerTriggerEvent), [core = std::weak_ptr<shell::AppCore>(app.core())](const std::string& payload) {
    if (auto alive = core.lock()) take_unattended_and_run(shell::App(std::move(alive)), payload);
  });
}

void note_unattended_page_call(const shell::App& app) {
  if (auto runs = app.try_state<UnattendedRuns>()) runs->page_called.store(true);
}

void end_unattended_program_if_idle(const shell::App& app) {
  auto runs = app.try_state<UnattendedRuns>();
  if (!runs) return;
  {
    std::lock_guard lock(runs->mutex);
    if (runs->active > 0 || runs->ending) return;
    if (app.event_stream_count() > 0) {
      // A page is open: the program stays for it, as any start the user made.
      emit_log_event(kLogInfo, kUnattendedRunLogEvent, Json{{"status", "kept_for_page"}});
      return;
    }
    runs->ending = true;
  }
  emit_log_event(kLogInfo, kUnattendedRunLogEvent, Json{{"status", "program_exit"}});
  app.exit(0);
}

}  // namespace halvet
