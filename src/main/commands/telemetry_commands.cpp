// The front end's part in telemetry: its usage events, the signed-in user's context and the
// device id; and client warnings, a fixed set of rendering and repair problems reported into
// the log (never into telemetry).
#include "main/commands/telemetry_commands.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "telemetry/telemetry.h"
#include "telemetry/ui_events.h"

namespace halvet::commands {

namespace {

constexpr std::array<std::string_view, 4> kClientWarnEvents{
    "chat.markdown.mermaid.render_failed",
    "chat.markdown.mermaid.unclosed_fence_detected",
    "skill.package.repair.context_dropped_before_submit",
    "skill.package.repair.conflicting_package_attachment",
};

}  // namespace

void register_telemetry_commands(CommandRegistry& registry) {
  // The properties' session_id names the event's session (tracked as its hash) and leaves
  // the properties; the rest keeps only what the event's row of the allow-list names, and an
  // event not listed is logged and dropped. Once the arguments are read the command answers
  // null.
  registry.add("track_ui_event", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto name = args.required<std::string>("eventName");
    if (!name) return fail(std::move(name.error()));
    if (Status object = args.object_argument("properties", true, "a map"); !object) return fail(std::move(object.error()));
    auto properties = args.required<Json>("properties");
    if (!properties) return fail(std::move(properties.error()));
    std::optional<Json> kept = allowed_ui_event_properties(*name, *properties);
    if (!kept) {
      write_log_line(kLogInfo, "[telemetry] unknown UI event dropped: " + *name);
      return std::string("null");
    }
    std::optional<std::string> session;
    if (auto it = properties->find("session_id"); it != properties->end() && it->is_string()) session = it->get<std::string>();
    track_event(*name, session, std::move(*kept));
    return std::string("null");
  });

  // All five fields are replaced together; "user.authenticated" follows unless the call
  // says false.
  registry.add("set_telemetry_user_context", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    std::array<std::optional<std::string>, 5> fields;
    const std::array<std::string_view, 5> keys{"accountId", "companyId", "userName", "email", "mobileNumber"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto value = args.optional<std::string>(keys[i]);
      if (!value) return fail(std::move(value.error()));
      fields[i] = std::move(*value);
    }
    auto emit = args.optional<bool>("emitAuthenticatedEvent");
    if (!emit) return fail(std::move(emit.error()));
    store_telemetry_user_context(fields[0], fields[1], fields[2], fields[3], fields[4]);
    if (emit->value_or(true)) track_event("user.authenticated", std::nullopt, Json::object());
    return std::string("null");
  });

  registry.add("clear_telemetry_user_context", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    clear_telemetry_user_context();
    return std::string("null");
  });

  registry.add("get_telemetry_device_id", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto device = compute_telemetry_device_id();
    if (!device) return fail(std::move(device.error()));
    return to_json_text(Json(device->id));
  });

  // Names compared exactly; the fields go to the log writer unchanged (it redacts them).
  registry.add("log_client_warn_event", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto name = args.required<std::string>("eventName");
    if (!name) return fail(std::move(name.error()));
    if (Status object = args.object_argument("fields", true, "a map"); !object) return fail(std::move(object.error()));
    auto fields = args.required<Json>("fields");
    if (!fields) return fail(std::move(fields.error()));
    if (std::find(kClientWarnEvents.begin(), kClientWarnEvents.end(), *name) == kClientWarnEvents.end()) {
      return fail("Unsupported client warn event: " + *name);
    }
    emit_log_event(kLogWarn, *name, std::move(*fields));
    return std::string("null");
  });
}

}  // namespace halvet::commands
