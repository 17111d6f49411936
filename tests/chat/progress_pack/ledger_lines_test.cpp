// Ledger text, input compaction and the one-line ledger of each recorded tool step.
#include "chat/progress_pack/ledger_lines.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/ledger_text.h"

namespace halvet {
namespace {

using nlohmann::json;

// Follows recorded tool steps on their way to one line of text. The cleaner flattens and shortens
// free text, the compactor shrinks a tool's JSON input by key, length and depth, and the line
// builder picks a template by tool name and fills it from the step's input and result digest. The
// tables give exact expected text, so a change to a limit, a label or the order of fields shows up
// here. The failure suffix is tested through whole lines and also alone.
TEST(LedgerText, CleanLedgerText) {
  EXPECT_FALSE(clean_ledger_text(" \n\t "));
  EXPECT_EQ(clean_ledger_text(" a\nb "), "a b");
  // A carriage return stays as it is; the line feed in the line above became a blank.
  EXPECT_EQ(clean_ledger_text("a\rb"), "a\rb");
  // The dots come on top of the limit: 221 characters give 220 plus three, while exactly 220 pass
  // unchanged.
  EXPECT_EQ(clean_ledger_text(std::string(221, 'x')), std::string(220, 'x') + "...");
  EXPECT_EQ(clean_ledger_text(std::string(220, 'x')), std::string(220, 'x'));
}

TEST(LedgerText, CompactJsonValue) {
  const CompactLimits limits;
  struct Case {
    const char* name;
    json in;
    json out;
  };
  // These two strings sit on either side of the length limit for an ordinary key: 180 characters
  // stay in place, 181 are replaced by a count and an excerpt of 80.
  const std::string s180(180, 'a');
  const std::string s181(181, 'b');
  // The key decides first. Path-like keys keep their text up to 160 characters, long-text keys
  // such as content and stdout are split into count and excerpt even for one character, and other
  // keys are split only when too long. Text with a line feed under an ordinary key shows its
  // length alone, so "hello\nworld" leaves just 11. Arrays keep four elements and report the rest,
  // so six give 2 omitted. Objects nested too deep turn into JSON text, and an enclosing array
  // uses up one of the levels.
  const Case cases[] = {
      {"path cut", {{"path", std::string(200, 'p')}}, {{"path", std::string(160, 'p') + "..."}}},
      {"long-text key", {{"content", "abc"}}, {{"content_chars", 3}, {"content_excerpt", "abc"}}},
      {"two-line text shows only its length", {{"note", "hello\nworld"}}, {{"note_chars", 11}}},
      {"short text stays", {{"note", "hello"}}, {{"note", "hello"}}},
      {"array cut", {{"items", {1, 2, 3, 4, 5, 6}}}, {{"items", {1, 2, 3, 4}}, {"items_omitted", 2}}},
      {"four elements, nothing omitted", {{"items", {1, 2, 3, 4}}}, {{"items", {1, 2, 3, 4}}}},
      {"empty array", {{"items", json::array()}}, {{"items", json::array()}}},
      {"deep object becomes text", {{"a", {{"b", {{"c", {{"d", 1}}}}}}}}, {{"a", {{"b", {{"c", "{\"d\":1}"}}}}}}},
      {"path key as written", {{"Path ", "x\ny"}}, {{"Path ", "x\ny"}}},
      {"file beats _text", {{"file_text", "a\nb"}}, {{"file_text", "a\nb"}}},
      {"180 characters stay", {{"k", s180}}, {{"k", s180}}},
      {"181 characters", {{"k", s181}}, {{"k_chars", 181}, {"k_excerpt", std::string(80, 'b') + "..."}}},
      {"long-text key, one character", {{"stdout", "x"}}, {{"stdout_chars", 1}, {"stdout_excerpt", "x"}}},
      {"numbers and null pass", {{"n", 1.5}, {"b", true}, {"z", nullptr}, {"l", {1, nullptr}}},
       {{"n", 1.5}, {"b", true}, {"z", nullptr}, {"l", {1, nullptr}}}},
      {"top-level array of objects", json::array({{{"a", {{"b", {{"c", 1}}}}}}}),
       json::array({{{"a", {{"b", "{\"c\":1}"}}}}})},
      {"top-level string", std::string(170, 's'), std::string(160, 's') + "..."},
  };
  // Depth starts at 0 for the outermost value; a higher start would turn nested objects into text
  // sooner.
  for (const Case& c : cases) EXPECT_EQ(compact_json_value(c.in, 0, limits), c.out) << c.name;
}

struct LedgerCase {
  const char* name;
  const char* tool;
  const char* status;
  json input;
  // Read beside the input: counts, references and process state come from here, while the action
  // and its target mostly come from the input.
  json digest;
  // No value means that the tool gets no line at all, which differs from a line with little in it.
  std::optional<std::string> line;
};

TEST(LedgerLines, Templates) {
  // Several rows pin a choice between sources. The ls count is the digest's 5 although only three
  // names are usable. A null query gives way to the joined keywords "a b", not to the semantic
  // query. The exec preview is cut at the ideographic blank, leaving "ls". Runtime lists its first
  // three usable dependencies, so "x" is dropped. Zero is shown for remaining images but left out
  // for bytes written and image totals. A digest that looks like a document search wins over the
  // tool's own name, here exec.
  const LedgerCase cases[] = {
      {"ask has none", "ask", "completed", json::object(), json::object(), std::nullopt},
      {"read has none", " tool_result_read ", "completed", json::object(), json::object(), std::nullopt},
      {"files ls", "files", "completed", {{"action", "ls"}, {"path", "docs"}},
       {{"count", 5}, {"entries", {{{"name", " a.md "}}, {{"name", ""}}, {{"name", 3}}, {{"name", "b"}}, {{"name", "c"}}}}},
       "step=3 files ls \"docs\" count=5 entries=a.md,b,c"},
      {"files ls without entries", "files", "failed", {{"action", "LS"}}, json::object(),
       "step=3 files ls \"?\" count=0 status=failed"},
      {"files cp", "files", "completed", {{"action", "cp"}, {"path_ref", "a"}, {"dest", "b"}}, json::object(),
       "step=3 files cp \"a\" -> \"b\""},
      {"files cp without a destination", "files", "completed", {{"action", "cp"}, {"path", std::string(100, 'p')}},
       json::object(), "step=3 files cp \"" + std::string(96, 'p') + "...\""},
      {"files cat", "files", "partial", {{"action", "cat"}, {"path", "x.txt"}},
       {{"content_kind", "text"}, {"start_line", 1}, {"end_line", 40}, {"total_lines", 90}, {"has_more", true}},
       "step=3 files cat \"x.txt\" kind=text window=1-40 total=90 has_more=true status=failed"},
      {"files write", "files", "completed", {{"action", "write"}, {"path", "o.md"}}, {{"bytes_written", 12}},
       "step=3 files write \"o.md\" bytes=12"},
      {"files write of nothing", "files", "ok", {{"action", "append"}, {"path", "o.md"}}, {{"bytes_written", 0}},
       "step=3 files append \"o.md\""},
      {"files without an action", "files", "completed", json::object(), json::object(), "step=3 files ? \"?\""},
      {"exec", "Exec", "completed", {{"action", "start"}, {"command", "npm run build"}},
       {{"process_id", "p-1"}, {"status", "running"}, {"stdin_open", true}, {"exit_code", 0}},
       "step=3 exec start command=npm run build process=p-1 status=running stdin_open=true"},
      {"exec preview word", "exec", "failed", {{"action", "run"}}, {{"command_preview", "  ls\u3000-la"}, {"exit_code", 2}},
       "step=3 exec run command=ls exit=2 status=failed"},
      {"web fetch", "fetch", "completed", {{"url", "https://x.test/a"}}, {{"display_ref", "@session/f.md"}},
       "step=3 web_fetch url=\"https://x.test/a\" path_ref=@session/f.md"},
      {"python", "python", "completed", {{"action", "run"}, {"script_ref", "@session/s.py"}},
       {{"previewable_count", 0}, {"ready_count", 4}, {"exit_code", 1}}, "step=3 python run \"@session/s.py\" exit=1"},
      {"python outputs", "python", "completed", {{"action", "run"}}, {{"ready_count", 4}}, "step=3 python run outputs=4"},
      {"images", "images", "completed", {{"action", "analyze"}},
       {{"ready_count", 2}, {"previewable_count", 5}, {"remaining_count", 0}, {"continuation_state_id", "cs-1"}},
       "step=3 images analyze ready=2 total=5 remaining=0 continuation=cs-1"},
      {"images without a total", "images", "completed", {{"action", "analyze"}}, {{"ready_count", 2}, {"total", 0}},
       "step=3 images analyze"},
      {"skills", "skills", "failed", {{"action", "load"}, {"name", "pdf"}}, {{"success", true}},
       "step=3 skills load \"pdf\""},
      {"skills without a name", "skills", "failed", {{"action", "list"}}, json::object(),
       "step=3 skills list status=failed"},
      {"runtime", "runtime", "completed", {{"action", "install"}, {"dependencies", {" numpy ", "", 3, "pandas", std::string(30, 'z'), "x"}}},
       json::object(), "step=3 runtime install deps=numpy,pandas," + std::string(24, 'z') + "..."},
      {"generic MCP label", "mcp_srv__Lookup", "completed", {{"semantic_query", "cats"}}, {{"primary_payload_kind", "text"}},
       "step=3 Lookup query=\"cats\" payload=text"},
      {"generic failed with nothing to show", "tool:", "error", json::object(), json::object(),
       "step=3 tool: status=error status=failed"},
      {"generic with \"__\" and nothing after", "srv__", "", json::object(), json::object(),
       "step=3 srv__ status=unknown status=failed"},
      {"blank name", " ", "completed", json::object(), json::object(), "step=3 tool status=completed"},
      {"document search of any tool", "exec", "failed", {{"query", nullptr}, {"semantic_query", "s"}, {"keywords", {" a ", "b", 1}}},
       {{"returned_count", 2}, {"top_patent_numbers", json::array()}, {"recovery_entry_ref", "@session/r.json"}},
       "step=3 document_search query=\"a b\" matched_total=0 returned_count=2 path_ref=@session/r.json"},
  };
  // The step is fixed at 3 for all rows, which is why each expected line starts the same way.
  for (const LedgerCase& c : cases) {
    ToolContinuityRecord r;
    r.step = 3;
    r.tool_name = c.tool;
    r.status = c.status;
    r.input = c.input;
    r.result_digest = c.digest;
    EXPECT_EQ(tool_ledger_line(r), c.line) << c.name;
  }
}

TEST(LedgerLines, LongLinesAreCutAndLineFeedsBecomeBlanks) {
  ToolContinuityRecord r;
  r.step = 1;
  r.tool_name = "custom";
  r.status = "completed";
  // The line feed inside the query would break the one-line form, so it must come out as a blank.
  r.input = {{"query", "a\nb"}};
  EXPECT_EQ(tool_ledger_line(r), "step=1 custom query=\"a b\"");
  // Both long values together push the line past 220 characters, whatever shortening each value
  // gets by itself first.
  r.input = {{"query", std::string(300, 'q')}};
  r.result_digest = {{"display_ref", std::string(300, 'd')}};
  const std::string line = *tool_ledger_line(r);
  // The cut applies to the finished line: 220 characters and three dots make 223.
  EXPECT_EQ(line.size(), 223u);
  EXPECT_EQ(line.substr(220), "...");
}

TEST(LedgerLines, FailureSuffix) {
  struct Case {
    const char* status;
    json digest;
    const char* suffix;
  };
  // Status is compared trimmed and without regard to case, and only completed and ok count as
  // success in these rows. A boolean true under success overrides a failed status, but the string
  // "true" does not. A blank status counts as failed.
  const Case cases[] = {{" COMPLETED ", json::object(), ""}, {"Ok", json::object(), ""},
                        {"failed", {{"success", true}}, ""}, {"partial", {{"success", "true"}}, " status=failed"},
                        {"", json::object(), " status=failed"}};
  for (const Case& c : cases) {
    ToolContinuityRecord r;
    r.status = c.status;
    r.result_digest = c.digest;
    EXPECT_EQ(failure_suffix(r), c.suffix) << c.status;
  }
}

}  // namespace
}  // namespace halvet
