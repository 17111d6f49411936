/*
 * Checks how the manifest of a tool result is written as JSON and read back, from an object with
 * named keys or from an array with values by position. A minimal and a full record serve as the
 * samples. The written text is fixed to the byte, key order included, and the positional form
 * follows the same order, so moving a field breaks both. Reading ignores unknown keys and fills in
 * defaults, yet refuses duplicate fields and wrong types. The last test covers the file on disk.
 */
#include "tools/results/artifact_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

// json_pointer_supported and preferred_read_quality are set away from their defaults, false and
// unknown, which the positional test has to undo. The other enum fields, both lists and the source
// character count keep theirs. The literals here must agree with the expected text of the next
// test.
ToolResultArtifactManifest minimal_manifest() {
  ToolResultArtifactManifest m;
  m.schema_version = 6;
  m.artifact_ref = "tr_r_1_c";
  m.request_id = "r";
  m.step = 1;
  m.tool_call_id = "c";
  m.tool_name = "files\t\xE4\xB8\xAD";
  m.tool_provider = "builtin";
  m.status = "completed";
  m.is_error = false;
  m.created_at = "2026-12-18T02:00:00+00:00";
  m.wire_result_path = "wire_result.json";
  m.citation_units_path = "citation_units.json";
  m.metric_units_path = "metric_units.json";
  m.wire_result_bytes = 42;
  m.primary_payload_present = false;
  m.json_pointer_supported = true;
  m.preferred_read_quality = ToolResultSourceQuality::exact_structured;
  return m;
}

// The count is the fifteen required keys plus nine that have a default and are written even when
// they hold it. An optional text without a value leaves no key behind, and an empty list stays on
// one line as [].
TEST(ArtifactManifest, MinimalRecordWritesTwentyFourKeys) {
  const std::string expected =
      "{\n"
      "  \"schema_version\": 6,\n"
      "  \"artifact_ref\": \"tr_r_1_c\",\n"
      "  \"request_id\": \"r\",\n"
      "  \"step\": 1,\n"
      "  \"tool_call_id\": \"c\",\n"
      "  \"tool_name\": \"files\\t\xE4\xB8\xAD\",\n"
      "  \"tool_provider\": \"builtin\",\n"
      "  \"status\": \"completed\",\n"
      "  \"is_error\": false,\n"
      "  \"created_at\": \"2026-12-18T02:00:00+00:00\",\n"
      "  \"wire_result_path\": \"wire_result.json\",\n"
      "  \"citation_units_path\": \"citation_units.json\",\n"
      "  \"metric_units_path\": \"metric_units.json\",\n"
      "  \"wire_result_bytes\": 42,\n"
      "  \"primary_payload_present\": false,\n"
      "  \"raw_shape\": \"structured_json\",\n"
      "  \"primary_payload_kind\": \"none\",\n"
      "  \"json_pointer_supported\": true,\n"
      "  \"preferred_read_source\": \"wire_result\",\n"
      "  \"preferred_read_quality\": \"exact_structured\",\n"
      "  \"preferred_read_mode\": \"json_pointer\",\n"
      "  \"path_handles\": [],\n"
      "  \"output_paths\": [],\n"
      "  \"primary_payload_source_chars\": 0\n"
      "}";
  const auto m = minimal_manifest();
  // Writing and reading are both checked against the literal and not against each other, so the
  // same mistake in both directions cannot cancel out.
  EXPECT_EQ(m.to_text(), expected);
  EXPECT_EQ(ToolResultArtifactManifest::deserialize(expected).value(), m);
}

// Every optional member present.
ToolResultArtifactManifest full_manifest() {
  // Starting from the minimal record keeps the shared fields equal. Each optional text gets a
  // value of its own, so two fields swapped in writing or reading would show up.
  auto m = minimal_manifest();
  m.tool_name = "mcp_s__t";
  m.tool_provider = "mcp";
  m.mcp_server_name = "s";
  m.mcp_original_name = "t";
  m.mcp_role = "execute";
  m.schema_fingerprint = "0123456789abcdef";
  m.primary_payload_path = "primary_payload.json";
  m.primary_payload_present = true;
  m.raw_shape = ToolResultRawShape::text_blob;
  m.primary_payload_kind = McpPrimaryPayloadKind::text;
  m.json_pointer_supported = false;
  m.preferred_read_source = ToolResultRawSource::primary_payload;
  m.preferred_read_quality = ToolResultSourceQuality::exact_text;
  m.preferred_read_mode = ToolResultReadMode::char_excerpt;
  m.path_handles = {"@tool:c:file_path", "@session/a.md"};
  m.output_paths = {"/w/a.md"};
  m.display_ref = "@session/a.md";
  m.recovery_entry_ref = "rec";
  m.preferred_followup_path_ref = "pf";
  m.followup_bundle_manifest_ref = "bm";
  m.followup_bundle_primary_ref = "bp";
  m.followup_bundle_summary_ref = "bs";
  m.followup_bundle_primary_kind = "rows";
  m.followup_bundle_continuation_ref = "bc";
  m.primary_payload_parse_failure = "non_container_text";
  m.primary_payload_source_chars = 10;
  return m;
}

TEST(ArtifactManifest, FullRecordWritesAllThirtyEightKeys) {
  const auto m = full_manifest();
  // Optional keys stand among the required ones and not at the end: the mcp group follows
  // is_error, and primary_payload_path follows wire_result_path. A field inserted here therefore
  // also shifts the later positions of the array form. A filled list puts each item on its own
  // line.
  const std::string expected =
      "{\n"
      "  \"schema_version\": 6,\n"
      "  \"artifact_ref\": \"tr_r_1_c\",\n"
      "  \"request_id\": \"r\",\n"
      "  \"step\": 1,\n"
      "  \"tool_call_id\": \"c\",\n"
      "  \"tool_name\": \"mcp_s__t\",\n"
      "  \"tool_provider\": \"mcp\",\n"
      "  \"status\": \"completed\",\n"
      "  \"is_error\": false,\n"
      "  \"mcp_server_name\": \"s\",\n"
      "  \"mcp_original_name\": \"t\",\n"
      "  \"mcp_role\": \"execute\",\n"
      "  \"schema_fingerprint\": \"0123456789abcdef\",\n"
      "  \"created_at\": \"2026-12-18T02:00:00+00:00\",\n"
      "  \"wire_result_path\": \"wire_result.json\",\n"
      "  \"primary_payload_path\": \"primary_payload.json\",\n"
      "  \"citation_units_path\": \"citation_units.json\",\n"
      "  \"metric_units_path\": \"metric_units.json\",\n"
      "  \"wire_result_bytes\": 42,\n"
      "  \"primary_payload_present\": true,\n"
      "  \"raw_shape\": \"text_blob\",\n"
      "  \"primary_payload_kind\": \"text\",\n"
      "  \"json_pointer_supported\": false,\n"
      "  \"preferred_read_source\": \"primary_payload\",\n"
      "  \"preferred_read_quality\": \"exact_text\",\n"
      "  \"preferred_read_mode\": \"char_excerpt\",\n"
      "  \"path_handles\": [\n"
      "    \"@tool:c:file_path\",\n"
      "    \"@session/a.md\"\n"
      "  ],\n"
      "  \"output_paths\": [\n"
      "    \"/w/a.md\"\n"
      "  ],\n"
      "  \"display_ref\": \"@session/a.md\",\n"
      "  \"recovery_entry_ref\": \"rec\",\n"
      "  \"preferred_followup_path_ref\": \"pf\",\n"
      "  \"followup_bundle_manifest_ref\": \"bm\",\n"
      "  \"followup_bundle_primary_ref\": \"bp\",\n"
      "  \"followup_bundle_summary_ref\": \"bs\",\n"
      "  \"followup_bundle_primary_kind\": \"rows\",\n"
      "  \"followup_bundle_continuation_ref\": \"bc\",\n"
      "  \"primary_payload_parse_failure\": \"non_container_text\",\n"
      "  \"primary_payload_source_chars\": 10\n"
      "}";
  EXPECT_EQ(m.to_text(), expected);
  EXPECT_EQ(ToolResultArtifactManifest::deserialize(expected).value(), m);
}

// The fifteen required keys, to which each reading case adds or changes members.
std::string required_keys(const std::string& status_member = R"("status":"completed",)") {
  // The text has no braces, so a caller can append members before closing the object.
  // status_member brings its own trailing comma, which is why an empty one removes the key and
  // still leaves valid JSON.
  return R"("schema_version":6,"artifact_ref":"a","request_id":"r","step":1,"tool_call_id":"c",)"
         R"("tool_name":"t","tool_provider":"builtin",)" +
         status_member +
         R"("is_error":false,"created_at":"x","wire_result_path":"w","citation_units_path":"c",)"
         R"("metric_units_path":"m","wire_result_bytes":0,"primary_payload_present":false)";
}

TEST(ArtifactManifest, ReadingTable) {
  // The required keys alone: every other field takes its default.
  const auto defaults = ToolResultArtifactManifest::deserialize("{" + required_keys() + "}");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->raw_shape, ToolResultRawShape::structured_json);
  EXPECT_EQ(defaults->primary_payload_kind, McpPrimaryPayloadKind::none);
  EXPECT_FALSE(defaults->json_pointer_supported);
  EXPECT_EQ(defaults->preferred_read_source, ToolResultRawSource::wire_result);
  EXPECT_EQ(defaults->preferred_read_quality, ToolResultSourceQuality::unknown);
  EXPECT_EQ(defaults->preferred_read_mode, ToolResultReadMode::json_pointer);
  EXPECT_TRUE(defaults->path_handles.empty());
  EXPECT_EQ(defaults->primary_payload_source_chars, 0u);
  // An optional text has no default to fall back on: left out, it stays absent.
  EXPECT_FALSE(defaults->display_ref);

  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
    bool reads() const { return error_part.empty(); }
  };
  const std::string base = required_keys();
  // Null is fine for an optional text but a type error for a field with a default, which must be
  // left out instead. Keys match by case, so Status is an unknown key and cannot stand in for
  // status. Unknown keys may repeat; a known one may not, even when its first value was null. An
  // enum reads as a name or as a one-key object holding null.
  const Case cases[] = {
      {"{" + base + R"(,"display_ref":null})", ""},
      {"{" + base + R"(,"unknown":1,"unknown":[2]})", ""},
      {"{" + base + R"(,"raw_shape":{"mixed":null}})", ""},
      {"{" + base + R"(,"Status":"x"})", ""},
      {"{" + base + R"(,"schema_version2":1})", ""},
      {" \n{" + base + "}\t\r\n ", ""},
      {"{" + required_keys("") + R"(,"Status":"x"})", "missing field `status`"},
      {"{" + base + R"(,"status":"failed"})", "duplicate field `status`"},
      {"{" + base + R"(,"display_ref":null,"display_ref":"x"})", "duplicate field `display_ref`"},
      {"{" + base + R"(,"raw_shape":null})", "invalid type"},
      {"{" + base + R"(,"path_handles":null})", "invalid type"},
      {"{" + base + R"(,"primary_payload_source_chars":null})", "invalid type"},
      {"{" + base + R"(,"path_handles":[1]})", "invalid type"},
      {"{" + base + R"(,"preferred_read_mode":"JSON_POINTER"})", "unknown variant `JSON_POINTER`"},
      {"{" + base + R"(,"json_pointer_supported":1})", "invalid type"},
      {"{" + base + R"(,"primary_payload_source_chars":-1})", "invalid"},
      {"", "line"},
      {R"("text")", "invalid type"},
      {"42", "invalid type"},
      {"true", "invalid type"},
      {"null", "invalid type"},
      {"{" + base + "} x", "line"},
  };
  for (const auto& c : cases) {
    auto r = ToolResultArtifactManifest::deserialize(c.text);
    if (c.reads()) {
      // The streamed message is built just when the check fails, so error() is not called after a
      // successful read.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
      // A refusal in this table must also give a position in the text, even when the text is
      // empty.
      EXPECT_NE(r.error().find(" line "), std::string::npos) << r.error();
    }
  }

  // The range of the integer fields.
  for (const auto& [version, reads] : {std::pair<std::string, bool>{"0", true},
                                       {"4294967295", true},
                                       {"4294967296", false},
                                       {"-1", false},
                                       {"6.0", false}}) {
    std::string text = "{" + base + "}";
    // 18 is the length of the searched member: 16 for the quoted key, one for the colon and one
    // for the digit. The field holds 32 unsigned bits, so 4294967295 reads and 4294967296 does
    // not. 6.0 is refused although its value is whole.
    text.replace(text.find("\"schema_version\":6"), 18, "\"schema_version\":" + version);
    EXPECT_EQ(ToolResultArtifactManifest::deserialize(text).has_value(), reads) << version;
  }
}

// The values of a manifest's text, in the order written.
nlohmann::json field_values(const ToolResultArtifactManifest& m) {
  // Keys without a value are missing from the text, so this list lines up with the positional form
  // just for a record that has its optional texts set, as full_manifest() does.
  nlohmann::json values = nlohmann::json::array();
  // ordered_json keeps the keys as written; plain json would sort them by name and lose the
  // positions.
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(m.to_text());
  // Dumping and parsing again turns the ordered value into the plain json type that the array
  // holds.
  for (const auto& [key, value] : object.items()) values.push_back(nlohmann::json::parse(value.dump()));
  return values;
}

TEST(ArtifactManifest, PositionalFormReadsInDeclaredOrder) {
  // All 38 fields by position read as the object does.
  const auto full = full_manifest();
  const auto all = field_values(full);
  // A field added to the struct and its text changes this count, and the lengths 19, 20 and 39
  // below may have to move with it.
  ASSERT_EQ(all.size(), 38u);
  EXPECT_EQ(parse_artifact_manifest(" " + all.dump() + "\n").value(), full);

  // The shortest array that reads ends with the last required field: nulls stand for the
  // absent optional texts before it, defaults fill what follows.
  nlohmann::json shortest = nlohmann::json::array();
  for (const char* key : {"schema_version", "artifact_ref", "request_id", "step", "tool_call_id", "tool_name",
                          "tool_provider", "status", "is_error"}) {
    // push_back copies the value before the parsed temporary is gone. The key must be one that the
    // minimal record writes, because [] on a missing key yields null and would put that in the
    // array instead.
    shortest.push_back(nlohmann::json::parse(minimal_manifest().to_text())[key]);
  }
  for (int i = 0; i < 4; ++i) shortest.push_back(nullptr);  // mcp names and fingerprint
  for (const char* key : {"created_at", "wire_result_path"}) {
    shortest.push_back(nlohmann::json::parse(minimal_manifest().to_text())[key]);
  }
  shortest.push_back(nullptr);  // primary_payload_path
  for (const char* key : {"citation_units_path", "metric_units_path", "wire_result_bytes", "primary_payload_present"}) {
    shortest.push_back(nlohmann::json::parse(minimal_manifest().to_text())[key]);
  }
  // Nine values, four nulls, two values, one null and four values make 20, so
  // primary_payload_present is the twentieth and last element.
  ASSERT_EQ(shortest.size(), 20u);
  auto read = parse_artifact_manifest(shortest.dump());
  ASSERT_TRUE(read) << read.error();
  // Positions 21 to 38 are not in the array. Just the two fields that the minimal record sets away
  // from their defaults need changing; the rest of that tail already matches.
  auto expected = minimal_manifest();
  expected.json_pointer_supported = false;  // defaults, as for an object without them
  expected.preferred_read_quality = ToolResultSourceQuality::unknown;
  EXPECT_EQ(*read, expected);

  struct Case {
    nlohmann::json array;
    const char* error_part;
  };
  // One element fewer cuts off a required field, so no default can fill the gap.
  nlohmann::json one_short = shortest;
  one_short.erase(one_short.size() - 1);
  // An element beyond the 38 fields is refused, unlike an unknown key in an object, which is
  // ignored.
  nlohmann::json one_long = all;
  one_long.push_back(0);
  // Position 21 is raw_shape, the first field with a default. The array may end before it, but a
  // null in its place is a type error, as in the object form.
  nlohmann::json null_shape = shortest;
  null_shape.push_back(nullptr);
  // An enum may be written as a one-key object in an array too; the result is checked after the
  // loop because this one reads.
  nlohmann::json shape_object = shortest;
  shape_object.push_back({{"mixed", nullptr}});
  const Case cases[] = {
      {one_short, "invalid length 19, expected struct ToolResultArtifactManifest with"},
      {one_long, "invalid length 39, expected fewer elements in array"},
      {null_shape, "invalid type: null"},
      {nlohmann::json::array(), "invalid length 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_artifact_manifest(c.array.dump());
    ASSERT_FALSE(r) << c.array.dump();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_EQ(parse_artifact_manifest(shape_object.dump()).value().raw_shape, ToolResultRawShape::mixed);
  // Just white space may follow the closing bracket; a second bracket makes the text invalid.
  EXPECT_FALSE(parse_artifact_manifest(all.dump() + " ]"));
}

// A record does not remember unknown keys, nor whether an optional text was null or absent, so
// reading a manifest and writing it again loses both.
TEST(ArtifactManifest, RewriteDropsNullOptionalsAndUnknownKeys) {
  const auto read =
      ToolResultArtifactManifest::deserialize("{" + required_keys() + R"(,"display_ref":null,"extra":true})");
  ASSERT_TRUE(read) << read.error();
  const std::string text = read->to_text();
  EXPECT_EQ(text.find("display_ref"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The text ends at the brace, with no line break after it.
  EXPECT_TRUE(text.ends_with("}"));
}

TEST(ArtifactManifest, WriteNeedsAnExistingFolder) {
  testing::TempDir dir;
  const auto m = minimal_manifest();
  // The caller names the folder, and the file name manifest.json is added by the function. The
  // file must hold exactly what to_text() gives.
  ASSERT_TRUE(write_artifact_manifest(dir.path(), m));
  EXPECT_EQ(testing::slurp(dir.path() / "manifest.json"), m.to_text());
  // A missing folder makes the write fail; it is not created on the way, so it has to be made
  // beforehand.
  EXPECT_FALSE(write_artifact_manifest(dir.path() / "missing", m));
}

}  // namespace
}  // namespace halvet
