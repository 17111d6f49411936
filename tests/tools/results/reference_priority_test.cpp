/*
 * Checks the order in which references to results are preferred. Two classifiers supply small
 * numbers, lower being better: one for the kind of path, one for the prefix. Both orderings tested
 * here, the comparator compare_reference_priority and the tuple from result_path_sort_key, weigh
 * the kind first, then the prefix class, then the length. The classifiers are tested alone first,
 * so a failing order can be traced to the key that caused it.
 */
#include "tools/results/reference_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(ReferencePriority, PathKindRanks) {
  // Some patterns overlap, so the order of the checks matters: run/search_trace.json ranks 3 and
  // out/bundle_dir/x.json ranks 5, although both end in .json, which alone gives 4. Extensions
  // match in either case (.JSONL, .TSV), and blank text ranks last with 7.
  const std::pair<std::string, int> cases[] = {
      {"", 7},
      {"  ", 7},
      {"@tool:tr_1/results.ndjson", 0},
      {"out/rows.JSONL", 0},
      {"x/structured_rows", 0},
      {"@session/report.md", 1},
      {"@tool:c:file_path", 1},
      {"a/session_file_path/x.bin", 1},
      {"a.TSV", 1},
      {"run/search_trace.json", 3},
      {"search_trace_json", 3},
      {"@upload:voc_1", 5},
      {"out/bundle_dir/x.json", 5},
      {"out/folder/", 5},
      {"@tool:c:image_ref", 2},
      {"data.json", 4},
      {"photo.png", 2},
  };
  for (const auto& [text, rank] : cases) EXPECT_EQ(classify_result_path_kind(text), rank) << text;
}

TEST(ReferencePriority, PrefixClasses) {
  // The prefix must be complete, with its slash or colon: "@session" falls to 4. Case counts too,
  // so "@Session/a" is just a path with a slash, class 3, while leading blanks are ignored.
  const std::pair<std::string, int> cases[] = {
      {"@session/", 0},  {"  @session/a", 0}, {"@session", 4},     {"@upload:", 1},
      {"@persistent:", 1}, {"@persistent", 4}, {"@tool:", 2},       {"out/a.md", 3},
      {"a.md", 4},       {"", 4},             {"@Session/a", 3},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(classify_ref_prefix(text), cls) << text;
}

std::vector<std::string> sorted(std::vector<std::string> refs) {
  // The comparator returns a signed number, and testing it with < 0 gives the strict ordering the
  // sort needs; equal references keep their input order.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const std::string& a, const std::string& b) { return compare_reference_priority(a, b) < 0; });
  return refs;
}

TEST(ReferencePriority, OrderingKeys) {
  // Kind outweighs prefix: the @tool reference has class 2 but kind 0, so it leads the @session
  // one with class 0 and kind 1.
  EXPECT_EQ(sorted({"@upload:voc_1", "@session/report.md", "@tool:tr_1/results.ndjson"}),
            (std::vector<std::string>{"@tool:tr_1/results.ndjson", "@session/report.md", "@upload:voc_1"}));
  // These are .md paths of kind 1, so the prefix class alone decides, from 0 to 4.
  EXPECT_EQ(sorted({"a.md", "out/a.md", "@tool:a.md", "@upload:a.md", "@session/a.md"}),
            (std::vector<std::string>{"@session/a.md", "@upload:a.md", "@tool:a.md", "out/a.md", "a.md"}));
  // Same rank and class: shorter first, then bytes (upper case before lower case).
  EXPECT_EQ(sorted({"a/bb.md", "z/b.md"}), (std::vector<std::string>{"z/b.md", "a/bb.md"}));
  EXPECT_EQ(sorted({"a/b.md", "A/b.md"}), (std::vector<std::string>{"A/b.md", "a/b.md"}));
  // Leading blanks keep the class but count for length.
  EXPECT_TRUE(compare_reference_priority("@session/aa.md", "  @session/a.md") < 0);
  // The class is 0 with or without the blanks, so length decided above: 14 characters against 15.
  // Trimmed, the second would have 13 and come first.
  EXPECT_EQ(classify_ref_prefix("  @session/a.md"), 0);
  // Unsigned bytes: a non-ASCII byte sorts after ASCII.
  EXPECT_TRUE(compare_reference_priority("a/x.md", "a/\xC3.md") < 0);
  EXPECT_TRUE(compare_reference_priority("a/x.md", "a/x.md") == 0);
}

TEST(ReferencePriority, SortKeysOfTheResultPathOrder) {
  struct Case {
    std::string text;
    int kind;
    int prefix;
  };
  // "@SESSION/notes.md" shows the two rules side by side: its extension gives kind 1 whatever the
  // case, but its prefix does not match and gives class 3.
  const Case cases[] = {
      {"@session/output/report.md", 1, 0}, {"@session/output/rows.ndjson", 0, 0}, {"results_ndjson", 0, 4},
      {"session_file_path", 1, 4},         {"bundle_dir", 5, 4},                  {"@upload:voc_1", 5, 1},
      {"@session/output/", 5, 0},          {"@session/output", 5, 0},             {"@session/NOTES.MD", 1, 0},
      {"@SESSION/notes.md", 1, 3},         {"   ", 7, 4},                          {"run/search_trace.json", 3, 3},
      {"@tool:x/a.json", 4, 2},            {"@tool:x/a.png", 2, 2},
  };
  for (const auto& c : cases) {
    const auto key = result_path_sort_key(c.text);
    EXPECT_EQ(std::get<0>(key), c.kind) << c.text;
    EXPECT_EQ(std::get<1>(key), c.prefix) << c.text;
    // The length is that of the untrimmed text, so three blanks count as 3.
    EXPECT_EQ(std::get<2>(key), c.text.size()) << c.text;
  }
  // Trailing slashes are stripped before the last part is judged, but "/" and "" leave nothing and
  // are not directories. A plain name without an extension counts as one, while names holding
  // file_path or image_ref do not.
  const std::pair<std::string, bool> dir_like[] = {
      {"a/b//", true}, {"@upload:voc_1", true}, {"a/b.c", false}, {"a/", true},   {"/", false},
      {"", false},     {"x:my_file_path", false}, {"x:image_ref_1", false}, {"plain", true},
  };
  for (const auto& [text, like] : dir_like) EXPECT_EQ(is_directory_like_ref(text), like) << text;

  std::vector<std::string> refs = {" ", "@session/out/", "@tool:x/a.json", "@session/a.md ", "@session/a.md",
                                   "@upload:a.md", "@session/r.ndjson", "run/search_trace.json", "@tool:x/a.png"};
  // An unstable sort is enough because no two of these references share a key; "@session/a.md" and
  // "@session/a.md " differ in length, 13 against 14.
  std::sort(refs.begin(), refs.end(),
            [](const std::string& a, const std::string& b) { return result_path_sort_key(a) < result_path_sort_key(b); });
  EXPECT_EQ(refs, (std::vector<std::string>{"@session/r.ndjson", "@session/a.md", "@session/a.md ", "@upload:a.md",
                                            "@tool:x/a.png", "run/search_trace.json", "@tool:x/a.json",
                                            "@session/out/", " "}));
}

}  // namespace
}  // namespace halvet
