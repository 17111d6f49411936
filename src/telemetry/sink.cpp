/*
 * Turns queued telemetry events into HTTP posts and settles each fetched batch with the queue. A
 * flush first checks whether sending is held, then fetches rows, fills in absent ids from the user
 * context and posts the rows one after another. The outcome is settled once for the whole batch,
 * by acknowledging its ids or counting a retry on them. The body and header builders keep no state
 * of their own, so the same event gives the same detail text and headers.
 */
#include "telemetry/sink.h"

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "telemetry/queue.h"
#include "telemetry/telemetry.h"

namespace halvet {

namespace {

// Tab (9) passes, while the other control bytes and DEL (127) do not, so an id holding a line
// break cannot start a second header. The unsigned char matters: bytes from 128 up would be
// negative as signed char, and would then be refused by the first test.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

void add_identity_header(http::Headers& headers, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty() || !is_valid_header_value(trimmed)) return;
  headers.push_back({std::string(name), std::string(trimmed)});
}

}  // namespace

Result<http::Options> build_telemetry_http_client() {
  http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  return options;
}

Json build_event_detail(const TelemetryEvent& event) {
  // The event's fields go in after the properties, so a property named "os" is replaced. An absent
  // optional id writes nothing, which leaves a property of that name as it was.
  Json detail = event.properties.is_object() ? event.properties : Json::object();
  detail["device_id"] = event.device_id;
  detail["app_session_id"] = event.app_session_id;
  if (event.session_id) detail["session_id"] = *event.session_id;
  detail["app_version"] = event.app_version;
  detail["os"] = event.os;
  detail["arch"] = event.arch;
  detail["build"] = event.build;
  detail["env"] = event.env;
  detail["timestamp"] = event.timestamp;
  if (event.user_id) detail["user_id"] = *event.user_id;
  if (event.company_id) detail["company_id"] = *event.company_id;
  return detail;
}

http::Headers telemetry_request_headers(const TelemetryEvent& event) {
  http::Headers headers;
  add_identity_header(headers, "X-User-ID", event.user_id);
  add_identity_header(headers, "X-Tenant-ID", event.company_id);
  add_identity_header(headers, "X-Client-ID", std::optional<std::string>(event.device_id));
  return headers;
}

namespace {

std::string event_detail_text(const TelemetryEvent& event) {
  // A detail that cannot be turned into text becomes an empty string, and the event is still
  // posted with it.
  auto text = checked_json_text(build_event_detail(event));
  return text ? std::move(*text) : std::string();
}

std::string tracking_body_with(const TelemetryEvent& event, const std::string& detail) {
  OrderedJson body = OrderedJson::object();
  body["event_type"] = "HALVET DESKTOP";
  body["source_type"] = event.event_name;
  // The detail travels as a string inside the body, so a receiver parses JSON twice: first the
  // body, then this member.
  body["event_detail_str"] = detail;
  body["module_type"] = "HALVET";
  return to_json_text(body);
}

}  // namespace

std::string tracking_add_body(const TelemetryEvent& event) { return tracking_body_with(event, event_detail_text(event)); }

std::string telemetry_endpoint_url() {
  return std::string(service_environment(selected_environment_index()).halvet_service_domain) + std::string(kTrackingPath);
}

bool flush_telemetry_batch(const TelemetrySink& sink, std::uint64_t batch_size, std::stop_token abandon) {
  return flush_telemetry_batch_outcome(sink, batch_size, std::move(abandon)) != FlushOutcome::no_rows;
}

bool telemetry_held_for_signed_out_user() {
  if (telemetry_context_ids().user_id) return false;
  // Preferences that fail to load count as not held, so sending goes on.
  auto prefs = load_user_preferences();
  return prefs && custom_llm_endpoint_in_use(*prefs);
}

FlushOutcome flush_telemetry_batch_outcome(const TelemetrySink& sink, std::uint64_t batch_size,
                                           std::stop_token abandon) {
  if (telemetry_held_for_signed_out_user()) return FlushOutcome::no_rows;
  auto batch = fetch_batch(std::min(batch_size, kTelemetryFetchCap));
  // A failed fetch reads the same as an empty queue.
  if (!batch || batch->empty()) return FlushOutcome::no_rows;
  std::vector<std::int64_t> ids;
  ids.reserve(batch->size());
  for (const auto& entry : *batch) ids.push_back(entry.id);

  const TelemetryContextIds context = telemetry_context_ids();
  for (auto& entry : *batch) {
    // Fills the fetched copies from one snapshot; an id stored with the event is kept.
    if (!entry.event.user_id && context.user_id) entry.event.user_id = context.user_id;
    if (!entry.event.company_id && context.company_id) entry.event.company_id = context.company_id;
  }

  if (!sink.client) {
    (void)ack_batch(ids);
    return FlushOutcome::delivered;
  }

  for (const auto& entry : *batch) {
    const std::string detail = event_detail_text(entry.event);
    http::Request request;
    request.method = "POST";
    request.url = telemetry_endpoint_url();
    request.headers = telemetry_request_headers(entry.event);
    request.headers.push_back({"X-API-Version", "1.0"});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = tracking_body_with(entry.event, detail);
    request.options = *sink.client;
    auto response = http::fetch(request, abandon);
    bool delivered = false;
    if (!response) {
      write_log_line(kLogInfo, "[telemetry] send error event=" + entry.event.event_name + " err=" + response.error());
    } else if (response->status >= 200 && response->status <= 299) {
      write_log_line(kLogInfo, "[telemetry] sent event=" + entry.event.event_name + " detail=" + detail);
      delivered = true;
    } else {
      write_log_line(kLogInfo, "[telemetry] send failed event=" + entry.event.event_name +
                                   " http=" + std::to_string(response->status));
    }
    // With three events and a failure on the second, the third is not sent and all three ids get a
    // retry, so the first is posted again if the queue hands it out later.
    if (!delivered) {
      (void)increment_retry(ids);
      return FlushOutcome::failed;
    }
  }
  (void)ack_batch(ids);
  return FlushOutcome::delivered;
}

}  // namespace halvet
