/*
 * Builds Gemini request URLs from a configured base by taking the base apart and assembling a new
 * path. The base goes through libcurl's URL parser, its path is cut into segments, and these are
 * rearranged and extended with the model and method. The parsed handle is then reduced to its
 * origin, and the new path is put behind it as plain text. Failures come back as Result errors,
 * with the base checked before the model name.
 */
#include "infra/llm/gemini_adapter/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "infra/curl_url.h"
#include "infra/text.h"

namespace halvet {
namespace {

// What a browser's URL parser does to its input before parsing: leading and trailing C0
// controls and spaces go, and tabs and line breaks anywhere are removed.
std::string url_input(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass the
  // comparison and be stripped as a blank.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Percent-encodes the bytes a URL path cannot carry as they are: controls, space, '"',
// '#', '<', '>', '?', '`', '{', '}', DEL and every non-ASCII byte.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // '%' and '/' are not in the set, so an escape already present stays as it is and a slash
    // still separates segments.
    const bool encode = byte <= 0x20 || byte >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}';
    if (!encode) {
      out += c;
      continue;
    }
    out += '%';
    // High four bits first: the byte 0xC3 becomes "%C3".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::vector<std::string> usable_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The bound includes path.size() so that the piece after the last slash is also visited. "/v1/"
  // gives "", "v1" and "", of which only "v1" is kept; start then becomes 5 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // trim only decides whether the segment counts; the segment itself is stored untrimmed.
    if (!trim(segment).empty()) segments.emplace_back(segment);
    start = end + 1;
  }
  return segments;
}

// Parses with the rules the base URLs are read by: any scheme, blanks encoded.
Result<CurlUrlPtr> parse_url(std::string_view text) {
  CurlUrlPtr url(curl_url());
  if (!url) return fail("out of memory");
  const std::string input = url_input(text);
  // No flag here supplies or guesses a scheme, so a text like "host/v1" is refused instead of
  // being completed.
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, input.c_str(),
                                        CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (parsed != CURLUE_OK) return fail(curl_url_strerror(parsed));
  return url;
}

}  // namespace

Result<std::string> url_path(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  return curl_url_part(url->get(), CURLUPART_PATH).value_or("");
}

std::string gemini_model_path(std::string_view model) {
  std::string_view name = trim(model);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // At most one prefix goes: "publishers/google/models/m" gives "m", but "google/models/m" gives
  // "models/m", because "google/" matches first and the loop returns.
  for (std::string_view prefix : {"google/", "models/", "publishers/google/models/"}) {
    if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  }
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  // Trimmed again because the cut can expose blanks: "a/ /" loses its last slash, leaves " " after
  // the remaining one and ends up empty, which gemini_endpoint_url reports as an error.
  return std::string(trim(name));
}

Result<std::string> gemini_endpoint_url(std::string_view base_url, std::string_view model, std::string_view method,
                                        bool stream) {
  auto parsed = parse_url(base_url);
  if (!parsed) return fail(concat("Invalid Gemini base URL '", base_url, "': ", parsed.error()));
  CurlUrlPtr url = std::move(*parsed);

  std::vector<std::string> segments = usable_segments(curl_url_part(url.get(), CURLUPART_PATH).value_or(""));
  // A base without a path segment stops here, which also guarantees that path.back() further down
  // has an element to look at.
  if (segments.empty()) return fail(concat("Cannot derive Gemini generateContent URL from base URL '", base_url, "'"));

  const std::string model_id = gemini_model_path(model);
  if (model_id.empty()) return fail("Gemini model name is empty");
  // The colon survives encoding and keeps separating id and method, while a '?' in the model
  // becomes "%3F" and cannot start a query.
  std::string method_segment = encode_path_segment(concat(model_id, ":", method));

  std::vector<std::string> path;
  // Finds the first segment equal to the name, case included. It reads segments by reference, so
  // it must not be called once they have been moved into path.
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (segments[i] == name) return i;
    return std::nullopt;
  };
  if (auto projects = find("projects")) {
    const std::size_t j = *projects;
    if (j + 1 >= segments.size()) return fail(concat("Gemini base URL missing project segment: ", base_url));
    auto locations = find("locations");
    if (!locations) return fail(concat("Gemini base URL missing locations segment: ", base_url));
    if (*locations + 1 >= segments.size()) return fail(concat("Gemini base URL missing location value: ", base_url));
    // For v1/projects/P/locations/L/x, j is 1: "v1" is kept, the fixed sequence is rebuilt with P
    // and L, and the trailing "x" is dropped.
    path.assign(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(j));
    for (std::string segment : {std::string("projects"), segments[j + 1], std::string("locations"),
                                segments[*locations + 1], std::string("publishers"), std::string("google"),
                                std::string("models")})
      path.push_back(std::move(segment));
  } else {
    path = std::move(segments);
    // "/v1beta/openai" and "/v1beta/models" both end up as v1beta/models, and so does plain
    // "/v1beta".
    if (path.back() == "openai") {
      path.back() = "models";
    } else if (path.back() != "models") {
      path.emplace_back("models");
    }
  }
  path.push_back(std::move(method_segment));

  std::string joined;
  for (const std::string& segment : path) joined += concat("/", segment);
  // The parser's serialiser rewrites percent escapes in lower case, so the origin part is
  // taken from it (path "/", no query, no fragment) and the path is appended as built.
  if (curl_url_set(url.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return fail(concat("Cannot derive Gemini generateContent URL from base URL '", base_url, "'"));
  // The flag leaves out a port that is the scheme's default, such as 443 for https.
  auto origin = curl_url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!origin || !origin->ends_with('/'))
    return fail(concat("Cannot derive Gemini generateContent URL from base URL '", base_url, "'"));
  // Every joined segment brings its own leading slash, so the origin's closing one has to go or
  // the path would start with two.
  origin->pop_back();
  return concat(*origin, joined, stream ? "?alt=sse" : "");
}

}  // namespace halvet
