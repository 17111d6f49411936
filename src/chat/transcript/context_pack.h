#pragma once
// The step context pack: a compact text of a chat's working state in six lanes (mission
// recap, task state, phase state, evidence cards, recent dialogue, tool envelopes), each
// between its own tags inside "<history_tail>", followed by guardrail lines. The renderers
// here lay the pack out whole, within a character budget spread over the lanes, or in its
// smallest useful form, and rebuild an existing pack text to a smaller budget.
//
// All sizes are characters (Unicode scalar values); every cut falls on a character boundary
// and budget arithmetic saturates. Nothing here fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/messages.h"

namespace halvet {

// The lane contents of one pack.
struct ContextPackLanes {
  std::string mission_recap;
  std::string task_state;
  std::string phase_state;
  std::string evidence_cards;
  std::vector<std::string> recent_dialogue;  // oldest first
  std::vector<std::string> tool_envelopes;   // lane order
  std::vector<std::string> guardrails;
  // Characters of the dialogue lines joined by "\n", counted before a fallback line is
  // added for an empty dialogue.
  std::uint64_t recent_dialogue_chars = 0;
};

// One weight per lane, in lane order.
using LaneWeights = std::array<std::uint64_t, 6>;

// The characters granted to each lane by the budgeted fill, and the passes it took.
struct LaneAllocation {
  LaneWeights chars{};
  std::uint64_t passes = 0;
};

// Spreads `budget` characters over the lanes: passes of shares proportional to the weights
// (each at least 1) of the lanes still short of their need, taken from what is left at each
// moment, each grant at least the lane's floor and at most what it still needs; a pass
// without any grant gives one character to the heaviest lane (the later on a tie).
LaneAllocation allocate_pack_lanes(const LaneWeights& need, const LaneWeights& weights, const LaneWeights& floors,
                                   std::uint64_t budget);

// The lane tags in lane order.
inline constexpr std::array<std::string_view, 6> kPackLaneTags = {
    "lane_mission_recap",  "lane_task_state",      "lane_phase_state",
    "lane_evidence_cards", "lane_recent_dialogue", "lane_tool_envelopes"};

// The two short guardrails of budgeted and rebuilt packs.
const std::vector<std::string>& short_pack_guardrails();

// The pack laid out from six lane texts and the guardrail lines (each followed by "\n").
std::string render_pack_template(std::string_view mission_recap, std::string_view task_state,
                                 std::string_view phase_state, std::string_view evidence,
                                 std::string_view dialogue, std::string_view tools,
                                 const std::vector<std::string>& guardrails);
// Characters of the template with six empty lanes and these guardrails.
std::uint64_t pack_template_overhead(const std::vector<std::string>& guardrails);

// Every lane whole, with the lanes' own guardrails.
std::string render_full_pack(const ContextPackLanes& lanes);
// The budget `budget` spread over the lanes by their weights, with the short guardrails
// when the lanes have any. At or below the template overhead every lane gets nothing.
std::string render_budgeted_pack(const ContextPackLanes& lanes, const LaneWeights& weights, std::uint64_t budget);
// The mission's key lines, the task and phase state, "none" elsewhere, no guardrails.
std::string render_minimal_pack(const ContextPackLanes& lanes);

// Lines rendered in order while they fit the allowance ("- " bullets on request); "none"
// when nothing is taken. Without bullets a first line that does not fit is cut to fit.
std::string join_lane_lines(const std::vector<std::string>& lines, std::uint64_t allowance, bool bullets);
// "frontend_only: N cards captured; UI-only, not grounding corpus." when the evidence text
// states a card count, else the text trimmed ("none" when empty).
std::string compact_evidence_lane(std::string_view evidence);
// The trimmed text between the first "<tag>" and the first "</tag>" after it.
std::optional<std::string> extract_pack_lane(std::string_view text, std::string_view tag);

// A text holding a pack ("<history_tail>" or "<ucmf_context_pack>") rebuilt from its own
// lanes to `budget` characters; any other text cut with truncate_chars.
std::string build_ucmf_context_pack(std::string_view text, std::uint64_t budget);

// Whether the parts already carry a pack or a related block: a "session_tool_ledger_v1",
// "session_continuity_v1" or "progress_v1" context part, or a text holding a pack tag or
// an internal block.
bool messages_contain_context_pack(const std::vector<LlmContentPart>& parts);

// Whether a text holds a pack.
bool text_holds_context_pack(std::string_view text);

}  // namespace halvet
