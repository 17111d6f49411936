#pragma once
// libcurl's URL handle with its cleanup, and one part of it as text.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// `text` parsed as an absolute URL of any scheme (CURLU_NON_SUPPORT_SCHEME); none when
// libcurl refuses it.
inline CurlUrlPtr parse_curl_url(std::string_view text) {
  CurlUrlPtr url(curl_url());
  if (!url) return nullptr;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

// The part, or none when libcurl has none to give.
inline std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace halvet
