/*
 * Turns one chat request into a PreparedTurn that the rest of the turn can read. prepare_turn runs
 * its steps in a fixed order, since later ones read what earlier ones stored: document scope,
 * model messages, mission, task kind, budgets, signals, memory recall, prompts and last the
 * profile flags. Several outside steps go through TurnSetupNeighbours, and the session's
 * LiveSessionRuntime is shared state whose mission can be seeded or updated on the way. An error
 * from mission routing or memory recall ends setup at once, while a router timeout or failure is
 * logged and setup goes on with the mission as it was.
 */
#include "chat/setup/turn_setup.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/global_rules/global_rules.h"
#include "chat/mission/mission_calls.h"
#include "chat/setup/memory_recall.h"
#include "chat/setup/prompt_inputs.h"
#include "chat/setup/request_signals.h"
#include "chat/setup/runtime_signals.h"
#include "chat/progress_pack/turn_context_index.h"
#include "chat/semantic_memory/context_budgets.h"
#include "infra/logger.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_status.h"

namespace halvet {

namespace {

// Floor for the window in prepare_turn: a configured input budget of 32000 is treated as 64000,
// while one of 200000 is used as it is.
constexpr std::uint64_t kMinimumWindowTokens = 64000;

// Gives the relation its name in the route event. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a new one; a value outside the enum ends up as
// "Continue".
std::string_view mission_relation_name(MissionRelation relation) {
  switch (relation) {
    case MissionRelation::continue_mission:
      return "Continue";
    case MissionRelation::refine:
      return "Refine";
    case MissionRelation::side_task:
      return "SideTask";
    case MissionRelation::explicit_switch:
      return "ExplicitSwitch";
    case MissionRelation::ambiguous_switch:
      return "AmbiguousSwitch";
  }
  return "Continue";
}

// The total adds the three kinds of key, so 2 patent numbers, 1 paper id and 3 URLs log total=6.
// Resolver warnings get a line of their own, written just when there are some.
void log_routing(std::string_view request_id, const DocumentScope& r) {
  const std::size_t total = r.patent_numbers.size() + r.paper_ids.size() + r.urls.size();
  write_log_line(kLogInfo,
                 concat("[routing] request=", request_id, " mode=DISCOVERY task_kind=", r.task_kind, " keys(total=",
                        total, ", patent_numbers=", r.patent_numbers.size(), ", paper_ids=", r.paper_ids.size(),
                        ", urls=", r.urls.size(), ") explicit_expand=", bool_text(r.explicit_expand),
                        " patent_stats_intent=", bool_text(r.patent_stats_intent),
                        " patent_paper_intent=", bool_text(r.patent_paper_intent),
                        " public_web_intent=", bool_text(r.public_web_intent),
                        " follow_up_reference_intent=", bool_text(r.follow_up_reference_intent),
                        " explicit_web_search=", bool_text(r.explicit_web_search)));
  if (!r.key_resolver_warnings.empty()) {
    write_log_line(kLogInfo, concat("[routing] request=", request_id,
                                    " key_resolver_warnings=", join_texts(r.key_resolver_warnings, " | ")));
  }
}

}  // namespace

// Trimming serves the blank test alone; a kept message goes in with its content untrimmed. Since
// blank messages drop out, positions in the result need not match those in the request.
std::vector<LlmMessage> turn_model_messages(std::span<const ChatMessageInput> messages) {
  std::vector<LlmMessage> out;
  for (const ChatMessageInput& message : messages) {
    if (trim(message.content).empty()) continue;
    out.push_back(make_text_message(message.role, message.content));
  }
  return out;
}

// Walks from the newest message back. A user message without a text part is passed over, so an
// older one can supply the text. The result is a copy and does not depend on the messages staying
// alive.
std::optional<std::string> latest_user_message_text(std::span<const LlmMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (const auto text = first_text_part(*it)) return std::string(*text);
  }
  return std::nullopt;
}

std::vector<std::string> recent_user_texts(std::span<const LlmMessage> messages) {
  std::vector<std::string> texts;
  // The cap counts texts found, not messages visited, so assistant messages and user messages
  // without usable text do not use up the six places.
  for (auto it = messages.rbegin(); it != messages.rend() && texts.size() < 6; ++it) {
    if (it->role != "user") continue;
    for (const LlmContentPart& part : it->parts) {
      const auto* text = part.get<LlmTextPart>();
      if (!text) continue;
      const std::string_view trimmed = trim(text->text);
      if (trimmed.empty()) continue;
      texts.emplace_back(trimmed);
      // One text per message is enough; without this break a message with several text parts would
      // take several of the six places.
      break;
    }
  }
  // The walk collected newest first, so eight user texts 1 to 8 were gathered as 8 down to 3 and
  // now read 3 to 8.
  std::reverse(texts.begin(), texts.end());
  return texts;
}

Result<MissionRouting> route_session_mission(const TurnSetupNeighbours& neighbours, const TurnSetupRequest& request,
                                             std::span<const LlmMessage> messages,
                                             const std::optional<std::string>& latest_user_text, std::stop_token stop) {
  MissionRouting routing;
  LiveSessionRuntime& runtime = *request.runtime;
  // Seeding is tried just when the session has no mission, so an existing one is never overwritten
  // here. If the messages yield no seed, the mission stays empty and the next check returns with
  // both flags false.
  if (!runtime.mission) {
    if (auto seeded = neighbours.seed_session_mission(messages)) {
      runtime.mission = std::move(*seeded);
      routing.seeded = true;
    }
  }
  // The router needs a mission that existed before this turn and a user text to judge it by. Past
  // this line both optionals hold a value, which the dereferences below rely on.
  if (routing.seeded || !runtime.mission || !latest_user_text) return routing;

  const std::vector<std::string> recent = recent_user_texts(messages);
  // The router call works from this copy; the session's own mission is changed later, by
  // detect_task_switch, and just when a decision came back.
  const SessionMission mission_copy = *runtime.mission;
  auto outcome = call_mission_router(*request.config, request.client, request.session_id, mission_copy,
                                     *latest_user_text, recent, stop, request.mission_router_deadline);
  switch (outcome.end) {
    case SideCallEnd::cancelled:
      return fail(std::string(kRequestCancelled));
    case SideCallEnd::timed_out: {
      // A stop can arrive while the deadline is also running out. Checking it first reports the
      // turn as cancelled and keeps a router failure event from being written for it.
      if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.mission_router_deadline).count();
      write_log_line(kLogInfo, concat("[session-mission] Mission router timed out for request ", request.request_id,
                                      " after ", static_cast<std::int64_t>(seconds), "s"));
      emit_log_event(kLogWarn, "session.mission.router_failed",
                     {{"request_id", request.request_id}, {"reason", "timeout"}});
      // A timeout is not an error for the turn: the mission stays as it was, and both flags are
      // false because a seeded turn returned earlier.
      return routing;
    }
    case SideCallEnd::error:
      // As with the timeout, a requested stop takes precedence over the router's error, so the
      // caller sees a cancellation.
      if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
      write_log_line(kLogInfo, concat("[session-mission] Mission router failed for request ", request.request_id,
                                      ": ", outcome.error));
      emit_log_event(kLogWarn, "session.mission.router_failed",
                     {{"request_id", request.request_id}, {"reason", truncate_with_marker(outcome.error, 160)}});
      return routing;
    case SideCallEnd::value:
      break;
  }
  // The other ends have returned by now, so what is left is the end that carries a decision.
  const MissionRouterDecision& decision = *outcome.value;
  const MissionOutcome applied =
      runtime.mission ? neighbours.detect_task_switch(*runtime.mission, *latest_user_text, decision, now_epoch_ms())
                      : MissionOutcome::kept;
  // Just refined and reset count as a change; for other outcomes, kept among them, the flag stays
  // false although the route event is still written.
  routing.changed = applied == MissionOutcome::refined || applied == MissionOutcome::reset;
  emit_log_event(kLogInfo, "session.mission.route",
                 {{"request_id", request.request_id},
                  {"relation", mission_relation_name(decision.relation)},
                  {"confidence", decision.confidence},
                  {"outcome", mission_outcome_name(applied)}});
  return routing;
}

// Multiplies before dividing to keep precision in integers. A window of 64000 gives l = 1920 and a
// threshold of 2560; 200000 gives 6000 and 8000. A window of 10000 would give 300, is raised to
// 1000 and yields 1333, rounded down. From 1600000 on, l stays at 48000 and the threshold at
// 64000.
std::uint64_t working_context_rich_threshold(std::uint64_t window_tokens) {
  const std::uint64_t l = std::min<std::uint64_t>(std::max<std::uint64_t>(saturating_mul(window_tokens, 3) / 100, 1000),
                                                  48000);
  return 4 * l / 3;
}

const TurnSetupNeighbours& owner_setup_neighbours() {
  // Built once, on the first call, with initialisation that the language makes thread-safe; the
  // returned reference stays valid until static destruction. Members not assigned in the lambda
  // keep their in-class defaults, which already call the owners.
  static const TurnSetupNeighbours owners = [] {
    TurnSetupNeighbours n;
    n.open_memory_store = [] { return std::optional<MemoryRecallStore>(long_term_memory_store()); };
    n.folder_rules_text = [](const std::filesystem::path& root) -> std::optional<std::string> {
      auto summary = load_folder_rules_summary(root);
      // There are two layers here: the outer one says whether loading worked, the inner one
      // whether there are rules. Both a failed load and an absent text come out as nullopt.
      return summary ? std::move(*summary) : std::nullopt;
    };
    n.global_rules_text = []() -> std::optional<std::string> {
      auto summary = load_global_rules_summary();
      return summary ? std::move(*summary) : std::nullopt;
    };
    n.probe_runtime_status = [](const LiveSessionRuntime& runtime) -> std::optional<TurnRuntimeStatus> {
      auto status = probe_runtime_status(path_to_string_lossy(runtime.folder));
      if (!status) return std::nullopt;
      return TurnRuntimeStatus{.runtime_issue = status->workspace_env_error,
                               .session_runtime_ready = status->workspace_env_ready && status->workspace_env_healthy,
                               .bootstrap_ready = status->bootstrap_ready,
                               .managed_python_installed = status->managed_python_installed};
    };
    n.open_skill_service = [] { return std::optional<PromptSkillService>(open_prompt_skill_service()); };
    return n;
  }();
  return owners;
}

Result<PreparedTurn> prepare_turn(const TurnSetupNeighbours& neighbours, const TurnSetupRequest& request,
                                  std::stop_token stop) {
  // The runtime and config pointers in the request are dereferenced without a check, so the caller
  // must set both and keep them alive for the whole call.
  PreparedTurn turn;
  LiveSessionRuntime& runtime = *request.runtime;

  // Routing.
  turn.routing = neighbours.decide_document_scope(request.messages);
  log_routing(request.request_id, turn.routing);

  // Conversation and mission.
  turn.messages = turn_model_messages(request.messages);
  // Searches the model messages, where blank contents are already gone, so a blank last user
  // message leaves the one before it as the latest text.
  turn.latest_user_text = latest_user_message_text(turn.messages);
  auto mission = route_session_mission(neighbours, request, turn.messages, turn.latest_user_text, stop);
  if (!mission) return fail(std::move(mission.error()));
  turn.mission_seeded = mission->seeded;
  turn.mission_changed = mission->changed;

  // Focus and task kind.
  const std::optional<std::string> focus = latest_focus_text(turn.messages, neighbours.is_follow_up_message);
  // The kind is judged from the focus text, which need not be the newest message; without a focus
  // the detector gets nullopt.
  turn.task_kind = detect_task_kind(focus ? std::optional<std::string_view>(*focus) : std::nullopt);

  // Tool history.
  std::optional<TurnIndexView> index;
  if (const auto stored = load_turn_context_index(runtime)) index = turn_index_view(*stored);
  // With no stored index both flags are false, the same as with an index that has no records and
  // no key references.
  turn.continuity.has_tool_history = index && !index->records.empty();
  turn.continuity.has_key_paths = index && !index->key_refs.empty();

  // Structural signals.
  const std::optional<TurnTaskStrategy> strategy = neighbours.detect_turn_task_strategy(request.messages);
  // The strategy was read from the request's own messages, because their attachments are not
  // carried over into the text-only model messages.
  if (strategy) turn.routing_decision.structural_signals = strategy->signals;
  turn.routing_decision.decision_confidence = 0.0;

  // Window, counts and budgets.
  const std::uint64_t window = std::max<std::uint64_t>(request.config->input_token_budget, kMinimumWindowTokens);
  // Counts user messages that survived the blank filter. The count feeds the budgets just below
  // and the early-session flag near the end.
  turn.continuity.user_turn_count = static_cast<std::uint64_t>(
      std::count_if(turn.messages.begin(), turn.messages.end(), [](const LlmMessage& m) { return m.role == "user"; }));
  // Starts from the session's active policy and computes this turn's values into a separate
  // object; the budgets kept in the turn come from that result.
  const ContextPolicy effective =
      compute_context_budgets(runtime.active_context_policy, window, turn.continuity.user_turn_count);
  turn.budgets.lane_budget_tokens = effective.lane_budget_tokens;
  turn.budgets.effective_phase_graph = effective.phase_graph;
  turn.budgets.effective_evidence_mode = effective.evidence_mode;
  turn.budgets.retrieval_top_k = effective.retrieval_topk;
  write_log_line(kLogInfo,
                 concat("[routing] request=", request.request_id, " decision_source=session_default confidence=",
                        two_decimals(turn.routing_decision.decision_confidence),
                        " structural_signals=", join_texts(turn.routing_decision.structural_signals, "|"),
                        " effective_phase_graph=", join_texts(turn.budgets.effective_phase_graph, ">"),
                        " effective_evidence_mode=", turn.budgets.effective_evidence_mode));

  // Continuity.
  const std::optional<std::string> scope_hint = build_recall_scope_hint(runtime, turn.task_kind);
  turn.continuity.has_skill_context = !runtime.loaded_skills.empty();
  // An empty kind and "general" both mean that no particular problem is in focus.
  turn.continuity.has_problem_focus = !turn.task_kind.empty() && turn.task_kind != "general";

  // Runtime signals.
  TurnSignalInputs signal_inputs;
  signal_inputs.messages = request.messages;
  if (turn.latest_user_text) signal_inputs.latest_user_text = *turn.latest_user_text;
  signal_inputs.routing = &turn.routing;
  // The continuity fields must all be filled in before this line: tool history, key paths, user
  // count, skill context and problem focus. The signals and the recall decision build on them.
  signal_inputs.continuity = turn.continuity;
  signal_inputs.problem_tag = turn.task_kind;
  signal_inputs.index = index ? &*index : nullptr;
  // Just a package or server definitions count here; a mere mention of a skill or MCP, a GitHub
  // link or a local path does not.
  signal_inputs.skill_or_mcp_task =
      strategy && (strategy->skill_package_attachment || strategy->skill_package_path || strategy->mcp_servers_json);
  const TurnRuntimeSignals signals = compute_turn_runtime_signals(signal_inputs);
  turn.runtime_signals = signals;
  // Needs reusable artifacts and a deep-read pressure above low. In this function the value goes
  // into logs and events; whether recall is skipped is decided by memory_recall_skip_reason.
  const bool reuse_priority = signals.artifact_reuse_ready && signals.deep_read_pressure != SignalLevel::low;
  write_log_line(kLogInfo, concat("[routing] request=", request.request_id,
                                  " runtime_signals=", format_turn_runtime_signals(signals),
                                  " artifact_reuse_priority=", bool_text(reuse_priority)));

  // Long-term memory.
  const std::uint64_t overlay_budget = memory_overlay_budget(window);
  if (const auto skip = memory_recall_skip_reason(signals, turn.continuity)) {
    write_log_line(kLogInfo,
                   concat("[memory] Skipping long-term memory recall because local continuity/artifact reuse is "
                          "already strong (continuation_strength=",
                          *skip, " artifact_reuse_priority=", bool_text(reuse_priority), ")"));
    emit_log_event(kLogInfo, "memory.inject",
                   {{"status", "skipped_local_continuity"},
                    {"continuation_strength", *skip},
                    {"artifact_reuse_priority", reuse_priority}});
  } else {
    MemoryRecallRequest recall;
    recall.request_id = request.request_id;
    recall.session_id = request.session_id;
    recall.config = request.config;
    recall.client = request.client;
    // The query falls back from the focus to the latest user text and then to an empty view. The
    // views point into locals that outlive the recall call.
    recall.query_text = focus ? std::string_view(*focus)
                              : turn.latest_user_text ? std::string_view(*turn.latest_user_text)
                                                      : std::string_view();
    recall.scope_hint = scope_hint;
    recall.retrieval_top_k = turn.budgets.retrieval_top_k;
    recall.window_tokens = window;
    auto overlay = recall_long_term_memory(neighbours.open_memory_store(), recall, stop);
    // An error ends the setup, while a successful result without an overlay just leaves the turn
    // without memory.
    if (!overlay) return fail(std::move(overlay.error()));
    if (*overlay) {
      // The summary must be taken before the move below, which may leave the overlay's strings
      // empty.
      turn.memory_summary = MemoryRecallSummary{(*overlay)->scope_key, (*overlay)->scope_hint,
                                                (*overlay)->selected_sessions, (*overlay)->selected_fragments};
      turn.memory_overlay = std::move(**overlay);
    }
  }

  // System prompts.
  const std::optional<PromptSkillService> skill_service = neighbours.open_skill_service();
  TurnPromptInputs prompt_inputs;
  // Points into the local skill_service, which therefore has to live until the prompts are built.
  prompt_inputs.skill_service = skill_service ? &*skill_service : nullptr;
  prompt_inputs.runtime = &runtime;
  prompt_inputs.runtime_status = neighbours.probe_runtime_status(runtime);
  prompt_inputs.tools = request.tools;
  prompt_inputs.mcp_summaries = request.mcp_summaries;
  // Folder rules are handed over as a function that takes a root, whereas the global rules are
  // read right here.
  prompt_inputs.folder_rules_text = neighbours.folder_rules_text;
  prompt_inputs.global_rules = neighbours.global_rules_text();
  prompt_inputs.chat_language = request.chat_language;
  // The clock is read once, so the date and the weekday cannot fall on different sides of
  // midnight.
  const SystemTime today = now();
  prompt_inputs.date = format_local(today, "%Y-%m-%d");
  prompt_inputs.weekday = format_local(today, "%A");
  TurnSystemPrompts prompts = build_turn_system_prompts(prompt_inputs);
  turn.system_prompt = std::move(prompts.system_prompt);
  turn.minimal_system_prompt = std::move(prompts.minimal_system_prompt);

  // Prompt profile.
  turn.first_turn = std::none_of(turn.messages.begin(), turn.messages.end(),
                                 [](const LlmMessage& m) { return m.role == "assistant"; });
  // True for up to two non-blank user messages; the third ends the early phase.
  turn.early_session = turn.continuity.user_turn_count < 3;
  turn.complex_planning = detect_complex_planning(
      turn.latest_user_text ? std::optional<std::string_view>(*turn.latest_user_text) : std::nullopt,
      turn.routing.task_kind, turn.routing.explicit_expand, turn.routing.follow_up_reference_intent);
  turn.verification_risk_high = signals.verification_risk == SignalLevel::high;
  turn.deep_read_pressure_high = signals.deep_read_pressure == SignalLevel::high;
  // The overlay must hold fragments and fill at least a third of its budget, with a floor of 600:
  // a budget of 3000 asks for 1000 characters, one of 1200 for 600 rather than 400.
  turn.memory_heavy = turn.memory_overlay && turn.memory_overlay->selected_fragments > 0 &&
                      turn.memory_overlay->injected_chars > 0 &&
                      turn.memory_overlay->injected_chars >= std::max<std::uint64_t>(600, overlay_budget / 3);
  std::uint64_t context_chars = 0;
  for (const WorkingContextEntry& entry : prompts.context.working_contexts) context_chars += scalar_count(entry.rules_text);
  // Two or more working contexts count as rich whatever their length. A single one has to reach
  // the threshold, which is 2560 at the smallest window of 64000.
  turn.working_context_rich = prompts.context.working_contexts.size() > 1 ||
                              context_chars >= working_context_rich_threshold(window);
  return turn;
}

}  // namespace halvet
