#pragma once
// Which of the session's loaded skills a model step is about, worked out from the turn's
// messages without a model call, and which skill resources count as read in the turn.
//
// Sources, by weight: "@skill:<name>" in the latest user message (100), the input of a
// successful `skills` call of the current request (90), a `read_resource` of the current
// request (80), a successful result of the current request naming the skill (80), the
// bare name in the latest user message (40); and, only when none of these names a skill
// and the user text reads as a continuation, the newest successful skill use before it (5).
// Names match loaded skill names exactly after trimming; text matching lower-cases ASCII
// letters only. Everything is recomputed per call; nothing fails.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "runtime/session/live_session.h"
#include "tools/skills/skill_resource_snapshot.h"

namespace halvet {

struct SkillSelectionEntry {
  std::string name;
  std::set<std::string> reasons;  // distinct, ascending
  std::uint32_t score = 0;
  bool operator==(const SkillSelectionEntry&) const = default;
};

// Skill name to its entry; an entry exists once a weight was added to it.
using SkillScoreTable = std::map<std::string, SkillSelectionEntry, std::less<>>;
// Resource ids "<skill>:<kind>:<path>".
using ReadResourceIdSet = std::set<std::string, std::less<>>;

struct TurnSkillSelection {
  std::vector<SkillSelectionEntry> selection;  // score descending, then name by bytes
  ReadResourceIdSet read_resource_ids;
  bool operator==(const TurnSkillSelection&) const = default;
};

// The resource snapshots of the loaded skills for one call, each loaded at most once from
// the skill's "@skillfs:" handle, so every builder of one step shares them. Never kept
// between calls. A skill without that handle has no snapshot (null).
class SkillSnapshotsForCall {
 public:
  explicit SkillSnapshotsForCall(const LiveSessionRuntime& runtime) : runtime_(runtime) {}
  const std::vector<SkillResourceDescriptor>* get(std::string_view skill_name);

 private:
  const LiveSessionRuntime& runtime_;
  std::map<std::string, std::optional<std::vector<SkillResourceDescriptor>>, std::less<>> loaded_;
};

// A tool result that is not flagged an error and whose content (or its "raw_payload")
// does not carry "success" as the boolean false.
bool is_successful_skill_tool_result(const LlmToolResultPart& result);
// The content's "request_id" is absent, not a string, or equals `request_id`.
bool tool_result_belongs_to_request(const LlmToolResultPart& result, std::string_view request_id);

// The inputs of the "skills" tool calls in messages[0, n), by call id; a later call with
// the same id replaces an earlier one.
std::unordered_map<std::string, Json> collect_skills_tool_inputs(const std::vector<LlmMessage>& messages,
                                                                 std::size_t n);

// Adds `weight` and `reason` to the loaded skill the trimmed candidate names; nothing when
// it names none.
void add_skill_selection_reason(SkillScoreTable& table, const std::vector<std::string>& loaded_names,
                                std::string_view candidate, std::uint32_t weight, std::string_view reason);
// Candidates of an object: its "skill" (else "name") string, and the text before the
// first ':' of its "resource_id" string.
void add_skill_reasons_from_object(SkillScoreTable& table, const std::vector<std::string>& loaded_names,
                                   const Json& object, std::uint32_t weight, std::string_view reason);

// The text asks to go on with earlier work ("again", "继续", ...) and has no "@skill:".
bool is_continuation_without_mention(std::string_view text);

// The resources read through `skills` `read_resource` by successful results of the
// current request.
ReadResourceIdSet current_request_read_resource_ids(const std::vector<LlmMessage>& messages,
                                                    std::string_view request_id);

// The scored selection and the read set: the current request's reads plus each selected
// skill's reference and asset resources whose recorded state is "read" with the
// snapshot's content hash.
TurnSkillSelection select_turn_skill_entries(const LiveSessionRuntime& runtime,
                                             const std::vector<LlmMessage>& messages, std::string_view request_id,
                                             const ReadResourceIdSet& current_read_ids,
                                             SkillSnapshotsForCall& snapshots);

}  // namespace halvet
