#pragma once
// libcurl's URL handle with its cleanup, and one part of it as text.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// `text` with the bytes that the WHATWG URL rules percent-encode in a path written as
// "%XX" (upper-case hex): every byte outside printable ASCII, the blank, '"', '<', '>', '`',
// '{' and '}'. Existing escapes stay as they are.
inline std::string percent_encode_url_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool encode = b <= 0x20 || b >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
    if (!encode) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// A web address as the WHATWG rules read it, as far as libcurl can: the text trimmed of
// ASCII blanks and parsed after percent_encode_url_bytes, so non-ASCII letters of the path
// come out percent-encoded as a browser serialises them. None when libcurl refuses it.
inline CurlUrlPtr parse_web_url(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
  return parse_curl_url(percent_encode_url_bytes(text));
}

// The host of a parsed URL with its ASCII letters lower-cased; none when it has none.
inline std::optional<std::string> curl_url_host_lower(CURLU* url) {
  auto host = curl_url_part(url, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// The names of the query's parameters, decoded by the form-urlencoded rules ('+' is a
// blank, "%XX" a byte; a malformed escape stays as written), in order; empty names are
// skipped.
inline std::vector<std::string> curl_url_query_names(CURLU* url) {
  std::vector<std::string> names;
  const auto query = curl_url_part(url, CURLUPART_QUERY);
  if (!query) return names;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string_view rest = *query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::string_view raw = pair.substr(0, pair.find('='));
    if (raw.empty()) continue;
    std::string name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        name += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        name += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      } else {
        name += raw[i];
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace halvet
