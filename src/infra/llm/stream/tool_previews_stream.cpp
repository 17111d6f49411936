// Previews sent while a call streams: the lenient reading of complete arguments, and the
// heartbeat previews of file writes.
#include <chrono>
#include <nlohmann/json.hpp>

#include "infra/llm/stream/skill_tool_args.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/text.h"

namespace halvet {

// Tries the lenient reading of the whole text first and the partial readers only when that gives
// nothing usable. An argument text of "{}" parses but falls through as well, and since it holds no
// action, the partial readers return nothing for it.
std::optional<Json> tool_argument_preview(std::string_view tool_name, std::string_view arguments,
                                          ArgumentTextScan& scan) {
  // An empty object has nothing to preview.
  if (auto parsed = scan.lenient(arguments); parsed && !parsed->object.empty()) {
    return redact_skill_tool_args(tool_name, std::move(parsed->object), "mutation");
  }
  if (ascii_iequals(tool_name, "skills")) return partial_skills_preview(arguments, scan);
  if (ascii_iequals(tool_name, "files")) return partial_files_preview(arguments, scan);
  return std::nullopt;
}

// Starts with an empty scan, so the whole text is read on each call; suited to one-off previews
// where no per-call scan is at hand.
std::optional<Json> tool_argument_preview(std::string_view tool_name, std::string_view arguments) {
  ArgumentTextScan scan;
  return tool_argument_preview(tool_name, arguments, scan);
}

Result<bool> emit_tool_call_preview(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                    std::string_view tool_call_id, std::string_view tool_name,
                                    std::string_view arguments, std::uint64_t elapsed_ms,
                                    const std::stop_token& cancel) {
  if (!ascii_iequals(tool_name, "files")) return false;
  auto preview = tool_argument_preview(tool_name, arguments);
  if (!preview || !preview->is_object()) return false;
  auto action = preview->find("action");
  // This test matters for arguments that already parse: their preview can carry another files
  // action, which must not be sent as a write heartbeat. The partial reader has already checked
  // the action.
  if (action == preview->end() || !action->is_string() ||
      !is_write_or_append_action(action->get_ref<const std::string&>())) {
    return false;
  }
  (*preview)["content_redacted"] = true;
  (*preview)["content_generating"] = true;
  (*preview)["heartbeat"] = true;
  (*preview)["elapsed_ms"] = elapsed_ms;
  // Checked last, directly before sending, so a call that isn't a file write returns false even
  // when the request is cancelled.
  if (auto st = check_request_cancelled(cancel); !st) return std::unexpected(st.error());
  emit_tool_argument_progress(emit, request_id, step, tool_call_id, tool_name, std::move(preview));
  return true;
}

Status emit_tool_call_previews(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                               MonoTime stream_started, const PendingStreamToolCalls& pending,
                               const std::stop_token& cancel) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - stream_started).count();
  // Held at 0, because a negative difference cast to unsigned would show up as an enormous elapsed
  // time.
  const std::uint64_t elapsed_ms = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  if (pending.order.empty() || pending.calls.empty()) return ok();
  // Reverse of first-seen order, so when two file writes are pending, the one that began later
  // gets the heartbeat.
  for (auto key = pending.order.rbegin(); key != pending.order.rend(); ++key) {
    auto it = pending.calls.find(*key);
    if (it == pending.calls.end() || it->second.name.empty()) continue;
    // The pending calls are const here, so this goes through the overload without a scan. The
    // call's own preview_scan doesn't advance, and the parser's incremental previews are
    // undisturbed.
    auto sent = emit_tool_call_preview(emit, request_id, step, it->second.id, it->second.name, it->second.arguments,
                                       elapsed_ms, cancel);
    // An error stops the tick and is passed on; a plain false only means this call had nothing to
    // send, and the walk continues with the next older one.
    if (!sent) return std::unexpected(sent.error());
    if (*sent) break;
  }
  return ok();
}

}  // namespace halvet
