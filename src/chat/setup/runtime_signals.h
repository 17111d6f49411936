#pragma once
// The ten coarse runtime signals of a turn, computed before step 1 without a model call:
// keyword lists, token overlap between this message and the session's recent turns (as
// the turn context index records them), the turn's document scope and its attachments.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "chat/setup/turn_records.h"
#include "chat/progress_pack/turn_context_index.h"
#include "documents/document_scope.h"
#include "infra/json.h"

namespace halvet {

// What the signals read of the session's turn context index.
struct TurnIndexToolRecord {
  std::string request_id;
  std::string tool_name;
  Json input;
  Json result_digest;
  std::vector<std::string> key_refs;
};

struct TurnIndexDiagnostic {
  std::string request_id;
  std::optional<TurnDiagSetup> setup;
  std::optional<TurnRuntimeSignals> runtime_signals;
};

struct TurnIndexView {
  std::vector<TurnIndexToolRecord> records;       // oldest first
  std::vector<std::string> key_refs;              // oldest first
  std::vector<TurnIndexDiagnostic> diagnostics;   // oldest first
};

TurnIndexView turn_index_view(const TurnContextIndex& index);

struct TurnSignalInputs {
  std::span<const ChatMessageInput> messages;
  std::optional<std::string_view> latest_user_text;
  const DocumentScope* routing = nullptr;  // null reads as an empty scope
  TurnContinuity continuity;
  std::string_view problem_tag = "general";
  const TurnIndexView* index = nullptr;  // null when the session has none
  // The turn's task strategy reports a skill package attachment, a skill package path or
  // an MCP servers JSON.
  bool skill_or_mcp_task = false;
};

// Pure; never fails. A missing input only weakens the signals.
TurnRuntimeSignals compute_turn_runtime_signals(const TurnSignalInputs& inputs);

// "working_set_relevance=medium evidence_boundary=closed ... output_commitment=low".
std::string format_turn_runtime_signals(const TurnRuntimeSignals& signals);

// Plain substring search after ASCII lower-casing text and keywords; false for an empty
// text or list.
bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords);

// An attachment that carries document text: a non-blank path, no image MIME type and no
// archive, image or skill-package extension.
bool is_document_attachment(const ChatAttachmentInput& attachment);

}  // namespace halvet
