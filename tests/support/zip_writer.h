#pragma once
// Writes small zip archives for tests of package readers (office documents, workbooks).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvet::testing {

// (entry name, bytes) in archive order; the archive replaces any file at `path`. Throws
// std::runtime_error when the archive cannot be written.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A zip bomb: `entries` stored as they are, then `zeros_name` holding `zeros_bytes` zero
// bytes (at most 4 GiB - 1) as a hand-built deflate stream of about 1/160 that size, its
// header giving the true size. Its checksum is left 0, so only a reader that stops before
// the end reads it without a CRC error. Throws std::runtime_error when it cannot be written.
void write_zip_with_zeros(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, std::string>>& entries,
                          const std::string& zeros_name, std::uint64_t zeros_bytes);

// Every entry of an archive, in order (throws std::runtime_error when it cannot be read).
std::vector<std::pair<std::string, std::string>> read_zip(const std::filesystem::path& path);

// A one-entry-per-sheet xlsx. Each cell is written as "<kind>:<text>": s (shared string),
// str (formula string), inline (inline string), n (number), b (boolean 0/1), e (error),
// date (a number in a date style); an empty cell spec writes no cell. A sheet whose name
// starts with "chart:" is a chart sheet.
using SheetRows = std::vector<std::vector<std::string>>;
void write_test_xlsx(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets);

// The same workbook as binary records (xlsb): numbers as 8-byte reals, "rk:<int>" as an
// integer RK number, "rk100:<int>" as an RK number scaled by 1/100.
void write_test_xlsb(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets);

// The same workbook as an OpenDocument spreadsheet (s, n, b, date, e; e reads as a string
// there, so tests leave it out).
void write_test_ods(const std::filesystem::path& path, const std::vector<std::pair<std::string, SheetRows>>& sheets);

}  // namespace halvet::testing
