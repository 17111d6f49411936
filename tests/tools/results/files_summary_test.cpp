/*
 * Checks the summaries of file tool results: the state of a chunked write, the outcome of a
 * document read, and the helper that adds a text member without replacing one. Both summaries are
 * lenient about input, leaving out a field of the wrong kind instead of failing. The expected
 * objects are complete, so they also pin what is left out.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/files_summary.h"

namespace halvet::summary {
namespace {

Json files_json(const char* text) { return Json::parse(text); }

TEST(FilesSummary, WriteStateTable) {
  struct Case {
    const char* name;
    const char* arguments;  // nullptr: summarised without arguments
    const char* result;
    const char* expected;
  };
  // Counts may arrive as text: "3" and "+7" are read as 3 and 7, while -3, 3.5 and "x" are
  // dropped. Flags get no such leniency, so "true" as text is left out. A field with several
  // sources moves on when one is unusable: total_lines "many" gives way to document_line_count,
  // 120.
  const std::vector<Case> cases = {
      {"texts trimmed, blank dropped, action from arguments only", R"({"action": " append "})",
       R"({"action": "finish", "write_id": " w1 ", "target_ref": "  ", "target_display_name": "out.md"})",
       R"({"action": "append", "write_id": "w1", "target_display_name": "out.md"})"},
      {"no arguments, no action", nullptr, R"({"action": "finish", "committed": true})", R"({"committed": true})"},
      {"content kind walks past blanks", "{}", R"({"content_kind": " ", "type": 3, "file_type": "pdf"})",
       R"({"content_kind": "pdf"})"},
      {"unsigned counts", "{}",
       R"({"next_sequence": "3", "chunk_target_bytes": -3, "recommended_append_max_bytes": 3.5,
           "append_payload_max_bytes": 100, "bytes_appended": "+7", "chunks_appended": 2, "bytes_written": 0,
           "chunks_written": "x"})",
       R"({"next_sequence": 3, "append_payload_max_bytes": 100, "bytes_appended": 7, "chunks_appended": 2,
           "bytes_written": 0})"},
      {"flags are booleans only", "{}", R"({"transactional": true, "committed": "true", "atomic_finish": false})",
       R"({"transactional": true, "atomic_finish": false})"},
      {"line window", "{}",
       R"({"start_line": 1, "end_line": "40", "total_lines": "many", "document_line_count": 120, "has_more": true})",
       R"({"start_line": 1, "end_line": 40, "total_lines": 120, "has_more": true})"},
      {"total_lines wins over document_line_count", "{}", R"({"total_lines": 5, "document_line_count": 120})",
       R"({"total_lines": 5})"},
      {"non-object result", "{}", "[1]", "{}"},
  };
  for (const Case& c : cases) {
    // The null Json made for a row without arguments is only a placeholder; the call below passes
    // a null pointer instead, which is a different input from an empty object.
    const Json arguments = c.arguments == nullptr ? Json() : files_json(c.arguments);
    EXPECT_EQ(summarize_files_write_state(c.arguments == nullptr ? nullptr : &arguments, files_json(c.result)),
              files_json(c.expected))
        << c.name;
  }
}

TEST(FilesSummary, DocumentReadTable) {
  struct Case {
    const char* name;
    const char* result;
    const char* expected;
  };
  // path_handles_count is present even when zero, unlike the other members. Of the ten sections
  // the number and the blank do not count, which leaves 8, and the first six are listed. A path
  // handle counts as text or as an object with a non-blank handle, so that row gives 2 of 4.
  const std::vector<Case> cases = {
      {"no path handles still counts zero", "{}", R"({"path_handles_count": 0})"},
      {"file path falls back to saved_to", R"({"file_path": " ", "saved_to": " /s/doc.md ", "cached": true})",
       R"({"cached": true, "file_path": "/s/doc.md", "path_handles_count": 0})"},
      {"both paths blank", R"({"file_path": "", "saved_to": " "})", R"({"path_handles_count": 0})"},
      {"counts", R"({"line_count": "12", "char_count": -1})", R"({"line_count": 12, "path_handles_count": 0})"},
      {"sections: first six texts and the count of all",
       R"({"sections": [" s1 ", "s2", "s3", "s4", "s5", "s6", "s7", "s8", 9, " "]})",
       R"({"sections": ["s1", "s2", "s3", "s4", "s5", "s6"], "sections_count": 8, "path_handles_count": 0})"},
      {"sections of numbers only", R"({"sections": [1, 2]})", R"({"path_handles_count": 0})"},
      {"path handles", R"({"path_handles": ["@session/a", {"handle": "@session/b"}, {"handle": " "}, 5]})",
       R"({"path_handles_count": 2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_document_read(files_json(c.result)), files_json(c.expected)) << c.name;
  }
}

TEST(FilesSummary, InsertTextIfAbsentKeepsExistingKeys) {
  Json object = files_json(R"({"a": 1})");
  // The key a holds a number, yet it still blocks the insert: presence decides, not type.
  insert_text_if_absent(object, "a", "x");
  // An empty optional adds no member at all, not a null one.
  insert_text_if_absent(object, "b", std::nullopt);
  insert_text_if_absent(object, "c", "y");
  EXPECT_EQ(object, files_json(R"({"a": 1, "c": "y"})"));
}

}  // namespace
}  // namespace halvet::summary
