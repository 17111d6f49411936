/*
 * Shrinks a stored tool result through ever smaller forms and stops at the first one that passes a
 * size test. fit_tool_result_to_budget measures the content, then hands a record to the receipt or
 * envelope path, a model-delta object to a series of smaller objects, and cuts the text of
 * whatever is left. The record paths return a structured value again, while the others return a
 * JSON string. Sizes are counted in characters of the written JSON, not in bytes.
 */
#include "infra/llm/tool_result_fit.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/messages.h"
#include "infra/llm/receipt_fit.h"
#include "infra/text.h"
#include "infra/tool_result/result_digest.h"

namespace halvet {
namespace {

// Row members kept at the first thinning of prompt-view rows, in order; the first nine
// are the identity keys kept at the second.
constexpr std::array<std::string_view, 21> kRowDisplayKeys = {
    "rank",          "id",          "doc_uid",       "source_doc_id",    "paper_id",       "patent_id",
    "patent_number", "publication_number", "application_number", "title", "assignees",    "source",
    "jurisdiction",  "application_date", "publication_date", "granted_date", "expired_date", "cited_count",
    "ipc",           "cpc",         "url"};
// Counts from the front of kRowDisplayKeys, "rank" to "application_number", so a key inserted
// before "title" changes which members survive the second thinning unless this number moves with
// it.
constexpr std::size_t kRowIdentityKeys = 9;

constexpr std::array<std::string_view, 5> kThinnedFields = {"abstract", "snippet", "summary", "score", "text"};

using KeepList = std::initializer_list<std::string_view>;
// Tried from the longest list to the shortest, each a subset of the one before, so the identifiers
// and counts go before mode, status and the ask members.
const std::array<KeepList, 4> kModelDeltaKeepLists = {
    KeepList{"mode", "status", "tool_name", "tool_call_id", "matched_count", "returned_count", "ipc_top", "error",
             "receipt_ref", "ask_response", "ask_response_truncated"},
    KeepList{"mode", "status", "tool_name", "tool_call_id", "matched_count", "returned_count", "error", "ask_response",
             "ask_response_truncated"},
    KeepList{"mode", "status", "tool_call_id", "matched_count", "returned_count", "ask_response",
             "ask_response_truncated"},
    KeepList{"mode", "status", "ask_response", "ask_response_truncated"},
};

constexpr std::array<std::size_t, 14> kAskAnswerLengths = {600, 400, 300, 220, 160, 120, 80, 60, 40, 24, 12, 4, 1, 0};

bool fits(std::string_view text, std::uint64_t max_chars) { return scalar_count(text) <= max_chars; }

// An envelope that cannot be written counts as 2, the length of "{}", and so passes as fitting for
// a budget of 2 or more.
std::uint64_t envelope_chars(const ToolResultEnvelopeV2& envelope) {
  Result<std::string> text = envelope.to_json_text();
  return text ? scalar_count(*text) : 2;
}

// The test before subtracting keeps the unsigned value from wrapping. With minus 320, low 80 and
// high 2400, a budget of 1000 gives 680, 300 gives 80 and 5000 gives 2400; the low bound can
// therefore exceed what the budget leaves.
std::uint64_t clamp_budget(std::uint64_t budget, std::uint64_t minus, std::uint64_t low, std::uint64_t high) {
  const std::uint64_t v = budget >= minus ? budget - minus : 0;
  return std::clamp(v, low, high);
}

bool is_string_member(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

Json thin_row_display(const Json& row) {
  if (!row.is_object()) return row;
  Json out = Json::object();
  for (std::string_view key : kRowDisplayKeys) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) continue;
    if ((key == "title" || key == "url") && it->is_string()) {
      out[std::string(key)] = truncate_chars(it->get_ref<const std::string&>(), 96);
    } else if ((key == "ipc" || key == "cpc" || key == "assignees") && it->is_array()) {
      // Code and assignee lists keep their first two entries; min covers arrays with fewer.
      Json first = Json::array();
      for (std::size_t i = 0; i < std::min<std::size_t>(2, it->size()); ++i) first.push_back((*it)[i]);
      out[std::string(key)] = std::move(first);
    } else {
      out[std::string(key)] = *it;
    }
  }
  return out;
}

Json thin_row_identity(const Json& row) {
  if (!row.is_object()) return row;
  Json out = Json::object();
  for (std::size_t i = 0; i < kRowIdentityKeys; ++i) {
    auto it = row.find(kRowDisplayKeys[i]);
    if (it != row.end() && !it->is_null()) out[std::string(kRowDisplayKeys[i])] = *it;
  }
  // A row without any identity key would end up empty, so a short title stands in to keep it
  // recognisable.
  if (out.empty()) {
    if (auto title = row.find("title"); title != row.end() && title->is_string()) {
      out["title"] = truncate_chars(title->get_ref<const std::string&>(), 48);
    }
  }
  return out;
}

// Needs prompt_view to be set, which fit_envelope_to_budget checks. Only the view is measured,
// against a target derived from the budget, so the envelope as a whole can stay larger than
// max_chars.
ToolResultEnvelopeV2 fit_with_prompt_view(const ToolResultEnvelopeV2& envelope, std::uint64_t max_chars) {
  ToolResultEnvelopeV2 e = envelope;
  e.derived.reset();
  e.raw_payload.reset();
  e.raw_excerpt.reset();
  ToolResultPromptViewV1& view = *e.prompt_view;
  // Holds back 1200 characters for the rest of the envelope but does not aim below 800: 5000 gives
  // 3800, while 1500 leaves 300 and is raised to 800.
  const std::uint64_t target = std::max<std::uint64_t>(max_chars >= 1200 ? max_chars - 1200 : 0, 800);
  if (prompt_view_chars(view) <= target) return e;

  if (view.rows) {
    for (Json& row : *view.rows) row = thin_row_display(row);
  }
  // Thinning removes members, not rows, which is what this value states. It and omitted_fields are
  // set before the next measurement so that their own length is counted.
  view.completeness = "all_returned_row_identities";
  for (std::string_view field : kThinnedFields) {
    if (std::find(view.omitted_fields.begin(), view.omitted_fields.end(), field) == view.omitted_fields.end()) {
      view.omitted_fields.emplace_back(field);
    }
  }
  if (prompt_view_chars(view) <= target) return e;

  if (view.rows) {
    for (Json& row : *view.rows) row = thin_row_identity(row);
  }
  view.summary = Json{{"rows_preserved", view.rows ? view.rows->size() : 0}, {"degraded_for_context_budget", true}};
  return e;
}

// Gives up the derived data first, then swaps the raw payload for an excerpt, then shortens the
// excerpt, measuring between the steps.
ToolResultEnvelopeV2 fit_without_prompt_view(const ToolResultEnvelopeV2& envelope, std::uint64_t max_chars) {
  if (envelope_chars(envelope) <= max_chars) return envelope;
  ToolResultEnvelopeV2 e = envelope;
  e.derived.reset();
  if (envelope_chars(e) <= max_chars) return e;

  if (e.raw_payload) {
    const std::uint64_t limit = clamp_budget(max_chars, 320, 80, 2400);
    LimitedJson limited = limit_json_chars(*e.raw_payload, limit);
    e.raw_truncated = limited.truncated;
    e.raw_size_chars = limited.total_chars;
    if (limited.excerpt) {
      e.raw_excerpt = std::move(*limited.excerpt);
    } else {
      // A payload that fits the excerpt limit stays readable whole, as its text.
      e.raw_excerpt = json_value_text(*e.raw_payload);
    }
    e.raw_payload.reset();
  }
  // Also reached by an envelope that came with an excerpt and no payload. For a budget of 3000 the
  // payload was limited to 2400 above and the excerpt is cut to 1200 here.
  if (e.raw_excerpt && envelope_chars(e) > max_chars) {
    e.raw_excerpt = take_chars(*e.raw_excerpt, clamp_budget(max_chars, 280, 40, 1200));
  }
  return e;
}

// An ask answer is settled by the first branch, over budget or not; when ask_response is not a
// string that branch yields nothing and the general steps below apply.
Json fit_model_delta(const Json& object, std::uint64_t max_chars) {
  if (is_string_member(object, "tool_name", "ask") && object.contains("ask_response")) {
    if (auto text = fit_ask_answer_to_budget(object, max_chars)) return Json(std::move(*text));
  }
  Json copy = object;
  for (const char* key : {"preview", "warnings", "next_actions"}) copy.erase(key);
  if (std::string text = object_json_text(copy); fits(text, max_chars)) return Json(std::move(text));

  for (const KeepList& keep : kModelDeltaKeepLists) {
    Json kept = Json::object();
    for (std::string_view key : keep) {
      if (auto it = copy.find(key); it != copy.end()) kept[std::string(key)] = *it;
    }
    if (std::string text = object_json_text(kept); fits(text, max_chars)) return Json(std::move(text));
  }

  Json minimal = {{"mode", "model_delta"}};
  if (auto it = copy.find("status"); it != copy.end()) minimal["status"] = *it;
  if (std::string text = object_json_text(minimal); fits(text, max_chars)) return Json(std::move(text));
  return Json("{}");
}

}  // namespace

// To a caller testing for size, the "{}" fallback looks like a value that fits, so it ends the
// search for a smaller form.
std::string object_json_text(const Json& value) {
  Result<std::string> text = checked_json_text(value);
  return text ? std::move(*text) : std::string("{}");
}

std::uint64_t prompt_view_chars(const ToolResultPromptViewV1& view) {
  Result<std::string> text = view.to_json_text();
  return text ? scalar_count(*text) : 2;
}

Json ask_view_object(const Json& stored, bool with_tool_name, bool with_tool_call_id, const std::string& answer,
                     bool truncated) {
  Json view = {{"mode", "model_delta"}, {"ask_response", answer}, {"ask_response_truncated", truncated}};
  if (auto it = stored.find("status"); it != stored.end()) view["status"] = *it;
  if (with_tool_name) {
    if (auto it = stored.find("tool_name"); it != stored.end()) view["tool_name"] = *it;
  }
  if (with_tool_call_id) {
    if (auto it = stored.find("tool_call_id"); it != stored.end()) view["tool_call_id"] = *it;
  }
  return view;
}

std::optional<std::string> fit_ask_answer_to_budget(const Json& stored, std::uint64_t max_chars) {
  if (!stored.is_object()) return std::nullopt;
  auto response = stored.find("ask_response");
  if (response == stored.end() || !response->is_string()) return std::nullopt;
  const std::string& answer = response->get_ref<const std::string&>();
  auto flag = stored.find("ask_response_truncated");
  // Carries over an earlier cut, so an answer shortened in a previous fitting is still marked
  // truncated when it now fits whole.
  const bool cut_before = flag != stored.end() && flag->is_boolean() && flag->get<bool>();

  std::vector<std::string> candidates = {answer};
  const std::size_t answer_chars = scalar_count(answer);
  auto add = [&candidates](std::string candidate) {
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(std::move(candidate));
    }
  };
  for (std::size_t length : kAskAnswerLengths) {
    // An answer of 250 characters gives candidates for 250, 220, 160 and so on down to 0; longer
    // lengths would not shorten it.
    if (length < answer_chars) add(truncate_chars(answer, length));
  }
  add(std::string());

  // Identifiers are the outer loop, so the answer shrinks to nothing before tool_call_id is given
  // up, and again before tool_name is.
  for (auto [with_name, with_id] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
    for (const std::string& candidate : candidates) {
      Json view = ask_view_object(stored, with_name, with_id, candidate, cut_before || candidate != answer);
      std::string text = object_json_text(view);
      if (fits(text, max_chars)) return text;
    }
  }
  // Reached when even the empty answer without identifiers is too long; it is returned over the
  // budget.
  return object_json_text(ask_view_object(stored, false, false, std::string(), true));
}

ToolResultEnvelopeV2 fit_envelope_to_budget(const ToolResultEnvelopeV2& envelope, std::uint64_t max_chars) {
  return envelope.prompt_view ? fit_with_prompt_view(envelope, max_chars)
                              : fit_without_prompt_view(envelope, max_chars);
}

Json fit_tool_result_to_budget(const Json& content, std::uint64_t max_chars) {
  const std::string text = json_value_text(content);
  if (fits(text, max_chars)) return content;
  auto cut = [&] { return Json(truncate_chars(text, max_chars)); };

  if (is_tool_result_record(content)) {
    // A receipt that fails to deserialize is still tried as an envelope, and a record that is
    // neither is cut as text.
    if (is_protocol_receipt_record(content)) {
      if (auto receipt = ToolResultProtocolReceiptV2::deserialize(content)) {
        Result<Json> value = receipt_to_json_value(fit_receipt_to_budget(*receipt, max_chars));
        return value ? std::move(*value) : cut();
      }
    }
    if (auto envelope = ToolResultEnvelopeV2::deserialize(content)) {
      Result<Json> value = envelope_to_json_value(fit_envelope_to_budget(*envelope, max_chars));
      return value ? std::move(*value) : cut();
    }
    return cut();
  }
  if (content.is_object() && is_string_member(content, "mode", "model_delta")) {
    return fit_model_delta(content, max_chars);
  }
  return cut();
}

}  // namespace halvet
