/*
 * Reads the image manifest from disk and looks requested URLs up in it. Loading turns the elements
 * of the JSON's items array into records one by one, dropping the unusable ones, but fails as a
 * whole when the file or its outer shape is bad. The lookup loads the list itself, scans it for
 * each URL by exact text or by a host-and-path key, and requires the hits to share one item id.
 * Nothing is cached between calls; the keys live only as long as one lookup.
 */
#include "tools/images/fetch_manifest.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/curl_url.h"
#include "infra/files.h"
#include "infra/json_fields.h"
#include "infra/text.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// A missing or non-array member gives an empty list. Elements without usable text are dropped, so
// positions in the result count only the elements that were kept.
std::vector<std::string> manifest_texts(const Json& entry, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = json_member(entry, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list) {
    if (auto text = nonblank_text_of(&element)) out.push_back(std::move(*text));
  }
  return out;
}

// The match keys of a manifest's entries, each worked out once per lookup and only when an
// entry is not the requested text itself (parsing every URL of a large manifest per
// requested URL would dominate the lookup).
class EntryKeys {
 public:
  // The slots mirror the shape of this list, so later calls of the accessor must pass the same
  // list, unchanged, with indices inside it.
  explicit EntryKeys(const std::vector<DocumentFetchImageItem>& items) {
    keys_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys_[i].resize(items[i].image_urls.size());
  }
  const std::optional<std::string>& of(const std::vector<DocumentFetchImageItem>& items, std::size_t item,
                                       std::size_t entry) {
    auto& slot = keys_[item][entry];
    if (!slot) slot = image_url_match_key(items[item].image_urls[entry]);
    return *slot;
  }

 private:
  // The outer optional tells whether the key was worked out yet, the inner one whether the URL has
  // a key at all. A URL without a key is therefore also parsed only once.
  std::vector<std::vector<std::optional<std::optional<std::string>>>> keys_;
};

}  // namespace

fs::path document_fetch_manifest_path(const LiveSessionRuntime& runtime) {
  return runtime.folder / "downloads" / "document-fetch" / "index.json";
}

std::optional<DocumentFetchImageItem> read_manifest_item(const Json& entry, std::string_view manifest_path) {
  if (!entry.is_object()) return std::nullopt;
  auto id = nonblank_member(entry, "id");
  if (!id) return std::nullopt;
  DocumentFetchImageItem item;
  item.id = std::move(*id);
  item.manifest_path = std::string(manifest_path);
  item.image_urls = manifest_texts(entry, "image_urls");
  item.image_refs = manifest_texts(entry, "image_refs");
  item.source_identity = nonblank_member(entry, "source_identity");
  item.session_file_path = nonblank_member(entry, "session_file_path");
  return item;
}

Result<std::vector<DocumentFetchImageItem>> load_document_fetch_manifest(const LiveSessionRuntime& runtime,
                                                                         const std::optional<std::string>& explicit_path) {
  const fs::path path = explicit_path ? fs::path(*explicit_path) : document_fetch_manifest_path(runtime);
  const std::string shown = path_to_string_lossy(path);
  std::error_code ec;
  // The error_code overload keeps a failing status query from throwing.
  if (!fs::exists(fs::status(path, ec))) {
    return fail(concat("No document-fetch image manifest found at ", shown,
                       ". Re-run the fetch tool with include_images=true and use returned image_refs/image_urls "
                       "verbatim."));
  }
  auto text = read_file_text(path);
  if (!text) return fail(concat("Failed to read document-fetch image manifest at ", shown, ": ", text.error()));
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(concat("Invalid document-fetch image manifest at ", shown, ": ", parsed.error()));
  const Json* items = json_member(*parsed, "items");
  if (!parsed->is_object() || items == nullptr || !items->is_array()) {
    return fail(concat("Invalid document-fetch image manifest at ", shown, ": missing items array"));
  }
  std::vector<DocumentFetchImageItem> out;
  // An unusable entry does not fail the load; it is left out and the ones after it are still read.
  for (const Json& entry : *items) {
    if (auto item = read_manifest_item(entry, shown)) out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::string> image_url_match_key(std::string_view url) {
  CurlUrlPtr parsed = parse_web_url(trim(url));
  if (!parsed) return std::nullopt;
  auto host = curl_url_host_lower(parsed.get());
  if (!host) return std::nullopt;
  const auto path = curl_url_part(parsed.get(), CURLUPART_PATH);
  if (!path) return std::nullopt;
  const std::string_view trimmed_path = trim(*path);
  if (trimmed_path.empty()) return std::nullopt;
  // Host "CDN" with path "/a.png" gives "cdn/a.png", whatever the query says, so a URL whose
  // signature differs still finds its entry.
  return concat(trim(*host), trimmed_path);
}

Result<std::optional<ManifestMatch>> find_manifest_item_for_urls(const LiveSessionRuntime& runtime,
                                                                 const std::vector<std::string>& urls) {
  std::error_code ec;
  // Tested before loading because the loader reports a missing file as an error, while here it
  // only means that there is no match.
  if (!fs::exists(document_fetch_manifest_path(runtime), ec)) return std::optional<ManifestMatch>();
  if (urls.empty()) return std::optional<ManifestMatch>();
  auto items = load_document_fetch_manifest(runtime);
  if (!items) return fail(std::move(items.error()));

  std::optional<ManifestMatch> match;
  EntryKeys keys(*items);
  for (const std::string& raw : urls) {
    const std::string_view request = trim(raw);
    if (request.empty()) continue;
    const auto request_key = image_url_match_key(request);
    const DocumentFetchImageItem* found = nullptr;
    std::uint64_t index = 0;
    // An entry matches by its text, or else by its match key.
    for (std::size_t i = 0; i < items->size() && found == nullptr; ++i) {
      const DocumentFetchImageItem& item = (*items)[i];
      for (std::size_t j = 0; j < item.image_urls.size(); ++j) {
        // The first entry in manifest order that matches either way wins. Testing request_key for
        // a value first keeps two URLs that both lack a key from counting as equal.
        if (item.image_urls[j] == request || (request_key && keys.of(*items, i, j) == request_key)) {
          found = &item;
          index = j;
          break;
        }
      }
    }
    // One URL that is found nowhere discards the matches collected so far, so a caller gets either
    // a complete match or none.
    if (found == nullptr) return std::optional<ManifestMatch>();
    if (!match) {
      // The item is copied, because the loaded list dies with this call.
      match = ManifestMatch{*found, {}};
    } else if (match->item.id != found->id) {
      return std::optional<ManifestMatch>();
    }
    // Indices follow the order of the non-blank requests: a URL requested twice adds its index
    // twice, and a blank one adds nothing.
    match->indices.push_back(index);
  }
  return match;
}

}  // namespace halvet
