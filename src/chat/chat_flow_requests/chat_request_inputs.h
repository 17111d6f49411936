#pragma once
// The records of a chat request as the turn sees them: the messages with their
// attachments, the permission mode, the scheduled-run context, and the skill-flow context
// and expectation a guided skill flow sends along. Fields only; the request reader fills
// them at the command boundary.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/tool_mutation.h"

namespace halvet {

struct ChatAttachmentInput {
  std::string name;
  std::string path;  // a local path, a "~" path or a URL
  std::optional<std::string> mime_type;  // "mimeType" in the request
  std::optional<std::uint64_t> size;

  bool operator==(const ChatAttachmentInput&) const = default;
};

struct ChatMessageInput {
  std::string role;
  std::string content;
  std::vector<ChatAttachmentInput> attachments;

  bool operator==(const ChatMessageInput&) const = default;
};

enum class SkillFlowMode { create, update, repair_package };

// The problem a package check found in a skill package.
struct SkillPackageIssue {
  std::string kind;
  std::optional<std::string> repair_kind;
  std::string failing_path;
  std::optional<std::string> suggested_path;
  std::string hint;
  std::optional<std::string> reason;

  bool operator==(const SkillPackageIssue&) const = default;
};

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

// What the front end expects a skill-package repair flow to carry.
struct ChatFlowExpectation {
  std::string mode = "repair_package";
  std::optional<std::string> source;
  bool has_package_path = false;
  bool has_original_package_path = false;
  bool has_repaired_package_path = false;

  bool operator==(const ChatFlowExpectation&) const = default;
};

struct ScheduledRunExecutionContext {
  std::string task_id;
  std::string run_id;

  bool operator==(const ScheduledRunExecutionContext&) const = default;
};

// The tagged execution context of a request ("kind": "scheduled_run" is its only variant).
using ChatExecutionContext = std::variant<ScheduledRunExecutionContext>;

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

  bool operator==(const ChatRequest&) const = default;
};

}  // namespace halvet
