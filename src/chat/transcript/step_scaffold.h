#pragma once
// The scaffold messages of a model step and their places around the retained history:
// registry and transcript summary before it; the projection report ("transcript_v1"), the
// progress pack and the working set ("working_set_v1") after it. Also the readers of
// tool-result envelopes and the list helpers the step-message builder uses.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"
#include "chat/transcript/history_tail.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"

namespace halvet {

enum class ScaffoldKind { registry, transcript_summary, transcript, progress, working_set };

struct ScaffoldMessage {
  LlmMessage message;  // role "user" with one context part
  ScaffoldKind kind = ScaffoldKind::registry;
};

// The label of a kind's context part ("registry_v1", ..., "working_set_v1").
std::string_view scaffold_label(ScaffoldKind kind);

// The search part of the working set: the readiness record and the coverage record of the
// current request's searches, each as its JSON object.
struct StepSearchMeta {
  std::optional<OrderedJson> readiness;
  std::optional<OrderedJson> coverage;
};

struct StepContextMeta {
  std::string schema_version = "working_set_v1";
  std::optional<StepSearchMeta> search;
  std::optional<std::string> memory_recall;
  std::optional<Json> citation_anchors;
};

// The "transcript_v1" message reporting how the history was projected; nothing when the
// report cannot be written as JSON.
std::optional<LlmMessage> build_transcript_region(const TailProjectionReport& projection);

// Copies of the entries, then `first` and `second` when present.
std::vector<ScaffoldMessage> map_history_entries(const std::vector<ScaffoldMessage>& entries,
                                                 const std::optional<ScaffoldMessage>& first,
                                                 const std::optional<ScaffoldMessage>& second);

// The step's message list: registry and transcript summary entries, the messages without
// the first one whose text carries "<history_tail>", then the transcript, progress and
// working set entries in that order (entries of one kind in their given order).
std::vector<LlmMessage> extract_context_pack_message(const std::vector<LlmMessage>& messages,
                                                     const std::vector<ScaffoldMessage>& scaffold);

// The content of the "working_set_v1" part, members in their fixed order; an error when a
// value cannot be written as JSON.
Result<OrderedJson> serialize_step_context_meta(const StepContextMeta& meta);

// A member of the envelope's result_summary object, else its own member, else one of its
// raw_payload object, else of its derived object; null counts as a hit.
const Json* envelope_field(const Json& envelope, std::string_view key);
// envelope_field as a non-negative integer, or a text of an optional "+" and digits that
// fits 64 bits (trimmed).
std::optional<std::uint64_t> envelope_field_u64(const Json& envelope, std::string_view key);
// For each key in order: a non-blank text in result_summary, else the envelope's own; trimmed.
std::optional<std::string> result_summary_string(const Json& envelope, const std::vector<std::string_view>& keys);
// The envelope with `tool_input` set from the input of its tool call, unless it has one.
Json attach_tool_input(const Json& envelope, const std::map<std::string, Json, std::less<>>& inputs);
// Appends the cards of `more` whose source label is not yet in `seen` (cards without a
// label always), recording the labels.
void extend_unique_by_key(std::vector<const EvidenceCard*>& list, std::set<std::string, std::less<>>& seen,
                          std::vector<const EvidenceCard*> more);

}  // namespace halvet
