#pragma once
// The records of a chat request as the turn sees them: the messages with their
// attachments, the permission mode, the scheduled-run context, and the skill-flow context
// and expectation a guided skill flow sends along. Fields only; the request reader fills
// them at the command boundary (chat/requests/chat_request_reader.cpp holds the
// readers: exact snake_case keys, `mimeType` the one camelCase key, unknown keys skipped,
// a repeated key fails, tagged unions by `kind` or as [tag, fields...]).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "documents/message_inputs.h"
#include "infra/json.h"
#include "skills/skill_package_issue.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

enum class SkillFlowMode { create, update, repair_package };

// The skill flow a turn belongs to, with its package texts kept exactly as sent.
struct SkillFlowContext {
  SkillFlowMode mode = SkillFlowMode::create;
  std::optional<std::string> package_name;
  std::optional<std::string> package_ref;
  std::optional<std::string> package_path;
  std::optional<std::string> original_package_path;
  std::optional<std::string> repaired_package_path;
  std::optional<std::string> error_message;
  std::optional<std::string> repair_summary;
  std::optional<SkillPackageIssue> package_issue;
  std::optional<std::string> source;

  bool operator==(const SkillFlowContext&) const = default;
};

// The tagged flow context of a request ("kind": "skill_flow" is its only variant).
using ChatFlowContext = std::variant<SkillFlowContext>;
Result<ChatFlowContext> read_chat_flow_context(const Json& value);

// What the front end expects a skill-package repair flow to carry.
struct ChatFlowExpectation {
  std::string mode = "repair_package";
  std::optional<std::string> source;
  bool has_package_path = false;
  bool has_original_package_path = false;
  bool has_repaired_package_path = false;

  static Result<ChatFlowExpectation> from_json(const Json& value);
  bool operator==(const ChatFlowExpectation&) const = default;
};

struct ScheduledRunExecutionContext {
  std::string task_id;
  std::string run_id;

  bool operator==(const ScheduledRunExecutionContext&) const = default;
};

// The tagged execution context of a request ("kind": "scheduled_run" is its only variant).
using ChatExecutionContext = std::variant<ScheduledRunExecutionContext>;
Result<ChatExecutionContext> read_chat_execution_context(const Json& value);

// The request of one chat turn.
struct ChatRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::optional<std::string> ui_language;
  std::vector<ChatMessageInput> messages;
  PermissionMode permission_mode = PermissionMode::default_permissions;
  std::optional<ChatExecutionContext> execution_context;
  std::optional<ChatFlowContext> flow_context;
  std::optional<ChatFlowExpectation> flow_expectation;
  std::optional<std::string> model_id;
  std::optional<std::uint32_t> max_steps;

  static Result<ChatRequest> from_json(const Json& value);
  bool operator==(const ChatRequest&) const = default;
};

// The request's latest user message for the registry: the newest message whose role,
// trimmed, is "user" in any ASCII case; its content trimmed; none when that is empty (older
// messages are not tried) or there is no user message; cut to 1600 characters plus "...".
std::optional<std::string> latest_user_message_text(const std::vector<ChatMessageInput>& messages);

template <>
struct JsonEnumNames<PermissionMode> {
  static constexpr std::string_view names[] = {"default_permissions", "auto_review", "full_access"};
};

template <>
struct JsonEnumNames<SkillFlowMode> {
  static constexpr std::string_view names[] = {"create", "update", "repair_package"};
  static constexpr bool single_key_object = true;
  static constexpr std::string_view invalid_type_expected = "string or map";
};

}  // namespace halvet
