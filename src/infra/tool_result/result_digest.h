#pragma once
// Small pure helpers that shrink or label tool-result values for the model: character
// limits of JSON values, the depth-limited list sampler and the follow-up contract test.
// Characters are Unicode scalar values; cuts never split one. LimitedJson holds a Json
// member: include <nlohmann/json.hpp> first outside the core library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"

namespace halvet {

// The first n characters of the text, or all of it when it has n or fewer; no marker.
std::string take_chars(std::string_view text, std::size_t n);

// What limit_json_chars gives: exactly one of excerpt and payload is present.
struct LimitedJson {
  std::optional<std::string> excerpt;
  std::optional<Json> payload;
  bool truncated = false;
  std::uint64_t total_chars = 0;
};

// The value's text is the string itself for a JSON string, else its compact JSON text.
// Longer than `limit` characters: the first `limit` characters as `excerpt`, truncated.
// Otherwise the value unchanged as `payload`.
LimitedJson limit_json_chars(const Json& value, std::size_t limit);

// The text unchanged up to 220 characters, else its first 217 followed by "...".
std::string clip_sample_text(std::string_view text);

// "snippet", "top_urls", "sections", "warnings", "doc_identities", "stream_preview",
// "command_preview", "top_patent_numbers", or any key ending in "_sample".
bool is_receipt_sample_key(std::string_view key);
// Keys that mark a result that can be continued ("has_more", "follow_up", ...).
bool is_continuation_key(std::string_view key);

// True for an object whose `followup_contract` is a non-empty object or that has a
// continuation key among its members.
bool has_followup_contract(const Json& value);

// A reduced copy: strings trimmed and clipped at every depth; at depth 0 arrays keep 3
// elements and objects their first 6 members by key; deeper, arrays keep 6 elements,
// objects every member, and the list keys "top_urls", "doc_identities",
// "image_refs_sample", "top_patent_numbers", "path_handles_sample" keep 4 elements,
// "preview_rows" 6; nested values are sampled at depth - 1.
Json sample_result_lists(const Json& value, std::uint32_t depth);

// The trimmed text when it names a concrete file handle: not empty, not one of the bare
// roots "@cwd", "@skill", "@session", and either beginning with "@tool:" or holding a "/".
std::optional<std::string> path_reference_text(std::string_view text);

}  // namespace halvet
