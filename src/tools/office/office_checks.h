#pragma once
// The checks between a builder's output and a deliverable: the final file itself, its
// OOXML package, and the QA manifest that the runtime's inspection wrote. They only read.
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/office/office_common.h"

namespace halvet {

// Extension of the kind, a non-empty regular file (links not followed), a ref with "/final/".
Status check_final_file(const std::filesystem::path& final_path, std::string_view final_ref,
                        const OfficeErrorContext& ctx);
// A ZIP whose every entry opens, with the kind's parts, a slide or worksheet, and no
// formula error value in a worksheet.
// Worksheet formulas that reach out are refused (OFFICE_FINAL_INVALID): a DDE form ("|"
// outside a string) and the external-call functions WEBSERVICE, CALL and REGISTER; a
// HYPERLINK whose target is built from cells ("&" or a cell reference in its first argument)
// adds a warning to `warnings` when given.
Status check_ooxml_package(const std::filesystem::path& final_path, const OfficeErrorContext& ctx,
                           std::vector<std::string>* warnings = nullptr);

// The reason a formula (as the cell's <f> holds it, entities decoded) is refused; none when
// it is not.
std::optional<std::string> refused_formula_reason(std::string_view formula);
// Whether a formula's HYPERLINK target is built from other cells.
bool builds_hyperlink_from_cells(std::string_view formula);
// The parsed manifest when it reports success for this final file.
Result<Json> check_qa_manifest(const std::filesystem::path& manifest, const std::filesystem::path& final_path,
                               const OfficeErrorContext& ctx);
// "status=... error=... zip_valid=... valid_native_office=... formula_error_count=...",
// or nothing when the manifest cannot be read as JSON.
std::optional<std::string> summarize_qa_manifest(const std::filesystem::path& manifest);

}  // namespace halvet
