// Client warnings: the front end reports a fixed set of rendering and repair problems into
// the log (never into telemetry).
#include "main/commands/telemetry_commands.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/logger.h"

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
