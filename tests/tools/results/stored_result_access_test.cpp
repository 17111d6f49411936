/*
 * Checks how stored tool results are read back: selecting a value by JSON pointer, taking a window
 * of an array, recognising a read plan, loading a payload directly or through the one-value cache,
 * and deriving the plan for an exact read. The first three work on JSON values in memory. The
 * others use the fixture's session folder, where each test stores its own artifacts before reading
 * them, so the order of storing and reading matters within a test but not between tests.
 */
#include "tools/results/stored_result_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/results/artifact_store.h"
#include "tools/results/stored_artifact_fixture.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(StoredResultAccess, JsonPointerTable) {
  // The keys strain the parser: "a/b" and "m~n" need the escapes ~1 and ~0, the empty key is
  // reached by "/", and "07" would be an invalid array index but is a plain object key.
  const json doc = json::parse(R"({"results": [{"a": 1}, {"a": 2}], "a/b": 3, "m~n": 4, "": 5, "07": 6,
                                   "nested": {"list": [[10, 11]]}})");
  struct Case {
    const char* pointer;
    std::optional<json> found;  // none: nothing selected
  };
  // The empty pointer selects the whole document. 18446744073709551615 still fits 64 bits but lies
  // past the two elements, while one more would overflow; both must select nothing. "~2" and a
  // trailing "~" are no valid escapes, and a pointer cannot step into the number at /results/0/a.
  const Case cases[] = {
      {"", doc},
      {"/results/1/a", json(2)},
      {"/results/0", json{{"a", 1}}},
      {"/a~1b", json(3)},
      {"/m~0n", json(4)},
      {"/", json(5)},
      {"/07", json(6)},  // an object key, not an index
      {"/nested/list/0/1", json(11)},
      {"results", std::nullopt},     // no leading slash
      {"/results/01", std::nullopt},  // leading zero
      {"/results/-", std::nullopt},
      {"/results/2", std::nullopt},
      {"/results/+1", std::nullopt},
      {"/results/18446744073709551616", std::nullopt},  // past 64 bits
      {"/results/18446744073709551615", std::nullopt},
      {"/m~2n", std::nullopt},
      {"/a~", std::nullopt},
      {"/missing", std::nullopt},
      {"/results/0/a/deeper", std::nullopt},
      {"/results/", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json* found = resolve_json_pointer(doc, c.pointer);
    if (c.found) {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(*found, *c.found) << c.pointer;
    } else {
      EXPECT_EQ(found, nullptr) << c.pointer;
    }
  }
}

TEST(StoredResultAccess, ArrayWindowTable) {
  // With offset 1 and this limit, offset plus limit wraps round to 0 in 64 bits; the window must
  // still run to the end and give 1 to 4.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const json five = {0, 1, 2, 3, 4};
  struct Case {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    json items;
  };
  // A missing limit means up to the end, but a limit of 0 gives no items. An offset equal to the
  // size, 5, or beyond it gives an empty array, not an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, five},
      {0, 2, {0, 1}},
      {3, std::nullopt, {3, 4}},
      {4, 10, {4}},
      {5, std::nullopt, json::array()},
      {6, 1, json::array()},
      {0, 0, json::array()},
      {kMax, kMax, json::array()},
      {1, kMax, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    const ArrayWindow w = array_window(five, c.offset, c.limit);
    EXPECT_EQ(w.items, c.items) << c.offset.value_or(0) << "+" << c.limit.value_or(0);
    EXPECT_EQ(w.total_items, 5u);
    EXPECT_EQ(w.returned_items, c.items.size());
  }
}

TEST(StoredResultAccess, ReadPreferredReadRequest) {
  const json plan = {{"artifact_ref", "tr_b"}, {"source", "wire_result"}, {"array_limit", 10}};
  EXPECT_EQ(read_preferred_read_request(json{{"exact_read_plan", plan}})->artifact_ref, "tr_b");
  EXPECT_EQ(read_preferred_read_request(json{{"preferred_read_request", plan}})->array_limit, 10u);
  // exact_read_plan wins even when it does not read: then there is no plan.
  EXPECT_FALSE(read_preferred_read_request(json{{"exact_read_plan", {{"artifact_ref", "x"}}}, {"preferred_read_request", plan}}));
  // A plan counts only as a member of an object under one of the two keys above; another key, an
  // enclosing array or a bare string gives none.
  EXPECT_FALSE(read_preferred_read_request(json{{"other", plan}}));
  EXPECT_FALSE(read_preferred_read_request(json::array({plan})));
  EXPECT_FALSE(read_preferred_read_request(json("tr_b")));
}

class StoredResultAccessFolder : public testing::StoredArtifactTest {};

TEST_F(StoredResultAccessFolder, ReadPrimaryPayloadOfStoredArtifacts) {
  const json result{{"structuredContent", {{"rows", {1, 2}}}}};
  const auto a = persist_tool_result_artifact(session, "req", 1, "call", "mcp_s__t", "mcp", result, false, {});
  ASSERT_TRUE(a) << a.error();
  // With true the payload is the value inside structuredContent; with false it is the whole raw
  // result as persisted.
  EXPECT_EQ(read_primary_payload(session, a->artifact_ref, true).value(), json({{"rows", {1, 2}}}));
  EXPECT_EQ(read_primary_payload(session, a->artifact_ref, false).value(), result);

  store_wire("tr_plain", json{{"x", 1}});
  EXPECT_EQ(read_primary_payload(session, "tr_plain", true).error(), "PRIMARY_PAYLOAD_NOT_AVAILABLE");
  store("tr_bad_json", manifest_for("tr_bad_json"), {{"wire_result.json", "{nope"}});
  EXPECT_FALSE(read_primary_payload(session, "tr_bad_json", false));
  EXPECT_EQ(read_primary_payload(session, "tr_missing", false).error(), "No such file or directory (os error 2)");
  // The path leads to a file that exists, stored above for tr_plain, so the refusal comes from
  // leaving the artifact folder and not from a missing file.
  store("tr_escape", manifest_for("tr_escape", {{"wire_result_path", "../tr_plain/wire_result.json"}}), {});
  EXPECT_EQ(read_primary_payload(session, "tr_escape", false).error(),
            "stored file path '../tr_plain/wire_result.json' is not a file inside the artifact folder");
}

TEST_F(StoredResultAccessFolder, StoredValueCacheKeepsOneValue) {
  store_wire("tr_a", json{{"a", 1}});
  store_wire("tr_b", json{{"b", 2}});
  const auto manifest_a = read_artifact_manifest(session, "tr_a").value();
  const auto manifest_b = read_artifact_manifest(session, "tr_b").value();
  StoredValueCache cache;
  EXPECT_EQ(*cache.load(session, "tr_a", manifest_a, false).value(), json({{"a", 1}}));
  // The kept value answers again even when the file changed meanwhile.
  store_wire("tr_a", json{{"a", "changed"}});
  EXPECT_EQ(*cache.load(session, "tr_a", manifest_a, false).value(), json({{"a", 1}}));
  // This load fails, but it must not push out the kept value, which is still taken below.
  EXPECT_FALSE(cache.load(session, "tr_a", manifest_a, true));  // no primary payload
  // The kept value is known by its reference and by which payload it is. A take that differs in
  // either returns nothing and leaves the value in place.
  EXPECT_FALSE(cache.take("tr_a", true));
  EXPECT_FALSE(cache.take("tr_b", false));
  EXPECT_EQ(cache.take("tr_a", false), std::optional<json>(json{{"a", 1}}));
  EXPECT_FALSE(cache.take("tr_a", false));  // handed over once
  // The slot is empty after the take; loading tr_b fills it and does not bring tr_a back.
  EXPECT_EQ(*cache.load(session, "tr_b", manifest_b, false).value(), json({{"b", 2}}));
  EXPECT_FALSE(cache.take("tr_a", false));
}

// Stands in for the envelope builders' default plan: the rows pointer of a structured value.
std::optional<ToolResultPreferredReadRequest> rows_plan(std::string_view ref, ToolResultRawSource source,
                                                        ToolResultSourceQuality quality, const Json& value) {
  // contains() is false for a value that is no object, so plain text gets no plan here, and its
  // character plan in the table must come from derive_exact_read_plan itself.
  if (quality != ToolResultSourceQuality::exact_structured || !value.contains("results")) return std::nullopt;
  return ToolResultPreferredReadRequest{
      .artifact_ref = std::string(ref), .source = source, .json_pointer = "/results", .array_limit = 10};
}

TEST_F(StoredResultAccessFolder, DeriveExactReadPlanTable) {
  // tr_other is not stored in this test, so a plan found inside a result must come back as written
  // without that artifact having to exist.
  const json stored_plan = {{"artifact_ref", "tr_other"}, {"source", "primary_payload"}, {"json_pointer", "/x"}};
  // This and the next result hold rows that rows_plan would accept, so their 16000-character plans
  // can only come from the manifest's settings.
  store_wire("tr_excerpt", json{{"results", {1}}}, {{"preferred_read_mode", "char_excerpt"}});
  store_wire("tr_no_pointer", json{{"results", {1}}}, {{"json_pointer_supported", false}});
  store_wire("tr_with_plan", json{{"exact_read_plan", stored_plan}});
  store_wire("tr_rows", json{{"results", {1, 2}}});
  store_wire("tr_text", json("plain text"));
  store_wire("tr_nothing", json{{"n", 1}});
  store_primary("tr_primary_rows", json{{"results", {1}}}, "structured");
  // A derived-summary primary payload: the raw result is inspected instead.
  json preview = manifest_for("tr_preview", {{"primary_payload_path", "primary_payload.json"},
                                             {"primary_payload_present", true},
                                             {"primary_payload_kind", "text_preview"},
                                             {"preferred_read_source", "primary_payload"},
                                             {"preferred_read_quality", "derived_summary"}});
  store("tr_preview", preview, {{"wire_result.json", "\"raw text\""}, {"primary_payload.json", R"({"results": [1]})"}});
  // A stored earlier read of tr_rows without a plan member, a chain onto it, and a cycle.
  store_wire("tr_read_b", json{{"artifact_ref", " tr_rows "}}, {{"tool_name", "tool_result_read"}});
  // From tr_read_a the search goes to tr_read_b and on to tr_rows, whose reference is trimmed on
  // the way.
  store_wire("tr_read_a", json{{"artifact_ref", "tr_read_b"}}, {{"tool_name", "tool_result_read"}});
  // Following these references without a check would never end; the outcome must be no plan, also
  // for tr_self, which names itself.
  store_wire("tr_cycle_a", json{{"artifact_ref", "tr_cycle_b"}}, {{"tool_name", "tool_result_read"}});
  store_wire("tr_cycle_b", json{{"artifact_ref", "tr_cycle_a"}}, {{"tool_name", "tool_result_read"}});
  store_wire("tr_self", json{{"artifact_ref", "tr_self"}}, {{"tool_name", "tool_result_read"}});

  auto text = [](const std::optional<ToolResultPreferredReadRequest>& plan) -> std::string {
    return plan ? plan->to_json_text().value() : "none";
  };
  struct Case {
    const char* ref;
    std::string plan;
  };
  // The plan names the artifact where the search ended, so tr_read_a gives a plan for tr_rows.
  // Blank, missing and ".." references give no plan rather than an error.
  const Case cases[] = {
      {"tr_excerpt", R"({"artifact_ref":"tr_excerpt","source":"wire_result","char_limit":16000})"},
      {"tr_no_pointer", R"({"artifact_ref":"tr_no_pointer","source":"wire_result","char_limit":16000})"},
      {"tr_with_plan", R"({"artifact_ref":"tr_other","source":"primary_payload","json_pointer":"/x"})"},
      {"tr_rows", R"({"artifact_ref":"tr_rows","source":"wire_result","json_pointer":"/results","array_limit":10})"},
      {"  tr_rows\t", R"({"artifact_ref":"tr_rows","source":"wire_result","json_pointer":"/results","array_limit":10})"},
      {"tr_text", R"({"artifact_ref":"tr_text","source":"wire_result","char_limit":16000})"},
      {"tr_nothing", "none"},
      {"tr_primary_rows",
       R"({"artifact_ref":"tr_primary_rows","source":"primary_payload","json_pointer":"/results","array_limit":10})"},
      {"tr_preview", R"({"artifact_ref":"tr_preview","source":"wire_result","char_limit":16000})"},
      {"tr_read_a", R"({"artifact_ref":"tr_rows","source":"wire_result","json_pointer":"/results","array_limit":10})"},
      {"tr_cycle_a", "none"},
      {"tr_self", "none"},
      {"tr_missing", "none"},
      {" ", "none"},
      {"..", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(derive_exact_read_plan(session, c.ref, rows_plan)), c.plan) << c.ref;
  }
  // Without a default plan builder, structured values have no plan; the other rules stay.
  EXPECT_EQ(text(derive_exact_read_plan(session, "tr_rows", {})), "none");
  EXPECT_EQ(text(derive_exact_read_plan(session, "tr_with_plan", {})),
            R"({"artifact_ref":"tr_other","source":"primary_payload","json_pointer":"/x"})");
}

}  // namespace
}  // namespace halvet
