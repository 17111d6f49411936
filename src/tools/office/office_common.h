#pragma once
// The vocabulary every office action shares: the three artifact kinds, the one-line error
// payload of OFFICE_* failures, office refs ("@session/...") with their gate checks, and
// the cutting of process output for the model.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

enum class OfficeKind { document, presentation, spreadsheet };

struct OfficeKindInfo {
  std::string_view extension;     // "docx", "pptx", "xlsx"
  std::string_view skill;         // "Documents", "Presentations", "Spreadsheets"
  std::string_view type_folder;   // "documents", "presentations", "spreadsheets"
  std::string_view builder_file;  // "build_docx.py", "build_deck.py", "build_workbook.py"
};
const OfficeKindInfo& office_kind_info(OfficeKind kind);
// Trimmed and ASCII-lower-cased, then looked up; else the plain unsupported-type message.
Result<OfficeKind> resolve_office_kind(std::string_view artifact_type);

// The fields every payload of one call carries.
struct OfficeErrorContext {
  std::string action;  // trimmed
  OfficeKind kind = OfficeKind::document;
  std::optional<std::string> workspace_ref;  // in the form the raising step holds it
};

// Compact JSON with the seven keys in byte order.
std::string office_error_payload(const OfficeErrorContext& ctx, std::string_view code,
                                 const std::optional<std::string>& checked_path, std::string_view message,
                                 std::string_view hint);
std::string office_path_text(const std::filesystem::path& path);

// The first `limit` characters, "..." added when there were more.
std::string truncate_office_text(std::string_view text, std::size_t limit);
// Process output for the model: UTF-8 with U+FFFD for bad bytes, then cut.
std::string office_output_text(std::string_view bytes, std::size_t limit);

// The ref's relative path (plain parts only), or one of the three ref messages.
Result<std::filesystem::path> parse_office_ref(std::string_view ref);
// The argument trimmed, or OFFICE_BUILDER_REF_INVALID "Missing required <name>.".
Result<std::string> require_office_ref(const std::optional<std::string>& value, std::string_view name,
                                       const OfficeErrorContext& ctx);
Result<std::filesystem::path> resolve_office_ref(const std::filesystem::path& session, std::string_view ref,
                                                 std::string_view code, const OfficeErrorContext& ctx,
                                                 std::string_view hint);
Status require_ref_folder(std::string_view ref, std::string_view folder, std::string_view code,
                          const OfficeErrorContext& ctx);
Status check_under_planned_folder(const std::filesystem::path& resolved, const std::filesystem::path& workspace,
                                  std::string_view folder, std::string_view code, const OfficeErrorContext& ctx);
Status check_builder_file(const std::filesystem::path& builder, const OfficeErrorContext& ctx);
std::string join_office_ref(std::string_view ref, const std::vector<std::string_view>& segments);

// The gate's outcome: the trimmed refs and their resolved paths.
struct OfficeGate {
  std::string workspace_ref;
  std::string file_ref;
  std::filesystem::path workspace;
  std::filesystem::path file;
};
// Steps 1 to 6 of the gate for run_builder (file ref builder_ref) or render_inspect and
// finalize (final_ref); ctx.workspace_ref is set to the trimmed workspace ref on the way.
Result<OfficeGate> run_office_ref_gate(const std::filesystem::path& session, const Json& args,
                                       OfficeErrorContext& ctx);

// A text member of the arguments; absent or null gives nothing.
std::optional<std::string> office_text_arg(const Json& args, std::string_view key);

}  // namespace halvet
