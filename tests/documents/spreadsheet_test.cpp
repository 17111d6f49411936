/*
 * Checks the reader that turns a workbook into one JSON page: a text preview, the rows of each
 * sheet and the paging figures. Most tests describe cells as strings with a kind before the colon,
 * such as "n:3" for a number, write them out as xlsx, xlsb and ods, and expect the same result
 * from each; xls is read from stored fixtures. Later tests rewrite parts inside the zip so that a
 * small file asks for far more than its size on disk, and hold the reader to an exact error, a
 * time limit or a bound on memory growth.
 */
#include "documents/spreadsheet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "documents/ooxml_package.h"
#include "infra/cancel.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::SheetRows;

using WorkbookWriter = void (*)(const fs::path&, const std::vector<std::pair<std::string, SheetRows>>&);

// Pairs a file extension with the writer that produces that format, so a test can loop over
// formats. The two must agree, because the reader goes by a known extension and tries the formats
// in turn only for others.
struct WorkbookFormat {
  const char* extension;
  WorkbookWriter write;
};

// A format added here joins every test that loops over the table, so its writer has to understand
// all the cell kinds those tests use, dates, errors and booleans included.
const WorkbookFormat kWorkbookFormats[] = {
    {"xlsx", testing::write_test_xlsx}, {"xlsb", testing::write_test_xlsb}, {"ods", testing::write_test_ods}};

// Gives a header row "N" and then count data rows holding 1 to count, so the result has count + 1
// rows. The row at zero-based offset k holds k + 1, which is why offset 1000 is expected to start
// with "1001".
SheetRows numbered_rows(int count) {
  SheetRows rows{{"s:N"}};
  for (int i = 1; i <= count; ++i) rows.push_back({"n:" + std::to_string(i)});
  return rows;
}

class Spreadsheet : public ::testing::Test {
 protected:
  // The file name depends on the extension alone, so a second call for the same format in one test
  // overwrites the first workbook. Finish reading the earlier one before calling again.
  fs::path book(const WorkbookFormat& format, const std::vector<std::pair<std::string, SheetRows>>& sheets) {
    const fs::path path = dir_.path() / (std::string("book.") + format.extension);
    format.write(path, sheets);
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so files written here are not shared
  // between tests.
  testing::TempDir dir_;
};

TEST_F(Spreadsheet, DataExampleByteForByte) {
  for (const WorkbookFormat& format : kWorkbookFormats) {
    const fs::path path = book(format, {{"Data", {{"s:Name", "s:Qty"}, {"s:apple", "n:3"}, {"s:pear", "n:1.5"}}}});
    // The arguments after the path are the row offset and the row limit; they come back as
    // row_offset and row_limit in each table.
    auto r = read_spreadsheet_text(path, 0, 500);
    ASSERT_TRUE(r) << format.extension << ": " << r.error();
    EXPECT_EQ((*r)["content"],
              "Excel file with 1 sheet(s): Data\n\n\n## Sheet: Data (2 of 2 rows)\n\n| Name | Qty |\n| --- | --- |\n"
              "| apple | 3 |\n| pear | 1.5 |")
        << format.extension;
    // Eight line breaks and no trailing one make nine lines: the title, two blanks, the sheet
    // heading, a blank, the table header, its separator and two rows.
    EXPECT_EQ((*r)["lines"], 9);
    EXPECT_EQ((*r)["end_line"], 9);
    EXPECT_EQ((*r)["start_line"], 1);
    EXPECT_EQ((*r)["file_path"], path.string());
    EXPECT_EQ((*r)["file_type"], "excel");
    EXPECT_EQ((*r)["content_kind"], "excel");
    EXPECT_EQ((*r)["sheets"], Json::array({"Data"}));
    // Compared as parsed JSON, so the layout of the literal does not matter but the value types
    // do: cell values are strings ("3", not 3), while the row counts are numbers. start_row and
    // end_row count data rows from 1 and leave out the header.
    EXPECT_EQ((*r)["tables"][0],
              Json::parse(R"({"sheet":"Data","rows":2,"returned_rows":2,"total_rows":2,"row_offset":0,"row_limit":500,
                "start_row":1,"end_row":2,"remaining_rows":0,"has_more":false,
                "data":[{"Name":"apple","Qty":"3"},{"Name":"pear","Qty":"1.5"}]})"))
        << format.extension;
    EXPECT_EQ((*r)["has_more"], false);
    EXPECT_EQ((*r)["is_complete"], true);
  }
}

TEST_F(Spreadsheet, PagesOfRows) {
  for (const WorkbookFormat& format : kWorkbookFormats) {
    const fs::path path = book(format, {{"Big", numbered_rows(1200)}});
    auto first = read_spreadsheet_text(path, 0, 500);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["tables"][0]["returned_rows"], 500);
    EXPECT_EQ((*first)["has_more"], true);
    EXPECT_EQ((*first)["is_complete"], false);
    // 1200 data rows less the 500 returned.
    EXPECT_EQ((*first)["remaining_rows"], 700);
    const std::string content = (*first)["content"];
    EXPECT_NE(content.find("## Sheet: Big (500 of 1200 rows, more available)"), std::string::npos);
    // The sum is the title, two blank lines, the sheet heading, one blank line, the header with
    // its separator, and ten rows. The text shows only ten rows although the table's data carries
    // all 500.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n') + 1, 1 + 2 + 1 + 1 + 2 + 10) << "ten preview rows";
    auto last = read_spreadsheet_text(path, 1000, 500);
    ASSERT_TRUE(last);
    // Offset 1000 leaves 200 of the 1200 rows, so the limit of 500 is not reached and the page
    // ends at row 1200 with nothing more to fetch.
    EXPECT_EQ((*last)["tables"][0]["returned_rows"], 200);
    EXPECT_EQ((*last)["tables"][0]["start_row"], 1001);
    EXPECT_EQ((*last)["tables"][0]["end_row"], 1200);
    EXPECT_EQ((*last)["tables"][0]["data"][0]["N"], "1001");
    EXPECT_EQ((*last)["has_more"], false);

    const fs::path two = book(format, {{"A", numbered_rows(600)}, {"B", numbered_rows(100)}});
    // The offset applies to each sheet on its own, not to the rows of the workbook in sequence:
    // 500 skips most of A's 600 rows and all of B's 100.
    auto page = read_spreadsheet_text(two, 500, 500);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["tables"][0]["returned_rows"], 100);
    EXPECT_EQ((*page)["tables"][1]["returned_rows"], 0);
    // A sheet that the offset has run past returns no rows, and this is marked by start_row 0 with
    // end_row at the sheet's total. Its remaining_rows is 0, not negative, so it cannot keep
    // has_more set.
    EXPECT_EQ((*page)["tables"][1]["start_row"], 0);
    EXPECT_EQ((*page)["tables"][1]["end_row"], 100);
    EXPECT_EQ((*page)["tables"][1]["remaining_rows"], 0);
    // The top-level figures sum over the sheets: 600 + 100 rows in total, 100 + 0 returned.
    EXPECT_EQ((*page)["total_rows"], 700);
    EXPECT_EQ((*page)["returned_rows"], 100);
    EXPECT_EQ((*page)["has_more"], false);
  }
}

TEST_F(Spreadsheet, HeadersAndCellKinds) {
  for (const WorkbookFormat& format : kWorkbookFormats) {
    // The ods workbook gets an empty string where the other two get the error cell #N/A, so the
    // row keeps five cells in all formats.
    const bool ods = std::string_view(format.extension) == "ods";
    const fs::path path =
        book(format, {{"S", {{"s:b", "s:a", "s:a", "", "s:x"},
                             {"s:1", "s:2", "s:3", "s:gap", "s:pipe | and\nbreak"},
                             {"date:45000", ods ? "s:" : "e:#N/A", "b:1", "b:0", "n:2.0"}}}});
    auto r = read_spreadsheet_text(path, 0, 500);
    ASSERT_TRUE(r) << r.error();
    const Json& data = (*r)["tables"][0]["data"];
    // Rows are objects keyed by header, so of the two "a" columns the later one wins: 3 replaces
    // 2. The column with an empty header is kept under the key "".
    EXPECT_EQ(data[0], (Json{{"a", "3"}, {"b", "1"}, {"", "gap"}, {"x", "pipe | and\nbreak"}})) << format.extension;
    // The date cell reads as empty text, booleans as "true" and "false", and 2.0 as "2". The "a"
    // value comes from the third column, again the later of the two.
    EXPECT_EQ(data[1], (Json{{"a", "true"}, {"b", ""}, {"", "false"}, {"x", "2"}})) << format.extension;
    const std::string content = (*r)["content"];
    // Columns appear in the sorted order of the JSON keys, not in sheet order, so the empty name
    // comes first and b follows a. Pipes and line breaks inside a cell go into the preview as they
    // are, which is why the last row spans two lines.
    EXPECT_NE(content.find("|  | a | b | x |\n| --- | --- | --- | --- |\n| gap | 3 | 1 | pipe | and\nbreak |"),
              std::string::npos)
        << content;
  }
}

// A stop asked for before the read ends it at the first row, in every format and when the
// format is detected; without it the same workbook reads.
TEST_F(Spreadsheet, AStopEndsTheRead) {
  std::stop_source stop;
  stop.request_stop();
  for (const WorkbookFormat& format : kWorkbookFormats) {
    const fs::path path = book(format, {{"Data", numbered_rows(3)}});
    // The ".dat" copy has the same bytes under an extension that names no format, which sends the
    // read through detection. A stop must come back as kRequestCancelled there too, not as a
    // failure to detect the format.
    const fs::path unnamed = dir_.path() / (std::string("book-") + format.extension + ".dat");
    fs::copy_file(path, unnamed, fs::copy_options::overwrite_existing);
    for (const fs::path& p : {path, unnamed}) {
      auto stopped = read_spreadsheet_text(p, 0, 500, stop.get_token());
      ASSERT_FALSE(stopped) << p;
      EXPECT_EQ(stopped.error(), kRequestCancelled) << p;
      // This token belongs to a source that was never asked to stop, so the read must behave as if
      // no token had been passed.
      auto read = read_spreadsheet_text(p, 0, 500, std::stop_source().get_token());
      ASSERT_TRUE(read) << p << ": " << read.error();
      EXPECT_EQ((*read)["total_rows"], 3) << p;
    }
  }
}

TEST_F(Spreadsheet, EmptyAndUnreadableSheets) {
  const fs::path path = dir_.path() / "odd.xlsx";
  // Three edge cases in one workbook: a sheet without cells, a chart sheet, and a sheet with a
  // header but no data rows.
  testing::write_test_xlsx(path, {{"Empty", {}}, {"chart:Chart", {}}, {"Header", {{"s:h"}}}});
  auto r = read_spreadsheet_text(path, 0, 500);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["sheets"], Json::array({"Empty", "Chart", "Header"}));
  // The chart sheet is listed by name but has no table, so indexes in "tables" do not match those
  // in "sheets": tables[1] is Header, the third sheet.
  ASSERT_EQ((*r)["tables"].size(), 2u);
  EXPECT_EQ((*r)["tables"][0]["total_rows"], 0);
  EXPECT_EQ((*r)["tables"][1]["total_rows"], 0);
  EXPECT_EQ((*r)["content"],
            "Excel file with 3 sheet(s): Empty, Chart, Header\n\n\n## Sheet: Empty (0 of 0 rows)\n\n\n## Sheet: Header (0 of 0 rows)\n");
  // Here the text ends in a line break, which closes the seventh line and does not count as an
  // eighth.
  EXPECT_EQ((*r)["lines"], 7);

  // A1 and XFD1048576: a used range of 17 billion positions, read from its two cells.
  SheetRows corners(1048576);
  // The first row is the header and holds one name, "top"; the other 16383 columns have none.
  corners[0] = {"s:top"};
  corners[1048575].assign(16384, "");
  corners[1048575][16383] = "s:corner";
  const fs::path wide = dir_.path() / "wide.xlsx";
  testing::write_test_xlsx(wide, {{"W", corners}});
  // Starts as an error, so the check after the measurement passes only if the lambda stored a
  // successful read.
  Result<Json> big = fail("not read");
  const std::int64_t wide_growth = testing::peak_rss_growth_kib([&] { big = read_spreadsheet_text(wide, 0, 2); });
  // The bound is in KiB, so this is 512 MiB. A dense grid over 1048576 x 16384 positions would
  // exceed it even at one byte each.
  EXPECT_LT(wide_growth, 512 * 1024) << "KiB";
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["tables"][0]["total_rows"], 1048575);
  // All unnamed columns fall under the single key "", so a row as wide as the sheet still becomes
  // an object with two entries.
  EXPECT_EQ((*big)["tables"][0]["data"][0], (Json{{"", ""}, {"top", ""}}));
  // Offset 1048574 is the last of the 1048575 data rows. "corner" sits in the last unnamed column,
  // so it is the value that stays under "".
  auto end = read_spreadsheet_text(wide, 1048574, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["tables"][0]["data"][0], (Json{{"", "corner"}, {"top", ""}}));

  // RK numbers of xlsb: integers and hundredths.
  const fs::path rk = dir_.path() / "rk.xlsb";
  // "rk100:1234" is stored as a whole number with the divide-by-100 mark, so it must read as
  // 12.34, while "rk:-7" checks that the sign survives.
  testing::write_test_xlsb(rk, {{"R", {{"s:int", "s:cents"}, {"rk:-7", "rk100:1234"}}}});
  auto rk_read = read_spreadsheet_text(rk, 0, 500);
  ASSERT_TRUE(rk_read) << rk_read.error();
  EXPECT_EQ((*rk_read)["tables"][0]["data"][0], (Json{{"int", "-7"}, {"cents", "12.34"}}));

  const fs::path text = dir_.path() / "book.bin";
  std::ofstream(text) << "just text\n";
  // ".bin" forces detection, and plain text fits none of the formats. The missing file below must
  // give an error result as well, not an exception.
  EXPECT_EQ(read_spreadsheet_text(text, 0, 500).error(), "Cannot detect file format");
  EXPECT_FALSE(read_spreadsheet_text(dir_.path() / "missing.xlsx", 0, 500));
}

TEST_F(Spreadsheet, HostileWorkbooksEndQuickly) {
  fs::path base = dir_.path() / "base.xlsx";
  testing::write_test_xlsx(base, {{"S", {{"s:h"}, {"s:v"}}}});
  // Ten entities, a to j, each holding ten references to the one before. The first is 10
  // characters long, so j would expand to 10 to the power of 10, about ten billion characters,
  // from a few hundred bytes.
  std::string entity_bomb = R"(<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa">)";
  for (int i = 1; i < 10; ++i) {
    entity_bomb += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int k = 0; k < 10; ++k) entity_bomb += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    entity_bomb += "\">";
  }
  entity_bomb += R"(]><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>&j;</t></si><si><t>v</t></si></sst>)";
  // 200,000 open elements inside one shared string, which would exhaust the call stack of a parser
  // that recurses once per level.
  std::string nesting = R"(<?xml version="1.0"?><sst><si>)";
  for (int i = 0; i < 200000; ++i) nesting += "<r>";
  nesting += "<t>deep</t>";
  for (int i = 0; i < 200000; ++i) nesting += "</r>";
  nesting += "</si><si><t>v</t></si></sst>";
  const auto original = testing::read_zip(base);
  const auto with_strings = [&](const std::string& name, const std::string& strings) {
    // The workbook of base.xlsx with its shared strings replaced.
    const fs::path path = dir_.path() / name;
    // Works on a copy, so each call starts from the unchanged parts of base.xlsx.
    auto entries = original;
    for (auto& [entry, bytes] : entries) {
      if (entry == "xl/sharedStrings.xml") bytes = strings;
    }
    testing::write_zip(path, entries);
    return path;
  };
  // A zip bomb: the shared strings inflate to 1 GiB of zeros from about 6 MB, twice the
  // limit of one part.
  const fs::path bomb = dir_.path() / "bomb.xlsx";
  auto without_strings = original;
  // The original part is taken out first, so the archive does not end up with two entries of the
  // same name.
  std::erase_if(without_strings, [](const auto& entry) { return entry.first == "xl/sharedStrings.xml"; });
  testing::write_zip_with_zeros(bomb, without_strings, "xl/sharedStrings.xml", 1ull << 30);
  auto package = OoxmlPackage::open(bomb);
  ASSERT_TRUE(package) << package.error();
  // Reading the part directly shows that the size limit works in the package layer: the growth
  // bound of 64 MiB is far below the 1 GiB the part inflates to, so it cannot have been held in
  // full before the refusal.
  const std::int64_t part_growth = testing::peak_rss_growth_kib(
      [&] { EXPECT_EQ(package->read_part("xl/sharedStrings.xml").error(), "part too large: xl/sharedStrings.xml"); });
  EXPECT_LT(part_growth, 64 * 1024) << "KiB";

  for (const fs::path& path : {with_strings("entities.xlsx", entity_bomb), with_strings("nesting.xlsx", nesting), bomb}) {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t growth = testing::peak_rss_growth_kib([&] {
      auto r = read_spreadsheet_text(path, 0, 500);
      // Both outcomes are accepted here, an error or a short page. What is fixed is that a
      // successful read does not spell out the expanded string, and that time and memory stay
      // bounded.
      if (r) { EXPECT_LT((*r)["content"].get<std::string>().size(), 4096u) << path; }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
    EXPECT_LT(growth, 512 * 1024) << path << ": peak RSS grew by " << growth << " KiB";
  }
}

// Counts written in the file (nesting, repeats, spaces, shared strings) are charged before
// memory is spent: deep groups read, costly ones end with a clean error.
TEST_F(Spreadsheet, CountsInTheFileStayWithinTheBudgets) {
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
      R"(<office:body><office:spreadsheet><table:table table:name="S">)";
  const std::string tail = "</table:table></office:spreadsheet></office:body></office:document-content>";
  // Builds an ods file from only its type entry and content.xml; the table argument is the raw XML
  // placed inside the single sheet "S".
  const auto ods = [&](const std::string& name, const std::string& table) {
    const fs::path path = dir_.path() / name;
    testing::write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                              {"content.xml", head + table + tail}});
    return path;
  };
  const std::string header_row =
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>h</text:p></table:table-cell></table:table-row>)";

  // 50,000 nested row groups around one row, after the header row.
  std::string nested = header_row;
  // Groups only wrap rows and add none, so the row inside must still be found as the first data
  // row under the header "h".
  for (int i = 0; i < 50'000; ++i) nested += "<table:table-row-group>";
  nested += R"(<table:table-row><table:table-cell office:value-type="string"><text:p>deep</text:p></table:table-cell></table:table-row>)";
  for (int i = 0; i < 50'000; ++i) nested += "</table:table-row-group>";
  auto deep = read_spreadsheet_text(ods("nested.ods", nested), 0, 500);
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ((*deep)["tables"][0]["data"][0]["h"], "deep");

  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  std::vector<Case> cases;
  // 300,000,000 spaces exceed 64 MiB, which is 67,108,864 bytes, though the element that asks for
  // them takes only a few dozen bytes.
  cases.push_back({"one space element asking for 300,000,000 spaces",
                   ods("spaces.ods", header_row +
                                         R"(<table:table-row><table:table-cell office:value-type="string"><text:p>)"
                                         R"(<text:s text:c="300000000"/></text:p></table:table-cell></table:table-row>)"),
                   "workbook has too much text: more than 64 MiB"});
  // 1 MiB of text repeated in 10 columns (within the budget) and 100 rows (not): a
  // thousand cells, a gigabyte of copies.
  cases.push_back({"repeated text",
                   ods("repeats.ods", header_row +
                                          R"(<table:table-row table:number-rows-repeated="100">)"
                                          R"(<table:table-cell table:number-columns-repeated="10" office:value-type="string"><text:p>)" +
                                          std::string(1 << 20, 'x') + "</text:p></table:table-cell></table:table-row>"),
                   "workbook has too much text: more than 64 MiB"});
  // 16,000,000 rows of 100 cells are 1.6 billion cells from one row element. Each holds a single
  // digit, and the error expected is the one for cells, not for text.
  cases.push_back({"repeated cells",
                   ods("cells.ods", header_row +
                                        R"(<table:table-row table:number-rows-repeated="16000000">)"
                                        R"(<table:table-cell table:number-columns-repeated="100" office:value-type="float" office:value="1"/>)"
                                        "</table:table-row>"),
                   "workbook has too many cells"});
  // 20,000,000 empty shared strings of two bytes each (record type 19, size 0).
  const fs::path base = dir_.path() / "base.xlsb";
  testing::write_test_xlsb(base, {{"S", {{"s:h"}, {"s:v"}}}});
  auto entries = testing::read_zip(base);
  for (auto& [entry, bytes] : entries) {
    if (entry != "xl/sharedStrings.bin") continue;
    bytes.clear();
    // The length is given explicitly because the second byte is zero and would otherwise end the
    // literal. The records come to 40 MB, and they count against the cell budget although they
    // hold no text.
    for (int i = 0; i < 20'000'000; ++i) bytes += std::string_view("\x13\x00", 2);
  }
  const fs::path strings = dir_.path() / "strings.xlsb";
  testing::write_zip(strings, entries);
  // Frees the 40 MB of records before the reads are measured.
  entries.clear();
  cases.push_back({"20,000,000 empty shared strings", strings, "workbook has too many cells"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty until the lambda runs, which keeps "the read never ran" apart from "the read was
    // refused".
    std::optional<Result<Json>> r;
    const std::int64_t growth = testing::peak_rss_growth_kib([&] { r = read_spreadsheet_text(c.path, 0, 500); });
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), c.error);
    // The bound is 200 MiB for each case, so the refusal has to come before the repeats are
    // expanded: the repeated text alone would take about 1000 MiB.
    EXPECT_LT(growth, 200 * 1024) << "peak RSS grew by " << growth << " KiB";
  }
}

// Doubles are written without an exponent, however large or small, and whole ones without a
// decimal point. Negative zero keeps its sign, NaN and the infinities have fixed spellings, and an
// empty cell gives empty text.
TEST(CellToText, Kinds) {
  const struct {
    CellValue value;
    const char* text;
  } cases[] = {
      {std::int64_t{-42}, "-42"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::string("line\nbreak"), "line\nbreak"},
      {true, "true"},
      {false, "false"},
      {std::monostate{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_to_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// HALVET_SOURCE_DIR has to be defined by the build as a string, so the fixtures are found whatever
// the working directory is.
std::filesystem::path xls_fixture(const char* name) {
  return std::filesystem::path(HALVET_SOURCE_DIR) / "tests/documents/fixtures" / name;
}

TEST(LegacyXls, DataExampleAndCellKinds) {
  auto data = read_spreadsheet_text(xls_fixture("data.xls"), 0, 500);
  ASSERT_TRUE(data) << data.error();
  // The same text as the xlsx, xlsb and ods example above, so a change to the layout has to be
  // made in both places.
  EXPECT_EQ((*data)["content"],
            "Excel file with 1 sheet(s): Data\n\n\n## Sheet: Data (2 of 2 rows)\n\n| Name | Qty |\n| --- | --- |\n"
            "| apple | 3 |\n| pear | 1.5 |");
  EXPECT_EQ((*data)["lines"], 9);

  auto kinds = read_spreadsheet_text(xls_fixture("kinds.xls"), 0, 500);
  ASSERT_TRUE(kinds) << kinds.error();
  EXPECT_EQ((*kinds)["sheets"], Json::array({"Kinds", "Empty"}));
  // FreeXL has no boolean cells: TRUE arrives as the integer 1.
  EXPECT_EQ((*kinds)["tables"][0]["data"][0],
            (Json{{"date", ""}, {"flag", "1"}, {"whole", "2"}, {"text", "two\nlines"}}));
  EXPECT_EQ((*kinds)["tables"][1]["total_rows"], 0);

  // Any other extension tries the formats in turn.
  const testing::TempDir dir;
  std::filesystem::copy_file(xls_fixture("data.xls"), dir.path() / "data.bin");
  auto detected = read_spreadsheet_text(dir.path() / "data.bin", 0, 500);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ((*detected)["tables"][0]["total_rows"], 2);
  // Written as ods under an upper-case extension that names no format, so detection has to get
  // past the formats that do not match.
  testing::write_test_ods(dir.path() / "sheet.DAT", {{"D", {{"s:h"}, {"n:1"}}}});
  auto ods = read_spreadsheet_text(dir.path() / "sheet.DAT", 0, 500);
  ASSERT_TRUE(ods) << ods.error();
  EXPECT_EQ((*ods)["tables"][0]["data"][0]["h"], "1");
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// Workbooks small on disk that spell out far more than a reader should hold, made here.
TEST(SpreadsheetBombs, AHugeSheetIsRefusedAndAWidePageIsCut) {
  // Each budget is crossed by a workbook of its own, and the error text tells which one stopped
  // the read. The last part covers a page that is too large, which is shortened and not refused.
  testing::TempDir dir;
  // 40 MiB of four-digit cells behind a sheet part: past the inflated sheet budget before
  // the cell budget.
  const fs::path deep = dir.path() / "deep.xlsx";
  testing::write_test_xlsx(deep, {{"Deep", {{"s:N"}, {"n:1"}}}});
  auto entries = testing::read_zip(deep);
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  // A row is 1,000 cells of 18 bytes, about 18 KB, so some 2,330 rows fill the 40 MiB. That is
  // also over two million cells, more than the two-sheet case below is refused for, so the error
  // shows which limit is met first.
  const std::string row = "<row>" + [] {
    std::string cells;
    for (int i = 0; i < 1000; ++i) cells += "<c><v>1000</v></c>";
    return cells;
  }() + "</row>";
  while (xml.size() < (40u << 20)) xml += row;
  xml += "</sheetData></worksheet>";
  // Only one entry has this name, so the buffer is moved once and not used again.
  for (auto& [name, bytes] : entries)
    if (name == "xl/worksheets/sheet1.xml") bytes = std::move(xml);
  testing::write_zip(deep, entries);
  auto refused = read_spreadsheet_text(deep, 0, 500);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("inflates beyond"), std::string::npos) << refused.error();

  // The cell and text budgets are the workbook's, not a sheet's: two sheets of 1,100,000
  // cells each, and one string of 1 KiB shown by 70,000 cells (70 MB of copies).
  const auto with_sheets = [&](const std::string& name, const std::vector<std::string>& sheets,
                               const std::string& strings) {
    const fs::path path = dir.path() / name;
    std::vector<std::pair<std::string, SheetRows>> named;
    // The placeholder rows only make the writer produce a valid workbook with the right number of
    // sheets; their XML is replaced below. Sheet parts are numbered from 1, hence i + 1.
    for (std::size_t i = 0; i < sheets.size(); ++i) named.push_back({"S" + std::to_string(i + 1), {{"s:h"}, {"s:v"}}});
    testing::write_test_xlsx(path, named);
    auto parts = testing::read_zip(path);
    for (auto& [part, bytes] : parts) {
      for (std::size_t i = 0; i < sheets.size(); ++i)
        if (part == "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml") bytes = sheets[i];
      // An empty argument keeps the shared strings the writer made, which suits sheets that hold
      // plain numbers.
      if (part == "xl/sharedStrings.xml" && !strings.empty()) bytes = strings;
    }
    testing::write_zip(path, parts);
    return path;
  };
  // Puts all the cells into one row. They carry no reference of their own, so their column follows
  // from their order.
  const auto sheet_of = [](std::size_t count, const std::string& cell) {
    std::string sheet =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row>)";
    for (std::size_t i = 0; i < count; ++i) sheet += cell;
    return sheet + "</row></sheetData></worksheet>";
  };
  const std::string million = sheet_of(1'100'000, "<c><v>1</v></c>");
  auto two_sheets = read_spreadsheet_text(with_sheets("two.xlsx", {million, million}, ""), 0, 500);
  ASSERT_FALSE(two_sheets);
  EXPECT_EQ(two_sheets.error(), "workbook has too many cells");
  auto one_sheet = read_spreadsheet_text(with_sheets("one.xlsx", {million}, ""), 0, 500);
  ASSERT_TRUE(one_sheet) << one_sheet.error();
  // One sheet of 1,100,000 cells is within the budget and two are not, so the count runs across
  // sheets. The single row is the header, which leaves no data rows.
  EXPECT_EQ((*one_sheet)["tables"][0]["total_rows"], 0);
  const std::string strings = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" +
                              std::string(1024, 's') + "</t></si></sst>";
  // 70,000 copies of 1,024 bytes are 71,680,000 bytes, over the 67,108,864 of 64 MiB, while the
  // file stores the string once.
  auto copies = read_spreadsheet_text(
      with_sheets("copies.xlsx", {sheet_of(70'000, R"(<c t="s"><v>0</v></c>)")}, strings), 0, 500);
  ASSERT_FALSE(copies);
  EXPECT_EQ(copies.error(), "workbook has too much text: more than 64 MiB");

  // 2,000 named columns: a page of 500 rows would be a million cells; it is cut to whole
  // rows within the page budget and says there is more.
  SheetRows wide{{}};
  for (int c = 0; c < 2000; ++c) wide[0].push_back("s:column-" + std::to_string(c));
  // Each data row fills only its first column, but a returned row still counts as 2,000 cells, one
  // for each named column.
  for (int r = 0; r < 1000; ++r) wide.push_back({"n:" + std::to_string(r)});
  const fs::path path = dir.path() / "wide.xlsx";
  testing::write_test_xlsx(path, {{"Wide", wide}});
  auto first = read_spreadsheet_text(path, 0, 500);
  ASSERT_TRUE(first) << first.error();
  const Json& table = (*first)["tables"][0];
  const std::uint64_t returned = table["returned_rows"];
  // At least one row has to come back, or a caller that moves on by returned_rows would never
  // advance.
  EXPECT_GT(returned, 0u);
  EXPECT_LT(returned, 500u);
  // 250,000 cells at 2,000 a row allow at most 125 rows.
  EXPECT_LE(returned * 2000, 250'000u);
  EXPECT_EQ(table["has_more"], true);
  EXPECT_EQ((*first)["has_more"], true);
  EXPECT_EQ(table["remaining_rows"], 1000 - returned);
  // The next page starts where this one stopped.
  auto next = read_spreadsheet_text(path, returned, 500);
  ASSERT_TRUE(next) << next.error();
  // Rows are numbered from 0 here, so the row at offset "returned" holds that same number; a
  // skipped or repeated row would show up as a different value.
  EXPECT_EQ((*next)["tables"][0]["data"][0]["column-0"], std::to_string(returned));
}

}  // namespace
}  // namespace halvet
