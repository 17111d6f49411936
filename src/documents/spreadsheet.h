#pragma once
// Workbooks (xls, xlsx/xlsm/xlam, xlsb, ods) read as paged rows: each sheet's first used row
// names the columns, each later row becomes an object from column name to cell text, and one
// page of rows per sheet is returned beside a short Markdown preview of the workbook.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// A cell value as a workbook reader gives it. Dates, times, errors and empty cells are
// all `std::monostate`: they read as empty text.
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, bool>;

// Integers in decimal; floats in the shortest text that reads back, positional (never an
// exponent), without a point when whole ("-0", "NaN", "inf", "-inf"); strings as stored;
// booleans "true"/"false"; the rest empty.
std::string cell_to_text(const CellValue& value);

// The workbook's rows `row_offset + 1 .. row_offset + row_limit` of every sheet. Result keys:
// file_path, file_type and content_kind ("excel"), content (the preview), sheets, tables,
// lines, row_offset, row_limit, returned_rows, total_rows, remaining_rows, the line-window
// fields of the whole content, then has_more / is_complete by rows. Sheets are streamed row
// by row within caps on inflated bytes, cells and text; the stop is looked at before each
// row. Errors: the reader's text, kRequestCancelled once stopped, or "Cannot detect file
// format".
Result<Json> read_spreadsheet_text(const std::filesystem::path& path, std::uint64_t row_offset,
                                   std::uint64_t row_limit, std::stop_token stop = {});

}  // namespace halvet
