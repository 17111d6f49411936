#pragma once
// Delivery of queued events: one POST per event to the selected service environment's
// halvet_service_domain + "/halvet/tracking/add". A batch is acknowledged when every post
// answered 2xx; at the first failure the rest are not sent and every row of the batch
// counts one more failed attempt (so a failed acknowledgement means a resend, never a loss).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/result.h"
#include "telemetry/telemetry_event.h"

namespace halvet {

inline constexpr std::string_view kTrackingPath = "/halvet/tracking/add";
inline constexpr std::uint64_t kTelemetryFetchCap = 100;

// The client settings of the posts (connect 10 s, whole request 30 s); none: every flush
// drops what it fetched unsent.
struct TelemetrySink {
  std::optional<http::Options> client;
};

Result<http::Options> build_telemetry_http_client();

// The event's properties with its fields written over them (device_id, app_session_id,
// session_id, app_version, os, arch, build, env, timestamp, user_id, company_id; the
// optional ones only when present), keys in name order.
Json build_event_detail(const TelemetryEvent& event);
// X-User-ID, X-Tenant-ID and X-Client-ID from the event's user, company and device ids,
// each trimmed and left out when empty or not a valid header value.
http::Headers telemetry_request_headers(const TelemetryEvent& event);
// The compact body posted for one event.
std::string tracking_add_body(const TelemetryEvent& event);
// The tracking URL of the environment selected now.
std::string telemetry_endpoint_url();

// One flush: fetches up to min(batch_size, 100) rows, fills absent user and company ids
// from the user context, posts them in order and acknowledges or counts a retry. True when
// the queue handed out at least one row. `abandon` cancels a post in flight (the batcher
// requests it only when its stop wait has given up).
bool flush_telemetry_batch(const TelemetrySink& sink, std::uint64_t batch_size, std::stop_token abandon = {});

// Events wait in the queue while nobody is signed in and the user's own model endpoint is
// in use: such a user has no account with the service, so nothing goes to its tracking
// host. A sign-in wakes the batcher and the waiting rows go out then; rows that wait past
// the queue's retention are removed by its cleanup.
bool telemetry_held_for_signed_out_user();

// The same flush, telling a batch that went out (or was dropped) from one that failed.
// A held queue reads as no_rows: nothing is fetched, sent or counted as an attempt.
enum class FlushOutcome { no_rows, delivered, failed };
FlushOutcome flush_telemetry_batch_outcome(const TelemetrySink& sink, std::uint64_t batch_size,
                                           std::stop_token abandon = {});

}  // namespace halvet
