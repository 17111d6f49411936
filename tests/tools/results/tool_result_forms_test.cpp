/*
 * Pins which of three forms build_tool_result_envelope gives a tool call: full envelope, protocol
 * receipt or runtime state, and what stands in when the chosen record cannot be written as JSON.
 * Inline tables cover the choice and the two fallbacks; the golden suite then compares whole
 * objects with fixture files, rebuilding the call, the raw result and an optional stored artifact
 * from each. The tests share no state, since each builds its own session runtime.
 */
#include "tools/results/tool_result_forms.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

Json fm_json(const char* text) { return Json::parse(text); }

// Maps a built object to a short label for the table. The tier is tested before the mode because a
// receipt also carries mode tool_result_v2, so the other order would label receipts as envelopes.
// An object that fits no form gives "?", which matches no row.
std::string form_of(const Json& object) {
  if (object.value("mode", "") == "tool_runtime_state_v1") return "state";
  if (object.value("payload_tier", "") == "protocol_receipt") return "receipt";
  return object.value("mode", "") == "tool_result_v2" ? "envelope" : "?";
}

TEST(ToolResultForms, SelectionTable) {
  const LiveSessionRuntime session;
  // Columns are tool, arguments, raw result and expected form. Neighbouring rows show what
  // decides: EXEC and RUN_SCRIPT match in upper case too, selection_error turns a skills script
  // result from envelope to state, and files gives a receipt for write but an envelope for cat.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"mcp_tools__exec", "{}", "{}", "envelope"},
      {"EXEC", "{}", "{}", "envelope"},
      {"python", "{}", "{}", "envelope"},
      {"skills", "{}", R"({"tool_action": "RUN_SCRIPT"})", "envelope"},
      {"skills", "{}", R"({"tool_action": "run_script", "selection_error": true})", "state"},
      {"report", "{}", R"({"a": 1})", "receipt"},
      {"report", R"({"action": "collect"})", R"({"spec": {"sessions": []}})", "envelope"},
      {"report", R"({"action": "render_fast"})", R"({"status": "done"})", "receipt"},
      {"files", R"({"action": "write"})", "{}", "receipt"},
      {"files", R"({"action": "cat"})", "{}", "envelope"},
      {"user", "{}", "{}", "state"},
      {"ask", "{}", "{}", "envelope"},
  };
  for (const auto& [tool, args, result, form] : cases) {
    const Json out = build_tool_result_envelope(session, "r", 1, LlmToolCall{"c", tool, fm_json(args)}, fm_json(result),
                                                std::nullopt);
    EXPECT_EQ(form_of(out), form) << tool << " " << result;
  }
}

TEST(ToolResultForms, FallbackEnvelopeMatchesItsTable) {
  const LiveSessionRuntime session;
  // An ask call always gets the envelope; its call id is not UTF-8, so the record cannot be
  // written and the fallback stands in (compared as replaced text: the value holds the bytes).
  const LlmToolCall bad{"c/\xff", "ask", fm_json(R"({"question": "?"})")};
  // Written compactly this is [1,2], five characters, which is the raw_size_chars expected below.
  const Json result = fm_json(R"([1, 2])");
  const Json out = build_tool_result_envelope(session, "", 3, bad, result, std::nullopt);
  // The fallback keeps an empty request_id, whereas a written envelope drops it, as the last check
  // of this test shows.
  Json expected = fm_json(R"({
    "mode": "tool_result_v2", "schema_version": 6, "request_id": "", "tool_name": "ask",
    "status": "error", "coverage": "summary", "raw_source": "wire_result",
    "raw_source_quality": "exact_structured", "raw_shape": "structured_json", "primary_payload_kind": "none",
    "raw_available": true, "raw_truncated": true, "raw_size_chars": 5, "json_pointer_supported": true,
    "preferred_read_source": "wire_result", "preferred_read_quality": "exact_structured",
    "preferred_read_mode": "json_pointer", "derived_confidence": "low", "unknown_fields_possible": true,
    "available_capabilities": [], "artifacts": [], "error": "tool_result_envelope_serialize_failed"})");
  // The id holds a byte that JSON text may not contain, so it is assigned as a value; inside the
  // literal it would make the parse throw.
  expected["tool_call_id"] = bad.id;
  expected["artifact_ref"] = make_tool_result_artifact_ref("", 3, bad.id);
  EXPECT_EQ(to_json_text(out), to_json_text(expected));
  // The 22 members of the literal plus the two assigned after it.
  EXPECT_EQ(out.size(), 24u);
  // An unwritable raw result counts 0 characters.
  EXPECT_EQ(fallback_envelope_object("r", 1, bad, Json("\xff")).at("raw_size_chars"), 0);
  // An empty request id leaves request_id out of a written envelope.
  EXPECT_FALSE(build_tool_result_envelope(session, "", 3, LlmToolCall{"c", "ask", Json()}, Json(), std::nullopt)
                   .contains("request_id"));
}

TEST(ToolResultForms, ReceiptFallbackOnUnwritableRecord) {
  const LiveSessionRuntime session;
  // Here the bad byte sits in the tool name and the call takes the receipt path, so the error
  // names the receipt and not the envelope.
  const LlmToolCall bad{"c", "report\xff", Json()};
  const Json out = build_tool_result_envelope(session, "r", 1, bad, fm_json(R"({"a": 1})"), std::nullopt);
  EXPECT_EQ(out.at("error"), "tool_result_receipt_serialize_failed");
  EXPECT_EQ(out.at("payload_tier"), "protocol_receipt");
  // The envelope fallback lists an empty artifacts array; the receipt fallback has no such member.
  EXPECT_FALSE(out.contains("artifacts"));
}

// Golden value forms of small fixtures: each file holds the call, the raw result, the
// stored artifact when there is one, and the expected object.
class ToolResultFormsGolden : public ::testing::TestWithParam<std::string> {};

// Rebuilds just the parts of a stored artifact that a fixture spells out; other fields keep their
// defaults. Members read with at() and no check before it are required and throw when missing,
// which fails the test, while the flag, the two path lists, the primary payload and display_ref
// may be left out.
StoredToolResultArtifact stored_from_fixture(const Json& s) {
  StoredToolResultArtifact out;
  out.artifact_ref = s.at("artifact_ref").get<std::string>();
  out.wire_result = s.at("wire_result");
  if (s.contains("primary_payload")) out.primary_payload = s.at("primary_payload");
  const Json& m = s.at("manifest");
  // The flag is read apart from the payload itself, so a fixture can set one without the other.
  out.manifest.primary_payload_present = m.value("primary_payload_present", false);
  out.manifest.preferred_read_source = enum_from_json<ToolResultRawSource>(m.at("preferred_read_source")).value();
  out.manifest.primary_payload_kind = enum_from_json<McpPrimaryPayloadKind>(m.at("primary_payload_kind")).value();
  out.manifest.preferred_read_quality = enum_from_json<ToolResultSourceQuality>(m.at("preferred_read_quality")).value();
  out.manifest.path_handles = m.value("path_handles", std::vector<std::string>{});
  out.manifest.output_paths = m.value("output_paths", std::vector<std::string>{});
  if (m.contains("display_ref")) out.manifest.display_ref = m.at("display_ref").get<std::string>();
  return out;
}

TEST_P(ToolResultFormsGolden, ValueForm) {
  const fs::path file =
      fs::path(HALVET_SOURCE_DIR) / "tests" / "tools" / "results" / "fixtures" / "envelopes" / (GetParam() + ".json");
  const Json fixture = Json::parse(testing::slurp(file));
  LiveSessionRuntime session;
  // A fixed folder keeps a result that mentions it the same on every machine.
  session.folder = "/srv/halvet/sessions/s1";
  // Absent arguments become a null value, not an empty object.
  const LlmToolCall call{fixture.at("tool_call_id"), fixture.at("tool_name"), fixture.value("arguments", Json())};
  std::optional<StoredToolResultArtifact> stored;
  if (fixture.contains("stored")) stored = stored_from_fixture(fixture.at("stored"));
  // Fixtures may leave out request_id and step, which then default to an empty id and step 1.
  const Json got = build_tool_result_envelope(session, fixture.value("request_id", ""), fixture.value("step", 1), call,
                                              fixture.at("result"), stored);
  EXPECT_EQ(got, fixture.at("expected")) << to_json_pretty(got);
}

// Each name is the stem of a JSON file under fixtures/envelopes; a new fixture runs once its name
// is added here.
INSTANTIATE_TEST_SUITE_P(Fixtures, ToolResultFormsGolden,
                         ::testing::Values("mcp_patent_search", "mcp_web_search_empty", "files_cat", "mcp_text_result",
                                           "exec_run", "skills_script_run", "unknown_receipt", "office_state",
                                           "user_state", "skills_state"));

}  // namespace
}  // namespace halvet
