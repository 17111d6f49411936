/*
 * Reads back stored tool results for the tool_result_read call. Arguments become a request, one
 * source of the artifact is loaded, and its value is narrowed by pointer, then by array window,
 * then by character limit. Bad arguments fail the Result, whereas a failure during the read is put
 * in the response's error field beside what was already filled in. The list of visited artifacts
 * lives for one top-level read and is shared by its redirects.
 */
#include "tools/results/tool_result_read.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/tool_result/result_digest.h"
#include "tools/results/artifact_store.h"
#include "tools/results/stored_result_access.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_result_prompt_view.h"
#include "tools/tool_call.h"

namespace halvet {

namespace {

constexpr std::string_view kToolResultReadName = "tool_result_read";

// The summary test comes first, so a derived summary that supports pointers still sends the reader
// to the exact plan.
std::string read_followup_text(ToolResultRawSource source, const ToolResultReadProfile& profile) {
  const std::string name(json_enum_name(source));
  if (profile.source_quality == ToolResultSourceQuality::derived_summary) {
    return "This " + name +
           " source is only a derived summary. Follow the exact_read_plan to rehydrate an exact source before "
           "drawing full-content conclusions.";
  }
  if (profile.json_pointer_supported) {
    return "Use json_pointer against " + name + " for exact nested fields; add char_limit when you want a bounded excerpt.";
  }
  return "This " + name + " source is text-like (" + std::string(json_enum_name(profile.raw_shape)) +
         "). Omit json_pointer and use char_limit for exact excerpts.";
}

// Treats a given 0 like a missing count, so char_limit 0 means no character limit and not an empty
// excerpt.
bool nonzero(const std::optional<std::uint64_t>& count) { return count.has_value() && *count != 0; }

// The read of one artifact; `visited` holds the trimmed refs read so far in this call.
ToolResultReadResponse read_stored_artifact(const LiveSessionRuntime& session, const ToolResultReadRequest& request,
                                            const DefaultReadPlanBuilder& default_plan,
                                            std::vector<std::string>& visited) {
  const std::string requested(trim(request.artifact_ref));
  visited.push_back(requested);

  ToolResultReadResponse r;
  // These fields are set before anything can fail, so an error response still says what was asked
  // for.
  r.artifact_ref = request.artifact_ref;
  r.source = request.source;
  r.json_pointer_applied = request.json_pointer;

  auto manifest = read_artifact_manifest(session, request.artifact_ref);
  if (!manifest) {
    r.error = std::move(manifest.error());
    return r;
  }
  // Handed to the plan derivation to collect values it loads, then asked again below to spare a
  // second load of the same source.
  StoredValueCache loaded;
  std::optional<ToolResultPreferredReadRequest> plan =
      derive_exact_read_plan(session, request.artifact_ref, default_plan, &loaded);

  // A stored earlier read stands for the artifact it read: read that one instead, unless
  // the chain is too long or comes back to an artifact already read.
  if (manifest->tool_name == kToolResultReadName && plan) {
    const std::string target(trim(plan->artifact_ref));
    const bool seen = std::find(visited.begin(), visited.end(), target) != visited.end();
    // The current ref is already in visited, so the size is 1 on the first pass and exactly
    // kToolResultReadMaxRedirects redirects can follow. When a redirect is refused, the stored
    // read is itself read like any other artifact.
    if (!target.empty() && target != requested && !seen && visited.size() <= kToolResultReadMaxRedirects) {
      ToolResultReadRequest next;
      next.artifact_ref = target;
      // Source and pointer come from the plan because they address the target artifact, while the
      // offset stays the caller's.
      next.source = plan->source;
      next.json_pointer = plan->json_pointer;
      next.array_offset = request.array_offset;
      if (nonzero(request.char_limit)) {
        next.char_limit = request.char_limit;
      } else if (nonzero(request.array_limit)) {
        // The caller's limit replaces just its counterpart: array_limit 5 without a char_limit
        // gives at most 5 items, still under the plan's char_limit.
        next.array_limit = request.array_limit;
        next.char_limit = plan->char_limit;
      } else {
        next.array_limit = plan->array_limit;
        next.char_limit = plan->char_limit;
      }
      // The response is the target's own, so its artifact_ref names the artifact actually read.
      return read_stored_artifact(session, next, default_plan, visited);
    }
  }

  const bool primary = request.source == ToolResultRawSource::primary_payload;
  // The plan derivation may have loaded this very value already.
  std::optional<Json> kept = loaded.take(request.artifact_ref, primary);
  Result<Json> stored = kept ? Result<Json>(std::move(*kept))
                             : read_stored_source(session, request.artifact_ref, *manifest, primary);
  if (!stored) {
    // The plan is kept on a failed load, which leaves the caller another source to try.
    r.exact_read_plan = std::move(plan);
    r.error = std::move(stored.error());
    return r;
  }
  // Must run before the next statement, which moves the stored value away.
  const McpPrimaryPayloadKind kind =
      primary ? prepared_primary_payload_kind(manifest->primary_payload_kind, *stored) : McpPrimaryPayloadKind::none;
  ToolResultReadProfile profile = read_profile_of(primary, std::move(*stored), kind);
  r.source_quality = profile.source_quality;
  r.source_shape = profile.raw_shape;
  r.json_pointer_supported = profile.json_pointer_supported;
  r.preferred_followup = read_followup_text(request.source, profile);
  r.exact_read_plan = std::move(plan);
  r.summary_only = profile.source_quality == ToolResultSourceQuality::derived_summary;

  Json value = std::move(profile.value);
  // A blank pointer counts as none and selects the whole value. The profile fields are already set
  // by now, so a pointer error still tells the caller the source's shape and whether pointers work
  // on it.
  if (request.json_pointer && !trim(*request.json_pointer).empty()) {
    const std::string pointer(trim(*request.json_pointer));
    Json* found = nullptr;
    if (primary && kind != McpPrimaryPayloadKind::structured) {
      r.error = "PRIMARY_PAYLOAD_NOT_STRUCTURED";
    } else if (!profile.json_pointer_supported) {
      // Lookup is attempted only once the kind and shape tests pass, so JSON_POINTER_NOT_FOUND
      // means that the source can be addressed but the path does not exist.
      r.error = "JSON_POINTER_UNSUPPORTED_FOR_SOURCE_SHAPE";
    } else if (found = resolve_json_pointer(value, pointer); found == nullptr) {
      r.error = "JSON_POINTER_NOT_FOUND";
    }
    if (r.error) {
      r.json_pointer_applied = pointer;
      return r;
    }
    // The found value leaves the loaded value, which is not used again.
    Json selected = std::move(*found);
    value = std::move(selected);
  }

  // The window applies to what the pointer selected. For a value that is not an array, offset and
  // limit have no effect and the item counts stay absent.
  if (value.is_array()) {
    ArrayWindow window = array_window(std::move(value), request.array_offset, request.array_limit);
    value = std::move(window.items);
    r.total_items = window.total_items;
    r.returned_items = window.returned_items;
  }

  // Runs after the window, so the limit covers the returned items and not the whole stored array.
  if (nonzero(request.char_limit)) {
    LimitedJson limited = limit_json_chars(value, static_cast<std::size_t>(*request.char_limit));
    r.payload = std::move(limited.payload);
    r.excerpt = std::move(limited.excerpt);
    r.truncated = limited.truncated;
    r.total_chars = limited.total_chars;
  } else {
    // Counted on the JSON text, and before the move on the next line empties the value.
    r.total_chars = scalar_count(to_json_text(value));
    r.payload = std::move(value);
  }
  return r;
}

// Missing, non-string and blank arguments all come back empty, so a source given as a number is
// treated as not given.
std::string trimmed_text_argument(const Json& arguments, std::string_view key) {
  const Json* value = json_member(arguments, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim(value->get_ref<const std::string&>()));
}

}  // namespace

// Absent optional fields are left out rather than written as null. A plan that cannot be
// serialized fails the whole response.
Result<Json> ToolResultReadResponse::serialize() const {
  Json o = Json::object();
  o["artifact_ref"] = artifact_ref;
  o["source"] = enum_json_value(source);
  o["source_quality"] = enum_json_value(source_quality);
  if (source_shape) o["source_shape"] = enum_json_value(*source_shape);
  if (json_pointer_supported) o["json_pointer_supported"] = *json_pointer_supported;
  if (payload) o["payload"] = *payload;
  if (excerpt) o["excerpt"] = *excerpt;
  o["truncated"] = truncated;
  if (total_items) o["total_items"] = *total_items;
  if (returned_items) o["returned_items"] = *returned_items;
  if (total_chars) o["total_chars"] = *total_chars;
  if (json_pointer_applied) o["json_pointer_applied"] = *json_pointer_applied;
  if (error) o["error"] = *error;
  if (preferred_followup) o["preferred_followup"] = *preferred_followup;
  if (exact_read_plan) {
    Result<Json> plan = exact_read_plan->serialize();
    if (!plan) return fail(std::move(plan.error()));
    o["exact_read_plan"] = std::move(*plan);
  }
  o["summary_only"] = summary_only;
  // Texts from outside (refs, pointers, error texts) must be UTF-8 to be written.
  if (Result<std::string> text = checked_json_text(o); !text) return fail(std::move(text.error()));
  return o;
}

ToolResultReadResponse tool_result_read(const LiveSessionRuntime& session, const ToolResultReadRequest& request,
                                        const DefaultReadPlanBuilder& default_plan) {
  // A fresh list for each call keeps one read's redirects from blocking another's.
  std::vector<std::string> visited;
  return read_stored_artifact(session, request, default_plan, visited);
}

// Missing and blank text both mean no count, which is a success holding an empty optional.
// Integers and other texts go to the parser, while values such as 2.5 or true are refused
// outright.
Result<std::optional<std::uint64_t>> read_count_argument(const Json& arguments, std::string_view key) {
  const Json* value = json_member(arguments, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->is_string() && trim(value->get_ref<const std::string&>()).empty()) return std::optional<std::uint64_t>();
  if (value->is_number_integer() || value->is_string()) {
    if (std::optional<std::uint64_t> count = summary::is_unsigned_integer_value(*value)) return count;
  }
  return fail("tool_result_read field '" + std::string(key) + "' must be a positive integer");
}

Result<Json> parse_tool_result_read_args(const LiveSessionRuntime& session, const Json& arguments,
                                         const DefaultReadPlanBuilder& default_plan) {
  ToolResultReadRequest request;
  request.artifact_ref = trimmed_text_argument(arguments, "artifact_ref");
  if (request.artifact_ref.empty()) return fail("tool_result_read requires a non-empty artifact_ref");

  const std::string source = trimmed_text_argument(arguments, "source");
  if (!source.empty()) {
    auto named = enum_from_name<ToolResultRawSource>(source);
    if (!named) return fail("tool_result_read source must be 'wire_result' or 'primary_payload', got '" + source + "'");
    request.source = *named;
  } else {
    // Without a source the manifest decides, preferring the primary payload when one is present or
    // marked as preferred. An artifact that cannot be loaded therefore fails the call here, but
    // with a named source the same failure is reported inside the response.
    auto manifest = read_artifact_manifest(session, request.artifact_ref);
    if (!manifest) return fail("tool_result_read failed to load artifact: " + manifest.error());
    request.source = manifest->primary_payload_present ||
                             manifest->preferred_read_source == ToolResultRawSource::primary_payload
                         ? ToolResultRawSource::primary_payload
                         : ToolResultRawSource::wire_result;
  }

  if (std::string pointer = trimmed_text_argument(arguments, "json_pointer"); !pointer.empty()) {
    request.json_pointer = std::move(pointer);
  }
  // Each slot points into the request, so one loop fills all three counts. The first bad one ends
  // the call before the read starts.
  for (auto [key, slot] : {std::pair{"array_offset", &request.array_offset},
                           std::pair{"array_limit", &request.array_limit},
                           std::pair{"char_limit", &request.char_limit}}) {
    auto count = read_count_argument(arguments, key);
    if (!count) return fail(std::move(count.error()));
    *slot = *count;
  }

  // A response carrying a read error still serializes and is returned as a success, so callers
  // must look at its error field.
  auto response = tool_result_read(session, request, default_plan).serialize();
  if (!response) return fail("tool_result_read serialization failed: " + response.error());
  return std::move(*response);
}

Result<Json> run_tool_result_read_route(const ToolHandlerCall& call, std::stop_token) {
  if (call.session_runtime == nullptr) return fail("tool_result_read requires a session");
  static const DefaultReadPlanBuilder kEnvelopePlan = build_exact_read_plan;
  // A call without arguments is parsed as an empty object and so fails with the message about
  // artifact_ref.
  const Json no_arguments = Json::object();
  return parse_tool_result_read_args(*call.session_runtime, call.arguments ? *call.arguments : no_arguments,
                                     kEnvelopePlan);
}

}  // namespace halvet
