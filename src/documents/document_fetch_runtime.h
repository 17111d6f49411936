#pragma once
// The documents of a patent or paper fetch, made into files: every delivered document is
// kept once per user in <app cache>/document-fetch/docs/<stem>.md (never refreshed once
// whole), copied into <session>/downloads/document-fetch with a metadata record beside both
// copies, listed in that folder's index.json, and described by one summary that replaces
// the raw tool result.
//
// Here too: the source identities and file stems of a document, the decoding of a fetched
// payload, the fetch result row reader, the session's stored search results, and the copy
// that links a cached file into the session.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// ---- Source identities and stems ---------------------------------------------------------

// Trimmed (Unicode white space), ASCII lower case.
std::string lowercase_trimmed(std::string_view text);
// Trimmed, every trailing "/" removed, ASCII lower case: the key under which URLs match.
std::string trim_trailing_slashes(std::string_view text);
// Trimmed, then without blanks, tabs, line breaks, hyphens and underscores, ASCII upper case.
std::string compact_patent_number(std::string_view text);
// sanitize_slug of the compact number; none when that is empty.
std::optional<std::string> patent_number_slug(std::string_view text);
// "patent:<id>", "paper:<id>", "pn:<number>" or "url:<url>", the first whose value is not
// empty after its normalisation; none when no name gives one.
std::optional<std::string> document_source_identity(std::optional<std::string_view> patent_id,
                                                    std::optional<std::string_view> paper_id,
                                                    std::optional<std::string_view> patent_number,
                                                    std::optional<std::string_view> url);
// Lower-case hex of at most the first n bytes.
std::string hex_prefix(std::string_view bytes, std::size_t n);
// "url_" and 20 hex digits of the SHA-256 of trim_trailing_slashes(url).
std::string url_document_stem(std::string_view url);
// The first patent number that the four fixed patterns (US, EP, WO, CN, whole words,
// case-sensitive) find, as written; none otherwise.
std::optional<std::string> patent_id_from_url(std::string_view url);

// ---- Payloads ---------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxFetchedDocumentBytes = 268435456;  // 256 MiB
inline constexpr std::size_t kMaxGzipHeaderFieldBytes = 65536;

// Uncompressed: the text's bytes. Compressed: strict base64, then the first gzip member.
// Errors: "base64 decode failed: <fault>" or "gzip decode failed: <fault>" (invalid gzip
// header, corrupt deflate stream, corrupt gzip stream does not have a matching checksum,
// gzip header field too long, unexpected end of file, decompressed document exceeds
// 268435456 bytes).
Result<std::string> decode_fetch_payload(std::string_view payload, bool compress);

// ---- Fetch result rows ------------------------------------------------------------------

// One row of a patent or paper fetch result.
struct FetchResultRow {
  std::string key;
  std::string url;
  std::string source;
  std::string markdown;
  std::vector<Json> images;
  std::string message;
  std::optional<std::string> key_type;
  std::optional<std::string> patent_number;
  Json raw = Json::object();
  bool success = false;
  bool compress = false;

  bool operator==(const FetchResultRow&) const = default;
};

// None unless the row is a non-empty object with `markdown`, `success` or `images` and
// either a key member (`key`, `input_key`, `patent_number`, `paper_id`) or a `source` of
// "paper" or "patent". `arguments` may be null; `result` gives a top-level `compress`.
std::optional<FetchResultRow> read_fetch_result_row(const Json& row, const Json* arguments, const Json& result);

// ---- Files ------------------------------------------------------------------------------

// Nothing when anything exists at `to`; else its folders are made and it becomes a hard
// link to `from`, or a byte copy (refusing to replace) when the link fails. Error: the
// operating system's text.
Status copy_file_if_absent(const std::filesystem::path& from, const std::filesystem::path& to);

// Test seam: when set, asked before each hard link; a non-zero errno refuses the link.
using HardLinkFaultInjector = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
HardLinkFaultInjector set_hard_link_fault_injector(HardLinkFaultInjector injector);

// The document and then, when the cached one has it, its metadata file, each by
// copy_file_if_absent.
Status copy_cached_document_with_meta(const std::filesystem::path& cached, const std::filesystem::path& session_copy);

// A folder holding an entry named results.ndjson.
bool has_search_results_file(const std::filesystem::path& path);

// index.json in the folder: {"items": [...], "updated_at": now}, replaced whole. Its path.
Result<std::filesystem::path> write_fetch_index(const std::filesystem::path& folder, const std::vector<Json>& items);

// ---- Stored search results --------------------------------------------------------------

struct DocumentSearchHit {
  std::string url;
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  bool operator==(const DocumentSearchHit&) const = default;
};

struct DocumentSearchLookup {
  std::unordered_map<std::string, DocumentSearchHit> by_patent_id;  // lower-case id
  std::unordered_map<std::string, DocumentSearchHit> by_url;        // trim_trailing_slashes

  const DocumentSearchHit* find_by_patent_id(const std::string& lower_id) const;
  const DocumentSearchHit* find_by_url(std::string_view url) const;
};

// The newest <session>/downloads/document-search/<folder>/results.ndjson (folder names
// sorted as bytes), non-paper lines with a URL and a patent id or number. Never fails:
// what cannot be read is left out.
DocumentSearchLookup load_document_search_lookup(const std::filesystem::path& session_folder);
// The same rows from the newest run folder under any search root.
DocumentSearchLookup load_search_rows_lookup(const std::filesystem::path& search_root);

// ---- The fetch --------------------------------------------------------------------------

// The summary: counts, image state, index path and one result row per
// fetch row (members in name order). Fails with the first file error, leaving the earlier
// rows' files and the previous index.json; "Could not find home directory" without a home.
// Figures are registered in `runtime`'s image table as they are met.
Result<Json> materialize_document_fetch(LiveSessionRuntime& runtime, std::string_view tool_name,
                                        std::string_view key_type, const std::vector<std::string>& requested_keys,
                                        bool include_images, const std::vector<FetchResultRow>& rows);

}  // namespace halvet
