/*
 * Turns a spreadsheet file into JSON: for each readable sheet a table of row objects and a short
 * text preview. read_spreadsheet_text calls read_workbook, which picks a format reader by
 * extension or tries them in turn, and each reader returns the same sparse Workbook. The zipped
 * XML and BIFF12 readers load shared strings and date styles before the sheets, because cells
 * refer to both by position. One WorkbookBudget follows a whole read attempt, so shared strings
 * and cells draw on the same allowance and a stop request ends the read in the same way as an
 * overrun. page_sheet then sorts a sheet's cells, takes its first row as column names and cuts out
 * the requested rows.
 */
#include "documents/spreadsheet.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <freexl.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "documents/line_window.h"
#include "documents/ooxml_package.h"
#include "documents/xml_stream.h"
#include "infra/cancel.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Cells a workbook may spell out (repetitions included) before the read gives up.
constexpr std::uint64_t kWorkbookMaxCells = 2'000'000;

// What a workbook may cost: cells spelled out (repeats included) and the bytes of text they
// hold, each charged before the memory is taken. Two million cells and their text stay
// within a few hundred megabytes however small the archive.
constexpr std::uint64_t kWorkbookMaxTextBytes = 64ull * 1024 * 1024;
// WorkbookBudget keeps only a view of the reason it failed, so these texts must have static
// storage; readers copy them into the error they return.
constexpr std::string_view kWorkbookTooManyCells = "workbook has too many cells";
constexpr std::string_view kWorkbookTooMuchText = "workbook has too much text: more than 64 MiB";

// Failure is sticky: the first reason stays in `exceeded` and later calls return false without
// adding anything. After a false from keep_going or a charge, `exceeded` is set, which is why
// callers dereference it without a test.
struct WorkbookBudget {
  std::uint64_t cells = 0;
  std::uint64_t text = 0;
  std::optional<std::string_view> exceeded;
  std::stop_token stop;

  // False once a charge failed or the caller asked to stop; readers ask once a row.
  bool keep_going() {
    if (exceeded) return false;
    // A stop is recorded as an exceeded budget, so the readers need one exit path and
    // read_workbook can tell it from a format it failed to parse.
    if (stop.stop_requested()) {
      exceeded = kRequestCancelled;
      return false;
    }
    return true;
  }

  bool charge_cells(std::uint64_t n) {
    if (exceeded) return false;
    // Comparing with what is left, not with cells + n, keeps a huge n from wrapping the sum. At
    // 1,999,999 cells a charge of 1 passes and a charge of 2 fails, leaving the count as it was.
    if (n > kWorkbookMaxCells - std::min(cells, kWorkbookMaxCells)) {
      exceeded = kWorkbookTooManyCells;
      return false;
    }
    cells += n;
    return true;
  }
  // `copies` of `bytes` bytes each.
  bool charge_text(std::uint64_t bytes, std::uint64_t copies = 1) {
    if (exceeded) return false;
    const std::uint64_t left = kWorkbookMaxTextBytes - std::min(text, kWorkbookMaxTextBytes);
    // Dividing what is left avoids overflow in bytes * copies, and the zero test avoids dividing
    // by nothing. With 10 bytes left and 3-byte texts, 3 copies pass (9 bytes) and 4 fail.
    if (bytes != 0 && copies > left / bytes) {
      exceeded = kWorkbookTooMuchText;
      return false;
    }
    text += bytes * copies;
    return true;
  }
};


// A cell holding std::monostate is present but shown as empty text, as an error or a date is. It
// still counts towards the sheet's first and last row and column.
struct SheetCell {
  std::uint32_t row = 0;  // 0-based
  std::uint32_t col = 0;
  CellValue value;
};

// A sheet's cells, sparse; absent when the reader cannot read the sheet's cells.
struct WorkbookSheet {
  std::string name;
  // No value and an empty vector differ: the first leaves the sheet in the list of names without a
  // table, the second gives a table of zero rows.
  std::optional<std::vector<SheetCell>> cells;
};

// The form shared by the format readers, with sheets in the order the file lists them; paging
// looks at nothing specific to a format.
struct Workbook {
  std::vector<WorkbookSheet> sheets;
};

// Text made only of blanks survives when it is the sole child of its element, and a DOCTYPE is not
// added to the tree.
constexpr unsigned kPugiParseOptions = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype;

// The small parts of a workbook (its list of sheets, relationships, styles) inflate at most
// this far before they are parsed whole.
constexpr std::uint64_t kWorkbookPartMaxBytes = 16ull << 20;

// Parses in place, so the nodes of the returned document point into `storage`. The caller must
// declare `storage` before the document and leave it alone while the document is in use, otherwise
// names and attribute values dangle.
Result<pugi::xml_document> sheet_xml(const OoxmlPackage& package, std::string_view part, std::string& storage) {
  auto bytes = package.read_part(part, nullptr, kWorkbookPartMaxBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  storage = std::move(*bytes);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(storage.data(), storage.size(), kPugiParseOptions);
  if (!parsed) return fail(std::string("XML error in ") + std::string(part) + ": " + parsed.description());
  return doc;
}

// Text nested deeper than this inside one cell is not collected (a nesting bomb never
// recurses far).
constexpr int kCellTextMaxDepth = 32;

// "B12" -> (11, 1); false for a malformed reference.
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  // Letters count in base 26 with A as 1 and no zero digit: "AB1" gives 1 * 26 + 2 = 28, so column
  // index 27. The caps of 2^20 on columns and 2^24 on rows are tested at each step, which keeps
  // both sums from overflowing. Lower-case letters and "$" signs make the reference malformed.
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    if (c > 1u << 20) return false;
    ++i;
  }
  std::uint64_t r = 0;
  const std::size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > 1u << 24) return false;
    ++i;
  }
  // Refuses missing letters, missing digits, row 0 and trailing characters ("B12x"). The outputs
  // are written only after this test, so a caller's default position survives a malformed
  // reference.
  if (c == 0 || r == 0 || i != ref.size() || digits == i) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

// Ids that stand for dates and times without a format code in the file: 14 to 22 and 45 to 47
// generally, 27 to 36 and 50 to 58 in East Asian locales. Callers look here only when the workbook
// defines no format under that id.
bool is_builtin_date_format(unsigned id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A number format code that shows a date or time: d, m, y, h, s (or an elapsed [h]) outside
// quotes, escapes and colour or condition brackets.
bool is_date_format_code(std::string_view code) {
  // One pass over the code, stopping at the first date letter. "yyyy-mm-dd" is a date at its first
  // character, while `0 "days"` is not, because its letters are quoted, and "General" has none of
  // the five letters.
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three characters take the next one literally, as an escape, a width or a fill, so it
      // is skipped: the d in "0\d" does not make a date.
      ++i;
    } else if (c == '[') {
      // "[Red]" and "[>100]" are jumped over whole, or the d of "Red" would count as a day. "[h]"
      // and "[mm]" hold only time letters and settle the answer at once; a bracket that is not
      // closed ends the scan as no date.
      const std::size_t close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      const std::string inner = ascii_lower(code.substr(i + 1, close - i - 1));
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) return true;
      i = close;
    } else {
      // Setting bit 0x20 folds ASCII capitals to lower case. Of all characters only the capital
      // and the small form of a letter give that letter, so digits and punctuation cannot match.
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

// One flag for each cell format in file order, to be indexed by a cell's style number. A missing
// or unreadable styles part gives an empty list: no cell then counts as a date, and date serials
// come out as plain numbers.
std::vector<bool> xlsx_date_styles(const OoxmlPackage& package, const std::string& styles_part) {
  std::vector<bool> dates;
  if (styles_part.empty() || !package.has_part(styles_part)) return dates;
  std::string storage;
  auto doc = sheet_xml(package, styles_part, storage);
  if (!doc) return dates;
  const pugi::xml_node root = doc->document_element();
  std::map<unsigned, bool> custom;
  for (pugi::xml_node fmt : child_named(root, "numFmts").children()) {
    custom[fmt.attribute("numFmtId").as_uint()] = is_date_format_code(fmt.attribute("formatCode").value());
  }
  for (pugi::xml_node xf : child_named(root, "cellXfs").children()) {
    const unsigned id = xf.attribute("numFmtId").as_uint();
    // The workbook's own definition comes before the built-in meaning: id 14 defined as "0.00" is
    // a number here. The custom formats are therefore gathered before this loop.
    const auto found = custom.find(id);
    dates.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
  }
  return dates;
}

// A relationship target relative to the folder of `from_part`.
std::string resolve_part_target(std::string_view from_part, std::string_view target) {
  // A target with a leading slash counts from the package root and is taken as written, without
  // resolving dot segments.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string> parts;
  const std::size_t slash = from_part.rfind('/');
  std::string base = slash == std::string_view::npos ? std::string() : std::string(from_part.substr(0, slash));
  std::string joined = base.empty() ? std::string(target) : base + "/" + std::string(target);
  std::size_t pos = 0;
  // From "xl/workbook.xml", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml" and
  // "../a.xml" becomes "a.xml". Empty and "." pieces vanish, and a ".." with nothing left to
  // remove is ignored, so the result cannot climb above the root.
  while (pos <= joined.size()) {
    const std::size_t next = std::min(joined.find('/', pos), joined.size());
    const std::string piece = joined.substr(pos, next - pos);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    pos = next + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part at the package root gives a name
// under "_rels/".
std::string rels_part_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// A worksheet's XML (or binary records) is inflated at most this far.
constexpr std::uint64_t kXlsxSheetMaxBytes = 32ull << 20;

// Recognises the package's size error by its opening words and rewrites it to name the sheet.
// read_xlsx_workbook tests for the "sheet too large: " written here, so the two texts must change
// together.
std::string sheet_read_error(std::string error, std::string_view part) {
  if (error.starts_with("part too large"))
    return concat("sheet too large: ", part, " inflates beyond ", kXlsxSheetMaxBytes, " bytes");
  return error;
}

// The text of every <t> inside the element that just started (an <si> or an <is>), outside
// phonetic runs and at most kCellTextMaxDepth below it, read up to the element's end. False
// once the budget is spent.
Result<bool> stream_xlsx_text(XmlStream& xml, std::string& out, WorkbookBudget& budget) {
  // At a start event the depth includes the element just opened; at an end event it is already
  // that of the parent. A depth below `base` therefore means that the element this call was made
  // for has closed, and the stream is left just behind it.
  const std::size_t base = xml.depth();
  std::size_t skip_below = 0;  // depth of a phonetic run being skipped, 0 when none
  std::size_t text_at = 0;     // depth of the <t> being read, 0 when none
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    switch (*event) {
      case XmlStream::Event::start:
        // Elements inside a phonetic run or inside a <t> are passed over, so a <t> within <rPh>
        // adds no reading aid to the visible text. Text is taken only at the exact depth of the
        // open <t>.
        if (skip_below != 0 || text_at != 0) break;
        if (xml.local_name() == "rPh" || xml.local_name() == "phoneticPr") {
          skip_below = xml.depth();
        } else if (xml.local_name() == "t" && xml.depth() <= base + kCellTextMaxDepth + 1) {
          text_at = xml.depth();
        }
        break;
      case XmlStream::Event::end:
        if (xml.depth() < base) return true;
        if (skip_below != 0 && xml.depth() < skip_below) skip_below = 0;
        if (text_at != 0 && xml.depth() < text_at) text_at = 0;
        break;
      case XmlStream::Event::text:
        if (text_at != 0 && xml.depth() == text_at) {
          // Charged before it is appended. When this returns false, `out` holds only part of the
          // text and the caller must give up.
          if (!budget.charge_text(xml.text().size())) return false;
          out += xml.text();
        }
        break;
      case XmlStream::Event::done:
        return fail("XML error: unexpected end of document");
    }
  }
}

// The shared strings, streamed: each entry costs a cell and its string.
Status read_xlsx_shared_strings(const OoxmlPackage& package, const std::string& part, std::vector<std::string>& shared,
                                WorkbookBudget& budget) {
  auto source = package.stream_part(part);
  if (!source) return fail(std::move(source.error()));
  XmlStream xml(std::move(*source));
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) return {};
    // Only an <si> directly below the root is an entry. Each one is stored, an empty one too,
    // since cells name their string by its position and a gap would shift all that follow.
    if (*event != XmlStream::Event::start || xml.depth() != 2 || xml.local_name() != "si") continue;
    if (!budget.keep_going()) return fail(std::string(*budget.exceeded));
    std::string text;
    auto read = stream_xlsx_text(xml, text, budget);
    if (!read) return fail(std::move(read.error()));
    // The characters were charged while they streamed; this adds the entry itself. Entries share
    // the cell allowance with the sheets: 1,500,000 of them leave at most 500,000 cells.
    if (!*read || !budget.charge_cells(1) || !budget.charge_text(sizeof(std::string)))
      return fail(std::string(*budget.exceeded));
    shared.push_back(std::move(text));
  }
}

// The cell whose <c> just started, read up to its end: its value, or nothing for a cell
// without a <v> or <is>.
struct XlsxCellStart {
  // The 0-based position is for the caller alone; read_xlsx_cell looks at the type and the style.
  std::uint32_t row = 0, col = 0;
  std::string type;
  unsigned style = 0;
};

// Collects the raw <v> and <is> first and interprets them by cell type once the cell has closed.
// The result has two kinds of empty: no value for a cell with neither element, which the caller
// drops, and std::monostate for a cell that exists but shows nothing, which it keeps.
Result<std::optional<CellValue>> read_xlsx_cell(XmlStream& xml, const XlsxCellStart& cell,
                                                const std::vector<std::string>& shared,
                                                const std::vector<bool>& date_styles, WorkbookBudget& budget) {
  const std::size_t base = xml.depth();
  std::optional<std::string> v;
  std::optional<std::string> inline_text;
  bool in_v = false;
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) return fail("XML error: unexpected end of document");
    if (*event == XmlStream::Event::end) {
      if (xml.depth() < base) break;
      in_v = false;
      continue;
    }
    if (*event == XmlStream::Event::text) {
      // Bounded by the sheet's bytes; charged below only when it is kept as text.
      if (in_v && xml.depth() == base + 1) *v += xml.text();
      continue;
    }
    if (xml.depth() != base + 1) continue;
    // Text outside <v> is ignored, so a formula's <f> is dropped and its stored result is what
    // gets shown. Only the first <v> and the first <is> count.
    if (xml.local_name() == "v" && !v) {
      v.emplace();
      in_v = true;
    } else if (xml.local_name() == "is" && !inline_text) {
      inline_text.emplace();
      // This call also consumes the end of <is>, so the loop goes on with the next child of the
      // cell.
      auto read = stream_xlsx_text(xml, *inline_text, budget);
      if (!read) return fail(std::move(read.error()));
      if (!*read) return fail(std::string(*budget.exceeded));
    }
  }
  if (!v && !inline_text) return std::optional<CellValue>();
  const std::string_view text = v ? std::string_view(*v) : std::string_view();
  CellValue value;
  if (cell.type == "s") {
    const unsigned long index = std::strtoul(std::string(text).c_str(), nullptr, 10);
    // An index beyond the shared strings leaves the cell present with an empty value.
    if (index < shared.size()) {
      // The string is copied into the cell, so each use is charged again. A 1 MiB shared string,
      // itself charged once, leaves room for no more than 62 cells showing it.
      if (!budget.charge_text(shared[index].size())) return fail(std::string(*budget.exceeded));
      value = shared[index];
    }
  } else if (cell.type == "str") {
    if (!budget.charge_text(text.size())) return fail(std::string(*budget.exceeded));
    value = std::string(text);
  } else if (cell.type == "inlineStr") {
    // Not charged here, because stream_xlsx_text charged it while reading.
    value = inline_text ? std::move(*inline_text) : std::string();
  } else if (cell.type == "b") {
    value = text == "1";
  } else if (cell.type == "e" || cell.type == "d") {
    // Errors and ISO dates keep their place in the sheet as empty cells.
    value = std::monostate{};
  } else if (!(cell.style < date_styles.size() && date_styles[cell.style])) {
    // Reached by numbers, including cells without a type, whose style is not a date; under a date
    // style the value stays empty. A style number beyond the list counts as no date.
    const std::string_view number_text = trim(text);
    double number = 0;
    const auto parsed = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    // The whole trimmed text must be a number: "12.5" is kept, while "12 kg" leaves an empty cell.
    // std::from_chars ignores the locale, so the decimal point is a dot everywhere.
    if (parsed.ec == std::errc() && parsed.ptr == number_text.data() + number_text.size()) value = number;
  }
  return std::optional<CellValue>(std::move(value));
}

// A worksheet streamed row by row: only its cells are kept, each charged to the budget, and
// the stop is looked at before every row.
Result<std::vector<SheetCell>> read_xlsx_sheet(const OoxmlPackage& package, const std::string& part,
                                                const std::vector<std::string>& shared,
                                                const std::vector<bool>& date_styles, WorkbookBudget& budget) {
  auto source = package.stream_part(part, kXlsxSheetMaxBytes);
  if (!source) return fail(std::move(source.error()));
  XmlStream xml(std::move(*source));
  std::vector<SheetCell> cells;
  // <worksheet> at depth 1, the first <sheetData> at 2, its rows at 3 and their cells at 4.
  enum class Where { outside, sheet_data, row, after } where = Where::outside;
  // `row` and `next_row` hold the 1-based number of the current row, with 0 before the first;
  // `next_col` is the 0-based column for a cell that gives no reference.
  std::uint32_t next_row = 0, row = 0, next_col = 0;
  std::uint64_t cells_read = 0;
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(sheet_read_error(std::move(event.error()), part));
    if (*event == XmlStream::Event::done) break;
    if (*event == XmlStream::Event::end) {
      // read_xlsx_cell consumes the end of each cell, so an end event at depth 2 is the closing
      // row, and one at depth 1 the closing <sheetData>. From `after` there is no way back, so a
      // second <sheetData> is ignored.
      if (where == Where::row && xml.depth() == 2) where = Where::sheet_data;
      else if (where == Where::sheet_data && xml.depth() == 1) where = Where::after;
      continue;
    }
    if (*event != XmlStream::Event::start) continue;
    const std::string_view name = xml.local_name();
    if (where == Where::outside && xml.depth() == 2 && name == "sheetData") {
      where = Where::sheet_data;
    } else if (where == Where::sheet_data && xml.depth() == 3 && name == "row") {
      if (!budget.keep_going()) return fail(std::string(*budget.exceeded));
      // A row without a usable number follows the one before it: after r="5" the next such row is
      // 6, and the first in a sheet is 1.
      std::uint32_t r = 0;
      const std::string_view given = xml.attribute("r");
      const auto parsed = std::from_chars(given.data(), given.data() + given.size(), r);
      if (parsed.ec != std::errc() || r == 0) r = next_row + 1;
      row = next_row = r;
      next_col = 0;
      where = Where::row;
    } else if (where == Where::row && xml.depth() == 4 && name == "c") {
      // A row may hold every cell of the sheet: the stop is looked at within it too.
      if (++cells_read % 4096 == 0 && !budget.keep_going()) return fail(std::string(*budget.exceeded));
      // The cell starts at the place after its left neighbour, and a well-formed reference
      // replaces both row and column. In row 5 an "r" of "C7" puts the cell in row 7.
      XlsxCellStart cell{.row = row - 1, .col = next_col, .type = std::string(xml.attribute("t")), .style = 0};
      const std::string_view ref = xml.attribute("r");
      const bool placed = ref.empty() || parse_cell_reference(ref, cell.row, cell.col);
      const std::string_view style = xml.attribute("s");
      // A missing or malformed style leaves 0, which is looked up like any other style number.
      std::from_chars(style.data(), style.data() + style.size(), cell.style);
      auto value = read_xlsx_cell(xml, cell, shared, date_styles, budget);
      if (!value) return fail(sheet_read_error(std::move(value.error()), part));
      // A malformed reference drops the cell and leaves the running column alone. A cell without a
      // value does move the column, so a following cell without a reference still lands in its
      // right place.
      if (!placed) continue;
      next_col = cell.col + 1;
      if (!*value) continue;
      if (!budget.charge_cells(1)) return fail(std::string(*budget.exceeded));
      cells.push_back(SheetCell{cell.row, cell.col, std::move(**value)});
    }
  }
  return cells;
}

// The relationships of a workbook part: each target by id (type, part), and the styles
// and shared-strings parts among them.
struct WorkbookRels {
  // Keyed by relationship id, the value being the type and the resolved part name. A sheet entry
  // in the workbook gives only such an id, so this map is the way from a sheet to its part.
  std::map<std::string, std::pair<std::string, std::string>> targets;
  std::string styles_part;
  std::string shared_part;
};

Result<WorkbookRels> read_workbook_rels(const OoxmlPackage& package, const std::string& workbook_part) {
  WorkbookRels out;
  const std::string rels_part = rels_part_of(workbook_part);
  // A workbook without a relationships part is no error: its sheets are then listed by name but
  // have no cells, shared strings or styles.
  if (!package.has_part(rels_part)) return out;
  std::string storage;
  auto rels = sheet_xml(package, rels_part, storage);
  if (!rels) return fail(std::move(rels.error()));
  for (pugi::xml_node rel : rels->document_element().children()) {
    const std::string type = rel.attribute("Type").value();
    const std::string part = resolve_part_target(workbook_part, rel.attribute("Target").value());
    // Types are matched by their last segment, because the transitional and strict forms of the
    // format use different URIs in front of it.
    if (type.ends_with("/styles")) out.styles_part = part;
    if (type.ends_with("/sharedStrings")) out.shared_part = part;
    out.targets[rel.attribute("Id").value()] = {type, part};
  }
  return out;
}

Result<Workbook> read_xlsx_workbook(const std::filesystem::path& path, WorkbookBudget& budget) {
  auto package = OoxmlPackage::open(path);
  if (!package) return fail(std::move(package.error()));
  // The workbook part from the package relationships, else the usual name.
  std::string workbook_part = "xl/workbook.xml";
  if (package->has_part("_rels/.rels")) {
    std::string storage;
    // An unreadable package relationships part is ignored and the usual name stands; only a
    // missing workbook part ends the read.
    if (auto rels = sheet_xml(*package, "_rels/.rels", storage)) {
      for (pugi::xml_node rel : rels->document_element().children()) {
        if (std::string_view(rel.attribute("Type").value()).ends_with("/officeDocument")) {
          workbook_part = resolve_part_target("", rel.attribute("Target").value());
        }
      }
    }
  }
  if (!package->has_part(workbook_part)) return fail("workbook part not found: " + workbook_part);
  auto workbook_rels = read_workbook_rels(*package, workbook_part);
  if (!workbook_rels) return fail(std::move(workbook_rels.error()));
  const auto& [targets, styles_part, shared_part] = *workbook_rels;
  std::vector<std::string> shared;
  if (!shared_part.empty() && package->has_part(shared_part)) {
    if (Status read = read_xlsx_shared_strings(*package, shared_part, shared, budget); !read)
      return fail(std::move(read.error()));
  }
  // Must come before the sheets are read: a cell's style number is an index into this list, and
  // without it dates would come out as their serial numbers.
  const std::vector<bool> date_styles = xlsx_date_styles(*package, styles_part);
  std::string storage;
  auto workbook = sheet_xml(*package, workbook_part, storage);
  if (!workbook) return fail(std::move(workbook.error()));
  Workbook out;
  for (pugi::xml_node sheet : child_named(workbook->document_element(), "sheets").children()) {
    if (local_name(sheet) != "sheet") continue;
    WorkbookSheet entry{.name = sheet.attribute("name").value(), .cells = std::nullopt};
    std::string id;
    for (pugi::xml_attribute attribute : sheet.attributes()) {
      // The prefix of the relationships namespace is the file's choice, so the attribute is found
      // by the ending ":id". "sheetId" has no colon and does not match.
      if (std::string_view(attribute.name()).ends_with(":id")) id = attribute.value();
    }
    const auto target = targets.find(id);
    // Chart sheets and other kinds have a different type; they keep their name in the list but get
    // no cells.
    if (target != targets.end() && target->second.first.ends_with("/worksheet")) {
      auto cells = read_xlsx_sheet(*package, target->second.second, shared, date_styles, budget);
      // A sheet that fails for another reason, such as broken XML, only loses its cells while the
      // others are still read. A spent budget, a stop or a size limit ends the whole read, since
      // going on would repeat the cost or hide the reason.
      if (cells) {
        entry.cells = std::move(*cells);
      } else if (budget.exceeded || cells.error().starts_with("sheet too large: ") ||
                 cells.error() == "package too large") {
        return fail(std::move(cells.error()));
      }
    }
    out.sheets.push_back(std::move(entry));
  }
  return out;
}

// What a value costs in the text budget when it is copied. Numbers, booleans and empty values cost
// 0 here, as the charge for the cell covers them.
std::uint64_t cell_text_bytes(const CellValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  return 0;
}

// All text of the ODF paragraph that just started, up to its end: spans and links included,
// <text:s/> as its spaces, tabs and line breaks as themselves, annotations left out, text at
// most kCellTextMaxDepth below it. False once the budget is spent.
Result<bool> stream_ods_paragraph(XmlStream& xml, std::string& out, WorkbookBudget& budget) {
  const std::size_t base = xml.depth();
  std::size_t skip_below = 0;  // depth of an annotation being skipped, 0 when none
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) return fail("XML error: unexpected end of document");
    if (*event == XmlStream::Event::end) {
      if (xml.depth() < base) return true;
      if (skip_below != 0 && xml.depth() < skip_below) skip_below = 0;
      continue;
    }
    // Applies to text and child elements alike, so nothing inside an annotation and nothing beyond
    // the depth limit reaches the output.
    if (skip_below != 0 || xml.depth() > base + kCellTextMaxDepth + 1) continue;
    if (*event == XmlStream::Event::text) {
      if (!budget.charge_text(xml.text().size())) return false;
      out += xml.text();
      continue;
    }
    const std::string_view name = xml.local_name();
    if (name == "s") {
      const std::string_view given = xml.attribute("text:c");
      // Without a usable count, or with 0, the element is one space. The charge comes before the
      // append, so a count in the billions is refused before any memory is taken.
      unsigned count = 1;
      std::from_chars(given.data(), given.data() + given.size(), count);
      count = std::max(1u, count);
      if (!budget.charge_text(count)) return false;
      out.append(count, ' ');
    } else if (name == "tab" || name == "line-break") {
      if (!budget.charge_text(1)) return false;
      out += name == "tab" ? '\t' : '\n';
    } else if (name == "annotation") {
      skip_below = xml.depth();
    }
  }
}

// The result is at least 1: a missing, zero, malformed or out-of-range count means that the row or
// cell stands once.
std::uint64_t ods_repeat(const XmlStream& xml, std::string_view attribute) {
  const std::string_view given = xml.attribute(attribute);
  unsigned repeat = 1;
  std::from_chars(given.data(), given.data() + given.size(), repeat);
  return std::max(1u, repeat);
}

// The cell that just started, read up to its end. `present` is false for a cell without a
// value type.
Result<CellValue> read_ods_cell(XmlStream& xml, bool& present, WorkbookBudget& budget) {
  // The attributes are read before the loop below moves the stream on from the start tag; this
  // order must stay.
  const std::string type(xml.attribute("office:value-type"));
  present = !type.empty();
  // Stays empty for dates, times and other types not handled below, while `present` is still true,
  // so such cells keep their place in the sheet.
  CellValue value;
  if (type == "float" || type == "percentage" || type == "currency") {
    const std::string_view text = trim(xml.attribute("office:value"));
    double number = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc()) value = number;
  } else if (type == "boolean") {
    value = xml.attribute("office:boolean-value") == "true";
  }
  const std::string string_value(type == "string" ? xml.attribute("office:string-value") : std::string_view());
  const std::size_t base = xml.depth();
  std::string text;
  bool paragraphs = false;
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) return fail("XML error: unexpected end of document");
    if (*event == XmlStream::Event::end && xml.depth() < base) break;
    // Only paragraphs directly below the cell count. Those of an annotation lie one level deeper
    // and so stay out of the cell's text.
    if (*event != XmlStream::Event::start || xml.depth() != base + 1 || xml.local_name() != "p") continue;
    if (type != "string") continue;
    // Paragraphs are joined by a line feed, charged like any other character: two paragraphs "a"
    // and "b" give "a\nb" and cost 3 bytes.
    if (paragraphs && !budget.charge_text(1)) return fail(std::string(*budget.exceeded));
    if (paragraphs) text += '\n';
    paragraphs = true;
    auto read = stream_ods_paragraph(xml, text, budget);
    if (!read) return fail(std::move(read.error()));
    if (!*read) return fail(std::string(*budget.exceeded));
  }
  if (type == "string") {
    // The string attribute is a fallback for cells without a paragraph; where there are
    // paragraphs, their text wins.
    if (!paragraphs) {
      if (!budget.charge_text(string_value.size())) return fail(std::string(*budget.exceeded));
      text = string_value;
    }
    value = std::move(text);
  }
  return value;
}

// One table row that just started, read up to its end, its repeats spelled out into `cells`
// from sheet row `row`.
Status read_ods_row(XmlStream& xml, std::uint64_t row, std::vector<SheetCell>& cells, WorkbookBudget& budget) {
  const std::uint64_t row_repeat = ods_repeat(xml, "table:number-rows-repeated");
  const std::size_t base = xml.depth();
  // The row is built once with its column repeats spelled out, and then copied for each row
  // repeat. The two repeat counts multiply, which is why both are clipped and charged before
  // copying.
  std::vector<std::pair<std::uint64_t, CellValue>> row_cells;
  std::uint64_t row_text = 0;
  std::uint64_t col = 0;
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) return fail("XML error: unexpected end of document");
    if (*event == XmlStream::Event::end && xml.depth() < base) break;
    if (*event != XmlStream::Event::start || xml.depth() != base + 1) continue;
    const std::string_view name = xml.local_name();
    if (name != "table-cell" && name != "covered-table-cell") continue;
    const std::uint64_t col_repeat = ods_repeat(xml, "table:number-columns-repeated");
    bool present = false;
    auto value = read_ods_cell(xml, present, budget);
    if (!value) return fail(std::move(value.error()));
    if (present) {
      // Columns stop at 2^20 = 1,048,576. A cell at column 1,048,570 repeated 100 times is spelled
      // out 6 times, and one that starts beyond the limit not at all.
      const std::uint64_t spelled = col < (1u << 20) ? std::min(col_repeat, (1u << 20) - col) : 0;
      const std::uint64_t bytes = cell_text_bytes(*value);
      // The first copy's text was charged while it was read.
      if (!budget.charge_cells(spelled) || (spelled > 1 && !budget.charge_text(bytes, spelled - 1)))
        return fail(std::string(*budget.exceeded));
      // The text of one full copy of the row: 5 bytes repeated over 3 columns add 15. The row
      // repeats below are charged by this sum.
      row_text += bytes * spelled;
      for (std::uint64_t k = 0; k < spelled; ++k) row_cells.emplace_back(col + k, *value);
    }
    // Advances for cells without a value too, so that a run of blank cells pushes the later ones
    // to their right columns.
    col += col_repeat;
  }
  // A row with nothing in it costs nothing however often it repeats, such as the long blank run
  // that often ends a sheet. The caller still moves its row number past it.
  if (row_cells.empty()) return {};
  // Rows stop at 2^24. The first copy is already charged, so only the others are: a row of 4 cells
  // with 10 bytes of text repeated 3 times adds 8 cells and 20 bytes. With the cell budget and the
  // row cap as bounds, the product fits in 64 bits.
  const std::uint64_t copies = row < (1u << 24) ? std::min(row_repeat, (1u << 24) - row) : 0;
  if (copies > 1 && (!budget.charge_cells(row_cells.size() * (copies - 1)) || !budget.charge_text(row_text, copies - 1)))
    return fail(std::string(*budget.exceeded));
  for (std::uint64_t k = 0; k < copies; ++k) {
    for (const auto& [c, v] : row_cells)
      cells.push_back(SheetCell{static_cast<std::uint32_t>(row + k), static_cast<std::uint32_t>(c), v});
  }
  return {};
}

// OpenDocument spreadsheets, content.xml streamed: tables are the children of the first
// body's first spreadsheet, their rows found inside row groups and header-row wrappers
// nested to any depth.
Result<Workbook> read_ods_workbook(const std::filesystem::path& path, WorkbookBudget& budget) {
  auto package = OoxmlPackage::open(path);
  if (!package) return fail(std::move(package.error()));
  if (!package->has_part("content.xml")) return fail("content.xml not found");
  auto source = package->stream_part("content.xml");
  if (!source) return fail(std::move(source.error()));
  XmlStream xml(std::move(*source));
  Workbook out;
  bool seen_body = false, seen_spreadsheet = false;
  bool in_body = false, in_spreadsheet = false;
  // Inside a table: the depth of the innermost open table or row group, and the next row.
  std::size_t container = 0;
  std::uint64_t row = 0;
  for (;;) {
    auto event = xml.next();
    if (!event) return fail(std::move(event.error()));
    if (*event == XmlStream::Event::done) break;
    if (*event == XmlStream::Event::end) {
      // When the innermost table or group closes, its parent takes over. With a table at depth 4
      // and a group at 5, the group's end brings `container` back to 4, and the table's end, at
      // depth 3, clears it to 0 so that the next table can start.
      if (container != 0 && xml.depth() < container) container = xml.depth() >= 4 ? xml.depth() : 0;
      if (in_spreadsheet && xml.depth() < 3) in_spreadsheet = false;
      if (in_body && xml.depth() < 2) in_body = false;
      continue;
    }
    if (*event != XmlStream::Event::start) continue;
    const std::string_view name = xml.local_name();
    if (container != 0) {
      // Only direct children of the open table or group matter. Tables nested in cells are not
      // seen here, because read_ods_row consumes each row up to its end.
      if (xml.depth() != container + 1) continue;
      if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
        container = xml.depth();
      } else if (name == "table-row") {
        if (!budget.keep_going()) return fail(std::string(*budget.exceeded));
        // Read before read_ods_row moves the stream past the tag. The row number then advances by
        // the full repeat: after a blank row repeated 4 times at row 0, the next one is row 4.
        const std::uint64_t repeat = ods_repeat(xml, "table:number-rows-repeated");
        if (Status read = read_ods_row(xml, row, *out.sheets.back().cells, budget); !read)
          return fail(std::move(read.error()));
        row += repeat;
      }
    } else if (xml.depth() == 2 && name == "body" && !seen_body) {
      // The `seen` flags never go back to false, so a second body or spreadsheet element is passed
      // over; the `in` flags follow the open element.
      seen_body = in_body = true;
    } else if (in_body && xml.depth() == 3 && name == "spreadsheet" && !seen_spreadsheet) {
      seen_spreadsheet = in_spreadsheet = true;
    } else if (in_spreadsheet && xml.depth() == 4 && name == "table") {
      out.sheets.push_back(
          WorkbookSheet{.name = std::string(xml.attribute("table:name")), .cells = std::vector<SheetCell>()});
      container = xml.depth();
      row = 0;
    }
  }
  return out;
}

// ---- xlsb: BIFF12 records --------------------------------------------------------------

// Walks the records of a BIFF12 stream: a type and a size, each a little-endian base-128
// number (type at most 2 bytes, size at most 4), then the body.
class Biff12Records {
 public:
  // Holds only a view, and the bodies handed out are views into the same bytes, so the data must
  // outlive the walker and any body still in use.
  explicit Biff12Records(std::string_view data) : data_(data) {}
  // False at the end or at a truncated record.
  bool next(std::uint32_t& type, std::string_view& body) {
    std::uint32_t size = 0;
    if (!varint(2, type) || !varint(4, size)) return false;
    // Compared with the bytes that remain, so a large size cannot wrap the position. Callers loop
    // until false and so treat a truncated record like the end, keeping what came before it.
    if (size > data_.size() - pos_) return false;
    body = data_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool varint(int max_bytes, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= data_.size()) return false;
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      // The low seven bits of each byte carry the number, lowest group first, and the high bit
      // says that another byte follows. The bytes 9C 01 give 0x1C + (1 << 7) = 156, which is
      // kBrtBundleSh.
      out |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Little-endian. Reading past the end gives 0 and no error, so a caller that must tell the two
// apart checks the size itself.
std::uint32_t biff12_u32(std::string_view body, std::size_t at) {
  if (at + 4 > body.size()) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t biff12_u16(std::string_view body, std::size_t at) {
  if (at + 2 > body.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(body[at]) | (static_cast<unsigned char>(body[at + 1]) << 8));
}

// An XLWideString at `at`: a 32-bit count of UTF-16 units, then the units. Moves `at` past it.
std::optional<std::string> biff12_wide_string(std::string_view body, std::size_t& at) {
  const std::uint32_t units = biff12_u32(body, at);
  // Dividing the remaining bytes by 2 keeps a huge count from overflowing. The first test guards
  // the subtraction in the second. On failure `at` is not moved.
  if (at + 4 > body.size() || units > (body.size() - at - 4) / 2) return std::nullopt;
  std::string out;
  const std::size_t start = at + 4;
  for (std::uint32_t i = 0; i < units; ++i) {
    char32_t u = biff12_u16(body, start + 2 * i);
    // Two surrogates make one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The extra step past the low half keeps it from being written again; a half without
    // its partner becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = biff12_u16(body, start + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
  }
  at = start + 2 * static_cast<std::size_t>(units);
  return out;
}

double biff12_double(std::string_view body, std::size_t at) {
  // The two little-endian halves are joined into the bit pattern of an IEEE double, which memcpy
  // turns into a value without breaking the aliasing rules.
  std::uint64_t bits = static_cast<std::uint64_t>(biff12_u32(body, at + 4)) << 32 | biff12_u32(body, at);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The low two bits are flags: 2 marks a signed 30-bit integer, otherwise the upper 30 bits are the
// top of a double; 1 asks for a division by 100. For 49383 both are set: 49383 >> 2 is 12345, so
// the value is 123.45.
double biff12_rk(std::uint32_t rk) {
  double value = 0;
  if ((rk & 2) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The flags are masked off so that they do not become part of the number: 0x3FF00000 is 1.0,
    // and 0x3FF00001 is the same double divided by 100, 0.01.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) != 0 ? value / 100 : value;
}

// The cell records up to kBrtFmlaError have consecutive numbers, and read_xlsb_sheet relies on
// that when it filters by range; kBrtCellRString lies outside and is named separately there.
enum : std::uint32_t {
  kBrtRowHdr = 0, kBrtCellBlank = 1, kBrtCellRk = 2, kBrtCellError = 3, kBrtCellBool = 4, kBrtCellReal = 5,
  kBrtCellSt = 6, kBrtCellIsst = 7, kBrtFmlaString = 8, kBrtFmlaNum = 9, kBrtFmlaBool = 10, kBrtFmlaError = 11,
  kBrtSSTItem = 19, kBrtFmt = 44, kBrtXF = 47, kBrtCellRString = 62, kBrtBundleSh = 156,
  kBrtBeginCellXFs = 617, kBrtEndCellXFs = 618,
};

Result<std::vector<SheetCell>> read_xlsb_sheet(std::string_view data, const std::vector<std::string>& shared,
                                               const std::vector<bool>& date_styles, WorkbookBudget& budget) {
  std::vector<SheetCell> cells;
  Biff12Records records(data);
  std::uint32_t type = 0, row = 0;
  std::string_view body;
  while (records.next(type, body)) {
    if (type == kBrtRowHdr) {
      if (!budget.keep_going()) return fail(std::string(*budget.exceeded));
      // Cells carry a column but no row; they belong to the last row header before them, so the
      // order of the records matters.
      row = biff12_u32(body, 0);
      continue;
    }
    // Column and style take the first 8 bytes of a cell record, so a shorter one is no usable
    // cell. Blank cells carry only formatting and are dropped next, as cells without a value are
    // in the XML reader.
    if (type < kBrtCellBlank || (type > kBrtFmlaError && type != kBrtCellRString) || body.size() < 8) continue;
    if (type == kBrtCellBlank) continue;
    const std::uint32_t col = biff12_u32(body, 0);
    // Only the low 24 bits are the style number; the top byte holds something else and would spoil
    // the lookup.
    const std::uint32_t style = biff12_u32(body, 4) & 0xFFFFFF;
    const bool is_date = style < date_styles.size() && date_styles[style];
    CellValue value;
    std::size_t at = 8;
    switch (type) {
      case kBrtCellRk:
        // Under a date style the value stays empty, but the cell is still kept and charged below,
        // as in the other readers.
        if (!is_date) value = biff12_rk(biff12_u32(body, 8));
        break;
      case kBrtCellReal:
      case kBrtFmlaNum:
        if (!is_date) value = biff12_double(body, 8);
        break;
      case kBrtCellBool:
      case kBrtFmlaBool:
        value = body.size() > 8 && body[8] != 0;
        break;
      case kBrtCellError:
      case kBrtFmlaError:
        break;
      case kBrtCellIsst: {
        const std::uint32_t index = biff12_u32(body, 8);
        // An index beyond the shared strings leaves an empty cell. A string in use is copied and
        // charged again.
        if (index < shared.size()) {
          if (!budget.charge_text(shared[index].size())) return fail(std::string(*budget.exceeded));
          value = shared[index];
        }
        break;
      }
      case kBrtCellRString:
        ++at;  // the rich-text flags
        [[fallthrough]];
      case kBrtCellSt:
      case kBrtFmlaString:
        // A string that runs past its record leaves the cell present and empty; the rest of the
        // sheet is still read.
        if (auto text = biff12_wide_string(body, at)) {
          if (!budget.charge_text(text->size())) return fail(std::string(*budget.exceeded));
          value = std::move(*text);
        }
        break;
      default:
        continue;
    }
    if (!budget.charge_cells(1)) return fail(std::string(*budget.exceeded));
    cells.push_back(SheetCell{row, col, std::move(value)});
  }
  return cells;
}

Result<Workbook> read_xlsb_workbook(const std::filesystem::path& path, WorkbookBudget& budget) {
  auto package = OoxmlPackage::open(path);
  if (!package) return fail(std::move(package.error()));
  const std::string workbook_part = "xl/workbook.bin";
  if (!package->has_part(workbook_part)) return fail("workbook part not found: " + workbook_part);
  auto workbook_rels = read_workbook_rels(*package, workbook_part);
  if (!workbook_rels) return fail(std::move(workbook_rels.error()));
  const auto& [targets, styles_part, shared_part] = *workbook_rels;
  std::vector<std::string> shared;
  if (!shared_part.empty() && package->has_part(shared_part)) {
    // Records cost a few bytes beside the text they carry: twice the text budget is room.
    auto bytes = package->read_part(shared_part, nullptr, 2 * kWorkbookMaxTextBytes);
    if (!bytes) return fail(std::move(bytes.error()));
    Biff12Records records(*bytes);
    std::uint32_t type = 0;
    std::string_view body;
    while (records.next(type, body)) {
      if (type != kBrtSSTItem) continue;
      std::size_t at = 1;  // the rich-text flags
      // A malformed entry is stored as an empty string, not skipped, so that the positions the
      // cells refer to stay right.
      std::string text = biff12_wide_string(body, at).value_or(std::string());
      // Each entry costs a cell and its string, an empty one included (a two-byte record
      // would otherwise buy a whole string object).
      if (!budget.charge_cells(1) || !budget.charge_text(sizeof(std::string) + text.size()))
        return fail(std::string(*budget.exceeded));
      shared.push_back(std::move(text));
    }
  }
  std::vector<bool> date_styles;
  if (!styles_part.empty() && package->has_part(styles_part)) {
    auto bytes = package->read_part(styles_part, nullptr, kWorkbookPartMaxBytes);
    // Stricter than the XML reader: a styles part that is there but cannot be read fails the whole
    // workbook, and is not treated as having no date styles.
    if (!bytes) return fail(std::move(bytes.error()));
    std::map<unsigned, bool> custom;
    // The format ids are only collected during the walk and resolved afterwards, so the order of
    // format and style records does not matter.
    std::vector<unsigned> xf_formats;
    bool in_cell_xfs = false;
    Biff12Records records(*bytes);
    std::uint32_t type = 0;
    std::string_view body;
    while (records.next(type, body)) {
      if (type == kBrtFmt) {
        std::size_t at = 2;
        custom[biff12_u16(body, 0)] = is_date_format_code(biff12_wide_string(body, at).value_or(std::string()));
      } else if (type == kBrtBeginCellXFs) {
        in_cell_xfs = true;
      } else if (type == kBrtEndCellXFs) {
        in_cell_xfs = false;
      } else if (type == kBrtXF && in_cell_xfs) {
        // Only records between the begin and end markers of the cell formats count. Others of the
        // same type would shift the positions that cells use as their style number.
        xf_formats.push_back(biff12_u16(body, 2));
      }
    }
    for (unsigned id : xf_formats) {
      const auto found = custom.find(id);
      date_styles.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
    }
  }
  auto workbook = package->read_part(workbook_part, nullptr, kWorkbookPartMaxBytes);
  if (!workbook) return fail(std::move(workbook.error()));
  Workbook out;
  Biff12Records records(*workbook);
  std::uint32_t type = 0;
  std::string_view body;
  while (records.next(type, body)) {
    if (type != kBrtBundleSh) continue;
    // Two 32-bit fields come first, then the relationship id, then the name. The first string read
    // moves `at` on to the second, so these two reads must stay in this order.
    std::size_t at = 8;
    const std::string rel_id = biff12_wide_string(body, at).value_or(std::string());
    WorkbookSheet sheet{.name = biff12_wide_string(body, at).value_or(std::string()), .cells = std::nullopt};
    const auto target = targets.find(rel_id);
    // A sheet of another kind, or one whose part is absent, keeps its name but has no cells. Once
    // the part is there, a failure to read it ends the whole read.
    if (target != targets.end() && target->second.first.ends_with("/worksheet") &&
        package->has_part(target->second.second)) {
      auto bytes = package->read_part(target->second.second, nullptr, kXlsxSheetMaxBytes);
      if (!bytes) return fail(sheet_read_error(std::move(bytes.error()), target->second.second));
      auto cells = read_xlsb_sheet(*bytes, shared, date_styles, budget);
      if (!cells) return fail(std::move(cells.error()));
      sheet.cells = std::move(*cells);
    }
    out.sheets.push_back(std::move(sheet));
  }
  return out;
}

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "No such file or directory";
    case FREEXL_INSUFFICIENT_MEMORY: return "Out of memory reading the workbook";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "Invalid OLE2 compound document";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR: return "Failed to read the compound document";
    case FREEXL_BIFF_INVALID_BOF: return "Invalid BIFF record";
    case FREEXL_BIFF_INVALID_SST: return "Invalid shared string table";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "No workbook stream in the file";
    default: return "Failed to read the xls workbook (FreeXL error " + std::to_string(code) + ")";
  }
}

// Legacy binary workbooks (BIFF5 and BIFF8) through FreeXL. Dates and times read as empty
// cells; FreeXL has no boolean cells (they arrive as integers).
Result<Workbook> read_xls_workbook(const std::filesystem::path& path, WorkbookBudget& budget) {
  const void* handle = nullptr;
  // Refers to the variable, not to its present value, so it closes whatever freexl_open stores
  // there, and does so on each return path below.
  struct Closer {
    const void*& handle;
    ~Closer() {
      if (handle != nullptr) freexl_close(handle);
    }
  } closer{handle};
  if (int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK) return fail(freexl_error_text(rc));
  unsigned int info = 0;
  // Tested before any cell is read, so a protected workbook gives a clear error in place of
  // meaningless values.
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
    return fail("Encrypted xls workbooks are not supported");
  }
  if (freexl_get_info(handle, FREEXL_BIFF_VERSION, &info) == FREEXL_OK &&
      (info == FREEXL_BIFF_VER_2 || info == FREEXL_BIFF_VER_3 || info == FREEXL_BIFF_VER_4)) {
    return fail("Unsupported xls version: BIFF" + std::to_string(info));
  }
  unsigned int count = 0;
  if (int rc = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    return fail(freexl_error_text(rc));
  }
  Workbook out;
  // FreeXL takes the sheet index as an unsigned short; the second test keeps the cast below from
  // wrapping back to sheet 0.
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    WorkbookSheet sheet;
    if (freexl_get_worksheet_name(handle, index, &name) == FREEXL_OK && name != nullptr) sheet.name = name;
    unsigned int rows = 0;
    unsigned short cols = 0;
    // FreeXL reports sizes and cells for the active worksheet, so the selection must come first. A
    // sheet that cannot be selected or measured keeps its name and has no cells.
    if (freexl_select_active_worksheet(handle, index) == FREEXL_OK &&
        freexl_worksheet_dimensions(handle, &rows, &cols) == FREEXL_OK) {
      std::vector<SheetCell> cells;
      for (unsigned int r = 0; r < rows; ++r) {
        if (!budget.keep_going()) return fail(std::string(*budget.exceeded));
        for (unsigned short c = 0; c < cols; ++c) {
          FreeXL_CellValue cell{};
          if (freexl_get_cell_value(handle, r, c, &cell) != FREEXL_OK) continue;
          CellValue value;
          switch (cell.type) {
            case FREEXL_CELL_INT: value = std::int64_t{cell.value.int_value}; break;
            case FREEXL_CELL_DOUBLE: value = cell.value.double_value; break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT: value = std::string(cell.value.text_value ? cell.value.text_value : ""); break;
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME: break;
            // `continue` goes on to the next column, so a null cell is not kept, whereas the
            // `break` of the dates leaves the switch and stores an empty cell.
            default: continue;
          }
          if (!budget.charge_cells(1) || !budget.charge_text(cell_text_bytes(value)))
            return fail(std::string(*budget.exceeded));
          cells.push_back(SheetCell{r, c, std::move(value)});
        }
      }
      sheet.cells = std::move(cells);
    }
    out.sheets.push_back(std::move(sheet));
  }
  return out;
}

// Each attempt starts from a fresh budget with the caller's stop.
Result<Workbook> read_workbook(const std::filesystem::path& path, std::stop_token stop) {
  // Set anew by each attempt, from its budget.
  bool ended = false;  // by the stop or a budget: no other format is tried
  const auto attempt = [&](Result<Workbook> (*reader)(const std::filesystem::path&, WorkbookBudget&)) {
    WorkbookBudget budget{.stop = stop};
    Result<Workbook> read = reader(path, budget);
    ended = budget.exceeded.has_value();
    return read;
  };
  // The extension without its dot, compared as written: "book.XLSX", like a name without an
  // extension, goes through the trial of all formats below.
  const std::string ext = [&] {
    const std::string e = path.filename().extension().string();
    return e.size() > 1 ? e.substr(1) : std::string();
  }();
  // A known extension is final: the error of its reader is reported as it is, and no other format
  // is tried.
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return attempt(read_xlsx_workbook);
  if (ext == "ods") return attempt(read_ods_workbook);
  if (ext == "xls" || ext == "xla") return attempt(read_xls_workbook);
  if (ext == "xlsb") return attempt(read_xlsb_workbook);
  // Each reader refuses a file of another format, so the first success wins. A spent budget or a
  // stop returns its own error at once; without that test the next reader would start over with a
  // fresh budget. Other errors are dropped for the general one below.
  for (auto reader : {read_xls_workbook, read_xlsx_workbook, read_xlsb_workbook, read_ods_workbook}) {
    auto read = attempt(reader);
    if (read || ended) return read;
  }
  return fail("Cannot detect file format");
}

// One sheet's share of the result. As long as the offset lies within the sheet, the offset plus
// `returned` plus `remaining` equals `total`; `total` leaves out the header row.
struct SheetPage {
  Json table;
  std::string text;
  bool has_more = false;
  std::uint64_t returned = 0, total = 0, remaining = 0;
};

// Cells (rows times named columns) and bytes of cell text and names one page holds at most.
constexpr std::uint64_t kSheetPageMaxCells = 250'000;
// Tested before a row is added, so a page may go beyond this by its last row.
constexpr std::uint64_t kSheetPageMaxBytes = 8ull << 20;

SheetPage page_sheet(WorkbookSheet& sheet, std::uint64_t row_offset, std::uint64_t row_limit) {
  std::vector<SheetCell>& cells = *sheet.cells;
  // The header scan, the first and last row and the binary search for each row below all rely on
  // this order. The sheet's own vector is sorted, which is why it is not const.
  std::sort(cells.begin(), cells.end(),
            [](const SheetCell& a, const SheetCell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  SheetPage page;
  Json data = Json::array();
  std::vector<Json> kept;
  if (!cells.empty()) {
    std::uint32_t min_row = cells.front().row, max_row = cells.back().row;
    std::uint32_t min_col = UINT32_MAX, max_col = 0;
    for (const SheetCell& c : cells) {
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    // Column names from the first row; a name shared by several columns takes the last one's
    // text, so each distinct name is read from its last column.
    std::map<std::uint32_t, std::string> header;
    std::size_t i = 0;
    for (; i < cells.size() && cells[i].row == min_row; ++i) header[cells[i].col] = cell_to_text(cells[i].value);
    std::map<std::string, std::uint32_t> name_column;
    // Columns without a header cell are named by the empty string, so several of them share one
    // entry. With "x" in columns 0 and 2 and nothing in 1, the result is "x" from 2 and "" from 1.
    // The end test sits in the body so that a last column of UINT32_MAX does not wrap the counter.
    for (std::uint32_t c = min_col;; ++c) {
      const auto named = header.find(c);
      name_column[named == header.end() ? std::string() : named->second] = c;
      if (c == max_col) break;
    }
    // The span below the header, blank rows included: cells in rows 2, 3 and 9 give 7 data rows.
    page.total = max_row - min_row;
    // Saturates so that a very large limit, meaning all rows, does not wrap to a small end.
    const std::uint64_t end = saturating_add(row_offset, row_limit);
    std::uint64_t page_cells = 0, page_bytes = 0;
    // The first row goes in whatever its size, so a caller that pages onwards moves ahead each
    // time. With 16,384 distinct names a page takes 15 rows (245,760 cells), as a 16th would pass
    // 250,000.
    for (std::uint64_t index = row_offset; index < page.total && index < end; ++index) {
      // A page holds whole rows within its cell and byte budget; the rest is a later page.
      if (!kept.empty() && (page_cells + name_column.size() > kSheetPageMaxCells || page_bytes > kSheetPageMaxBytes))
        break;
      // Index 0 is the row right below the header. A row without cells finds nothing in the search
      // and becomes an object whose values are all empty strings.
      const std::uint32_t sheet_row = min_row + 1 + static_cast<std::uint32_t>(index);
      auto first = std::lower_bound(cells.begin(), cells.end(), sheet_row,
                                    [](const SheetCell& c, std::uint32_t r) { return c.row < r; });
      std::map<std::uint32_t, const CellValue*> row;
      for (auto it = first; it != cells.end() && it->row == sheet_row; ++it) row[it->col] = &it->value;
      Json object = Json::object();
      for (const auto& [name, col] : name_column) {
        const auto found = row.find(col);
        std::string text = found == row.end() ? std::string() : cell_to_text(*found->second);
        // Names count for each row, because every row object repeats them in the JSON.
        page_bytes += name.size() + text.size();
        object[name] = std::move(text);
      }
      page_cells += name_column.size();
      kept.push_back(std::move(object));
    }
  }
  page.returned = kept.size();
  // Reckoned from the rows really returned, not from the limit, so a page cut short by its budget
  // still reports more. Of 100 rows, offset 20 with 30 returned ends at 50 and leaves 50; offset
  // 150 returns none, ends at 100 and has no more.
  const std::uint64_t end = saturating_add(row_offset, page.returned);
  const std::uint64_t end_row = std::min(page.total, end);
  page.remaining = page.total - end_row;
  page.has_more = end < page.total;
  page.text = "\n## Sheet: " + sheet.name + " (" + std::to_string(page.returned) + " of " + std::to_string(page.total) +
              " rows" + (page.has_more ? ", more available" : "") + ")\n";
  if (!kept.empty()) {
    // Taken from the first row object, which has the same keys as the others, so the preview shows
    // the columns in the order the JSON keeps them.
    std::vector<std::string> columns;
    for (const auto& [key, value] : kept.front().items()) columns.push_back(key);
    // Builds one line of a Markdown table from a function that gives the text for a column; it
    // serves the names, the rule below them and the data rows.
    auto line = [&](auto cell_of) {
      std::string out = "|";
      for (const std::string& c : columns) out += " " + cell_of(c) + " |";
      return out;
    };
    page.text += "\n" + line([](const std::string& c) { return c; });
    page.text += "\n" + line([](const std::string&) { return std::string("---"); });
    // The text shows at most ten rows as a preview; the whole page is in the table's "data".
    for (std::size_t r = 0; r < kept.size() && r < 10; ++r) {
      page.text += "\n" + line([&](const std::string& c) {
        const Json* v = json_member(kept[r], c);
        return v && v->is_string() ? v->get<std::string>() : std::string();
      });
    }
  }
  // The rows are moved out only now, because the preview above still reads them.
  for (Json& row : kept) data.push_back(std::move(row));
  // "start_row" and "end_row" count data rows from 1: offset 20 with 30 rows returned gives 21 and
  // 50. An empty page has a "start_row" of 0.
  page.table = Json{{"sheet", sheet.name},
                    {"rows", page.returned},
                    {"returned_rows", page.returned},
                    {"total_rows", page.total},
                    {"row_offset", row_offset},
                    {"row_limit", row_limit},
                    {"start_row", page.returned > 0 ? saturating_add(row_offset, 1) : 0},
                    {"end_row", end_row},
                    {"remaining_rows", page.remaining},
                    {"has_more", page.has_more},
                    {"data", std::move(data)}};
  return page;
}

}  // namespace

// Used for column names and cell values alike. An empty value gives an empty string, and a double
// is written without an exponent whatever its size.
std::string cell_to_text(const CellValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  const auto* d = std::get_if<double>(&value);
  if (d == nullptr) return {};
  if (std::isnan(*d)) return "NaN";
  if (std::isinf(*d)) return *d < 0 ? "-inf" : "inf";
  char buffer[64];
  // The shortest digits that read back as the same double, so 0.1 does not turn into a long tail.
  // The longest such text is 24 characters, well within the buffer.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(done.ptr - buffer));
  // Shortest round-trip digits and exponent, then written out positionally.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // std::from_chars does not accept a plus sign, so it is stepped over; a minus sign is left for
  // it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Zero is settled here, after the sign, so a negative zero comes out as "-0".
  if (digits == "0") return out + "0";
  // 1234.5 is "1.2345e+03": digits 12345 and point 4 give "1234.5". 0.00123 has digits 123 and
  // point -2, giving "0." with two zeros and then 123. 1e21 has one digit and point 22, so 21
  // zeros are added.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The row window applies to each sheet separately, not to the workbook as a whole: with a limit of
// 100, three long sheets may return 300 rows together.
Result<Json> read_spreadsheet_text(const std::filesystem::path& path, std::uint64_t row_offset,
                                   std::uint64_t row_limit, std::stop_token stop) {
  auto workbook = read_workbook(path, stop);
  if (!workbook) return fail(std::move(workbook.error()));
  std::vector<std::string> names;
  for (const WorkbookSheet& sheet : workbook->sheets) names.push_back(sheet.name);
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  std::string content = "Excel file with " + std::to_string(names.size()) + " sheet(s): " + joined + "\n";
  Json tables = Json::array();
  std::uint64_t returned = 0, total = 0, remaining = 0;
  bool has_more = false;
  for (WorkbookSheet& sheet : workbook->sheets) {
    // Such a sheet is already in the list of names and the heading; it gets no table and adds
    // nothing to the totals.
    if (!sheet.cells) continue;
    SheetPage page = page_sheet(sheet, row_offset, row_limit);
    returned = saturating_add(returned, page.returned);
    total = saturating_add(total, page.total);
    remaining = saturating_add(remaining, page.remaining);
    // One sheet with rows left is enough to mark the whole result as incomplete.
    has_more = has_more || page.has_more;
    content += "\n" + page.text;
    tables.push_back(std::move(page.table));
  }
  // Counted while `content` is still whole; the text is moved into the result further down.
  const std::uint64_t lines = count_text_lines(content);
  Json result{{"file_path", sanitize_utf8(path.string())},
              {"file_type", "excel"},
              {"content_kind", "excel"},
              {"sheets", names},
              {"tables", std::move(tables)},
              {"lines", lines},
              {"row_offset", row_offset},
              {"row_limit", row_limit},
              {"returned_rows", returned},
              {"total_rows", total},
              {"remaining_rows", remaining}};
  result["content"] = std::move(content);
  put_line_window_fields(result, whole_text_window(lines));
  // Written after the line fields, so that the values which stand are those of the row paging.
  result["has_more"] = has_more;
  result["is_complete"] = !has_more;
  return result;
}

}  // namespace halvet
