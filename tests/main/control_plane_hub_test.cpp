// The control plane's hub section against a counting loopback hub: only the command's
// build requests the catalogue, at most once per 1800 s unless forced; broadcasts read the
// cache of the current hub address alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "app/control_plane/control_plane_snapshot.h"
#include "hub/hub_test_support.h"
#include "infra/time.h"
#include "main/program_harness.h"
#include "support/http_peer.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ControlPlaneHubTest : public ::testing::Test {
 protected:
  ControlPlaneHubTest() {
    peer_.route("GET", "/hub/skill/list", [this](const testing::PeerRequest&, testing::PeerResponse& out) {
      ++requests_;
      out.status = status_.load();
      out.content_type = "application/json";
      out.body = R"({"status":true,"data":{"total":2,"items":[)"
                 R"({"id":"b-1","name":"beta","description":" Second ","source":"official","status":"published"},)"
                 R"({"id":"a-1","name":"alpha","description":"First","source":"official","status":"published"}]}})";
    });
    peer_.start();
    hub_.point_hub_at(peer_.url(""));
    harness_ = std::make_unique<testing::ProgramHarness>();
  }

  // The hub section of a command build.
  json command_hub(const json& args = json::object()) {
    auto reply = harness_->call("get_control_plane_snapshot", args);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["hub_skills"];
  }
  // The hub section of a broadcast's build.
  json broadcast_hub() {
    auto built = build_control_plane_snapshot(harness_->app(), harness_->manager(), {});
    EXPECT_TRUE(built) << built.error();
    return built ? json::parse(built->to_json().dump())["hub_skills"] : json();
  }

  testing::HttpPeer peer_;
  testing::HubHome hub_;
  std::unique_ptr<testing::ProgramHarness> harness_;
  std::atomic<int> requests_{0};
  std::atomic<int> status_{200};
  ScopedFakeClock clock_{from_epoch_ms(1'900'000'000'000)};
};

TEST_F(ControlPlaneHubTest, OnlyTheCommandFetchesAndTheCacheServesItsAge) {
  // A cold cache: a broadcast makes no request and lists nothing.
  EXPECT_EQ(broadcast_hub().dump(), R"({"installed_count":0,"items":[],"total_available":0})");
  EXPECT_EQ(requests_.load(), 0);

  const json fetched = command_hub({{"forceRefreshHubSkills", nullptr}});
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(fetched["total_available"], 2);
  EXPECT_EQ(fetched["installed_count"], 0);
  EXPECT_EQ(fetched["items"][0]["name"], "alpha");  // by name
  EXPECT_EQ(fetched["items"][1]["description"], "Second");
  EXPECT_EQ(fetched["items"][1]["install_status"], "not_installed");

  clock_.advance(1799s);
  EXPECT_EQ(command_hub(), fetched);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(broadcast_hub(), fetched);  // whatever its age
  clock_.advance(1s);
  EXPECT_EQ(command_hub(), fetched);
  EXPECT_EQ(requests_.load(), 2);
  EXPECT_EQ(broadcast_hub(), fetched);
  EXPECT_EQ(requests_.load(), 2);

  // A forced refresh always asks; when the hub fails it falls back to the fresh cache.
  EXPECT_EQ(command_hub({{"forceRefreshHubSkills", true}}), fetched);
  EXPECT_EQ(requests_.load(), 3);
  status_ = 503;
  EXPECT_EQ(command_hub({{"forceRefreshHubSkills", true}}), fetched);
  EXPECT_EQ(requests_.load(), 4);

  // Another region's address: the broadcast finds no entry for it and lists nothing.
  hub_.point_hub_at(testing::kRefusedServiceDomain);
  EXPECT_EQ(broadcast_hub()["total_available"], 0);
  EXPECT_EQ(requests_.load(), 4);
}

TEST_F(ControlPlaneHubTest, ACommandThatRefusesTheFetchReadsOnlyTheCache) {
  // Cold cache: nothing is asked of the hub, the catalogue is empty.
  EXPECT_EQ(command_hub({{"allowHubFetch", false}})["total_available"], 0);
  EXPECT_EQ(requests_.load(), 0);

  const json fetched = command_hub({{"allowHubFetch", true}});
  EXPECT_EQ(requests_.load(), 1);
  ASSERT_EQ(fetched["total_available"], 2);

  // A stale entry is still served, and still no request goes out.
  clock_.advance(3600s);
  EXPECT_EQ(command_hub({{"allowHubFetch", false}}), fetched);
  EXPECT_EQ(requests_.load(), 1);
  // A forced refresh asks whatever the flag says; the flag absent keeps the stale-cache fetch.
  EXPECT_EQ(command_hub({{"allowHubFetch", false}, {"forceRefreshHubSkills", true}}), fetched);
  EXPECT_EQ(requests_.load(), 2);
  clock_.advance(3600s);
  EXPECT_EQ(command_hub(), fetched);
  EXPECT_EQ(requests_.load(), 3);

  auto refused = harness_->call("get_control_plane_snapshot", {{"allowHubFetch", "no"}});
  EXPECT_NE(refused.status, 200) << refused.body;
}

}  // namespace
}  // namespace halvet
