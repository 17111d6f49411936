#pragma once
// Managed states of sign-in and document preview.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/http_client.h"

namespace halvet {

struct PendingOAuthLogin;

struct OAuthLoopbackState {
  std::mutex slot_mutex;
  std::shared_ptr<PendingOAuthLogin> pending;  // empty: no sign-in in progress
  std::mutex flow_mutex;                       // one loopback sign-in at a time
};

struct PreviewSession;

struct DocumentPreviewState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PreviewSession>> sessions_by_id;
  std::map<std::string, std::string> id_by_source;
  // The client for remote documents: 30 s in total, at most 5 redirects.
  http::Options remote_client;
  DocumentPreviewState() {
    remote_client.total_timeout = std::chrono::seconds(30);
    remote_client.max_redirects = 5;
  }
};

}  // namespace halvet
