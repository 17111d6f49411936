#pragma once
// The model's `report` tool: `collect` (report_collect.h) asks the user for the sessions and
// the mode; `render_fast` fills the report template with one card per session and
// `render_html` stores the page the model wrote. Both renders write
// reports/report_<type>_<local %Y%m%d_%H%M%S>.html in the current request's session folder.
//
// The session folder comes from the running request (approval_hooks().running_request_session)
// and the session table the call carries; the page is written atomically, so a link planted
// at the file's name is replaced rather than written through and a failed write leaves no
// half page.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "tools/report/report_spec.h"
#include "tools/tool_call.h"
#include "tools/tool_session.h"

namespace halvet {

// What one report call works with.
struct ReportToolContext {
  const shell::App* app = nullptr;  // handed to the ask wait
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  std::string request_id;
  const LlmToolCall* tool_call = nullptr;
  std::optional<std::string> language;
  // The program's resource folder, where report-template.html is looked for first; none when
  // the shell cannot tell it (the source tree's resources/ is tried then).
  std::optional<std::filesystem::path> resource_dir;
  AwaitUserAnswer ask;  // empty: collect answers "TOOL_NOT_AVAILABLE: ask is not available yet"
};

// The dispatcher's report route: the context from the call's row (the resource folder from
// the application, the installed ask wait), then run_report_tool.
Result<Json> run_report_route(const ToolHandlerCall& call, std::stop_token stop);

Result<Json> run_report_tool(const ReportToolContext& context, std::stop_token stop = {});

// "report_" + type + "_" + local now as "%Y%m%d_%H%M%S" + ".html".
std::string report_file_name(std::string_view report_type);
// Whether a report type can stand in a file name, into which it is pasted: no "/", "\\"
// or NUL, and not "..".
bool is_report_type_name(std::string_view report_type);
// The localised reply naming @session/reports/<file name>.
std::string report_done_reply(const std::optional<std::string>& language, std::string_view file_name);

// One card of a fast report: the title escaped, the time in local "%Y-%m-%d %H:%M", the
// summary HTML as given; seven lines, no line feed after the last.
struct SessionCard {
  std::string title;
  std::string summary_html;
  SystemTime created_at;
};
SessionCard prepare_session_card(const ReportSessionEntry& entry);
std::string build_session_card(const SessionCard& card);

// Writes the page into the request's session folder's reports folder and returns its
// absolute path. Errors: "Cannot resolve session_id for current request", "Session state
// not found: <id>", "report: path traversal detected", the system's text.
Result<std::filesystem::path> write_report_file(ChatManager* chat_manager, SessionTable* sessions,
                                                std::string_view request_id, std::string_view file_name,
                                                std::string_view page);

}  // namespace halvet
