/*
 * Turns a telemetry event into the JSON text that is stored, and back again. build_telemetry_event
 * fills a new event, to_stored_json writes it as text, and parse_stored_json parses such text and
 * leaves the field checks to from_json. Writer and reader must agree on the keys: one that
 * from_json requires but to_stored_json no longer writes makes each newly stored event fail to
 * parse.
 */
#include "telemetry/telemetry_event.h"

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/time.h"
#include "infra/version.h"

namespace halvet {

std::string_view telemetry_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

Result<std::string> TelemetryEvent::to_stored_json() const {
  // A default-made OrderedJson is null, so an absent value still gets its key.
  const auto optional_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); };
  // The field is public and may have been replaced since the event was built; from_json would
  // refuse a non-object when reading it back.
  if (!properties.is_object()) return fail("Failed to serialize event: properties must be an object");
  OrderedJson out = OrderedJson::object();
  // The order of these assignments is the key order of the stored text.
  out["event_name"] = event_name;
  out["timestamp"] = timestamp;
  out["device_id"] = device_id;
  out["app_session_id"] = app_session_id;
  out["session_id"] = optional_text(session_id);
  out["user_id"] = optional_text(user_id);
  out["company_id"] = optional_text(company_id);
  out["app_version"] = app_version;
  out["os"] = os;
  out["arch"] = arch;
  out["build"] = build;
  out["env"] = env;
  out["properties"] = to_ordered_json(properties);
  auto text = checked_json_text(out);
  if (!text) return fail("Failed to serialize event: " + text.error());
  return text;
}

Result<TelemetryEvent> TelemetryEvent::parse_stored_json(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(std::move(value.error()));
  return from_json(*value);
}

Result<TelemetryEvent> TelemetryEvent::from_json(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "struct TelemetryEvent"));
  TelemetryEvent event;
  JsonObjectReader in(value, "struct TelemetryEvent");
  in.required("event_name", event.event_name)
      .required("timestamp", event.timestamp)
      .required("device_id", event.device_id)
      .required("app_session_id", event.app_session_id)
      .optional("session_id", event.session_id)
      .optional("user_id", event.user_id)
      .optional("company_id", event.company_id)
      .required("app_version", event.app_version)
      .required("os", event.os)
      .required("arch", event.arch)
      .required("build", event.build)
      .required("env", event.env)
      .required("properties", event.properties);
  // The field is a plain Json, so its being an object is checked separately, and only while the
  // reader has no earlier error.
  if (in.ok() && !event.properties.is_object()) in.fail_with(json_invalid_type(event.properties, "a map"));
  return in.finish(std::move(event));
}

TelemetryEvent build_telemetry_event(std::string_view event_name, std::string_view device_id,
                                     std::string_view app_session_id, std::optional<std::string> session_id,
                                     std::string_view env, Json properties) {
  TelemetryEvent event;
  event.event_name = std::string(event_name);
  event.timestamp = rfc3339_utc_offset(now());
  event.device_id = std::string(device_id);
  event.app_session_id = std::string(app_session_id);
  event.session_id = std::move(session_id);
  event.app_version = std::string(kAppVersion);
  event.os = std::string(kTelemetryOs);
  event.arch = std::string(telemetry_arch());
  event.build = std::string(kTelemetryBuild);
  event.env = std::string(env);
  // A null, array or plain value becomes an empty object, so the event is kept without properties
  // instead of failing in to_stored_json.
  event.properties = properties.is_object() ? std::move(properties) : Json::object();
  return event;
}

}  // namespace halvet
