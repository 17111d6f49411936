#pragma once
// Streamed tool calls: the per-call state the stream parsers fill, the lenient reading of
// argument text, and the finishing step that turns the collected calls into the
// assistant's content parts and tool calls. A call whose name or arguments did not
// survive the stream is never dropped or guessed: it is forwarded with a marker object
// ("__malformed_tool_call": true, reason, category, hints, preview) as its arguments.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/stream/argument_scan.h"
#include "infra/llm/messages.h"
#include "infra/result.h"

namespace halvet {

// One streamed tool call as the parser collected it.
struct PendingStreamToolCall {
  std::string id;         // as the provider sent it, or the parser's placeholder
  std::string name;       // as streamed, untrimmed; empty until known
  std::string arguments;  // all argument fragments, concatenated raw
  // Set by the parser for a `skills` mutation whose payload is announced when finished.
  bool authoring_emitted = false;
  // The payload last announced for this call.
  std::string last_authoring_json;
  // Preview state of the parser (not read when finishing). A parser that replaces or
  // prepends to `arguments` resets `preview_scan`.
  bool preview_shown = false;
  std::string last_preview_json;
  ArgumentTextScan preview_scan;
};

// The calls of one stream keyed by the parser's key, and the keys in first-seen order.
// Only `order` decides the output order; a call whose key is not listed is discarded.
struct PendingStreamToolCalls {
  std::unordered_map<std::string, PendingStreamToolCall> calls;
  std::vector<std::string> order;

  // The call under `key`, created (and its key listed) on first use.
  PendingStreamToolCall& entry(const std::string& key);
};

// Reads argument text, first success wins: the whole text; a text that is one JSON string
// holding JSON; the slice from the first '{' to the last '}'; and, only for a cut-off
// write or append (raw `action` exactly "write"/"append" with `path` and `content`) that
// does not end inside a string, the text with trailing blanks and commas removed and its
// open braces closed (marked repaired). An empty object counts only as the whole text (the
// arguments of a tool that takes none); in the other forms it counts as nothing.
std::optional<LenientArguments> parse_tool_arguments_lenient(std::string_view text);

// What finishing a stream yields for the assistant message.
struct FinalizedToolCalls {
  std::vector<LlmContentPart> assistant_parts;  // [reasoning replay], [text], tool uses
  std::vector<LlmToolCall> tool_calls;          // first-seen order, malformed ones with a marker
};

// Announces a finished `skills` mutation call; an error (in practice "E_REQUEST_CANCELLED")
// ends finishing with that error.
using SkillMutationAnnouncer =
    std::function<Status(const std::string& call_id, const Json& arguments, PendingStreamToolCall& call)>;

inline constexpr std::size_t kMalformedPreviewChars = 600;

// Turns the collected calls into tool calls and content parts. The reasoning to replay
// becomes the first part only when there are listed calls; a non-empty `text` becomes a
// text part. Each usable call is announced through `announce` when its parser marked it
// (`authoring_emitted`); the announcer's error is returned and the partial work dropped.
// `provider` and `strict_fallback_used` go into the log lines and markers.
Result<FinalizedToolCalls> finalize_stream_tool_calls(std::string_view provider, bool strict_fallback_used,
                                                      const std::string& text,
                                                      const std::optional<std::string>& reasoning_replay,
                                                      PendingStreamToolCalls pending,
                                                      const SkillMutationAnnouncer& announce);

}  // namespace halvet
