/*
 * Prepares a tool call's arguments and checks them against the tool's JSON input schema.
 * validate_mcp_arguments fingerprints the schema, lets broker-like tools through, and for the rest
 * normalises texts, may add a search strategy and then validates the prepared copy. The walks wrap
 * a schema object in a SchemaNode, which points into the schema's JSON, so the schema has to
 * outlive the walk. Issues gather in one list during the recursion, under a path that is pushed
 * and popped around children. Coercion is a separate entry for one named field: it fails with a
 * message where normalisation leaves a value unchanged.
 */
#include "tools/mcp/mcp_mediation.h"
// The schema side of an MCP call's arguments: reading a tool's input schema, validating
// arguments against it, coercing texts to the types it names and normalising values, and
// the argument check's error with the schema's summary.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "infra/crypto.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/capability_registry/tool_traits.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"

namespace halvet {

namespace {

// ---- One schema node, read once -----------------------------------------------------------------
//
// A node's keywords are found in one pass over its members, and its verdicts for all seven
// type names are worked out at the same time: `yes` and `no` hold one bit per name, a name in
// neither is undecided. The walks ask several names and keywords of the same node, so each
// reads the node once.

constexpr std::string_view kSchemaTypeNames[] = {"null", "boolean", "integer", "number", "string", "array", "object"};
// Seven names give 127. The bit constants below have to follow the order of the name array,
// because type_name_bit and schema_allows_type derive a bit from a name's index.
constexpr unsigned kAllTypeBits = (1u << std::size(kSchemaTypeNames)) - 1;
constexpr unsigned kNullBit = 1u << 0;
constexpr unsigned kBooleanBit = 1u << 1;
constexpr unsigned kIntegerBit = 1u << 2;
constexpr unsigned kNumberBit = 1u << 3;
constexpr unsigned kStringBit = 1u << 4;
constexpr unsigned kArrayBit = 1u << 5;
constexpr unsigned kObjectBit = 1u << 6;

struct TypeVerdicts {
  unsigned yes = 0;
  unsigned no = 0;
  // An undecided type reads as not allowed here; code that must tell it from a No has to look at
  // `no` as well.
  bool allows(unsigned bit) const { return (yes & bit) != 0; }
};

// The keywords the rules read; the others only mark a node as an array or object schema.
enum SchemaKey : std::uint8_t {
  kTypeKey, kAnyOfKey, kOneOfKey, kAllOfKey, kConstKey, kEnumKey, kPropertiesKey, kAdditionalPropertiesKey,
  kItemsKey, kRequiredKey, kMinPropertiesKey, kMaxPropertiesKey, kMinItemsKey, kMaxItemsKey, kMinLengthKey,
  kMaxLengthKey, kMinimumKey, kMaximumKey, kExclusiveMinimumKey, kExclusiveMaximumKey,
  // Sizes SchemaNode's pointer array, so a keyword whose value is read has to stand above it.
  // kMarkerOnly has the same value and is therefore not a valid index.
  kReadKeyCount,
  kMarkerOnly = kReadKeyCount,
};

struct SchemaKeyword {
  SchemaKey key;
  bool array_keyword = false;
  bool object_keyword = false;
};

// The match is exact, so "Type" is no keyword. The returned pointer leads into the static table
// and stays valid, as do the table's views of string literals.
const SchemaKeyword* schema_keyword(std::string_view name) {
  static const std::unordered_map<std::string_view, SchemaKeyword> kKeywords = {
      {"type", {kTypeKey}},
      {"anyOf", {kAnyOfKey}},
      {"oneOf", {kOneOfKey}},
      {"allOf", {kAllOfKey}},
      {"const", {kConstKey}},
      {"enum", {kEnumKey}},
      {"minLength", {kMinLengthKey}},
      {"maxLength", {kMaxLengthKey}},
      {"minimum", {kMinimumKey}},
      {"maximum", {kMaximumKey}},
      {"exclusiveMinimum", {kExclusiveMinimumKey}},
      {"exclusiveMaximum", {kExclusiveMaximumKey}},
      {"items", {kItemsKey, true}},
      {"minItems", {kMinItemsKey, true}},
      {"maxItems", {kMaxItemsKey, true}},
      {"prefixItems", {kMarkerOnly, true}},
      {"contains", {kMarkerOnly, true}},
      {"uniqueItems", {kMarkerOnly, true}},
      {"unevaluatedItems", {kMarkerOnly, true}},
      {"properties", {kPropertiesKey, false, true}},
      {"required", {kRequiredKey, false, true}},
      {"additionalProperties", {kAdditionalPropertiesKey, false, true}},
      {"minProperties", {kMinPropertiesKey, false, true}},
      {"maxProperties", {kMaxPropertiesKey, false, true}},
      {"patternProperties", {kMarkerOnly, false, true}},
      {"propertyNames", {kMarkerOnly, false, true}},
      {"dependentRequired", {kMarkerOnly, false, true}},
      {"dependentSchemas", {kMarkerOnly, false, true}},
      {"unevaluatedProperties", {kMarkerOnly, false, true}},
  };
  const auto found = kKeywords.find(name);
  return found == kKeywords.end() ? nullptr : &found->second;
}

// Ignores ASCII case, so "Integer" gives 4. An unknown name gives 0, which adds no bit to a mask.
unsigned type_name_bit(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSchemaTypeNames); ++i) {
    if (ascii_iequals(name, kSchemaTypeNames[i])) return 1u << i;
  }
  return 0;
}

// Holds pointers into the schema it was given and copies none of it, so the schema has to outlive
// the node. Construction also builds a temporary node for each branch of anyOf, oneOf and allOf,
// at any depth, but does not descend into properties or items.
class SchemaNode {
 public:
  explicit SchemaNode(const Json& schema) {
    if (!schema.is_object()) return;  // no keywords: it sets no rule
    for (auto member = schema.begin(); member != schema.end(); ++member) {
      const SchemaKeyword* keyword = schema_keyword(member.key());
      if (!keyword) continue;
      array_keywords_ |= keyword->array_keyword;
      object_keywords_ |= keyword->object_keyword;
      // A marker keyword would index one past the end of the array, so just its array or object
      // flag is kept.
      if (keyword->key < kReadKeyCount) members_[keyword->key] = &member.value();
    }
    // This comes last because the verdicts read the "type" member and the two flags that the loop
    // fills.
    verdicts_ = combined_verdicts();
  }

  const Json* operator[](SchemaKey key) const { return members_[key]; }
  // The member when it is an array (the combinators, enum, required).
  const Json* array_at(SchemaKey key) const {
    const Json* value = members_[key];
    return value && value->is_array() ? value : nullptr;
  }
  const Json* object_at(SchemaKey key) const {
    const Json* value = members_[key];
    return value && value->is_object() ? value : nullptr;
  }
  bool has_array_keywords() const { return array_keywords_; }
  bool has_object_keywords() const { return object_keywords_; }
  const TypeVerdicts& verdicts() const { return verdicts_; }
  bool allows(unsigned bit) const { return verdicts_.allows(bit); }
  // Wider than the verdict alone: a keyword such as "items" is enough, even where "type" does not
  // name an array.
  bool array_like() const { return array_keywords_ || allows(kArrayBit); }
  bool object_like() const { return object_keywords_ || allows(kObjectBit); }

  // A count keyword: a non-negative integer; anything else counts as absent.
  std::optional<std::uint64_t> count(SchemaKey key) const {
    const Json* value = members_[key];
    if (!value || !value->is_number_integer()) return std::nullopt;
    // A non-negative number built from a signed C++ integer is stored as signed too, so the value
    // is tested and not just its storage kind.
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
    return value->get<std::uint64_t>();
  }

 private:
  TypeVerdicts own_verdicts() const {
    const Json* type = members_[kTypeKey];
    if (type && type->is_string()) {
      const unsigned bit = type_name_bit(type->get_ref<const std::string&>());
      // A single name decides all seven types: "integer" gives yes = 4 and no = 123. An unknown
      // name gives yes = 0 and no = 127.
      return {bit, kAllTypeBits & ~bit};
    }
    if (type && type->is_array()) {
      unsigned yes = 0;
      for (const Json& element : *type) {
        if (element.is_string()) yes |= type_name_bit(element.get_ref<const std::string&>());
      }
      // The listed names are Yes and the others No: ["string", "null"] gives yes = 17 and no =
      // 110.
      return {yes, kAllTypeBits & ~yes};
    }
    // Without a text or array "type" nothing becomes a No. {"items": {}} makes array a Yes and
    // leaves the other six names undecided.
    TypeVerdicts verdicts;
    if (array_keywords_) verdicts.yes |= kArrayBit;
    if (object_keywords_) verdicts.yes |= kObjectBit;
    return verdicts;
  }

  TypeVerdicts combined_verdicts() const {
    const TypeVerdicts own = own_verdicts();
    unsigned yes = own.yes;
    unsigned no = own.no;
    // anyOf and oneOf: Yes when a branch says Yes; No only when every branch says No.
    for (SchemaKey combinator : {kAnyOfKey, kOneOfKey}) {
      const Json* branches = array_at(combinator);
      if (!branches) continue;
      // For a string branch and a null branch, any_yes becomes 16 | 1 = 17 and all_no becomes 111
      // & 126 = 110, so those two types are Yes and the other five No.
      unsigned any_yes = 0;
      unsigned all_no = kAllTypeBits;
      for (const Json& branch : *branches) {
        const TypeVerdicts v = SchemaNode(branch).verdicts();
        any_yes |= v.yes;
        all_no &= v.no;
      }
      yes |= any_yes;
      // With an empty branch list all_no keeps its full start value, which makes all seven types a
      // No.
      no |= all_no & ~any_yes;
    }
    // allOf: No when a branch says No, else Yes when one says Yes.
    if (const Json* branches = array_at(kAllOfKey)) {
      unsigned any_yes = 0;
      unsigned any_no = 0;
      for (const Json& branch : *branches) {
        const TypeVerdicts v = SchemaNode(branch).verdicts();
        any_yes |= v.yes;
        any_no |= v.no;
      }
      // For ["string", "null"] beside "string", any_yes is 17 and any_no is 110 | 111 = 111, so
      // null drops out and just string (16) stays a Yes.
      no |= any_no;
      yes |= any_yes & ~any_no;
    }
    // A No beats a Yes from elsewhere, which also keeps the two masks disjoint. "type": "string"
    // beside an anyOf of string and null leaves string alone as a Yes.
    return {yes & ~no, no};
  }

  // A null pointer marks an absent keyword; for a schema that is not an object they all stay null.
  std::array<const Json*, kReadKeyCount> members_{};
  bool array_keywords_ = false;
  bool object_keywords_ = false;
  TypeVerdicts verdicts_;
};

// ---- Small readers ------------------------------------------------------------------------------

bool is_negative_integer(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

// The kind name of a value in the validator's messages.
std::string_view value_kind_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // Tested before is_number, which is true for integers as well.
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// An optional sign ("+" or "-"), then decimal digits only, within a signed 64-bit integer.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the digits first turns away "+-5", which would otherwise lose its plus sign below and
  // read as -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but no "+".
  const std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // A value beyond 64 bits, such as 9223372036854775808, is reported as out of range and reads as
  // none; it is not clamped.
  if (error != std::errc{} || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

// Whether a decimal text out of the double range is too large (rather than too small): the
// power of ten of its first significant digit, exponent included, is not negative.
bool decimal_text_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  long long order = 0;
  bool seen_digit = false;
  long long integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0' || seen_digit) {
      seen_digit = true;
      ++integer_digits;
    }
  }
  if (seen_digit) {
    // The first significant digit of "1234" stands at ten to the 3, so order is 3. Leading zeros
    // were not counted.
    order = integer_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    long long position = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++position;
      if (text[i] != '0' && !seen_digit) {
        seen_digit = true;
        // Digits after the point count down from -1: "0.0025" gives -3.
        order = -position;
      }
    }
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The cap keeps a long run of exponent digits from overflowing the integer.
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  // This sign tells the two cases apart only for texts already known to be out of range: "1e400"
  // gives 400 and is too large, "1e-400" gives -400 and is too small.
  return order + exponent >= 0;
}

// A decimal floating text (optional sign, fraction, exponent; inf, infinity and nan in any
// case), as a double that may be infinite or not a number. None when it does not read.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view body = text;
  // from_chars accepts no plus sign, so it is dropped here. "+-2" is refused at this point because
  // without the plus it would read as a valid -2.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The end pointer is set past the number even when it is out of range, so trailing text is
  // refused in that case too: "3.5kg" and "1e999x" both give none.
  if (end != body.data() + body.size()) return std::nullopt;
  // The error code does not say in which direction the range was left, hence the separate scan of
  // the text. "-1e400" becomes minus infinity and "-1e-400" becomes -0.0.
  if (error == std::errc::result_out_of_range) {
    const bool negative = body.front() == '-';
    if (decimal_text_overflows(body)) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// Just the two JSON words count, in any ASCII case; "1" and "yes" give none.
std::optional<bool> parse_bool_text(std::string_view text) {
  if (ascii_iequals(text, "true")) return true;
  if (ascii_iequals(text, "false")) return false;
  return std::nullopt;
}

// Drops the parse error, because the coercion and normalisation that call it go on to treat
// unreadable text as plain text.
std::optional<Json> parse_json_text(std::string_view text) {
  auto parsed = parse_json_lenient(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// ---- The validator's rules ----------------------------------------------------------------------

struct IssueSink {
  SchemaPath& path;
  std::vector<SchemaIssue>& issues;
  void at(std::string reason) { push_issue(issues, path, std::move(reason)); }
  // The path is turned into text inside push_issue, so the segment can be popped right away and
  // the caller finds its path as it was.
  void at_child(const std::string& segment, std::string reason) {
    path.push_back(segment);
    push_issue(issues, path, std::move(reason));
    path.pop_back();
  }
};

// Tries a branch with a path and list of its own, so that a failed anyOf or oneOf attempt leaves
// no issues with the caller.
bool walk_records_no_issue(const Json& schema, const Json& value) {
  SchemaPath path;
  std::vector<SchemaIssue> issues;
  validate_tool_schema(schema, value, path, issues);
  return issues.empty();
}

// The trimmed non-blank text elements of a "required" array.
std::unordered_set<std::string> required_names_in(const Json* required) {
  std::unordered_set<std::string> names;
  if (!required || !required->is_array()) return names;
  for (const Json& element : *required) {
    if (!element.is_string()) continue;
    const std::string_view name = trim(element.get_ref<const std::string&>());
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

void validate_object_rule(const SchemaNode& node, const Json& value, IssueSink sink) {
  // A value of the wrong kind gets this one issue; the later checks need an object to look into.
  if (!value.is_object()) return sink.at(concat("expected object, got ", value_kind_name(value)));
  if (auto least = node.count(kMinPropertiesKey); least && value.size() < *least) {
    sink.at(concat("must contain at least ", *least, " field(s)"));
  }
  if (auto most = node.count(kMaxPropertiesKey); most && value.size() > *most) {
    sink.at(concat("must contain at most ", *most, " field(s)"));
  }
  std::vector<std::string> missing;
  for (const std::string& name : required_names_in(node[kRequiredKey])) {
    // Presence is all that is asked here. A member holding null satisfies "required" and is then
    // judged by its own schema.
    if (!value.contains(name)) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());  // any order will do; byte order keeps it stable
  for (const std::string& name : missing) sink.at_child(name, "is required");

  const Json* properties = node.object_at(kPropertiesKey);
  const Json* additional = node[kAdditionalPropertiesKey];
  for (auto member = value.begin(); member != value.end(); ++member) {
    const Json* property = properties ? json_member(*properties, member.key()) : nullptr;
    // A schema under "properties" wins, and an additionalProperties object applies to names not
    // found there. With neither, an extra member passes unless additionalProperties is false.
    const Json* rule = property ? property : (additional && additional->is_object() ? additional : nullptr);
    if (rule) {
      sink.path.push_back(member.key());
      validate_tool_schema(*rule, member.value(), sink.path, sink.issues);
      sink.path.pop_back();
    } else if (additional && additional->is_boolean() && !additional->get<bool>()) {
      sink.at_child(member.key(), "is not allowed by the MCP tool schema");
    }
  }
}

void validate_array_rule(const SchemaNode& node, const Json& value, IssueSink sink) {
  if (!value.is_array()) return sink.at(concat("expected array, got ", value_kind_name(value)));
  if (auto least = node.count(kMinItemsKey); least && value.size() < *least) {
    sink.at(concat("must contain at least ", *least, " item(s)"));
  }
  if (auto most = node.count(kMaxItemsKey); most && value.size() > *most) {
    sink.at(concat("must contain at most ", *most, " item(s)"));
  }
  const Json* items = node[kItemsKey];
  if (!items) return;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The zero-based index serves as the path segment, so an issue with the third tag is reported
    // at "/tags/2".
    sink.path.push_back(std::to_string(i));
    validate_tool_schema(*items, value[i], sink.path, sink.issues);
    sink.path.pop_back();
  }
}

void validate_string_rule(const SchemaNode& node, const Json& value, IssueSink sink) {
  if (!value.is_string()) return sink.at(concat("expected string, got ", value_kind_name(value)));
  const std::size_t length = scalar_count(value.get_ref<const std::string&>());
  if (auto least = node.count(kMinLengthKey); least && length < *least) {
    sink.at(concat("must be at least ", *least, " characters"));
  }
  if (auto most = node.count(kMaxLengthKey); most && length > *most) {
    sink.at(concat("must be at most ", *most, " characters"));
  }
}

void check_node_bounds(const SchemaNode& node, double x, IssueSink sink) {
  struct Bound {
    SchemaKey keyword;
    // Returns true when the bound is broken. Comparisons with NaN are false, so a NaN breaks none
    // of them.
    bool (*fails)(double x, double c);
    std::string_view message;
  };
  static constexpr Bound kBounds[] = {
      {kMinimumKey, [](double x, double c) { return x < c; }, "must be >= "},
      {kMaximumKey, [](double x, double c) { return x > c; }, "must be <= "},
      {kExclusiveMinimumKey, [](double x, double c) { return x <= c; }, "must be > "},
      {kExclusiveMaximumKey, [](double x, double c) { return x >= c; }, "must be < "},
  };
  // The loop does not stop at the first broken bound: 0 under a minimum of 1 and an
  // exclusiveMinimum of 0 records both "must be >= 1" and "must be > 0".
  for (const Bound& bound : kBounds) {
    const Json* value = node[bound.keyword];
    // A bound that is not a number is skipped, such as the true or false that older schema drafts
    // allow for exclusiveMinimum.
    if (!value || !value->is_number()) continue;
    const double c = value->get<double>();
    if (bound.fails(x, c)) sink.at(concat(bound.message, format_schema_bound(c)));
  }
}

bool null_accepted(const SchemaNode& node) {
  const bool typed = node[kTypeKey] || node[kEnumKey] || node[kConstKey];
  // A schema that names no type, enum or const and has no array or object traits does not rule
  // null out.
  if (!typed && !node.object_like() && !node.array_like()) return true;
  if (node.allows(kNullBit)) return true;
  if (const Json* choices = node.array_at(kEnumKey)) {
    // An enum that lists null admits it even beside "type": "string".
    if (std::any_of(choices->begin(), choices->end(), [](const Json& c) { return c.is_null(); })) return true;
  }
  const Json* constant = node[kConstKey];
  return constant && constant->is_null();
}

// ---- Coercion -----------------------------------------------------------------------------------

std::string field_message(std::string_view field, std::string_view rest) {
  return concat("Field '", field, "' ", rest);
}

Result<Json> coerce_scalar(std::string_view field, const Json& value, const TypeVerdicts& verdicts) {
  // The first allowed type in the order boolean, integer, number settles the outcome alone, so the
  // order of these blocks is part of the behaviour.
  if (verdicts.allows(kBooleanBit)) {
    if (value.is_boolean()) return value;
    return fail(field_message(field, "expects boolean"));
  }
  if (verdicts.allows(kIntegerBit)) {
    // What passes fits a signed 64-bit integer: 9223372036854775808 is refused, and so is 5.0,
    // which is stored as a float.
    if (value.is_number_integer() &&
        (!value.is_number_unsigned() ||
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return value;
    }
    return fail(field_message(field, "expects integer"));
  }
  if (!verdicts.allows(kNumberBit)) {
    if (verdicts.allows(kStringBit)) return fail(field_message(field, "expects string"));
    // With none of the four scalar types allowed, the value passes through unchanged.
    return value;
  }
  if (value.is_number()) return value;
  return fail(field_message(field, "expects number"));
}

Result<Json> coerce_text(std::string_view field, const Json& value, const Json& schema, const TypeVerdicts& verdicts) {
  const std::string_view text = trim(value.get_ref<const std::string&>());
  // Blank text is an error for the scalar types, string included; where none of them is allowed
  // the original value is returned.
  if (text.empty()) {
    if (verdicts.allows(kBooleanBit)) return fail(field_message(field, "expects boolean"));
    if (verdicts.allows(kIntegerBit)) return fail(field_message(field, "expects integer"));
    if (verdicts.allows(kNumberBit)) return fail(field_message(field, "expects number"));
    if (verdicts.allows(kStringBit)) return fail(field_message(field, "expects string"));
    return value;
  }
  // JSON is tried first so that objects, arrays and quoted strings inside the text can be taken
  // out. A number or boolean found this way is not used; the readers further down take the text
  // again.
  if (std::optional<Json> parsed = parse_json_text(text)) {
    if (parsed->is_string()) {
      const std::string_view inner = trim(parsed->get_ref<const std::string&>());
      // A quoted string is unwrapped when the schema wants no string, or when its inner text opens
      // like an allowed object or array. The text "\"5\"" under an integer schema is coerced again
      // as "5" and gives 5.
      if (!verdicts.allows(kStringBit) || (inner.starts_with('{') && verdicts.allows(kObjectBit)) ||
          (inner.starts_with('[') && verdicts.allows(kArrayBit))) {
        return coerce_value_to_schema(field, *parsed, schema);
      }
    } else if (parsed->is_array()) {
      // For these two fields a one-element array text yields its element, so ["search"] becomes
      // search, and other lengths fail. Elsewhere such text stays a plain string if the schema
      // allows strings but no arrays.
      if ((field == "tool_name" || field == "tool_names") && verdicts.allows(kStringBit)) {
        if (parsed->size() == 1) return coerce_to_string_value(field, (*parsed)[0]);
        return fail(
            field_message(field, concat("expects a single string value, but received ", parsed->size(), " items")));
      }
      // The elements are handed on as parsed, because coercion settles the outer kind and does not
      // descend into arrays or objects.
      if (verdicts.allows(kArrayBit)) return std::move(*parsed);
    } else if (parsed->is_object()) {
      if (verdicts.allows(kObjectBit)) return std::move(*parsed);
    }
  }
  // Narrower types come before plain string, so "42" under ["integer", "string"] becomes the
  // number 42.
  if (verdicts.allows(kBooleanBit)) {
    if (auto flag = parse_bool_text(text)) return Json(*flag);
  }
  if (verdicts.allows(kIntegerBit)) {
    if (auto number = parse_decimal_i64(text)) return Json(*number);
  }
  if (verdicts.allows(kNumberBit)) {
    if (auto number = parse_float_text(text)) {
      // "inf" and "nan" do read as doubles but JSON has no form for them, so they fail here even
      // when strings are allowed too.
      if (!std::isfinite(*number)) return fail(field_message(field, "expects number"));
      return Json(*number);
    }
  }
  // The trimmed text is returned, so surrounding blanks are lost; normalisation, by contrast,
  // keeps a string as it came.
  if (verdicts.allows(kStringBit)) return Json(std::string(text));
  if (verdicts.allows(kObjectBit)) {
    return fail(field_message(field, concat("expects ", describe_schema_types(schema),
                                            " and could not parse JSON object from string input")));
  }
  if (verdicts.allows(kArrayBit)) {
    return fail(field_message(field, concat("expects ", describe_schema_types(schema),
                                            " and could not parse JSON array from string input")));
  }
  // Text that no reader accepted gets its type error here: "abc" under an integer schema ends as
  // "expects integer". A schema that allows none of the types gets the untrimmed value back.
  return coerce_scalar(field, value, verdicts);
}

// ---- Normalisation ------------------------------------------------------------------------------

Json normalize_text_for_schema(const Json& value, const Json& schema, const SchemaNode& node) {
  const std::string_view text = trim(value.get_ref<const std::string&>());
  // An allowed string is left alone, so "42" under ["integer", "string"] stays text here, the
  // opposite of what coerce_text does.
  if (text.empty() || node.allows(kStringBit)) return value;
  const bool objects = node.object_like();
  const bool arrays = node.array_like();
  if ((objects && text.starts_with('{')) || (arrays && text.starts_with('['))) {
    if (std::optional<Json> parsed = parse_json_text(text)) {
      if ((parsed->is_array() && arrays) || (parsed->is_object() && objects)) {
        // The parsed value is normalised in turn, so texts inside it are converted too: "{\"n\":
        // \"5\"}" with an integer property n gives {"n": 5}.
        return normalize_arguments_for_schema(*parsed, schema);
      }
    }
  }
  if (node.allows(kBooleanBit)) {
    if (auto flag = parse_bool_text(text)) return Json(*flag);
  }
  if (node.allows(kIntegerBit)) {
    if (auto number = parse_decimal_i64(text)) return Json(*number);
  }
  if (node.allows(kNumberBit)) {
    // Infinite and NaN readings are ignored and the text stays as it was, whereas coerce_text
    // makes them an error.
    if (auto number = parse_float_text(text); number && std::isfinite(*number)) return Json(*number);
  }
  // Nothing is reported here; a text that did not convert goes on unchanged, and judging it is the
  // validator's work.
  return value;
}

// Follows allOf, whose branches all apply at once, but not anyOf or oneOf, where the right schema
// depends on which branch matches. The branch nodes are temporary, yet the collected pointers lead
// into the schema's JSON and stay valid after them.
void collect_property_schemas(const SchemaNode& node, std::string_view key, std::vector<const Json*>& out) {
  if (const Json* properties = node.object_at(kPropertiesKey)) {
    if (const Json* property = json_member(*properties, key)) out.push_back(property);
  }
  if (const Json* all = node.array_at(kAllOfKey)) {
    for (const Json& branch : *all) collect_property_schemas(SchemaNode(branch), key, out);
  }
}

void collect_additional_schemas(const SchemaNode& node, std::vector<const Json*>& out) {
  // The true and false forms of additionalProperties are passed over, as they hold no schema to
  // normalise by.
  if (const Json* additional = node.object_at(kAdditionalPropertiesKey)) out.push_back(additional);
  if (const Json* all = node.array_at(kAllOfKey)) {
    for (const Json& branch : *all) collect_additional_schemas(SchemaNode(branch), out);
  }
}

// ---- The argument check's error -----------------------------------------------------------------

Json schema_summary_of(const Json& schema) {
  Json summary = Json::object();
  const Json* type = json_member(schema, "type");
  summary["type"] = type ? *type : Json();
  const Json* required = json_member(schema, "required");
  summary["required"] = required ? *required : Json::array();
  Json names = Json::array();
  if (const Json* properties = json_member(schema, "properties"); properties && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) names.push_back(it.key());
  }
  summary["property_names"] = std::move(names);
  const Json* additional = json_member(schema, "additionalProperties");
  summary["additional_properties"] = additional ? *additional : Json();
  return summary;
}

// `issues` must not be empty: the headline quotes the first one, while the details list them all.
std::string validation_error(const McpTurnTool& tool, std::string_view called_name, const std::string& fingerprint,
                             const std::vector<SchemaIssue>& issues, const Json& arguments, const Json& prepared) {
  const Json& schema = *tool.input_schema;
  Json listed = Json::array();
  for (const SchemaIssue& issue : issues) listed.push_back(Json{{"path", issue.path}, {"reason", issue.reason}});
  Json details = {{"server_name", tool.server_name},
                  {"tool_name", std::string(called_name)},
                  {"mcp_original_name", tool.original_name},
                  {"schema_fingerprint", fingerprint},
                  {"issues", std::move(listed)},
                  {"raw_input", arguments},
                  {"schema_summary", schema_summary_of(schema)}};
  // Added just when normalisation or the strategy repair changed something, so its absence means
  // that the raw input is what was checked.
  if (!json_values_equal(prepared, arguments)) details["prepared_input"] = prepared;
  return tool_error_json(kMcpInputSchemaValidationCode,
                         concat("Input for '", called_name, "' does not match the raw MCP tool schema at ",
                                issues.front().path, ": ", issues.front().reason),
                         "Retry with arguments that exactly match the MCP server's exposed tool schema.",
                         std::move(details));
}

// The member of a key that find_schema_property finds, when it is meaningful.
bool has_meaningful_member_for(const Json& schema, const Json& object, std::string_view wanted) {
  const auto property = find_schema_property(schema, wanted);
  if (!property) return false;
  const Json* member = json_member(object, property->key);
  return member && is_meaningful_value(*member);
}

// Adds a missing search strategy for a search tool that receives filters.
void repair_search_strategy(const Json& schema, Json& prepared) {
  const auto filters = find_schema_property(schema, "filters");
  if (!filters) return;
  const Json* filter_value = json_member(prepared, filters->key);
  if (!filter_value || !is_meaningful_value(*filter_value)) return;
  const auto strategy = find_schema_property(schema, "search strategy");
  if (!strategy) return;
  const Json& property = *strategy->schema;
  // Tested up front because the push of "filter" below has no check of its own. A property without
  // an enum passes this test.
  if (!enum_allows_text(property, "filter")) return;
  std::vector<std::string> names = collect_strategy_names(json_member(prepared, strategy->key));
  bool appended = false;
  // Strategies are inferred from the query and keywords only when the call named none; names it
  // did give are kept and "filter" joins them. Filters plus a query give ["semantic", "filter"]
  // when the enum allows both.
  if (names.empty()) {
    if ((has_meaningful_member_for(schema, prepared, "query") ||
         has_meaningful_member_for(schema, prepared, "semantic query")) &&
        enum_allows_text(property, "semantic")) {
      appended |= push_unique_lowercase(names, "semantic");
    }
    if (has_meaningful_member_for(schema, prepared, "keywords") && enum_allows_text(property, "keyword")) {
      appended |= push_unique_lowercase(names, "keyword");
    }
  }
  appended |= push_unique_lowercase(names, "filter");
  // When "filter" was listed already, the arguments keep the call's own value, with its casing and
  // order.
  if (!appended) return;
  if (is_array_schema(property)) {
    prepared[strategy->key] = json_text_array(names);
  } else {
    // A property that is not an array takes the first name, so a strategy the call gave comes
    // before the added "filter".
    prepared[strategy->key] = names.front();
  }
}

}  // namespace

// ---- Schema inspection --------------------------------------------------------------------------

bool json_values_equal(const Json& a, const Json& b) {
  // Integers and floats are kept apart, so 1 and 1.0 differ and a const of 1 refuses 1.0. How an
  // integer is stored, signed or unsigned, makes no difference.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // The signs have to agree before the unsigned comparison, where -1 would look like
    // 18446744073709551615.
    if (is_negative_integer(a) != is_negative_integer(b)) return false;
    if (is_negative_integer(a)) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), json_values_equal);
  }
  if (a.is_object()) {
    // Equal sizes plus a lookup of each key of `a` are enough, since keys within an object are
    // unique; the order of members plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Json* other = json_member(b, it.key());
      if (!other || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

TypeVerdict schema_allows_type(const Json& schema, std::string_view type) {
  // The name has to match exactly and in lower case, unlike names inside a schema, which are
  // matched in any ASCII case.
  const auto* name = std::find(std::begin(kSchemaTypeNames), std::end(kSchemaTypeNames), type);
  if (name == std::end(kSchemaTypeNames)) return TypeVerdict::Undecided;
  const unsigned bit = 1u << (name - std::begin(kSchemaTypeNames));
  const TypeVerdicts verdicts = SchemaNode(schema).verdicts();
  if (verdicts.no & bit) return TypeVerdict::No;
  if (verdicts.yes & bit) return TypeVerdict::Yes;
  return TypeVerdict::Undecided;
}

// This and the next three build a whole node per call, so code with several questions about one
// schema does better to keep a SchemaNode.
bool has_array_keywords(const Json& schema) { return SchemaNode(schema).has_array_keywords(); }
bool has_object_keywords(const Json& schema) { return SchemaNode(schema).has_object_keywords(); }
bool is_array_schema(const Json& schema) { return SchemaNode(schema).array_like(); }
bool is_object_schema(const Json& schema) { return SchemaNode(schema).object_like(); }
std::unordered_set<std::string> required_names(const Json& schema) {
  return required_names_in(json_member(schema, "required"));
}

// ---- The validator ------------------------------------------------------------------------------

std::string format_issue_path(const SchemaPath& path) {
  if (path.empty()) return "/";
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

void push_issue(std::vector<SchemaIssue>& issues, const SchemaPath& path, std::string reason) {
  // Once the list is full, later issues are dropped silently while the walk itself goes on.
  if (issues.size() >= kMaxSchemaIssues) return;
  issues.push_back(SchemaIssue{format_issue_path(path), std::move(reason)});
}

std::string format_schema_bound(double bound) {
  // The shortest fixed form that reads back: up to 309 integer digits or 324 fraction digits.
  char buffer[400];
  // Whole bounds print without a fraction, so 10.0 reads "10" in a message, and 0.5 reads "0.5".
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, bound, std::chars_format::fixed);
  if (error != std::errc{}) return std::to_string(bound);
  return std::string(buffer, end);
}

void check_numeric_bounds(const Json& schema, double x, const SchemaPath& path, std::vector<SchemaIssue>& issues) {
  // The sink needs a path it can change while the caller's is const, hence the copy; the bounds
  // check adds no segments to it.
  SchemaPath at = path;
  check_node_bounds(SchemaNode(schema), x, IssueSink{at, issues});
}

void validate_tool_schema(const Json& schema, const Json& value, SchemaPath& path, std::vector<SchemaIssue>& issues) {
  if (!schema.is_object()) return;  // no keywords: every value conforms
  const SchemaNode node(schema);
  IssueSink sink{path, issues};
  if (const Json* all = node.array_at(kAllOfKey)) {
    // All of these branches have to hold, so their issues go straight into the caller's list with
    // their exact paths, and the walk continues afterwards.
    for (const Json& branch : *all) validate_tool_schema(branch, value, path, issues);
  }
  if (const Json* any = node.array_at(kAnyOfKey)) {
    auto satisfied = [&](const Json& branch) { return walk_records_no_issue(branch, value); };
    // Trial walks hide why a branch failed, so one summary issue is recorded and the walk of this
    // node ends. An empty anyOf matches nothing and refuses the value.
    if (std::none_of(any->begin(), any->end(), satisfied)) {
      return sink.at("does not match any allowed schema branch");
    }
  }
  if (const Json* one = node.array_at(kOneOfKey)) {
    auto satisfied = [&](const Json& branch) { return walk_records_no_issue(branch, value); };
    // The branches are counted to the end because two matches fail as well: 5 against an integer
    // branch and a number branch matches both and is refused.
    const auto matched = std::count_if(one->begin(), one->end(), satisfied);
    if (matched != 1) return sink.at(concat("must match exactly one schema branch, matched ", matched));
  }
  if (const Json* constant = node[kConstKey]; constant && !json_values_equal(*constant, value)) {
    return sink.at("must equal " + to_json_text(*constant));
  }
  if (const Json* choices = node.array_at(kEnumKey)) {
    if (std::none_of(choices->begin(), choices->end(), [&](const Json& c) { return json_values_equal(c, value); })) {
      return sink.at("must be one of the allowed enum values");
    }
  }
  // Null is settled at this point, after const and enum, so the type rules below do not meet one.
  if (value.is_null()) {
    if (!null_accepted(node)) sink.at("null is not allowed");
    return;
  }
  // From here the first kind that applies, in this order, supplies the one rule used; containers
  // come before scalars.
  if (node.object_like()) return validate_object_rule(node, value, sink);
  if (node.array_like()) return validate_array_rule(node, value, sink);
  if (node.allows(kBooleanBit)) {
    if (!value.is_boolean()) sink.at(concat("expected boolean, got ", value_kind_name(value)));
    return;
  }
  if (node.allows(kIntegerBit)) {
    if (!value.is_number()) return sink.at(concat("expected integer, got ", value_kind_name(value)));
    const double x = value.get<double>();
    // Whole floats pass, so 3.0 is accepted and 3.5 is not. Infinity is refused too: infinity
    // minus itself is NaN, and NaN compares unequal to 0.
    if (std::isnan(x) || x - std::trunc(x) != 0) return sink.at("must be an integer");
    return check_node_bounds(node, x, sink);
  }
  if (node.allows(kNumberBit)) {
    if (!value.is_number()) return sink.at(concat("expected number, got ", value_kind_name(value)));
    return check_node_bounds(node, value.get<double>(), sink);
  }
  // A schema that decides no type, such as one with just a description, matches none of these
  // tests and adds no issue.
  if (node.allows(kStringBit)) return validate_string_rule(node, value, sink);
}

// ---- Coercion -----------------------------------------------------------------------------------

Result<Json> coerce_value_to_schema(std::string_view field, const Json& value, const Json& schema) {
  const TypeVerdicts verdicts = SchemaNode(schema).verdicts();
  const Json* current = &value;
  // Peels single-element arrays until something else appears or the schema allows an array:
  // [["5"]] under an integer schema becomes "5" and then 5. An empty or longer array fails.
  while (current->is_array()) {
    if (verdicts.allows(kArrayBit)) return *current;
    if (current->size() != 1) {
      return fail(field_message(field, concat("expects a single ", describe_schema_types(schema),
                                              " value, but received ", current->size(), " items")));
    }
    // Moves the pointer to the inner element without copying; it stays inside `value` throughout.
    current = &(*current)[0];
  }
  if (current->is_object()) {
    if (verdicts.allows(kObjectBit)) return *current;
    return fail(field_message(field, concat("expects ", describe_schema_types(schema))));
  }
  // Null goes through whatever the schema says; coercion does not judge whether it is allowed.
  if (current->is_null()) return Json();
  if (current->is_string()) return coerce_text(field, *current, schema, verdicts);
  return coerce_scalar(field, *current, verdicts);
}

Result<Json> coerce_to_string_value(std::string_view field, const Json& value) {
  // Other scalars are refused and not rendered as text: the number 5 fails with "expects string".
  static const Json kStringSchema = {{"type", "string"}};
  return coerce_value_to_schema(field, value, kStringSchema);
}

void collect_schema_type_names(const Json& schema, std::vector<std::string>& names) {
  auto add = [&names](const Json& name) {
    if (!name.is_string()) return;
    const std::string_view trimmed = trim(name.get_ref<const std::string&>());
    // A name is kept once, in the order first met: "type": "string" with an anyOf of null and
    // string is described as "string|null".
    if (trimmed.empty() || std::find(names.begin(), names.end(), trimmed) != names.end()) return;
    names.emplace_back(trimmed);
  };
  if (const Json* type = json_member(schema, "type")) {
    if (type->is_array()) {
      for (const Json& element : *type) add(element);
    } else {
      add(*type);
    }
  }
  for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
    const Json* branches = json_member(schema, combinator);
    if (!branches || !branches->is_array()) continue;
    for (const Json& branch : *branches) collect_schema_type_names(branch, names);
  }
}

std::string describe_schema_types(const Json& schema) {
  std::vector<std::string> names;
  collect_schema_type_names(schema, names);
  return names.empty() ? std::string("schema-compatible value") : join_texts(names, "|");
}

// ---- Normalisation ------------------------------------------------------------------------------

Json normalize_arguments_for_schema(const Json& value, const Json& schema) {
  // Numbers, booleans and null are already typed and go back as they are, which saves building a
  // node for them.
  if (!value.is_string() && !value.is_array() && !value.is_object()) return value;
  const SchemaNode node(schema);
  if (value.is_string()) return normalize_text_for_schema(value, schema, node);
  if (value.is_array()) {
    const Json* items = node[kItemsKey];
    if (!items || !node.array_like()) return value;
    Json out = Json::array();
    for (const Json& element : value) out.push_back(normalize_arguments_for_schema(element, *items));
    return out;
  }
  if (!node.object_like()) return value;
  Json out = Json::object();
  std::vector<const Json*> candidates;
  for (auto member = value.begin(); member != value.end(); ++member) {
    candidates.clear();
    collect_property_schemas(node, member.key(), candidates);
    // The additionalProperties schemas are a fallback for keys that no "properties" entry
    // describes, the same precedence the validator uses.
    if (candidates.empty()) collect_additional_schemas(node, candidates);
    Json normalized = member.value();
    // Several allOf branches may describe one key, and each works on the output of the one before.
    // Once "5" has become the number 5, later candidates leave it alone.
    for (const Json* candidate : candidates) normalized = normalize_arguments_for_schema(normalized, *candidate);
    out[member.key()] = std::move(normalized);
  }
  return out;
}

// Appends to `out` without clearing it, and the pointers lead into `schema`, so they are good for
// as long as the schema is.
void property_schemas_for_key(const Json& schema, std::string_view key, std::vector<const Json*>& out) {
  collect_property_schemas(SchemaNode(schema), key, out);
}

void additional_property_schemas(const Json& schema, std::vector<const Json*>& out) {
  collect_additional_schemas(SchemaNode(schema), out);
}

// ---- The argument check -------------------------------------------------------------------------

std::string mcp_schema_fingerprint(const Json& schema) { return sha256_hex(canonical_json_text(schema)).substr(0, 16); }

std::optional<SchemaProperty> find_schema_property(const Json& schema, std::string_view wanted) {
  if (const Json* properties = json_member(schema, "properties"); properties && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      // Just the schema's key is normalised, so `wanted` has to come in normalised form already,
      // as "semantic query" does.
      if (normalize_capability_text(it.key()) == wanted) return SchemaProperty{it.key(), &it.value()};
    }
  }
  for (const char* combinator : {"allOf", "anyOf", "oneOf"}) {
    const Json* branches = json_member(schema, combinator);
    if (!branches || !branches->is_array()) continue;
    // A node's own properties are searched before its branches, and the first hit wins, depth
    // first. The returned pointer leads into `schema`.
    for (const Json& branch : *branches) {
      if (auto found = find_schema_property(branch, wanted)) return found;
    }
  }
  return std::nullopt;
}

bool is_meaningful_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !trim(value.get_ref<const std::string&>()).empty();
  // Containers count by their contents, so [] and {"year": null, "tags": [" "]} are not
  // meaningful, whereas 0 and false are.
  if (value.is_array()) return std::any_of(value.begin(), value.end(), is_meaningful_value);
  if (value.is_object()) return std::any_of(value.begin(), value.end(), is_meaningful_value);
  return true;  // booleans, numbers
}

std::vector<std::string> collect_strategy_names(const Json* value) {
  std::vector<std::string> names;
  if (!value) return names;
  // A lone text and an array are read alike: "Semantic" and ["semantic", " SEMANTIC "] both give
  // one name, "semantic".
  auto take = [&names](const Json& element) {
    if (!element.is_string()) return;
    const std::string_view trimmed = trim(element.get_ref<const std::string&>());
    if (trimmed.empty()) return;
    std::string lowered = ascii_lower(trimmed);
    if (std::find(names.begin(), names.end(), lowered) == names.end()) names.push_back(std::move(lowered));
  };
  if (value->is_array()) {
    for (const Json& element : *value) take(element);
  } else {
    take(*value);
  }
  return names;
}

bool push_unique_lowercase(std::vector<std::string>& list, std::string_view text) {
  std::string lowered = ascii_lower(trim(text));
  // List entries are compared as they stand, so the list has to hold lower-case names, as
  // collect_strategy_names supplies them. False means that nothing was added.
  if (lowered.empty() || std::find(list.begin(), list.end(), lowered) != list.end()) return false;
  list.push_back(std::move(lowered));
  return true;
}

bool enum_allows_text(const Json& schema, std::string_view text) {
  const Json* node = &schema;
  if (is_array_schema(schema)) {
    // For an array property the allowed values are looked up in the enum of its items, not in one
    // beside the array itself.
    if (const Json* items = json_member(schema, "items")) node = items;
  }
  const Json* choices = json_member(*node, "enum");
  // Without an enum there is no restriction, so any text is allowed.
  if (!choices || !choices->is_array()) return true;
  return std::any_of(choices->begin(), choices->end(), [text](const Json& choice) {
    return choice.is_string() && ascii_iequals(trim(choice.get_ref<const std::string&>()), text);
  });
}

Result<McpPreparedArguments> validate_mcp_arguments(const McpTurnTool& tool, std::string_view called_name,
                                                    const Json& arguments) {
  const Json& schema = *tool.input_schema;
  std::string fingerprint = mcp_schema_fingerprint(schema);
  // Broker-like tools get their arguments back unchanged and unchecked, with the fingerprint alone
  // added.
  if (tool.role_groups->broker_like) return McpPreparedArguments{arguments, std::move(fingerprint)};

  // Changes are made to this copy; `arguments` stays as the call gave it, since the error text
  // quotes both forms.
  Json prepared = normalize_arguments_for_schema(arguments, schema);
  const ToolCapability capability = build_tool_capability(called_name, "", tool.input_schema, tool.server_name,
                                                          tool.original_name, tool.role);
  // The repair writes a member, so the arguments have to be an object, and tools of other kinds
  // get no strategy.
  if (prepared.is_object() && classify_search_fetch_tool(capability) == SearchFetchToolKind::Search) {
    repair_search_strategy(schema, prepared);
  }
  SchemaPath path;
  std::vector<SchemaIssue> issues;
  // Validation runs on the finished copy, after conversion and repair, so what is checked is
  // exactly what is returned.
  validate_tool_schema(schema, prepared, path, issues);
  if (!issues.empty()) return fail(validation_error(tool, called_name, fingerprint, issues, arguments, prepared));
  return McpPreparedArguments{std::move(prepared), std::move(fingerprint)};
}

}  // namespace halvet
