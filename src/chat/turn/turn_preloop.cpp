// The steps between intake and the first step head: the scheduler intent router, the
// preload of skills the user named with "@skill:", and the turn's setup.
#include <nlohmann/json.hpp>

#include "chat/turn/chat_turn.h"
#include "chat/turn/fixed_replies.h"
#include "chat/turn/skill_mentions.h"
#include "chat/tool_calls/runtime_snapshot.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "chat/setup/turn_setup.h"
#include "chat/requests/chat_manager.h"
#include "chat/progress_pack/turn_context_index.h"
#include "chat/transcript/mission_recap.h"
#include "infra/file_hash.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Appends `block` as a new paragraph unless the text already holds it.
void append_paragraph_once(std::string& text, std::string_view block) {
  // The match is a plain substring search, so a block already anywhere in the text is not added
  // again. With text "A" and block "B" the result is "A", a blank line, then "B"; a second call
  // changes nothing.
  if (text.find(block) != std::string::npos) return;
  if (!text.empty()) text += "\n\n";
  text += block;
}

// Preloads the skills the latest user message names; a reply when one failed to load.
Result<std::optional<std::string>> preload_mentioned_skills(ChatTurnState& turn) {
  const std::vector<std::string> names = collect_explicit_skill_mentions(turn.messages);
  if (names.empty()) return std::optional<std::string>{};
  std::vector<LlmMessage> preload_messages;
  // run_pre_loop_steps assigns turn.conversation only after the preload, so the tool calls get a
  // text-only list built from the request messages.
  for (const ChatMessageInput& message : turn.messages)
    preload_messages.push_back(make_text_message(message.role, message.content));
  // A copy, so "skills" is enabled for these calls alone and turn.tool_names stays as it was.
  std::set<std::string> enabled = turn.tool_names;
  enabled.insert("skills");

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A skipped name still uses up its number: for names a, b, c with b already loaded, the calls
    // are built with 1 and 3.
    if (turn.session.loaded_skills.contains(name)) continue;
    if (auto code = cancelled_error_code(turn.stop)) return fail(std::move(*code));
    const LlmToolCall call = build_preflight_skill_load_call(static_cast<std::uint32_t>(i + 1), name);
    const MonoTime started = mono_now();
    const ToolCallContext context = turn_tool_call_context(turn, preload_messages, enabled, 0);
    auto outcome = run_tool_call(context, call);
    // A call that yields no outcome fails the whole turn, while an outcome whose status is "error"
    // is handled at the end of the loop body and becomes a reply.
    if (!outcome) return fail(turn_error_text(outcome.error()));

    const std::string status(tool_result_status(outcome->result, outcome->failed));
    if (turn.chat_manager)
      persist_runtime_state_after_tool_call(turn.chat_manager->sessions, turn.session_id, turn.session);
    ToolCallCompletion completion = finish_tool_call(
        turn_tool_call_finish(turn, 0, *outcome, outcome->result, outcome->result, status, started, "load"));
    emit_chat_progress(turn.emit, turn.request_id, completion.progress);
    if (auto recorded = record_turn_context_step(turn.session, std::move(completion.record)); !recorded)
      write_log_line(kLogInfo, "[progress] Failed to append explicit skill preload record: " + recorded.error());
    // The save follows record_turn_context_step so that it covers the session as that call left
    // it. If either of the two fails, the failure is logged and the preload goes on.
    if (auto saved = save_session_runtime_state(turn.session); !saved) {
      write_log_line(kLogInfo, "[session-runtime] Failed to persist explicit skill preload for " + turn.session_id +
                                   ": " + saved.error());
    }
    // Tested last, so a failed load is still emitted, recorded and saved before the turn ends. The
    // names after it are not tried.
    if (status == "error") return std::optional<std::string>(skill_preload_failure_text(name, outcome->result, turn.reply_language));
  }
  return std::optional<std::string>{};
}

// The router's unattended-run check and confirmation, over the turn's application and
// chat manager; the defaults when a phase runs without a manager.
SchedulerRouterWaits turn_router_waits(const ChatTurnState& turn) {
  SchedulerRouterWaits waits;
  if (!turn.chat_manager) return waits;
  const shell::App* app = turn.app;
  ChatManager& manager = *turn.chat_manager;
  // Both callbacks hold the app pointer and a reference to the manager, so they must not be called
  // after either is gone.
  waits.is_scheduled_run_request = [app, &manager](std::string_view request_id) {
    return is_scheduled_run_request(app, manager, request_id);
  };
  waits.await_router_confirmation = [app, &manager](const AskWaitRequest& ask, std::stop_token stop) {
    return await_user_answer(app, manager, ask, std::move(stop));
  };
  return waits;
}

}  // namespace

// Runs routing, preload and setup in that order, since each of the first two may end the turn
// before setup is paid for. A finished result means the done event was already emitted here, and
// run_chat_turn_with then returns success without entering the step loop.
PhaseResult run_pre_loop_steps(ChatTurnState& turn) {
  SchedulerRouteRequest route;
  route.request_id = turn.request_id;
  route.session_id = turn.session_id;
  route.messages = turn.messages;
  route.reply_language = turn.reply_language;
  route.fallback_ui_language = turn.preferred_ui_language;
  route.config = &turn.llm_config;
  route.client = turn.http_client;
  SchedulerIntentOutcome routed = turn.scheduler_router_stand_in
                                      ? turn.scheduler_router_stand_in(route)
                                      : route_scheduler_intent(turn.services(), turn_router_waits(turn), route, turn.stop);
  if (routed.kind == SchedulerIntentOutcomeKind::error) return fail(turn_error_text(routed.text));
  if (routed.kind == SchedulerIntentOutcomeKind::reply) {
    emit_turn_done(turn, routed.text, 0, 0, "completed", false);
    return TurnFlow::finished;
  }

  auto preload = preload_mentioned_skills(turn);
  // Two layers to unwrap: the outer result fails the turn, while the inner optional holds a reply
  // for the user and is empty when setup may go on.
  if (!preload) return fail(preload.error());
  if (*preload) {
    emit_turn_done(turn, **preload, 0, 1, "explicit_skill_preload_failed", false);
    return TurnFlow::finished;
  }

  TurnSetupRequest input;
  input.request_id = turn.request_id;
  input.session_id = turn.session_id;
  input.messages = turn.messages;
  // The session is passed by pointer, after the preload, so prepare_turn is handed it with the
  // newly loaded skills already in place.
  input.runtime = &turn.session;
  input.config = &turn.llm_config;
  input.client = turn.http_client;
  input.tools = turn.tool_definitions;
  input.mcp_summaries = turn.mcp_server_summaries;
  input.chat_language = turn.ui_language;
  auto prepared = prepare_turn(turn.setup_neighbours ? *turn.setup_neighbours : owner_setup_neighbours(), input, turn.stop);
  if (!prepared) return fail(turn_error_text(prepared.error()));
  turn.setup = std::move(*prepared);
  if (turn.is_scheduled_run) {
    // Both prompt variants get the block, so the unattended rules hold whichever of them a step
    // uses.
    append_paragraph_once(turn.setup.system_prompt, kUnattendedExecutionContext);
    append_paragraph_once(turn.setup.minimal_system_prompt, kUnattendedExecutionContext);
  }
  if (turn.setup.mission_seeded || turn.setup.mission_changed) {
    const std::string session_hash = short_sha256_hex(turn.session_id);
    // The event needs a mission to describe, but the save below runs even when the session holds
    // none. If a mission is both seeded and changed, only the init event is logged.
    if (const auto& mission = turn.session.mission) {
      Json fields{{"request_id", turn.request_id},
                  {"session_id_hash", session_hash},
                  {"source", std::string(mission_source_name(mission->source))},
                  {"revision", mission->revision}};
      if (turn.setup.mission_seeded) {
        emit_log_event(kLogInfo, "session.mission.init", std::move(fields));
      } else {
        fields["progress_revision"] = mission->progress_revision;
        emit_log_event(kLogInfo, "session.mission.update", std::move(fields));
      }
    }
    // A failed save does not stop the turn. It leaves a log line with the plain session id and an
    // event that carries the hash and a shortened reason.
    if (auto saved = save_session_runtime_state(turn.session); !saved) {
      write_log_line(kLogInfo, "[session-runtime] Failed to persist session mission for " + turn.session_id + ": " +
                                   saved.error());
      emit_log_event(kLogWarn, "session.mission.persist_failed",
                     Json{{"request_id", turn.request_id},
                          {"session_id_hash", session_hash},
                          {"reason", truncate_with_marker(saved.error(), 160)}});
    }
  }
  // Taken after setup, so the snapshot put in the session table includes the mission and skills as
  // they now stand.
  if (turn.chat_manager)
    sync_session_context(turn.chat_manager->sessions, turn.session_id, build_runtime_state_snapshot(turn.session));
  // call_step_model takes the parent of this path as the session folder, so it must stay exactly
  // one level below it.
  turn.payload_dump_dir = turn.session.folder / "payload_dumps";
  // The step loop appends to this clone, which leaves turn.setup.messages as setup built it.
  turn.conversation = clone_messages(turn.setup.messages);
  return TurnFlow::proceed;
}

}  // namespace halvet
