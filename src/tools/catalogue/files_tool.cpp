#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"
#include "tools/catalogue/tool_catalogue.h"

namespace halvet::catalogue {

// File system operations over path handles, with the transactional write protocol for
// large outputs; carries the lineage properties.
ToolDefinition files_tool() {
  Json p = Json::object();
  p["action"] = choice({"cat", "head", "tail", "write", "append", "begin_write", "finish_write", "abort_write",
                        "touch", "ls", "mkdir", "tree", "rm", "cp", "mv", "find", "grep", "stat", "exists"},
                       "File operation to perform");
  p["path_ref"] = described("string",
                            "Required path handle reference for direct file operations and begin_write (for example "
                            "@session/output/report.md or @upload:voc_1)");
  p["dest_ref"] =
      described("string", "Required destination handle for cp/mv (for example @session/archive/report.md)");
  p["content"] = described(
      "string",
      "Content for write/direct append, or one transactional append payload. For transactional appends, prefer "
      "chunk_target_bytes from begin_write and keep generated chunks below recommended_append_max_bytes; "
      "append_payload_max_bytes is a hard runtime cap, not the target size.");
  p["write_id"] = described("string",
                            "Transactional write id from the previous begin_write result_summary. Required for append "
                            "payloads, finish_write, and abort_write. Do not use artifact_ref or tool call ids here.");
  p["sequence"] = described(
      "number", "Transactional append sequence number. Start at 1 and increment by 1 for each append payload.");
  p["expected_sha256"] = described("string",
                                   "Optional full-file SHA-256 expected by finish_write. If it does not match, the "
                                   "final file is not committed and the write can be retried.");
  p["content_type"] = described("string", "Optional MIME type for begin_write, for example text/html.");
  p["source_ref"] = described("string",
                              "Optional handle to the source file when write/append creates or rewrites a derivative "
                              "file. Use this for edited Python scripts so Halvet can preserve provenance and approval "
                              "boundaries.");
  p["pattern"] = described("string",
                           "Glob pattern for find, regex for grep. grep defaults to returning context windows (10 "
                           "lines before + 10 lines after each match).");
  p["lines"] = described(
      "number", "Window size: head/tail default 320 cap 2,000; Excel/grep default cap 500. Follow next_read_request.");
  p["offset"] = described("number", "Continuation offset for head lines, Excel rows, or grep matches.");
  p["end_offset"] = described(
      "number", "Optional exclusive stop offset for bounded head continuations returned by next_read_request.");
  p["recursive"] = described("boolean", "Recursive for rm/cp/find/grep");
  p["max_depth"] = described("number", "Max depth for tree/find");
  p["context_before"] =
      described("number", "Optional grep override for lines returned before each match (default 10).");
  p["context_after"] = described("number", "Optional grep override for lines returned after each match (default 10).");
  p["max_matches"] = described("number", "grep match cap; default 500, sets truncated=true when capped.");

  Json schema = closed_object(std::move(p), {"action"});
  Json rules = Json::array();
  rules.push_back(when_one_of("action",
                              {"cat", "head", "tail", "write", "touch", "ls", "mkdir", "tree", "rm", "find", "grep",
                               "stat", "exists", "begin_write"},
                              requiring({"path_ref"})));
  rules.push_back(when_const("action", "write", requiring({"content"})));
  rules.push_back(when_one_of("action", {"cp", "mv"}, requiring({"path_ref", "dest_ref"})));
  Json append_forms = Json::array();
  append_forms.push_back(requiring({"path_ref", "content"}));
  append_forms.push_back(requiring({"write_id", "sequence", "content"}));
  Json append_then = Json::object();
  append_then["anyOf"] = std::move(append_forms);
  rules.push_back(when_const("action", "append", std::move(append_then)));
  rules.push_back(when_one_of("action", {"finish_write", "abort_write"}, requiring({"write_id"})));
  schema["allOf"] = std::move(rules);

  return tool("files",
              "Native file system operations. Fast, cross-platform. Local PDF/Office document reads use Halvet's "
              "normalized text view instead of raw binary bytes. For large generated HTML or long text artifacts, use "
              "begin_write, repeated append payloads near chunk_target_bytes and below recommended_append_max_bytes "
              "with the returned write_id/sequence, then finish_write instead of one large write content payload. The "
              "runtime may internally split append payloads, but each append must stay within "
              "append_payload_max_bytes. Internal runtime index paths (source_index) are not readable via this tool.",
              add_lineage_schema_properties(std::move(schema)));
}

}  // namespace halvet::catalogue
