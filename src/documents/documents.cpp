/*
 * Turns the headings of a Markdown-like text into a map of line ranges, and keeps such a map with
 * a document's other metadata in a JSON file beside it. The scan collects headings in a forward
 * pass, then finds where each section ends in a backward pass. The map is keyed by title, so the
 * outline has to restore line order itself. Writing and reading share one path rule and a matching
 * pair of JSON conversions, so a member changed in one conversion must change in the other.
 */
#include "documents/documents.h"

#include <algorithm>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// A heading as the forward pass finds it, before its end is known. The level must stay within 1 to
// 3, because it indexes the four-slot table of the backward pass.
struct FoundHeading {
  std::string title;
  std::uint64_t line = 0;
  std::uint8_t level = 0;
};

// A line of at least three characters, all `mark`.
bool is_heading_underline(std::string_view line, char mark) {
  return line.size() >= 3 && std::all_of(line.begin(), line.end(), [mark](char c) { return c == mark; });
}

// The lines of the text, a carriage return before a line feed taken with the break.
std::vector<std::string_view> section_scan_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed adds no
  // empty line: "a\n" gives one line, "a\n\n" gives two.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

OrderedJson SectionInfo::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["start"] = start;
  out["end"] = end;
  out["lines"] = lines;
  out["level"] = level;
  return out;
}

Result<SectionInfo> SectionInfo::from_json(const Json& value) {
  SectionInfo info;
  JsonObjectReader in(value, "struct SectionInfo");
  in.required("start", info.start).required("end", info.end).required("lines", info.lines).required("level", info.level);
  return in.finish(info);
}

SectionMap scan_markdown_sections(std::string_view text) {
  const std::vector<std::string_view> lines = section_scan_lines(text);
  std::vector<FoundHeading> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::uint64_t number = i + 1;
    if (line.starts_with("### ")) {
      found.push_back({std::string(trim(line.substr(4))), number, 3});
    } else if (line.starts_with("## ")) {
      found.push_back({std::string(trim(line.substr(3))), number, 2});
    } else if (i + 1 < lines.size() && !trim(line).empty()) {
      if (is_heading_underline(lines[i + 1], '=')) {
        found.push_back({std::string(trim(line)), number, 1});
      } else if (is_heading_underline(lines[i + 1], '-')) {
        found.push_back({std::string(trim(line)), number, 2});
      }
    }
  }
  const std::uint64_t last_line = lines.size();
  SectionMap sections;
  // Walking back, the nearest later heading of each rank is known, so every end is found
  // in one pass: the next heading of level <= L is the nearest among levels 1..L.
  std::uint64_t next_at_level[4] = {0, 0, 0, 0};  // 0: none after this point
  std::vector<std::uint64_t> ends(found.size());
  for (std::size_t k = found.size(); k-- > 0;) {
    const FoundHeading& h = found[k];
    std::uint64_t next = 0;
    for (int level = 1; level <= h.level; ++level) {
      if (next_at_level[level] != 0 && (next == 0 || next_at_level[level] < next)) next = next_at_level[level];
    }
    ends[k] = next == 0 ? last_line : next - 1;
    // Overwriting the slot is right because this heading is nearer to all those still to be
    // visited. It must follow the lookup, or the heading would find itself as its own successor.
    next_at_level[h.level] = h.line;
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    const FoundHeading& h = found[k];
    sections.insert_or_assign(h.title, SectionInfo{h.line, ends[k], ends[k] - h.line + 1, h.level});
  }
  return sections;
}

std::vector<std::string> outline_sections(const SectionMap& sections) {
  // Pointers into the map avoid copying titles; they stay valid because the map is not changed
  // here.
  std::vector<std::pair<const std::string*, const SectionInfo*>> level2;
  for (const auto& [title, info] : sections) {
    if (info.level == 2) level2.emplace_back(&title, &info);
  }
  std::sort(level2.begin(), level2.end(), [](const auto& a, const auto& b) { return a.second->start < b.second->start; });
  std::vector<std::string> out;
  out.reserve(level2.size());
  for (const auto& [title, info] : level2) {
    out.push_back(concat(*title, ": lines ", info->start, "-", info->end, " (", info->lines, " lines)"));
  }
  return out;
}

OrderedJson DocumentMetadata::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["source_kind"] = optional_text(source_kind);
  out["source_identity"] = optional_text(source_identity);
  out["patent_id"] = optional_text(patent_id);
  out["paper_id"] = optional_text(paper_id);
  out["patent_number"] = optional_text(patent_number);
  out["title"] = optional_text(title);
  out["canonical_url"] = optional_text(canonical_url);
  out["canonical_url_candidates"] = canonical_url_candidates;
  out["url"] = url;
  out["downloaded_at"] = downloaded_at;
  out["file_size"] = file_size;
  out["line_count"] = line_count;
  out["char_count"] = char_count;
  OrderedJson map = OrderedJson::object();
  for (const auto& [heading, info] : sections) map[heading] = info.to_json();
  out["sections"] = std::move(map);
  return out;
}

Result<DocumentMetadata> DocumentMetadata::from_json(const Json& value) {
  DocumentMetadata m;
  JsonObjectReader in(value, "struct DocumentMetadata");
  // The order of the required calls matters: the header promises that the first missing member is
  // named in this sequence.
  in.optional("source_kind", m.source_kind)
      .optional("source_identity", m.source_identity)
      .optional("patent_id", m.patent_id)
      .optional("paper_id", m.paper_id)
      .optional("patent_number", m.patent_number)
      .optional("title", m.title)
      .optional("canonical_url", m.canonical_url)
      .optional_not_null("canonical_url_candidates", m.canonical_url_candidates)
      .required("url", m.url)
      .required("downloaded_at", m.downloaded_at)
      .required("file_size", m.file_size)
      .required("line_count", m.line_count)
      .required("char_count", m.char_count)
      .later_value_wins()
      .required("sections", m.sections);
  return in.finish(std::move(m));
}

fs::path document_metadata_path(const fs::path& document) {
  const std::string name = document.filename().string();
  const std::size_t dot = name.rfind('.');
  // Only the last full stop counts, and one at position 0 is part of the name. Files that differ
  // only in extension share a record path: report.pdf and report.docx both give report.meta.json.
  const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return document.parent_path() / (base + ".meta.json");
}

std::string document_metadata_text(const DocumentMetadata& record) { return to_json_pretty(record.to_json()); }

Status write_document_metadata(const fs::path& document, const DocumentMetadata& record) {
  // The text is built and checked before the file is touched, so a record that cannot be
  // serialised leaves an existing file as it was.
  Result<std::string> text = checked_json_text(record.to_json(), 2);
  if (!text) return fail(std::move(text.error()));
  return write_file_replace(document_metadata_path(document), *text);
}

Result<DocumentMetadata> read_document_metadata(const fs::path& document) {
  Result<std::string> text = read_file_text(document_metadata_path(document));
  if (!text) return fail(std::move(text.error()));
  return parse_json_as<DocumentMetadata>(*text);
}

}  // namespace halvet
