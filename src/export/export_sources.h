#pragma once
// The sources of several exported replies merged into one numbered list: each reply's
// source lines parsed, entries of one source merged, markers renumbered, and one closing
// sources section that names the sections using each source.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvet {

// One parsed source line of one reply.
struct ExportSourceEntry {
  std::string label;  // the reply's own label as written ("S3", "S03")
  std::string key;    // what entries of one source share
  std::string title;  // "Source" when the line offers no description
  std::optional<std::string> url;
};

// One source of the document's list.
struct ExportSource {
  std::string label;  // "S" and the 1-based position
  std::string key;
  std::string title;
  std::vector<std::string> used_in;  // titles of the replies that list it, in reply order
  std::optional<std::string> url;
};

// The document's merged list and its index by key.
struct ExportSourceList {
  std::vector<ExportSource> sources;
  std::unordered_map<std::string, std::size_t> index;
};

// A reply's own labels mapped to the document's labels.
using ExportLabelMap = std::map<std::string, std::string, std::less<>>;

std::optional<ExportSourceEntry> parse_export_source_line(std::string_view line);
std::vector<ExportSourceEntry> collect_export_source_entries(std::span<const std::string> lines);

// The address trimmed, parsed as an absolute URL and written in its canonical form, without
// trailing "/" of a path other than "/"; none when it is no absolute URL.
std::optional<std::string> normalize_source_url(std::string_view url);

// The description pieces of a source line's rest: links reduced to their labels (source
// link labels dropped), bare addresses removed, split at ",", trimmed of blanks and "-:;—|".
std::vector<std::string> source_description_parts(std::string_view rest);
// "retrieved_at…", "retrieved: …" or "retrieved …" notes.
bool is_retrieval_note(std::string_view part);

ExportLabelMap merge_reply_sources(ExportSourceList& list, std::string_view reply_title,
                                   std::span<const ExportSourceEntry> entries);
std::string rewrite_source_markers(std::string_view text, const ExportLabelMap& labels);
std::string render_sources_section(const ExportSourceList& list, std::string_view language);

}  // namespace halvet
