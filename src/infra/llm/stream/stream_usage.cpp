/*
 * Reads token counts out of provider JSON and reports how full the model's context is. Both count
 * readers funnel into one routine that turns whatever it can't read into 0, so callers see no
 * error. The report computes two percentages from the same estimate, then writes them to the log
 * and to an event payload; the log keeps 64-bit counts, while the payload narrows its token counts
 * to 32 bits.
 */
#include "infra/llm/stream/stream_usage.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

// One bad character rejects the whole text, with no partial value: "12k" gives 0, not 12. A lone
// "+" is empty once the sign is removed and also gives 0.
std::uint64_t parse_count_text(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits (18446744073709551615), but digit 6 lowers the limit
    // to 1844674407370955160 and the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint32_t saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::uint64_t json_u64(const Json* value) { return value ? json_u64(*value) : 0; }

std::uint64_t json_u64(const Json& value) {
  // Must come before the signed branch: is_number_integer is also true for unsigned numbers, and a
  // count above the signed 64-bit maximum would turn negative there and be reported as 0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  if (value.is_string()) return parse_count_text(value.get_ref<const std::string&>());
  return 0;
}

std::uint32_t context_usage_pct(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  // 1 of 8 is 12.5 and becomes 13. The clamp runs before the cast, so a part larger than the whole
  // gives 100.
  const double pct = std::round(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
  return static_cast<std::uint32_t>(std::clamp(pct, 0.0, 100.0));
}

void emit_context_usage(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                        std::uint64_t attempt, const ContextCompaction& r) {
  const std::uint32_t usage_pct = context_usage_pct(r.before, r.budget);
  // Same estimate, measured against the compaction trigger instead of the budget. With before 60,
  // budget 100 and trigger 80, usage is 60 and display usage is 75.
  const std::uint32_t display_pct = context_usage_pct(r.before, r.trigger);
  auto n = [](auto v) { return std::to_string(v); };
  write_log_line(kLogInfo, "[context_usage] request=" + std::string(request_id) + " step=" + n(step) +
                               " attempt=" + n(attempt) + " usage_pct=" + n(usage_pct) +
                               " display_usage_pct=" + n(display_pct) + " before=" + n(r.before) +
                               " after=" + n(r.after) + " total_before=" + n(r.total_before) +
                               " total_after=" + n(r.total_after) + " tool_schema=" + n(r.tool_schema) +
                               " total_prompt_over_budget=" + flag(r.total_prompt_over_budget) +
                               " budget=" + n(r.budget) + " trigger=" + n(r.trigger) +
                               " retry_mode=" + flag(r.retry_mode) + " dropped_oldest=" + n(r.dropped_oldest) +
                               " autocompact_triggered=" + flag(r.autocompact_triggered) +
                               " autocompact_status=" + r.autocompact_status);

  nlohmann::ordered_json payload;
  payload["request_id"] = std::string(request_id);
  payload["step"] = step;
  payload["attempt"] = attempt;
  payload["usage_pct"] = usage_pct;
  payload["display_usage_pct"] = display_pct;
  payload["budget_tokens"] = saturate32(r.budget);
  payload["trigger_tokens"] = saturate32(r.trigger);
  payload["estimated_tokens_before"] = saturate32(r.before);
  payload["estimated_tokens_after"] = saturate32(r.after);
  payload["estimated_total_tokens_before"] = saturate32(r.total_before);
  payload["estimated_total_tokens_after"] = saturate32(r.total_after);
  payload["tool_schema_estimated_tokens"] = saturate32(r.tool_schema);
  payload["autocompact_triggered"] = r.autocompact_triggered;
  payload["autocompact_status"] = r.autocompact_status;
  payload["total_prompt_over_budget"] = r.total_prompt_over_budget;
  // The replace handler substitutes invalid UTF-8 in the strings; the default handler would throw
  // from dump.
  emit_event(emit, kContextUsageEvent, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace halvet
