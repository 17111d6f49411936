#pragma once
// The chat requests' shared state: the running-request registry with its stop tables, the
// questions and approvals waiting for the user, what the user allowed for a session, and
// the live session table. Each table sits behind its own mutex; only the listing holds
// several (registry, then ask payloads, then approval payloads).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "chat/requests/pending_interactions.h"
#include "infra/http_client.h"
#include "infra/one_shot.h"
#include "infra/llm/llm_config.h"
#include "runtime/session/live_session.h"
#include "tools/approval/tool_auto_review_policy.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;
struct TurnServices;

// One admitted request.
struct RunningRequest {
  std::string session_id;
  std::uint64_t started_at = 0;  // ms since the Unix epoch
  std::optional<ScheduledRunExecutionContext> execution_context;
  PermissionMode permission_mode = PermissionMode::default_permissions;
  std::optional<std::string> user_message;  // latest_user_message_text of the request
};

struct RunningRequestRegistry {
  std::map<std::string, RunningRequest> requests;
  std::map<std::string, std::string> sessions;  // session id -> its running request id
};

// A waiting ask or approval is filed under (request id, tool-call id), never under a
// joined text: the ids come from the model and may themselves hold any separator.
using InteractionKey = std::pair<std::string, std::string>;

// The sending end of a waiting approval, with the id of the approval it settles.
struct ApprovalDecisionSender {
  std::string approval_id;
  OneShotSender<bool> sender;
};

// The turn of one admitted request: ends normally after sending `chat:done` itself, or
// with an error text ("E_REQUEST_CANCELLED", alone or followed by ":", means stopped).
using ChatTurnRunner = std::function<Status(const ChatRequest& request, const shell::App* app, ChatManager& manager,
                                            std::string request_id, std::stop_token stop)>;

inline constexpr std::string_view kChatTurnNotAvailable = "CHAT_TURN_NOT_AVAILABLE: chat turn is not available yet";

// Whether a scheduled-run context names a live run of that task in that session.
using LiveScheduledRunCheck = std::function<Result<bool>(const shell::App* app, const ScheduledRunExecutionContext& ctx,
                                                         std::string_view session_id)>;
// The tools the run's task lets it use without the user.
using ScheduledRunAllowList =
    std::function<Result<std::vector<std::string>>(const shell::App* app, const ScheduledRunExecutionContext& ctx)>;

// A reviewer of the approval wait under auto review.
using ApprovalReviewer = std::function<AutoReviewOutcome(ChatManager& manager, PermissionMode mode,
                                                         std::string_view request_id, std::string_view action,
                                                         const AutoReviewInput& input, std::stop_token stop)>;

// Shared ownership lets the background follow-ups of a turn keep the session table alive.
struct ChatManager : std::enable_shared_from_this<ChatManager> {
  std::mutex registry_mutex;
  RunningRequestRegistry registry;
  std::mutex cancelled_mutex;
  std::set<std::string> cancelled_requests;
  std::mutex cancel_tokens_mutex;  // taken inside registry_mutex at admission, never the other way
  std::map<std::string, std::stop_source> cancel_tokens;

  std::mutex ask_mutex;
  std::map<InteractionKey, OneShotSender<AskResult>> pending_asks;
  std::mutex ask_payload_mutex;
  std::map<InteractionKey, PendingAsk> ask_payloads;
  std::mutex approval_mutex;
  std::map<InteractionKey, ApprovalDecisionSender> pending_approvals;
  std::mutex approval_payload_mutex;
  std::map<InteractionKey, PendingApproval> approval_payloads;

  std::mutex remembered_mutex;
  std::map<std::string, std::set<std::string>> remembered_approvals;

  // Longest wait for an answer or a decision; tests shorten it.
  std::chrono::milliseconds interaction_timeout = std::chrono::seconds(300);

  // A fake turn that tests install in place of the agent turn loop. Empty runs the loop
  // (which needs the shell's App: without one a turn fails with kChatTurnNotAvailable).
  ChatTurnRunner run_chat_turn_for_tests;
  // Until the scheduler answers, no run counts as live: nothing is approved or answered
  // for an unattended run, every question is asked.
  LiveScheduledRunCheck is_live_scheduled_run = [](const shell::App*, const ScheduledRunExecutionContext&,
                                                   std::string_view) -> Result<bool> { return false; };
  // Until the scheduler answers, an unattended run may use no tool without the user.
  ScheduledRunAllowList scheduled_run_allow_list = [](const shell::App*, const ScheduledRunExecutionContext&)
      -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  // A fake reviewer that tests install in place of the automatic reviewer model, which
  // the approval wait asks under auto review (review_for_approval_wait) when this is empty.
  ApprovalReviewer review_approval_for_tests;

  http::Options http;  // default client settings
  SessionTable sessions;  // the live record of every session opened since start
  // The turn's scheduler and telemetry services (chat/turn_services.h), built by start-up's
  // set-up hook; null: the defaults. A turn keeps the set it started with.
  std::shared_ptr<const TurnServices> turn_services;
  // The session titles' model configuration: built by the first title request and emptied
  // whenever what it is built from changes (chat/session_title_service.h). The mutex is
  // held while the configuration is built.
  std::mutex title_mutex;
  std::optional<LlmConfig> title_config;
};

}  // namespace halvet
