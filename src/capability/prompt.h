#pragma once
// Model-facing prompt texts of the capability layer.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvet {

struct SchedulerIntentPrompt {
  std::string system_text;
  std::string user_text;
};

// The scheduler intent router request: a fixed system text fixing the JSON answer, and a
// user text giving the fallback UI language ("unknown" when absent or blank), the local
// date and time, the time zone, the latest user turn and the earlier turns numbered from
// 1, each turn cut to 1000 characters. `user_turns` is oldest first.
SchedulerIntentPrompt scheduler_intent_router_prompt(std::optional<std::string_view> ui_language,
                                                     std::string_view local_datetime, std::string_view time_zone,
                                                     std::span<const std::string> user_turns);

}  // namespace halvet
