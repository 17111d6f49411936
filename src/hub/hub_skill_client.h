#pragma once
// The client of the skill hub's catalogue: the hub's address under the selected service
// environment, the catalogue request with its identification headers and its reader, and
// the download address of one hub skill. The catalogue cache is hub_skill_cache.h.
//
// The hub serves official skills, whose scripts the skill loader trusts, so its address must
// be https; plain http is accepted only for a loopback host (127.0.0.1, ::1, localhost).
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/result.h"
#include "skills/hub_skill_state.h"

namespace halvet {

// The HTTP settings every hub request starts from (connection settings, TLS); each request
// sets its own time limit on a copy.
struct HubHttpClient {
  http::Options options;
};

// The client of hub requests: 10 s to connect, 120 s for a whole request.
Result<HubHttpClient> build_hub_http_client();

// The body of the catalogue response.
struct HubSkillListData {
  std::uint32_t total = 0;  // read, not used
  std::vector<HubSkillRemoteItem> items;
  static Result<HubSkillListData> from_json(const Json& value);
};
struct HubSkillListResponse {
  bool status = false;
  HubSkillListData data;
  static Result<HubSkillListResponse> from_json(const Json& value);
};

// The selected environment's halvet_service_domain parsed and written back in normalised
// form ("https://host" gains a trailing "/"): the catalogue cache's key. Fails
// "HUB_BASE_URL_INVALID: <parser's text>", or "HUB_BASE_URL_INVALID: hub base URL must use
// https" for another scheme (http to a loopback host excepted).
Result<std::string> hub_base_url();
// "<scheme>://<host>[:port]/hub/skill/list?tags=desktop&source=official": the base's own
// path, query and fragment replaced. Fails as hub_base_url, or "HUB_LIST_URL_INVALID: ...".
Result<std::string> hub_skill_list_url();
// The base's path (a trailing empty segment dropped) followed by the segments hub, skill,
// by-id, <id> and export; the id is one segment, "/" and "%" percent-encoded with every
// other byte a path segment may not hold. "HUB_EXPORT_URL_CANNOT_BE_BASE" for a base
// without a host.
Result<std::string> hub_skill_export_url(std::string_view skill_id);
// True for an https address: its redirects may not leave https (the loopback http base of
// the tests is the only plain one).
bool hub_request_must_stay_https(std::string_view url);
// Adds x-user-id, x-tenant-id and x-lumetra-from, in this order.
http::Request& hub_request_headers(http::Request& request);

// The catalogue read from the hub, always over the network: GET on hub_skill_list_url with
// the hub headers and a 15 s limit for the whole exchange. Texts: "HUB_LIST_FETCH_FAILED:
// <client's text>" (no response), "HUB_LIST_HTTP_ERROR: <code> <reason>" (body not read),
// "HUB_LIST_PARSE_FAILED: <text>" (body unreadable or no HubSkillListResponse),
// "HUB_LIST_API_STATUS_FALSE". A success replaces the cache's entry, labelled `cache_key`
// (the text of hub_base_url); a failure leaves it as it was.
Result<std::vector<HubSkillRemoteItem>> fetch_hub_skill_list(const HubHttpClient& client, const std::string& cache_key,
                                                             std::stop_token stop = {});

// The catalogue response read by the hub records' rules.
Result<std::vector<HubSkillRemoteItem>> parse_hub_skill_list(std::string_view body);

inline constexpr std::chrono::seconds kHubListTimeout{15};

}  // namespace halvet
