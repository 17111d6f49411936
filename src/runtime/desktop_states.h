#pragma once
// Managed states of sign-in and document preview.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/http_client.h"

namespace halvet {

// The one sign-in in progress (runtime/oauth_loopback/oauth_loopback.h runs it).
struct PendingOAuthLogin {
  std::string login_id;      // random UUID; the listener's clean-up key, never sent anywhere
  std::string start_url;     // http://127.0.0.1:28653/auth/start?state=<OAuth state>
  std::string redirect_uri;  // http://127.0.0.1:28653/auth/callback
  std::uint64_t expires_at_ms = 0;
  // The PKCE verifier of the authorize address's challenge; kept in memory only, for a code
  // exchanged through the command instead of the listener.
  std::string code_verifier;
  // The listener thread; its stop token is the sign-in's cancellation signal.
  std::jthread listener;
  // Ready once the listener thread has ended.
  std::shared_future<void> listener_done;
};

struct OAuthLoopbackState {
  std::mutex slot_mutex;
  std::shared_ptr<PendingOAuthLogin> pending;  // empty: no sign-in in progress
  std::mutex flow_mutex;                       // start and cancel hold it for their whole run
  // How long a sign-in stays open (300 s) and how long each connection may take to send
  // its request head (10 s); tests shorten them.
  std::chrono::milliseconds lifetime{300'000};
  std::chrono::milliseconds request_read_timeout{10'000};
};

// The kind of viewer a preview page uses.
enum class PreviewKind { pdf, docx, pptx, spreadsheet, markdown, html };
enum class PreviewSourceKind { local, remote };

// One document open for preview. Its content is either a local file (read anew on every
// request) or bytes downloaded when it was opened, shared by every copy of the session.
struct DocumentPreviewSession {
  std::string file_name;
  std::string format;
  std::string mime;
  std::optional<std::filesystem::path> local_path;  // canonical; set for local content
  std::shared_ptr<const std::string> bytes;         // set for in-memory content
  std::optional<std::string> source_url;
  std::optional<std::string> ui_language;
  std::uint64_t size_bytes = 0;
  std::uint64_t updated_at = 0;
  PreviewSourceKind source_kind = PreviewSourceKind::local;
  bool hide_source_action = false;
  PreviewKind preview_kind = PreviewKind::pdf;
};

// The hosts remote previews may come from unless HALVET_PREVIEW_ALLOWED_DOMAINS names others
// (comma-separated): the maker's two service domains.
inline constexpr std::string_view kDefaultPreviewAllowedDomains = "halvet.com,halvet.cn";

// The preview sessions by document id, with one index entry for each: a local session by its
// canonical path, an in-memory one by its source URL. One mutex guards the three maps and is
// never held while a file is read.
struct DocumentPreviewState {
  std::mutex mutex;
  std::map<std::string, DocumentPreviewSession> sessions;
  std::map<std::string, std::string> by_path;
  std::map<std::string, std::string> by_source_url;
  // The client for remote documents: 30 s in total, body included, at most 5 redirects.
  http::Options remote_client;
  // Remote documents come from these domains or their subdomains (lower case).
  std::vector<std::string> allowed_domains;
  DocumentPreviewState();
};

}  // namespace halvet
