#pragma once
// The scheduler's side of the chat's scheduler intent router for tests: triggers resolved
// from the minutes after now, one-time requests built from the decision, the copy texts of
// a test's choosing, and every task created kept in order.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/setup/scheduler_heuristics.h"
#include "infra/time.h"

namespace halvet::testing {

struct FakeRouterScheduler {
  std::function<std::string(std::string_view language, std::string_view key)> copy_text;
  std::vector<std::string> languages;  // the copy language of each request built
  std::vector<OneTimeTaskRequest> created;

  std::optional<SchedulerRouterServices> open() {
    SchedulerRouterServices services;
    services.builder.resolve_trigger = [](std::optional<std::string_view>, std::optional<std::uint64_t> minutes,
                                          std::optional<std::string_view>) -> Result<SystemTime> {
      return now() + std::chrono::minutes(minutes.value_or(0));
    };
    services.builder.build_request = [this](std::string_view prompt, std::optional<std::string_view>, SystemTime at,
                                            std::string_view language,
                                            std::string_view via) -> Result<OneTimeTaskRequest> {
      languages.emplace_back(language);
      OneTimeTaskRequest request;
      request.name = "Scheduler - " + std::string(prompt);
      request.prompt = std::string(prompt);
      request.one_time_at = rfc3339_utc(at);
      request.created_via = std::string(via);
      return request;
    };
    services.copy_text = copy_text;
    services.create_task = [this](const OneTimeTaskRequest& request) -> Result<std::string> {
      created.push_back(request);
      return std::string("task-") + std::to_string(created.size());
    };
    return services;
  }
};

}  // namespace halvet::testing
