/*
 * Works out which source a piece of file content came from. One path cuts a files tool result into
 * short excerpts with resolved paths; another scans the session's saved search results into a map
 * from identity keys to links. The two meet in the caller, which looks up a document's keys in
 * that map and then asks for its source id and type. Keys are folded to lower case on insertion,
 * so a lookup must fold its key in the same way. Unreadable folders, files and lines are passed
 * over, so the map may be incomplete but is still returned.
 */
#include "chat/evidence/document_attribution.h"

#include <algorithm>
#include <system_error>

#include "chat/evidence/source_identity.h"
#include "infra/files.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::size_t kGrepMatchesExamined = 80;
constexpr std::size_t kGrepLinesPerFile = 3;
constexpr std::size_t kExcerptChars = 420;
constexpr std::size_t kGrepPatternChars = 80;

// JSON integers may be held as signed or unsigned, so both forms are accepted. A signed 7 gives 7,
// while -1, 7.0 and "7" give nothing.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::string trimmed_member(const Json& object, std::string_view key) {
  const std::string* value = json_string_member(object, key);
  return value ? std::string(trim(*value)) : std::string();
}

// Matches are grouped by resolved path, so "a.md" and "/s/a.md" fall together when the session
// folder is /s. Paths are compared as text, so "./a.md" would form a group of its own.
std::vector<FilesExcerpt> grep_excerpts(const std::filesystem::path& session_folder, const Json& arguments,
                                        const Json& payload) {
  const std::string pattern = trimmed_member(arguments, "pattern");
  const std::string locator = pattern.empty() ? std::string("grep") : "grep:" + truncate_chars(pattern, kGrepPatternChars);
  const Json* matches = json_member(payload, "matches");
  if (!matches || !matches->is_array()) return {};
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // first-seen order
  std::size_t examined = 0;
  for (const Json& match : *matches) {
    // Skipped matches count too: of 100 matches the last 20 are never looked at, even if many of
    // the first 80 were blank.
    if (examined++ == kGrepMatchesExamined) break;
    if (!match.is_object()) continue;
    const std::string file = trimmed_member(match, "file");
    const std::string content = trimmed_member(match, "content");
    if (file.empty() || content.empty()) continue;
    const std::optional<std::uint64_t> line = unsigned_member(match, "line");
    std::string text = line ? concat("L", *line, ": ", content) : content;
    const std::string resolved = resolve_files_path(session_folder, file);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == resolved; });
    // Inserting may move the vector's storage, so the iterator is taken again from the insert
    // before it is used.
    if (group == groups.end()) group = groups.insert(groups.end(), {resolved, {}});
    group->second.push_back(std::move(text));
  }
  std::vector<FilesExcerpt> excerpts;
  for (const auto& [path, lines] : groups) {
    // The limit of three lines applies to each file after grouping, so one file with many hits
    // does not use up the share of another. A group is created only when a line is about to be
    // added, so it is never empty.
    const std::size_t kept = std::min(lines.size(), kGrepLinesPerFile);
    std::string joined = join_texts(std::span<const std::string>(lines.data(), kept), "\n");
    excerpts.push_back({path, locator, truncate_chars(joined, kExcerptChars)});
  }
  return excerpts;
}

std::vector<FilesExcerpt> read_excerpt(const std::filesystem::path& session_folder, std::string_view action,
                                       const Json& arguments, const Json& payload) {
  // The path reported by the result is preferred; the requested one stands in only when the result
  // has no such string.
  const std::string* path = json_string_member(payload, "path");
  if (!path) path = json_string_member(arguments, "path");
  const std::string path_text = path ? *path : std::string();
  const std::string content = trimmed_member(payload, "content");
  if (trim(path_text).empty() || content.empty()) return {};
  std::string locator;
  if (action == "head") {
    const std::string* range = json_string_member(payload, "range");
    locator = range ? "head:" + *range : std::string("head");
  } else if (action == "tail") {
    const std::optional<std::uint64_t> lines = unsigned_member(payload, "lines");
    locator = lines ? concat("tail:last_", *lines, "lines") : std::string("tail");
  } else {
    // Only cat is left here, because extract_files_excerpts passes on no other action and has
    // already lower-cased it.
    locator = "cat";
  }
  return {{resolve_files_path(session_folder, path_text), std::move(locator), truncate_chars(content, kExcerptChars)}};
}

void insert_key(SearchResultUrls& map, const std::optional<std::string>& key, const std::string& link) {
  if (key) insert_search_result_url(map, *key, link);
}

// One row can file its link under up to three keys: the canonical URL, the patent or paper id, and
// the normalised patent number. A document that knows just one of these can then still be matched.
// A row without a usable link adds nothing.
void read_search_result_row(SearchResultUrls& map, const Json& row) {
  if (!row.is_object()) return;
  const std::string* url = json_string_member(row, "url");
  const std::string link(trim(patent_viewer_link(url ? trim(*url) : std::string_view())));
  if (link.empty()) return;
  if (const std::string canonical = canonical_source_url(link); !canonical.empty())
    insert_search_result_url(map, "url:" + canonical, link);
  const bool paper = ascii_lower(trimmed_member(row, "source")) == "paper";
  const char* preferred = paper ? "paper_id" : "patent_id";
  // `id` stands in only when the preferred key is missing altogether.
  const Json* id = row.contains(preferred) ? json_member(row, preferred) : json_member(row, "id");
  // A preferred key that is present but not a string gives no id key at all, even when `id` holds
  // a good value.
  if (id && id->is_string())
    insert_key(map, paper ? paper_key(id->get_ref<const std::string&>()) : patent_key(id->get_ref<const std::string&>()),
               link);
  if (const std::string* number = json_string_member(row, "patent_number"))
    if (std::optional<std::string> normalised = normalize_patent_number(*number)) insert_search_result_url(map, "pn:" + *normalised, link);
}

// Comparing by component keeps a folder's files together. As plain text "a-b/x" sorts before
// "a/x", because '-' precedes '/'; by component "a" comes before "a-b".
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const std::filesystem::path& x, const std::filesystem::path& y) {
                                        return x.native() < y.native();
                                      });
}

}  // namespace

std::string resolve_files_path(const std::filesystem::path& session_folder, std::string_view path) {
  const std::string_view trimmed = trim(path);
  if (trimmed.empty()) return {};
  const std::filesystem::path given{std::string(trimmed)};
  if (given.is_absolute()) return std::string(trimmed);
  // Only joined, not normalised: "." and ".." parts stay in the text.
  return sanitize_utf8((session_folder / given).native());
}

std::vector<FilesExcerpt> extract_files_excerpts(const std::filesystem::path& session_folder, const Json& arguments,
                                                 const Json& payload) {
  const std::string* action = json_string_member(arguments, "action");
  if (!action) return {};
  const std::string lower = ascii_lower(*action);
  if (lower == "grep") return grep_excerpts(session_folder, arguments, payload);
  if (lower == "head" || lower == "tail" || lower == "cat") return read_excerpt(session_folder, lower, arguments, payload);
  return {};
}

void insert_search_result_url(SearchResultUrls& map, std::string_view key, std::string_view link) {
  std::string folded = ascii_lower(trim(key));
  const std::string_view value = trim(link);
  if (folded.empty() || value.empty()) return;
  // Replacing is what makes later files and lines win. The link keeps its own letter case; only
  // the key is folded.
  map.insert_or_assign(std::move(folded), std::string(value));
}

SearchResultUrls load_search_result_urls(const std::filesystem::path& session_folder) {
  const std::filesystem::path downloads = session_folder / "downloads";
  const std::filesystem::path roots[] = {downloads / "lumetra" / "search", downloads / "document-search",
                                         downloads / "web" / "search"};
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& root : roots) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A failed step ends the scan of this root; files found so far are kept.
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      std::filesystem::path file = it->path() / "results.ndjson";
      std::error_code exists_ec;
      // The link itself is tested, not its target, so a dangling link is listed here and then
      // skipped when reading it fails.
      if (std::filesystem::exists(std::filesystem::symlink_status(file, exists_ec))) files.push_back(std::move(file));
    }
  }
  // Directory order is unspecified, and later rows replace earlier ones, so sorting makes the
  // winner repeatable. The sort, not the order of the roots array, sets precedence:
  // document-search, then lumetra, then web.
  std::sort(files.begin(), files.end(), path_components_less);
  SearchResultUrls map;
  for (const std::filesystem::path& file : files) {
    Result<std::string> text = read_file_text(file);
    if (!text) continue;
    for (std::string_view line : text_lines(*text)) {
      line = trim(line);
      if (line.empty()) continue;
      // A broken line is skipped and the rest of the file still counts.
      Result<Json> row = parse_json_strict(line);
      if (row) read_search_result_row(map, *row);
    }
  }
  return map;
}

// The order runs from the most specific identity to the weakest. An id from which no key can be
// made falls through to the next instead of ending the search.
std::string document_source_id(const DocumentMetadata& metadata, std::string_view url) {
  if (metadata.source_identity && !trim(*metadata.source_identity).empty())
    return ascii_lower(trim(*metadata.source_identity));
  if (metadata.patent_id)
    if (std::optional<std::string> key = patent_key(*metadata.patent_id)) return *key;
  if (metadata.paper_id)
    if (std::optional<std::string> key = paper_key(*metadata.paper_id)) return *key;
  if (metadata.patent_number)
    if (std::optional<std::string> key = patent_number_key(*metadata.patent_number)) return *key;
  return "url:" + canonical_source_url(url);
}

std::string document_source_type(const DocumentMetadata& metadata, std::string_view url) {
  if (metadata.source_kind) {
    const std::string kind = ascii_lower(trim(*metadata.source_kind));
    // An unknown kind is ignored rather than returned: kind "pdf" with a paper id gives "paper".
    if (kind == "web" || kind == "news" || kind == "paper" || kind == "patent") return kind;
  }
  if (metadata.paper_id && !trim(*metadata.paper_id).empty()) return "paper";
  if (metadata.patent_id && !trim(*metadata.patent_id).empty()) return "patent";
  if (metadata.patent_number && normalize_patent_number(*metadata.patent_number)) return "patent";
  return std::string(classify_source_url(url));
}

}  // namespace halvet
