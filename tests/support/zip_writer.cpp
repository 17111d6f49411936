/*
 * Builds zip-based fixtures for tests and reads archives back. The three spreadsheet writers turn
 * the same cell specs, strings of the form "kind:text", into XML or binary parts held in memory,
 * and hand the finished list of parts to write_zip, which stores it through libzip. Cells with
 * shared text add to a string table while the sheets are built, so that table is written out after
 * the last sheet. write_zip_with_zeros goes round libzip and lays out the headers byte by byte, so
 * a huge run of zeros takes up memory only in its compressed form. Failures in the zip functions
 * are thrown as std::runtime_error.
 */
#include "support/zip_writer.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace halvet::testing {
namespace {

// Works in one pass, so the ampersands it inserts are not escaped again. Apostrophes pass
// unchanged, so the result fits element text and double-quoted attributes, not single-quoted ones.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Turns a zero-based column into spreadsheet letters. There is no zero digit, so one is subtracted
// before each division: 0 gives "A", 25 gives "Z", and 26 becomes 27, which yields 'A' (26 % 26),
// then 'A' again from 26 / 26 = 1, so "AA".
std::string column_letters(std::size_t index) {
  std::string out;
  ++index;
  while (index > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (index - 1) % 26));
    index = (index - 1) / 26;
  }
  return out;
}

// Splits at the first colon only, so the text may hold colons itself: "str:a:b" gives "str" and
// "a:b". Without a colon the whole spec is the kind and the text is empty.
std::pair<std::string, std::string> split_spec(const std::string& spec) {
  const std::size_t colon = spec.find(':');
  return {spec.substr(0, colon), colon == std::string::npos ? std::string() : spec.substr(colon + 1)};
}

}  // namespace

// Replaces a file already at `path`. Entries keep the order of the list, and a repeated name makes
// zip_file_add fail, which throws. libzip writes the file in zip_close, so an error before that
// discards the archive with nothing written.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // The archive keeps the source until zip_close; it copies nothing, so hand it a buffer
    // it frees itself.
    // libzip never frees the buffer of an empty entry, so an empty one gets none.
    void* copy = bytes.empty() ? nullptr : std::malloc(bytes.size());
    if (copy) std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), copy ? 1 : 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

namespace {

// CRC-32 as zip headers hold it, one bit at a time. `0u - (crc & 1u)` is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch. Empty input gives 0.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the lowest `bytes` bytes of `value`, low byte first, and silently drops higher ones, so
// callers must keep values within the field width. 0x04034b50 in 4 bytes comes out as 50 4B 03 04.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A raw deflate stream of `count` zero bytes: one fixed-Huffman block with a literal zero,
// then copies of 258 bytes at distance 1, then shorter copies or literals for the rest.
std::string deflated_zeros(std::uint64_t count) {
  std::string out;
  std::uint64_t bits = 0;
  int used = 0;
  // After each call fewer than 8 bits stay pending in `bits`, so the longest piece, 13 bits,
  // always fits the 64-bit buffer.
  const auto put_bits = [&](std::uint32_t value, int n) {  // least significant bit first
    bits |= static_cast<std::uint64_t>(value) << used;
    used += n;
    while (used >= 8) {
      out += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      used -= 8;
    }
  };
  // Huffman codes go most significant bit first: the code with its bits reversed.
  const auto reversed = [](std::uint32_t code, int n) {
    std::uint32_t out = 0;
    for (int i = 0; i < n; ++i) out |= ((code >> (n - 1 - i)) & 1u) << i;
    return out;
  };
  const auto put_code = [&](std::uint32_t code, int n) { put_bits(reversed(code, n), n); };
  put_bits(1, 1);  // final block
  put_bits(1, 2);  // fixed Huffman codes
  std::uint64_t left = count;
  // A copy at distance 1 repeats the byte before it, so one zero must exist as a literal before
  // the first copy. With a count of 0 the block holds nothing but its end code.
  if (left > 0) {
    put_code(0x30, 8);  // literal 0
    --left;
  }
  // Length code 285 (258 bytes), then distance code 0 (distance 1): 13 bits, put at once.
  const std::uint32_t copy = reversed(0xC5, 8) | reversed(0, 5) << 8;
  // The remainder, at most 257 bytes, goes out as literals. For a count of 1000, one literal
  // leaves 999, three copies cover 774 of them and 225 literals finish the run. Each copy costs 13
  // bits for 258 bytes, so the output is still roughly 1/159 of a long run.
  for (; left >= 258; left -= 258) put_bits(copy, 13);
  for (; left > 0; --left) put_code(0x30, 8);
  put_code(0, 7);  // end of block
  // The last partial byte is padded with zero bits; without this the end code could be cut off.
  if (used > 0) out += static_cast<char>(bits & 0xFF);
  return out;
}

}  // namespace

void write_zip_with_zeros(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, std::string>>& entries,
                          const std::string& zeros_name, std::uint64_t zeros_bytes) {
  // The size fields written below are 4 bytes wide and put_le would cut a larger value without
  // notice.
  if (zeros_bytes > 0xFFFFFFFFu) throw std::runtime_error("zeros entry too large for a plain zip header");
  // `size` is the length after unpacking and `data` holds the bytes as they lie in the archive.
  // They agree for method 0 (stored) and differ for method 8 (deflate).
  struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t size;
    std::string data;
  };
  std::vector<Entry> all;
  for (const auto& [name, bytes] : entries) all.push_back({name, 0, crc32_of(bytes), bytes.size(), bytes});
  all.push_back({zeros_name, 8, 0, zeros_bytes, deflated_zeros(zeros_bytes)});
  std::string file;
  std::string directory;
  for (const Entry& e : all) {
    // Taken before anything is appended, because the directory must point at the start of this
    // entry's local header.
    const std::uint64_t offset = file.size();
    // These 26 bytes are identical in the local header and in the directory record, so they are
    // built once. Their order is fixed by the zip format: with its 4-byte signature the local
    // header comes to 30 bytes, and the directory record to 46 before the name.
    std::string common;
    put_le(common, 20, 2);  // version needed
    put_le(common, 0, 2);   // flags
    put_le(common, e.method, 2);
    put_le(common, 0, 2);       // time
    // The day sits in the low 5 bits, the month in the next 4 and the years since 1980 above: 0x21
    // is 1 + (1 << 5) + 0.
    put_le(common, 0x21, 2);    // date: 1980-01-01
    put_le(common, e.crc, 4);
    put_le(common, e.data.size(), 4);
    put_le(common, e.size, 4);
    put_le(common, e.name.size(), 2);
    put_le(common, 0, 2);  // extra field length
    put_le(file, 0x04034b50, 4);
    file += common + e.name + e.data;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, 20, 2);  // version made by
    directory += common;
    put_le(directory, 0, 2);  // comment length
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, 0, 4);  // external attributes
    put_le(directory, offset, 4);
    directory += e.name;
  }
  // Must be read before the directory is appended, since the end record gives the place where the
  // directory begins.
  const std::uint64_t directory_offset = file.size();
  file += directory;
  // The end record: two disk numbers, the entry count for this disk and in total, the directory's
  // size and offset, and an empty comment.
  put_le(file, 0x06054b50, 4);
  put_le(file, 0, 2);
  put_le(file, 0, 2);
  put_le(file, all.size(), 2);
  put_le(file, all.size(), 2);
  put_le(file, directory.size(), 4);
  put_le(file, directory_offset, 4);
  put_le(file, 0, 2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // A failed open leaves the stream in error too, so this one check covers both opening and
  // writing.
  if (!out) throw std::runtime_error("writing the zip failed");
}

// Returns the entries in archive order, each unpacked in full into memory.
std::vector<std::pair<std::string, std::string>> read_zip(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  std::vector<std::pair<std::string, std::string>> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t info;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info);
    // The buffer has exactly the unpacked size, so a read that returns fewer bytes counts as a
    // failure below. An empty entry reads 0 of 0 bytes and passes.
    std::string bytes(info.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr || zip_fread(file, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
      zip_discard(archive);
      throw std::runtime_error("zip_fread failed");
    }
    zip_fclose(file);
    // info.name points into memory owned by the archive, so the string copy made here must come
    // before zip_discard.
    entries.emplace_back(info.name, std::move(bytes));
  }
  // Closes without writing anything back, which suits an archive opened for reading.
  zip_discard(archive);
  return entries;
}

// Each sheet is known by its position: sheet i gets the id "rId" and the part number i + 1, and
// the workbook and the relationships must carry the same id for a reader to find the part.
void write_test_xlsx(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets) {
  std::vector<std::string> shared;
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(<Relationship Id="rShared" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto& [raw_name, rows] = sheets[i];
    // A "chart:" prefix is cut from the name and turns the sheet into a chart sheet. Its rows are
    // still walked, so its "s" cells do add shared strings, but the resulting XML is replaced by a
    // stub when the part is stored.
    const bool chart = raw_name.starts_with("chart:");
    const std::string name = chart ? raw_name.substr(6) : raw_name;
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string part = (chart ? "chartsheets/sheet" : "worksheets/sheet") + std::to_string(i + 1) + ".xml";
    workbook += R"(<sheet name=")" + xml_escape(name) + R"(" sheetId=")" + std::to_string(i + 1) + R"(" r:id=")" + id + R"("/>)";
    rels += R"(<Relationship Id=")" + id + R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
            (chart ? "chartsheet" : "worksheet") + R"(" Target=")" + part + R"("/>)";
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Empty rows and cells are left out rather than written blank. The numbers still come from
      // the position, so rows {"n:1"}, {}, {"n:2"} give cells A1 and A3 with no row 2.
      if (rows[r].empty()) continue;
      xml += R"(<row r=")" + std::to_string(r + 1) + R"(">)";
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (rows[r][c].empty()) continue;
        const auto [kind, text] = split_spec(rows[r][c]);
        const std::string ref = column_letters(c) + std::to_string(r + 1);
        if (kind == "s") {
          // Texts are not merged: a repeated text gets a second entry, so the index is always that
          // of the entry just added.
          shared.push_back(text);
          xml += R"(<c r=")" + ref + R"(" t="s"><v>)" + std::to_string(shared.size() - 1) + "</v></c>";
        } else if (kind == "inline") {
          // The text is split over two runs, the second being "!". A reader has to join them:
          // "inline:ab" reads as "ab!".
          xml += R"(<c r=")" + ref + R"(" t="inlineStr"><is><r><t>)" + xml_escape(text) + "</t></r><r><t>!</t></r></is></c>";
        } else if (kind == "date") {
          // Style 1 is the second entry of cellXfs below, which has the custom date format. The
          // text goes in unescaped and should be a serial number.
          xml += R"(<c r=")" + ref + R"(" s="1"><v>)" + text + "</v></c>";
        } else {
          // Kinds other than those above become the cell's type attribute as they stand, so "b:1"
          // gives t="b". "n" gets no attribute, since a cell without one is numeric.
          const std::string t = kind == "n" ? "" : R"( t=")" + kind + R"(")";
          xml += R"(<c r=")" + ref + R"(")" + t + "><v>" + xml_escape(text) + "</v></c>";
        }
      }
      xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    entries.emplace_back("xl/" + part, chart ? std::string("<chartsheet/>") : xml);
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  std::string shared_xml = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // The order must stay that of `shared`, because cells refer to strings by index. Without
  // xml:space a reader may drop blanks at the ends of a text.
  for (const std::string& s : shared) shared_xml += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
  shared_xml += "</sst>";
  const std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="&quot;day&quot; yyyy-mm-dd"/></numFmts>)"
      R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  types += "</Types>";
  std::vector<std::pair<std::string, std::string>> all = {
      {"[Content_Types].xml", types},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/sharedStrings.xml", shared_xml},
      {"xl/styles.xml", styles}};
  all.insert(all.end(), entries.begin(), entries.end());
  write_zip(path, all);
}

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow. 156 gives 9C
// 01 and 626 gives F2 04. The loop tests at its end so that 0 still produces one byte.
void put_biff12_varint(std::string& out, std::uint32_t value) {
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
}

// The length counts the body alone, not the type or itself; readers use it to step over records
// they do not know.
void put_biff12_record(std::string& out, std::uint32_t type, const std::string& body) {
  put_biff12_varint(out, type);
  put_biff12_varint(out, static_cast<std::uint32_t>(body.size()));
  out += body;
}

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A 4-byte character count, then UTF-16LE with a zero high byte: "ab" gives 02 00 00 00 61 00 62
// 00. Input must be ASCII, as each byte of a longer UTF-8 sequence would become a character of its
// own.
std::string wide(const std::string& ascii) {
  std::string out = le32(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Copies the double as the machine stores it, so the little-endian order the format needs depends
// on a little-endian host.
std::string real8(double value) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &value, 8);
  return out;
}

}  // namespace

// Takes the same specs as write_test_xlsx, with "rk" and "rk100" added and no special meaning for
// a "chart:" name.
void write_test_xlsb(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets) {
  std::vector<std::string> shared;
  std::string workbook;
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/>)"
      R"(<Relationship Id="rShared" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>)";
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto& [name, rows] = sheets[i];
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string part = "worksheets/sheet" + std::to_string(i + 1) + ".bin";
    // `id` must match the relationship written next, which leads from this record to the sheet's
    // part.
    put_biff12_record(workbook, 156, le32(0) + le32(static_cast<std::uint32_t>(i + 1)) + wide(id) + wide(name));
    rels += R"(<Relationship Id=")" + id +
            R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target=")" + part +
            R"("/>)";
    std::string sheet;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].empty()) continue;
      // Rows and columns are stored from zero here, unlike the "A1" references of the XML format.
      // Cells carry no row number, so this record must come before the cells of its row.
      put_biff12_record(sheet, 0, le32(static_cast<std::uint32_t>(r)) + std::string(13, '\0'));
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (rows[r][c].empty()) continue;
        const auto [kind, text] = split_spec(rows[r][c]);
        // Every cell body starts with its column and its style index; index 1 is the second cell
        // format in the styles part.
        const std::string cell = le32(static_cast<std::uint32_t>(c)) + le32(kind == "date" ? 1 : 0);
        if (kind == "s") {
          shared.push_back(text);
          put_biff12_record(sheet, 7, cell + le32(static_cast<std::uint32_t>(shared.size() - 1)));
        } else if (kind == "inline") {
          // The "!" is appended so that an "inline" spec reads the same as from write_test_xlsx.
          put_biff12_record(sheet, 6, cell + wide(text + "!"));
        } else if (kind == "str") {
          put_biff12_record(sheet, 8, cell + wide(text) + le16(0) + le32(0));
        } else if (kind == "rk" || kind == "rk100") {
          // An RK number keeps an integer in its upper 30 bits; bit 1 marks it as an integer and
          // bit 0 says to divide by 100. "rk:5" gives 22, and "rk100:1234" gives 4936 | 3 = 4939,
          // read as 12.34. The cast to unsigned comes before the shift so that negative values
          // keep their bit pattern.
          const std::uint32_t rk = (static_cast<std::uint32_t>(std::stoi(text)) << 2) | 2u | (kind == "rk100" ? 1u : 0u);
          put_biff12_record(sheet, 2, cell + le32(rk));
        } else if (kind == "b") {
          put_biff12_record(sheet, 4, cell + std::string(1, text == "1" ? '\1' : '\0'));
        } else if (kind == "e") {
          // The text of the spec is ignored: error cells all carry this one code.
          put_biff12_record(sheet, 3, cell + std::string(1, '\x2A'));
        } else {
          // Takes "n", "date" and kinds not named above; std::stod throws when the text does not
          // start with a number.
          put_biff12_record(sheet, 5, cell + real8(std::stod(text)));
        }
      }
    }
    entries.emplace_back("xl/" + part, sheet);
  }
  rels += "</Relationships>";
  std::string strings;
  for (const std::string& text : shared) put_biff12_record(strings, 19, std::string(1, '\0') + wide(text));
  std::string styles;
  put_biff12_record(styles, 44, le16(164) + wide("\"day\" yyyy-mm-dd"));
  put_biff12_record(styles, 626, le32(1));  // cell style XFs: not cell formats
  // A reader that counted this record as a cell format would see formats 14, 0, 164 instead of 0,
  // 164, so date cells with index 1 would resolve to 0 and plain cells to 14.
  put_biff12_record(styles, 47, le16(0xFFFF) + le16(14) + std::string(12, '\0'));
  put_biff12_record(styles, 627, "");
  // The count must equal the number of format records that follow before the closing record.
  put_biff12_record(styles, 617, le32(2));
  put_biff12_record(styles, 47, le16(0) + le16(0) + std::string(12, '\0'));
  put_biff12_record(styles, 47, le16(0) + le16(164) + std::string(12, '\0'));
  put_biff12_record(styles, 618, "");
  std::vector<std::pair<std::string, std::string>> all = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"xl/workbook.bin", workbook},
      {"xl/_rels/workbook.bin.rels", rels},
      {"xl/sharedStrings.bin", strings},
      {"xl/styles.bin", styles}};
  all.insert(all.end(), entries.begin(), entries.end());
  write_zip(path, all);
}

// Puts all sheets into one content.xml. Cells have no addresses there and are placed by order
// alone, so empty rows and cells must be written out, not skipped as in the other two writers.
void write_test_ods(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets) {
  std::string content =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
      R"(<office:body><office:spreadsheet>)";
  for (const auto& [name, rows] : sheets) {
    content += R"(<table:table table:name=")" + xml_escape(name) + R"(">)";
    for (const auto& row : rows) {
      content += "<table:table-row>";
      for (const std::string& spec : row) {
        const auto [kind, text] = split_spec(spec);
        if (spec.empty()) {
          content += "<table:table-cell/>";
        } else if (kind == "n") {
          // The text is used unescaped both as the value and as the displayed text, so it must be
          // a plain number.
          content += R"(<table:table-cell office:value-type="float" office:value=")" + text + R"("><text:p>)" + text +
                     "</text:p></table:table-cell>";
        } else if (kind == "b") {
          content += std::string(R"(<table:table-cell office:value-type="boolean" office:boolean-value=")") +
                     (text == "1" ? "true" : "false") + R"("/>)";
        } else if (kind == "date") {
          // The date is fixed and the text of the spec is ignored.
          content += R"(<table:table-cell office:value-type="date" office:date-value="2024-01-02"/>)";
        } else {
          // The remaining kinds, such as "s", "str" and "inline", all become plain strings, and
          // "inline" gets no "!" here.
          content += R"(<table:table-cell office:value-type="string"><text:p>)" + xml_escape(text) +
                     "</text:p></table:table-cell>";
        }
      }
      content += "</table:table-row>";
    }
    content += "</table:table>";
  }
  content += "</office:spreadsheet></office:body></office:document-content>";
  // The OpenDocument package format expects mimetype as the first entry, and write_zip keeps the
  // list's order.
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

}  // namespace halvet::testing
