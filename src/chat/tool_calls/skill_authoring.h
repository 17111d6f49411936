#pragma once
// The chat side of the model's `skills` create and update calls. Before dispatch a call is
// taken up as the capability "skill-creator": its arguments are normalised, a create that
// the user asked for as a copy of one official skill ("@skill:<name>") becomes a fork of it
// (`from_official`, `change_scope`), the step is shown as phase "draft_payload" and traced.
// After the call the loop traces its outcome and records the skill it targeted as the
// session's authoring focus. Nothing here fails the call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/progress.h"
#include "runtime/session/live_session.h"
#include "skills/skill_store_view.h"

namespace halvet {

// The trimmed action ("create" or "update") and the target skill of a taken-up call.
struct SkillAuthoringNote {
  std::string action;
  std::optional<std::string> skill;
  bool operator==(const SkillAuthoringNote&) const = default;
};

// The call to run; `note` is present when the call was taken up (its arguments rewritten).
struct SkillAuthoringCall {
  LlmToolCall call;
  std::optional<SkillAuthoringNote> note;
};

// `store` is the skill store a fork is looked up in; null: the skill roots', scanned only
// for a create that mentions a skill.
SkillAuthoringCall handle_skill_authoring_call(const EventEmitter& emit, LiveSessionRuntime& runtime,
                                               const std::vector<LlmMessage>& messages, std::string_view request_id,
                                               std::uint32_t step, const LlmToolCall& call,
                                               const SkillStoreView* store = nullptr);

// For a create whose user text names exactly one forkable official skill (or whose
// `from_official` hint names one): sets `from_official` and, unless given, `change_scope`.
// Returns the official skill, or none when nothing applies.
std::optional<std::string> apply_official_fork_rewrite(const SkillStoreView& store, std::string_view user_text,
                                                       Json& arguments);

// One to three short items describing what the user wants changed in the fork.
std::vector<std::string> derive_fork_change_scope(std::string_view user_text, std::string_view official_skill);

// Whether `change_scope` already says something: an array with a non-blank string, or a
// non-blank string that is not JSON or is a JSON array with a non-blank string.
bool change_scope_is_given(const Json* change_scope);

// Neither a user skill nor a system skill.
bool is_forkable_official_skill(const SkillStoreRecord& record);

// Traces the outcome of a taken-up call: "failed", "skipped" (a `status` of "rejected") or
// "executed", with the result's message, error text or "skill=`<skill>`" as detail.
void record_skill_creator_outcome(LiveSessionRuntime& runtime, std::string_view request_id, std::uint32_t step,
                                  const SkillAuthoringNote& note, const Json& result, bool failed);

// After a successful skills create or update (action trimmed, ASCII lower-cased): the
// skill it targeted becomes the session's authoring focus (marker 3, flag kept).
void record_effective_skill(LiveSessionRuntime& runtime, const LlmToolCall& call, const Json& result, bool failed);

}  // namespace halvet
