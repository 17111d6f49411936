/*
 * Registers handlers that connect the front end's chat commands to the functions that run, stop,
 * list and answer requests. Each handler fetches the chat manager from the managed state and reads
 * its arguments, returning the first error it meets before anything is acted on. Results go back
 * as JSON text, with the literal `null` where there is nothing to tell.
 */
#include "main/commands/chat_request_commands.h"

#include "chat/turn/chat_request_start.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "main/commands/chat_state.h"

namespace halvet::commands {

void register_chat_request_commands(CommandRegistry& registry) {
  registry.add("start_chat", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<ChatRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    // start_chat gets a pointer to this local, which ends with the handler; work that outlives the
    // call needs its own copy.
    const shell::App app = args.app();
    auto id = start_chat(*manager, &app, std::move(*request));
    if (!id) return fail(std::move(id.error()));
    return to_json_text(Json(*id));
  });

  registry.add("stop_chat", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto id = args.required<std::string>("requestId");
    if (!id) return fail(std::move(id.error()));
    // No outcome is passed on: the page receives `null` whether or not the id matched a running
    // request.
    cancel_request(**manager, *id);
    return std::string("null");
  });

  registry.add("get_running_requests", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    // The helper already returns JSON text, so it is not encoded a second time.
    return running_requests_json(list_running_requests(**manager));
  });

  registry.add("submit_ask_response", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto call_id = args.required<std::string>("toolCallId");
    if (!call_id) return fail(std::move(call_id.error()));
    auto result = args.required<AskResult>("result");
    if (!result) return fail(std::move(result.error()));
    // The check below concerns the reading of the argument; a request id that was left out is not
    // in itself refused here, and the value is passed on as read.
    auto request_id = args.optional<std::string>("requestId");
    if (!request_id) return fail(std::move(request_id.error()));
    // A refused answer, unlike a cancellation, is reported to the page as this command's error.
    if (Status st = submit_ask_response(**manager, *request_id, *call_id, std::move(*result)); !st) {
      return fail(std::move(st.error()));
    }
    return std::string("null");
  });

  registry.add("submit_approval_response", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto call_id = args.required<std::string>("toolCallId");
    if (!call_id) return fail(std::move(call_id.error()));
    auto approved = args.required<bool>("approved");
    if (!approved) return fail(std::move(approved.error()));
    auto remember = args.optional<bool>("rememberForSession");
    if (!remember) return fail(std::move(remember.error()));
    auto request_id = args.optional<std::string>("requestId");
    if (!request_id) return fail(std::move(request_id.error()));
    auto approval_id = args.optional<std::string>("approvalId");
    if (!approval_id) return fail(std::move(approval_id.error()));
    // The fields are filled by position, in an order that differs from the reading order above.
    // The request id and the approval id have the same type, so swapping them would still compile.
    ApprovalAnswer answer{*request_id, *call_id, *approved, *remember, *approval_id};
    if (Status st = submit_approval_response(**manager, answer); !st) return fail(std::move(st.error()));
    return std::string("null");
  });
}

}  // namespace halvet::commands
