#pragma once
// Telemetry of the process: start-up (the device id, the run's id, the batcher), the
// state published once for the process, event tracking, the signed-in user's context and
// the crash hook.
//
// Before init_telemetry succeeds (and for good when it fails) tracking and the user
// context are silent no-ops. Events never carry a secret or a raw session id: the session
// is written as its session_id_hash, every string in the properties passes the log
// redaction, and the user's name, e-mail and mobile number stay in memory for the user tool.
//
// Locks: the user context's lock and the queue's lock are never held together. Both are
// timed, so the crash hook gives up (after at most 100 ms each) on a lock that the
// crashing thread may itself hold.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "infra/failure.h"
#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "telemetry/batcher.h"

namespace halvet {

inline constexpr std::string_view kTelemetryDeviceIdFile = "telemetry_device_id";
inline constexpr std::string_view kTelemetryAlreadyInitialized = "Telemetry already initialized";
// Most characters of a crash message an "app.crash" event keeps.
inline constexpr std::size_t kCrashInfoChars = 500;

struct TelemetryDeviceId {
  std::string id;
  bool first_launch = false;
};

// The device id kept in <app data root>/telemetry_device_id: the trimmed file text when
// it holds one; else the SHA-256 of a fixed 31-byte tag followed by the machine id (so the
// same machine gets the same id after the file is deleted), or a random UUID without a
// machine id; a new id is written to the file and counts as a first launch.
// Errors: the data root's text, "Failed to write device_id: {}".
Result<TelemetryDeviceId> compute_telemetry_device_id();

struct TelemetryInitOptions {
  // The posts' client settings; none: the sink drops what it fetches unsent.
  std::optional<http::Options> client = build_telemetry_http_client().value_or(http::Options{});
  TelemetryBatcherSettings batcher;
  // Tests only: false starts no batcher, so a test drives the flushes itself.
  bool start_batcher = true;
};

// Derives the device id, starts the batcher, publishes the state and tracks
// "app.first_launch" on a first launch. Errors: those of compute_telemetry_device_id,
// "Telemetry already initialized" (the first state stays).
Status init_telemetry(const TelemetryInitOptions& options = {});
bool telemetry_initialized();

// Stores one event (see the header comment); never fails towards the caller. A failed
// store is the WARN event "telemetry.enqueue_failed".
void track_event(std::string_view event_name, std::optional<std::string_view> session_id, Json properties);

// Stops the batcher: cancels it and waits at most 5 s for its final flush. Returns at
// once when telemetry never started or was shut down already.
void shutdown_telemetry();

// The monotonic time the state was built at; none before start-up.
std::optional<MonoTime> telemetry_started_at();

// The signed-in user. Before start-up storing does nothing.
void store_telemetry_user_context(std::optional<std::string_view> account_id, std::optional<std::string_view> company_id,
                                  std::optional<std::string_view> user_name, std::optional<std::string_view> email,
                                  std::optional<std::string_view> mobile_number);
void clear_telemetry_user_context();

// The hashed account and company ids of the user context, for the sink.
struct TelemetryContextIds {
  std::optional<std::string> user_id;
  std::optional<std::string> company_id;
};
TelemetryContextIds telemetry_context_ids();

// The user tool's view of the signed-in account: none before start-up or when the three
// fields are all unset. Read under the context lock.
struct AccountIdentity {
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  std::optional<std::string> mobile_number;
};
std::optional<AccountIdentity> current_account_identity();

// The failure hook that records "app.crash" (panic_info: the redacted message, at most
// 500 characters; location) and then always runs `previous`.
FailureHook telemetry_crash_hook(FailureHook previous);

// Tests only: stops the batcher and unpublishes the state (which is kept alive for
// readers still holding it), so init_telemetry can run again; also closes the queue.
void reset_telemetry_for_tests();
// Tests only: holds the user context's lock while the returned lock lives.
std::unique_lock<std::timed_mutex> lock_telemetry_user_context_for_tests();

}  // namespace halvet
