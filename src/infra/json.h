#pragma once
// Strict JSON reading, the lenient reader of model output, and safe writing.
//
// parse_json_strict checks UTF-8, refuses a key repeated inside one object at any depth
// ("duplicate field `k`") and nesting deeper than 256. parse_json_document reads text for
// the record readers (infra/json_records.h): it keeps a repeated key's later value and
// notes the key, so that a record fails only for a repeated key it reads. The record
// readers and those written by hand word their errors with the fixed templates below:
//   "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "invalid length N, expected <what>",
//   "unknown variant `v`, expected <list>".
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

using Json = nlohmann::json;
// A value whose objects keep their members in insertion order: for output whose member
// order is fixed. Read values are Json (members in name order).
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a parse accepts unless told otherwise, the
// outermost value counted. Model output is read with this limit.
inline constexpr int kJsonMaxDepth = 256;

// The member `key` of an object; null for a missing key, a value that is not an object
// or a null pointer.
const Json* json_member(const Json& object, std::string_view key);
const Json* json_member(const Json* object, std::string_view key);
// The member `key` when it is a string; null otherwise.
const std::string* json_string_member(const Json& object, std::string_view key);

// Strict parse of a whole document (white space allowed around the value only; a byte
// order mark is refused). Never throws.
Result<Json> parse_json_strict(std::string_view text);

// Options of a strict parse. The defaults are parse_json_strict's own rules.
struct JsonParseOptions {
  // Deepest nesting of arrays and objects allowed, the outermost value counted.
  int max_depth = kJsonMaxDepth;
  // Ends a repeated-key error with " at line L column C" (the position just behind the
  // repeated key). Syntax errors carry their position in any case.
  bool position_in_errors = false;
};

// parse_json_strict with other limits.
Result<Json> parse_json_strict(std::string_view text, const JsonParseOptions& options);

// The one reader of model output (replies, streamed events, tool-call arguments): a whole
// document as a standard JSON parse reads it (a key given twice keeps its later value, a
// leading byte order mark is skipped), refusing nesting deeper than `max_depth`. Errors
// are the library's own texts ("[json.exception.parse_error.101] parse error at line 1,
// column 1: ...") or "nesting deeper than N levels". Never throws.
Result<Json> parse_json_lenient(std::string_view text, int max_depth = kJsonMaxDepth);

// A whole document parsed for the record readers (see parse_json_document). Copies share
// the parsed value.
class JsonDocument {
 public:
  const Json& value() const;

 private:
  friend struct JsonDocumentAccess;
  struct Data;
  explicit JsonDocument(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// A strict parse (as parse_json_strict, with the same options) for reading records: a key
// given twice in one object keeps its later value and is noted as repeated; whether that
// is an error is the reader's decision (see read_json in infra/json_records.h).
Result<JsonDocument> parse_json_document(std::string_view text, const JsonParseOptions& options = {});

// " at line L column C" naming the last byte of `text` that is not white space (line and
// column counted from 1, columns in bytes): where reading of a whole document stopped. A
// reader that refuses a parsed value appends it to its error text.
std::string json_end_position_suffix(std::string_view text);

// Compact text; never throws: invalid UTF-8 in strings is replaced with U+FFFD.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);
// Appends the compact text of `value` (as to_json_text writes it) to `out`.
void append_json_text(std::string& out, const Json& value);
// Indented with two spaces, same guarantees.
std::string to_json_pretty(const Json& value, int indent = 2);
std::string to_json_pretty(const OrderedJson& value, int indent = 2);

// Compact text (indent < 0) or indented text that refuses invalid UTF-8 in strings and
// keys, failing with the writer's own message.
Result<std::string> checked_json_text(const Json& value, int indent = -1);
Result<std::string> checked_json_text(const OrderedJson& value, int indent = -1);
// The compact text as to_json_text writes it (invalid UTF-8 replaced), measured while it
// is written: only its first `keep` characters are kept. Never fails.
struct JsonTextPrefix {
  std::uint64_t total_chars = 0;  // Unicode scalar values of the whole text
  std::uint64_t total_bytes = 0;  // its UTF-8 bytes
  std::string prefix;             // its first `keep` characters
};
JsonTextPrefix compact_json_prefix(const Json& value, std::size_t keep);
// Compact (indent < 0) or indented text with invalid UTF-8 replaced by U+FFFD, like
// to_json_text, for callers that report a failing writer (its own message) instead of
// writing "null".
Result<std::string> replaced_json_text(const Json& value, int indent = -1);
Result<std::string> replaced_json_text(const OrderedJson& value, int indent = -1);
// Unicode scalar values of checked_json_text(value) (compact), counted as the writer emits
// them without keeping the text; fails exactly when that text fails.
Result<std::uint64_t> checked_json_text_chars(const Json& value);
Result<std::uint64_t> checked_json_text_chars(const OrderedJson& value);
// The same count for `text` written as a JSON string literal (a member name or a string
// value), so an object's text can be measured member by member.
Result<std::uint64_t> checked_json_string_chars(const std::string& text);

// The same value with its object members in name order, for writing a read value into an
// OrderedJson document.
OrderedJson to_ordered_json(const Json& value);

// Appends `text` as a JSON string literal, spelled exactly as the writers above spell
// strings: the quote, the backslash and control characters escaped (\b \f \n \r \t, the
// others as \u00xx), everything else as it is; each ill-formed UTF-8 sequence becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Describes a value's kind as reader errors name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_found(const Json& value);

// ---- Error texts, for readers written by hand -------------------------------------------

std::string json_missing_field(std::string_view key);
std::string json_duplicate_field(std::string_view key);
std::string json_invalid_type(const Json& found, std::string_view expected);
std::string json_invalid_value(const Json& found, std::string_view expected);
std::string json_invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `v`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string json_unknown_variant(std::string_view variant, std::span<const std::string_view> names);

// ---- Enum names -------------------------------------------------------------------------

// Names of an enum's values in declaration order, the enumerator with value i named by
// names[i]. Specialise with: `static constexpr std::string_view names[] = {"a", "b"};`
// Adding `static constexpr bool single_key_object = true;` also reads a value from the
// object form {"a": null}, besides the string "a". `static constexpr std::string_view
// invalid_type_expected = "...";` names what another JSON type is refused as expecting
// (default "variant identifier").
template <class E>
struct JsonEnumNames;

// An enum with a JsonEnumNames specialisation.
template <class E>
concept JsonNamedEnum = std::is_enum_v<E> && requires { JsonEnumNames<E>::names; };

// The name written for an enum value with a JsonEnumNames specialisation.
template <JsonNamedEnum E>
std::string_view json_enum_name(E value) {
  return JsonEnumNames<E>::names[static_cast<std::size_t>(value)];
}

// ---- Writing helpers --------------------------------------------------------------------

// The text, or null when there is none.
OrderedJson optional_text(const std::optional<std::string>& value);

// The texts as a JSON array of strings, in their order; J is Json or OrderedJson (the caller
// includes nlohmann/json.hpp).
template <class J = Json>
J json_text_array(std::span<const std::string> texts) {
  J out = J::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace halvet
