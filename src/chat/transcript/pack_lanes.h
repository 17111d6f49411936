#pragma once
// The lane contents of a step context pack, computed from the chat history: the mission
// recap, the latest user request, the phase of the work with a progress hint, the evidence
// card count, the recent dialogue and the selected tool lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/transcript/context_pack.h"
#include "chat/transcript/mission_recap.h"
#include "infra/llm/messages.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

// Texts that start with this (after leading white space) are recovery notes of the
// step-message builder, not dialogue.
inline constexpr std::string_view kRecoveryNotePrefix = "Internal runtime recovery:";

// What the lanes are built from besides the messages.
struct PackLaneInputs {
  ContextPolicy policy;
  std::string problem_tag;  // words joined by "_"
  std::uint32_t step = 0;
  std::uint32_t step_limit = 0;
  std::vector<std::string> tool_envelope_lines;  // oldest first
  std::uint64_t evidence_card_count = 0;
  std::optional<std::string> latest_intent_fallback;
  std::optional<std::string> next_step;
  std::optional<MissionRecap> mission;
};

ContextPackLanes build_pack_lanes(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs);

// The phase that step `step` of `step_limit` falls in, the phases spread evenly over the
// steps (the default graph when the policy's is empty).
std::string active_phase(const ContextPolicy& policy, std::uint32_t step, std::uint32_t step_limit);

// The one-line recap used when no mission is known.
std::string fallback_mission_recap(std::string_view task_state, std::string_view phase_line,
                                   const std::vector<std::string>& tool_lines,
                                   const std::vector<std::string>& dialogue_lines,
                                   const std::optional<std::string>& next_step);

// The anchor as a recap shows it: a note when it merely repeats a long request, else cut
// to 260 characters.
std::string recap_anchor_line(std::string_view anchor, std::string_view request);

}  // namespace halvet
