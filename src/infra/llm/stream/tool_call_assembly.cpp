/*
 * Turns the tool calls collected from a stream into the assistant's content parts and the list of
 * calls to run. Finishing walks the keys in first-seen order, takes each call out of the map and
 * reads its arguments leniently. A named call with readable arguments goes out as it is; otherwise
 * a marker object replaces the arguments. Either way the same id, name and arguments go into both
 * output lists, which therefore stay in step.
 */
#include "infra/llm/stream/tool_call_assembly.h"

#include <concepts>

#include "infra/llm/stream/tool_previews.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

std::optional<std::string> raw_field(std::string_view text, std::string_view key) {
  auto value = partial_json_string_field(text, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

struct MalformedReason {
  std::string_view reason;
  std::string_view category;
  bool retryable;
};

// The order of the tests sets the reason: a call with neither name nor arguments is reported as
// missing its name, the one case that isn't retryable. The last line assumes the caller already
// failed to parse the arguments.
MalformedReason malformed_reason(std::string_view trimmed_name, std::string_view raw_arguments) {
  if (trimmed_name.empty()) return {"missing_tool_name", "missing_fields", false};
  if (trim(raw_arguments).empty()) return {"missing_tool_arguments", "missing_fields", true};
  return {"invalid_or_truncated_tool_arguments", "invalid_arguments", true};
}

// The marker carries the full byte length of the raw text beside a shortened preview, so a reader
// can tell how much was cut.
Json malformed_marker(std::string_view provider, bool strict_fallback_used, std::string_view display_name,
                      const MalformedReason& why, bool repaired, std::string_view raw_arguments) {
  Json marker = Json::object();
  marker["__category"] = why.category;
  marker["__malformed_tool_call"] = true;
  marker["__provider"] = provider;
  marker["__reason"] = why.reason;
  marker["__repaired"] = repaired;
  marker["__retryable"] = why.retryable;
  marker["__strict_fallback_used"] = strict_fallback_used;
  marker["__tool_name"] = display_name;
  marker["raw_arguments_len"] = static_cast<std::uint64_t>(raw_arguments.size());
  marker["raw_arguments_preview"] = truncate_chars(raw_arguments, kMalformedPreviewChars);
  // The text may not parse, so the hints come from a raw field search that finds closed strings
  // only. The comparison is exact: "Write" gives no hints. A path cut off in the middle gives no
  // path hint, though the action hint stays.
  const auto action = raw_field(raw_arguments, "action");
  if (action && (*action == "write" || *action == "append")) {
    marker["__action_hint"] = *action;
    auto path = raw_field(raw_arguments, "path_ref");
    if (!path) path = raw_field(raw_arguments, "path");
    if (path) marker["__path_hint"] = *path;
  }
  return marker;
}


}  // namespace

PendingStreamToolCall& PendingStreamToolCalls::entry(const std::string& key) {
  // try_emplace leaves an existing call untouched, so later fragments reach the same entry and its
  // key is listed once. The returned reference survives later insertions, since unordered_map
  // rehashing doesn't move elements.
  auto [it, inserted] = calls.try_emplace(key);
  if (inserted) order.push_back(key);
  return it->second;
}

std::optional<LenientArguments> parse_tool_arguments_lenient(std::string_view text) {
  return ArgumentTextScan().lenient(text);
}

Result<FinalizedToolCalls> finalize_stream_tool_calls(std::string_view provider, bool strict_fallback_used,
                                                      const std::string& text,
                                                      const std::optional<std::string>& reasoning_replay,
                                                      PendingStreamToolCalls pending,
                                                      const SkillMutationAnnouncer& announce) {
  FinalizedToolCalls out;
  if (!pending.order.empty() && reasoning_replay) {
    out.assistant_parts.push_back(LlmContentPart::reasoning(*reasoning_replay));
  }
  if (!text.empty()) out.assistant_parts.push_back(LlmContentPart::text(text));

  for (const std::string& key : pending.order) {
    auto found = pending.calls.find(key);
    if (found == pending.calls.end()) continue;
    // Moved out and erased, so a key listed twice yields one call: the second lookup finds nothing
    // and is skipped.
    PendingStreamToolCall call = std::move(found->second);
    pending.calls.erase(found);

    const std::string name(trim(call.name));
    auto parsed = parse_tool_arguments_lenient(call.arguments);
    const bool repaired = parsed && parsed->repaired;

    if (!name.empty() && parsed) {
      if (repaired) {
        write_log_line(kLogInfo, concat("[llm] provider=", provider, " repaired tool arguments id=", call.id,
                                     " name='", name, "' raw_arguments_len=", call.arguments.size(),
                                     " strict_fallback_used=", bool_text(strict_fallback_used)));
      }
      // Announcing comes before the call is added to the output. The announcer gets the local call
      // by mutable reference, so what it changes there lasts only for this iteration.
      if (call.authoring_emitted && announce) {
        if (auto announced = announce(call.id, parsed->object, call); !announced) {
          return std::unexpected(std::move(announced.error()));
        }
      }
      // Copies the object first; the next line moves it into the content part. Swapping the two
      // would leave this call with moved-from arguments.
      out.tool_calls.push_back(LlmToolCall{.id = call.id, .name = name, .arguments = parsed->object});
      out.assistant_parts.push_back(LlmContentPart::tool_use(call.id, name, std::move(parsed->object)));
      continue;
    }

    const std::string display_name = name.empty() ? std::string("tool") : name;
    // Reached with an empty name or unreadable arguments. A nameless call whose arguments did
    // parse also lands here, so the marker can say repaired while the reason is the missing name.
    const MalformedReason why = malformed_reason(name, call.arguments);
    write_log_line(kLogInfo, concat("[llm] provider=", provider, " forwarding malformed tool call id=", call.id,
                                 " name='", display_name, "' reason=", why.reason,
                                 " raw_arguments_len=", call.arguments.size(), " repaired=", bool_text(repaired),
                                 " strict_fallback_used=", bool_text(strict_fallback_used)));
    Json marker = malformed_marker(provider, strict_fallback_used, display_name, why, repaired, call.arguments);
    out.tool_calls.push_back(LlmToolCall{.id = call.id, .name = display_name, .arguments = marker});
    out.assistant_parts.push_back(LlmContentPart::tool_use(call.id, display_name, std::move(marker)));
  }
  return out;
}

}  // namespace halvet
