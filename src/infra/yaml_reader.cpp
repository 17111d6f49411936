/*
 * Turns YAML text into a checked node tree, and that tree into JSON values. Scalars are typed on
 * demand: the node's tag picks a kind, the text is tried against the matching rules, and it stays
 * a string when they refuse it. Parsing accepts one document at most, then walks the tree to bound
 * its depth and size and to find repeated keys. Conversion recurses with no such limits of its
 * own, so it relies on nodes that came through parse_yaml_document. The front matter splitter only
 * cuts raw text and parses nothing.
 */
#include "infra/yaml_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/depthguard.h>

#include "infra/text.h"

namespace halvet {
namespace {

// Deeper nesting, which is also what an alias to its own ancestor amounts to, is refused.
constexpr int kMaxYamlDepth = 128;
// Values visited with every alias expanded: bounds a document that multiplies a few
// anchors into an enormous tree.
constexpr std::size_t kMaxYamlValues = 1'000'000;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// ---- Scalars (YAML 1.2 core schema) -------------------------------------------------------

enum class ScalarKind { plain, string, null, boolean, integer, floating };

// A filled optional holding JSON null means the text is null; an empty optional means it is
// something else. The other scalar rules signal a refusal the same way.
std::optional<Json> null_of(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Json(nullptr);
  return std::nullopt;
}

std::optional<Json> boolean_of(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return Json(true);
  if (t == "false" || t == "False" || t == "FALSE") return Json(false);
  return std::nullopt;
}

// For base 8 the bound is '0' + 8, so '7' passes and '8' does not. Empty text is refused, which
// keeps a lone sign from counting as a number.
bool all_digits(std::string_view t, int base) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> unsigned_of(std::string_view digits, int base) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. A decimal beyond 64 bits is left to the float
// rule; a hexadecimal or octal one stays text.
std::optional<Json> integer_of(std::string_view t) {
  // 0o17 reads as 15 and 0x1F as 31. The prefix must open the text, so -0x1F goes on to the
  // decimal rule, fails there and ends as a string.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    const int base = t[1] == 'o' ? 8 : 16;
    if (!all_digits(t.substr(2), base)) return std::nullopt;
    if (auto value = unsigned_of(t.substr(2), base)) return Json(*value);
    return std::nullopt;
  }
  const bool negative = !t.empty() && t[0] == '-';
  std::string_view digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (!all_digits(digits, 10)) return std::nullopt;
  const auto magnitude = unsigned_of(digits, 10);
  if (!magnitude) return std::nullopt;
  if (!negative) return Json(*magnitude);
  // Casting and then negating works only up to 2^63 - 1, so a magnitude of 2^63 returns the
  // minimum directly. One further, -9223372036854775809, is refused and, when untagged, becomes a
  // float.
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (*magnitude > kMostNegative) return std::nullopt;
  if (*magnitude == kMostNegative) return Json(std::numeric_limits<std::int64_t>::min());
  return Json(-static_cast<std::int64_t>(*magnitude));
}

// Whether a decimal that a double cannot hold is too large rather than too small: its
// first significant digit stands at or above the units place once the exponent is applied.
bool beyond_largest_double(std::string_view mantissa, std::string_view exponent) {
  // The caller asks only after the conversion went out of range, so the sign of the decimal place
  // is enough to decide. The first digit of 123.4 has place 2, that of 0.05 has -2; 0.001e400
  // gives -3 + 400 = 397, which is too large.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Power of ten of the first significant digit without the exponent.
  long long place = first < point ? static_cast<long long>(point - first - 1) : -static_cast<long long>(first - point);
  if (!exponent.empty()) {
    const bool minus = exponent.front() == '-';
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    long long shift = 0;
    // An overflow leaves shift at 0, so the error code has to be looked at too. The cutoff also
    // keeps the addition below from overflowing.
    const auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), shift);
    // Beyond any place a digit of the text could take.
    if (ec == std::errc::result_out_of_range || shift > 1'000'000'000) return !minus;
    place += minus ? -shift : shift;
  }
  return place >= 0;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf and .nan in their three
// spellings.
std::optional<Json> floating_of(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  // The sign is cut off because from_chars refuses a plus, and is applied again at the end. The
  // NaN test uses the whole text, so -.nan stays a string.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());

  // The grammar is checked by hand because from_chars also takes words such as inf and nan, which
  // are ordinary text here. One side of the point needs a digit: "1." and ".5" pass, a lone point
  // and "1e" do not.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::string_view exponent;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    const std::size_t from = ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
    exponent = body.substr(from);
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  // The error leaves value untouched and does not say which end was passed: 1e400 must become
  // infinity and 1e-400 zero.
  if (ec == std::errc::result_out_of_range) {
    value = beyond_largest_double(body.substr(0, mantissa_end), exponent) ? std::numeric_limits<double>::infinity()
                                                                          : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return Json(negative ? -value : value);
}

// A tagged kind is tried alone, so !!int on 1.5 yields the string "1.5". For plain text the
// integer rule must precede the float rule, which would accept 12 as well; a decimal integer too
// large for 64 bits falls through to a float.
Json scalar_value(const std::string& text, ScalarKind kind) {
  std::optional<Json> value;
  switch (kind) {
    case ScalarKind::string: break;
    case ScalarKind::null: value = null_of(text); break;
    case ScalarKind::boolean: value = boolean_of(text); break;
    case ScalarKind::integer: value = integer_of(text); break;
    case ScalarKind::floating: value = floating_of(text); break;
    case ScalarKind::plain:
      value = null_of(text);
      if (!value) value = boolean_of(text);
      if (!value) value = integer_of(text);
      if (!value) value = floating_of(text);
      break;
  }
  return value ? std::move(*value) : Json(text);
}

// ---- Tags -------------------------------------------------------------------------------

// What a node's tag means: a kind for its scalar, or a local tag that wraps the value.
struct TagMeaning {
  ScalarKind kind = ScalarKind::plain;
  std::optional<std::string> wrapper;  // the one key of the wrapping object
};

// A core tag not listed here, such as !!map, has no effect, and a foreign tag is wrapped as
// !<tag>. The bare "!" must be matched before the general test for a leading "!", or quoted
// strings would be wrapped.
TagMeaning tag_meaning(const std::string& tag) {
  if (tag.empty() || tag == "?") return {};
  if (tag == "!") return {ScalarKind::string, std::nullopt};  // quoted or block scalar
  if (starts_with(tag, kCoreTagPrefix)) {
    const std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "str") return {ScalarKind::string, std::nullopt};
    if (name == "null") return {ScalarKind::null, std::nullopt};
    if (name == "bool") return {ScalarKind::boolean, std::nullopt};
    if (name == "int") return {ScalarKind::integer, std::nullopt};
    if (name == "float") return {ScalarKind::floating, std::nullopt};
    return {};
  }
  if (starts_with(tag, "!")) return {ScalarKind::plain, tag};
  return {ScalarKind::plain, "!<" + tag + ">"};
}

// The value of a scalar or null node with its tag read, the wrapper left out.
Json untagged_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return Json(nullptr);
  return scalar_value(node.Scalar(), tag_meaning(node.Tag()).kind);
}

// ---- The document -----------------------------------------------------------------------

// A mapping key as a repeated key is recognised: its value and its local tag.
std::string key_identity(const YAML::Node& key) {
  // Identity follows the value, not the spelling: 1 and 0x1 collide, while 1 and a quoted 1 differ
  // because a string's JSON text carries quotes.
  const TagMeaning tag = tag_meaning(key.Tag());
  std::string out = tag.wrapper ? *tag.wrapper + " " : std::string();
  return out + to_json_text(untagged_scalar(key));
}

// The checks of a whole document that come with reading it: depth, size after aliases,
// and keys given twice in one mapping.
Status check_document(const YAML::Node& node, int depth, std::size_t& values) {
  // The counter is shared by the whole recursion, and an aliased node counts again at each use.
  // Keys count too: a mapping of three scalar pairs costs 1 + 6 = 7 values.
  if (depth > kMaxYamlDepth) return fail("recursion limit exceeded");
  if (++values > kMaxYamlValues) return fail("repetition limit exceeded");
  if (node.IsSequence()) {
    for (const YAML::Node& element : node) {
      if (auto ok = check_document(element, depth + 1, values); !ok) return ok;
    }
  } else if (node.IsMap()) {
    // One set per mapping, so a nested mapping may reuse an outer key. Sequence and mapping keys
    // are not compared; key_text refuses them on conversion.
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (auto ok = check_document(entry.first, depth + 1, values); !ok) return ok;
      if (auto ok = check_document(entry.second, depth + 1, values); !ok) return ok;
      if (entry.first.IsScalar() || entry.first.IsNull()) {
        std::string identity = key_identity(entry.first);
        if (!seen.insert(identity).second) return fail("duplicate entry with key " + identity);
      }
    }
  }
  return {};
}

std::string yaml_error_text(const YAML::Exception& e) {
  // yaml-cpp counts lines and columns from 0, hence the + 1 on each.
  if (e.mark.is_null()) return e.msg;
  return concat(e.msg, " at line ", e.mark.line + 1, " column ", e.mark.column + 1);
}

bool is_fence_line(std::string_view line) { return starts_with(line, "---"); }

}  // namespace

std::optional<FrontMatterBlock> front_matter_block(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  if (lines.empty() || !is_fence_line(lines.front())) return std::nullopt;
  FrontMatterBlock block;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      block.closed = true;
      break;
    }
    // The line feed goes before each line but the first, so the block has none after its last
    // line. Two fences in a row give an empty, closed block.
    if (i > 1) block.yaml.push_back('\n');
    block.yaml.append(lines[i]);
  }
  return block;
}

Result<YAML::Node> parse_yaml_document(const std::string& yaml) {
  std::vector<YAML::Node> documents;
  try {
    // LoadAll is needed to notice further documents, since Load returns just the first.
    // DeepRecursion derives from Exception, so its handler must come first.
    documents = YAML::LoadAll(yaml);
  } catch (const YAML::DeepRecursion&) {
    return fail("recursion limit exceeded");
  } catch (const YAML::Exception& e) {
    return fail(yaml_error_text(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (documents.size() > 1) return fail("deserializing from YAML containing more than one document is not supported");
  if (documents.empty()) return YAML::Node();  // nothing but comments or white space: null
  std::size_t values = 0;
  if (auto ok = check_document(documents.front(), 1, values); !ok) return fail(ok.error());
  return documents.front();
}

std::optional<YAML::Node> yaml_member(const YAML::Node& document, std::string_view key) {
  // A mapping with a local tag converts to a one-key wrapper object, so its members do not count
  // as top-level ones.
  if (!document.IsMap() || tag_meaning(document.Tag()).wrapper) return std::nullopt;
  for (const auto& entry : document) {
    if (tag_meaning(entry.first.Tag()).wrapper) continue;
    // Keys are compared by value: an unquoted true is a boolean and does not match "true", while a
    // quoted one does.
    const Json name = untagged_scalar(entry.first);
    if (name.is_string() && name.get_ref<const std::string&>() == key) return entry.second;
  }
  return std::nullopt;
}

std::optional<std::string> yaml_text_member(const YAML::Node& document, std::string_view key) {
  const auto value = yaml_member(document, key);
  if (!value || !value->IsScalar()) return std::nullopt;
  // An unquoted 1.0 reads as a float and yields none; it must be quoted to come back as text.
  Json text = untagged_scalar(*value);
  if (!text.is_string()) return std::nullopt;
  return text.get<std::string>();
}

// ---- YAML to JSON -----------------------------------------------------------------------

namespace {

Result<std::string> key_text(const YAML::Node& key) {
  if (!key.IsScalar() || tag_meaning(key.Tag()).wrapper) return fail("key must be a string");
  Json value = untagged_scalar(key);
  if (value.is_string()) return value.get<std::string>();
  // The key is the value's text, not its source spelling: 0x10 becomes "16" and True becomes
  // "true".
  if (value.is_boolean() || value.is_number_integer()) return to_json_text(value);
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return fail("float key must be finite (got NaN or +/-inf)");
    return to_json_text(value);
  }
  return fail("key must be a string");
}

}  // namespace

Result<Json> yaml_to_json(const YAML::Node& node) {
  const TagMeaning tag = tag_meaning(node.Tag());
  Json value;
  if (node.IsScalar()) {
    value = scalar_value(node.Scalar(), tag.wrapper ? ScalarKind::plain : tag.kind);
    // JSON has no infinity or NaN. A number too large for a double, such as 1e400, was read as
    // infinity and so ends as null too.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) value = nullptr;
  } else if (node.IsSequence()) {
    value = Json::array();
    for (const YAML::Node& element : node) {
      auto converted = yaml_to_json(element);
      if (!converted) return converted;
      value.push_back(std::move(*converted));
    }
  } else if (node.IsMap()) {
    value = Json::object();
    for (const auto& entry : node) {
      auto key = key_text(entry.first);
      if (!key) return fail(key.error());
      auto converted = yaml_to_json(entry.second);
      if (!converted) return converted;
      value[*key] = std::move(*converted);
    }
  }
  // A scalar written as !env HOME becomes {"!env": "HOME"}. Children already carry their own
  // wrappers from the recursion.
  if (!tag.wrapper) return value;
  Json wrapped = Json::object();
  wrapped[*tag.wrapper] = std::move(value);
  return wrapped;
}

Json yaml_scalar_json(const YAML::Node& node) { return untagged_scalar(node); }

// True for !env HOME, false for !!int 3 and for a quoted scalar, whose tag is a bare "!".
bool yaml_has_local_tag(const YAML::Node& node) { return tag_meaning(node.Tag()).wrapper.has_value(); }

}  // namespace halvet
