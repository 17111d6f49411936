/*
 * Checks how content bound for the model is cut down to a character budget.
 * fit_tool_result_to_budget is the common entry: it recognises envelopes, protocol receipts,
 * model-delta objects and ask answers by their shape, and cuts other content as plain text. The
 * helpers build small valid records, and each test adds the parts whose removal it wants to watch.
 * Many budgets are measured from the expected result itself, so that result just fits, and a
 * budget one character smaller forces the next step. Fitting works in fixed steps, so some results
 * stay above the budget; the tests pin those cases too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/llm/messages.h"
#include "infra/llm/receipt_fit.h"
#include "infra/llm/tool_result_fit.h"
#include "infra/text.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {
namespace {

using nlohmann::json;

// Budgets count Unicode scalars, not bytes: "abcdé" is 5 here although it takes 6 bytes in UTF-8.
// Taking size() instead would give budgets that are too large for non-ASCII text.
std::uint64_t chars(const std::string& s) { return scalar_count(s); }

// Starts without payload, excerpt, derived data or prompt view, so a test sees just the parts it
// adds itself. The members set here still cost characters in the serialized text, which is why
// excerpt budgets leave room for them.
ToolResultEnvelopeV2 envelope() {
  ToolResultEnvelopeV2 e;
  e.artifact_ref = "tr_req_1_call_1";
  e.tool_name = "web";
  e.tool_call_id = "call_1";
  e.status = "ok";
  e.coverage = "full";
  e.derived_confidence = "high";
  e.raw_available = true;
  return e;
}

// Status and coverage are set because the receipt tests repeat them inside the summary's header,
// where level 0 removes them as duplicates.
ToolResultProtocolReceiptV2 receipt() {
  ToolResultProtocolReceiptV2 r;
  r.artifact_ref = "tr_req_1_call_1";
  r.tool_name = "patent";
  r.tool_call_id = "call_1";
  r.status = "ok";
  r.coverage = "summary";
  r.derived_confidence = "medium";
  return r;
}

// Unwraps the serialized result directly, so a record passed here must be one that serializes.
json value_of(const ToolResultEnvelopeV2& e) { return e.serialize().value(); }
json value_of(const ToolResultProtocolReceiptV2& r) { return r.serialize().value(); }

// ---- Plain contents -----------------------------------------------------------------------

TEST(FitToolResult, PlainContents) {
  // Five scalars against a budget of five: the limit is inclusive and the string comes back
  // unchanged.
  EXPECT_EQ(fit_tool_result_to_budget(json("abcdé"), 5), json("abcdé"));
  // The marker is not counted in the budget: six scalars are cut to five and "..." is added, so
  // the result is 8 characters long. The cut falls after the two-byte "é", not inside it.
  EXPECT_EQ(fit_tool_result_to_budget(json("abcdéf"), 5), json("abcdé..."));
  // Values that are not strings are cut in their text form, and the result is a JSON string, no
  // longer a number or an array.
  EXPECT_EQ(fit_tool_result_to_budget(json(1234567), 3), json("123..."));
  // The compact text is "[1,2,3]", 7 characters; the first 4 are "[1,2".
  EXPECT_EQ(fit_tool_result_to_budget(json({1, 2, 3}), 4), json("[1,2..."));
  // Announces a record but lacks required members: cut as text.
  json broken = {{"mode", "tool_result_v2"}, {"tool_name", "x"}};
  // substr counts bytes, which is fine here because the text is pure ASCII, so bytes and
  // characters agree.
  EXPECT_EQ(fit_tool_result_to_budget(broken, 10), json(json_value_text(broken).substr(0, 10) + "..."));
  // Exactly at the budget, an envelope is untouched whatever it holds.
  ToolResultEnvelopeV2 e = envelope();
  // Derived data is the first thing an envelope loses, so its survival shows that no step ran at
  // all.
  e.derived = json{{"k", std::string(300, 'd')}};
  const json content = value_of(e);
  EXPECT_EQ(fit_tool_result_to_budget(content, chars(json_value_text(content))), content);
}

// ---- Envelopes without prompt view --------------------------------------------------------

TEST(FitToolResult, EnvelopeDropsDerivedFirst) {
  ToolResultEnvelopeV2 e = envelope();
  e.raw_payload = json{{"rows", {1, 2, 3}}};
  e.derived = json{{"big", std::string(500, 'x')}};
  ToolResultEnvelopeV2 without = e;
  without.derived.reset();
  // The budget is the exact length of the envelope without its derived data. Dropping that one
  // member is enough, so the raw payload has to survive whole; a payload turned into an excerpt
  // would break the equality.
  const json fitted = fit_tool_result_to_budget(value_of(e), chars(without.to_json_text().value()));
  EXPECT_EQ(fitted, value_of(without));
}

// Covers the step after derived data is gone: the raw payload is replaced by a leading excerpt,
// and flags record what was lost.
TEST(FitToolResult, EnvelopeRawPayloadBecomesExcerpt) {
  const std::string payload(5000, 'p');
  struct Case {
    std::uint64_t budget;
    std::size_t excerpt_chars;
  };
  // X = budget - 320 in [80, 2400]; a still-too-long envelope cuts to budget - 280 in [40, 1200].
  for (const Case& c : {Case{300, 40}, Case{2000, 1200}, Case{3000, 2400}}) {
    // Budget 2000 first gives 2000 - 320 = 1680 characters; with the other members that is still
    // too long, so the second cut applies, and 2000 - 280 = 1720 is capped at 1200. Budget 3000
    // gives 2680, capped at 2400, which fits and needs no second cut. Budget 300 falls to the
    // lower bounds, 80 and then 40.
    ToolResultEnvelopeV2 e = envelope();
    e.raw_payload = json(payload);
    e.derived = json{{"d", 1}};
    auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), c.budget));
    ASSERT_TRUE(fitted) << fitted.error();
    EXPECT_FALSE(fitted->raw_payload) << c.budget;
    EXPECT_FALSE(fitted->derived) << c.budget;
    EXPECT_EQ(fitted->raw_excerpt, std::string(c.excerpt_chars, 'p')) << c.budget;
    EXPECT_TRUE(fitted->raw_truncated);
    // The recorded size is that of the original payload, not of the excerpt, so a reader can tell
    // how much is missing.
    EXPECT_EQ(fitted->raw_size_chars, 5000u);
  }
  // At 300 the excerpt is made with 80 characters before the cut to 40; a JSON payload is
  // measured by its compact text.
  ToolResultEnvelopeV2 e = envelope();
  // The compact text is 6 characters of {"k":" plus 100 letters plus 2 closing characters, 108 in
  // all. An excerpt of 40 therefore holds the 6 opening characters and 34 letters, and need not be
  // valid JSON.
  e.raw_payload = json{{"k", std::string(100, 'q')}};
  auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), 300)).value();
  EXPECT_EQ(fitted.raw_excerpt, std::string(R"({"k":")") + std::string(34, 'q'));
  EXPECT_EQ(fitted.raw_size_chars, 108u);
}

TEST(FitToolResult, EnvelopeSmallPayloadStaysWholeAsExcerpt) {
  ToolResultEnvelopeV2 e = envelope();
  // The compact text counts 11 characters: 7 before the two Japanese characters and 2 after them.
  // That is below both excerpt limits, so nothing is cut from it.
  e.raw_payload = json{{"ok", "日本"}};
  e.derived = json{{"big", std::string(3000, 'x')}};
  // Set to the wrong value on purpose: the fitting step must recompute the flag from the excerpt
  // it made, and a complete excerpt resets it to false.
  e.raw_truncated = true;
  // 400 leaves 80 characters for the excerpt and 120 after the cut; the envelope stays too long.
  auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), 400)).value();
  EXPECT_FALSE(fitted.raw_payload);
  EXPECT_EQ(fitted.raw_excerpt, R"({"ok":"日本"})");
  EXPECT_FALSE(fitted.raw_truncated);
  EXPECT_EQ(fitted.raw_size_chars, 11u);
}

// ---- Envelopes with prompt view -----------------------------------------------------------

ToolResultPromptViewV1 view_with(std::vector<json> rows) {
  // The starting completeness differs from the value that thinning writes, and two omitted fields
  // are already listed, so a test can see the first replaced and the second extended. Designated
  // initializers must follow the declaration order of the members.
  return ToolResultPromptViewV1{.kind = "patent_paper_search",
                                .basis = "returned_rows",
                                .completeness = "all_returned_rows_compact",
                                .omitted_fields = {"claims", "summary"},
                                .rows = std::move(rows)};
}

// A small prompt view takes priority over the budget: the raw parts and the derived data go, while
// the view stays whole even though the envelope remains far above 100 characters.
TEST(FitToolResult, SmallPromptViewIsKeptAndRawPartsGo) {
  ToolResultEnvelopeV2 e = envelope();
  // The long abstract is the member that thinning would remove, so finding the view unchanged
  // proves that it was not thinned.
  e.prompt_view = view_with({json{{"rank", 1}, {"title", "A"}, {"abstract", std::string(400, 'a')}}});
  e.raw_payload = json(std::string(2000, 'r'));
  e.raw_excerpt = "excerpt";
  e.derived = json{{"d", 1}};
  e.raw_size_chars = 2000;
  // The case rests on the view being at most 800 characters; a larger one would be open to
  // thinning, and the equality below would no longer be the right expectation.
  ASSERT_LE(prompt_view_chars(*e.prompt_view), 800u);
  auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), 100)).value();
  EXPECT_EQ(fitted.prompt_view, e.prompt_view);
  EXPECT_FALSE(fitted.raw_payload);
  EXPECT_FALSE(fitted.raw_excerpt);
  EXPECT_FALSE(fitted.derived);
  // The size outlives both the payload and the excerpt, so the envelope still tells how much raw
  // data there was.
  EXPECT_EQ(fitted.raw_size_chars, 2000u);
  EXPECT_GT(chars(fitted.to_json_text().value()), 100u);
}

// First thinning keeps identifying members and shortens them. Null members, the abstract and the
// score go, a 200-character title becomes 96 characters plus "...", and three ipc codes become
// two. A row that is not an object passes through unchanged.
TEST(FitToolResult, PromptViewFirstThinning) {
  std::vector<json> rows;
  rows.push_back(json{{"rank", 1}, {"title", nullptr}, {"abstract", std::string(900, 'a')}});
  rows.push_back(json{{"rank", 2},
                      {"title", std::string(200, 't')},
                      {"ipc", {"A01", "B02", "C03"}},
                      {"url", "https://x"},
                      {"score", 0.5}});
  rows.push_back(json("not an object"));
  ToolResultEnvelopeV2 e = envelope();
  e.prompt_view = view_with(rows);
  auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), 1000)).value();
  const auto& v = *fitted.prompt_view;
  ASSERT_TRUE(v.rows);
  EXPECT_EQ((*v.rows)[0], json({{"rank", 1}}));
  EXPECT_EQ((*v.rows)[1], json({{"rank", 2},
                                {"title", std::string(96, 't') + "..."},
                                {"ipc", {"A01", "B02"}},
                                {"url", "https://x"}}));
  EXPECT_EQ((*v.rows)[2], json("not an object"));
  EXPECT_EQ(v.completeness, "all_returned_row_identities");
  // The names already listed stay in front and the newly removed ones are appended, without
  // listing "summary" twice.
  EXPECT_EQ(v.omitted_fields,
            (std::vector<std::string>{"claims", "summary", "abstract", "snippet", "score", "text"}));
  EXPECT_FALSE(v.summary);
}

// Second thinning runs when the first leaves too much. Twenty titles of 99 characters each make
// about 2000 characters, well above the budget of 500, so titles go down to 48 characters plus
// "..." and the other members go.
TEST(FitToolResult, PromptViewSecondThinning) {
  std::vector<json> rows;
  for (int i = 0; i < 20; ++i) {
    rows.push_back(json{{"title", std::string(200, 't')}, {"source", "s"}, {"jurisdiction", "EP"}});
  }
  rows.push_back(json{{"patent_number", "EP1"}, {"title", "kept out"}, {"url", nullptr}});
  rows.push_back(json{{"title", 5}});
  ToolResultEnvelopeV2 e = envelope();
  e.prompt_view = view_with(rows);
  e.prompt_view->summary = json{{"was", "here"}};
  auto fitted = ToolResultEnvelopeV2::deserialize(fit_tool_result_to_budget(value_of(e), 500)).value();
  const auto& v = *fitted.prompt_view;
  ASSERT_TRUE(v.rows);
  // The number of rows is never reduced, even at the cost of the budget: twenty thinned rows of 63
  // characters already exceed 500.
  ASSERT_EQ(v.rows->size(), 22u);
  EXPECT_EQ((*v.rows)[0], json({{"title", std::string(48, 't') + "..."}}));
  // A row with a patent number is identified by it alone, so its title goes as well. The next row
  // has neither a number nor a usable string title and becomes an empty object, which keeps the
  // later positions and the count of 22 right.
  EXPECT_EQ((*v.rows)[20], json({{"patent_number", "EP1"}}));
  EXPECT_EQ((*v.rows)[21], json::object());
  // An existing summary is replaced, not merged: {"was":"here"} is gone.
  EXPECT_EQ(v.summary, json({{"rows_preserved", 22}, {"degraded_for_context_budget", true}}));
  EXPECT_EQ(v.completeness, "all_returned_row_identities");
}

// ---- Receipts -----------------------------------------------------------------------------

TEST(FitReceipt, ExactBudgetKeepsEverything) {
  // The summary holds both a digest and a repeated status, which level 0 would remove. Both must
  // stay, because a receipt that fits is not touched.
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"preview_digest", {{"rows", {1, 2}}}}, {"receipt_header", {{"status", "ok"}}}};
  r.available_capabilities = {"a", "b", "c"};
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(r)), r);
}

// Level 0 is the mildest step: it removes what the receipt already says elsewhere, plus the
// preview digest, and leaves capabilities and counts alone.
TEST(FitReceipt, LevelZeroRemovesRepeatedHeaderMembersAndDigest) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"receipt_header", {{"status", "ok"}, {"coverage", "summary"}, {"tool", "patent"}}},
                          {"preview_digest", {{"rows", {1, 2, 3}}}},
                          {"matched", 12}};
  r.available_capabilities = {"a", "b", "c"};
  r.returned_count = 3;
  ToolResultProtocolReceiptV2 expected = r;
  expected.result_summary = json{{"receipt_header", {{"tool", "patent"}}}, {"matched", 12}};
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(expected)), expected);
  // One character too many triggers the whole step. Both the repeated members and the digest go,
  // although removing either would have been enough.
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(r) - 1), expected);
}

// Tests the summary levels directly, without a budget. Each header member here except the plan
// repeats a kind of receipt member, and level 0 drops the plan too, so the header becomes empty
// and disappears.
TEST(FitReceipt, SummaryLevels) {
  const json header_only = {{"receipt_header",
                             {{"exact_read_plan", {{"x", 1}}},
                              {"status", "ok"},
                              {"coverage", "page"},
                              {"returned_count", 1},
                              {"total_count", 2}}},
                            {"followup_contract", {{"has_more", true}}},
                            {"preview_digest", "p"},
                            {"other", 1}};
  EXPECT_EQ(compact_receipt_summary(header_only, 0),
            json({{"followup_contract", {{"has_more", true}}}, {"other", 1}}));
  // Level 1 keeps the follow-up contract and the header, if one is left, and drops unrelated
  // members such as "other".
  EXPECT_EQ(compact_receipt_summary(header_only, 1), json({{"followup_contract", {{"has_more", true}}}}));
  // Level 2 replaces everything with a fixed header that sends the reader to the exact read plan;
  // the follow-up contract is gone as well.
  EXPECT_EQ(compact_receipt_summary(header_only, 2),
            json({{"receipt_header",
                   {{"contract_degraded", true},
                    {"exact_read_required", true},
                    {"follow_up", "Follow exact_read_plan for the complete contract; preview digest was removed to "
                                  "stay within budget."}}}}));
  // A header that is not an object is left as it is.
  EXPECT_EQ(compact_receipt_summary(json{{"receipt_header", "h"}, {"x", 1}}, 2), json({{"receipt_header", "h"}}));
  // Values without the known members are sampled at depth 1 at every level.
  json plain = {{"rows", {1, 2, 3, 4, 5, 6, 7, 8}}, {"note", "  n  "}};
  json sampled = {{"rows", {1, 2, 3}}, {"note", "n"}};
  // Without the known members the level makes no difference: eight rows are sampled to three and
  // strings are trimmed.
  for (int level : {0, 1, 2}) EXPECT_EQ(compact_receipt_summary(plain, level), sampled);
  EXPECT_EQ(compact_receipt_summary(json("  s "), 1), json("s"));
}

// A follow-up contract holds the summary at level 1 when the plan reads just part of the source.
// Capabilities and counts are given up instead, and the receipt stays above its budget of 50.
TEST(FitReceipt, FollowupContractKeepsSummaryAtLevelOne) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"followup_contract", {{"next", std::string(300, 'n')}}},
                          {"receipt_header", {{"tool", "patent"}}},
                          {"extra", 1}};
  r.available_capabilities = {"a", "b"};
  r.returned_count = 4;
  r.total_count = 9;
  // The json_pointer makes this a partial read. The plan in the next test has none, and that
  // difference is what opens level 2 there.
  r.exact_read_plan = ToolResultPreferredReadRequest{.artifact_ref = "tr", .json_pointer = "/results"};
  r.preferred_read_quality = ToolResultSourceQuality::exact_structured;
  const auto fitted = fit_receipt_to_budget(r, 50);
  EXPECT_EQ(fitted.result_summary, json({{"followup_contract", {{"next", std::string(300, 'n')}}},
                                         {"receipt_header", {{"tool", "patent"}}}}));
  EXPECT_TRUE(fitted.available_capabilities.empty());
  EXPECT_FALSE(fitted.returned_count);
  EXPECT_FALSE(fitted.total_count);
  EXPECT_EQ(fitted.exact_read_plan, r.exact_read_plan);
  EXPECT_GT(receipt_json_chars(fitted), 50u);
}

TEST(FitReceipt, WholeSourcePlanAllowsLevelTwo) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"followup_contract", {{"next", std::string(300, 'n')}}},
                          {"receipt_header", {{"status", "ok"}}}};
  r.exact_read_plan = ToolResultPreferredReadRequest{.artifact_ref = "tr"};
  r.preferred_read_quality = ToolResultSourceQuality::exact_structured;
  ToolResultProtocolReceiptV2 level2 = r;
  // The contract differs from the one in the receipt on purpose: level 2 writes fixed text, so the
  // contents of the contract do not matter to the expected value.
  level2.result_summary = compact_receipt_summary(json{{"followup_contract", {{"x", 1}}}}, 2);
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(level2)), level2);
  // Tighter still: the summary goes.
  EXPECT_FALSE(fit_receipt_to_budget(r, receipt_json_chars(level2) - 1).result_summary);
}

// With neither contract nor plan there is nothing to protect the summary and nothing for level 2
// to point to, so the step after level 1 is removal.
TEST(FitReceipt, NoContractNoPlanDropsSummaryWithoutLevelTwo) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"receipt_header", {{"tool", std::string(200, 'x')}}}, {"matched", 1}};
  r.available_capabilities = {"one"};
  // Too small for the header kept at level 1: without a plan the summary is removed.
  ToolResultProtocolReceiptV2 bare = r;
  bare.result_summary.reset();
  bare.available_capabilities.clear();
  // The 200-letter header alone needs more than the 150 spare characters, so level 1 cannot fit.
  // The capability "one" would fit into that room once the summary is gone, but a step already
  // taken is not undone.
  const auto fitted = fit_receipt_to_budget(r, receipt_json_chars(bare) + 150);
  EXPECT_EQ(fitted, bare);
}

TEST(FitReceipt, CapabilitiesCutToTwoThenEmptied) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.available_capabilities = {"alpha", "beta", "gamma", "delta"};
  ToolResultProtocolReceiptV2 two = r;
  two.available_capabilities = {"alpha", "beta"};
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(two)), two);
  ToolResultProtocolReceiptV2 none = r;
  none.available_capabilities.clear();
  // One character below the two-item size empties the list; there is no step that keeps a single
  // capability.
  EXPECT_EQ(fit_receipt_to_budget(r, receipt_json_chars(two) - 1), none);
}

TEST(FitToolResult, ReceiptContentGoesThroughReceiptFitting) {
  ToolResultProtocolReceiptV2 r = receipt();
  r.result_summary = json{{"preview_digest", std::string(400, 'p')}, {"receipt_header", {{"tool", "t"}}}};
  ToolResultProtocolReceiptV2 level0 = r;
  level0.result_summary = json{{"receipt_header", {{"tool", "t"}}}};
  // The general entry must recognise the receipt by its JSON form and give the same result as
  // fitting the record directly, not a string cut as text.
  const json fitted = fit_tool_result_to_budget(value_of(r), receipt_json_chars(level0));
  EXPECT_EQ(fitted, value_of(level0));
  // A fitted record is recognised again under a smaller budget.
  const json again = fit_tool_result_to_budget(fitted, 100);
  EXPECT_TRUE(is_protocol_receipt_record(again));
  EXPECT_FALSE(again.contains("result_summary"));
}

// ---- Model-delta objects and ask answers --------------------------------------------------

TEST(FitModelDelta, KeepListsInOrder) {
  // The oversized preview and the warnings go first, and "extra" is the member that separates that
  // copy from the first keep list. The null error tests that a listed member is kept by presence,
  // not by value.
  const json delta = {{"mode", "model_delta"},     {"status", "ok"},        {"tool_name", "search"},
                      {"tool_call_id", "call_9"},  {"matched_count", 40},   {"returned_count", 10},
                      {"ipc_top", {"A", "B"}},     {"receipt_ref", "tr_x"}, {"error", nullptr},
                      {"preview", std::string(300, 'p')}, {"warnings", {"w"}}, {"extra", std::string(50, 'e')}};
  json copy = delta;
  copy.erase("preview");
  copy.erase("warnings");
  // Keys must exist in delta: reading a missing key through operator[] on a const json is
  // undefined. Their order in the list has no effect, since json objects dump their keys sorted.
  auto keep = [&](std::initializer_list<const char*> keys) {
    json out = json::object();
    for (const char* k : keys) out[k] = delta[k];
    return out.dump();
  };
  const std::string list1 = keep({"mode", "status", "tool_name", "tool_call_id", "matched_count", "returned_count",
                                  "ipc_top", "error", "receipt_ref"});
  const std::string list2 =
      keep({"mode", "status", "tool_name", "tool_call_id", "matched_count", "returned_count", "error"});
  const std::string list3 = keep({"mode", "status", "tool_call_id", "matched_count", "returned_count"});
  const std::string list4 = keep({"mode", "status"});
  struct Case {
    std::uint64_t budget;
    std::string expected;
  };
  // Each budget is the exact length of its expected text, so it also proves that the longer
  // candidates before it were rejected. One character below the shortest list gives an empty
  // object.
  for (const Case& c : {Case{chars(copy.dump()), copy.dump()}, Case{chars(list1), list1}, Case{chars(list2), list2},
                        Case{chars(list3), list3}, Case{chars(list4), list4}, Case{chars(list4) - 1, "{}"}}) {
    const json fitted = fit_tool_result_to_budget(delta, c.budget);
    // The fitted object is returned as its dumped text inside a JSON string, so it no longer has
    // members to look up.
    ASSERT_TRUE(fitted.is_string()) << c.budget;
    EXPECT_EQ(fitted.get<std::string>(), c.expected) << c.budget;
  }
}

TEST(FitModelDelta, MinimalObjectWithoutStatus) {
  const json delta = {{"mode", "model_delta"}, {"note", std::string(100, 'x')}};
  // The minimal object takes 22 characters; a missing status is left out, not written as null.
  EXPECT_EQ(fit_tool_result_to_budget(delta, 30), json(R"({"mode":"model_delta"})"));
}

// For an ask answer the tool call id is worth more than the answer text: the answer is shortened
// down to nothing with both identifiers in place before a candidate without the id is tried.
TEST(FitAskAnswer, CandidatesBeforeIdentifiersAreDropped) {
  const json stored = {{"mode", "model_delta"},
                       {"status", "answered"},
                       {"tool_name", "ask"},
                       {"tool_call_id", "call_000000000001"},
                       {"ask_response", "abc"},
                       {"preview", std::string(200, 'p')}};
  auto view = [&](bool name, bool id, const std::string& answer, bool truncated) {
    return ask_view_object(stored, name, id, answer, truncated).dump();
  };
  EXPECT_EQ(view(true, true, "abc", false),
            R"({"ask_response":"abc","ask_response_truncated":false,"mode":"model_delta","status":"answered",)"
            R"("tool_call_id":"call_000000000001","tool_name":"ask"})");
  const std::string full = view(true, true, "abc", false);
  const std::string empty_both = view(true, true, "", true);
  const std::string name_only = view(true, false, "abc", false);
  const std::string last = view(false, false, "", true);
  // Precondition for the third case: losing the long id must save more than restoring "abc" costs,
  // or the name-only view would not fit into one character less than the empty one.
  ASSERT_LT(chars(name_only), chars(empty_both));
  struct Case {
    std::uint64_t budget;
    std::string expected;
  };
  // A budget of 10 fits no candidate, so the last one, without identifiers and with an empty
  // answer, is returned although it is longer.
  for (const Case& c : {Case{chars(full), full}, Case{chars(empty_both), empty_both},
                        Case{chars(empty_both) - 1, name_only}, Case{10, last}}) {
    EXPECT_EQ(fit_ask_answer_to_budget(stored, c.budget), c.expected) << c.budget;
    EXPECT_EQ(fit_tool_result_to_budget(stored, c.budget), json(c.expected)) << c.budget;
  }
}

TEST(FitAskAnswer, LongAnswerUsesTheLengthLadder) {
  const std::string answer(1000, 'z');
  const json stored = {{"mode", "model_delta"}, {"tool_name", "ask"}, {"ask_response", answer}};
  // The three dots come on top of the 220 characters, and the cut is reported by the truncated
  // flag.
  const std::string at220 = ask_view_object(stored, true, true, std::string(220, 'z') + "...", true).dump();
  // One character short of the 220 view gives the 160 view.
  const std::string at160 = ask_view_object(stored, true, true, std::string(160, 'z') + "...", true).dump();
  EXPECT_EQ(fit_ask_answer_to_budget(stored, chars(at220)), at220);
  EXPECT_EQ(fit_ask_answer_to_budget(stored, chars(at220) - 1), at160);
}

TEST(FitAskAnswer, FlagsAndNonStringAnswers) {
  json stored = {{"mode", "model_delta"},
                 {"tool_name", "ask"},
                 {"ask_response", "yes"},
                 {"ask_response_truncated", true},
                 {"preview", std::string(200, 'p')}};
  // The answer "yes" is short enough to stay whole, yet the stored flag was already true. It must
  // remain true, because the text was cut before it was stored.
  const auto fitted = fit_ask_answer_to_budget(stored, 200);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(json::parse(*fitted)["ask_response"], "yes");
  EXPECT_EQ(json::parse(*fitted)["ask_response_truncated"], true);

  json numeric = {{"mode", "model_delta"},
                  {"tool_name", "ask"},
                  {"ask_response", 42},
                  {"status", "ok"},
                  {"preview", std::string(200, 'p')}};
  // An answer that is not a string has no text to shorten, so the ask path gives no value and the
  // general model-delta path takes over. Dropping the preview leaves 72 characters, within the
  // budget of 100.
  EXPECT_FALSE(fit_ask_answer_to_budget(numeric, 100));
  EXPECT_EQ(fit_tool_result_to_budget(numeric, 100),
            json(R"({"ask_response":42,"mode":"model_delta","status":"ok","tool_name":"ask"})"));
  // A fitted model-delta text is a string: fitting it again cuts it as text.
  const json once = fit_tool_result_to_budget(numeric, 100);
  EXPECT_EQ(fit_tool_result_to_budget(once, 20), json(once.get<std::string>().substr(0, 20) + "..."));
}

}  // namespace
}  // namespace halvet
