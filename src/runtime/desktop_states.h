#pragma once
// Managed states of sign-in and document preview.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "infra/http_client.h"

namespace halvet {

// The one sign-in in progress (runtime/oauth_loopback/oauth_loopback.h runs it).
struct PendingOAuthLogin {
  std::string login_id;      // random UUID; the listener's clean-up key, never sent anywhere
  std::string start_url;     // http://127.0.0.1:28653/auth/start?state=<OAuth state>
  std::string redirect_uri;  // http://127.0.0.1:28653/auth/callback
  std::uint64_t expires_at_ms = 0;
  // The listener thread; its stop token is the sign-in's cancellation signal.
  std::jthread listener;
  // Ready once the listener thread has ended.
  std::shared_future<void> listener_done;
};

struct OAuthLoopbackState {
  std::mutex slot_mutex;
  std::shared_ptr<PendingOAuthLogin> pending;  // empty: no sign-in in progress
  std::mutex flow_mutex;                       // start and cancel hold it for their whole run
  // How long a sign-in stays open and how long one request may take to arrive (both
  // 300 s; tests shorten them).
  std::chrono::milliseconds lifetime{300'000};
  std::chrono::milliseconds request_read_timeout{300'000};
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
