#pragma once
// Attribution of what the `files` tool read from fetched documents: the excerpts of one
// files result, the links under which sources appeared in the session's persisted search
// results, and the source id and type of a fetched document.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/documents.h"
#include "infra/json.h"

namespace halvet {

// One piece of a file that a files call showed the model.
struct FilesExcerpt {
  std::string path;     // resolved against the session folder
  std::string locator;  // "grep:<pattern>", "head:<range>", "tail:last_<n>lines", "cat", ...
  std::string text;     // at most 420 characters and "..."
  bool operator==(const FilesExcerpt&) const = default;
};

// Empty for a blank path; an absolute path trimmed and unchanged; otherwise the session
// folder joined with the trimmed path, as text (ill-formed UTF-8 replaced).
std::string resolve_files_path(const std::filesystem::path& session_folder, std::string_view path);

// The excerpts of a grep (first three lines per file of the first 80 matches), head, tail
// or cat result; none for any other action. Reads no file.
std::vector<FilesExcerpt> extract_files_excerpts(const std::filesystem::path& session_folder, const Json& arguments,
                                                 const Json& payload);

// Identity key (trimmed, ASCII lower-cased) -> the link a search row showed.
using SearchResultUrls = std::unordered_map<std::string, std::string>;

// Inserts the pair, key trimmed and lower-cased and link trimmed, replacing an earlier
// link; nothing when either is empty.
void insert_search_result_url(SearchResultUrls& map, std::string_view key, std::string_view link);

// The map of every `results.ndjson` one folder below downloads/lumetra/search,
// downloads/document-search and downloads/web/search of the session folder, files taken in
// path order (web results last, so they win), lines in order. Never fails.
SearchResultUrls load_search_result_urls(const std::filesystem::path& session_folder);

// The document's identity: its source identity, else a patent, paper or patent-number
// key, else "url:" and the canonical URL (possibly "url:" alone).
std::string document_source_id(const DocumentMetadata& metadata, std::string_view url);
// "web", "news", "paper" or "patent" from the metadata's kind and ids, else the URL.
std::string document_source_type(const DocumentMetadata& metadata, std::string_view url);

}  // namespace halvet
