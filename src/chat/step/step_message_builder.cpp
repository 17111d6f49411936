// The step's message list and its payload fit. The layers are reserved out of the budget
// before the history tail is projected; the transcript and progress layers depend on the
// projection, so the reserve is settled in up to four passes. A list over the budget
// raises the reserve twice (the tail keeps less history), then drops the working set and
// starts again; with nothing left to drop the list goes out as it is.
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/step/request_results.h"
#include "chat/step/step_layers.h"
#include "chat/step/step_messages.h"
#include "chat/step/working_set_layer.h"
#include "chat/evidence/source_registry.h"
#include "chat/skill_resources/skill_runtime_context.h"
#include "chat/transcript/history_estimate.h"
#include "chat/transcript/mission_recap.h"
#include "chat/transcript/pack_lanes.h"
#include "infra/context_settings.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Matched against the start of a text part, so a tag further inside a text does not count as a
// memory block.
constexpr std::string_view kMemoryOpenTag = "<long_term_memory>";
constexpr std::size_t kInnerFitPasses = 4;
constexpr int kReserveIncreases = 2;

std::uint64_t layer_cost(const std::optional<ScaffoldMessage>& layer) {
  return layer ? estimate_message_tokens(layer->message) : 0;
}

std::uint64_t layers_cost(const std::vector<ScaffoldMessage>& layers) {
  std::uint64_t sum = 0;
  for (const ScaffoldMessage& layer : layers) sum = saturating_add(sum, estimate_message_tokens(layer.message));
  return sum;
}

// All flags come from the turn's setup except tool_heavy, which follows the recovery state
// collected from this step's history.
ContextModeSignals step_policy_signals(const PreparedTurn& setup, bool recovery) {
  ContextModeSignals signals;
  signals.first_turn = setup.first_turn;
  signals.early_session = setup.early_session;
  signals.complex_planning = setup.complex_planning;
  signals.verification_risk_high = setup.verification_risk_high;
  signals.deep_read_pressure_high = setup.deep_read_pressure_high;
  signals.tool_heavy = recovery;
  signals.memory_heavy = setup.memory_heavy;
  signals.working_context_rich = setup.working_context_rich;
  return signals;
}

// An epoch id of nothing but whitespace counts as no checkpoint. The answer reaches both the tail
// budget and the check for recent recovery entries.
bool has_checkpoint(const LiveSessionRuntime& session) {
  return session.context_checkpoint && session.context_checkpoint->current_epoch_id &&
         !trim(*session.context_checkpoint->current_epoch_id).empty();
}

bool carries_memory_block(const std::vector<LlmMessage>& messages) {
  for (const LlmMessage& message : messages)
    for (const LlmContentPart& part : message.parts)
      if (const auto* text = part.get<LlmTextPart>(); text && text->text.starts_with(kMemoryOpenTag)) return true;
  return false;
}

const LlmContextPart* progress_part(const std::vector<LlmMessage>& messages) {
  for (const LlmMessage& message : messages)
    for (const LlmContentPart& part : message.parts)
      if (const auto* context = part.get<LlmContextPart>();
          context && context->label == scaffold_label(ScaffoldKind::progress))
        return context;
  return nullptr;
}

// The progress layer of a pass with its decision.
struct PassProgress {
  ProgressDecision decision;
  ProgressLayer layer;
};

// Everything a planning iteration reads that stays fixed for the step. Projections and
// progress packs are computed here: the tail's groups and costs once, and a pack, which
// depends only on the decision, the emphasis and the recovery flag, once per combination.
class StepPlanner {
 public:
  // The planner keeps references to the input, tail, tools, setup and session, so these must
  // outlive it; the lanes and the pack are moved in and owned. The basis is computed from the
  // members rather than the parameters, since the lanes parameter has already been moved from by
  // then.
  StepPlanner(const StepMessagesInput& input, const std::vector<LlmMessage>& tail, PackLaneInputs lanes,
              ProgressPackInputs pack, const std::vector<ToolDefinition>& tools, const PreparedTurn& setup,
              const LiveSessionRuntime& session, ContextModeSignals signals, bool checkpoint)
      : input_(input),
        tail_(tail),
        lanes_(std::move(lanes)),
        pack_(std::move(pack)),
        tools_(tools),
        setup_(setup),
        session_(session),
        signals_(signals),
        checkpoint_(checkpoint),
        runtime_signals_(setup.runtime_signals.value_or(TurnRuntimeSignals{})),
        continuity_mode_(continuity_inject_mode()),
        tool_recovery_mode_(tool_recovery_inject_mode()),
        basis_(tail_projection_basis(tail_, lanes_, tools_)) {}

  // Only the reserve differs between calls within a step, so two projections with the same reserve
  // start from identical inputs.
  ProjectedHistoryTail project(std::uint64_t reserved) const {
    return project_history_tail(basis_, tail_, lanes_, setup_.system_prompt, setup_.minimal_system_prompt,
                                TailBudget{input_.token_budget, reserved, checkpoint_}, signals_);
  }

  // Decides on injection from the given projection, then fetches or builds the matching pack. The
  // reserve matters here too: as it grows, the recent recovery entries may stop fitting, which
  // selects another pack.
  PassProgress progress(const ProjectedHistoryTail& projected, std::uint64_t reserved) {
    PassProgress out;
    out.decision = decide_progress_injection(input_.step, runtime_signals_, projected.projection,
                                             projected.projection.retained_messages, continuity_mode_,
                                             tool_recovery_mode_);
    const bool recent = recent_recovery_fits(checkpoint_, reserved, input_.token_budget);
    // The three flags form a number from 0 to 7, one for each place in the cache. Injecting
    // without emphasis but with recent recovery gives 4 + 0 + 1 = 5. A further flag that changes
    // the pack needs its own bit and a larger array, or different packs would share a place.
    const std::size_t slot = (out.decision.should_inject ? 4u : 0u) + (out.decision.emphasis ? 2u : 0u) + (recent ? 1u : 0u);
    if (!packs_[slot]) {
      ProgressPackInputs inputs = pack_;
      // A pack is built even when the decision is not to inject; the index is then left unloaded.
      inputs.load_index = out.decision.should_inject;
      inputs.tool_recovery_emphasis = out.decision.emphasis;
      inputs.include_recent_tool_recovery = recent;
      packs_[slot] = build_progress_layer(session_, inputs);
    }
    // Copied rather than moved, because a later pass or iteration may ask for the same combination
    // again.
    out.layer = *packs_[slot];
    return out;
  }

 private:
  const StepMessagesInput& input_;
  const std::vector<LlmMessage>& tail_;
  PackLaneInputs lanes_;
  ProgressPackInputs pack_;
  const std::vector<ToolDefinition>& tools_;
  const PreparedTurn& setup_;
  const LiveSessionRuntime& session_;
  ContextModeSignals signals_;
  bool checkpoint_ = false;
  TurnRuntimeSignals runtime_signals_;
  InjectMode continuity_mode_;
  InjectMode tool_recovery_mode_;
  // Must stay declared after the lanes, tail and tools: members are initialised in declaration
  // order, and the basis is computed from them.
  TailProjectionBasis basis_;  // the same for every projection of the step
  std::array<std::optional<ProgressLayer>, 8> packs_;
};

}  // namespace

StepMessages build_step_messages(const StepMessagesInput& input) {
  // Static empty objects stand in for null inputs, so the references below bind to something that
  // lives through the call without copying the real conversation or session.
  static const std::vector<LlmMessage> kNoMessages;
  static const std::vector<ToolDefinition> kNoTools;
  static const LiveSessionRuntime kNoSession;
  static const PreparedTurn kNoSetup;
  const std::vector<LlmMessage>& history = input.conversation ? *input.conversation : kNoMessages;
  const std::vector<ToolDefinition>& tools = input.tool_definitions ? *input.tool_definitions : kNoTools;
  const LiveSessionRuntime& session = input.session ? *input.session : kNoSession;
  const PreparedTurn& setup = input.setup ? *input.setup : kNoSetup;
  const std::uint64_t budget = input.token_budget;

  // What the step knows of the request, its sources and its mission.
  StepRequestState request = collect_step_request(history, session.history_summary, input.request_id, input.step);
  // The request's answer source registry, labelled "S1", "S2", ... in registration order.
  const std::vector<EvidenceCard> registry =
      input.evidence ? build_answer_source_registry(input.evidence->cards, input.evidence) : std::vector<EvidenceCard>{};
  // Holds pointers into the registry, which therefore must stay alive and unchanged until the
  // working set layer has been built.
  const std::vector<const EvidenceCard*> usable = usable_sources(registry);
  std::optional<MissionRecap> recap;
  if (session.mission) recap = format_mission_progress_recap(*session.mission, request.latest_user_text.value_or(""));

  // The layers built once per step.
  std::optional<StepSkillSelection> skills(input.skill_selection ? *input.skill_selection
                                                                  : select_step_skill_selection(session, history,
                                                                                                input.request_id));
  // A loaded skill's SKILL.md goes into every request of the session: the texts together
  // keep to their share of the budget, so a large one cannot crowd out the conversation.
  if (skills && skills->registry) fit_skill_docs_in_block(*skills->registry, skill_docs_byte_budget(budget));
  std::vector<ScaffoldMessage> layers;
  if (auto layer = build_skill_registry_layer(skills)) layers.push_back(std::move(*layer));
  if (auto layer = build_transcript_summary_layer(session.history_summary)) layers.push_back(std::move(*layer));
  // Points into the setup, and is null without an overlay. It feeds the working set here and the
  // injected character count at the end.
  const MemoryOverlay* memory = setup.memory_overlay ? &*setup.memory_overlay : nullptr;
  if (auto layer = build_working_set_layer({&request.current_results, &request.enriched_results, &usable, memory,
                                            budget}))
    layers.push_back(std::move(*layer));

  PackLaneInputs lanes;
  lanes.policy = session.active_context_policy;
  lanes.problem_tag = setup.task_kind;
  lanes.step = input.step;
  lanes.step_limit = input.step_limit;
  lanes.tool_envelope_lines = request.runtime_lines;
  lanes.evidence_card_count = usable.size();
  lanes.latest_intent_fallback = request.latest_user_text;
  lanes.next_step = request.runtime_tool_state;
  lanes.mission = recap;

  ProgressPackInputs pack;
  pack.current_request_id = std::string(input.request_id);
  pack.input_token_budget = budget;
  pack.visible_refs = request.key_refs;
  // Only the objective, latest intent and revision are carried over from the recap; the two fields
  // between them are passed as empty text.
  if (recap) pack.mission_recap = MissionSnapshot{recap->objective, recap->latest_intent, "", "", recap->revision};
  if (skills) {
    pack.skill_resource_states = skills->resource_states;
    pack.recovery_artifact_entries = skills->recovery_artifacts;
  }
  pack.tool_recovery_floor_chars = tool_recovery_max_chars();
  pack.continuity_floor_chars = continuity_max_chars();

  // The lanes and the pack are moved from here and must not be read afterwards. The request stays
  // in place because the planner refers to its tail.
  StepPlanner planner(input, request.tail, std::move(lanes), std::move(pack), tools, setup, session,
                      step_policy_signals(setup, request.recovery), has_checkpoint(session));

  StepMessages out;
  std::uint64_t extra_reserve = 0;
  int reserve_increases = 0;
  bool first_list = true;
  // Each round builds a complete list and measures it. The loop ends after at most six rounds: one
  // plus two raises with the working set, then the same again without it. When there was no
  // working set to drop, three rounds are the limit.
  for (;;) {
    out.planner_iterations = saturating_add(out.planner_iterations, 1);
    const std::uint64_t fixed = layers_cost(layers);
    // The first guess covers only the fixed layers and the extra reserve, as the cost of the
    // transcript and progress layers is unknown until a projection exists.
    std::uint64_t reserved = saturating_add(fixed, extra_reserve);
    ProjectedHistoryTail projected = planner.project(reserved);
    PassProgress progress;
    // With fixed layers of 3000 and projected layers of 400 and 600, the first pass finds 4000
    // instead of 3000 and projects again. If the layers then cost the same, the second pass finds
    // 4000 and stops. The pass limit is needed because a new projection can change the layers'
    // cost each time.
    for (std::size_t pass = 0; pass < kInnerFitPasses; ++pass) {
      progress = planner.progress(projected, reserved);
      const std::uint64_t next = saturating_add(
          saturating_add(fixed, saturating_add(layer_cost(build_transcript_layer(projected.projection)),
                                               layer_cost(progress.layer.layer))),
          extra_reserve);
      // Equality means the tail was projected with exactly the reserve that its own layers need.
      if (next == reserved) break;
      reserved = next;
      projected = planner.project(reserved);
    }
    // Built again from the projection that now stands, so that the transcript layer describes the
    // tail actually going into this list.
    const std::optional<ScaffoldMessage> transcript = build_transcript_layer(projected.projection);
    out.messages = extract_context_pack_message(projected.projection.retained_messages,
                                                map_history_entries(layers, transcript, progress.layer.layer));
    // Counts the system prompt and the tool definitions as well as the messages, so the budget
    // covers the whole request. It has to run before the prompt is moved into the result.
    const std::uint64_t total = estimate_history_item_tokens(projected.system_prompt, out.messages, tools);
    // Recorded in the first round alone, to show the size before any fitting. The fields below are
    // overwritten in every round and so describe the last list.
    if (first_list) {
      out.est_tokens_before_payload_fit = total;
      first_list = false;
    }
    out.est_tokens_before_send = total;
    out.runtime_reserved_tokens = reserved;
    out.system_prompt = std::move(projected.system_prompt);
    out.mode = std::string(context_mode_name(projected.decision.minimal));
    out.context_pressure = std::string(context_pressure_name(projected.signals.context_pressure));
    out.policy_reasons.assign(projected.decision.reasons.begin(), projected.decision.reasons.end());
    // Takes just the report part of the projection.
    out.context = static_cast<const TailProjectionReport&>(projected.projection);
    out.decision_should_inject = progress.decision.should_inject;
    out.emphasis = progress.decision.emphasis;
    out.recovery_records = progress.layer.recovery_records;

    // A total equal to the budget fits. Past this point the total is larger, so the subtraction
    // below cannot wrap.
    if (total <= budget) break;
    out.payload_fit_applied = true;
    if (reserve_increases < kReserveIncreases) {
      // The reserve grows by exactly the overshoot: a total of 70000 against a budget of 64000
      // adds 6000, which the next projection has to leave free.
      extra_reserve = saturating_add(extra_reserve, total - budget);
      ++reserve_increases;
      continue;
    }
    const std::size_t before = layers.size();
    // Comparing the sizes tells whether a working set was still there. Once it is gone, a second
    // visit removes nothing and ends the loop, even with the list over the budget.
    std::erase_if(layers, [](const ScaffoldMessage& layer) { return layer.kind == ScaffoldKind::working_set; });
    if (layers.size() == before) break;
    out.dropped_runtime_layers.emplace_back(scaffold_label(ScaffoldKind::working_set));
    // Allows two more raises for the smaller set of layers. The extra reserve gathered so far is
    // kept.
    reserve_increases = 0;
  }

  // Read from the finished list, so this reports what is really in it and may differ from the
  // decision recorded above.
  if (const LlmContextPart* part = progress_part(out.messages)) {
    out.injected = true;
    out.chars = scalar_count(json_value_text(part->payload));
  }
  if (carries_memory_block(out.messages)) {
    out.memory_injected = true;
    // The count is the overlay's own figure, not a measurement of the block found; without an
    // overlay it is 0.
    out.memory_injected_chars = memory ? memory->injected_chars : 0;
  }
  return out;
}

}  // namespace halvet
