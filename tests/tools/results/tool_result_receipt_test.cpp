/*
 * Checks how a tool result envelope is cut down to a protocol receipt. The summary is shortened
 * and regrouped under a header, raw content and paths are left out, and a fixed object stands in
 * when the receipt cannot be written. Most tests start from envelope_with_summary and change the
 * fields they look at.
 */
#include "tools/results/tool_result_receipt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

Json rc_json(const char* text) { return Json::parse(text); }

// Fills in a small envelope around the given summary. Its status and coverage are the values that
// show up in the expected receipt_header objects.
ToolResultEnvelopeV2 envelope_with_summary(std::optional<Json> summary) {
  ToolResultEnvelopeV2 e;
  e.artifact_ref = "tr_a";
  e.tool_name = "report";
  e.tool_call_id = "c";
  e.status = "ok";
  e.coverage = "page";
  e.derived_confidence = "high";
  e.result_summary = std::move(summary);
  return e;
}

TEST(ToolResultReceipt, SummaryTable) {
  struct Case {
    const char* name;
    std::optional<Json> summary;
    std::optional<Json> expected;
  };
  std::string long_text(500, 'x');
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"n", i}});
  // Text over 220 characters keeps 217 and adds three dots, 220 in all, while text of exactly 220
  // is untouched; the long array and the warnings list keep six entries. Object members are
  // regrouped: has_more and image_refs go to followup_contract, warnings and path_handles_sample
  // to preview_digest. Names match by exact case, so Has_More stays at the top. A summary that
  // already has a preview_digest, even an empty one, is returned as it is, without a header.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"long text", Json(long_text), Json(std::string(217, 'x') + "...")},
      {"text of 220", Json(std::string(220, 'y')), Json(std::string(220, 'y'))},
      {"array of ten", ten, rc_json(R"([{"n":0},{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])")},
      {"empty object", Json::object(), rc_json(R"({"receipt_header": {"status": "ok", "coverage": "page"}})")},
      {"split members",
       rc_json(R"({"total": 3, "has_more": true, "warnings": ["a","b","c","d","e","f","g"], "path_handles_sample": [1],
                   "image_refs": ["@i"], "Has_More": 1, "result_category": "unknown"})"),
       rc_json(R"({"total": 3, "Has_More": 1, "result_category": "unknown",
                   "followup_contract": {"has_more": true, "image_refs": ["@i"]},
                   "preview_digest": {"warnings": ["a","b","c","d","e","f"], "path_handles_sample": [1]},
                   "receipt_header": {"status": "ok", "coverage": "page"}})")},
      {"already digested", rc_json(R"({"preview_digest": {}, "has_more": true})"),
       rc_json(R"({"preview_digest": {}, "has_more": true})")},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_result_summary(envelope_with_summary(c.summary)), c.expected) << c.name;
}

// Optional envelope fields join the header when they are set. The summary is an empty object
// because an absent one stays absent, which would leave no header to look at.
TEST(ToolResultReceipt, HeaderCarriesWhatTheEnvelopeHas) {
  auto e = envelope_with_summary(Json::object());
  e.display_ref = "@session/a";
  e.recovery_entry_ref = "@session/a";
  e.returned_count = 2;
  e.total_count = 9;
  // The plan's char_limit is left unset and so does not appear in the written plan.
  e.exact_read_plan = ToolResultPreferredReadRequest{"tr_a", ToolResultRawSource::wire_result, "/results", 10};
  EXPECT_EQ(receipt_result_summary(e)->at("receipt_header"),
            rc_json(R"({"status": "ok", "coverage": "page", "display_ref": "@session/a",
                        "recovery_entry_ref": "@session/a", "returned_count": 2, "total_count": 9,
                        "exact_read_plan": {"artifact_ref": "tr_a", "source": "wire_result",
                                            "json_pointer": "/results", "array_limit": 10}})"));
  // An unwritable plan is null in the header.
  e.exact_read_plan->json_pointer = std::string("\xff");
  // Null differs from an absent member here: a plan was set, but its pointer is not valid UTF-8.
  EXPECT_TRUE(receipt_result_summary(e)->at("receipt_header").at("exact_read_plan").is_null());
}

// Fills in paths, raw content and derived data so that their absence from the receipt proves
// something. The mode stays tool_result_v2, which leaves payload_tier to tell a receipt from an
// envelope.
TEST(ToolResultReceipt, ReceiptCopiesTheEnvelope) {
  auto e = envelope_with_summary(std::nullopt);
  // An empty request id is dropped on writing, as it is for an envelope.
  e.request_id = "";
  e.output_paths = {"/d/downloads/a"};
  e.path_handles = {"@session/a"};
  e.raw_payload = Json(1);
  e.derived = Json(2);
  const Json value = receipt_from_envelope(e).serialize().value();
  EXPECT_EQ(value.at("payload_tier"), "protocol_receipt");
  EXPECT_EQ(value.at("mode"), "tool_result_v2");
  for (const char* key : {"request_id", "prompt_view", "path_handles", "output_paths", "artifacts", "raw_payload",
                          "raw_excerpt", "derived", "rehydration_hint", "result_summary"}) {
    EXPECT_FALSE(value.contains(key)) << key;
  }
}

TEST(ToolResultReceipt, FallbackMatchesItsTable) {
  const LlmToolCall call{"call/1", "mcp_a__b", Json()};
  // The size is 9 because {"a":"é"} is counted in characters; in UTF-8 bytes it would be 10. The
  // reference holds step 4 and the call id, with its slash turned into an underscore. As in the
  // envelope fallback, the empty request_id is kept.
  EXPECT_EQ(fallback_receipt_object("", 4, call, rc_json(R"({"a": "é"})")), rc_json(R"({
    "mode": "tool_result_v2", "schema_version": 6, "request_id": "", "payload_tier": "protocol_receipt",
    "artifact_ref": "tr_item_4_call_1", "tool_name": "mcp_a__b", "tool_call_id": "call/1", "status": "error",
    "coverage": "summary", "raw_source": "wire_result", "raw_source_quality": "exact_structured",
    "raw_shape": "structured_json", "primary_payload_kind": "none", "raw_available": true, "raw_truncated": true,
    "raw_size_chars": 9, "json_pointer_supported": true, "preferred_read_source": "wire_result",
    "preferred_read_quality": "exact_structured", "preferred_read_mode": "json_pointer", "derived_confidence": "low",
    "unknown_fields_possible": true, "available_capabilities": [], "error": "tool_result_receipt_serialize_failed"})"));
}

}  // namespace
}  // namespace halvet
