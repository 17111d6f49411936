#pragma once
// One telemetry event: the record track_event builds, the queue stores as compact JSON and
// the sink posts. The stored form keeps the thirteen keys in declaration order, writes an
// absent session, user or company as null, and sorts property keys (nlohmann::json keeps
// object members in name order, nested objects included).
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct TelemetryEvent {
  std::string event_name;
  std::string timestamp;  // rfc3339_utc_offset of the moment the event was built
  std::string device_id;
  std::string app_session_id;
  // The session_id_hash of the chat session, never the id itself.
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;     // SHA-256 hex of the account id
  std::optional<std::string> company_id;  // SHA-256 hex of the company id
  std::string app_version;
  std::string os;
  std::string arch;
  std::string build;
  std::string env;  // short name of the service environment: stage, cn, us, eu
  Json properties = Json::object();

  // The stored form: compact, keys in declaration order.
  Result<std::string> to_stored_json() const;
  // Every key but the three optional ones is required; properties must be an object;
  // unknown keys are skipped; a key given twice (at any depth) fails.
  static Result<TelemetryEvent> parse_stored_json(std::string_view text);
  static Result<TelemetryEvent> from_json(const Json& value);

  bool operator==(const TelemetryEvent&) const = default;
};

// The fixed fields of this build.
inline constexpr std::string_view kTelemetryOs = "linux";
inline constexpr std::string_view kTelemetryBuild = "release";
std::string_view telemetry_arch();

// A new event with the fixed fields and the current UTC time; user and company absent.
TelemetryEvent build_telemetry_event(std::string_view event_name, std::string_view device_id,
                                     std::string_view app_session_id, std::optional<std::string> session_id,
                                     std::string_view env, Json properties);

}  // namespace halvet
