#pragma once
// The metadata record beside a fetched or downloaded document text, and the heading map of
// a Markdown-like text that it stores.
//
// The heading scan knows "## " and "### " lines and a text line underlined by three or
// more "=" (level 1) or "-" (level 2); a section runs to the line before the next heading
// of the same or a higher rank, else to the last line. The outline lists the level-2
// sections in line order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// One heading's section: lines counted from 1, `end` inclusive, `lines` = end - start + 1.
struct SectionInfo {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t lines = 0;
  std::uint8_t level = 0;

  OrderedJson to_json() const;
  static Result<SectionInfo> from_json(const Json& value);
  bool operator==(const SectionInfo&) const = default;
};

// Heading title to its section; a title found twice keeps the later heading. Ordered by
// title, so a record is written the same way every time.
using SectionMap = std::map<std::string, SectionInfo>;

SectionMap scan_markdown_sections(std::string_view text);

// "<title>: lines <start>-<end> (<lines> lines)" per level-2 section, by start line.
std::vector<std::string> outline_sections(const SectionMap& sections);

struct DocumentMetadata {
  std::optional<std::string> source_kind;
  std::optional<std::string> source_identity;
  std::optional<std::string> patent_id;
  std::optional<std::string> paper_id;
  std::optional<std::string> patent_number;
  std::optional<std::string> title;
  std::optional<std::string> canonical_url;
  std::vector<std::string> canonical_url_candidates;
  std::string url;
  std::string downloaded_at;
  std::uint64_t file_size = 0;
  std::uint64_t line_count = 0;
  std::uint64_t char_count = 0;
  SectionMap sections;

  // Every field, in field order; absent texts as null.
  OrderedJson to_json() const;
  // Strict: an object, no repeated member, unknown members skipped; the first missing
  // member named in the order url, downloaded_at, file_size, line_count, char_count, sections.
  static Result<DocumentMetadata> from_json(const Json& value);
  bool operator==(const DocumentMetadata&) const = default;
};

// The document's path with the file name's extension replaced by "meta.json"; a leading
// full stop is no extension (.profile -> .profile.meta.json, archive.tar.gz ->
// archive.tar.meta.json, notes -> notes.meta.json).
std::filesystem::path document_metadata_path(const std::filesystem::path& document);

// The record as its file holds it: pretty JSON, two blanks, no final line feed.
std::string document_metadata_text(const DocumentMetadata& record);

// Writes the record beside the document, replacing the file whole (temporary file and
// rename); the folder must exist. Error: the operating system's text.
Status write_document_metadata(const std::filesystem::path& document, const DocumentMetadata& record);

// Reads the record beside the document. Error: the file read's text or the JSON reader's.
Result<DocumentMetadata> read_document_metadata(const std::filesystem::path& document);

}  // namespace halvet
