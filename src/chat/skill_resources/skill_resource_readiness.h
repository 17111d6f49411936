#pragma once
// Before each model step: which loaded skills the current request has in play, which of
// their required, conditional and alternative resources apply and are still unused in the
// request, and at most one skill's unmet set acted on. Required resources are read or
// copied here through the skills tool's own handlers and recorded as a tool call and its
// result in the turn's messages; the others are listed for the model in a one-step
// directive. Each unmet set is acted on once per turn.
//
// The matching rules read only the current request (from the latest genuine user message
// on) and tolerate loose spelling of a resource id, never a path that leaves the skill's
// references/ or assets/ folder. Text matching lowers ASCII letters only.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/skills/skills_tool.h"

namespace halvet {

// ---- Resource use matching ------------------------------------------------------------------

inline constexpr std::string_view kRuntimeRecoveryNotePrefix = "Internal runtime recovery:";

// With leading white space removed, the text begins with the note prefix (case included).
bool is_runtime_recovery_note(std::string_view text);
// The messages of the current request: from the newest user message with a plain text part
// that is not a recovery note to the end; the whole list when none qualifies.
std::span<const LlmMessage> request_window(const std::vector<LlmMessage>& messages);
// The window's user texts (recovery notes left out), each followed by a line feed, ASCII
// lower-cased.
std::string window_user_text(std::span<const LlmMessage> window);

// Path trim characters taken off both ends; must stay inside references/ or assets/ with
// no backslash, NUL or "..". The trimmed text as it is, or nothing.
std::optional<std::string> normalize_resource_relative_path(std::string_view text);
std::optional<std::string> normalize_reference_path(std::string_view text);
std::optional<std::string> normalize_asset_path(std::string_view text);

struct SkillResourceUse {
  std::string resource_id;  // canonical
  std::string action;       // read_resource or materialize_resource
  auto operator<=>(const SkillResourceUse&) const = default;
};
using SkillResourceUseSet = std::set<SkillResourceUse>;

std::optional<SkillResourceUse> parse_resource_use(std::string_view action, std::string_view resource_id,
                                                   std::string_view skill);
// A "skills" call whose action is exactly read_resource or materialize_resource.
std::optional<SkillResourceUse> resource_use_from_tool_call(std::string_view tool_name, const Json& input,
                                                            std::string_view skill);
// The content's action (else tool_action) and resource_id, else its raw_payload's.
std::optional<SkillResourceUse> resource_use_from_tool_result(const Json& content, std::string_view skill);

// The successful uses of the window whose resource id is in `ids`.
SkillResourceUseSet collect_satisfied_resource_uses(std::span<const LlmMessage> window, std::string_view skill,
                                                    const std::set<std::string, std::less<>>& ids);
std::uint32_t skill_usage_score(std::span<const LlmMessage> window, std::string_view skill);
// 300 or 0.
std::uint32_t skill_mention_score(std::span<const LlmMessage> window, std::string_view skill);
// `lowered` is already ASCII lower-cased; an empty term matches.
bool text_mentions_any_term(const std::vector<std::string>& terms, std::string_view lowered);
// Appends the query-key values of a tool input, one per line.
void collect_query_text(const Json& value, std::string& text);

enum class ResourceRequirement { required, conditional, alternative };

struct SkillResourceCandidate {
  std::string kind;  // reference or asset
  std::string relative_path;
  std::string resource_id;
  std::string action;
  std::vector<std::string> activation_terms;
  ResourceRequirement requirement = ResourceRequirement::required;
  bool operator==(const SkillResourceCandidate&) const = default;
};

bool candidate_applies(const SkillResourceCandidate& candidate, std::span<const LlmMessage> window);
// The one-step directive naming the candidates; no line feed at its end.
std::string render_resource_recovery_directive(std::string_view skill,
                                               const std::vector<SkillResourceCandidate>& candidates);

// ---- The readiness check ------------------------------------------------------------------

struct SkillResourceAutoLoadRecord {
  std::string resource_id;
  std::string kind;
  std::string action;
  bool success = false;
  bool operator==(const SkillResourceAutoLoadRecord&) const = default;
};

struct SkillResourceAutoLoad {
  std::string skill;
  std::string signature;
  std::vector<SkillResourceAutoLoadRecord> records;  // load order
};

struct SkillResourceDirective {
  std::string skill;
  std::string signature;
  std::vector<SkillResourceCandidate> resources;
  std::string text;
};

// At least one part is present.
struct SkillReadinessOutcome {
  std::optional<SkillResourceAutoLoad> auto_load;
  std::optional<SkillResourceDirective> directive;
};

// Compact JSON ["<skill>",[ids in byte order]].
std::string requirement_signature(std::string_view skill, const std::vector<SkillResourceCandidate>& candidates);
// "toolu_readiness_" and the first 8 hex digits of SHA-256 of "skill|resource_id|action".
std::string readiness_tool_call_id(std::string_view skill, std::string_view resource_id, std::string_view action);

inline constexpr std::string_view kAutoLoadUnsupportedAction = "SKILL_RESOURCE_AUTO_LOAD_UNSUPPORTED_ACTION";

// Nothing to do (none), an outcome, or the unsupported-action error. Appends the auto-load
// calls and results to `messages` and only adds to `handled`. A required asset whose
// destination already holds other bytes (a copy the model may have edited) is not copied
// over but listed in the directive, so the model picks a destination.
Result<std::optional<SkillReadinessOutcome>> check_skill_resource_readiness(const SkillsToolContext& context,
                                                                            LiveSessionRuntime& runtime,
                                                                            std::vector<LlmMessage>& messages,
                                                                            std::set<std::string>& handled);

}  // namespace halvet
