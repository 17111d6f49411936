/*
 * Runs the report tool's three actions and writes the finished page. The route builds a context
 * from the dispatcher's call, and `run_report_tool` picks the action from the arguments. Collect
 * is handed to the ask code, while the two renders each produce a page, check the report type,
 * build a file name from it and pass both to `write_report_file`. That function finds the session
 * folder, confines the target to its reports folder and writes. The session table is shared, so it
 * is read under its mutex.
 */
#include "tools/report/report_tool.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/markdown.h"
#include "infra/source_tree.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "runtime/prefs.h"
#include "tools/approval/tool_mutation.h"
#include "tools/report/report_collect.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplateName = "report-template.html";

// The template from the resource folder when a file is there (its read error is final),
// else from the source tree's resources.
Result<std::string> load_report_template(const std::optional<fs::path>& resource_dir) {
  if (resource_dir) {
    const fs::path candidate = *resource_dir / kTemplateName;
    if (path_exists(candidate)) return read_file_text(candidate);
  }
  Result<std::string> dev = read_file_text(fs::path(std::string(kSourceResourceDir)) / kTemplateName);
  if (!dev) return fail("report: template not found (release resource_dir and dev path both failed): " + dev.error());
  return dev;
}

// True when `path` lies strictly below `folder` (both lexically normal).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // The comparison goes by path components, not by text prefix. Below "/s/reports",
  // "/s/reports/a.html" gives "a.html" and passes; "/s/reports2/a.html" gives "../reports2/a.html"
  // and fails on its first component.
  const fs::path relative = path.lexically_relative(folder);
  // An empty result means that no relative path exists, for example between different roots; "."
  // means the folder itself.
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

// The result names the file twice: `path` in the session-relative form and `output_paths` with the
// absolute path. The native path is passed through `sanitize_utf8` because a file name may hold
// bytes that are not UTF-8, which the JSON library refuses to serialise.
Json report_result(const fs::path& written, std::string_view file_name, const std::optional<std::string>& language) {
  return Json{{"status", "done"},
              {"path", concat("@session/reports/", file_name)},
              {"output_paths", Json::array({sanitize_utf8(written.native())})},
              {"reply", report_done_reply(language, file_name)}};
}

// Nothing is written until the spec is parsed, the template loaded and the type checked, so a
// failure in any of these leaves no file. Card text comes from the stored sessions by id; a
// transcript carried in the spec is not used.
Result<Json> render_fast(const ReportToolContext& context, const Json& arguments) {
  const Json* spec_value = json_member(arguments, "spec");
  if (!spec_value) return fail("render_fast: missing 'spec' field");
  Result<ReportSpec> spec = ReportSpec::from_json(*spec_value);
  if (!spec) return fail("render_fast: invalid spec: " + spec.error());

  std::string cards;
  for (std::size_t i = 0; i < spec->sessions.size(); ++i) {
    // A card ends without a line feed, so the separator goes before every card but the first:
    // three cards get two.
    if (i) cards += '\n';
    cards += build_session_card(prepare_session_card(spec->sessions[i]));
  }
  const std::string generated_at = format_local(now(), "%Y-%m-%d %H:%M");

  Result<std::string> page = load_report_template(context.resource_dir);
  if (!page) return fail(std::move(page.error()));
  // Four passes in order, each over the previous pass's text.
  std::string text = replace_all_text(std::move(*page), "{{REPORT_LABEL}}", escape_html(spec->report_label));
  text = replace_all_text(std::move(text), "{{GENERATED_AT}}", generated_at);
  text = replace_all_text(std::move(text), "{{SESSION_COUNT}}", std::to_string(spec->sessions.size()));
  // The cards go in last so that session text is not searched for the other placeholders: a title
  // containing "{{SESSION_COUNT}}" stays as the user sees it.
  text = replace_all_text(std::move(text), "{{CARDS_HTML}}", cards);

  if (!is_report_type_name(spec->report_type)) return fail("report: path traversal detected");
  const std::string file_name = report_file_name(spec->report_type);
  Result<fs::path> written = write_report_file(context.chat_manager, context.sessions, context.request_id, file_name, text);
  if (!written) return fail(std::move(written.error()));
  return report_result(*written, file_name, context.language);
}

Result<Json> render_html(const ReportToolContext& context, const Json& arguments) {
  const Json* html = json_member(arguments, "html");
  if (!html || !html->is_string()) return fail("render_html: missing 'html' field");
  const std::string& page = html->get_ref<const std::string&>();
  // Trimming serves only this test; the page is written exactly as the model sent it.
  if (trim(page).empty()) return fail("render_html: 'html' field is empty");
  const Json* type = json_member(arguments, "report_type");
  // A missing type, or one that is not a string, falls back to "report", which gives names such as
  // report_report_20250106_091500.html.
  const std::string report_type = type && type->is_string() ? type->get<std::string>() : "report";
  if (!is_report_type_name(report_type)) return fail("report: path traversal detected");
  const std::string file_name = report_file_name(report_type);
  Result<fs::path> written = write_report_file(context.chat_manager, context.sessions, context.request_id, file_name, page);
  if (!written) return fail(std::move(written.error()));
  return report_result(*written, file_name, context.language);
}

}  // namespace

bool is_report_type_name(std::string_view report_type) {
  // The length 3 is given because the set ends in a NUL; without it the view would stop before
  // that character and NUL would not be looked for.
  if (report_type.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Only the whole name ".." is refused; dots within a longer type, as in "a..b", are ordinary
  // characters.
  return report_type != "..";
}

std::string report_file_name(std::string_view report_type) {
  return concat("report_", report_type, "_", format_local(now(), "%Y%m%d_%H%M%S"), ".html");
}

std::string report_done_reply(const std::optional<std::string>& language, std::string_view file_name) {
  const std::optional<std::string> normalized = normalize_ui_language(language);
  // An empty optional equals neither text, so an unset language falls through to English.
  if (normalized == "zh") return concat("报告已生成 ✅\n\n**文件路径：** `@session/reports/", file_name, "`");
  if (normalized == "ja") return concat("レポートを生成しました ✅\n\n**ファイルパス:** `@session/reports/", file_name, "`");
  return concat("Report generated ✅\n\n**File path:** `@session/reports/", file_name, "`");
}

SessionCard prepare_session_card(const ReportSessionEntry& entry) {
  SessionCard card;
  Result<std::string> transcript = load_session_transcript(entry.id);
  // A transcript that fails to load gives an empty summary instead of an error, so one missing
  // session folder does not stop the whole report; its card still shows title and time.
  card.summary_html = render_markdown_html(transcript ? *transcript : std::string());
  card.created_at = local_datetime_from_ms(entry.created_at_ms);
  card.title = entry.title;
  return card;
}

// Only the title is escaped here. `summary_html` must already be finished HTML, since escaping it
// would show its tags as text.
std::string build_session_card(const SessionCard& card) {
  return concat("<section class=\"session-card\">\n", "  <div class=\"card-header\">\n",
                "    <h2 class=\"card-title\">", escape_html(card.title), "</h2>\n", "    <time class=\"card-time\">",
                format_local(card.created_at, "%Y-%m-%d %H:%M"), "</time>\n", "  </div>\n",
                "  <div class=\"summary\">", card.summary_html, "</div>\n", "</section>");
}

Result<fs::path> write_report_file(ChatManager* chat_manager, SessionTable* sessions, std::string_view request_id,
                                   std::string_view file_name, std::string_view page) {
  // 1-2. The request's session, then that session's folder, each copied out of its table.
  const ApprovalHooks hooks = approval_hooks();
  if (!hooks.running_request_session) return fail("Cannot resolve session_id for current request");
  Result<std::optional<std::string>> session_id = hooks.running_request_session(chat_manager, request_id);
  if (!session_id) return fail(std::move(session_id.error()));
  if (!*session_id) return fail("Cannot resolve session_id for current request");
  SessionTable* table = sessions;
  if (!table) return fail("TOOL_NOT_AVAILABLE: report is not available yet");
  fs::path folder;
  {
    // The lock covers just the lookup and the copy of the folder path. The iterator must not be
    // used after this block, and the file work below runs without holding up other users of the
    // table.
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(**session_id);
    if (it == table->sessions.end()) return fail("Session state not found: " + **session_id);
    folder = it->second.folder;
  }

  // 3-5. The canonical reports folder and a target inside it.
  const fs::path reports = folder / "reports";
  // The folder has to exist before the next step, because `fs::canonical` fails on a missing path.
  if (Status made = create_dir_all(reports); !made) return fail(std::move(made.error()));
  std::error_code ec;
  const fs::path canonical = fs::canonical(reports, ec);
  if (ec) return fail(os_error_text(ec));
  // Links in the base are resolved and ".." is folded away before the check. A name "../x.html"
  // then lands beside the reports folder and is refused, and an absolute name, which replaces the
  // base when joined, is refused too.
  const fs::path target = (canonical / fs::path(std::string(file_name))).lexically_normal();
  if (!lies_inside(target, canonical)) return fail("report: path traversal detected");
  // A report type holding a folder names a folder below reports: it must not lead out
  // through a link either.
  if (target.parent_path() != canonical) {
    // `weakly_canonical` resolves the part that exists and accepts a rest that does not, so a
    // subfolder not yet made is no error here. Names built by the renders hold no separator and
    // skip this branch.
    const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    if (!lies_inside(parent, canonical)) return fail("report: path traversal detected");
  }

  // 6. The page, replacing any file or link at that name as a whole.
  if (Status written = write_file_atomic(target, page); !written) return fail(std::move(written.error()));
  return target;
}

Result<Json> run_report_tool(const ReportToolContext& context, std::stop_token stop) {
  // The static empty object gives the reference below a target that outlives it when the context
  // has no tool call.
  static const Json kNoArguments = Json::object();
  const Json& arguments = context.tool_call ? context.tool_call->arguments : kNoArguments;
  const Json* action_value = json_member(arguments, "action");
  // A missing or non-string action means collect; a string that names no action is an error
  // further down.
  const std::string action =
      action_value && action_value->is_string() ? action_value->get<std::string>() : std::string("collect");
  if (action == "collect") {
    ReportAskContext ask{context.ask, context.app, context.chat_manager, context.request_id};
    // Collect alone gets the stop token, as it waits for the user; the renders run to their end
    // once started.
    return collect_report_sessions(ask, context.language, context.tool_call ? context.tool_call->id : std::string(),
                                   arguments, stop);
  }
  if (action == "render_fast") return render_fast(context, arguments);
  if (action == "render_html") return render_html(context, arguments);
  return fail("report: unknown action '" + action + "'");
}

Result<Json> run_report_route(const ToolHandlerCall& call, std::stop_token stop) {
  // The context borrows the call's pointers without owning them, so it must not outlive the call.
  ReportToolContext context;
  context.app = call.app;
  context.chat_manager = call.chat_manager;
  context.sessions = call.sessions;
  context.request_id = call.request_id.value_or("");
  context.tool_call = call.tool_call;
  context.language = call.language;
  if (call.app) {
    // A failed lookup is not reported: `resource_dir` stays empty and the template loader goes
    // straight to the source tree.
    if (Result<fs::path> dir = call.app->resource_dir()) context.resource_dir = std::move(*dir);
  }
  context.ask = user_answer_wait();
  return run_report_tool(context, stop);
}

}  // namespace halvet
