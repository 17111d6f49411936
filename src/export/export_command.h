#pragma once
// The export command's body: its request and answer records, the scope decision of a report
// export (settled by the front end's override, else asked), and the chat document run that
// rewrites chat.md, builds the export document and writes one Markdown, HTML, DOCX or PDF
// file. Every outcome after the request was read is an answer, logged as export.start and
// exactly one of export.done or export.failed.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_assets.h"
#include "export/export_pdf.h"
#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct SessionTable;

// One message of the request: only its role and content are read.
struct ExportMessageInput {
  std::string role;
  std::string content;
  static Result<ExportMessageInput> from_json(const Json& value);
};

struct ExportDecisionOverride {
  std::string action;
  std::optional<std::string> scope;
  static Result<ExportDecisionOverride> from_json(const Json& value);
};

// The `request` argument of export_report. Every field but `messages` may be absent or null.
struct ExportReportRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  std::vector<ExportMessageInput> messages;
  std::optional<std::string> user_instruction;  // read and not used
  std::optional<ExportDecisionOverride> decision_override;
  std::optional<std::string> preferred_filename;
  std::optional<std::string> format;
  std::optional<std::string> ui_language;
  static Result<ExportReportRequest> from_json(const Json& value);
};

struct ExportDecision {
  std::string action;  // "none", "clarify", "export_fast" or "export_regen"
  std::string scope;   // "last_reply", "full_session" or "unclear"
  double confidence = 0.0;
  std::optional<std::string> filename_hint;
};

struct ExportScopeOption {
  std::string id;
  std::string label;
};

struct ExportReportResult {
  std::string status;  // "needs_confirmation", "exported" or "error"
  std::optional<ExportDecision> decision;
  std::optional<std::string> question;
  std::optional<std::vector<ExportScopeOption>> options;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> markdown_file_path;
  std::optional<std::string> markdown_file_name;
  std::optional<std::string> html_file_path;
  std::optional<std::string> html_file_name;
  std::optional<std::string> reason;
};

// The answer as compact JSON, keys in declared order, absent members left out, a confidence
// that is not finite as null.
std::string serialize_export_report_result(const ExportReportResult& result);

// Trimmed and ASCII lower-cased; an unknown word gives "clarify" / "unclear".
std::string normalize_export_action(std::string_view action);
std::string normalize_export_scope(std::string_view scope);
// normalize_export_scope with "unclear" read as "last_reply".
std::string effective_export_scope(std::string_view scope);
// "markdown", "html", "docx" or "pdf" ("md" is "markdown"), trimmed and ASCII lower-cased.
std::optional<std::string> normalize_export_format(std::string_view format);

// The scope question in the normalised UI language (English unless "zh" or "ja").
ExportReportResult build_scope_confirmation(std::optional<ExportDecision> decision,
                                            std::optional<std::string_view> ui_language);
ExportReportResult export_error_result(std::optional<ExportDecision> decision, std::string message);

// The assistant text of the scope: every non-blank assistant reply trimmed and joined with a
// blank line, or only the last one. Fails "No assistant content found".
Result<std::string> select_report_text(const std::vector<ExportMessageInput>& messages, bool whole_session);

// What an export uses from outside: the PDF converter and the image fetch settings.
struct ExportServices {
  PdfConversion convert_to_pdf;  // empty: the platform's LibreOffice converter
  ExportAssetOptions assets = default_export_asset_options();
};

// The command's body. `stop` ends a PDF conversion and outstanding image fetches early.
ExportReportResult export_chat_document(SessionTable& sessions, const ExportReportRequest& request,
                                        const ExportServices& services = {}, std::stop_token stop = {});

}  // namespace halvet
