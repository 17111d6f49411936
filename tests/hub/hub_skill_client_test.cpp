/*
 * Checks how the configured hub address becomes request URLs, how a catalogue body is parsed, and
 * when a fetched list is reused or fetched again. The fixture answers the list route from a local
 * HTTP peer and runs on a fake clock, so a test steers the outcome through status_, body_ and
 * clock_, then reads the peer's request count to tell a cache hit from a fetch. The last two tests
 * cover a connection that fails and a body that stops partway.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <string>
#include <vector>

#include "hub/hub_skill_cache.h"
#include "hub/hub_skill_client.h"
#include "hub/hub_test_support.h"
#include "infra/time.h"
#include "support/http_peer.h"

namespace halvet {
namespace {

using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// The total stays 7 whatever the items are, and bodies with none or two items still have to parse,
// so checking total against the item count would break these tests.
std::string hub_list_body(const std::string& items, bool status = true) {
  return std::string(R"({"status":)") + (status ? "true" : "false") + R"(,"data":{"total":7,"items":[)" + items + "]}}";
}

constexpr const char* kTwoItems =
    R"({"id":"a1","name":"alpha","description":" Alpha text "},{"id":"b2","name":"beta","extra":[1,2]})";

TEST(HubSkillUrls, BaseListAndExportAddressesFollowTheSelectedEnvironment) {
  struct Case {
    const char* domain;
    const char* base;  // expected hub_base_url, or the error's start
    const char* list;
    const char* export_url;
  };
  const Case cases[] = {
      {"https://hub.example.com", "https://hub.example.com/",
       "https://hub.example.com/hub/skill/list?tags=desktop&source=official",
       "https://hub.example.com/hub/skill/by-id/a%2fb%20c/export"},
      {"https://hub.example.com:8443/api?x=1#f", "https://hub.example.com:8443/api?x=1#f",
       "https://hub.example.com:8443/hub/skill/list?tags=desktop&source=official",
       "https://hub.example.com:8443/api/hub/skill/by-id/a%2fb%20c/export?x=1#f"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9/hub/skill/list?tags=desktop&source=official",
       "http://127.0.0.1:9/hub/skill/by-id/a%2fb%20c/export"},
      {"http://example.com", "HUB_BASE_URL_INVALID: hub base URL must use https", nullptr, nullptr},
      {"ftp://example.com", "HUB_BASE_URL_INVALID: hub base URL must use https", nullptr, nullptr},
      {"not a url", "HUB_BASE_URL_INVALID: ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    testing::HubHome hub(c.domain);
    Result<std::string> base = hub_base_url();
    Result<std::string> list = hub_skill_list_url();
    Result<std::string> exported = hub_skill_export_url("a/b c");
    if (c.list == nullptr) {
      ASSERT_FALSE(base);
      EXPECT_TRUE(base.error().starts_with(c.base)) << base.error();
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), base.error());
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error(), base.error());
      continue;
    }
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, c.base);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, c.list);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, c.export_url);
  }
}

TEST(HubSkillListParse, OneBadItemFailsTheWholeList) {
  struct Case {
    std::string body;
    std::string expected;  // empty: success
  };
  // The status flag is judged after the shape: false with well-formed data gives the status error,
  // while false with data missing or null is a parse failure. An absent intro is fine but a null
  // one is not; a repeated key or a negative total is refused too.
  const std::vector<Case> cases = {
      {hub_list_body(kTwoItems), ""},
      {hub_list_body(""), ""},
      {hub_list_body("", false), "HUB_LIST_API_STATUS_FALSE"},
      {R"({"status":false})", "HUB_LIST_PARSE_FAILED: "},
      {R"({"status":false,"data":null})", "HUB_LIST_PARSE_FAILED: "},
      {hub_list_body(R"({"id":"a1","name":"alpha"},{"id":"b2"})"), "HUB_LIST_PARSE_FAILED: "},
      {hub_list_body(R"({"id":"a1","name":"alpha","intro":null})"), "HUB_LIST_PARSE_FAILED: "},
      {R"({"status":true,"data":{"total":-1,"items":[]}})", "HUB_LIST_PARSE_FAILED: "},
      {R"({"status":true,"status":true,"data":{"total":0,"items":[]}})", "HUB_LIST_PARSE_FAILED: "},
      {"{not json", "HUB_LIST_PARSE_FAILED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<HubSkillRemoteItem>> items = parse_hub_skill_list(c.body);
    if (c.expected.empty()) {
      EXPECT_TRUE(items) << items.error();
    } else {
      ASSERT_FALSE(items);
      EXPECT_TRUE(items.error().starts_with(c.expected)) << items.error();
      // An expected text ending in a space is a prefix that a detail must follow, so the bare code
      // alone does not pass.
      if (c.expected.back() == ' ') {
        EXPECT_GT(items.error().size(), c.expected.size());
      }
    }
  }
  Result<std::vector<HubSkillRemoteItem>> two = parse_hub_skill_list(hub_list_body(kTwoItems));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].description, std::optional<std::string>(" Alpha text "));
  EXPECT_EQ((*two)[1].name, "beta");
  EXPECT_FALSE((*two)[1].description);
}

class HubCatalogueTest : public ::testing::Test {
 protected:
  HubCatalogueTest() {
    // The handler reads status_ and body_ at the time of each request, so a test changes the next
    // answer by assigning to them.
    peer_.route("GET", "/hub/skill/list", [this](const PeerRequest&, PeerResponse& out) {
      out.status = status_;
      out.content_type = "application/json";
      out.body = body_;
    });
    peer_.start();
    hub_.point_hub_at(peer_.url(""));
  }

  // A new client is built per call, so a list that comes back without a request was kept outside
  // the client. The temporary lives until the call has returned.
  Result<std::vector<HubSkillRemoteItem>> list() { return list_hub_skills_cached(*build_hub_http_client()); }

  HttpPeer peer_;
  testing::HubHome hub_;
  ScopedFakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 30}};
  int status_ = 200;
  std::string body_ = hub_list_body(kTwoItems);
};

TEST_F(HubCatalogueTest, TheRequestCarriesTheHubHeadersInOrder) {
  ASSERT_TRUE(list());
  ASSERT_EQ(peer_.request_count(), 1u);
  const PeerRequest request = peer_.requests().front();
  EXPECT_EQ(request.target, "/hub/skill/list?tags=desktop&source=official");
  EXPECT_EQ(request.header("x-user-id"), std::optional<std::string>("xxxx"));
  EXPECT_EQ(request.header("x-tenant-id"), std::optional<std::string>("xxxxx"));
  EXPECT_EQ(request.header("x-lumetra-from"), std::optional<std::string>("w-desktop"));
  // The order as built (the peer keeps headers sorted, so look at the request itself).
  http::Request built;
  hub_request_headers(built);
  ASSERT_EQ(built.headers.size(), 3u);
  EXPECT_EQ(built.headers[0].name, "x-user-id");
  EXPECT_EQ(built.headers[1].name, "x-tenant-id");
  EXPECT_EQ(built.headers[2].name, "x-lumetra-from");
}

TEST_F(HubCatalogueTest, AnEntryIsReusedUntil1800SecondsAndAFailedFetchKeepsIt) {
  ASSERT_TRUE(list());
  // 1,799,900 ms is 1799.9 s, still inside the reuse period. At 1800.0 s the entry already counts
  // as expired, so the limit itself is excluded.
  clock_.advance(std::chrono::milliseconds(1'799'900));
  Result<std::vector<HubSkillRemoteItem>> reused = list();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->size(), 2u);
  EXPECT_EQ(peer_.request_count(), 1u);

  clock_.advance(std::chrono::milliseconds(100));  // 1800.0 s
  // The body still holds two valid items, so the failure comes from the status alone. The expired
  // list is not handed out as a fallback: the caller gets the error.
  status_ = 503;
  Result<std::vector<HubSkillRemoteItem>> failed = list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HUB_LIST_HTTP_ERROR: 503 Service Unavailable");
  EXPECT_EQ(peer_.request_count(), 2u);
  // The old entry stays for peek, at any age.
  Result<std::optional<std::vector<HubSkillRemoteItem>>> peeked = peek_hub_skill_cache();
  ASSERT_TRUE(peeked);
  ASSERT_TRUE(*peeked);
  EXPECT_EQ((*peeked)->size(), 2u);

  status_ = 200;
  // The kept entry is still too old, so the next call fetches, and an empty list tells the new
  // result from the old one.
  body_ = hub_list_body("");
  Result<std::vector<HubSkillRemoteItem>> fresh = list();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  EXPECT_EQ(peer_.request_count(), 3u);
  EXPECT_TRUE(list());  // the empty list is cached like any other
  EXPECT_EQ(peer_.request_count(), 3u);
}

TEST_F(HubCatalogueTest, AnotherHubAddressMissesAndClearingEmptiesTheSlot) {
  ASSERT_TRUE(list());
  // This reaches the same peer under another host name, but the entry belongs to the address it
  // was fetched from. A miss is a successful result holding an empty optional, not an error.
  hub_.point_hub_at(peer_.host_url("localhost", ""));
  Result<std::optional<std::vector<HubSkillRemoteItem>>> other = peek_hub_skill_cache();
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  ASSERT_TRUE(list());
  EXPECT_EQ(peer_.request_count(), 2u);
  clear_hub_skill_cache();
  Result<std::optional<std::vector<HubSkillRemoteItem>>> cleared = peek_hub_skill_cache();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

TEST_F(HubCatalogueTest, FailuresNameTheirCause) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The 404 row carries a valid list, which shows that the status decides before the body does. In
  // the last row [] is valid JSON of the wrong shape.
  const std::vector<Case> cases = {
      {404, hub_list_body(kTwoItems), "HUB_LIST_HTTP_ERROR: 404 Not Found"},
      {599, "", "HUB_LIST_HTTP_ERROR: 599 <unknown status code>"},
      {200, hub_list_body("", false), "HUB_LIST_API_STATUS_FALSE"},
      {200, "[]", "HUB_LIST_PARSE_FAILED: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    status_ = c.status;
    body_ = c.body;
    Result<std::vector<HubSkillRemoteItem>> got = fetch_hub_skill_list(*build_hub_http_client(), *hub_base_url());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();
    Result<std::optional<std::vector<HubSkillRemoteItem>>> peeked = peek_hub_skill_cache();
    ASSERT_TRUE(peeked);
    EXPECT_FALSE(*peeked);  // nothing cached on a failure
  }
}

// No peer is started, so there is no response status to report and the failure gets the fetch
// code, not the HTTP one.
TEST(HubCatalogueUnreachable, ARefusedConnectionIsAFetchFailure) {
  testing::HubHome hub;
  Result<std::vector<HubSkillRemoteItem>> got = list_hub_skills_cached(*build_hub_http_client());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("HUB_LIST_FETCH_FAILED: ")) << got.error();
}

// A body cut short after its head has promised more is a read failure of the body.
TEST(HubCatalogueCutBody, ABodyThatEndsEarlyFailsTheParse) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Value initialisation leaves the port at zero, so bind lets the system pick a free one, and
  // getsockname below reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // listen has already run, so a client that connects before this thread reaches accept waits in
  // the backlog and is not refused.
  std::thread server([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    (void)::read(connection, buffer, sizeof buffer);  // the request head
    // The head promises 500 bytes and 14 follow before the close. The head itself arrived with
    // status 200, so the error is a parse failure, not a fetch failure.
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"status\":true";
    (void)::write(connection, cut.data(), cut.size());
    ::close(connection);
  });
  testing::HubHome hub("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  Result<std::vector<HubSkillRemoteItem>> got = list_hub_skills_cached(*build_hub_http_client());
  // Joining comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  server.join();
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("HUB_LIST_PARSE_FAILED: ")) << got.error();
}

}  // namespace
}  // namespace halvet
