// Commands of start-up and shared services: log profile, deep links, remote
// configuration, the usage quota and bringing the main window back.
#include "main/commands/startup_commands.h"

#include "infra/json.h"
#include "infra/logger.h"
#include "infra/rate_limit.h"
#include "infra/remote_config.h"
#include "main/startup.h"
#include "runtime/window_layout/window_layout.h"

namespace halvet::commands {

void register_startup_commands(CommandRegistry& registry) {
  registry.add("get_log_profile", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    return to_json_text(Json(std::string(log_profile_name(current_log_profile()))));
  });

  registry.add("set_log_profile", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto profile_text = args.required<std::string>("profile");
    if (!profile_text) return fail(profile_text.error());
    auto ttl = args.optional<std::uint64_t>("ttlMinutes");
    if (!ttl) return fail(ttl.error());
    auto profile = parse_log_profile(*profile_text);
    if (!profile) return fail("Invalid profile. Expected release|support|debug");
    if (Status st = set_log_profile_override(*profile, *ttl); !st) return fail(st.error());
    const std::string name(log_profile_name(*profile));
    emit_log_event(kLogInfo, "resource.init", Json{{"status", "log_profile_set:" + name}, {"service", "logger"}});
    return to_json_text(Json(name));
  });

  registry.add("sync_remote_config", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    if (args.invocation().payload.is_bytes) {
      return fail("invalid args `config` for command `sync_remote_config`: command sync_remote_config expected a "
                  "value for key config but the IPC call used a bytes payload");
    }
    return command_sync_remote_config(*args.invocation().payload.json);
  });
  registry.add("get_remote_config_chat_models", CommandKind::sync,
               [](const CommandArgs&) -> Result<std::string> { return command_get_remote_config_chat_models(); });
  registry.add("get_usage_quota", CommandKind::sync,
               [](const CommandArgs&) -> Result<std::string> { return command_get_usage_quota(); });

  registry.add("take_pending_deep_link_urls", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto state = args.state<PendingDeepLinkUrls>("state");
    if (!state) return fail(state.error());
    return to_json_text(Json(take_pending_deep_link_urls(**state)));
  });

  // The global shortcut's command: the main window restored, shown and focused.
  registry.add("force_unminimize_window", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    if (Status restored = restore_main_window(args.app(), "global_shortcut"); !restored) {
      return fail(std::move(restored.error()));
    }
    return std::string("null");
  });
}

}  // namespace halvet::commands
