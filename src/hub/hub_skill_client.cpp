/*
 * Builds hub addresses from the selected environment's base and turns the catalogue response into
 * a list of items. Each address starts in parsed_hub_base, which applies the https rule, so no URL
 * is derived from a base that failed it. A catalogue fetch then adds the headers, streams the body
 * under a size cap, parses it and, only after every check has passed, stores the list in the
 * cache. Errors carry a prefix naming the stage that failed.
 */
#include "hub/hub_skill_client.h"

#include <utility>

#include "hub/hub_skill_cache.h"
#include "infra/curl_url.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/service_env.h"

namespace halvet {

namespace {

constexpr std::string_view kHubBaseInvalid = "HUB_BASE_URL_INVALID: ";
// The hub's bodies are small JSON catalogues; the cap keeps a runaway answer out of memory.
constexpr std::size_t kHubListMaxBytes = 32u * 1024u * 1024u;

// Compares exact text, so the caller must pass the host in lower case; the IPv6 loopback is
// accepted with or without its brackets.
bool hub_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

// The selected environment's hub base, parsed; the texts of hub_base_url on failure.
Result<CurlUrlPtr> parsed_hub_base() {
  const ServiceEnvironment& row = service_environment(selected_environment_index());
  CurlUrlPtr url(curl_url());
  if (!url) return fail(concat(kHubBaseInvalid, "out of memory"));
  const std::string text(trim(row.halvet_service_domain));
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it cannot transfer, so such an address
  // reaches the scheme check below and gets the https text instead of a parser error.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(concat(kHubBaseInvalid, curl_url_strerror(rc)));
  }
  const std::string scheme = ascii_lower(curl_url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = curl_url_host_lower(url.get()).value_or("");
  // A missing host becomes an empty string, which is no loopback name, so http without a readable
  // host is refused.
  if (scheme != "https" && !(scheme == "http" && hub_loopback_host(host))) {
    return fail(concat(kHubBaseInvalid, "hub base URL must use https"));
  }
  return url;
}

// RFC 3986 pchar without "%": what one path segment may hold as it stands.
bool hub_segment_byte_kept(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(b)) != std::string_view::npos;
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a/b" gives
// "a%2Fb": the slash is 0x2F, high half 2 and low half 15, which index "2" and "F" in kHex. An
// existing "%" becomes "%25", so an id that already looks encoded is still taken literally.
std::string hub_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Without the unsigned cast a byte above 0x7F could be negative where char is signed, and the
    // shift below would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if (hub_segment_byte_kept(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace

Result<HubHttpClient> build_hub_http_client() {
  HubHttpClient client;
  client.options.connect_timeout = std::chrono::seconds(10);
  client.options.total_timeout = std::chrono::seconds(120);
  return client;
}

Result<HubSkillListData> HubSkillListData::from_json(const Json& value) {
  HubSkillListData d;
  JsonObjectReader in(value, "struct HubSkillListData");
  in.required("total", d.total).required("items", d.items);
  return in.finish(std::move(d));
}

Result<HubSkillListResponse> HubSkillListResponse::from_json(const Json& value) {
  HubSkillListResponse r;
  JsonObjectReader in(value, "struct HubSkillListResponse");
  in.required("status", r.status).required("data", r.data);
  return in.finish(std::move(r));
}

// The text is read back from the parser rather than taken from the environment row, so spellings
// that parse alike, such as with and without the final "/", share one cache key.
Result<std::string> hub_base_url() {
  Result<CurlUrlPtr> url = parsed_hub_base();
  if (!url) return fail(std::move(url.error()));
  std::optional<std::string> text = curl_url_part(url->get(), CURLUPART_URL);
  if (!text) return fail(concat(kHubBaseInvalid, "the URL cannot be written back"));
  return std::move(*text);
}

Result<std::string> hub_skill_list_url() {
  Result<CurlUrlPtr> url = parsed_hub_base();
  if (!url) return fail(std::move(url.error()));
  CURLU* u = url->get();
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, "/hub/skill/list", 0); rc != CURLUE_OK) {
    return fail(concat("HUB_LIST_URL_INVALID: ", curl_url_strerror(rc)));
  }
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  const std::pair<std::string, std::string> pairs[] = {{"tags", "desktop"}, {"source", "official"}};
  const std::string query = form_url_encode_pairs(pairs);
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_QUERY, query.c_str(), 0); rc != CURLUE_OK) {
    return fail(concat("HUB_LIST_URL_INVALID: ", curl_url_strerror(rc)));
  }
  std::optional<std::string> text = curl_url_part(u, CURLUPART_URL);
  if (!text) return fail(std::string("HUB_LIST_URL_INVALID: the URL cannot be written back"));
  return std::move(*text);
}

Result<std::string> hub_skill_export_url(std::string_view skill_id) {
  Result<CurlUrlPtr> url = parsed_hub_base();
  if (!url) return fail(std::move(url.error()));
  CURLU* u = url->get();
  if (!curl_url_host_lower(u)) return fail(std::string("HUB_EXPORT_URL_CANNOT_BE_BASE"));
  std::string path = curl_url_part(u, CURLUPART_PATH).value_or("/");
  // Ensures one separator before the appended segments: both "/api" and "/api/" lead to
  // "/api/hub/skill/by-id/<id>/export". Unlike the list address, this one keeps the base's path.
  if (path.empty() || path.back() != '/') path += '/';
  path += concat("hub/skill/by-id/", hub_path_segment(skill_id), "/export");
  // Flags stay 0 because the id is already encoded; CURLU_URLENCODE would ask libcurl to encode
  // the path itself.
  if (curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
    return fail(std::string("HUB_EXPORT_URL_CANNOT_BE_BASE"));
  std::optional<std::string> text = curl_url_part(u, CURLUPART_URL);
  if (!text) return fail(std::string("HUB_EXPORT_URL_CANNOT_BE_BASE"));
  return std::move(*text);
}

bool hub_request_must_stay_https(std::string_view url) { return url.starts_with("https://"); }

http::Request& hub_request_headers(http::Request& request) {
  request.headers.push_back({"x-user-id", "xxxx"});
  request.headers.push_back({"x-tenant-id", "xxxxx"});
  request.headers.push_back({"x-lumetra-from", "w-desktop"});
  return request;
}

// Two checks in order: the body must have the response's shape, then its own status flag must be
// true. A well-formed answer with a false flag therefore fails even if it carries items.
Result<std::vector<HubSkillRemoteItem>> parse_hub_skill_list(std::string_view body) {
  Result<HubSkillListResponse> response = parse_json_as<HubSkillListResponse>(body);
  if (!response) return fail(concat("HUB_LIST_PARSE_FAILED: ", response.error()));
  if (!response->status) return fail(std::string("HUB_LIST_API_STATUS_FALSE"));
  return std::move(response->data.items);
}

Result<std::vector<HubSkillRemoteItem>> fetch_hub_skill_list(const HubHttpClient& client, const std::string& cache_key,
                                                             std::stop_token stop) {
  Result<std::string> url = hub_skill_list_url();
  if (!url) return fail(std::move(url.error()));
  http::Request request;
  request.url = std::move(*url);
  hub_request_headers(request);
  request.options = client.options;
  // Changes only this request's copy of the options; the client keeps its 120 s limit for other
  // requests.
  request.options.total_timeout = kHubListTimeout;
  request.options.max_response_bytes = kHubListMaxBytes;
  request.options.https_only = hub_request_must_stay_https(request.url);
  // Streamed so that an answer outside 2xx is judged on its head and its body never read.
  int status = 0;
  std::string body;
  http::StreamHandler handler;
  // Returning false ends the transfer at the head. `status` outlives the call and stays 0 when no
  // head ever arrived, which is how the checks below tell the failures apart.
  handler.on_head = [&status](const http::ResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  handler.on_chunk = [&body](std::string_view chunk) {
    // Checked before appending, so the body never grows past the cap: exactly 33,554,432 bytes are
    // accepted, one more stops the stream.
    if (body.size() + chunk.size() > kHubListMaxBytes) return false;
    body.append(chunk);
    return true;
  };
  Result<http::ResponseHead> head = http::fetch_stream(request, handler, stop);
  // Tested before `head`, so a refused answer reports its HTTP code even if stopping the stream
  // made fetch_stream return an error.
  if (status != 0 && (status < 200 || status > 299)) {
    return fail(concat("HUB_LIST_HTTP_ERROR: ", status, " ",
                       http::http_status_reason(status).value_or("<unknown status code>")));
  }
  if (!head) {
    // No status means the exchange failed before an answer; a failure after a 2xx head means the
    // body could not be read whole and is reported as a parse failure.
    if (status == 0) return fail(concat("HUB_LIST_FETCH_FAILED: ", head.error()));
    return fail(concat("HUB_LIST_PARSE_FAILED: ", head.error()));
  }
  Result<std::vector<HubSkillRemoteItem>> items = parse_hub_skill_list(body);
  if (!items) return items;
  store_hub_skill_cache(cache_key, *items);
  return items;
}

}  // namespace halvet
