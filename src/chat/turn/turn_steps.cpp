// The step loop: the head of each step, its one streamed model call, and the branch to
// the reply's tool calls or to the final answer.
#include <mutex>

#include <nlohmann/json.hpp>

#include "chat/turn/chat_turn.h"
#include "chat/turn/context_budget_record.h"
#include "chat/turn/context_epochs.h"
#include "chat/requests/chat_manager.h"
#include "chat/progress_pack/turn_context_index.h"
#include "chat/progress_pack/turn_diagnostics.h"
#include "chat/skill_resources/skill_resource_readiness.h"
#include "chat/tool_calls/runtime_snapshot.h"
#include "infra/file_hash.h"
#include "infra/llm/stream_chat.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "telemetry/session_usage.h"
#include "tools/files/files_transactional.h"

namespace halvet {

namespace {

std::string context_flag_text(bool value) { return value ? "true" : "false"; }

// Builds one line of space-separated key=value pairs, beginning like "[context] request=r1 step=2
// progress_injected=true". Values are written without quotes. The step number comes from
// turn.current_step, so run_step_head must set that first.
void log_step_context(const ChatTurnState& turn, const StepMessages& step) {
  const StepContextStats& c = step.context;
  std::string line = "[context] request=" + turn.request_id + " step=" + std::to_string(turn.current_step);
  const auto add = [&line](std::string_view key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  };
  const auto num = [&add](std::string_view key, std::uint64_t value) { add(key, std::to_string(value)); };
  add("progress_injected", context_flag_text(step.injected));
  add("progress_emphasis", step.emphasis ? "tool_recovery" : "task_continuity");
  add("injected_memory", context_flag_text(step.memory_injected));
  num("injected_memory_chars", step.memory_injected_chars);
  num("turn_context_recovery_records", step.recovery_records);
  num("progress_chars", step.chars);
  num("recent_dialogue_chars", c.recent_dialogue_chars);
  num("messages_before_trim", c.messages_before_trim);
  num("messages_after_trim", c.messages_after_trim);
  num("tail_messages_reclaimed", c.tail_messages_reclaimed);
  num("dropped_non_scaffold_message_count", c.dropped_non_scaffold_message_count);
  num("total_tool_pair_count", c.total_tool_pair_count);
  num("retained_tail_tokens", c.retained_tail_tokens);
  num("retained_message_count", c.retained_message_count);
  num("retained_tool_pair_count", c.retained_tool_pair_count);
  num("lost_tool_pair_count", c.lost_tool_pair_count);
  add("tail_projection_mode", c.tail_projection_mode);
  num("pack_budget_tokens", c.pack_budget_tokens);
  add("pack_fit_mode", c.pack_fit_mode);
  num("pack_fit_tokens", c.pack_estimated_tokens);
  num("pack_fit_chars", c.pack_fit_chars);
  num("pack_fit_iterations", c.pack_fit_iterations);
  add("payload_fit_applied", context_flag_text(step.payload_fit_applied));
  num("runtime_reserved_tokens", step.runtime_reserved_tokens);
  num("planner_iterations", step.planner_iterations);
  // Joining with "|" keeps the list a single value on the line: layers a and b give
  // dropped_runtime_layers=a|b.
  add("dropped_runtime_layers", join_texts(step.dropped_runtime_layers, "|"));
  num("transcript_compacted_chars", c.pack_compacted_chars);
  num("est_tokens_before_payload_fit", step.est_tokens_before_payload_fit);
  num("est_tokens_before_send", step.est_tokens_before_send);
  write_log_line(kLogInfo, line);
}

// The turn's skills tool context: only a turn with its app and chat manager has one.
std::optional<SkillsToolContext> turn_skills_tool_context(ChatTurnState& turn, std::uint32_t step) {
  // With no context, run_step_head skips the readiness check and the step goes ahead without it.
  if (!turn.app || !turn.chat_manager) return std::nullopt;
  // The context points into the turn and the chat manager rather than copying them, so it may be
  // used only while both live. The tool call id is empty because the check runs before the step's
  // model call, not on behalf of a tool call.
  return SkillsToolContext{.app = turn.app,
                           .chat_manager = turn.chat_manager,
                           .sessions = &turn.chat_manager->sessions,
                           .session_id = turn.session_id,
                           .session_runtime = &turn.session,
                           .request_id = turn.request_id,
                           .tool_call_id = std::string(),
                           .step = step};
}

// Loads the required resources of the skills in play, or keeps the step's directive for
// the others; the only error ends the turn.
Status run_skill_readiness(ChatTurnState& turn, const SkillsToolContext& context, std::uint32_t step) {
  // There are three results to tell apart: an error, nothing to do, or an outcome. An outcome may
  // hold an auto-load, a directive or both, so the two blocks below are separate tests and not
  // alternatives.
  Result<std::optional<SkillReadinessOutcome>> checked =
      check_skill_resource_readiness(context, turn.session, turn.conversation, turn.handled_readiness_signatures);
  if (!checked) return fail(std::move(checked.error()));
  if (!*checked) return {};
  const SkillReadinessOutcome& outcome = **checked;
  const std::string session_hash = short_sha256_hex(turn.session_id);
  if (outcome.auto_load) {
    // The session table is updated before the save, so it has the loaded resources even when
    // writing them to disk fails.
    if (turn.chat_manager)
      sync_session_context(turn.chat_manager->sessions, turn.session_id, build_runtime_state_snapshot(turn.session));
    // A failed save is reported twice, as a log line and as an event, but the step still goes on
    // with the resources held in memory.
    if (Status saved = save_session_runtime_state(turn.session); !saved) {
      write_log_line(kLogInfo, "[session-runtime] Failed to persist auto-loaded skill resources for " + turn.session_id +
                                   ": " + saved.error());
      emit_log_event(kLogWarn, "skill.readiness_auto_load.persist_failed",
                     Json{{"request_id", turn.request_id},
                          {"session_id_hash", session_hash},
                          {"reason", truncate_with_marker(saved.error(), 160)}});
    }
    turn.guard_hits.emplace_back("skill_readiness_auto_loaded");
    const std::vector<SkillResourceAutoLoadRecord>& records = outcome.auto_load->records;
    // Each count is a separate pass over the records, and the groups overlap. Three references and
    // two assets with one failure among them give a resource_count of 5, then 3, 2 and 1.
    const auto count = [&records](auto&& keep) { return std::ranges::count_if(records, keep); };
    emit_log_event(kLogInfo, "skill.readiness_auto_loaded",
                   Json{{"request_id", turn.request_id},
                        {"session_id_hash", session_hash},
                        {"kind", "resource"},
                        {"skill", outcome.auto_load->skill},
                        {"resource_count", records.size()},
                        {"reference_count", count([](const auto& r) { return r.kind == "reference"; })},
                        {"asset_count", count([](const auto& r) { return r.kind == "asset"; })},
                        {"failed_count", count([](const auto& r) { return !r.success; })},
                        {"step", step}});
  }
  if (outcome.directive) {
    // Only stored here; run_step_head adds it to the outgoing messages once those have been built.
    turn.pending_readiness_directive = outcome.directive->text;
    turn.guard_hits.emplace_back("skill_readiness_pre_step");
    emit_log_event(kLogInfo, "skill.readiness_pre_step",
                   Json{{"request_id", turn.request_id},
                        {"session_id_hash", session_hash},
                        {"kind", "resource"},
                        {"skill", outcome.directive->skill},
                        {"step", step}});
  }
  return {};
}

}  // namespace

// Prepares what one model call needs, without making the call. The order matters: the readiness
// check may change the session and conversation, the messages are then built from both, and the
// diagnostic is stored last because storing it moves it away.
Result<StepHead> run_step_head(ChatTurnState& turn, std::uint32_t step) {
  // Set first, since log_step_context and call_step_model read the step from the turn and not from
  // an argument.
  turn.current_step = step;
  // Checked before the step_start event, so a turn that is already cancelled announces no new
  // step.
  if (turn.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  ChatProgressItem start;
  start.type = "step_start";
  start.step = step;
  start.timestamp = progress_timestamp_ms();
  emit_chat_progress(turn.emit, turn.request_id, start);
  // A directive lasts for one step. Without this reset, one left from the step before would be
  // sent again whenever the new check yields none.
  turn.pending_readiness_directive.reset();
  // Must come before build_step_messages, so that resources loaded here can count in this same
  // step.
  if (std::optional<SkillsToolContext> skills = turn_skills_tool_context(turn, step))
    if (Status ready = run_skill_readiness(turn, *skills, step); !ready) return fail(std::move(ready.error()));

  StepMessagesInput input;
  input.conversation = &turn.conversation;
  input.session = &turn.session;
  input.setup = &turn.setup;
  input.evidence = &turn.evidence.lookup;
  input.request_id = turn.request_id;
  input.step = step;
  input.step_limit = turn.step_limit;
  input.tool_definitions = &turn.tool_definitions;
  // The budget has a floor of 64000 tokens: a configured 32000 becomes 64000, while 200000 is
  // kept.
  input.token_budget = std::max<std::uint64_t>(turn.llm_config.input_token_budget, 64000);
  StepHead head;
  head.step_messages = build_step_messages(input);
  const StepMessages& step_messages = head.step_messages;

  const PreparedTurn& setup = turn.setup;
  TurnDiagnosticRecord diagnostic =
      new_step_turn_diagnostic(turn.request_id, step, setup.routing_decision, setup.budgets.effective_phase_graph,
                               setup.budgets.effective_evidence_mode, setup.runtime_signals);
  // Has to be built while `diagnostic` is still whole; the upsert at the end of the function moves
  // from it.
  head.turn_diagnostic = build_turn_diagnostic(
      diagnostic,
      build_context_pressure_record(step_messages, setup.budgets.lane_budget_tokens, turn.session.mission));
  // The clone lets the directive be added to the outgoing list alone. Neither step_messages nor
  // turn.conversation receives it, so it does not turn into lasting history.
  head.messages = clone_messages(step_messages.messages);
  if (turn.pending_readiness_directive) {
    // Placed after all the built messages, so the directive is the last thing the model reads in
    // this request.
    head.messages.push_back(make_llm_message(
        "user", {LlmContentPart::context("skill_resource_directive_v1", Json(*turn.pending_readiness_directive))}));
  }
  // An id comes back only when an epoch was recorded, so most of the value of this line is its
  // source tag: "step_projection" here, "provider_autocompact" in call_step_model.
  if (auto epoch = start_context_epoch(turn.session, turn.request_id, step, step_messages)) {
    write_log_line(kLogInfo, "[context] request=" + turn.request_id + " step=" + std::to_string(step) +
                                 " recorded_context_epoch_id=" + *epoch + " source=step_projection");
  }
  // Needs both a memory summary from setup and its injection in this step; a summary that did not
  // make it into the messages is not logged.
  if (setup.memory_summary && step_messages.memory_injected) {
    const MemoryRecallSummary& memory = *setup.memory_summary;
    write_log_line(kLogInfo,
                   "[memory] Queued runtime memory overlay for final payload preparation (request=" + turn.request_id +
                       " step=" + std::to_string(step) +
                       " scope_key=" + (memory.scope_key.empty() ? std::string("-") : memory.scope_key) +
                       " scope_hint=" + memory.scope_hint.value_or("") +
                       " selected_sessions=" + std::to_string(memory.selected_sessions) +
                       " selected_fragments=" + std::to_string(memory.selected_fragments) +
                       " injected_chars=" + std::to_string(step_messages.memory_injected_chars) + ")");
  }
  log_step_context(turn, step_messages);
  write_log_line(kLogInfo, "[prompt] request=" + turn.request_id + " step=" + std::to_string(step) +
                               " prompt_mode=" + step_messages.mode +
                               " context_pressure=" + step_messages.context_pressure +
                               " policy_reasons=" + join_texts(step_messages.policy_reasons, "|") +
                               " system_prompt_chars=" + std::to_string(scalar_count(step_messages.system_prompt)));
  turn.prompt_mode = step_messages.mode;
  turn.context_pressure = step_messages.context_pressure;
  // A diagnostic that can't be stored costs only a log line, and the head is returned all the
  // same.
  if (auto stored = upsert_turn_diagnostic(turn.session, std::move(diagnostic)); !stored)
    write_log_line(kLogInfo, "[progress] Failed to upsert turn diagnostic: " + stored.error());
  return head;
}

// Makes the step's model call, records its cost and timing, and appends the assistant's message to
// the conversation. The history therefore grows here, while the list that was sent stays in
// `head`.
Result<LlmChatResponse> call_step_model(ChatTurnState& turn, const StepHead& head) {
  const MonoTime started = mono_now();
  StreamChatRequest call;
  call.config = turn.llm_config;
  call.client = turn.http_client;
  call.system_prompt = head.step_messages.system_prompt;
  // `head` is const and stays whole, so the request gets its own clone of the messages.
  call.messages = clone_messages(head.messages);
  call.tools = turn.tool_definitions;
  call.session_id = turn.session_id;
  call.request_id = turn.request_id;
  call.payload_dump_dir = turn.payload_dump_dir;
  call.memory_recall = turn.setup.memory_summary;
  call.turn_diagnostics = head.turn_diagnostic;
  call.emit = turn.emit;
  call.stop = turn.stop;
  call.step = turn.current_step;
  call.emit_progress = true;
  auto response = stream_chat(call);

  const std::string provider(llm_provider_name(turn.llm_config.chat.provider));
  // Usage exists only for a call that succeeded. The latency event below is sent for failures too,
  // which is why the error return comes after it.
  if (response) {
    ResponseUsage usage;
    // The dump folder is "payload_dumps" inside the session folder, so for s1/payload_dumps the
    // parent gives s1.
    if (turn.payload_dump_dir) usage.session_folder = turn.payload_dump_dir->parent_path();
    usage.session_id = turn.session_id;
    usage.request_id = turn.request_id;
    usage.step = turn.current_step;
    usage.attempt = response->attempt;
    usage.provider = provider;
    usage.model = turn.llm_config.chat.model;
    usage.usage = response->usage;
    record_response_usage(usage);
  }
  turn.services().track_event("api.latency", std::nullopt,
                              Json{{"provider", provider},
                         {"model_id", turn.llm_config.chat.model},
                         {"total_ms", elapsed_ms_since(started)},
                         {"status", response ? "ok" : "error"}});
  if (!response) return fail(turn_error_text(response.error()));

  if (auto epoch = start_context_epoch_on_autocompact(turn.session, turn.request_id, turn.current_step,
                                                      response->compaction.autocompact_triggered,
                                                      response->compaction.autocompact_status)) {
    write_log_line(kLogInfo, "[context] request=" + turn.request_id + " step=" + std::to_string(turn.current_step) +
                                 " recorded_context_epoch_id=" + *epoch + " source=provider_autocompact");
  }
  // The assistant message must be in the conversation before run_turn_step starts its tool calls,
  // so that their results follow the message that asked for them. A reply with no parts adds no
  // empty message.
  if (!response->assistant_parts.empty())
    turn.conversation.push_back(make_llm_message("assistant", response->assistant_parts));
  return response;
}

PhaseResult run_turn_step(ChatTurnState& turn, std::uint32_t step) {
  auto head = run_step_head(turn, step);
  if (!head) return fail(head.error());
  auto response = call_step_model(turn, *head);
  if (!response) return fail(response.error());
  // A reply without tool calls is taken as the final answer, even if its text is empty. Otherwise
  // the result of run_reply_tool_calls decides whether the loop takes another step.
  if (response->tool_calls.empty()) {
    write_log_line(kLogInfo, "[chat] Final response, " + std::to_string(response->text.size()) +
                                 " chars (streamed_immediately=true)");
    if (auto done = complete_turn_with_answer(turn, *response); !done) return fail(done.error());
    return TurnFlow::finished;
  }
  write_log_line(kLogInfo, "[chat] Step " + std::to_string(step) + " has " +
                               std::to_string(response->tool_calls.size()) + " tool calls, " +
                               std::to_string(response->reasoning.size()) + " chars thinking text captured, " +
                               std::to_string(response->reasoning_replay ? response->reasoning_replay->size() : 0) +
                               " chars reasoning replay");
  return run_reply_tool_calls(turn, response->tool_calls);
}

// Steps count from 1 up to and including the limit. A limit of 3 runs steps 1, 2 and 3 and then
// fails with kMaxStepsError; a limit of 0 fails without any step.
Status run_step_loop(ChatTurnState& turn) {
  // The 64-bit counter lets the test turn false even for a limit of 4294967295, where a 32-bit
  // counter would wrap to 0 and never leave the loop.
  for (std::uint64_t step = 1; step <= turn.step_limit; ++step) {
    auto flow = run_turn_step(turn, static_cast<std::uint32_t>(step));
    if (!flow) return fail(flow.error());
    if (*flow == TurnFlow::finished) return {};
  }
  return fail(std::string(kMaxStepsError));
}

// However the turn ends (an answer, a stop, an error or an exception), the open
// transactional writes of its copy of the session go back to the session table, where the
// request-end clean-up clears them with their temp files; a temp file beside a target in a
// mounted folder lies outside the session folder's sweep.
class PendingWritesHandBack {
 public:
  explicit PendingWritesHandBack(ChatTurnState& turn) : turn_(turn) {}
  // Not copyable, since the destructor of a second copy would hand the same writes back again.
  PendingWritesHandBack(const PendingWritesHandBack&) = delete;
  PendingWritesHandBack& operator=(const PendingWritesHandBack&) = delete;
  ~PendingWritesHandBack() {
    if (turn_.session.pending_writes.empty()) return;
    // A destructor must not let an exception out, or the program terminates; locking and inserting
    // can both throw.
    try {
      if (turn_.chat_manager) {
        SessionTable& table = turn_.chat_manager->sessions;
        // Held from the lookup through the last insert, so the record can't be removed by another
        // holder of the mutex in between.
        std::lock_guard lock(table.mutex);
        if (auto it = table.sessions.find(turn_.session_id); it != table.sessions.end()) {
          // try_emplace leaves an id the table already has untouched. If the turn holds a and b
          // and the table holds a, only b is added.
          for (auto& [id, write] : turn_.session.pending_writes) it->second.pending_writes.try_emplace(id, write);
          // Returns without clearing, because the temp files now belong to the table's record and
          // must still exist for it.
          return;
        }
      }
      clear_pending_writes(turn_.session);  // no table record to hand them to
    } catch (...) {
      clear_pending_writes(turn_.session);
    }
  }

 private:
  // A reference, so this object must be destroyed before the turn it points to.
  ChatTurnState& turn_;
};

// Runs the phases in a fixed order: begin, MCP visibility, intake, pre-loop steps, step loop. An
// error in one of them ends the turn with that error, and a phase that reports the turn finished
// ends it with success.
Status run_chat_turn_with(const ChatRequest& request, const shell::App* app, ChatManager& chat_manager,
                          std::string request_id, std::stop_token stop, EventEmitter emit,
                          SchedulerRouterStandIn scheduler_router_stand_in, ToolRouteStandIn tool_route_stand_in,
                          const TurnSetupNeighbours* setup_neighbours) {
  auto turn = begin_chat_turn(request, app, chat_manager, std::move(request_id), std::move(stop), std::move(emit));
  if (!turn) return fail(turn.error());
  turn->scheduler_router_stand_in = std::move(scheduler_router_stand_in);
  turn->tool_route_stand_in = std::move(tool_route_stand_in);
  turn->setup_neighbours = setup_neighbours;
  // Declared after `turn`, so it is destroyed first and its reference is still valid. Each return
  // below passes through its destructor, but the failed begin above does not, as there is no turn
  // yet.
  const PendingWritesHandBack hand_back(*turn);
  if (auto visible = apply_turn_mcp_visibility(*turn); !visible) return visible;
  auto intake = run_user_turn_intake(*turn);
  if (!intake) return fail(intake.error());
  if (*intake == TurnFlow::finished) return {};
  auto pre_loop = run_pre_loop_steps(*turn);
  if (!pre_loop) return fail(pre_loop.error());
  if (*pre_loop == TurnFlow::finished) return {};
  return run_step_loop(*turn);
}

Status run_chat_turn(const ChatRequest& request, const shell::App& app, ChatManager& chat_manager,
                     std::string request_id, std::stop_token stop) {
  // The emitter captures its own copy of the app, while the turn gets a pointer to the caller's
  // app, which must therefore outlive this call.
  EventEmitter emit = [handle = app](std::string_view event, std::string payload) {
    handle.emit_text(event, std::move(payload));
  };
  return run_chat_turn_with(request, &app, chat_manager, std::move(request_id), std::move(stop), std::move(emit));
}

}  // namespace halvet
