// The turn's entry, its MCP visibility phase and the intake of the user's side of the turn.
#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_completion.h"
#include "chat/turn/chat_turn.h"
#include "chat/turn/fixed_replies.h"
#include "chat/turn/mcp_visibility_phase.h"
#include "chat/turn/package_repair.h"
#include "chat/turn/turn_telemetry.h"
#include "chat/turn/turn_utilities.h"
#include "chat/setup/attachment_blocks.h"
#include "chat/setup/image_checks.h"
#include "chat/setup/package_attachments.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"
#include "chat/global_rules_handle.h"
#include "infra/file_hash.h"
#include "infra/http_client.h"
#include "infra/llm/llm_summary.h"
#include "infra/logger.h"
#include "infra/rate_limit.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "runtime/prefs.h"
#include "runtime/session/path_handles.h"
#include "runtime/session/session_folders.h"
#include "skills/skill_roots.h"
#include "skills/skill_store_view.h"
#include "tools/results/tool_result_forms.h"
#include "tools/dispatch/tool_manager.h"
#include "skills/context_policy.h"

namespace halvet {

// The fallback is a function-level static, built on first use and kept until the program ends, so
// the returned reference stays valid when the turn has no services of its own.
const TurnServices& ChatTurnState::services() const {
  static const TurnServices kDefaults;
  return services_at_entry ? *services_at_entry : kDefaults;
}

// The id is trimmed and then compared exactly; a blank or unknown id gives nullopt. Moving out of
// the profile is fine because it is a local copy and the function returns at once.
std::optional<LlmModelSelection> lookup_remote_chat_model(std::string_view model_id) {
  const std::string_view wanted = trim(model_id);
  if (wanted.empty()) return std::nullopt;
  RemoteChatModelConfig profile = remote_chat_model_config();
  for (RemoteConfigModel& model : profile.chat_models) {
    if (model.id == wanted) return LlmModelSelection{std::move(model), std::move(profile.multimodal_model)};
  }
  return std::nullopt;
}

// Only MCP names are checked against the offered set. Other tools count as visible even when they
// are not in it.
bool is_tool_visible_in_turn(const std::set<std::string>& offered, std::string_view tool_name) {
  if (!is_mcp_tool_name(tool_name)) return true;
  return offered.contains(std::string(tool_name));
}

namespace {

std::optional<std::string> normalized_language(const std::optional<std::string>& text) {
  return text ? normalize_ui_language(std::string_view(*text)) : std::nullopt;
}

}  // namespace

// The preference is consulted only when the request's language is absent or cannot be normalised.
// A request language that normalises to something other than "zh" or "ja" therefore gives "en",
// even if the user prefers Japanese. "zh" becomes "cn" because the fixed replies compare against
// that code.
std::string reply_language_for(const std::optional<std::string>& request_language,
                               const std::optional<std::string>& preferred_language) {
  std::optional<std::string> language = normalized_language(request_language);
  if (!language) language = normalized_language(preferred_language);
  if (language == "zh") return "cn";
  if (language == "ja") return "ja";
  return "en";
}

// Folds the recognised forms of a cancellation into one constant, so callers can compare against a
// single text; other errors pass through unchanged.
std::string turn_error_text(std::string_view error) {
  if (is_request_cancelled(error)) return std::string(kRequestCancelled);
  return std::string(error);
}

// Builds the turn's state from the request. The model, the configuration and the rate limit are
// settled first, so a request refused there emits no chat.start and gets no session folder. The
// session, the tools and the MCP summaries follow. The full tool list is left in place for
// apply_turn_mcp_visibility to narrow.
Result<ChatTurnState> begin_chat_turn(const ChatRequest& request, const shell::App* app, ChatManager& chat_manager,
                                      std::string request_id, std::stop_token stop, EventEmitter emit) {
  ChatTurnState turn;
  // Taken before any other work, so the duration reported at the end includes this setup.
  turn.started_at = mono_now();
  turn.request_id = std::move(request_id);
  turn.app = app;
  turn.chat_manager = &chat_manager;
  turn.services_at_entry = chat_manager.turn_services;
  turn.stop = std::move(stop);
  turn.emit = std::move(emit);
  turn.messages = request.messages;
  turn.ui_language = request.ui_language;
  turn.execution_context = request.execution_context;
  turn.model_id = request.model_id;
  turn.lane_envelope_builder = build_tool_result_envelope;

  std::optional<LlmModelSelection> selection;
  if (request.model_id) {
    selection = lookup_remote_chat_model(*request.model_id);
    // A model that was asked for but not found ends the turn instead of falling back to the
    // default one.
    if (!selection) {
      return fail("Remote chat model `" + std::string(trim(*request.model_id)) +
                  "` is not available in current remote config");
    }
  }
  auto config = load_llm_config_for_request(selection);
  if (!config) return fail(config.error());
  turn.llm_config = std::move(*config);
  if (request.model_id && !trim(*request.model_id).empty())
    turn.requested_model_id = std::string(trim(*request.model_id));
  if (auto limited = check_rate_limit(); !limited) return fail(limited.error());
  turn.step_limit = request.max_steps.value_or(turn.llm_config.agent_max_steps);
  turn.flow_context = request.flow_context ? std::optional<SkillFlowContext>(std::get<SkillFlowContext>(*request.flow_context))
                                           : std::nullopt;
  turn.flow_expectation = request.flow_expectation;
  write_log_line(kLogInfo, "[chat] " + llm_config_summary(turn.llm_config));
  // Without a session id the request id takes its place, so later code can rely on the field being
  // set.
  turn.session_id = request.session_id.value_or(turn.request_id);
  emit_log_event(kLogInfo, "chat.start",
                 Json{{"request_id", turn.request_id},
                      {"session_id_hash", short_sha256_hex(turn.session_id)},
                      {"step", 0},
                      {"tool_calls", 0},
                      {"status", "started"}});
  turn.services().track_event("chat.started", turn.session_id,
                    model_event_fields(turn.llm_config.chat.model, turn.requested_model_id));

  turn.session = ensure_session_folder(chat_manager.sessions, turn.session_id);
  // Parsed in place, so later readers such as complete_turn_with_answer see the parsed form.
  turn.session.active_context_policy = parse_context_policy(turn.session.active_context_policy);
  turn.http_client = chat_manager.http;
  const ToolManager tool_manager(app ? tool_folders_of(*app) : ToolFolders{});
  auto scheduled = is_scheduled_run_request(app, chat_manager, turn.request_id);
  if (!scheduled) return fail(turn_error_text(scheduled.error()));
  // Must be known before the tools are ordered, because the ordering takes it as an argument.
  turn.is_scheduled_run = *scheduled;
  turn.tool_definitions = order_turn_tools(assemble_tool_definitions(tool_manager), turn.is_scheduled_run);
  for (const ToolDefinition& tool : turn.tool_definitions) turn.tool_names.insert(tool.name);
  turn.mcp_state_file = tool_manager.mcp_state_file;
  // Without a state file the summaries stay empty, and the visibility step then has no servers to
  // choose from.
  if (turn.mcp_state_file) turn.mcp_server_summaries = list_mcp_server_summaries(turn.mcp_state_file);
  turn.latest_user_text = mcp_visibility_query_text(turn.messages);
  // Catches a stop that arrived during the setup above, before the state is handed back for
  // further work.
  if (auto code = cancelled_error_code(turn.stop)) return fail(std::move(*code));
  return turn;
}

// Runs after begin_chat_turn, which fills the lists narrowed here, and before
// run_user_turn_intake, which filters the session's MCP tools by tool_names. The three fields are
// replaced together only on success, so a failure leaves the turn as it was.
Status apply_turn_mcp_visibility(ChatTurnState& turn) {
  auto visible = resolve_turn_mcp_visibility(turn.llm_config, turn.mcp_server_summaries, turn.tool_definitions,
                                             turn.messages, turn.request_id, turn.http_client, turn.stop);
  if (!visible) return fail(turn_error_text(visible.error()));
  turn.tool_definitions = std::move(visible->tools);
  turn.tool_names = std::move(visible->tool_names);
  turn.mcp_server_summaries = std::move(visible->visible_summaries);
  return {};
}

namespace {

// The attachments of the last message whose role is exactly "user".
std::uint64_t latest_user_attachment_count(const std::vector<ChatMessageInput>& messages) {
  // The scan stops at the newest user message even if it has no attachments, so older uploads are
  // not counted.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") return it->attachments.size();
  return 0;
}

bool intake_has_text(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

}  // namespace

// Prepares the session for this user message: MCP tools, language and name, skills, path handles
// and attachment blocks. It returns proceed when the model steps should follow, finished when an
// image-only message has already been answered, or an error after a stop or a failed save of image
// state. It needs the tool names as narrowed by the visibility step.
PhaseResult run_user_turn_intake(ChatTurnState& turn) {
  LiveSessionRuntime& session = turn.session;
  session.running_request_id = turn.request_id;
  // Emptied even when there is no state file, so tools from an earlier request cannot remain under
  // the new request id set below.
  session.mcp_turn_tools.clear();
  if (turn.mcp_state_file) {
    for (auto& [alias, tool] : collect_turn_mcp_tools(turn.mcp_state_file))
      if (is_tool_visible_in_turn(turn.tool_names, alias)) session.mcp_turn_tools.emplace(alias, std::move(tool));
  }
  session.mcp_turn_tools_request_id = turn.request_id;

  // Failing to load preferences is not an error: the name stays unset and the request's language
  // alone decides the reply language.
  if (auto prefs = load_user_preferences()) {
    turn.preferred_ui_language = normalized_language(prefs->ui_language);
    if (intake_has_text(prefs->user_name)) turn.user_name = std::string(trim(*prefs->user_name));
  }
  turn.reply_language = reply_language_for(turn.ui_language, turn.preferred_ui_language);
  write_log_line(kLogInfo, "[chat] Reply language resolved from UI language: " + turn.reply_language);

  turn.image_only_upload = is_image_only_upload(turn.messages);
  turn.image_only_attachment_count = turn.image_only_upload ? latest_user_attachment_count(turn.messages) : 0;
  // A stop seen here returns before the handles, skills and attachment blocks are touched.
  if (auto code = cancelled_error_code(turn.stop)) return fail(std::move(*code));

  // Precedes every registration below, so the purge cannot affect the handles this turn adds.
  purge_path_handles(session);
  turn.skill_store = open_skill_store_view();
  // Skills the store now reports as disabled, and the official system skills, never stay
  // loaded into a new turn.
  const SkillStoreView* skill_store = turn.skill_store ? &*turn.skill_store : nullptr;
  unload_disabled_session_skills(skill_store, session);
  unload_system_skills(skill_store, session);
  register_global_rules_handle(new_skill_manager(), session);
  build_attachment_blocks(session, turn.messages);
  build_selected_folders_block(session, turn.messages);
  // State is saved at this point only when the session has image assets. Here a reported save
  // error ends the turn, unlike the save in complete_turn_with_answer, which is merely logged.
  if (!session.image_assets.empty()) {
    if (auto error = image_state_persist_error(save_session_runtime_state(session), turn.session_id))
      return fail(*error);
  }
  log_missing_repair_flow_context(turn.request_id, turn.session_id, turn.messages, turn.flow_expectation,
                                  turn.flow_context.has_value());
  register_package_attachment_handle(session, turn.messages, turn.flow_context);
  // Checked after the registration just above. A repair flow without its handle is logged but
  // continues, and the entry records whether each path was present, not the path itself.
  if (turn.flow_context && turn.flow_context->mode == SkillFlowMode::repair_package &&
      !session.path_handles.contains("@package")) {
    const UserAttachmentCounts counts = count_user_attachments(turn.messages);
    const SkillFlowContext& flow = *turn.flow_context;
    emit_log_event(kLogWarn, "skill.package.repair.package_handle_registration_failed",
                   Json{{"request_id", turn.request_id},
                        {"session_id_hash", short_sha256_hex(turn.session_id)},
                        {"source", flow.source.value_or("unknown")},
                        {"has_package_path", intake_has_text(flow.package_path)},
                        {"has_original_package_path", intake_has_text(flow.original_package_path)},
                        {"has_repaired_package_path", intake_has_text(flow.repaired_package_path)},
                        {"attachment_count", counts.attachments},
                        {"package_attachment_count", counts.packages}});
  }
  // Set on each turn that gets this far, so a message with text resets the flag left by an earlier
  // image-only one.
  session.latest_user_turn_images_only = turn.image_only_upload;

  if (!turn.image_only_upload) return TurnFlow::proceed;
  const std::string reply =
      image_only_reply_text(turn.reply_language, turn.user_name, turn.image_only_attachment_count);
  write_log_line(kLogInfo, "[chat] Image-only upload turn detected; skipping image tools and asking for intent");
  // Step 0 and final_answer false mark a reply made without the model: chat:done is sent and the
  // session synced, but no diagnostics are written and no skill use is tracked.
  emit_turn_done(turn, reply, 0, 0, "completed", false);
  return TurnFlow::finished;
}

}  // namespace halvet
