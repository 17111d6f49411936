/*
 * Finds and opens the stored value behind an artifact ref and works out which read the model
 * should make next. derive_exact_read_plan is the main path: it loads a manifest, chooses between
 * primary payload and raw result, loads that value through a StoredValueCache, and then returns a
 * plan or moves on to the artifact the value points at. A caller that passes its own cache can
 * take the last loaded value afterwards instead of parsing the file again. The pointer and window
 * functions work on values already in memory and touch no files.
 */
#include "tools/results/stored_result_access.h"

#include <charconv>
#include <iterator>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "tools/results/artifact_store.h"

namespace halvet {

namespace {

// The characters an excerpt read plan asks for.
constexpr std::uint64_t kExcerptReadPlanChars = 16000;

// One reference token of a pointer with "~1" and "~0" undone; nothing for a malformed "~".
std::optional<std::string> unescape_pointer_token(std::string_view token) {
  // Undone in a single pass from left to right, so that a replaced character is not read again:
  // "~01" becomes "~1" and not "/", because the "1" is copied as an ordinary character.
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0') {
      out += '~';
    } else if (next == '1') {
      out += '/';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// An array index token: "0", or digits without a leading zero that fit 64 bits.
std::optional<std::uint64_t> pointer_array_index(std::string_view token) {
  // An empty token, as the last one in "/list/", is no index, though the same token may select an
  // empty key in an object. "0" passes, "07" does not.
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::uint64_t index = 0;
  const char* end = token.data() + token.size();
  auto [stop, ec] = std::from_chars(token.data(), end, index);
  // The error code covers tokens that do not start with a digit, such as "-", and numbers too
  // large for 64 bits. The end check covers trailing characters, as in "12x", where from_chars
  // stops after the 2.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return index;
}

}  // namespace

Result<Json> read_stored_source(const LiveSessionRuntime& session, std::string_view ref,
                                const ToolResultArtifactManifest& manifest, bool primary) {
  std::string_view name = manifest.wire_result_path;
  if (primary) {
    // There is no quiet fall back to the raw result: the caller asked for the primary payload and
    // gets an error when the manifest has no path for it.
    if (!manifest.primary_payload_path) return fail("PRIMARY_PAYLOAD_NOT_AVAILABLE");
    name = *manifest.primary_payload_path;
  }
  auto text = read_artifact_file_text(session.folder, ref, name);
  if (!text) return fail(std::move(text.error()));
  return parse_json_strict(*text);
}

Result<Json> read_primary_payload(const LiveSessionRuntime& session, std::string_view ref, bool primary) {
  auto manifest = read_artifact_manifest(session, ref);
  if (!manifest) return fail(std::move(manifest.error()));
  return read_stored_source(session, ref, *manifest, primary);
}

std::optional<ToolResultPreferredReadRequest> read_preferred_read_request(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* plan = json_member(value, "exact_read_plan");
  // The second member is looked at only when the first is absent. An exact_read_plan that is there
  // but does not read gives no plan, even beside a good preferred_read_request.
  if (plan == nullptr) plan = json_member(value, "preferred_read_request");
  if (plan == nullptr) return std::nullopt;
  auto read = ToolResultPreferredReadRequest::deserialize(*plan);
  if (!read) return std::nullopt;
  return std::move(*read);
}

const Json* resolve_json_pointer(const Json& value, std::string_view pointer) {
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &value;
  // For "/a/0" the rest is "a/0": the first round takes "a", the second takes "0" and finds no
  // further slash. For "/" the rest is empty, which is one empty token and selects the member with
  // the empty key.
  std::string_view rest = pointer.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Split before unescaping, so a "~1" inside a key does not end the token. When no slash is
    // left, the length is npos and substr takes the remainder.
    const std::string_view raw = rest.substr(0, slash);
    if (current->is_object()) {
      const std::optional<std::string> key = unescape_pointer_token(raw);
      if (!key) return nullptr;
      const auto& members = current->get_ref<const Json::object_t&>();
      auto it = members.find(*key);
      if (it == members.end()) return nullptr;
      current = &it->second;
    } else if (current->is_array()) {
      const std::optional<std::uint64_t> index = pointer_array_index(raw);
      const auto& items = current->get_ref<const Json::array_t&>();
      if (!index || *index >= items.size()) return nullptr;
      current = &items[static_cast<std::size_t>(*index)];
    } else {
      // A scalar or null has nothing below it, so a pointer with tokens left selects nothing.
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    rest.remove_prefix(slash + 1);
  }
}

Json* resolve_json_pointer(Json& value, std::string_view pointer) {
  // Casting const away is sound because the value came in as non-const. The pointer leads into
  // that value and lasts only while the selected element stays in place.
  return const_cast<Json*>(resolve_json_pointer(std::as_const(value), pointer));
}

Result<const Json*> StoredValueCache::load(const LiveSessionRuntime& session, std::string_view ref,
                                           const ToolResultArtifactManifest& manifest, bool primary) {
  // The session is not part of the key, so one cache must serve one session only. The returned
  // pointer is valid until another value is loaded or this one is taken.
  if (value_ && ref_ == ref && primary_ == primary) return &*value_;
  auto loaded = read_stored_source(session, ref, manifest, primary);
  if (!loaded) return fail(std::move(loaded.error()));
  // The key and value change only after a successful load, so a failed one leaves the earlier
  // value and its key in place.
  ref_ = std::string(ref);
  primary_ = primary;
  value_ = std::move(*loaded);
  return &*value_;
}

std::optional<Json> StoredValueCache::take(std::string_view ref, bool primary) {
  if (!value_ || ref_ != ref || primary_ != primary) return std::nullopt;
  std::optional<Json> out = std::move(value_);
  // A moved-from optional still counts as holding a value. Without the reset, the next load for
  // this key would return the emptied value.
  value_.reset();
  return out;
}

std::optional<ToolResultPreferredReadRequest> derive_exact_read_plan(const LiveSessionRuntime& session,
                                                                     std::string_view ref,
                                                                     const DefaultReadPlanBuilder& default_plan,
                                                                     StoredValueCache* cache) {
  StoredValueCache own;
  StoredValueCache& values = cache != nullptr ? *cache : own;
  const auto excerpt_plan = [](std::string artifact_ref, ToolResultRawSource source) {
    ToolResultPreferredReadRequest plan;
    plan.artifact_ref = std::move(artifact_ref);
    plan.source = source;
    plan.char_limit = kExcerptReadPlanChars;
    return plan;
  };
  std::string current(trim(ref));
  if (current.empty()) return std::nullopt;
  std::set<std::string> visited;
  for (;;) {
    if (!visited.insert(current).second) return std::nullopt;  // a cycle of stored reads
    auto manifest = read_artifact_manifest(session, current);
    if (!manifest) return std::nullopt;
    // Decided from the manifest alone, so that the stored file is not read for an artifact that is
    // to be read by excerpt anyway.
    if (manifest->preferred_read_mode == ToolResultReadMode::char_excerpt || !manifest->json_pointer_supported) {
      return excerpt_plan(manifest->artifact_ref, manifest->preferred_read_source);
    }
    const ToolResultSourceQuality kind_quality =
        read_profile_of(true, Json(), manifest->primary_payload_kind).source_quality;
    // A quality recorded in the manifest wins; the one derived from the payload kind only fills in
    // for "unknown".
    const ToolResultSourceQuality preferred_quality = manifest->preferred_read_quality == ToolResultSourceQuality::unknown
                                                          ? kind_quality
                                                          : manifest->preferred_read_quality;
    // Two ways lead to the primary payload: the manifest prefers it and it is no derived summary,
    // or it is present and more than a text preview. A preferred payload that is a derived summary
    // of kind text_preview meets neither, so the raw result is read.
    const bool primary =
        (manifest->preferred_read_source == ToolResultRawSource::primary_payload &&
         preferred_quality != ToolResultSourceQuality::derived_summary) ||
        (manifest->primary_payload_present && manifest->primary_payload_kind != McpPrimaryPayloadKind::text_preview);
    auto loaded = values.load(session, current, *manifest, primary);
    if (!loaded) return std::nullopt;
    // Refers into the cache, so it must not be used after the next load. The step to another
    // artifact copies the ref into current before that happens.
    const Json& value = **loaded;
    if (value.is_object() &&
        (json_member(value, "exact_read_plan") != nullptr || json_member(value, "preferred_read_request") != nullptr)) {
      // A plan member that does not read is no failure: the steps below still get their turn.
      if (auto stored = read_preferred_read_request(value)) return stored;
    }
    // A stored read is itself only a view of another artifact, so the search goes on at the one it
    // names. Its ref is trimmed as the first was, which lets the visited set recognise it.
    if (manifest->tool_name == "tool_result_read") {
      const Json* next = json_member(value, "artifact_ref");
      if (next != nullptr && next->is_string() && !trim(next->get_ref<const std::string&>()).empty()) {
        current = std::string(trim(next->get_ref<const std::string&>()));
        continue;
      }
    }
    const McpPrimaryPayloadKind kind =
        primary ? prepared_primary_payload_kind(manifest->primary_payload_kind, value) : McpPrimaryPayloadKind::none;
    const ToolResultReadProfile profile = classify_read_profile(primary, value, kind);
    const ToolResultRawSource source = primary ? ToolResultRawSource::primary_payload : ToolResultRawSource::wire_result;
    // The test is needed because calling an empty std::function throws.
    if (default_plan) {
      if (auto plan = default_plan(manifest->artifact_ref, source, profile.source_quality, value)) return plan;
    }
    if (!profile.json_pointer_supported) return excerpt_plan(manifest->artifact_ref, source);
    // The value can be read by pointer but no builder offered a plan, so there is nothing exact to
    // advise.
    return std::nullopt;
  }
}

ArrayWindow array_window(Json array, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  ArrayWindow w;
  w.items = Json::array();
  if (!array.is_array()) return w;
  auto& items = array.get_ref<Json::array_t&>();
  const std::uint64_t total = items.size();
  // Clamping the start first keeps total - start from wrapping below zero. With 10 items, offset 8
  // and limit 5, start is 8 and count is min(5, 2) = 2; with offset 50, start is 10 and count is
  // 0.
  const std::uint64_t start = std::min(offset.value_or(0), total);
  const std::uint64_t count = std::min(limit.value_or(total - start), total - start);
  w.total_items = total;
  w.returned_items = count;
  auto& out = w.items.get_ref<Json::array_t&>();
  out.reserve(static_cast<std::size_t>(count));
  auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
  // The elements are moved out, which is allowed because the array was taken by value. A caller
  // that moves its array in avoids copying large elements.
  out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  return w;
}

}  // namespace halvet
