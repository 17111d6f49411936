#include "telemetry/telemetry.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/machine_id.h"
#include "runtime/service_env.h"
#include "telemetry/queue.h"

namespace halvet {

namespace {

struct TelemetryUserContext {
  std::optional<std::string> user_id;
  std::optional<std::string> company_id;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  std::optional<std::string> mobile_number;
};

// Published once; never changed afterwards but for the two locked members.
struct TelemetryState {
  std::string device_id;
  std::string app_session_id;
  MonoTime started_at;
  std::shared_ptr<TelemetryWakeSignal> wake;

  std::timed_mutex user_mutex;
  TelemetryUserContext user;  // guarded by user_mutex

  std::mutex batcher_mutex;
  std::optional<TelemetryBatcherHandle> batcher;  // guarded by batcher_mutex
};

std::atomic<TelemetryState*> published{nullptr};

TelemetryState* state() { return published.load(std::memory_order_acquire); }

constexpr std::chrono::milliseconds kCrashLockWait{100};
constexpr std::chrono::seconds kBatcherStopWait{5};
// Longest text kept of one string property after redaction.
constexpr std::size_t kPropertyTextLimit = 8192;

// The tag hashed in front of the machine id: 31 ASCII bytes, assembled from its pieces at
// run time so the plain text is not one literal in the binary. Changing it would give
// every machine a new device id.
std::string device_id_tag() {
  std::string tag;
  for (std::string_view piece : {"halvet", ".desktop", ".telemetry", ".device"}) tag += piece;
  return tag;
}

std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json redact_properties(const Json& value) {
  if (value.is_string()) return redact_log_text(value.get_ref<const std::string&>(), kPropertyTextLimit);
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = redact_properties(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_properties(item));
    return out;
  }
  return value;
}

// The body of track_event. With `lock_wait` (the crash hook) each lock is only tried for
// that long, the event is skipped when one cannot be had, and nothing is logged (the
// logger's own lock may be what the crashing thread holds).
void track(std::string_view event_name, std::optional<std::string_view> session_id, Json properties,
           QueueLockWait lock_wait) {
  TelemetryState* s = state();
  if (!s) return;
  std::optional<std::string> session;
  if (auto trimmed = trimmed_or_none(session_id)) session = session_id_hash(*trimmed);
  TelemetryEvent event =
      build_telemetry_event(event_name, s->device_id, s->app_session_id, std::move(session),
                            auth_env_name(selected_environment_index()), redact_properties(properties));
  {
    std::unique_lock lock(s->user_mutex, std::defer_lock);
    if (lock_wait) {
      if (!lock.try_lock_for(*lock_wait)) return;
    } else {
      lock.lock();
    }
    event.user_id = s->user.user_id;
    event.company_id = s->user.company_id;
  }
  if (Status stored = enqueue_event(event, lock_wait); !stored) {
    if (!lock_wait) {
      emit_log_event(kLogWarn, "telemetry.enqueue_failed", Json{{"status", "failed"}, {"error_code", stored.error()}});
    }
    return;
  }
  s->wake->raise();
}

}  // namespace

Result<TelemetryDeviceId> compute_telemetry_device_id() {
  auto root = app_data_root();
  if (!root) return fail(std::move(root.error()));
  const std::filesystem::path file = *root / kTelemetryDeviceIdFile;
  if (auto text = read_file_text(file)) {
    const std::string_view kept = trim(*text);
    if (!kept.empty()) return TelemetryDeviceId{std::string(kept), false};
  }
  std::string id;
  if (auto machine = platform::read_machine_id()) {
    id = sha256_hex(device_id_tag() + *machine);
  } else {
    id = uuid_v4();
  }
  if (Status written = write_file_atomic(file, id); !written) return fail("Failed to write device_id: " + written.error());
  return TelemetryDeviceId{std::move(id), true};
}

Status init_telemetry(const TelemetryInitOptions& options) {
  if (state()) return fail(std::string(kTelemetryAlreadyInitialized));
  auto device = compute_telemetry_device_id();
  if (!device) return fail(std::move(device.error()));

  auto fresh = std::make_unique<TelemetryState>();
  fresh->device_id = device->id;
  fresh->app_session_id = uuid_v4();
  fresh->wake = std::make_shared<TelemetryWakeSignal>();
  auto sink = std::make_shared<const TelemetrySink>(TelemetrySink{options.client});
  if (options.start_batcher) fresh->batcher.emplace(spawn_telemetry_batcher(std::move(sink), options.batcher, fresh->wake));
  fresh->started_at = mono_now();

  TelemetryState* expected = nullptr;
  if (!published.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    if (fresh->batcher) fresh->batcher->stop(kBatcherStopWait);
    return fail(std::string(kTelemetryAlreadyInitialized));
  }
  fresh.release();  // lives for the rest of the process
  if (device->first_launch) track_event("app.first_launch", std::nullopt, Json::object());
  return ok();
}

bool telemetry_initialized() { return state() != nullptr; }

void track_event(std::string_view event_name, std::optional<std::string_view> session_id, Json properties) {
  track(event_name, session_id, std::move(properties), std::nullopt);
}

void shutdown_telemetry() {
  TelemetryState* s = state();
  if (!s) return;
  std::lock_guard lock(s->batcher_mutex);
  if (!s->batcher) return;
  std::optional<TelemetryBatcherHandle> handle = std::move(s->batcher);
  s->batcher.reset();
  handle->stop(kBatcherStopWait);
}

std::optional<MonoTime> telemetry_started_at() {
  TelemetryState* s = state();
  if (!s) return std::nullopt;
  return s->started_at;
}

void store_telemetry_user_context(std::optional<std::string_view> account_id, std::optional<std::string_view> company_id,
                                  std::optional<std::string_view> user_name, std::optional<std::string_view> email,
                                  std::optional<std::string_view> mobile_number) {
  TelemetryState* s = state();
  if (!s) return;
  TelemetryUserContext next;
  if (auto id = trimmed_or_none(account_id)) next.user_id = sha256_hex(*id);
  if (auto id = trimmed_or_none(company_id)) next.company_id = sha256_hex(*id);
  next.user_name = trimmed_or_none(user_name);
  next.email = trimmed_or_none(email);
  next.mobile_number = trimmed_or_none(mobile_number);
  const bool signed_in = next.user_id.has_value();
  {
    std::lock_guard lock(s->user_mutex);
    s->user = std::move(next);
  }
  // Events held while nobody was signed in go out now rather than at the next timer.
  if (signed_in) s->wake->raise();
}

void clear_telemetry_user_context() {
  TelemetryState* s = state();
  if (!s) return;
  std::lock_guard lock(s->user_mutex);
  s->user = TelemetryUserContext{};
}

TelemetryContextIds telemetry_context_ids() {
  TelemetryState* s = state();
  if (!s) return {};
  std::lock_guard lock(s->user_mutex);
  return TelemetryContextIds{s->user.user_id, s->user.company_id};
}

std::optional<AccountIdentity> current_account_identity() {
  TelemetryState* s = state();
  if (!s) return std::nullopt;
  std::lock_guard lock(s->user_mutex);
  if (!s->user.user_name && !s->user.email && !s->user.mobile_number) return std::nullopt;
  return AccountIdentity{s->user.user_name, s->user.email, s->user.mobile_number};
}

FailureHook telemetry_crash_hook(FailureHook previous) {
  return [previous = std::move(previous)](std::string_view message, std::string_view location) {
    try {
      // Redacted before it is cut, so a cut cannot leave the tail of a secret unrecognised.
      const std::string info(first_chars(redact_log_text(message, kCrashInfoChars * 4), kCrashInfoChars));
      track("app.crash", std::nullopt, Json{{"panic_info", info}, {"location", std::string(location)}},
            kCrashLockWait);
    } catch (...) {
      // Recording the crash must never keep the previous hook from running.
    }
    if (previous) previous(message, location);
  };
}

void reset_telemetry_for_tests() {
  if (TelemetryState* s = published.exchange(nullptr)) {
    {
      std::lock_guard lock(s->batcher_mutex);
      if (s->batcher) s->batcher->stop(kBatcherStopWait);
      s->batcher.reset();
    }
    // Kept for readers that loaded the pointer before it was taken back.
    static auto* retired = new std::vector<std::unique_ptr<TelemetryState>>();
    retired->emplace_back(s);
  }
  reset_telemetry_queue_for_tests();
}

std::unique_lock<std::timed_mutex> lock_telemetry_user_context_for_tests() {
  TelemetryState* s = state();
  if (!s) return {};
  return std::unique_lock(s->user_mutex);
}

}  // namespace halvet
