/*
 * Shrinks a tool-result receipt in steps until its JSON text is within a character budget. The
 * steps change a copy, and each measurement writes the whole receipt out again, so the first step
 * that suffices ends the work. Whether the summary may go beyond level 1 is decided once, from the
 * input, before anything is reduced.
 */
#include "infra/llm/receipt_fit.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/tool_result/result_digest.h"

namespace halvet {
namespace {

constexpr const char* kDegradedFollowUp =
    "Follow exact_read_plan for the complete contract; preview digest was removed to stay within budget.";

bool fits(const ToolResultProtocolReceiptV2& r, std::uint64_t max_chars) { return receipt_json_chars(r) <= max_chars; }

// The summary may be reduced to level 2 and removed when it has no follow-up contract, or
// when the exact read plan reads the whole source exactly.
bool summary_may_be_dropped(const ToolResultProtocolReceiptV2& r) {
  if (!r.result_summary) return true;
  if (!has_followup_contract(*r.result_summary)) return true;
  // A limit or a pointer means the plan reads only part of the source, so it could not replace a
  // contract lost with the summary.
  if (r.exact_read_plan && !r.exact_read_plan->array_limit && !r.exact_read_plan->char_limit &&
      !r.exact_read_plan->json_pointer && r.preferred_read_quality == ToolResultSourceQuality::exact_structured) {
    return true;
  }
  return false;
}

}  // namespace

std::uint64_t receipt_json_chars(const ToolResultProtocolReceiptV2& receipt) {
  Result<std::string> text = receipt.to_json_text();
  return text ? scalar_count(*text) : 2;
}

Json compact_receipt_summary(const Json& summary, int level) {
  const bool known = summary.is_object() && (summary.contains("receipt_header") ||
                                             summary.contains("followup_contract") ||
                                             summary.contains("preview_digest"));
  if (!known) return sample_result_lists(summary, 1);

  Json out = summary;
  if (auto it = out.find("receipt_header"); it != out.end() && it->is_object()) {
    for (const char* key : {"exact_read_plan", "status", "coverage", "returned_count", "total_count"}) it->erase(key);
    // An emptied header is removed altogether; level 2 then starts from a new empty object.
    if (it->empty()) out.erase(it);
  }
  out.erase("preview_digest");
  if (level == 1) {
    for (auto it = out.begin(); it != out.end();) {
      if (it.key() == "followup_contract" || it.key() == "receipt_header") {
        ++it;
      } else {
        // erase returns the next element, so the iterator is advanced by hand only for members
        // that stay.
        it = out.erase(it);
      }
    }
  } else if (level >= 2) {
    Json header = out.contains("receipt_header") ? out["receipt_header"] : Json::object();
    // A header that is not an object cannot take these marks and is carried over as it is.
    if (header.is_object()) {
      header["contract_degraded"] = true;
      header["exact_read_required"] = true;
      header["follow_up"] = kDegradedFollowUp;
    }
    out = Json{{"receipt_header", std::move(header)}};
  }
  return out;
}

ToolResultProtocolReceiptV2 fit_receipt_to_budget(const ToolResultProtocolReceiptV2& receipt, std::uint64_t max_chars) {
  if (fits(receipt, max_chars)) return receipt;
  const bool may_drop = summary_may_be_dropped(receipt);
  ToolResultProtocolReceiptV2 r = receipt;

  if (r.result_summary) r.result_summary = compact_receipt_summary(*r.result_summary, 0);
  if (fits(r, max_chars)) return r;

  // Keeps the first two entries; the rest of the list is cleared only if the next reductions are
  // not enough.
  if (r.available_capabilities.size() > 2) r.available_capabilities.resize(2);
  if (fits(r, max_chars)) return r;

  if (r.result_summary) r.result_summary = compact_receipt_summary(*r.result_summary, 1);
  r.returned_count.reset();
  r.total_count.reset();
  if (fits(r, max_chars)) return r;

  r.available_capabilities.clear();
  if (fits(r, max_chars) || !may_drop) return r;

  // The level 2 header tells the model to follow the exact read plan, so without a plan this step
  // is skipped and the summary is removed at once.
  if (r.exact_read_plan && r.result_summary) {
    r.result_summary = compact_receipt_summary(*r.result_summary, 2);
    if (fits(r, max_chars)) return r;
  }
  // The last reduction is not measured, so the result may still be over the budget.
  r.result_summary.reset();
  return r;
}

}  // namespace halvet
