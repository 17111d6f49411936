#pragma once
// The progress pack: at every step, where the session stands, as one continuity snapshot
// built from the turn context index, the session mission and the lists the step-message
// builder hands in. The previous request's recovery entries fit the tool recovery budget
// and the task breadcrumbs the continuity budget; both budgets grow with the turn's input
// token budget. Sizes are measured as compact JSON in characters. Reads the index, writes
// nothing, never fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chat/progress_pack/continuity_snapshot.h"
#include "chat/progress_pack/turn_context_index.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::size_t kToolRecoveryBudgetCap = 24000;
inline constexpr std::size_t kContinuityBudgetCap = 28000;

struct ProgressPackBudgets {
  std::size_t tool_recovery = 0;
  std::size_t continuity = 0;
  bool operator==(const ProgressPackBudgets&) const = default;
};

// min(24000, max(floor, 4 * clamp(W / 100, 700, 6000))) and
// min(28000, max(floor, 4 * clamp(W * 12 / 1000, 700, 7000))), W * 12 saturating.
ProgressPackBudgets progress_pack_budgets(std::uint64_t input_token_budget, std::uint64_t tool_recovery_floor_chars,
                                          std::uint64_t continuity_floor_chars);

struct ProgressPackInputs {
  bool load_index = false;               // read turn_context_index.json at all
  bool tool_recovery_emphasis = false;   // "tool_recovery" instead of "task_continuity"
  std::string current_request_id;
  std::uint64_t input_token_budget = 64000;  // already raised to at least 64000 by the caller
  std::vector<std::string> visible_refs;     // references this step's messages already show
  bool include_recent_tool_recovery = false;
  // From the step's mission recap: `objective`, `latest_intent` and `revision`; the pack
  // fills `status` and `current_focus` from the session's mission.
  std::optional<MissionSnapshot> mission_recap;
  std::vector<SkillResourceState> skill_resource_states;
  std::vector<RecoveryArtifactEntry> recovery_artifact_entries;
  // The floors of the two budgets (the tool recovery and continuity character settings).
  std::uint64_t tool_recovery_floor_chars = 2200;
  std::uint64_t continuity_floor_chars = 2600;
};

std::optional<SessionContinuitySnapshot> render_progress_pack(const LiveSessionRuntime& session,
                                                              const ProgressPackInputs& inputs);

// The references read steps (`tool_result_read`) carry: their key refs and key local files.
std::unordered_set<std::string> read_back_refs(const std::vector<ToolContinuityRecord>& records);

// The records of the request (exact id), read steps left out, in index order.
std::vector<ToolContinuityRecord> records_of_request(const std::vector<ToolContinuityRecord>& records,
                                                     std::string_view request_id);

// The list without entries whose trimmed text is excluded and not kept; order kept.
std::vector<std::string> prune_excluded_refs(const std::vector<std::string>& refs,
                                             const std::unordered_set<std::string>& excluded,
                                             const std::unordered_set<std::string>& kept);

// The recovery entry of one record: "- <ledger line> input=<compact input> <details>".
std::string recovery_entry_text(const ToolContinuityRecord& record);

// The measured forms, written as compact JSON in their declared member order with the
// shared string writer (\b \f \n \r \t, other controls as \u00xx, everything else as it
// is); a budget counts the characters of this text.
std::string recovery_section_text(const std::optional<std::string>& request_id, const std::vector<std::string>& entries);
struct ProgressSection {
  std::string title;
  std::vector<std::string> items;
};
std::string progress_document_text(std::string_view emphasis, const std::vector<ProgressSection>& sections);

}  // namespace halvet
