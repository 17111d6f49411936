/*
 * Pins the helpers that shrink a tool's JSON result to short summary values: counts read from
 * loose text, bounded copies of nested JSON, quoted command lines, warnings, error texts and count
 * lookups by key path. The tests share no state and can run in any order. Each one feeds literal
 * input to a helper and compares the whole output, so the expected values also fix the limits,
 * such as six array items, eight object fields and 260 characters of text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {
namespace {

// The count is in bytes, which equals characters only for an ASCII char, as in the calls below.
std::string repeat_char(char c, std::size_t n) { return std::string(n, c); }

// Text is trimmed, Unicode spaces included, and may have one leading plus before its digits. A
// minus is refused whatever follows, so "-0" gives nothing, and a JSON float is refused even when
// it is whole, as 7.0 is. The largest accepted value is 2^64 - 1; one more gives no value instead
// of wrapping round.
TEST(SummaryValues, UnsignedIntegerValueReadsNumbersAndDigitTexts) {
  struct Case {
    Json value;
    // An empty optional means unreadable, which must stay distinct from a real count of 0.
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {Json(42), 42},
      {Json(0), 0},
      {Json(-1), std::nullopt},
      {Json(7.0), std::nullopt},
      {Json(3.5), std::nullopt},
      {Json(" 42 "), 42},
      {Json("+42"), 42},
      {Json("007"), 7},
      {Json("-0"), std::nullopt},
      {Json("4 2"), std::nullopt},
      {Json("+"), std::nullopt},
      {Json("-"), std::nullopt},
      {Json("++4"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("\u3000 12\u00a0"), 12},
      {Json("18446744073709551615"), 18446744073709551615ULL},
      {Json("18446744073709551616"), std::nullopt},
      {Json::parse("18446744073709551615"), 18446744073709551615ULL},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    // The dump is evaluated only when a case fails, to name the input.
    EXPECT_EQ(is_unsigned_integer_value(c.value), c.expected) << c.value.dump();
  }
}

TEST(SummaryValues, TruncateJsonForSummaryBoundsArraysObjectsAndTexts) {
  // An array of 10 objects with 12 keys each, every key holding a nested array.
  Json rows = Json::array();
  for (int r = 0; r < 10; ++r) {
    Json row = Json::object();
    // Numbering from 10 keeps the keys at two digits, so text order and number order agree: k10 to
    // k21.
    for (int k = 0; k < 12; ++k) row["k" + std::to_string(10 + k)] = Json::array({1, 2, 3});
    rows.push_back(row);
  }
  // The depth of 2 is spent on the outer array and then on each row, so the arrays inside the rows
  // are reached with depth 0 and become type and count only.
  const Json out = truncate_json_for_summary(rows, 2);
  ASSERT_TRUE(out.is_array());
  // Six rows are kept and one marker element is added: 6 + 1 = 7.
  ASSERT_EQ(out.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    const Json& row = out[i];
    EXPECT_EQ(row.size(), 9u);
    // Of 12 keys eight stay, k10 to k17, so 4 are reported as cut and the row has 8 + 1 = 9
    // fields.
    EXPECT_EQ(row["_truncated_fields"], 4);
    EXPECT_EQ(row["k10"], (Json{{"type", "array"}, {"count", 3}}));
    EXPECT_FALSE(row.contains("k18"));
  }
  // The marker is the last element and holds the number left out, 10 - 6 = 4.
  EXPECT_EQ(out[6], (Json{{"_truncated_items", 4}}));

  // Seven elements: six kept and one left out; exactly six or eight entries: none left out.
  EXPECT_EQ(truncate_json_for_summary(Json::parse("[1, 2, 3, 4, 5, 6, 7]"), 1),
            Json::parse(R"([1, 2, 3, 4, 5, 6, {"_truncated_items": 1}])"));
  EXPECT_EQ(truncate_json_for_summary(Json::parse("[1, 2, 3, 4, 5, 6]"), 1), Json::parse("[1, 2, 3, 4, 5, 6]"));
  const Json eight = Json::parse(R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8})");
  EXPECT_EQ(truncate_json_for_summary(eight, 1), eight);
  Json nine = eight;
  nine["i"] = 9;
  // The added key "i" sorts last, so it is the ninth field and the one that is dropped.
  EXPECT_EQ(truncate_json_for_summary(nine, 1)["_truncated_fields"], 1);
  EXPECT_FALSE(truncate_json_for_summary(nine, 1).contains("i"));

  // At depth 0 even a small object is replaced by its type and count, while null and numbers pass
  // through unchanged.
  EXPECT_EQ(truncate_json_for_summary(Json::object({{"a", 1}}), 0), (Json{{"type", "object"}, {"count", 1}}));
  EXPECT_EQ(truncate_json_for_summary(Json(nullptr), 0), Json(nullptr));
  EXPECT_EQ(truncate_json_for_summary(Json(2.5), 3), Json(2.5));

  // The two accented letters take two bytes each in UTF-8, so this text has 262 bytes; a limit
  // counted in bytes would cut it.
  const std::string exact = repeat_char('x', 258) + "\u00e9\u00e9";  // 260 characters
  // Trimming comes before measuring: the padded text has 263 characters but still comes back
  // whole.
  EXPECT_EQ(truncate_json_for_summary(Json("  " + exact + " "), 0), Json(exact));
  const std::string longer = exact + "y";
  // The dots are added after the 260 kept characters and do not count towards the limit.
  EXPECT_EQ(truncate_json_for_summary(Json(longer), 0), Json(exact + "..."));
}

// A key already in the target wins even when its value is null, so "b" stays null and only the
// missing "c" is copied. A target that is not an object is left as it was.
TEST(SummaryValues, MergeKeepsTheTargetsValues) {
  Json target = {{"a", 2}, {"b", nullptr}};
  merge_json_object(target, Json{{"a", 1}, {"b", 5}, {"c", 3}});
  EXPECT_EQ(target, (Json{{"a", 2}, {"b", nullptr}, {"c", 3}}));

  Json not_object = Json::array();
  merge_json_object(not_object, Json{{"a", 1}});
  EXPECT_EQ(not_object, Json::array());
}

// The name is trimmed and compared without regard to case. It has to start with mcp_ and contain a
// double underscore; the parts around that separator may be empty, as "mcp___" shows.
TEST(SummaryValues, McpToolNames) {
  EXPECT_TRUE(is_mcp_tool_name("mcp_server__tool"));
  EXPECT_TRUE(is_mcp_tool_name("  MCP_Srv__Search "));
  EXPECT_TRUE(is_mcp_tool_name("mcp___"));
  EXPECT_FALSE(is_mcp_tool_name("mcp_server"));
  EXPECT_FALSE(is_mcp_tool_name("mcp"));
  EXPECT_FALSE(is_mcp_tool_name("xmcp_a__b"));
  EXPECT_FALSE(is_mcp_tool_name(""));
}

TEST(SummaryValues, PushUniqueStringTrimsAndSkips) {
  std::vector<std::string> list;
  // The words null and none are dropped in these spellings, as are blanks. Duplicates are compared
  // after trimming but with case, so "A" is added beside "a".
  for (const char* text : {" a ", "a", "NULL", " None ", "  ", "", "A", "b"}) push_unique_string(list, text);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A", "b"}));
  // The last argument caps the list's size: with three entries a cap of 3 adds nothing, and a cap
  // of 4 leaves room for one.
  push_unique_string(list, "c", 3);
  EXPECT_EQ(list.size(), 3u);
  push_unique_string(list, "c", 4);
  EXPECT_EQ(list.back(), "c");
}

TEST(SummaryValues, HandleAndTrimmedStringCollections) {
  const Json items = Json::parse(R"([" @session/a ", {"handle": "@session/b"}, {"handle": 3}, {"x": 1}, "  ", 7,
                                      {"handle": " "}, "@session/a"])");
  // Plain strings and objects with a text handle both count, in input order. Duplicates are kept
  // here, unlike in push_unique_string.
  EXPECT_EQ(collect_handle_strings(items), (std::vector<std::string>{"@session/a", "@session/b", "@session/a"}));
  EXPECT_EQ(collect_trimmed_strings(Json::parse(R"([" x ", "", 1, {"a": "b"}, "y"])")),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(collect_trimmed_strings(Json("x")).empty());
}

TEST(SummaryValues, QuoteCommandArg) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"   ", "\"\""},
      {" ls ", "ls"},
      {"a-b.c/d:e=f_g", "a-b.c/d:e=f_g"},
      {"two words", "\"two words\""},
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb", "\"a\\tb\""},
      {"a\rb\nc", "\"a\\rb\\nc\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"a\x01" "b\x7f", "\"a\\u{1}b\\u{7f}\""},
      {"e\u0301", "\"e\\u{301}\""},          // combining acute accent
      {"x\u200by", "\"x\\u{200b}y\""},        // zero width space (format)
      {"x\u00a0y", "\"x\\u{a0}y\""},          // no-break space
      {"x\u2028y", "\"x\\u{2028}y\""},        // line separator
      {"caf\u00e9 'q'", "\"caf\u00e9 'q'\""},  // printable non-ASCII and quote stay
      {"\u4e2d\u6587", "\"\u4e2d\u6587\""},
      {"bad\xff", "\"bad\uFFFD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_command_arg(c.text), c.expected) << c.text;
}

TEST(SummaryValues, FormatCommandLineAndCommandOfValue) {
  const std::vector<std::string> args = {"two words", "C:\\tmp\\x", ""};
  // An empty argument is printed as a pair of quotes, so it still shows as an argument.
  EXPECT_EQ(format_command_line("grep", args), "grep \"two words\" \"C:\\\\tmp\\\\x\" \"\"");

  const std::string long_arg = repeat_char('a', 300);
  const std::vector<std::string> long_args = {long_arg};
  const std::string line = format_command_line("echo", long_args);
  // The line is cut at 240 characters: "echo " takes 5, which leaves 235 of the argument before
  // the dots.
  EXPECT_EQ(line, "echo " + repeat_char('a', 235) + "...");

  // Arguments that are blank or not text are skipped, so 3 and "" leave no trace in the line.
  EXPECT_EQ(command_and_args_of(Json{{"command", " git "}, {"args", {" status ", 3, "", "-s"}}}), "git status -s");
  EXPECT_EQ(command_and_args_of(Json{{"command", "ls"}, {"args", "not an array"}}), "ls");
  EXPECT_EQ(command_and_args_of(Json{{"command", "  "}}), std::nullopt);
  EXPECT_EQ(command_and_args_of(Json{{"command", 5}}), std::nullopt);
  EXPECT_EQ(command_and_args_of(Json::array()), std::nullopt);
}

// The count covers all distinct warnings, while the list holds at most six of them, each cut to
// 140 characters.
TEST(SummaryValues, WarningTextsAreSortedDistinctAndCapped) {
  const WarningTexts some = collect_warning_texts(Json::parse(R"({"warnings": ["b", "a", " b ", "  ", 3]})"));
  EXPECT_EQ(some.count, 2u);
  EXPECT_EQ(some.warnings, (std::vector<std::string>{"a", "b"}));

  Json many = Json::array();
  // Adding from j down to a makes the test fail if the cap is applied before the sort.
  for (char c = 'j'; c >= 'a'; --c) many.push_back(std::string(1, c));
  many.push_back(repeat_char('z', 150));
  const WarningTexts capped = collect_warning_texts(Json{{"warnings", many}});
  // Ten letters and the long text make 11, though the long one sorts last and is not listed.
  EXPECT_EQ(capped.count, 11u);
  EXPECT_EQ(capped.warnings, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  EXPECT_EQ(collect_warning_texts(Json{{"warnings", "w"}}).count, 0u);
  EXPECT_EQ(collect_warning_texts(Json(nullptr)).count, 0u);
  const WarningTexts cut = collect_warning_texts(Json{{"warnings", {repeat_char('z', 150)}}});
  EXPECT_EQ(cut.warnings, (std::vector<std::string>{repeat_char('z', 140) + "..."}));
}

TEST(SummaryValues, ResultErrorText) {
  EXPECT_EQ(result_error_text(Json::object()), std::nullopt);
  EXPECT_EQ(result_error_text(Json{{"error", nullptr}}), std::nullopt);
  EXPECT_EQ(result_error_text(Json{{"error", "  "}}), std::nullopt);
  EXPECT_EQ(result_error_text(Json{{"error", " boom "}}), "boom");
  EXPECT_EQ(result_error_text(Json{{"error", {{"code", 5}}}}), "{\"code\":5}");
  // Any value other than null or blank text is an error, so even false is reported, as its JSON
  // text.
  EXPECT_EQ(result_error_text(Json{{"error", false}}), "false");
  EXPECT_EQ(result_error_text(Json{{"error", repeat_char('e', 241)}}), repeat_char('e', 240) + "...");
  // Invalid UTF-8 inside a non-text error is replaced, never thrown.
  EXPECT_EQ(result_error_text(Json{{"error", Json::array({std::string("\xff")})}}), "[\"\uFFFD\"]");
}

TEST(SummaryValues, MatchedLineCountAndPatentNumbers) {
  // The unreadable "matched" is passed over, and "matched_count" is tried before "count".
  EXPECT_EQ(matched_line_count(Json{{"matched", "x"}, {"matched_count", " 5 "}, {"count", 9}}), 5u);
  EXPECT_EQ(matched_line_count(Json{{"line_count", -1}, {"count", 9}}), 9u);
  EXPECT_EQ(matched_line_count(Json{{"count", 1.5}}), std::nullopt);

  const std::vector<Json> rows = {Json{{"patent_number", " US1 "}}, Json{{"patent_number", 5}}, Json("x"),
                                  Json{{"patent_number", "US1"}}, Json{{"patent_number", "US2"}}};
  // Rows without a text patent number are skipped and duplicates are not removed, so US1 twice
  // uses up the limit of 2 before US2 is reached.
  EXPECT_EQ(collect_patent_numbers(rows, 2), (std::vector<std::string>{"US1", "US1"}));
  EXPECT_EQ(collect_patent_numbers(rows, 0), std::vector<std::string>{});
}

TEST(SummaryValues, CountPathTables) {
  // Asserted, not expected, because the indexing below would run past the end of a shorter table.
  // Entries 0 to 8 are top-level keys, and entry 9 starts the same list again under "data".
  ASSERT_EQ(matched_total_paths().size(), 72u);
  EXPECT_EQ(matched_total_paths().front(), (KeyPath{"matched_total"}));
  EXPECT_EQ(matched_total_paths()[8], (KeyPath{"total"}));
  EXPECT_EQ(matched_total_paths()[9], (KeyPath{"data", "matched_total"}));
  EXPECT_EQ(matched_total_paths().back(), (KeyPath{"data", "pagination", "total"}));
  ASSERT_EQ(returned_count_paths().size(), 25u);
  EXPECT_EQ(returned_count_paths()[4], (KeyPath{"total_found"}));
  EXPECT_EQ(returned_count_paths()[9], (KeyPath{"data", "total_found"}));
  EXPECT_EQ(returned_count_paths()[10], (KeyPath{"page_meta", "returned_count"}));
  EXPECT_EQ(returned_count_paths()[18], (KeyPath{"pagination", "count"}));
  EXPECT_EQ(returned_count_paths()[19], (KeyPath{"data", "page_meta", "returned_count"}));
  EXPECT_EQ(returned_count_paths().back(), (KeyPath{"data", "pagination", "count"}));

  // The first path in table order that reads as unsigned wins; unreadable ones are passed.
  const Json payload = Json::parse(R"({"total": 9, "matched_total": "x", "data": {"matched_total": "+4"}})");
  // Top-level "total" is entry 8 and data.matched_total is entry 9, so 9 beats "+4"; the text "x"
  // at entry 0 cannot be read.
  EXPECT_EQ(first_count_at_paths(payload, matched_total_paths()), 9u);
  const Json nested = Json::parse(R"({"data": {"pagination": {"total": " 12 "}}, "meta": {"total": -1}})");
  // The -1 under "meta" is not unsigned, so the search goes on to the table's last path and reads
  // " 12 ".
  EXPECT_EQ(first_count_at_paths(nested, matched_total_paths()), 12u);
  EXPECT_EQ(first_count_at_paths(Json::array(), returned_count_paths()), std::nullopt);
}

}  // namespace
}  // namespace halvet::summary
