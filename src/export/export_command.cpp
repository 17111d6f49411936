/*
 * Turns an export request into files in the session folder and an answer that says what was
 * written, what must be asked or what failed. export_chat_document starts the log record and picks
 * one of two routes: with a format, the whole chat is written as a transcript, read back, parsed
 * and exported as one document; without one, assistant replies are selected and written as an HTML
 * and Markdown pair, once the scope has been confirmed. An ExportRunLog goes along both routes, so
 * each way out logs its outcome and duration before the answer is returned. The normalizing
 * functions reduce free text to the fixed words the routes compare against.
 */
#include "export/export_command.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "export/export_content.h"
#include "export/export_document.h"
#include "export/export_docx.h"
#include "export/export_html.h"
#include "export/export_markdown.h"
#include "export/export_report.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "platform/docx_to_pdf.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"
#include "runtime/session/chat_store.h"
#include "runtime/session/session_folders.h"
#include "telemetry/telemetry.h"

namespace halvet {

namespace {

// Case and surrounding spaces do not count in request words, so " Full_Session " compares equal to
// "full_session".
std::string export_word(std::string_view text) { return ascii_lower(trim(text)); }

// What one export run carries for its log events.
struct ExportRunLog {
  std::string session_id;
  std::string session_id_hash;
  MonoTime started;

  // Measured anew at each call, so events of one run show growing durations.
  std::uint64_t dur_ms() const { return elapsed_ms_since(started); }

  Json fields(std::string_view status) const {
    return Json{{"session_id_hash", session_id_hash}, {"status", status}, {"dur_ms", dur_ms()}};
  }

  // WARN export.failed with the log word and code, then the error answer.
  ExportReportResult failed(std::string_view status, std::string_view error_code, std::string reason,
                            std::optional<ExportDecision> decision = std::nullopt,
                            std::optional<std::string_view> scope = std::nullopt) const {
    Json f = fields(status);
    f["error_code"] = error_code;
    // Only the report route passes a scope, and by then the decision has come from the caller's
    // override, hence the fixed source. Failures of the document route leave both fields out.
    if (scope) {
      f["scope"] = *scope;
      f["decision_source"] = "override";
    }
    emit_log_event(kLogWarn, "export.failed", std::move(f));
    return export_error_result(std::move(decision), std::move(reason));
  }

  void done(std::string_view status, std::string_view scope, std::string_view decision_source) const {
    Json f = fields(status);
    f["scope"] = scope;
    f["decision_source"] = decision_source;
    emit_log_event(kLogInfo, "export.done", std::move(f));
  }

  // Sent in addition to done(), and only after a file was written. The event gets the session id
  // itself as an argument, whereas the log fields carry its hash.
  void completed(std::string_view format, std::string_view scope) const {
    track_event("export.completed", session_id, Json{{"format", format}, {"scope", scope}, {"dur_ms", dur_ms()}});
  }
};

// An absent value leaves the key out altogether instead of writing null.
void put_export_text(OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

ExportDecision normalize_export_decision(ExportDecision decision) {
  decision.action = normalize_export_action(decision.action);
  decision.scope = normalize_export_scope(decision.scope);
  // NaN has to go before the clamp: its comparisons are all false, so std::clamp would hand it
  // back unchanged. Infinities need no such step, as they clamp to 0 or 1.
  if (std::isnan(decision.confidence)) decision.confidence = 0.0;
  decision.confidence = std::clamp(decision.confidence, 0.0, 1.0);
  if (decision.filename_hint) {
    const std::string_view hint = trim(*decision.filename_hint);
    // A hint of nothing but spaces counts as no hint, so later code need not test for an empty
    // name.
    if (hint.empty()) decision.filename_hint.reset();
    else decision.filename_hint = std::string(hint);
  }
  return decision;
}

ExportReportResult exported_file_result(const ExportedFile& file) {
  ExportReportResult result;
  result.status = "exported";
  result.file_path = path_to_string_lossy(file.path);
  result.file_name = file.file_name;
  return result;
}

// The picture settings of one export: the services' limits with the folders mounted into
// the session, whose pictures may be used as well as the session's own.
ExportAssetOptions session_asset_options(const ExportAssetOptions& base, const LiveSessionRuntime& session) {
  // Works on a copy, so that one session's mounted folders do not add up in the services' shared
  // options.
  ExportAssetOptions options = base;
  for (const SessionFolderMount& mount : session.folder_mounts)
    options.mounted_roots.push_back(expand_home_path(mount.root_path));
  return options;
}

// The HTML page's pictures: each read or fetched as the DOCX export reads them, then made
// a data: address.
ExportHtmlImages html_export_images(const std::filesystem::path& folder, const ExportAssetOptions& options,
                                    std::stop_token stop) {
  // Captures by value because the returned function outlives this call and its arguments are
  // references. An address that gives no bytes gives no data address either.
  return [folder, options, stop](std::string_view url) -> std::optional<std::string> {
    const std::optional<std::string> bytes = resolve_export_asset(url, folder, options, stop);
    if (!bytes) return std::nullopt;
    return export_picture_data_url(*bytes);
  };
}

// Writes nothing until the request carries a decision: the first call usually comes back with a
// question, and the caller repeats it with decision_override set. From then on the steps are
// normalize, select the replies, write both files, log, answer.
ExportReportResult run_report_export(SessionTable& sessions, const ExportReportRequest& request,
                                     const ExportServices& services, std::stop_token stop, const ExportRunLog& log) {
  const LiveSessionRuntime session = ensure_session_folder(sessions, log.session_id);
  const std::filesystem::path folder = session.folder;
  const ExportAssetOptions asset_options = session_asset_options(services.assets, session);
  if (!request.decision_override) {
    log.done("needs_confirmation", "unclear", "scope_prompt");
    return build_scope_confirmation(std::nullopt, request.ui_language);
  }
  // A missing scope becomes "" and so "unclear". The confidence is 1.0 because the choice was
  // stated by the caller, not estimated.
  ExportDecision decision = normalize_export_decision(
      {normalize_export_action(request.decision_override->action),
       normalize_export_scope(request.decision_override->scope.value_or("")), 1.0, std::nullopt});
  {
    Json f = log.fields("classified");
    f["scope"] = decision.scope;
    f["decision_source"] = "override";
    emit_log_event(kLogInfo, "export.intent", std::move(f));
  }
  // An unknown action was normalized to "clarify", so it leads to the question as well.
  // "export_fast" and "export_regen" both go on and are treated alike from here.
  if (decision.action == "none" || decision.action == "clarify") {
    log.done("needs_confirmation", "unclear", "override");
    return build_scope_confirmation(std::move(decision), request.ui_language);
  }
  // Past this point the scope is "last_reply" or "full_session", and an unclear one has become
  // "last_reply". The comparison below, the log fields and the writer rely on that.
  decision.scope = effective_export_scope(decision.scope);
  Result<std::string> text = select_report_text(request.messages, decision.scope == "full_session");
  if (!text) return log.failed("assemble_failed", "assemble_failed", text.error(), decision, decision.scope);

  const auto optional_view = [](const std::optional<std::string>& value) {
    // The views point into `request` and `decision`, so neither may be changed or moved before the
    // writer returns.
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  Result<ExportedReportFiles> files = write_report_export(folder, optional_view(request.preferred_filename),
                                                          optional_view(decision.filename_hint), decision.scope, *text,
                                                          html_export_images(folder, asset_options, stop));
  if (!files)
    return log.failed("write_failed", truncate_with_marker(files.error(), 120),
                      "Failed to write export file: " + files.error(), decision, decision.scope);

  log.done("exported", decision.scope, "override");
  log.completed("html+markdown", decision.scope);
  // The HTML page is the main file: its path and name appear both in the general fields and in the
  // html ones, and the Markdown file is named beside them.
  ExportReportResult result = exported_file_result(files->html);
  // Moved only now, since the log calls above still read decision.scope.
  result.decision = std::move(decision);
  result.markdown_file_path = path_to_string_lossy(files->markdown.path);
  result.markdown_file_name = files->markdown.file_name;
  result.html_file_path = result.file_path;
  result.html_file_name = result.file_name;
  return result;
}

// The caller must have made sure that request.format is set, as it is dereferenced at once. The
// steps depend on each other: the transcript fixes the folder, the Markdown is built from the
// transcript, the parsed document supplies the title and blocks, and pictures go into those blocks
// before the DOCX or PDF writer runs.
ExportReportResult run_chat_document_export(SessionTable& sessions, const ExportReportRequest& request,
                                            const ExportServices& services, std::stop_token stop,
                                            const ExportRunLog& log) {
  const std::optional<std::string> format = normalize_export_format(*request.format);
  if (!format)
    return log.failed("unsupported_format", "unsupported_format", "Unsupported export format: " + *request.format);

  // A chat too large for the converter fails before any work (the transcript is not even
  // written), naming its size; the limit is checked again on the export's own Markdown below.
  if (*format == "pdf") {
    std::size_t chat_bytes = 0;
    // A plain sum of message bytes, without the headings or other text a transcript may add, so it
    // is an estimate made before the real size is known.
    for (const ExportMessageInput& message : request.messages) chat_bytes += message.content.size();
    if (Result<std::chrono::milliseconds> limit = pdf_conversion_limit(chat_bytes); !limit)
      return log.failed("too_large_for_pdf", "pdf_too_large", limit.error());
  }

  SyncChatHistoryRequest sync{log.session_id, request.session_title, {}};
  sync.messages.reserve(request.messages.size());
  // Every message is passed on, whatever its role; unlike the report route, nothing is filtered
  // here.
  for (const ExportMessageInput& message : request.messages) sync.messages.push_back({message.role, message.content});
  Result<std::string> transcript_path = write_chat_markdown(sessions, sync);
  if (!transcript_path)
    return log.failed("sync_failed", "sync_failed", "Failed to sync chat transcript: " + transcript_path.error());
  // The sync answers the transcript's own path; its folder is the session folder.
  const std::filesystem::path transcript_file(*transcript_path);
  const std::filesystem::path folder = transcript_file.parent_path();

  // The export is built from the file just written and not from the request, so it reflects what
  // the transcript really holds.
  Result<std::string> transcript = read_file_text(transcript_file);
  if (!transcript)
    return log.failed("read_failed", "chat_markdown_read_failed",
                      "Failed to read chat transcript: " + transcript.error());
  Result<std::string> markdown = build_export_markdown(*transcript);
  if (!markdown) return log.failed("report_empty", "report_empty", markdown.error());
  // Parsed for every format, because the title comes from here. A text that cannot be parsed
  // therefore fails even a Markdown export.
  Result<ExportDocument> document = parse_export_document(*markdown);
  if (!document) return log.failed("document_parse_failed", "document_parse_failed", document.error());

  const std::optional<std::string_view> preferred =
      request.preferred_filename ? std::optional<std::string_view>(*request.preferred_filename) : std::nullopt;
  // A view into `document`, which must stay in place until the file is written. Filling in
  // pictures below touches only its blocks.
  const std::string_view title = document->title;
  const ExportAssetOptions asset_options =
      session_asset_options(services.assets, ensure_session_folder(sessions, log.session_id));
  // The starting value is just a placeholder for the other formats; a PDF run replaces it with the
  // limit for its own size.
  std::chrono::milliseconds pdf_limit = kPdfConversionBaseLimit;
  if (*format == "pdf") {
    Result<std::chrono::milliseconds> limit = pdf_conversion_limit(markdown->size());
    if (!limit) return log.failed("too_large_for_pdf", "pdf_too_large", limit.error());
    pdf_limit = *limit;
  }
  // These two writers take the pictures from the blocks. The HTML writer asks for them through a
  // callback as it goes, and Markdown is written from its text, so neither needs this step.
  if (*format == "docx" || *format == "pdf") {
    if (Status assets = prepare_export_assets(document->blocks, folder, asset_options, stop); !assets)
      return log.failed("asset_resolve_failed", "asset_resolve_failed",
                        "Failed to prepare export assets: " + assets.error());
  }

  // Called on the spot, so that the four writers share one result and one failure branch.
  Result<ExportedFile> written = [&]() -> Result<ExportedFile> {
    if (*format == "markdown") return write_markdown_export(folder, preferred, title, *markdown);
    if (*format == "html")
      return write_html_export(folder, preferred, title, *markdown, html_export_images(folder, asset_options, stop));
    if (*format == "docx") return write_docx_export(folder, preferred, title, *document);
    // A converter given by the services goes first, and the platform's is used otherwise. The
    // wrapper is needed because the platform function takes the stop token before the limit.
    const PdfConversion convert = services.convert_to_pdf
                                      ? services.convert_to_pdf
                                      : PdfConversion([](std::string_view docx, std::chrono::milliseconds limit,
                                                         std::stop_token halt) {
                                          return platform::convert_docx_to_pdf(docx, halt, limit);
                                        });
    return write_pdf_export(folder, preferred, title, *document, convert, pdf_limit, stop);
  }();
  if (!written)
    return log.failed("write_failed", "document_write_failed", "Failed to write export document: " + written.error());

  // This route has no scope decision, so the scope is the fixed word "chat_document" and the
  // format stands in the decision source field.
  log.done("exported", "chat_document", *format);
  log.completed(*format, "chat_document");
  ExportReportResult result = exported_file_result(*written);
  // DOCX and PDF have no fields of their own; their path is found in the general ones alone.
  if (*format == "markdown") {
    result.markdown_file_path = result.file_path;
    result.markdown_file_name = result.file_name;
  } else if (*format == "html") {
    result.html_file_path = result.file_path;
    result.html_file_name = result.file_name;
  }
  return result;
}

// Views, not strings: they refer to literals, which last for the whole run.
struct ExportScopeTexts {
  std::string_view question;
  std::string_view last_reply;
  std::string_view full_session;
};

const ExportScopeTexts& export_scope_texts(std::optional<std::string_view> language) {
  static constexpr ExportScopeTexts kEnglish{"Choose what to export: the last assistant reply or the full session?",
                                       "Export last reply", "Export full session"};
  static constexpr ExportScopeTexts kChinese{"请选择导出范围：导出最后一条回复，还是导出整会话回复？", "导出最后一条回复",
                                       "导出整会话回复"};
  static constexpr ExportScopeTexts kJapanese{
      "エクスポート範囲を選択してください。最後の返信だけにしますか、それともセッション全体にしますか?",
      "最後の返信をエクスポート", "セッション全体をエクスポート"};
  // No language, or one other than these two, ends at English. Comparing an empty optional with a
  // word is simply false, so it needs no test of its own. The returned reference stays valid
  // because the tables are static.
  const std::optional<std::string> code = normalize_ui_language(language);
  if (code == "zh") return kChinese;
  if (code == "ja") return kJapanese;
  return kEnglish;
}

}  // namespace

Result<ExportMessageInput> ExportMessageInput::from_json(const Json& value) {
  ExportMessageInput m;
  JsonObjectReader in(value, "struct ChatMessageInput");
  in.required("role", m.role).required("content", m.content);
  return in.finish(std::move(m));
}

Result<ExportDecisionOverride> ExportDecisionOverride::from_json(const Json& value) {
  ExportDecisionOverride o;
  JsonObjectReader in(value, "struct ExportDecisionOverride");
  // The scope may be left out; an export action then falls back to the last reply.
  in.required("action", o.action).optional("scope", o.scope);
  return in.finish(std::move(o));
}

Result<ExportReportRequest> ExportReportRequest::from_json(const Json& value) {
  ExportReportRequest r;
  JsonObjectReader in(value, "struct ExportReportRequest");
  // Only the messages are required. Whether a format and a decision are present matters later:
  // they choose the route and decide whether a question is asked.
  in.optional("session_id", r.session_id)
      .optional("session_title", r.session_title)
      .required("messages", r.messages)
      .optional("user_instruction", r.user_instruction)
      .optional("decision_override", r.decision_override)
      .optional("preferred_filename", r.preferred_filename)
      .optional("format", r.format)
      .optional("ui_language", r.ui_language);
  return in.finish(std::move(r));
}

std::string serialize_export_report_result(const ExportReportResult& result) {
  OrderedJson out;
  out["status"] = result.status;
  if (result.decision) {
    OrderedJson decision;
    decision["action"] = result.decision->action;
    decision["scope"] = result.decision->scope;
    // JSON has no NaN or infinity, so such a value is written as null explicitly. Decisions built
    // in this code are clamped, but the result is a plain struct that other callers can fill.
    if (std::isfinite(result.decision->confidence)) decision["confidence"] = result.decision->confidence;
    else decision["confidence"] = nullptr;
    if (result.decision->filename_hint) decision["filename_hint"] = *result.decision->filename_hint;
    out["decision"] = std::move(decision);
  }
  put_export_text(out, "question", result.question);
  // A missing list leaves the key out, whereas an empty one is written as [].
  if (result.options) {
    OrderedJson options = OrderedJson::array();
    for (const ExportScopeOption& option : *result.options) {
      OrderedJson item;
      item["id"] = option.id;
      item["label"] = option.label;
      options.push_back(std::move(item));
    }
    out["options"] = std::move(options);
  }
  put_export_text(out, "file_path", result.file_path);
  put_export_text(out, "file_name", result.file_name);
  put_export_text(out, "markdown_file_path", result.markdown_file_path);
  put_export_text(out, "markdown_file_name", result.markdown_file_name);
  put_export_text(out, "html_file_path", result.html_file_path);
  put_export_text(out, "html_file_name", result.html_file_name);
  put_export_text(out, "reason", result.reason);
  return to_json_text(out);
}

std::string normalize_export_action(std::string_view action) {
  std::string word = export_word(action);
  // An unknown word becomes "clarify", which makes the report route ask instead of exporting on a
  // guess.
  if (word == "none" || word == "clarify" || word == "export_fast" || word == "export_regen") return word;
  return "clarify";
}

std::string normalize_export_scope(std::string_view scope) {
  std::string word = export_word(scope);
  if (word == "last_reply" || word == "full_session" || word == "unclear") return word;
  return "unclear";
}

// Used where an export goes ahead regardless and needs a definite scope; " FULL_SESSION " gives
// "full_session", while "all" is unclear and gives "last_reply".
std::string effective_export_scope(std::string_view scope) {
  std::string word = normalize_export_scope(scope);
  return word == "unclear" ? std::string("last_reply") : word;
}

// "md" is folded into "markdown", so callers compare one spelling only. Unlike actions and scopes,
// an unknown format has no fallback and gives none.
std::optional<std::string> normalize_export_format(std::string_view format) {
  const std::string word = export_word(format);
  if (word == "md" || word == "markdown") return std::string("markdown");
  if (word == "html" || word == "docx" || word == "pdf") return word;
  return std::nullopt;
}

ExportReportResult build_scope_confirmation(std::optional<ExportDecision> decision,
                                            std::optional<std::string_view> ui_language) {
  const ExportScopeTexts& texts = export_scope_texts(ui_language);
  ExportReportResult result;
  result.status = "needs_confirmation";
  result.decision = std::move(decision);
  result.question = std::string(texts.question);
  // The ids are words that normalize_export_scope accepts, so a chosen id can be sent back
  // unchanged as the override's scope.
  result.options = std::vector<ExportScopeOption>{{"last_reply", std::string(texts.last_reply)},
                                                  {"full_session", std::string(texts.full_session)}};
  result.reason = "scope_required";
  return result;
}

ExportReportResult export_error_result(std::optional<ExportDecision> decision, std::string message) {
  ExportReportResult result;
  result.status = "error";
  result.decision = std::move(decision);
  result.reason = std::move(message);
  return result;
}

// Blank replies do not count in either mode. With replies "A", "B" and a last one of spaces, the
// last reply is "B" and the whole session is "A", an empty line, "B". Other roles are passed over,
// and a chat without a usable reply is an error.
Result<std::string> select_report_text(const std::vector<ExportMessageInput>& messages, bool whole_session) {
  const auto is_reply = [](const ExportMessageInput& message) {
    return ascii_lower(message.role) == "assistant" && !trim(message.content).empty();
  };
  if (!whole_session) {
    const auto last = std::find_if(messages.rbegin(), messages.rend(), is_reply);
    if (last == messages.rend()) return fail(std::string("No assistant content found"));
    return std::string(trim(last->content));
  }
  std::string text;
  for (const ExportMessageInput& message : messages) {
    if (!is_reply(message)) continue;
    // The separator goes before each reply except the first, so the text neither starts nor ends
    // with blank lines.
    if (!text.empty()) text += "\n\n";
    text += trim(message.content);
  }
  if (text.empty()) return fail(std::string("No assistant content found"));
  return text;
}

ExportReportResult export_chat_document(SessionTable& sessions, const ExportReportRequest& request,
                                        const ExportServices& services, std::stop_token stop) {
  ExportRunLog log;
  // Taken first, so the durations cover the whole run, including the checks below.
  log.started = mono_now();
  // Requests without a session id share the session named "default", and with it its folder.
  log.session_id = request.session_id.value_or("default");
  log.session_id_hash = short_sha256_hex(log.session_id);
  emit_log_event(kLogInfo, "export.start", Json{{"session_id_hash", log.session_id_hash}, {"status", "started"}});
  if (request.messages.empty())
    return log.failed("empty_messages", "empty_messages", "No messages available for export.");
  // A format alone decides the route. When it is set, decision_override is not consulted and no
  // scope question is asked.
  if (request.format) return run_chat_document_export(sessions, request, services, stop, log);
  return run_report_export(sessions, request, services, stop, log);
}

}  // namespace halvet
