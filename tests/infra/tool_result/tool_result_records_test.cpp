#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/tool_result/result_digest.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {
namespace {

using nlohmann::json;

ToolResultEnvelopeV2 bare_envelope() {
  ToolResultEnvelopeV2 e;
  e.artifact_ref = "tr_req_1_call";
  e.tool_name = "web";
  e.tool_call_id = "call";
  e.status = "ok";
  e.coverage = "full";
  e.derived_confidence = "high";
  return e;
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ToolResultRecords, BareEnvelopeHasTheTwentyOneAlwaysWrittenMembers) {
  auto value = bare_envelope().serialize();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(keys_of(*value),
            (std::vector<std::string>{"artifact_ref", "coverage", "derived_confidence", "json_pointer_supported",
                                      "mode", "preferred_read_mode", "preferred_read_quality",
                                      "preferred_read_source", "primary_payload_kind", "raw_available",
                                      "raw_shape", "raw_size_chars", "raw_source", "raw_source_quality",
                                      "raw_truncated", "result_category", "schema_version", "status",
                                      "tool_call_id", "tool_name", "unknown_fields_possible"}));
  EXPECT_EQ((*value)["mode"], "tool_result_v2");
  EXPECT_EQ((*value)["schema_version"], 6);
  EXPECT_EQ((*value)["primary_payload_kind"], "none");

  // The value form prints by name; the text form in field order.
  EXPECT_TRUE(value->dump().starts_with("{\"artifact_ref\":"));
  auto text = bare_envelope().to_json_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"mode\":\"tool_result_v2\",\"schema_version\":6,\"artifact_ref\":"));
  EXPECT_EQ(json::parse(*text), *value);
}

TEST(ToolResultRecords, FullEnvelopeRoundTripsThroughBothForms) {
  ToolResultEnvelopeV2 e = bare_envelope();
  e.request_id = "req 1";
  e.result_category = ToolResultCategory::semantic_source;
  e.result_summary = json{{"b", 1}, {"a", {1, 2}}};
  e.prompt_view = ToolResultPromptViewV1{.kind = "web_search",
                                         .basis = "returned_rows",
                                         .completeness = "all_returned_rows_compact",
                                         .omitted_fields = {"claims"},
                                         .usage_hints = {std::string(kPromptViewUsageHint)},
                                         .rows = std::vector<json>{json{{"rank", 1}}}};
  e.raw_shape = ToolResultRawShape::mixed;
  e.primary_payload_kind = McpPrimaryPayloadKind::text_preview;
  e.available_capabilities = {"read"};
  e.path_handles = {"@session/a.txt"};
  e.artifacts = {ToolResultAttachment{.artifact_key = "k",
                                      .kind = ToolResultAttachmentKind::image,
                                      .preview_source = ToolResultAttachmentPreviewSource{"local", "/x.png", "image/png"},
                                      .previewable = true}};
  e.returned_count = 3;
  e.raw_payload = json{{"results", {1, 2, 3}}};
  e.raw_excerpt = "line \"one\"\n\x01";
  e.exact_read_plan = ToolResultPreferredReadRequest{.artifact_ref = "tr_x",
                                                     .source = ToolResultRawSource::primary_payload,
                                                     .json_pointer = "/results",
                                                     .char_limit = 16000};
  auto value = e.serialize();
  ASSERT_TRUE(value) << value.error();
  auto text = e.to_json_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(json::parse(*text), *value);
  EXPECT_NE(text->find(R"("raw_excerpt":"line \"one\"\n\u0001")"), std::string::npos) << *text;

  auto back = ToolResultEnvelopeV2::deserialize(*value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(kPromptViewUsageHint.size(), 201u);

  // An empty row list is written as []; absent rows are left out.
  ToolResultPromptViewV1 view{.kind = "web_search", .basis = "returned_rows", .completeness = "c", .rows = {}};
  view.rows.emplace();
  EXPECT_EQ(view.serialize().value()["rows"], json::array());
  EXPECT_EQ(view.to_json_text().value(),
            R"({"schema_version":1,"kind":"web_search","basis":"returned_rows","completeness":"c","rows":[]})");
  view.rows.reset();
  EXPECT_FALSE(view.serialize().value().contains("rows"));
}

TEST(ToolResultRecords, ReadRequestMemberOrder) {
  ToolResultPreferredReadRequest r{.artifact_ref = "a", .source = ToolResultRawSource::wire_result};
  EXPECT_EQ(r.to_json_text().value(), R"({"artifact_ref":"a","source":"wire_result"})");
  r.json_pointer = "/p";
  r.array_limit = 5;
  r.char_limit = 7;
  EXPECT_EQ(keys_of(r.serialize().value()),
            (std::vector<std::string>{"array_limit", "artifact_ref", "char_limit", "json_pointer", "source"}));
  EXPECT_EQ(r.to_json_text().value(),
            R"({"artifact_ref":"a","source":"wire_result","json_pointer":"/p","array_limit":5,"char_limit":7})");
}

TEST(ToolResultRecords, ReaderDefaultsAndFailures) {
  json base = bare_envelope().serialize().value();
  base.erase("preferred_read_mode");
  base.erase("raw_shape");
  base["unknown_member"] = 1;
  base["error"] = nullptr;
  auto read = ToolResultEnvelopeV2::deserialize(base);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->preferred_read_mode, ToolResultReadMode::json_pointer);
  EXPECT_EQ(read->raw_shape, ToolResultRawShape::structured_json);
  EXPECT_FALSE(read->error.has_value());

  struct Case {
    const char* name;
    json change;  // merged into the bare envelope; null removes
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"missing coverage", {{"coverage", nullptr}}, "missing field `coverage`"},
      {"missing raw_size_chars", {{"raw_size_chars", nullptr}}, "missing field `raw_size_chars`"},
      {"category in capitals", {{"result_category", "STATE_RESULT"}}, "unknown variant `STATE_RESULT`"},
      {"category mixed case", {{"result_category", "State_Result"}}, "unknown variant"},
      {"bad plan source", {{"exact_read_plan", {{"artifact_ref", "a"}, {"source", "raw"}}}}, "unknown variant `raw`"},
      {"negative plan limit",
       {{"exact_read_plan", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"char_limit", -1}}}},
       "invalid value"},
      {"prompt view without basis",
       {{"prompt_view", {{"schema_version", 1}, {"kind", "web_search"}, {"completeness", "x"}}}},
       "missing field `basis`"},
      {"count as text", {{"returned_count", "3"}}, "invalid type"},
  };
  for (const auto& c : cases) {
    json v = bare_envelope().serialize().value();
    for (auto it = c.change.begin(); it != c.change.end(); ++it) {
      if (it->is_null()) {
        v.erase(it.key());
      } else {
        v[it.key()] = *it;
      }
    }
    auto r = ToolResultEnvelopeV2::deserialize(v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_FALSE(ToolResultEnvelopeV2::deserialize(json::array()));
}

TEST(ToolResultRecords, ReceiptAndRuntimeStateForms) {
  ToolResultProtocolReceiptV2 r;
  r.artifact_ref = "a";
  r.tool_name = "t";
  r.tool_call_id = "c";
  r.status = "ok";
  r.coverage = "summary";
  r.derived_confidence = "low";
  auto text = r.to_json_text().value();
  EXPECT_TRUE(text.starts_with(R"({"mode":"tool_result_v2","schema_version":6,"payload_tier":"protocol_receipt",)"))
      << text;
  json value = r.serialize().value();
  EXPECT_TRUE(is_protocol_receipt_record(value));
  // Envelope-only members in a stored receipt are skipped.
  value["raw_payload"] = json{{"x", 1}};
  value["prompt_view"] = "not a view";
  auto back = ToolResultProtocolReceiptV2::deserialize(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  value.erase("payload_tier");
  EXPECT_FALSE(is_protocol_receipt_record(value));
  EXPECT_TRUE(is_tool_result_record(value));

  ToolRuntimeStateResult s{.tool_name = "user", .tool_call_id = "c", .status = "ok", .state_kind = "user_preferences"};
  json sv = s.serialize().value();
  ASSERT_TRUE(sv.contains("request_id"));
  EXPECT_EQ(sv["request_id"], "");
  EXPECT_EQ(sv["result_category"], "state_result");
  EXPECT_TRUE(s.to_json_text().value().starts_with(
      R"({"mode":"tool_runtime_state_v1","schema_version":1,"request_id":"",)"));
}

TEST(ToolResultRecords, InvalidUtf8FailsBothForms) {
  ToolResultEnvelopeV2 e = bare_envelope();
  e.raw_excerpt = std::string("bad \xff byte");
  EXPECT_FALSE(e.serialize());
  EXPECT_FALSE(e.to_json_text());
  e.raw_excerpt.reset();
  e.derived = json{{"k", std::string("\xc3")}};
  EXPECT_FALSE(e.serialize());
  EXPECT_FALSE(e.to_json_text());
}

TEST(ToolResultRecords, AttachmentAndPreviewForms) {
  auto a = ToolResultAttachment::from_json(json::array({"key", "file"}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->artifact_key, "key");
  EXPECT_FALSE(a->previewable);
  EXPECT_FALSE(ToolResultAttachment::from_json(json{{"artifactKey", "k"}, {"kind", "video"}}));

  GenericMcpResultPreview p;
  json v = p.serialize().value();
  EXPECT_FALSE(v.contains("has_more"));
  EXPECT_EQ(v["files_followup_allowed"], false);
  EXPECT_EQ(v["path_handles_count"], 0);

  EXPECT_EQ(enum_from_json_text<ToolResultSourceQuality>("\"derived_summary\"").value(),
            ToolResultSourceQuality::derived_summary);
  EXPECT_FALSE(enum_from_json<ToolResultReadMode>(json("excerpt")));
}

// ---- Digest helpers ---------------------------------------------------------------------

TEST(ToolResultRecords, ImagesAnalyzeBatchWritesAllFiveMembers) {
  const ImagesAnalyzeBatch without_total{2, 5, std::nullopt, 3, true};
  EXPECT_EQ(to_json_text(without_total.serialize()),
            R"({"batch_count":5,"batch_index":2,"has_more":true,"remaining_count":3,"total_in_scope":null})");
  const ImagesAnalyzeBatch last{5, 5, 40, 0, false};
  EXPECT_EQ(last.serialize(), json({{"batch_index", 5}, {"batch_count", 5}, {"total_in_scope", 40},
                                    {"remaining_count", 0}, {"has_more", false}}));
}

TEST(ResultDigest, LimitJsonChars) {
  auto n = limit_json_chars(json(12345), 3);
  EXPECT_EQ(n.excerpt, "123");
  EXPECT_FALSE(n.payload);
  EXPECT_TRUE(n.truncated);
  EXPECT_EQ(n.total_chars, 5u);

  auto s = limit_json_chars(json("日本語"), 3);
  EXPECT_EQ(s.payload, json("日本語"));
  EXPECT_FALSE(s.excerpt);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.total_chars, 3u);

  auto o = limit_json_chars(json{{"a", "é"}}, 4);
  EXPECT_EQ(o.excerpt, R"({"a")");
  EXPECT_EQ(o.total_chars, 9u);

  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("abc", 10), "abc");
}

TEST(ResultDigest, SampleResultLists) {
  const std::string s221(221, 'x');
  const std::string s220(220, 'y');
  EXPECT_EQ(sample_result_lists(json(s221), 0), json(std::string(217, 'x') + "..."));
  EXPECT_EQ(sample_result_lists(json(s220), 3), json(s220));
  EXPECT_EQ(sample_result_lists(json("  word \u3000"), 1), json("word"));

  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  EXPECT_EQ(sample_result_lists(ten, 0), json({0, 1, 2}));
  EXPECT_EQ(sample_result_lists(ten, 2), json({0, 1, 2, 3, 4, 5}));

  json obj = {{"top_urls", ten}, {"preview_rows", ten}, {"other", ten}, {"top_patent_numbers", "not a list"}};
  json sampled = sample_result_lists(obj, 2);
  EXPECT_EQ(sampled["top_urls"], json({0, 1, 2, 3}));
  EXPECT_EQ(sampled["preview_rows"], json({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sampled["other"], json({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sampled["top_patent_numbers"], "not a list");

  // At depth 1 nested arrays are sampled at depth 0.
  EXPECT_EQ(sample_result_lists(json{{"other", ten}}, 1)["other"], json({0, 1, 2}));

  json eight = json::object();
  for (char c : std::string("hgfedcba")) eight[std::string(1, c)] = c;
  EXPECT_EQ(keys_of(sample_result_lists(eight, 0)), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(ResultDigest, FollowupContractAndKeys) {
  EXPECT_FALSE(has_followup_contract(json{{"followup_contract", json::object()}}));
  EXPECT_TRUE(has_followup_contract(json{{"followup_contract", {{"x", 1}}}}));
  EXPECT_TRUE(has_followup_contract(json{{"has_more", false}}));
  EXPECT_TRUE(has_followup_contract(json{{"image_analysis_policy", nullptr}}));
  EXPECT_FALSE(has_followup_contract(json{{"Has_more", true}, {"followup_contract", "text"}}));
  EXPECT_FALSE(has_followup_contract(json::array({"has_more"})));

  EXPECT_TRUE(is_receipt_sample_key("rows_sample"));
  EXPECT_TRUE(is_receipt_sample_key("warnings"));
  EXPECT_FALSE(is_receipt_sample_key("Warnings"));
  EXPECT_FALSE(is_receipt_sample_key("sample"));
}

}  // namespace
}  // namespace halvet
