// The endings of a turn with an answer: the final answer of a reply without tool calls and
// the one ending sequence every answer passes through.
#include <memory>

#include <nlohmann/json.hpp>

#include "chat/evidence/evidence_card.h"
#include "chat/turn/chat_turn.h"
#include "chat/turn/turn_telemetry.h"
#include "chat/answer/final_response.h"
#include "chat/answer/post_turn_followups.h"
#include "chat/requests/chat_manager.h"
#include "chat/requests/chat_payloads.h"
#include "chat/progress_pack/receipt_lines.h"
#include "chat/progress_pack/turn_diagnostics.h"
#include "infra/file_hash.h"
#include "infra/logger.h"
#include "skills/context_policy.h"

namespace halvet {

namespace {

// The cast drops fractions of a millisecond, and the unsigned result relies on the start not lying
// after the present moment.
std::uint64_t turn_elapsed_ms(MonoTime since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - since).count());
}

// Copies the turn's prepared setup and its running sequences into one diagnostic record. The
// decision and routing are passed as pointers into the turn, which is fine because the record is
// built before this function returns. The outcome is fixed, as the record is requested only for a
// final answer.
TurnDiagnosticRecord final_turn_diagnostic(const ChatTurnState& turn, std::uint32_t step) {
  const PreparedTurn& setup = turn.setup;
  FinalTurnDiagnosticInputs in;
  in.request_id = turn.request_id;
  in.step = step;
  in.decision = &setup.routing_decision;
  in.phase_graph = setup.budgets.effective_phase_graph;
  in.evidence_mode = setup.budgets.effective_evidence_mode;
  in.runtime_signals = setup.runtime_signals;
  in.routing = &setup.routing;
  in.active_problem_tag = setup.task_kind.empty() ? "general" : setup.task_kind;
  in.continuity = setup.continuity;
  in.memory_overlay = setup.memory_summary;
  in.first_turn = setup.first_turn;
  in.early_session = setup.early_session;
  in.complex_planning = setup.complex_planning;
  in.memory_heavy = setup.memory_heavy;
  in.working_context_rich = setup.working_context_rich;
  in.prompt_mode = turn.prompt_mode;
  in.context_pressure = turn.context_pressure;
  in.tool_sequence = turn.tool_sequence;
  in.semantic_sequence = turn.semantic_sequence;
  in.guard_hits = turn.guard_hits;
  in.outcome = "completed";
  return build_final_turn_diagnostic(in);
}

// The memory notice, then the two background updates, which share the session table with
// the chat manager that owns it.
void start_post_turn_followups(ChatTurnState& turn, const std::string& answer) {
  // Runs before the owner check, so it happens even when the background updates are skipped.
  finish_turn_memory();
  // Locking the weak pointer gives null when no shared pointer owns the manager, where
  // shared_from_this would throw. Null means nothing could keep the session table alive for
  // background work.
  std::shared_ptr<ChatManager> owner = turn.chat_manager ? turn.chat_manager->weak_from_this().lock() : nullptr;
  if (!owner) {
    write_log_line(kLogInfo, "[post-turn] No shared session table; mission progress and history summary skipped");
    return;
  }
  PostTurnShared shared;
  // This pointer refers to the sessions member but shares ownership of the whole manager, so the
  // table stays valid for as long as an update holds it.
  shared.sessions = std::shared_ptr<SessionTable>(owner, &owner->sessions);
  // A copy of the client options, so the updates do not depend on the turn object still existing.
  shared.client = std::make_shared<const http::Options>(turn.http_client);
  schedule_mission_progress_update(shared, turn.session_id, turn.latest_user_text, answer, turn.llm_config,
                                   turn.session.mission, turn.request_id);
  schedule_evicted_history_summary(shared, turn.session_id, turn.conversation, turn.llm_config, turn.reply_language,
                                   turn.request_id);
}

}  // namespace

// The ending shared by model answers and the image-only reply. The order is diagnostics, the page
// event, the log entry, usage tracking and last the session sync. With final_answer false the
// diagnostics and the skill tracking are left out, while the rest still runs.
void emit_turn_done(ChatTurnState& turn, const std::string& content, std::uint32_t step, std::uint64_t tool_calls,
                    std::string_view status, bool final_answer) {
  // The final answer's diagnostics are on disk before the page hears of the ending.
  if (final_answer) {
    // A failed write is only logged; the user still receives the answer.
    if (auto appended = append_turn_diagnostics(turn.session, final_turn_diagnostic(turn, step)); !appended)
      write_log_line(kLogInfo, "[turn_diagnostics] Failed to append turn diagnostics: " + appended.error());
  }
  emit_event(turn.emit, "chat:done", to_json_text(ChatDonePayload{turn.request_id, content}.to_json()));
  if (final_answer) write_log_line(kLogInfo, "[chat] Done event emitted");
  emit_log_event(kLogInfo, "chat.done",
                 Json{{"request_id", turn.request_id},
                      {"session_id_hash", short_sha256_hex(turn.session_id)},
                      {"step", step},
                      {"tool_calls", tool_calls},
                      {"dur_ms", turn_elapsed_ms(turn.started_at)},
                      {"status", std::string(status)}});
  const TurnServices& services = turn.services();
  track_chat_completed(services, turn.session_id, turn.llm_config, turn.requested_model_id, step,
                       turn_elapsed_ms(turn.started_at));
  if (final_answer) {
    track_skill_used(services, turn.session_id, turn.llm_config, turn.requested_model_id,
                     turn.skill_store ? &*turn.skill_store : nullptr, turn.session);
  }
  // Comes last, so the session is handed over after the steps above have run. Without a chat
  // manager there is no table to sync with.
  if (turn.chat_manager) sync_session_context(turn.chat_manager->sessions, turn.session_id, turn.session);
}

// Shapes the model's reply into the final answer, stores the cited sources and the session state,
// starts the follow-ups and then announces the end. Shaping is the only step that can fail the
// turn; the two writes after it log their errors and go on, so a storage problem does not cost the
// user the answer.
Status complete_turn_with_answer(ChatTurnState& turn, const LlmChatResponse& response) {
  const std::vector<std::string> receipts = build_protocol_receipt(turn.conversation, turn.request_id);
  FinalResponseInput input;
  input.request_id = turn.request_id;
  input.session_id = turn.session_id;
  input.step = turn.current_step;
  input.answer = response.text;
  input.finish_reason = response.finish_reason;
  // The input holds pointers to this local list and to parts of the turn, so it must not be kept
  // beyond this function.
  input.receipts = &receipts;
  input.output_paths = &turn.turn_output_paths;
  input.evidence_mode = turn.setup.budgets.effective_evidence_mode;
  input.appendix_visibility = is_appendix_visibility(turn.session.active_context_policy.search_metrics_visibility);
  input.reply_language = turn.reply_language;
  input.runtime_signals = turn.setup.runtime_signals;
  input.session = &turn.session;
  // Null tells the shaping step that the response carries no empty-response details.
  input.empty_response = response.empty_response ? &*response.empty_response : nullptr;
  input.request_sources = &turn.evidence.lookup.cards;
  input.evidence = &turn.evidence;
  input.cited_count_diagnostics = turn.evidence.diagnostics;
  auto shaped = shape_final_response(input);
  // Returning here leaves nothing stored and no chat:done sent, so the caller has to report the
  // failure.
  if (!shaped) return fail(turn_error_text(shaped.error()));
  if (!shaped->contract_warnings.empty()) {
    emit_log_event(kLogInfo, "citation.contract_warnings",
                   Json{{"request_id", turn.request_id},
                        {"session_id_hash", short_sha256_hex(turn.session_id)},
                        {"count", shaped->contract_warnings.size()}});
  }
  // Only the sources that shaping reports as cited are written, under this request and step, and
  // before the page learns that the turn is done.
  if (Status appended =
          write_evidence_cards(turn.session.folder, turn.request_id, turn.current_step, shaped->cited_sources);
      !appended) {
    write_log_line(kLogInfo, "[citation] Failed to persist request-scoped source index for " + turn.request_id + ": " +
                                 appended.error());
  }
  if (auto saved = save_session_runtime_state(turn.session); !saved) {
    write_log_line(kLogInfo, "[session-runtime] Failed to persist final runtime state for " + turn.session_id + ": " +
                                 saved.error());
  }
  // The follow-ups and the done event get the same shaped answer, not the raw response text, so
  // the background updates work from what the user sees.
  start_post_turn_followups(turn, shaped->answer);
  emit_turn_done(turn, shaped->answer, turn.current_step, 0, "completed", true);
  return {};
}

}  // namespace halvet
