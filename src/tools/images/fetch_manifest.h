#pragma once
// The document-fetch image manifest of a session (downloads/document-fetch/index.json):
// the fetched documents with their figure URLs and references, read afresh by every
// operation and never written here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// One readable entry of the manifest's `items`.
struct DocumentFetchImageItem {
  std::string id;             // trimmed, never blank
  std::string manifest_path;  // the file it was read from, as display text
  std::vector<std::string> image_urls;
  std::vector<std::string> image_refs;
  std::optional<std::string> source_identity;
  std::optional<std::string> session_file_path;
  bool operator==(const DocumentFetchImageItem&) const = default;
};

// The item holding every requested URL and the index of each in its image_urls.
struct ManifestMatch {
  DocumentFetchImageItem item;
  std::vector<std::uint64_t> indices;
};

// <session folder>/downloads/document-fetch/index.json; never touches the disk.
std::filesystem::path document_fetch_manifest_path(const LiveSessionRuntime& runtime);

// The readable entries of the manifest at `explicit_path` (used as given) or the default
// path. Errors name the path: "No document-fetch image manifest found at {path}. ...",
// "Failed to read document-fetch image manifest at {path}: {error}", "Invalid
// document-fetch image manifest at {path}: {error}" and "... : missing items array".
Result<std::vector<DocumentFetchImageItem>> load_document_fetch_manifest(
    const LiveSessionRuntime& runtime, const std::optional<std::string>& explicit_path = std::nullopt);

// One entry; none when it is no object or has no usable id.
std::optional<DocumentFetchImageItem> read_manifest_item(const Json& entry, std::string_view manifest_path);

// Lower-cased host followed by the trimmed path of an absolute URL; none without a host
// or with an empty path. Scheme, port, user, query and fragment take no part.
std::optional<std::string> image_url_match_key(std::string_view url);

// The item of the first requested URL, when every requested (non-blank) URL lies in that
// same item, matched by exact text or else by match key. No manifest file, no URLs, a URL
// found nowhere or URLs of two items give none; a manifest that exists but does not read
// gives its error.
Result<std::optional<ManifestMatch>> find_manifest_item_for_urls(const LiveSessionRuntime& runtime,
                                                                 const std::vector<std::string>& urls);

}  // namespace halvet
