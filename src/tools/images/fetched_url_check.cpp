/*
 * Decides whether signed image URLs may be used by comparing them with the URLs the session
 * already knows. Signed URLs are picked out first, so a request without any returns before the
 * manifest is loaded. The known set is then joined from the runtime's fetched assets and the
 * manifest, and the first candidate outside it produces the refusal text. An empty return means
 * there is no objection.
 */
#include "tools/images/fetched_url_check.h"

#include <unordered_set>

#include "infra/curl_url.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "tools/images/fetch_manifest.h"

namespace halvet {

bool is_signed_https_url(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (!starts_with(trimmed, "https://")) return false;
  CurlUrlPtr url = parse_web_url(trimmed);
  if (!url) return false;
  for (const std::string& name : curl_url_query_names(url.get())) {
    if (ascii_iequals(name, "response-expires") || ascii_iequals(name, "signature") || ascii_iequals(name, "sign"))
      return true;
  }
  return false;
}

std::optional<std::string> check_fetched_image_urls(const LiveSessionRuntime& runtime,
                                                    const std::vector<std::string>& urls) {
  // These are views into the caller's strings, with only the surrounding whitespace cut off.
  std::vector<std::string_view> candidates;
  for (const std::string& url : urls) {
    const std::string_view trimmed = trim(url);
    if (!trimmed.empty() && is_signed_https_url(trimmed)) candidates.push_back(trimmed);
  }
  if (candidates.empty()) return std::nullopt;

  std::unordered_set<std::string> known;
  for (const auto& [ref, asset] : runtime.image_assets) {
    if (asset.origin_kind != "fetch_remote") continue;
    const std::string_view source = trim(asset.original_source);
    if (!source.empty()) known.emplace(source);
  }
  auto items = load_document_fetch_manifest(runtime);
  if (!items) {
    // A manifest that does not load matters only when no fetched asset supplies a URL; otherwise
    // the candidates are judged by the assets alone.
    if (known.empty()) return std::move(items.error());
  } else {
    for (const DocumentFetchImageItem& item : *items) known.insert(item.image_urls.begin(), item.image_urls.end());
  }
  if (known.empty()) {
    return concat("No image URLs found in the document-fetch manifest at ",
                  path_to_string_lossy(document_fetch_manifest_path(runtime)),
                  ". Re-run the fetch tool with include_images=true and use returned image_refs/image_urls verbatim.");
  }
  for (std::string_view candidate : candidates) {
    // The whole text is compared, query included, so a single changed character in the signature
    // is enough for a refusal.
    if (!known.contains(std::string(candidate))) {
      return concat(
          "Image URL is not an original URL returned by the fetch result. Do not modify URL path/query/signature. "
          "Re-run the fetch tool with include_images=true and pass returned image_refs/image_urls verbatim. "
          "Rejected URL: ",
          candidate);
    }
  }
  return std::nullopt;
}

}  // namespace halvet
