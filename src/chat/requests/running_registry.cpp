/*
 * Admits requests, finds them by id, stops them and clears them away, all on tables held by the
 * ChatManager. Admission files a request in the registry, the session index and the token table; a
 * stop marks the id and signals its token, but leaves the entry listed until
 * release_running_request removes it. Each table has its own mutex, and where two are held
 * together registry_mutex is taken first. Lookups copy what they need out of the registry, so
 * slower checks run without its lock.
 */
#include "chat/requests/running_registry.h"

#include <chrono>
#include <limits>

#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/text.h"

namespace halvet {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t max_concurrent_tasks(std::uint64_t fallback) {
  const std::optional<std::string> value = read_env_trimmed("AGENT_MAX_CONCURRENT_TASKS");
  if (!value) return fallback;
  // Only one plus sign is dropped: "+4" gives 4, while "+" and "++4" give the fallback.
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 the digit 5 still fits,
    // but for 6 the bound (kMax - 6) / 10 is one lower than n and the fallback is returned.
    if (n > (kMax - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n >= 1 ? n : fallback;
}

// The checks and the inserts share one hold of registry_mutex, so two callers cannot both take the
// same session or the last free place. A refusal returns before anything is written.
Result<std::stop_source> register_running_request(ChatManager& manager, const std::string& request_id,
                                                  const std::string& session_id, RequestAdmission admission) {
  std::lock_guard lock(manager.registry_mutex);
  RunningRequestRegistry& reg = manager.registry;
  if (reg.sessions.contains(session_id)) return fail(std::string(kSessionBusy));
  if (reg.requests.contains(request_id)) return fail(std::string(kRequestIdInUse));
  // Compares the count before this request is added: with a limit of 3, the third request sees 2
  // and enters, the fourth sees 3 and is refused.
  if (reg.requests.size() >= max_concurrent_tasks(3)) return fail(std::string(kGlobalLimit));
  reg.requests[request_id] = RunningRequest{session_id, unix_millis_now(), std::move(admission.execution_context),
                                            admission.permission_mode, std::move(admission.user_message)};
  reg.sessions[session_id] = request_id;
  // Filed before the registry lock is released, so a stop that finds the request listed
  // always finds its token.
  std::stop_source source;
  {
    std::lock_guard tokens(manager.cancel_tokens_mutex);
    // Replaces a token left under the same id; the stored source and the returned one share a
    // single stop state, so a stop through either reaches both.
    manager.cancel_tokens.insert_or_assign(request_id, source);
  }
  return source;
}

// The mark goes in before the stop is signalled, so code woken by the token already finds the id
// in cancelled_requests. request_stop runs registered callbacks on this thread while
// cancel_tokens_mutex is held, so such a callback must not call back into functions that take this
// mutex.
void cancel_request(ChatManager& manager, const std::string& request_id) {
  {
    std::lock_guard lock(manager.cancelled_mutex);
    manager.cancelled_requests.insert(request_id);
  }
  std::lock_guard lock(manager.cancel_tokens_mutex);
  if (auto it = manager.cancel_tokens.find(request_id); it != manager.cancel_tokens.end()) it->second.request_stop();
}

std::optional<std::stop_token> request_cancel_token(ChatManager& manager, std::string_view request_id) {
  std::lock_guard lock(manager.cancel_tokens_mutex);
  auto it = manager.cancel_tokens.find(std::string(request_id));
  if (it == manager.cancel_tokens.end()) return std::nullopt;
  return it->second.get_token();
}

namespace {

// Runs `read` under registry_mutex and hands back its result, or none for an unknown id. `read`
// should return a copy, since the entry may be gone once the lock is released, and must not take
// registry_mutex itself.
template <class F>
auto with_running_request(ChatManager& manager, std::string_view request_id, F read)
    -> std::optional<decltype(read(std::declval<const RunningRequest&>()))> {
  std::lock_guard lock(manager.registry_mutex);
  auto it = manager.registry.requests.find(std::string(request_id));
  if (it == manager.registry.requests.end()) return std::nullopt;
  return read(it->second);
}

// Removes the entries of one request from an answer table; their channels close.
template <class Map>
std::size_t erase_request_entries(std::mutex& mutex, Map& table, const std::string& request_id) {
  std::lock_guard lock(mutex);
  std::size_t removed = 0;
  // An empty second part sorts before any tool call id, so this lands on the request's first
  // entry. The walk ends at the first key of another request, which relies on keys being ordered
  // by request id first.
  auto it = table.lower_bound(InteractionKey{request_id, std::string()});
  while (it != table.end() && it->first.first == request_id) {
    it = table.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace

std::optional<std::string> running_request_session(ChatManager& manager, std::string_view request_id) {
  return with_running_request(manager, request_id, [](const RunningRequest& r) { return r.session_id; });
}

std::optional<std::string> request_user_message(ChatManager& manager, std::string_view request_id) {
  auto found = with_running_request(manager, request_id, [](const RunningRequest& r) { return r.user_message; });
  // Merges two cases into none: the request is unknown, or it was filed without a message.
  return found ? *found : std::nullopt;
}

PermissionMode request_permission_mode(ChatManager& manager, std::string_view request_id) {
  auto found = with_running_request(manager, request_id, [](const RunningRequest& r) {
    return r.execution_context ? PermissionMode::default_permissions : r.permission_mode;
  });
  return found.value_or(PermissionMode::default_permissions);
}

// Copies the context and session out first, so the manager's live-run check runs without the
// registry lock. For task "t1" the session must be exactly "scheduled::t1"; otherwise the answer
// is false and the manager is not asked. A failing check is returned as an error, not as false.
Result<bool> is_scheduled_run_request(const shell::App* app, ChatManager& manager, std::string_view request_id) {
  auto found = with_running_request(manager, request_id, [](const RunningRequest& r) {
    return std::make_pair(r.execution_context, r.session_id);
  });
  if (!found || !found->first) return false;
  const ScheduledRunExecutionContext& ctx = *found->first;
  if (found->second != "scheduled::" + ctx.task_id) return false;
  return manager.is_live_scheduled_run(app, ctx, found->second);
}

Result<std::optional<std::vector<std::string>>> scheduled_run_allow_list(const shell::App* app, ChatManager& manager,
                                                                         std::string_view request_id) {
  auto live = is_scheduled_run_request(app, manager, request_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return std::optional<std::vector<std::string>>();
  // Looked up again because the request may have been released during the live check; it then
  // counts as not scheduled. None differs from an empty list, which stands for a live run with no
  // tool allowed.
  auto context = with_running_request(manager, request_id, [](const RunningRequest& r) { return r.execution_context; });
  if (!context || !*context) return std::optional<std::vector<std::string>>();
  auto allowed = manager.scheduled_run_allow_list(app, **context);
  if (!allowed) return fail(std::move(allowed.error()));
  return std::optional<std::vector<std::string>>(std::move(*allowed));
}

// Takes the locks one after another and never nests them, so it cannot deadlock with
// list_running_requests. Calling it again for the same id finds nothing more to remove.
void release_running_request(ChatManager& manager, const std::string& request_id, const std::string& session_id) {
  {
    std::lock_guard lock(manager.registry_mutex);
    manager.registry.requests.erase(request_id);
    auto it = manager.registry.sessions.find(session_id);
    // If r1 is released twice and r2 has taken the session in between, the index names r2 and the
    // second call leaves it alone.
    if (it != manager.registry.sessions.end() && it->second == request_id) manager.registry.sessions.erase(it);
  }
  {
    std::lock_guard lock(manager.cancelled_mutex);
    manager.cancelled_requests.erase(request_id);
  }
  {
    std::lock_guard lock(manager.cancel_tokens_mutex);
    manager.cancel_tokens.erase(request_id);
  }
  if (trim(request_id).empty()) return;
  std::size_t asks = erase_request_entries(manager.ask_mutex, manager.pending_asks, request_id);
  // The counts add up the channel table and the payload table, so one ask present in both is
  // logged as 2.
  asks += erase_request_entries(manager.ask_payload_mutex, manager.ask_payloads, request_id);
  std::size_t approvals = erase_request_entries(manager.approval_mutex, manager.pending_approvals, request_id);
  approvals += erase_request_entries(manager.approval_payload_mutex, manager.approval_payloads, request_id);
  if (asks == 0 && approvals == 0) return;
  emit_log_event(kLogInfo, "chat.pending_interactions.cleanup",
                 Json{{"request_id", request_id}, {"cleared_asks", asks}, {"cleared_approvals", approvals}});
}

// Holds three locks together so that each request is listed with asks and approvals of the same
// moment. Code that needs more than one of them must take them in this order.
std::vector<RunningRequestInfo> list_running_requests(ChatManager& manager) {
  std::lock_guard registry(manager.registry_mutex);
  std::lock_guard asks(manager.ask_payload_mutex);
  std::lock_guard approvals(manager.approval_payload_mutex);
  std::vector<RunningRequestInfo> out;
  out.reserve(manager.registry.requests.size());
  const std::uint64_t now = unix_millis_now();
  for (const auto& [id, request] : manager.registry.requests) {
    // A start time of 0 counts as unknown and is shown as the current time, the same for the whole
    // listing.
    RunningRequestInfo info{id, request.session_id, request.started_at ? request.started_at : now, {}, {}};
    auto ask = manager.ask_payloads.lower_bound(InteractionKey{id, std::string()});
    if (ask != manager.ask_payloads.end() && ask->first.first == id) info.pending_ask = ask->second;
    auto approval = manager.approval_payloads.lower_bound(InteractionKey{id, std::string()});
    if (approval != manager.approval_payloads.end() && approval->first.first == id) {
      info.pending_approval = approval->second;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string running_requests_json(const std::vector<RunningRequestInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const RunningRequestInfo& info : list) out.push_back(info.to_json());
  return to_json_text(out);
}

}  // namespace halvet
