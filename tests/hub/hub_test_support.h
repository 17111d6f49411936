#pragma once
// The hub's tests: a private home whose four service environments all point at one address
// (a loopback stub of the hub), read afresh, and an empty catalogue cache.
#include <string>
#include <string_view>

#include "hub/hub_skill_cache.h"
#include "runtime/service_env.h"
#include "support/isolated_home.h"

namespace halvet::testing {

class HubHome {
 public:
  explicit HubHome(std::string_view service_domain = kRefusedServiceDomain) { point_hub_at(service_domain); }
  ~HubHome() {
    clear_hub_skill_cache();
    reload_service_environments_for_tests();
  }
  HubHome(const HubHome&) = delete;
  HubHome& operator=(const HubHome&) = delete;

  void point_hub_at(std::string_view service_domain) {
    for (const char* row : {"STAGE", "CN", "US", "EU"}) {
      home.env(std::string("HALVET_ENV_") + row + "_HALVET_SERVICE_DOMAIN", std::string(service_domain));
    }
    reload_service_environments_for_tests();
  }

  IsolatedHome home;

 private:
  struct ClearFirst {
    ClearFirst() { clear_hub_skill_cache(); }
  } clear_first_;
};

}  // namespace halvet::testing
