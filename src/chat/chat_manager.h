#pragma once
// The chat requests' shared state: running requests, pending asks and approvals and what
// the user allowed for a session, and the live session table.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "chat/chat_flow_hooks/turn_hooks.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct RunningRequest;
struct PendingAsk;
struct PendingApproval;

struct ChatManager {
  std::mutex running_mutex;
  std::map<std::string, std::shared_ptr<RunningRequest>> running;
  std::mutex ask_mutex;
  std::map<std::string, std::shared_ptr<PendingAsk>> pending_asks;
  std::mutex approval_mutex;
  std::map<std::string, std::shared_ptr<PendingApproval>> pending_approvals;
  std::mutex remembered_mutex;
  std::map<std::string, std::set<std::string>> remembered_approvals;
  http::Options http;  // default client settings
  SessionTable sessions;  // the live record of every session opened since start
  TurnHooks turn_hooks;   // neighbours' services for the turn, filled at start-up
  // The session titles' model configuration: built by the first title request and emptied
  // whenever what it is built from changes (chat/session_title_service.h). The mutex is
  // held while the configuration is built.
  std::mutex title_mutex;
  std::optional<LlmConfig> title_config;
};

}  // namespace halvet
