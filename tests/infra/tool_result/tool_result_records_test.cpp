/*
 * Checks how the tool result records are written to JSON and read back, how enumerations are read,
 * and how the digest helpers shorten results. Tests start from a bare envelope or receipt, change
 * some members and compare the record read, or the error text. A record has two written forms that
 * must agree in content: serialize() gives a JSON value, whose keys nlohmann keeps sorted by name,
 * and to_json_text() gives text in field order. The reading tables fix which nulls, missing
 * members and alternative shapes are accepted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/json_records.h"
#include "infra/tool_result/result_digest.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {
namespace {

using nlohmann::json;

// Sets six texts and leaves the other members at the record's defaults. Several tests take its
// serialized form as valid input and change a member or two, so it must stay readable on its own;
// otherwise their rows would fail for another reason than the one they name.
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

// nlohmann's default object is a sorted map, so the keys come out in name order whatever order
// they were written in. The expected lists are therefore alphabetical and show which members
// exist, not how the text form arranges them.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ToolResultRecords, BareEnvelopeHasTheTwentyOneAlwaysWrittenMembers) {
  auto value = bare_envelope().serialize();
  ASSERT_TRUE(value) << value.error();
  // Members at their default, such as raw_shape and raw_truncated, are written, while absent
  // optionals, empty lists and the empty request_id are left out. Exact equality makes an
  // additional member fail as well as a missing one.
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
  // Fills optional, list, enumeration and nested members, so that a filled field which the writer
  // or the reader skips shows up as an unequal record at the end.
  ToolResultEnvelopeV2 e = bare_envelope();
  e.request_id = "req 1";
  e.result_category = ToolResultCategory::semantic_source;
  // A brace list becomes an object when every element is a pair that begins with a string, and an
  // array otherwise: here b is 1 and a is the array [1,2].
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
  // Holds quotes, a newline and a control byte, so the text form has to escape all three kinds.
  // The check below looks for them in the raw text, because parsing would undo the escapes.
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
  // rows is an optional list: {} in the initializer leaves it absent and emplace() makes it
  // present and empty. That difference has to survive writing, whereas an empty omitted_fields or
  // usage_hints is just left out.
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
  // The same record in both forms: array_limit comes first by name here and fourth in the text,
  // which keeps the field order.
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
  // A null here means removal, so these rows cover missing and malformed members but can't present
  // a top-level null to the reader; the later table does that through changed(). Enumeration names
  // are matched by case: neither STATE_RESULT nor State_Result is state_result.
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
  // payload_tier follows schema_version in the text and is what separates a stored receipt from an
  // envelope, whose first two members are the same.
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
  // operator[] on a non-const json inserts null for a missing key, so presence is asserted first.
  // Unlike the envelope, this record writes request_id even when it is empty.
  ASSERT_TRUE(sv.contains("request_id"));
  EXPECT_EQ(sv["request_id"], "");
  EXPECT_EQ(sv["result_category"], "state_result");
  EXPECT_TRUE(s.to_json_text().value().starts_with(
      R"({"mode":"tool_runtime_state_v1","schema_version":1,"request_id":"",)"));
}

TEST(ToolResultRecords, InvalidUtf8FailsBothForms) {
  ToolResultEnvelopeV2 e = bare_envelope();
  // The byte 0xff never occurs in UTF-8. nlohmann stores such a string without complaint and
  // objects only when it is dumped, so serialize() has to check the bytes itself for both forms to
  // fail alike.
  e.raw_excerpt = std::string("bad \xff byte");
  EXPECT_FALSE(e.serialize());
  EXPECT_FALSE(e.to_json_text());
  // Cleared so that the second pair of failures can come only from derived, where 0xc3 opens a
  // two-byte sequence that never ends. The check therefore has to go into nested free values as
  // well.
  e.raw_excerpt.reset();
  e.derived = json{{"k", std::string("\xc3")}};
  EXPECT_FALSE(e.serialize());
  EXPECT_FALSE(e.to_json_text());
}

TEST(ToolResultRecords, AttachmentAndPreviewForms) {
  // The array form gives the members by position, key first and kind second; those left off the
  // end, such as previewable, take their defaults.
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

// The bare receipt: only the members a receipt always carries.
ToolResultProtocolReceiptV2 bare_receipt() {
  ToolResultProtocolReceiptV2 r;
  r.artifact_ref = "tr_req_1_call";
  r.tool_name = "web";
  r.tool_call_id = "call";
  r.status = "ok";
  r.coverage = "full";
  r.derived_confidence = "high";
  return r;
}

// `base` with the members of `change` set; a member set to the string "<absent>" is removed.
json changed(json base, const json& change) {
  // A marker string stands for removal so that null stays available as a value to store; the
  // tables need both. base is taken by value, so the caller's record is not changed.
  for (auto it = change.begin(); it != change.end(); ++it) {
    if (it->is_string() && *it == "<absent>") {
      base.erase(it.key());
    } else {
      base[it.key()] = *it;
    }
  }
  return base;
}

// Null is accepted for optional members, such as total_count and exact_read_plan, and refused for
// those that are required or have a default: a missing raw_shape takes its default, a null one is
// an error. Numbers are checked by kind as well as range: 6.0 is a floating point error although
// it equals 6, and 4294967296 is one more than an unsigned 32-bit value can hold, while
// schema_version 7 is read without complaint.
TEST(ToolResultRecords, StoredEnvelopeAndReceiptReadingTable) {
  // An enumeration may be stored as its name or as an object with that name as its one key and
  // null under it. {"wire_result": null} reads like "wire_result"; an empty object, a second key,
  // a value of 1 or an array does not. A plan may also be an array by position: ["tr_x",
  // "primary_payload", "/a"] leaves the two limits absent, and six elements are one too many.
  struct Case {
    const char* name;
    json change;
    const char* error_part;  // nullptr: reads
  };
  // Rows shared by both records.
  const std::vector<Case> shared = {
      {"request_id null", {{"request_id", nullptr}}, "invalid type: null"},
      {"json_pointer_supported null", {{"json_pointer_supported", nullptr}}, "invalid type: null"},
      {"raw_shape null", {{"raw_shape", nullptr}}, "invalid type: null"},
      {"result_category null", {{"result_category", nullptr}}, "invalid type: null"},
      {"primary_payload_kind null", {{"primary_payload_kind", nullptr}}, "invalid type: null"},
      {"preferred_read_mode null", {{"preferred_read_mode", nullptr}}, "invalid type: null"},
      {"available_capabilities null", {{"available_capabilities", nullptr}}, "invalid type: null"},
      {"capabilities with a number", {{"available_capabilities", {"a", 1}}}, "invalid type: integer `1`"},
      {"result_summary null", {{"result_summary", nullptr}}, nullptr},
      {"display_ref null", {{"display_ref", nullptr}}, nullptr},
      {"total_count null", {{"total_count", nullptr}}, nullptr},
      {"total_count -1", {{"total_count", -1}}, "invalid value: integer `-1`"},
      {"exact_read_plan null", {{"exact_read_plan", nullptr}}, nullptr},
      {"schema_version 7", {{"schema_version", 7}}, nullptr},
      {"schema_version 6.0", {{"schema_version", 6.0}}, "invalid type: floating point"},
      {"schema_version -1", {{"schema_version", -1}}, "invalid value"},
      {"schema_version 2^32", {{"schema_version", 4294967296LL}}, "invalid value"},
      {"schema_version as text", {{"schema_version", "6"}}, "invalid type: string"},
      {"raw_size_chars 0", {{"raw_size_chars", 0}}, nullptr},
      {"raw_size_chars -1", {{"raw_size_chars", -1}}, "invalid value"},
      {"raw_available as text", {{"raw_available", "true"}}, "invalid type: string"},
      {"mode of another record", {{"mode", "something_else"}}, nullptr},
      {"Mode in capitals", {{"mode", "<absent>"}, {"Mode", "tool_result_v2"}}, "missing field `mode`"},
      {"raw_source as one-key object", {{"raw_source", {{"wire_result", nullptr}}}}, nullptr},
      {"category as one-key object", {{"result_category", {{"derivative_read", nullptr}}}}, nullptr},
      {"quality as one-key object", {{"preferred_read_quality", {{"exact_text", nullptr}}}}, nullptr},
      {"one-key object holding 1", {{"raw_source", {{"wire_result", 1}}}}, "expected unit"},
      {"empty object", {{"raw_source", json::object()}}, "expected map with a single key"},
      {"two keys", {{"raw_source", {{"wire_result", nullptr}, {"primary_payload", nullptr}}}}, "single key"},
      {"enumeration as array", {{"raw_shape", {"mixed"}}}, "expected variant identifier"},
      {"shape in capitals", {{"raw_shape", "Mixed"}}, "unknown variant `Mixed`, expected one of `structured_json`"},
      {"plan as array", {{"exact_read_plan", {"tr_x", "primary_payload", "/a"}}}, nullptr},
      {"plan array too long", {{"exact_read_plan", {"tr_x", "wire_result", nullptr, 1, 2, 3}}}, "invalid length 6"},
      {"plan without source", {{"preferred_read_request", {{"artifact_ref", "a"}}}}, "missing field `source`"},
  };
  // Rows of the envelope only.
  const std::vector<Case> envelope_only = {
      {"path_handles null", {{"path_handles", nullptr}}, "invalid type: null"},
      {"output_paths with a number", {{"output_paths", {"a", 2}}}, "invalid type"},
      {"artifacts null", {{"artifacts", nullptr}}, "invalid type: null"},
      {"artifacts as object", {{"artifacts", {{"artifactKey", "k"}}}}, "invalid type: map"},
      {"second attachment without a key",
       {{"artifacts", {{{"artifactKey", "k"}, {"kind", "file"}}, {{"kind", "image"}}}}},
       "missing field `artifactKey`"},
      {"attachment kind as one-key object", {{"artifacts", {{{"artifactKey", "k"}, {"kind", {{"image", nullptr}}}}}}}, nullptr},
      {"attachment previewable null",
       {{"artifacts", {{{"artifactKey", "k"}, {"kind", "file"}, {"previewable", nullptr}}}}},
       "invalid type: null"},
      {"prompt_view null", {{"prompt_view", nullptr}}, nullptr},
      {"prompt view lists null",
       {{"prompt_view", {{"schema_version", 1}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}, {"omitted_fields", nullptr}}}},
       "invalid type: null"},
      {"raw_payload null", {{"raw_payload", nullptr}}, nullptr},
      {"derived false", {{"derived", false}}, nullptr},
  };
  // Rows of the receipt only.
  const std::vector<Case> receipt_only = {
      {"payload_tier null", {{"payload_tier", nullptr}}, "invalid type: null"},
      {"payload_tier absent", {{"payload_tier", "<absent>"}}, nullptr},
      {"prompt_view of any kind is skipped", {{"prompt_view", 5}}, nullptr},
  };
  // Reads a changed copy of base for each row. An ASSERT leaves only this lambda, so a row that
  // reads unexpectedly ends its own table while the other tables still run.
  auto run = [](const char* record, const json& base, const std::vector<Case>& cases, auto read) {
    for (const auto& c : cases) {
      auto r = read(changed(base, c.change));
      if (c.error_part == nullptr) {
        EXPECT_TRUE(r) << record << " / " << c.name << ": " << r.error();
      } else {
        ASSERT_FALSE(r) << record << " / " << c.name;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << record << " / " << c.name << ": " << r.error();
      }
    }
  };
  const json envelope = bare_envelope().serialize().value();
  const json receipt = bare_receipt().serialize().value();
  const auto read_envelope = [](const json& v) { return ToolResultEnvelopeV2::deserialize(v); };
  const auto read_receipt = [](const json& v) { return ToolResultProtocolReceiptV2::deserialize(v); };
  // The shared rows run against both records, which holds the receipt reader to the same rules as
  // the envelope reader for their common members. The other two tables hold the differences:
  // prompt_view is checked in an envelope and skipped in a receipt, and payload_tier may be absent
  // but not null.
  run("envelope", envelope, shared, read_envelope);
  run("envelope", envelope, envelope_only, read_envelope);
  run("receipt", receipt, shared, read_receipt);
  run("receipt", receipt, receipt_only, read_receipt);

  // The first missing required member in table order is named: mode before coverage.
  auto both = ToolResultProtocolReceiptV2::deserialize(changed(receipt, {{"mode", "<absent>"}, {"coverage", "<absent>"}}));
  ASSERT_FALSE(both);
  // coverage sorts before mode in the stored object, so the name reported follows the reader's
  // table and not the key order.
  EXPECT_EQ(both.error(), "missing field `mode`");
}

TEST(ToolResultRecords, StoredObjectsReadAndWrittenAgain) {
  // Only the thirteen required members: the defaults, and what writing back adds.
  const json required = {{"mode", "tool_result_v2"}, {"schema_version", 6},    {"artifact_ref", "a"},
                         {"tool_name", "t"},          {"tool_call_id", "c"},   {"status", "ok"},
                         {"coverage", "full"},        {"raw_source", "wire_result"}, {"raw_available", true},
                         {"raw_truncated", false},    {"raw_size_chars", 10},  {"derived_confidence", "low"},
                         {"unknown_fields_possible", false}};
  // The eight members missing from this input, such as result_category and raw_shape, have
  // defaults. Writing puts them in, so 13 members become the same 21 that a bare envelope has.
  auto envelope = ToolResultEnvelopeV2::deserialize(required);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->request_id, "");
  EXPECT_EQ(envelope->result_category, ToolResultCategory::unknown);
  EXPECT_EQ(envelope->raw_source_quality, ToolResultSourceQuality::unknown);
  EXPECT_EQ(envelope->primary_payload_kind, McpPrimaryPayloadKind::none);
  EXPECT_FALSE(envelope->json_pointer_supported);
  EXPECT_TRUE(envelope->artifacts.empty());
  const json written = envelope_to_json_value(*envelope).value();
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"artifact_ref", "coverage", "derived_confidence", "json_pointer_supported",
                                      "mode", "preferred_read_mode", "preferred_read_quality",
                                      "preferred_read_source", "primary_payload_kind", "raw_available",
                                      "raw_shape", "raw_size_chars", "raw_source", "raw_source_quality",
                                      "raw_truncated", "result_category", "schema_version", "status",
                                      "tool_call_id", "tool_name", "unknown_fields_possible"}));
  EXPECT_EQ(ToolResultEnvelopeV2::deserialize(written).value(), *envelope);

  auto receipt = ToolResultProtocolReceiptV2::deserialize(required);
  ASSERT_TRUE(receipt) << receipt.error();
  // A fresh receipt carries protocol_receipt as its tier, but the reader fills in an empty text
  // when the member is missing, and the writer leaves that out. A stored record without a tier
  // thus doesn't turn into a receipt by being read and written.
  EXPECT_EQ(receipt->payload_tier, "");
  const json receipt_written = receipt_to_json_value(*receipt).value();
  EXPECT_FALSE(receipt_written.contains("payload_tier"));
  EXPECT_FALSE(receipt_written.contains("request_id"));
  EXPECT_EQ(receipt_written["json_pointer_supported"], false);
  EXPECT_EQ(receipt_written["preferred_read_mode"], "json_pointer");
  EXPECT_EQ(ToolResultProtocolReceiptV2::deserialize(receipt_written).value(), *receipt);

  // A stored object loses its unknown keys, its null keys and its empty lists, and keeps
  // every other key with its value.
  json stored = required;
  stored["request_id"] = "";
  stored["future_member"] = {{"x", 1}};
  stored["error"] = nullptr;
  // Three empty arrays with two outcomes: path_handles and available_capabilities are lists and
  // disappear when empty, but raw_payload is a free JSON value, for which [] is content. In the
  // same way an empty request_id goes and an empty result_summary stays.
  stored["path_handles"] = json::array();
  stored["available_capabilities"] = json::array();
  stored["raw_payload"] = json::array();
  stored["result_summary"] = "";
  stored["display_ref"] = "@session/a.md";
  const json again = envelope_to_json_value(ToolResultEnvelopeV2::deserialize(stored).value()).value();
  for (const char* gone : {"request_id", "future_member", "error", "path_handles", "available_capabilities"}) {
    EXPECT_FALSE(again.contains(gone)) << gone;
  }
  EXPECT_EQ(again["raw_payload"], json::array());
  EXPECT_EQ(again["result_summary"], "");
  EXPECT_EQ(again["display_ref"], "@session/a.md");
}

TEST(ToolResultRecords, NestedRecordReadingTable) {
  struct Case {
    const char* name;
    json value;
    std::string outcome;  // a summary of the record read, or part of the error
  };
  // A dash stands for an absent member, so a limit of 0 stays distinct from none: the summary of
  // the five-element array ends in 3,0 and that of the two-element one in -,-.
  auto plan_summary = [](const ToolResultPreferredReadRequest& r) {
    return r.artifact_ref + "," + std::string(json_enum_name(r.source)) + "," + r.json_pointer.value_or("-") + "," +
           (r.array_limit ? std::to_string(*r.array_limit) : "-") + "," +
           (r.char_limit ? std::to_string(*r.char_limit) : "-");
  };
  // An array needs the first two members and may stop before the three optional ones. char_limit
  // has to be a non-negative integer by type: 1e3 is stored as floating point and is refused
  // although its value is whole.
  const Case plans[] = {
      {"two members", {{"artifact_ref", "a"}, {"source", "wire_result"}}, "a,wire_result,-,-,-"},
      {"two-element array", {"a", "wire_result"}, "a,wire_result,-,-,-"},
      {"five-element array", {"a", "primary_payload", "/r", 3, 0}, "a,primary_payload,/r,3,0"},
      {"one-element array", {"a"}, "invalid length 1"},
      {"no source", {{"artifact_ref", "a"}}, "missing field `source`"},
      {"source one-key", {{"artifact_ref", "a"}, {"source", {{"primary_payload", nullptr}}}}, "a,primary_payload,-,-,-"},
      {"source one-key holding 1", {{"artifact_ref", "a"}, {"source", {{"primary_payload", 1}}}}, "expected unit"},
      {"source in capitals", {{"artifact_ref", "a"}, {"source", "Wire_result"}}, "unknown variant `Wire_result`"},
      {"pointer null", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"json_pointer", nullptr}}, "a,wire_result,-,-,-"},
      {"char_limit -1", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"char_limit", -1}}, "invalid value"},
      {"char_limit 2.5", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"char_limit", 2.5}}, "invalid type"},
      {"char_limit 1e3", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"char_limit", 1e3}}, "invalid type"},
      {"char_limit as text", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"char_limit", "5"}}, "invalid type"},
      {"unknown member", {{"artifact_ref", "a"}, {"source", "wire_result"}, {"extra", {1, {{"x", nullptr}}}}}, "a,wire_result,-,-,-"},
      {"null in place", nullptr, "invalid type: null"},
      {"string in place", "a", "invalid type: string"},
  };
  for (const auto& c : plans) {
    auto r = ToolResultPreferredReadRequest::deserialize(c.value);
    // outcome serves both cases without a flag: a record that reads is summarised and must match
    // in full, while an error must contain the expected text. A row that goes the wrong way fails
    // too, since its summary and the expected error, or the reverse, don't match.
    const std::string outcome = r ? plan_summary(*r) : r.error();
    if (r) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    }
  }

  // Lists version, kind, number of omitted fields, number of rows and summary. Rows print a dash
  // when absent and 0 when present but empty, and the summary is dumped so that a false one shows
  // as present.
  auto view_summary = [](const ToolResultPromptViewV1& v) {
    return std::to_string(v.schema_version) + "," + v.kind + "," + std::to_string(v.omitted_fields.size()) + "," +
           (v.rows ? std::to_string(v.rows->size()) : "-") + "," + (v.summary ? v.summary->dump() : "-");
  };
  // Four members are required, so an array of three fails with its length. A null omitted_fields
  // is refused by name and by position alike, while a null summary counts as absent and false as a
  // value.
  const Case views[] = {
      {"first four as array", {1, "web_search", "returned_rows", "c"}, "1,web_search,0,-,-"},
      {"three as array", {1, "web_search", "returned_rows"}, "invalid length 3"},
      {"rows absent, summary null",
       {{"schema_version", 1}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}, {"summary", nullptr}},
       "1,k,0,-,-"},
      {"summary false kept",
       {{"schema_version", 1}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}, {"summary", false}},
       "1,k,0,-,false"},
      {"rows as object",
       {{"schema_version", 1}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}, {"rows", json::object()}},
       "invalid type: map"},
      {"omitted_fields null",
       {{"schema_version", 1}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}, {"omitted_fields", nullptr}},
       "invalid type: null"},
      {"omitted_fields null by position", {1, "k", "b", "c", nullptr}, "invalid type: null"},
      {"schema_version 2^32",
       {{"schema_version", 4294967296LL}, {"kind", "k"}, {"basis", "b"}, {"completeness", "c"}},
       "invalid value"},
  };
  for (const auto& c : views) {
    auto r = ToolResultPromptViewV1::deserialize(c.value);
    const std::string outcome = r ? view_summary(*r) : r.error();
    if (r) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    }
  }

  // Preview sources: mime optional, pathOrUrl required.
  EXPECT_FALSE(ToolResultAttachmentPreviewSource::from_json(json{{"sourceType", "local"}, {"pathOrUrl", "/a"}})->mime);
  EXPECT_FALSE(
      ToolResultAttachmentPreviewSource::from_json(json{{"sourceType", "local"}, {"pathOrUrl", "/a"}, {"mime", nullptr}})
          ->mime);
  auto no_path = ToolResultAttachmentPreviewSource::from_json(json{{"sourceType", "local"}});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error(), "missing field `pathOrUrl`");

  // The attachment list and free values under their shared names.
  EXPECT_TRUE(read_result_attachments(json::array()).value().empty());
  EXPECT_FALSE(read_result_attachments(json(nullptr)));
  EXPECT_FALSE(read_result_attachments(json::object()));
  EXPECT_FALSE(read_result_attachments(json{{{"artifactKey", "k"}, {"kind", "file"}}, {{"kind", "file"}}}));
  // json::array is spelled out at both levels because plain braces would turn a pair that begins
  // with a string into an object, giving {"k": "image"}.
  EXPECT_EQ(read_result_attachments(json::array({json::array({"k", "image"})})).value().at(0).kind,
            ToolResultAttachmentKind::image);
  // Values that count as false or empty are still values. Only null means absent, so a reader that
  // tested for emptiness would lose them.
  for (const json& kept : {json(false), json(0), json(""), json::array(), json::object()}) {
    EXPECT_EQ(read_optional_json_value(kept), std::optional<json>(kept)) << kept.dump();
  }
  EXPECT_FALSE(read_optional_json_value(json(nullptr)));
}

TEST(ToolResultRecords, AttachmentReaderCases) {
  struct Case {
    // Kept as text because a parsed json object holds one value per key: one label of the
    // duplicate row would be gone before the attachment reader saw it.
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"artifactKey":"","kind":"file"})", nullptr},
      {R"({"artifactKey":"k","kind":"Image"})", "unknown variant `Image`, expected `image` or `file`"},
      {R"({"artifactKey":"k"})", "missing field `kind`"},
      {R"({"kind":"file"})", "missing field `artifactKey`"},
      {R"({"artifactKey":null,"kind":"file"})", "invalid type: null"},
      {R"({"artifactKey":"k","kind":"file","previewable":null})", "invalid type: null"},
      {R"({"artifactKey":"k","kind":"file","previewSource":{"pathOrUrl":"/a"}})", "missing field `sourceType`"},
      {R"({"artifactKey":"k","kind":"file","label":"a","label":"b"})", "duplicate field `label`"},
      {R"({"artifactKey":"k","kind":"file","label":7})", "invalid type: integer `7`"},
      {R"("k")", "expected struct ToolResultAttachment"},
  };
  for (const auto& c : cases) {
    auto a = parse_json_as<ToolResultAttachment>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(a) << c.text << ": " << a.error();
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_NE(a.error().find(c.error), std::string::npos) << c.text << ": " << a.error();
    }
  }

  // Snake-case spellings are other keys, ignored; absent previewable is false.
  auto snake = parse_json_as<ToolResultAttachment>(
      R"({"artifactKey":"k","kind":"image","path_or_url":"/a.png","image_ref":"@image:x","previewSource":{"sourceType":"local","pathOrUrl":"/a.png"}})");
  ASSERT_TRUE(snake) << snake.error();
  EXPECT_FALSE(snake->path_or_url);
  EXPECT_FALSE(snake->image_ref);
  EXPECT_FALSE(snake->previewable);
  ASSERT_TRUE(snake->preview_source);
  EXPECT_FALSE(snake->preview_source->mime);

  // The writer leaves absent fields out, in declared order, and reads back the same record.
  ToolResultAttachment bare{.artifact_key = "k", .kind = ToolResultAttachmentKind::file};
  EXPECT_EQ(bare.serialize().value().dump(), R"({"artifactKey":"k","kind":"file","previewable":false})");
  ToolResultAttachment full = bare;
  full.label = "L";
  full.mime = "image/png";
  full.origin = "output_path";
  full.previewable = true;
  full.preview_source = ToolResultAttachmentPreviewSource{"local", "/x.png", std::nullopt};
  const json written = full.serialize().value();
  EXPECT_EQ(ToolResultAttachment::from_json(written).value(), full);
  EXPECT_EQ(ToolResultAttachment::from_json(bare.serialize().value()).value(), bare);
}

TEST(ToolResultRecords, EnumerationNamesAndForms) {
  EXPECT_EQ(enum_from_name<ToolResultRawSource>("primary_payload").value(), ToolResultRawSource::primary_payload);
  EXPECT_EQ(enum_from_name<ToolResultReadMode>("char_excerpt").value(), ToolResultReadMode::char_excerpt);
  EXPECT_EQ(enum_from_name<ToolResultRawShape>("mixed").value(), ToolResultRawShape::mixed);
  const json null_value;
  // The second argument is what the one-key object form holds under the name. No pointer and a
  // pointer to null both mean a plain name; 1 is refused even though text_blob itself is known.
  EXPECT_EQ(enum_from_name<ToolResultRawShape>("text_blob", &null_value).value(), ToolResultRawShape::text_blob);
  const json one(1);
  EXPECT_EQ(enum_from_name<ToolResultRawShape>("text_blob", &one).error(), "invalid type: integer `1`, expected unit");
  // Unknown names are quoted as given, without trimming or a change of case. Two variants are
  // joined by "or" and a longer list follows "one of", so adding a variant to a two-name
  // enumeration changes its message.
  EXPECT_EQ(enum_from_name<McpPrimaryPayloadKind>("Text").error(),
            "unknown variant `Text`, expected one of `structured`, `text`, `text_preview`, `none`");
  EXPECT_EQ(enum_from_name<ToolResultRawSource>(" wire_result").error(),
            "unknown variant ` wire_result`, expected `wire_result` or `primary_payload`");

  struct Case {
    json value;
    bool reads;
  };
  const Case kinds[] = {{json("text_preview"), true},
                        {json{{"text_preview", nullptr}}, true},
                        {json{{"none", 0}}, false},
                        {json::object(), false},
                        {json{{"text", nullptr}, {"none", nullptr}}, false},
                        {json(nullptr), false},
                        {json(true), false},
                        {json(3), false},
                        {json::array({"text"}), false},
                        {json("TEXT"), false}};
  for (const auto& c : kinds) {
    EXPECT_EQ(enum_from_json<McpPrimaryPayloadKind>(c.value).has_value(), c.reads) << c.value.dump();
  }
  EXPECT_EQ(enum_from_json<ToolResultCategory>(json{{"state_result", nullptr}}).value(), ToolResultCategory::state_result);
  EXPECT_FALSE(enum_from_json<ToolResultCategory>(json("STATE_RESULT")));
}

// ---- Digest helpers ---------------------------------------------------------------------

TEST(ToolResultRecords, ImagesAnalyzeBatchWritesAllFiveMembers) {
  const ImagesAnalyzeBatch without_total{2, 5, std::nullopt, 3, true};
  // total_in_scope is written as null when there is no total, not left out as the absent optionals
  // of the records above are. The initializer goes by position: batch 2 of 5, no total, 3
  // remaining, more to come.
  EXPECT_EQ(to_json_text(without_total.serialize()),
            R"({"batch_count":5,"batch_index":2,"has_more":true,"remaining_count":3,"total_in_scope":null})");
  const ImagesAnalyzeBatch last{5, 5, 40, 0, false};
  EXPECT_EQ(last.serialize(), json({{"batch_index", 5}, {"batch_count", 5}, {"total_in_scope", 40},
                                    {"remaining_count", 0}, {"has_more", false}}));
}

TEST(ResultDigest, LimitJsonChars) {
  // The limit applies to the JSON text of a number or object. 12345 has five characters and is cut
  // to 123, given as excerpt; payload stays empty, since cut JSON need not parse.
  auto n = limit_json_chars(json(12345), 3);
  EXPECT_EQ(n.excerpt, "123");
  EXPECT_FALSE(n.payload);
  EXPECT_TRUE(n.truncated);
  EXPECT_EQ(n.total_chars, 5u);

  // Strings are counted by their characters without the quotes: three characters, though nine
  // bytes, fit a limit of 3, and the value comes back whole as payload.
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
  // 220 characters is the limit including the dots: 221 are cut to 217 plus three, and 220 stay as
  // they are. Surrounding white space goes too, the ideographic space U+3000 included.
  EXPECT_EQ(sample_result_lists(json(s221), 0), json(std::string(217, 'x') + "..."));
  EXPECT_EQ(sample_result_lists(json(s220), 3), json(s220));
  EXPECT_EQ(sample_result_lists(json("  word \u3000"), 1), json("word"));

  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  // The second argument is the remaining depth. At 0 this array keeps its first 3 elements, at 2
  // its first 6.
  EXPECT_EQ(sample_result_lists(ten, 0), json({0, 1, 2}));
  EXPECT_EQ(sample_result_lists(ten, 2), json({0, 1, 2, 3, 4, 5}));

  // top_urls keeps 4 elements where preview_rows and other keep 6. A text in place of a list
  // passes unchanged.
  json obj = {{"top_urls", ten}, {"preview_rows", ten}, {"other", ten}, {"top_patent_numbers", "not a list"}};
  json sampled = sample_result_lists(obj, 2);
  EXPECT_EQ(sampled["top_urls"], json({0, 1, 2, 3}));
  EXPECT_EQ(sampled["preview_rows"], json({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sampled["other"], json({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sampled["top_patent_numbers"], "not a list");

  // At depth 1 nested arrays are sampled at depth 0.
  EXPECT_EQ(sample_result_lists(json{{"other", ten}}, 1)["other"], json({0, 1, 2}));

  json eight = json::object();
  // Inserted from h to a, yet a to f remain: the object is sorted by name and at depth 0 keeps its
  // first six keys. The values are numbers, as nlohmann stores a char as an integer, and aren't
  // checked.
  for (char c : std::string("hgfedcba")) eight[std::string(1, c)] = c;
  EXPECT_EQ(keys_of(sample_result_lists(eight, 0)), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(ResultDigest, FollowupContractAndKeys) {
  // followup_contract counts only as a non-empty object, so {} and a text don't. has_more and
  // image_analysis_policy count by presence, even with false or null. Names match by case and only
  // as object keys, so an array holding has_more doesn't count.
  EXPECT_FALSE(has_followup_contract(json{{"followup_contract", json::object()}}));
  EXPECT_TRUE(has_followup_contract(json{{"followup_contract", {{"x", 1}}}}));
  EXPECT_TRUE(has_followup_contract(json{{"has_more", false}}));
  EXPECT_TRUE(has_followup_contract(json{{"image_analysis_policy", nullptr}}));
  EXPECT_FALSE(has_followup_contract(json{{"Has_more", true}, {"followup_contract", "text"}}));
  EXPECT_FALSE(has_followup_contract(json::array({"has_more"})));

  // A name such as rows_sample qualifies, and so does warnings in lower case; sample without a
  // prefix does not.
  EXPECT_TRUE(is_receipt_sample_key("rows_sample"));
  EXPECT_TRUE(is_receipt_sample_key("warnings"));
  EXPECT_FALSE(is_receipt_sample_key("Warnings"));
  EXPECT_FALSE(is_receipt_sample_key("sample"));
}

}  // namespace
}  // namespace halvet
