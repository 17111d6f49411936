/*
 * Turns the text of a model's reply into a SchedulerIntentDecision. The kind is settled first,
 * because it decides which other fields are read at all. The remaining fields fall back one by
 * one, so a bad value in one does not affect the others, and only text that cannot be parsed is an
 * error. The helpers map the spellings a model may choose onto a few fixed words.
 */
#include "infra/llm/side_calls/scheduler_intent.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "infra/llm/stream/stream_usage.h"
#include "infra/robust_json.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Missing, mistyped and unknown words all end as "not_scheduler". "Scheduled-Task" is normalized
// to "scheduled_task" and so gives "create_one_time".
std::string intent_kind(const Json* value) {
  const std::string word = normalized_json_word(value).value_or("");
  if (word == "create_one_time" || word == "schedule" || word == "scheduler" || word == "scheduled_task")
    return "create_one_time";
  if (word == "needs_clarification" || word == "clarify" || word == "ambiguous") return "needs_clarification";
  return "not_scheduler";
}

bool json_flag(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  // is_number_integer also holds for unsigned values, so these go first. 9223372036854775808 would
  // turn negative in the signed read and count as true; here it is above the limit and counts as
  // false.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n != 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_string()) {
    const std::string word = ascii_lower(trim(value->get_ref<const std::string&>()));
    return word == "true" || word == "yes" || word == "1";
  }
  // Fractions, arrays, objects and null end here, so even 1.0 is false.
  return false;
}

std::optional<std::string> trigger_mode(const Json* value) {
  const std::string word = normalized_json_word(value).value_or("");
  if (word == "relative" || word == "after_minutes") return "after_minutes";
  if (word == "absolute" || word == "local_datetime" || word == "at_local_datetime") return "at_local_datetime";
  return std::nullopt;
}

}  // namespace

Result<SchedulerIntentDecision> parse_scheduler_intent_decision(std::string_view reply) {
  auto parsed = parse_robust_json(reply);
  if (!parsed) return fail(concat("Scheduler intent router ", parsed.error().message()));
  const Json& root = *parsed;
  SchedulerIntentDecision decision;
  decision.kind = intent_kind(json_member(root, "kind"));
  decision.confidence = json_confidence(json_member(root, "confidence"));
  decision.run_immediately_also = json_flag(json_member(root, "run_immediately_also"));
  if (decision.kind != "not_scheduler") decision.prompt = optional_json_text(json_member(root, "prompt"));
  decision.name = optional_json_text(json_member(root, "name"));
  // The mode and the two time fields are read independently, so a caller must check that the field
  // its mode needs is set.
  if (decision.kind == "create_one_time") {
    decision.trigger_mode = trigger_mode(json_member(root, "trigger_mode"));
    if (const std::uint64_t minutes = json_u64(json_member(root, "after_minutes")); minutes > 0)
      decision.after_minutes = minutes;
    decision.local_datetime = optional_json_text(json_member(root, "local_datetime"));
  }
  decision.clarification = optional_json_text(json_member(root, "clarification"));
  return decision;
}

}  // namespace halvet
