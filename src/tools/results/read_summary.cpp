/*
 * Builds a flat JSON object from the arguments and the raw result of a stored-result read. A key
 * without a usable value is left out, apart from the two that get a default text. Small helpers
 * cut long text and write a key only when there is something to write. The recovery references
 * come from a function that other summaries can call on their own object, and the lineage step
 * runs last, on the filled object.
 */
#include "tools/results/read_summary.h"

#include <optional>
#include <string>
#include <string_view>

#include "infra/text.h"
#include "tools/results/lineage_refs.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_result_category.h"

namespace halvet::summary {

namespace {

// The member of the first value that holds the key, whatever it holds there.
const Json* first_key_present(const Json& first, const Json& second, std::string_view key) {
  // Presence alone decides, so an unusable value in the first object still hides a good one in the
  // second.
  if (const Json* member = json_member(first, key)) return member;
  return json_member(second, key);
}

// A missing member and a value that yields no text both end as none, so callers can pass a lookup
// straight in.
std::optional<std::string> cut_text(const Json* value, std::size_t limit) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text = text_value(*value);
  if (!text) return std::nullopt;
  return truncate_chars(*text, limit);
}

void put_text(Json& out, std::string_view key, std::optional<std::string> text) {
  if (text) out[std::string(key)] = std::move(*text);
}

void put_unsigned(Json& out, std::string_view key, const Json& from) {
  if (auto n = unsigned_at(from, key)) out[std::string(key)] = *n;
}

}  // namespace

// The two references are written before the plan is looked at, so a missing or malformed plan does
// not cost the summary its handles.
void add_recovery_refs(Json& summary, const Json& result, bool with_read_plan) {
  if (!summary.is_object()) return;
  if (auto display = path_handles_of_result(result)) summary["display_ref"] = std::move(*display);
  put_text(summary, "recovery_entry_ref", text_at(result, "recovery_entry_ref"));
  if (!with_read_plan) return;
  const Json* chosen = json_member(result, "exact_read_plan");
  // The fallback applies only when exact_read_plan is absent; one that is present but not an
  // object ends the step without a plan.
  if (chosen == nullptr) chosen = json_member(result, "preferred_read_request");
  if (chosen == nullptr || !chosen->is_object()) return;
  Json plan = Json::object();
  put_text(plan, "source", cut_text(json_member(*chosen, "source"), 160));
  put_text(plan, "json_pointer", cut_text(json_member(*chosen, "json_pointer"), 160));
  put_unsigned(plan, "array_limit", *chosen);
  put_unsigned(plan, "char_limit", *chosen);
  if (!plan.empty()) summary["exact_read_plan"] = std::move(plan);
}

Json summarize_tool_result_read(const Json& arguments, const Json& result) {
  Json out = Json::object();
  out["artifact_ref"] = cut_text(first_key_present(arguments, result, "artifact_ref"), 120).value_or("?");
  // The order is the reverse of artifact_ref: what the result reports wins over what was asked
  // for.
  const Json* source = first_key_present(result, arguments, "source");
  out["source"] = source != nullptr ? text_value(*source).value_or("wire_result") : std::string("wire_result");
  put_text(out, "source_quality", text_at(result, "source_quality"));
  put_text(out, "source_shape", text_at(result, "source_shape"));
  for (const char* key : {"json_pointer_supported", "truncated", "summary_only"}) {
    if (auto flag = flag_at(result, key)) out[key] = *flag;
  }
  // The pointer the result says it applied wins; the requested one stands in only when the result
  // has no such member.
  const Json* applied = json_member(result, "json_pointer_applied");
  if (applied == nullptr) applied = json_member(arguments, "json_pointer");
  put_text(out, "json_pointer_applied", cut_text(applied, 160));
  for (const char* key : {"array_offset", "array_limit", "char_limit"}) put_unsigned(out, key, arguments);
  for (const char* key : {"returned_items", "total_items", "total_chars"}) put_unsigned(out, key, result);
  put_text(out, "error", cut_text(json_member(result, "error"), 180));
  put_text(out, "excerpt_preview", cut_text(json_member(result, "excerpt"), 160));
  if (const Json* payload = present_member(result, "payload")) {
    out["payload_preview"] = truncate_json_for_summary(*payload, 2);
  }
  add_recovery_refs(out, result, true);
  add_summary_lineage_refs(out, "tool_result_read", &arguments, result);
  return out;
}

}  // namespace halvet::summary
