// The stand-ins of the turn loop's services until their owners fill the slots: each does
// the part of the job that needs nothing more than what is here, and nothing else.
#include "capability/prompt.h"
#include "chat/chat_flow/turn_utilities.h"
#include "chat/chat_flow_hooks/turn_hooks.h"
#include "infra/text.h"

namespace halvet {

// Passes the conversation on whole: nothing is trimmed, so the counts before, after and retained
// are one number and the other measures keep their defaults. The conversation and setup are
// dereferenced unchecked, so both must be set.
StepMessages step_messages_as_conversation(const StepMessagesInput& input) {
  StepMessages step;
  step.messages = clone_messages(*input.conversation);
  step.system_prompt = input.setup->system_prompt;
  step.context.messages_before_trim = step.messages.size();
  step.context.messages_after_trim = step.messages.size();
  step.context.retained_message_count = step.messages.size();
  // Comparing i + 1 with the size keeps an empty list out of the loop, where size - 1 would wrap
  // around. Four messages give three neighbouring pairs to test.
  for (std::size_t i = 0; i + 1 < step.messages.size(); ++i)
    if (is_tool_exchange_pair(step.messages[i], step.messages[i + 1])) ++step.context.total_tool_pair_count;
  step.context.retained_tool_pair_count = step.context.total_tool_pair_count;
  return step;
}

PreparedTurn prepare_turn_from_policy(const TurnSetupInput& input) {
  PreparedTurn turn;
  for (const ChatMessageInput& message : *input.messages) {
    // Trimming serves only this test; a message that is kept goes in with its original whitespace.
    if (trim(message.content).empty()) continue;
    turn.messages.push_back(make_text_message(message.role, message.content));
  }
  // Reads the request's own messages, not the filtered list built above.
  std::string latest = mcp_visibility_query_text(*input.messages);
  if (!latest.empty()) turn.latest_user_text = std::move(latest);
  const ContextPolicy& policy = input.session->active_context_policy;
  turn.budgets.lane_budget_tokens = policy.lane_budget_tokens;
  turn.budgets.effective_phase_graph = policy.phase_graph;
  turn.budgets.effective_evidence_mode = policy.evidence_mode;
  turn.budgets.retrieval_top_k = policy.retrieval_topk;
  // One clock reading feeds both strings, so date and weekday agree even around midnight and both
  // prompts name the same day.
  const SystemTime at = now();
  const std::string date = format_local(at, "%Y-%m-%d");
  const std::string weekday = format_local(at, "%A");
  const SystemPromptContext empty_context;
  turn.system_prompt = build_system_prompt(empty_context, SystemPromptVariant::Full, std::nullopt, date, weekday);
  turn.minimal_system_prompt =
      build_system_prompt(empty_context, SystemPromptVariant::Minimal, std::nullopt, date, weekday);
  return turn;
}

}  // namespace halvet
