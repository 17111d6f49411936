#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"
#include "tools/catalogue/tool_catalogue.h"

namespace halvet::catalogue {

// Structured local commands in the session workspace, in the foreground or as managed
// background processes; carries the lineage properties.
ToolDefinition exec_tool() {
  Json p = Json::object();
  p["action"] = choice({"run", "list", "status", "write", "stop"},
                       "run=execute a structured command, list=enumerate managed background processes for the "
                       "current session, status=inspect a managed background process, write=send stdin text to a "
                       "managed process, stop=terminate a managed background process");
  p["command"] = described(
      "string", "Required for run. Executable name or path. Commands run without shell string interpolation.");
  p["args"] = string_array("Optional structured CLI args for run.");
  p["cwd_ref"] = described("string",
                           "Optional working-directory handle for run. Must resolve inside the current session "
                           "workspace. Defaults to @session.");
  p["output_refs"] = string_array(
      "Optional for run. Writable handle refs describing files or directories the command is expected to create or "
      "update. Returned as explicit path_handles/output_paths for follow-up files reads.");
  p["env"] = string_map(
      "Optional for run. Whitelisted environment-variable overrides to inject into the command process without "
      "clearing the inherited environment.");
  p["background"] = described("boolean",
                              "Only for run. When true, start a managed background process and return process_id for "
                              "later status/stop calls.");
  p["timeout_sec"] =
      described("integer", "Optional foreground timeout in seconds for run. Ignored for background runs.");
  p["process_id"] = described("string",
                              "Required for status/write/stop. Managed process identifier previously returned by "
                              "exec.run with background=true.");
  p["stdin_text"] = described("string", "Optional for write. Text to send to the managed process stdin.");
  p["append_newline"] =
      described("boolean", "Optional for write. When true, append a trailing newline after stdin_text.");
  p["close_stdin"] = described("boolean", "Optional for write. When true, close stdin after sending any payload.");

  return tool("exec",
              "Run structured local commands inside the current session workspace, with approval-gated execution "
              "and managed background-process tracking for follow-up status/stop actions. Treat user-named local "
              "CLIs as exec.run candidates; for unfamiliar CLIs, probe --help directly with structured args. Long "
              "stdout/stderr previews publish full stream artifacts without shell redirection.",
              add_lineage_schema_properties(closed_object(std::move(p), {"action"})));
}

}  // namespace halvet::catalogue
