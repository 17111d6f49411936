/*
 * Builds the message list of one model step by placing scaffold entries around the retained
 * history, and reads fields out of JSON tool-result envelopes. The two builders of JSON content
 * fill an ordered object and check that it can be written as text before handing it on;
 * extract_context_pack_message puts finished entries in their places. The envelope readers look
 * members up through object_member, so an envelope that is not an object acts like one without the
 * member. Nothing is kept between calls: extend_unique_by_key records labels in a set owned by its
 * caller.
 */
#include "chat/transcript/step_scaffold.h"

#include <algorithm>

#include "chat/evidence/source_label.h"
#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The result points into `value` and is valid only while that value lives unchanged. A member
// holding null still gives a non-null pointer; nullptr means that there is no such member or no
// object.
const Json* object_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Sort key for the entries placed after the history. Registry and transcript summary would also
// get 2, but extract_context_pack_message filters them out before it sorts.
int scaffold_tail_rank(ScaffoldKind kind) {
  switch (kind) {
    case ScaffoldKind::transcript:
      return 0;
    case ScaffoldKind::progress:
      return 1;
    default:
      return 2;
  }
}

bool carries_history_tail(const LlmMessage& message) {
  return std::ranges::any_of(message.parts, [](const LlmContentPart& part) {
    const auto* text = part.get<LlmTextPart>();
    return text && contains_text(text->text, "<history_tail>");
  });
}

}  // namespace

std::string_view scaffold_label(ScaffoldKind kind) {
  switch (kind) {
    case ScaffoldKind::registry:
      return "registry_v1";
    case ScaffoldKind::transcript_summary:
      return "transcript_summary_v1";
    case ScaffoldKind::transcript:
      return "transcript_v1";
    case ScaffoldKind::progress:
      return "progress_v1";
    case ScaffoldKind::working_set:
      break;
  }
  // Reached through the working_set break, and also by a value outside the enumerators.
  return "working_set_v1";
}

std::optional<LlmMessage> build_transcript_region(const TailProjectionReport& projection) {
  OrderedJson report = OrderedJson::object();
  report["schema_version"] = "transcript_v1";
  report["plane"] = "raw_transcript_region";
  report["tail_projection_mode"] = projection.tail_projection_mode;
  report["retained_message_count"] = projection.retained_message_count;
  report["retained_tool_pair_count"] = projection.retained_tool_pair_count;
  report["lost_tool_pair_count"] = projection.lost_tool_pair_count;
  report["compacted_chars"] = projection.pack_compacted_chars;
  // This check must stay ahead of the next statement, which moves `report` away.
  if (!checked_json_text(report)) return std::nullopt;
  return make_llm_message("user", {LlmContentPart::context("transcript_v1", std::move(report))});
}

std::vector<ScaffoldMessage> map_history_entries(const std::vector<ScaffoldMessage>& entries,
                                                 const std::optional<ScaffoldMessage>& first,
                                                 const std::optional<ScaffoldMessage>& second) {
  std::vector<ScaffoldMessage> out = entries;
  if (first) out.push_back(*first);
  if (second) out.push_back(*second);
  return out;
}

std::vector<LlmMessage> extract_context_pack_message(const std::vector<LlmMessage>& messages,
                                                     const std::vector<ScaffoldMessage>& scaffold) {
  std::vector<LlmMessage> out;
  for (const ScaffoldMessage& entry : scaffold)
    if (entry.kind == ScaffoldKind::registry || entry.kind == ScaffoldKind::transcript_summary)
      out.push_back(entry.message);
  // Limits the removal to one message: with the tag in the second and the fifth, the second is
  // dropped and the fifth stays.
  bool pack_taken = false;
  for (const LlmMessage& message : messages) {
    if (!pack_taken && carries_history_tail(message)) {
      pack_taken = true;
      continue;
    }
    out.push_back(message);
  }
  std::vector<const ScaffoldMessage*> tail;
  for (const ScaffoldMessage& entry : scaffold)
    if (entry.kind != ScaffoldKind::registry && entry.kind != ScaffoldKind::transcript_summary)
      tail.push_back(&entry);
  // Entries given as working set, progress, transcript rank 2, 1, 0 and come out reversed.
  // Stability keeps two entries of equal rank in their given order.
  std::ranges::stable_sort(tail, {}, [](const ScaffoldMessage* e) { return scaffold_tail_rank(e->kind); });
  for (const ScaffoldMessage* entry : tail) out.push_back(entry->message);
  return out;
}

Result<OrderedJson> serialize_step_context_meta(const StepContextMeta& meta) {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = meta.schema_version;
  if (meta.search) {
    // A search part with neither record still writes an empty `search` object, which differs from
    // leaving the member out.
    OrderedJson search = OrderedJson::object();
    if (meta.search->coverage) search["coverage"] = *meta.search->coverage;
    if (meta.search->readiness) search["readiness"] = *meta.search->readiness;
    out["search"] = std::move(search);
  }
  if (meta.memory_recall) out["memory_recall"] = *meta.memory_recall;
  if (meta.citation_anchors) out["citation_anchors"] = to_ordered_json(*meta.citation_anchors);
  if (auto text = checked_json_text(out); !text) return std::unexpected(std::move(text.error()));
  return out;
}

// The first place that has the key decides, whatever its value: a null in result_summary hides a
// number in raw_payload.
const Json* envelope_field(const Json& envelope, std::string_view key) {
  if (const Json* summary = object_member(envelope, "result_summary"))
    if (const Json* hit = object_member(*summary, key)) return hit;
  if (const Json* hit = object_member(envelope, key)) return hit;
  for (std::string_view holder : {"raw_payload", "derived"}) {
    if (const Json* inner = object_member(envelope, holder))
      if (const Json* hit = object_member(*inner, key)) return hit;
  }
  return nullptr;
}

std::optional<std::uint64_t> envelope_field_u64(const Json& envelope, std::string_view key) {
  const Json* value = envelope_field(envelope, key);
  if (!value) return std::nullopt;
  // Must precede the signed case: is_number_integer is true for unsigned values too, and one above
  // the signed 64-bit maximum would not survive the read as int64.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (value->is_string()) return parse_decimal_u64(trim(value->get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> result_summary_string(const Json& envelope, const std::vector<std::string_view>& keys) {
  const Json* summary = object_member(envelope, "result_summary");
  for (std::string_view key : keys) {
    // Both places are tried for one key before the next key, so the envelope's own text for the
    // first key beats a result_summary text for the second. A blank text does not end the search.
    if (summary)
      if (auto text = nonblank_text_of(object_member(*summary, key))) return text;
    if (auto text = nonblank_text_of(object_member(envelope, key))) return text;
  }
  return std::nullopt;
}

Json attach_tool_input(const Json& envelope, const std::map<std::string, Json, std::less<>>& inputs) {
  // A `tool_input` holding null counts as present and is not replaced.
  if (object_member(envelope, "tool_input")) return envelope;
  const auto id = nonblank_text_of(object_member(envelope, "tool_call_id"));
  if (!id || inputs.empty()) return envelope;
  const auto it = inputs.find(*id);
  if (it == inputs.end()) return envelope;
  Json out = envelope;
  out["tool_input"] = it->second;
  return out;
}

void extend_unique_by_key(std::vector<const EvidenceCard*>& list, std::set<std::string, std::less<>>& seen,
                          std::vector<const EvidenceCard*> more) {
  for (const EvidenceCard* card : more) {
    if (auto key = normalize_source_label(card->id)) {
      // insert reports false for a label already recorded, by an earlier call or earlier in
      // `more`, so the first card wins. Cards in `list` count only if their labels are in `seen`.
      if (!seen.insert(std::move(*key)).second) continue;
    }
    list.push_back(card);
  }
}

}  // namespace halvet
