// Commands of the session list and stored chats.
#include "main/commands/session_commands.h"

#include "main/commands/chat_state.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_reference.h"
#include "infra/json.h"
#include "runtime/session/chat_store.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_processes.h"

namespace halvet::commands {

Result<std::size_t> stop_session_processes(const shell::App& app, std::string_view session_id,
                                           std::stop_token stop_token) {
  auto state = app.try_state<ExecRuntimeState>();
  if (!state) return std::size_t{0};
  return stop_session_exec_processes(*state, session_id, std::move(stop_token));
}

Result<std::vector<std::string>> delete_session_local_files(ChatManager& manager, std::string_view session_id) {
  return delete_session(manager.sessions, session_id, [&manager, session_id] {
    std::lock_guard lock(manager.remembered_mutex);
    manager.remembered_approvals.erase(std::string(session_id));
  });
}

void register_session_store_commands(CommandRegistry& registry) {
  registry.add("list_chat_sessions", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto rows = list_sessions_fast();
    if (!rows) return fail(std::move(rows.error()));
    return session_index_compact_json(*rows);
  });

  registry.add("get_source_reference_detail", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto source_id = args.required<std::string>("sourceId");
    if (!source_id) return fail(std::move(source_id.error()));
    auto session_id = args.optional<std::string>("sessionId");
    if (!session_id) return fail(std::move(session_id.error()));
    auto request_id = args.optional<std::string>("requestId");
    if (!request_id) return fail(std::move(request_id.error()));
    auto context_text = args.optional<std::string>("contextText");
    if (!context_text) return fail(std::move(context_text.error()));
    // A text that is no source label answers null before any session is opened.
    if (!normalize_source_label(*source_id)) return std::string("null");
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto view = [](const std::optional<std::string>& text) {
      return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    const std::optional<SourceReferenceDetail> detail = source_reference_detail(
        **sessions, view(*session_id), *source_id, view(*request_id), view(*context_text));
    return detail ? to_json_text(detail->to_json()) : std::string("null");
  });

  registry.add("reconcile_chat_sessions", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto rows = reconcile_sessions_index();
    if (!rows) return fail(std::move(rows.error()));
    return session_index_compact_json(*rows);
  });

  registry.add("get_chat_session", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    auto session = get_chat_session(*id);
    if (!session) return fail(std::move(session.error()));
    return *session ? stored_chat_session_compact_json(**session) : std::string("null");
  });

  registry.add("save_chat_session", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SaveChatSessionRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto entry = save_chat_session_files((*manager)->sessions, std::move(request->session));
    if (!entry) return fail(std::move(entry.error()));
    return session_index_entry_compact_json(*entry);
  });

  registry.add("sync_chat_history", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SyncChatHistoryRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto path = sync_chat_history_file((*manager)->sessions, *request);
    if (!path) return fail(std::move(path.error()));
    return to_json_text(Json(*path));
  });

  // Both deletions stop the session's background processes first and touch no folder when
  // the stop fails.
  registry.add("delete_chat_session", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    if (auto stopped = stop_session_processes(args.app(), *id, args.stop_token()); !stopped) return fail(std::move(stopped.error()));
    auto removed = delete_session((*manager)->sessions, *id);
    if (!removed) return fail(std::move(removed.error()));
    return serialize_removal_result(*removed);
  });

  registry.add("delete_session_local_content", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    if (auto stopped = stop_session_processes(args.app(), *id, args.stop_token()); !stopped) return fail(std::move(stopped.error()));
    auto removed = delete_session_local_files(**manager, *id);
    if (!removed) return fail(std::move(removed.error()));
    return serialize_removal_result(*removed);
  });
}

}  // namespace halvet::commands
