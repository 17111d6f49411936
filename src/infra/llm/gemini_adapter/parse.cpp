/*
 * Reads Gemini response objects, either whole or as stream frames, into text, reasoning, tool
 * calls, signatures, finish reason and usage. Both paths share the same small readers, which look
 * at the first candidate only and treat a missing or wrongly typed member as absent. The stream
 * path adds to a state kept between frames and emits progress while it does so, which means frames
 * must arrive in order and with the same step. Signatures are collected under the generated call
 * ids and put on the assistant parts by a separate call once those parts exist.
 */
#include "infra/llm/gemini_adapter/parse.h"

#include <algorithm>
#include <utility>

#include "infra/llm/stream/skill_progress.h"
#include "infra/llm/stream/stream_usage.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Returns a pointer into `response`, valid only as long as that object lives and is not changed.
// Null covers a missing, non-array or empty `candidates`.
const Json* first_candidate(const Json& response) {
  const Json* candidates = json_member(response, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return nullptr;
  return &(*candidates)[0];
}

// The `parts` array of the first candidate's content, when there is one.
const Json* candidate_parts(const Json& response) {
  const Json* candidate = first_candidate(response);
  if (!candidate) return nullptr;
  const Json* content = json_member(*candidate, "content");
  if (!content) return nullptr;
  const Json* parts = json_member(*content, "parts");
  return parts && parts->is_array() ? parts : nullptr;
}

// Only a JSON true marks a thought; the string "true" or the number 1 leaves the part as ordinary
// answer text.
bool is_thought(const Json& part) {
  const Json* thought = json_member(part, "thought");
  return thought && thought->is_boolean() && thought->get<bool>();
}

// Step 2 with n 1 gives "pending_tool_2_1". The step keeps ids from different steps of a
// conversation apart, and n keeps those within one step apart.
std::string call_id(std::uint32_t step, std::size_t n) { return concat("pending_tool_", step, "_", n); }

// The part's non-empty `thoughtSignature`.
const std::string* signature_of(const Json& part) {
  const std::string* signature = json_string_member(part, "thoughtSignature");
  return signature && !signature->empty() ? signature : nullptr;
}

// Keeps the signature of a call part under its id, of a non-thought text part as the text's.
void keep_signature(const Json& part, const std::string* call, GeminiSignatures& signatures) {
  const std::string* signature = signature_of(part);
  if (!signature) return;
  if (call) {
    signatures.by_call[*call] = *signature;
  } else if (json_string_member(part, "text") && !is_thought(part)) {
    signatures.text = *signature;
  }
}

// Name and arguments of a functionCall into its entry: a trimmed non-empty name; the compact
// JSON of `args`, "{}" without `args`, nothing for a null `args`.
void read_function_call(const Json& call, PendingStreamToolCall& entry) {
  // A missing or blank name leaves `entry.name` untouched, which callers can then see as an empty
  // name on a new entry.
  if (const std::string* name = json_string_member(call, "name"); name && !trim(*name).empty())
    entry.name = std::string(trim(*name));
  const Json* args = json_member(call, "args");
  if (!args) {
    entry.arguments = "{}";
  } else if (!args->is_null()) {
    entry.arguments = to_json_text(*args);
  }
}

}  // namespace

std::optional<std::string> gemini_finish_reason(const Json& response) {
  const Json* candidate = first_candidate(response);
  if (!candidate) return std::nullopt;
  const std::string* reason = json_string_member(*candidate, "finishReason");
  if (!reason) return std::nullopt;
  std::string_view trimmed = trim(*reason);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProviderUsage parse_gemini_usage(const Json& response) {
  const Json* metadata = json_member(response, "usageMetadata");
  // With no `usageMetadata` the counts are looked up on the response itself, so both shapes go
  // through the same reads below.
  const Json& usage = metadata ? *metadata : response;
  ProviderUsage out;
  out.observed = metadata != nullptr || json_member(usage, "promptTokenCount") || json_member(usage, "candidatesTokenCount") ||
                 json_member(usage, "totalTokenCount");
  out.input_tokens = json_u64(json_member(usage, "promptTokenCount"));
  // 40 candidate tokens and 60 thought tokens give 100 output tokens. The addition saturates, so
  // huge counts stop at the maximum instead of wrapping to a small number.
  out.output_tokens = saturating_add(json_u64(json_member(usage, "candidatesTokenCount")),
                                     json_u64(json_member(usage, "thoughtsTokenCount")));
  out.cache_read_input_tokens = json_u64(json_member(usage, "cachedContentTokenCount"));
  return out;
}

std::optional<std::string> gemini_response_text(const Json& response) {
  const Json* parts = candidate_parts(response);
  if (!parts) return std::nullopt;
  std::string text;
  for (const Json& part : *parts) {
    if (is_thought(part)) continue;
    if (const std::string* piece = json_string_member(part, "text")) text += *piece;
  }
  if (trim(text).empty()) return std::nullopt;
  return text;
}

// Ids follow the part position, not the number of calls: in step 3, the parts [text, call, call]
// give "pending_tool_3_2" and "pending_tool_3_3". The signatures are stored under those same ids,
// so both must keep using one numbering.
GeminiResponseParts parse_gemini_response(const Json& response, std::uint32_t step) {
  GeminiResponseParts out;
  out.finish_reason = gemini_finish_reason(response);
  const Json* parts = candidate_parts(response);
  if (!parts) return out;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Json& part = (*parts)[i];
    // Text is taken before the functionCall test, so a part that carries both loses neither.
    if (const std::string* piece = json_string_member(part, "text")) (is_thought(part) ? out.reasoning : out.text) += *piece;
    const Json* call = json_member(part, "functionCall");
    if (!call) {
      keep_signature(part, nullptr, out.signatures);
      continue;
    }
    const std::string id = call_id(step, i + 1);
    PendingStreamToolCall& entry = out.tool_calls.entry(id);
    entry.id = id;
    read_function_call(*call, entry);
    keep_signature(part, &id, out.signatures);
  }
  return out;
}

// Must run on the finished assistant parts while their tool-use ids are still the generated ones,
// since the id is the only link. A call without a stored signature is left as it was, whereas each
// text part is overwritten, even with an empty signature.
void apply_gemini_signatures(std::vector<LlmContentPart>& assistant_parts, const GeminiSignatures& signatures) {
  for (LlmContentPart& part : assistant_parts) {
    if (auto* text = part.get<LlmTextPart>()) {
      text->thought_signature = signatures.text;
    } else if (auto* use = part.get<LlmToolUsePart>()) {
      const auto signature = signatures.by_call.find(use->id);
      if (signature != signatures.by_call.end()) use->thought_signature = signature->second;
    }
  }
}

Status apply_gemini_stream_frame(std::string_view data, GeminiStreamState& state, const EventEmitter& emit,
                                 std::string_view request_id, const std::stop_token& stop, bool emit_progress,
                                 std::uint32_t step) {
  if (auto cancelled = check_request_cancelled(stop); !cancelled) return cancelled;
  auto parsed = parse_json_strict(data);
  if (!parsed) return fail(parsed.error());
  const Json& frame = *parsed;
  StreamAnswerParts& answer = state.answer;

  const ProviderUsage usage = parse_gemini_usage(frame);
  // Frames report running totals, so counts are raised and not summed: 10 followed by 25 leaves
  // 25, not 35.
  answer.usage.raise_to(usage);
  if (auto reason = gemini_finish_reason(frame)) answer.finish_reason = std::move(reason);

  const Json* parts = candidate_parts(frame);
  if (!parts) return ok();
  // Taken before the loop so that the end of the function can tell whether this frame brought the
  // first call.
  const std::size_t calls_before = answer.tool_calls.order.size();

  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Json& part = (*parts)[i];
    if (const std::string* piece = json_string_member(part, "text")) {
      // An error here returns in the middle of the frame; parts already applied stay in the state
      // and are not rolled back.
      Status appended = is_thought(part) ? append_stream_delta(answer.reasoning, *piece, stop)
                                         : append_stream_delta_with_progress(answer.text, *piece, emit, request_id,
                                                                             stop, emit_progress, step);
      if (!appended) return appended;
    }
    const Json* call = json_member(part, "functionCall");
    if (!call) {
      keep_signature(part, nullptr, state.signatures);
      continue;
    }

    // A call is whole in the frame that carries it: a later frame's call is a new one.
    const std::string id = call_id(step, answer.tool_calls.order.size() + 1);
    // The id was built from the count before this entry is added, so with two calls recorded the
    // new one ends in "_3" and cannot fall on an earlier entry.
    PendingStreamToolCall& entry = answer.tool_calls.entry(id);
    entry.id = id;
    read_function_call(*call, entry);
    keep_signature(part, &id, state.signatures);

    // Built before the name test because the skill-authoring progress below takes it for nameless
    // calls too.
    const std::optional<Json> preview = tool_argument_preview(entry.name, entry.arguments);
    if (auto authored = emit_skill_authoring_progress(emit, request_id, step, id, entry.name, preview,
                                                      entry.authoring_emitted, entry.last_authoring_json, stop);
        !authored)
      return authored;

    if (entry.name.empty()) continue;  // nothing to show without a name
    // The token may have been set since the frame began, so it is read again before the preview
    // goes out.
    if (auto cancelled = check_request_cancelled(stop); !cancelled) return cancelled;
    emit_tool_argument_progress(emit, request_id, step, id, entry.name, preview);
    entry.preview_shown = true;
    // Records what was just shown; without a preview the earlier value stays.
    if (preview) entry.last_preview_json = to_json_text(*preview);
  }

  // Runs after the loop so the text includes pieces from this very frame, even ones placed after
  // the call. With `emit_progress` on, the text has already been shown as it arrived. Later frames
  // find `calls_before` above zero and do not repeat it.
  if (calls_before == 0 && !answer.tool_calls.order.empty() && !emit_progress && !answer.text.empty())
    emit_stream_progress(emit, request_id, step, answer.text);
  return ok();
}

}  // namespace halvet
