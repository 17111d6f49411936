#pragma once
// Records nested in session.runtime.json that belong to other subsystems: the session
// mission and its progress, the context policy with its lane budgets, the history
// summary, skill resource states and image-analysis continuations, plus the two small
// records the runtime file owns itself (follow-up contexts and the context checkpoint).
//
// Each record reads itself with the shared record reader (exact keys, unknown keys
// skipped, repeated keys refused by the strict parse, the array form where the record
// allows it) and writes itself as an ordered_json object in its declared key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// ---- Session mission ----------------------------------------------------------------------

enum class MissionSource { first_user, user_pinned, user_reset };

template <>
struct JsonEnumNames<MissionSource> {
  static constexpr std::string_view names[] = {"first_user", "user_pinned", "user_reset"};
};

struct MissionProgress {
  std::string status = "not_started";
  std::vector<std::string> completed_items;
  std::string current_focus;
  std::vector<std::string> pending_items;
  std::vector<std::string> blockers;
  std::string next_action;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> based_on_turn_id;
  std::uint32_t mission_revision = 0;
  std::uint64_t updated_at_ms = 0;

  // Every key but `based_on_turn_id` is required; the array form needs all ten values.
  static Result<MissionProgress> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const MissionProgress&) const = default;
};

// The progress of a new mission: "not_started", everything empty, counters 0.
MissionProgress default_mission_progress();

struct SessionMission {
  std::string objective_raw;
  std::vector<std::string> constraints;
  MissionProgress progress;
  std::uint32_t progress_revision = 0;
  std::uint64_t progress_update_seq = 0;
  MissionSource source = MissionSource::first_user;
  std::uint32_t revision = 1;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;

  // Required: objective_raw, source, revision, created_at_ms, updated_at_ms.
  static Result<SessionMission> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SessionMission&) const = default;
};

// ---- Context policy -----------------------------------------------------------------------

struct LaneBudgetTokens {
  std::uint64_t mission_recap = 6000;
  std::uint64_t task_state = 1500;
  std::uint64_t phase_state = 1800;
  std::uint64_t evidence_cards = 3000;
  std::uint64_t recent_dialogue = 2200;
  std::uint64_t tool_envelopes = 1200;

  // Object or array form; absent lanes keep their defaults.
  static Result<LaneBudgetTokens> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const LaneBudgetTokens&) const = default;
};

struct ContextPolicy {
  std::vector<std::string> phase_graph{"define", "explore", "synthesize", "evaluate", "decide", "report"};
  std::string evidence_mode = "balanced";
  std::string search_metrics_visibility = "internal_only";
  std::uint64_t retrieval_topk = 8;
  std::uint64_t dialogue_horizon_turns = 8;
  LaneBudgetTokens lane_budget_tokens;

  // Object or array form (at most six elements); absent fields take their defaults and
  // nothing is normalised here.
  static Result<ContextPolicy> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ContextPolicy&) const = default;
};

ContextPolicy default_context_policy();

// ---- Skill runtime-state keys -------------------------------------------------------------
// Four members of the skill runtime-state object that is written as compact JSON to measure
// its token cost. Each writer appends `"key":{...}` (members in the listed order); the
// enclosing writer places the commas. The member values other than the policy's belong to
// the skill resource state and are written as given.

// The parts of a policy the skill runtime state shows: no phases, no lane budgets.
struct ContextPolicySnapshot {
  std::uint64_t retrieval_topk = 8;
  std::uint64_t dialogue_horizon_turns = 8;
  std::string evidence_mode;
  std::string search_metrics_visibility;

  static ContextPolicySnapshot of(const ContextPolicy& policy);
  bool operator==(const ContextPolicySnapshot&) const = default;
};

// "turn_skill_selection":{"selected":...}
void write_turn_skill_selection_key(std::string& out, const OrderedJson& selected);
// "step_skill_projection":{"projected_skill_docs":...,"omitted_loaded_skills":...}
void write_step_skill_projection_key(std::string& out, const OrderedJson& projected_skill_docs,
                                     const OrderedJson& omitted_loaded_skills);
// "context_policy":{"retrieval_topk":N,"dialogue_horizon_turns":N,"evidence_mode":"...","search_metrics_visibility":"..."}
void write_context_policy_key(std::string& out, const ContextPolicySnapshot& snapshot);
// "skill_content_registry":{"entries":...}
void write_skill_content_registry_key(std::string& out, const OrderedJson& entries);

// ---- History summary ----------------------------------------------------------------------

struct HistorySummaryState {
  std::vector<std::string> evicted_span_summaries;
  std::uint64_t summarized_message_count = 0;

  static Result<HistorySummaryState> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const HistorySummaryState&) const = default;
};

// ---- Skill resource states ----------------------------------------------------------------

enum class SkillResourceStatus { read, materialized };

template <>
struct JsonEnumNames<SkillResourceStatus> {
  static constexpr std::string_view names[] = {"read", "materialized"};
};

struct SkillResourceState {
  std::string skill_name;
  std::string resource_id;
  SkillResourceStatus status = SkillResourceStatus::read;
  std::optional<std::string> content_sha256;  // left out of the JSON when absent
  std::uint64_t updated_at = 0;

  // skill_name, resource_id, status and updated_at are required.
  static Result<SkillResourceState> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SkillResourceState&) const = default;
};

// Stable sort for saving: skill_name, resource_id (bytewise), then updated_at ascending.
void sort_skill_resource_states(std::vector<SkillResourceState>& states);
// Stable sort of a normalised list (one record per key): skill_name, then resource_id.
void sort_normalized_skill_resource_states(std::vector<SkillResourceState>& states);

// ---- Image-analysis continuations ---------------------------------------------------------

struct ImageAnalysisContinuationState {
  std::string continuation_state_id;
  std::string source_identity;
  std::string manifest_item_id;
  std::optional<std::string> manifest_path;
  std::optional<std::string> session_file_path;
  std::string scope_kind;
  std::string last_instruction;
  std::optional<std::string> selection_reason;
  std::vector<std::string> image_urls;
  std::vector<std::string> image_refs;
  std::vector<std::uint64_t> image_ordinals;
  std::uint64_t next_index = 0;
  std::uint64_t opening_batch_size = 0;
  std::uint64_t batches_completed = 0;
  std::uint64_t total_available = 0;
  std::optional<std::string> updated_at;

  // Only continuation_state_id is required.
  static Result<ImageAnalysisContinuationState> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ImageAnalysisContinuationState&) const = default;
};

// ---- Records owned by the runtime file ----------------------------------------------------

struct OfficialSkillSourceFollowupContext {
  std::string skill_name;
  std::vector<std::string> asset_labels;

  static Result<OfficialSkillSourceFollowupContext> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const OfficialSkillSourceFollowupContext&) const = default;
};

struct SessionContextCheckpointState {
  std::optional<std::string> current_epoch_id;

  static Result<SessionContextCheckpointState> from_json(const Json& value);
  // {} when there is no epoch.
  OrderedJson to_json() const;
  bool operator==(const SessionContextCheckpointState&) const = default;
};

// Byte order with the shorter text first on a common prefix (std::string's own order).
inline bool byte_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace halvet
