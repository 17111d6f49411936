#pragma once
// The services a turn reaches through a seam rather than a call: the scheduler's, whose
// owner lives above the chat folder, and telemetry, which start-up hands in. The turn calls
// every other neighbour's owner itself (turn setup takes its neighbours as an argument,
// whose owners a turn passes: chat/setup/turn_setup.h). ChatManager holds one TurnServices,
// which start-up builds in one function (install_turn_services); without it the router
// lets every turn proceed and telemetry events are dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// The scheduler's create request of a one-time task.
struct OneTimeTaskRequest {
  std::string name;
  std::string prompt;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::optional<std::string> one_time_at;  // RFC 3339
  bool enabled = true;
  std::string created_via;
  bool operator==(const OneTimeTaskRequest&) const = default;
};

// The scheduler's own trigger resolution and request builder, which live above the chat
// folder; start-up hands in the scheduler's.
struct OneTimeTaskBuilder {
  std::function<Result<SystemTime>(std::optional<std::string_view> trigger_mode,
                                   std::optional<std::uint64_t> after_minutes,
                                   std::optional<std::string_view> local_datetime)>
      resolve_trigger;
  std::function<Result<OneTimeTaskRequest>(std::string_view prompt, std::optional<std::string_view> name,
                                           SystemTime at, std::string_view language, std::string_view created_via)>
      build_request;
};

// The scheduler as the router uses it: the builder above, the copy texts in a language
// ("en", "zh", "ja") and the create call, which gives the new task's id.
struct SchedulerRouterServices {
  OneTimeTaskBuilder builder;
  std::function<std::string(std::string_view language, std::string_view key)> copy_text;
  std::function<Result<std::string>(const OneTimeTaskRequest& request)> create_task;
};

struct TurnServices {
  // The scheduler, for the scheduler intent router. Default: none, so the router lets every
  // turn proceed without a call.
  std::function<std::optional<SchedulerRouterServices>()> open_scheduler = [] {
    return std::optional<SchedulerRouterServices>{};
  };
  // Queues a telemetry event (name, session id, properties). Default: dropped, as when
  // telemetry is not initialised; start-up passes the telemetry seam.
  std::function<void(std::string_view event, std::optional<std::string> session, Json properties)> track_event =
      [](std::string_view, std::optional<std::string>, Json) {};
};

// One shared set of the defaults above.
std::shared_ptr<const TurnServices> default_turn_services();

}  // namespace halvet
