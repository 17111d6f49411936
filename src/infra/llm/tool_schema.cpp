/*
 * Rewrites the JSON schemas that tools declare into the shapes two provider formats take.
 * normalize_tool_parameters folds oneOf, anyOf and allOf at the root into one object schema,
 * gathering the branches in a FlattenState; the OpenAI entry uses its result directly. For Gemini,
 * references at the root are resolved first, then the root is flattened, and GeminiSchemaConverter
 * walks the result node by node, inlining references and keeping the keys it knows. One converter
 * serves one schema, because its path and expansion count belong to that walk. A SchemaReduced
 * thrown during it ends as a plain object schema.
 */
#include "infra/llm/tool_schema.h"

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

using NameSet = std::set<std::string>;  // byte order, each name once

Json empty_object_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
}

// Deep equality where numbers match only within their kind: integer with integer (signed or
// unsigned, same value), floating point with floating point. nlohmann's == would treat 1 and
// 1.0 as equal, and a schema declaring `minimum: 1` differs from one declaring `minimum: 1.0`.
bool same_integer(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // Mixed kinds: the sign is tested before the cast because -1 cast to unsigned would equal the
  // largest 64-bit value. Such pairs arise when one number was parsed and the other built from an
  // int.
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool deep_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // true for signed and unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) return a_int && b_int && same_integer(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!deep_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {  // both iterate in key order
      if (ia.key() != ib.key() || !deep_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// String entries of the node's `required` list; other entries and other kinds are ignored.
NameSet required_names(const Json& node) {
  NameSet names;
  const auto it = node.find("required");
  if (it == node.end() || !it->is_array()) return names;
  for (const Json& entry : *it) {
    if (entry.is_string()) names.insert(entry.get<std::string>());
  }
  return names;
}

// Keeps the order of first appearance, and because deep_equal separates 1 from 1.0, both can stand
// in one list.
void append_unique(Json& list, const Json& value) {
  for (const Json& present : list) {
    if (deep_equal(present, value)) return;
  }
  list.push_back(value);
}

// Two declarations of one property: the same one stays; different ones become a flat anyOf
// (alternatives already held under anyOf are spliced in, their sibling keys dropped).
Json merge_property_alternatives(const Json& existing, const Json& incoming) {
  // For example {"type":"string"} and {"type":"integer"} become an anyOf of the two. When a third
  // declaration arrives, the existing side already has an anyOf, so its members are spliced in and
  // the result stays one level deep.
  if (deep_equal(existing, incoming)) return existing;
  Json alternatives = Json::array();
  for (const Json* value : {&existing, &incoming}) {
    const auto any = value->is_object() ? value->find("anyOf") : value->end();
    if (value->is_object() && any != value->end() && any->is_array()) {
      for (const Json& element : *any) append_unique(alternatives, element);
    } else {
      append_unique(alternatives, *value);
    }
  }
  return Json{{"anyOf", std::move(alternatives)}};
}

// Gathered over the root and its combinator members by successive calls of merge_object_branch.
struct FlattenState {
  Json merged_properties = Json::object();
  // Names required by the root and, when there are no alternatives, by each merged allOf member.
  NameSet required_union;
  // Empty until the first branch is merged, which tells "no branch yet" from "no name in common".
  std::optional<NameSet> required_intersection;
  bool has_alternatives = false;
  // Drops to false at the first merged branch that does not set additionalProperties to false, and
  // stays there.
  bool all_closed = true;
  bool merged_any = false;
};

// A branch that only has "required" counts too, so it can take part in the required names without
// declaring a type.
bool is_object_like(const Json& node) {
  const auto type = node.find("type");
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "object") {
    return true;
  }
  return node.contains("properties") || node.contains("required") ||
         node.contains("additionalProperties");
}

// A member that does not describe an object, such as {"type":"null"}, is skipped before it touches
// the state; otherwise it would empty the required intersection and clear all_closed.
void merge_object_branch(FlattenState& state, const Json& node) {
  if (!node.is_object() || !is_object_like(node)) return;
  state.merged_any = true;

  const auto properties = node.find("properties");
  if (properties != node.end() && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      auto present = state.merged_properties.find(it.key());
      if (present == state.merged_properties.end()) {
        state.merged_properties[it.key()] = it.value();
      } else {
        *present = merge_property_alternatives(*present, it.value());
      }
    }
  }

  NameSet names = required_names(node);
  // With oneOf or anyOf a call may match just one branch, so a name stays in the intersection only
  // if each merged branch requires it: {a, b} and {a, c} leave {a}.
  if (state.has_alternatives) {
    if (!state.required_intersection) {
      state.required_intersection = std::move(names);
    } else {
      NameSet kept;
      for (const std::string& name : *state.required_intersection) {
        if (names.contains(name)) kept.insert(name);
      }
      state.required_intersection = std::move(kept);
    }
  } else {
    state.required_union.merge(names);
  }

  const auto closed = node.find("additionalProperties");
  // An absent key or a schema as the value leaves the branch open; only the literal false closes
  // it.
  if (closed == node.end() || !(closed->is_boolean() && !closed->get<bool>())) {
    state.all_closed = false;
  }
}

constexpr const char* kCombinators[] = {"oneOf", "anyOf", "allOf"};

}  // namespace

// Only combinators at the root are flattened; those inside properties stay as they are. A schema
// without any at the root is returned unchanged, {} included, and a value that is not an object
// becomes a schema without arguments.
Json normalize_tool_parameters(const Json& schema) {
  if (!schema.is_object()) return empty_object_schema();
  if (schema.empty()) return Json::object();
  const bool has_combinator = schema.contains("oneOf") || schema.contains("anyOf") ||
                              schema.contains("allOf");
  if (!has_combinator) return schema;

  FlattenState state;
  // Set here because merge_object_branch puts names only into the intersection when there are
  // alternatives; this way the root's own names stay required even if a member does not repeat
  // them.
  state.required_union = required_names(schema);
  state.has_alternatives = schema.contains("oneOf") || schema.contains("anyOf");

  merge_object_branch(state, schema);
  for (const char* keyword : kCombinators) {
    const auto list = schema.find(keyword);
    if (list == schema.end() || !list->is_array()) continue;
    for (const Json& member : *list) merge_object_branch(state, member);
  }

  if (!state.merged_any) return empty_object_schema();

  if (state.required_intersection) state.required_union.merge(*state.required_intersection);
  Json result = schema;
  result["type"] = "object";
  result["properties"] = std::move(state.merged_properties);
  Json required = Json::array();
  for (const std::string& name : state.required_union) required.push_back(name);
  result["required"] = std::move(required);
  for (const char* keyword : kCombinators) result.erase(keyword);
  // An object-like root without this key has already cleared all_closed, so the result is closed
  // here only when the merged branches are all members and each one is closed.
  if (!schema.contains("additionalProperties") && state.all_closed) {
    result["additionalProperties"] = false;
  }
  return result;
}

Json openai_tool_entry(const ToolDefinition& definition, bool strict) {
  Json function = {{"name", definition.name},
                   {"description", definition.description},
                   {"parameters", normalize_tool_parameters(*definition.input_schema)}};
  // The flag is passed on as it is and left out when false; the schema itself is not adapted to
  // it.
  if (strict) function["strict"] = true;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

namespace {

// ---- Gemini's schema subset ----

// Keys copied as they are when their value has the kind Gemini reads.
constexpr const char* kGeminiTextKeys[] = {"format", "title", "description", "pattern"};
constexpr const char* kGeminiCountKeys[] = {"minLength", "maxLength", "minItems", "maxItems", "minProperties",
                                            "maxProperties"};
constexpr const char* kGeminiValueKeys[] = {"default", "example"};
constexpr const char* kGeminiTypes[] = {"string", "number", "integer", "boolean", "array", "object", "null"};

// Thrown when a schema cannot be converted; the message is the reason logged.
struct SchemaReduced {
  std::string reason;
};

void describe(Json& node, std::string_view note) {
  const auto present = node.find("description");
  std::string text = present != node.end() && present->is_string() ? present->get<std::string>() : std::string();
  node["description"] = text.empty() ? std::string(note) : concat(text, " ", note);
}

bool is_gemini_type(const Json& value) {
  if (!value.is_string()) return false;
  for (const char* type : kGeminiTypes)
    if (value.get_ref<const std::string&>() == type) return true;
  return false;
}

// Converts schema nodes, inlining local references as it meets them.
class GeminiSchemaConverter {
 public:
  // Keeps a reference, so the document must outlive the converter. Pointers are looked up in this
  // original document rather than in the flattened copy, where a path such as #/anyOf/0 no longer
  // exists.
  explicit GeminiSchemaConverter(const Json& document) : document_(document) {}

  // The node with a `$ref` replaced by its target, the node's other keys kept over the
  // target's. Throws SchemaReduced for references it cannot follow.
  Json dereferenced(const Json& node) {
    Json current = node;
    for (;;) {
      const auto ref = current.is_object() ? current.find("$ref") : current.end();
      if (ref == current.end() || !ref->is_string()) return current;
      const std::string name = ref->get<std::string>();
      // Counts each step of a chain, which ends references that lead back to themselves, such as a
      // root of {"$ref":"#"}.
      spend();
      Json merged = target(name);
      if (!merged.is_object()) merged = Json::object();
      for (auto it = current.begin(); it != current.end(); ++it)
        if (it.key() != "$ref") merged[it.key()] = it.value();
      current = std::move(merged);
    }
  }

  // Builds the output from nothing and copies only what it recognises, so keys such as
  // additionalProperties or $defs disappear. The helpers read the source node from work and write
  // to out, and some of them read what earlier steps put there.
  Json convert(const Json& node) {
    if (!node.is_object()) return Json::object();  // `true` and other values: any value
    const auto ref = node.find("$ref");
    if (ref != node.end() && ref->is_string()) return convert_reference(node, ref->get<std::string>());
    Json work = node.contains("allOf") ? merged_all_of(node) : node;

    Json out = Json::object();
    for (const char* key : kGeminiTextKeys)
      if (const auto v = work.find(key); v != work.end() && v->is_string()) out[key] = *v;
    for (const char* key : kGeminiCountKeys)
      if (const auto v = work.find(key); v != work.end() && v->is_number_integer()) out[key] = *v;
    for (const char* key : kGeminiValueKeys)
      if (const auto v = work.find(key); v != work.end()) out[key] = *v;
    for (const char* key : {"minimum", "maximum"})
      if (const auto v = work.find(key); v != work.end() && v->is_number()) out[key] = *v;
    if (const auto v = work.find("nullable"); v != work.end() && v->is_boolean()) out["nullable"] = *v;
    if (const auto v = work.find("propertyOrdering"); v != work.end() && v->is_array()) {
      bool names = true;
      for (const Json& entry : *v) names = names && entry.is_string();
      if (names) out["propertyOrdering"] = *v;
    }

    // Has to come before the alternatives and the allowed values: for a list of types it may write
    // an anyOf that the former must not replace, and the latter look at out["type"].
    convert_type(work, out);
    if (const auto properties = work.find("properties"); properties != work.end() && properties->is_object()) {
      Json converted = Json::object();
      for (auto it = properties->begin(); it != properties->end(); ++it) converted[it.key()] = convert(it.value());
      if (!converted.empty()) out["properties"] = std::move(converted);
    }
    if (const auto items = work.find("items"); items != work.end()) {
      if (items->is_array()) {  // a tuple: any of its member schemas
        Json members = Json::array();
        for (const Json& member : *items) members.push_back(convert(member));
        // One member becomes the item schema itself, several become an anyOf, and an empty tuple
        // writes no items.
        if (members.size() == 1) out["items"] = std::move(members[0]);
        if (members.size() > 1) out["items"] = Json{{"anyOf", std::move(members)}};
      } else {
        out["items"] = convert(*items);
      }
    }
    // oneOf states "exactly one"; as a declaration to the model "any of" says the same,
    // unless the node has an anyOf of its own.
    const auto any = work.find("anyOf");
    const auto one = work.find("oneOf");
    const Json* alternatives = any != work.end() && any->is_array()   ? &*any
                               : one != work.end() && one->is_array() ? &*one
                                                                      : nullptr;
    if (alternatives && !out.contains("anyOf")) {
      Json converted = Json::array();
      for (const Json& member : *alternatives) converted.push_back(convert(member));
      if (!converted.empty()) out["anyOf"] = std::move(converted);
    }
    convert_allowed_values(work, out);
    convert_required(work, out);

    // Fills in the type from the structure when the source left it out; a node with an anyOf
    // leaves the types to its alternatives.
    if (!out.contains("type") && !out.contains("anyOf")) {
      if (out.contains("properties")) out["type"] = "object";
      else if (out.contains("items")) out["type"] = "array";
    }
    return out;
  }

 private:
  static constexpr std::size_t kRecursionLimit = 2;      // expansions of one reference on one path
  static constexpr std::size_t kExpansionBudget = 2000;  // references followed in one schema

  // The limit per path bounds depth only. Nodes that each refer to several recursive ones can
  // still multiply, and this total, shared with the top-level pass, stops that on the 2001st
  // reference.
  void spend() {
    if (++expansions_ > kExpansionBudget) throw SchemaReduced{"too many references to inline"};
  }

  // The value a local reference ("#" or "#/json/pointer") points at.
  Json target(const std::string& ref) {
    if (!ref.starts_with('#')) throw SchemaReduced{concat("reference outside the schema: ", ref)};
    std::string_view pointer = std::string_view(ref).substr(1);
    const Json* at = &document_;
    while (!pointer.empty()) {
      if (pointer.front() != '/') throw SchemaReduced{concat("unresolved reference: ", ref)};
      pointer.remove_prefix(1);
      // Splitting comes before decoding, so a "~1" or "%2F" inside a key yields a slash in the
      // name and not a further step.
      const std::size_t end = pointer.find('/');
      const std::string token = pointer_token(pointer.substr(0, end));
      pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
      // Objects are stepped into by key, arrays by index. An index must be all digits and fewer
      // than ten of them, which keeps std::stoul from throwing and lets the bound test decide.
      if (at->is_object() && at->contains(token)) {
        at = &(*at)[token];
      } else if (at->is_array() && !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                 token.size() < 10 && std::stoul(token) < at->size()) {
        at = &(*at)[std::stoul(token)];
      } else {
        throw SchemaReduced{concat("unresolved reference: ", ref)};
      }
    }
    return *at;
  }

  // One reference token: percent escapes decoded, then "~1" -> "/" and "~0" -> "~".
  static std::string pointer_token(std::string_view raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    std::string out;
    // One pass from left to right, so "~01" becomes "~1" and is not decoded again into a slash.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (decoded[i] == '~' && i + 1 < decoded.size() && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
        out += decoded[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        out += decoded[i];
      }
    }
    return out;
  }

  Json convert_reference(const Json& node, const std::string& ref) {
    std::size_t open = 0;
    // path_ lists the references being expanded around this node. For a Node whose child refers to
    // Node, the first two are expanded and the third is cut.
    for (const std::string& expanding : path_) open += expanding == ref ? 1 : 0;
    if (open >= kRecursionLimit) {
      // A recursive structure: cut here, saying what would have followed.
      const Json resolved = dereferenced(node);
      Json cut = Json::object();
      const auto type = resolved.find("type");
      // A list of types is not a single name, so it falls back to "object".
      cut["type"] = type != resolved.end() && is_gemini_type(*type) ? *type : Json("object");
      if (const auto d = resolved.find("description"); d != resolved.end() && d->is_string()) cut["description"] = *d;
      const std::size_t slash = ref.rfind('/');
      describe(cut, concat("(nested ", slash == std::string::npos ? ref : ref.substr(slash + 1),
                           " again; its structure is not repeated at this depth)"));
      return cut;
    }
    // Popped after the conversion, so siblings may each expand the same reference. If convert
    // throws, the entry stays, which does not matter because the converter is given up with the
    // schema.
    path_.push_back(ref);
    Json converted = convert(dereferenced(node));
    path_.pop_back();
    return converted;
  }

  // allOf members folded into the node: properties joined, required names united, any
  // other key taken from the first that has it (the node's own keys first).
  Json merged_all_of(const Json& node) {
    Json work = node;
    work.erase("allOf");
    const auto members = node.find("allOf");
    if (!members->is_array()) return work;
    for (const Json& raw : *members) {
      // References followed here count towards the budget but do not enter path_, so a recursion
      // that runs through allOf ends by exhausting the budget.
      const Json member = dereferenced(raw);
      if (!member.is_object()) continue;
      for (auto it = member.begin(); it != member.end(); ++it) {
        if (it.key() == "properties" && it->is_object()) {
          Json& properties = work["properties"];
          if (!properties.is_object()) properties = Json::object();
          for (auto p = it->begin(); p != it->end(); ++p) {
            auto present = properties.find(p.key());
            properties[p.key()] = present == properties.end() ? p.value() : merge_property_alternatives(*present, p.value());
          }
        } else if (it.key() == "required" && it->is_array()) {
          Json& required = work["required"];
          if (!required.is_array()) required = Json::array();
          for (const Json& name : *it) append_unique(required, name);
        } else if (!work.contains(it.key())) {
          // Reached only for keys not yet present, so with minimum 1 on the node and 5 in a
          // member, 1 stays.
          work[it.key()] = it.value();
        }
      }
    }
    return work;
  }

  // A type name stays; a list of names says "nullable" for "null" and offers the rest.
  static void convert_type(const Json& work, Json& out) {
    const auto type = work.find("type");
    if (type == work.end()) return;
    if (is_gemini_type(*type)) {
      out["type"] = *type;
      return;
    }
    if (!type->is_array()) return;
    std::vector<Json> types;
    for (const Json& entry : *type) {
      // ["string","null"] gives type string with nullable, while ["string","integer"] gives an
      // anyOf of two; names outside kGeminiTypes are passed over.
      if (entry == "null") {
        out["nullable"] = true;
      } else if (is_gemini_type(entry)) {
        types.push_back(entry);
      }
    }
    if (types.size() == 1) {
      out["type"] = types[0];
    } else if (types.size() > 1) {
      Json alternatives = Json::array();
      for (const Json& entry : types) alternatives.push_back(Json{{"type", entry}});
      out["anyOf"] = std::move(alternatives);
    }
  }

  // Gemini takes `enum` only as strings on a string schema; `const` is a one-value enum.
  // Values it cannot take are written into the description instead.
  static void convert_allowed_values(const Json& work, Json& out) {
    Json values = Json::array();
    const auto listed = work.find("enum");
    const auto constant = work.find("const");
    // const wins when both are present.
    if (constant != work.end()) {
      values.push_back(*constant);
    } else if (listed != work.end() && listed->is_array()) {
      values = *listed;
    } else {
      return;
    }
    Json strings = Json::array();
    bool all_strings = true;
    for (const Json& value : values) {
      // A null is not listed among the strings; it turns into nullable.
      if (value.is_null()) {
        out["nullable"] = true;
      } else if (value.is_string()) {
        strings.push_back(value);
      } else {
        all_strings = false;
      }
    }
    const auto type = out.find("type");
    const bool string_schema = type == out.end() || *type == "string";
    // ["a","b",null] becomes a string enum of a and b, even on a node without a type. [1,2] fails
    // the test and adds "One of: 1, 2." to the description.
    if (all_strings && string_schema && !strings.empty()) {
      out["type"] = "string";
      out["enum"] = std::move(strings);
      return;
    }
    std::string listed_text;
    for (const Json& value : values) listed_text += concat(listed_text.empty() ? "" : ", ", to_json_text(value));
    describe(out, concat(constant != work.end() ? "Must be " : "One of: ", listed_text, "."));
  }

  // The string names of `required` that name a declared property, each once.
  static void convert_required(const Json& work, Json& out) {
    const auto required = work.find("required");
    if (required == work.end() || !required->is_array()) return;
    // Looks at the converted properties, so this has to run after they are written; with only a
    // declared, [a, b, a] becomes [a].
    const auto properties = out.find("properties");
    Json names = Json::array();
    for (const Json& name : *required) {
      if (!name.is_string() || properties == out.end() || !properties->contains(name.get<std::string>())) continue;
      append_unique(names, name);
    }
    if (!names.empty()) out["required"] = std::move(names);
  }

  const Json& document_;
  std::vector<std::string> path_;
  std::size_t expansions_ = 0;
};

// Resolves references at the root and in its combinator members, so that the top-level
// flattening sees the objects they name.
Json dereferenced_top_level(GeminiSchemaConverter& converter, const Json& schema) {
  Json root = converter.dereferenced(schema);
  if (!root.is_object()) return root;
  for (const char* keyword : kCombinators) {
    const auto members = root.find(keyword);
    if (members == root.end() || !members->is_array()) continue;
    // Without this, a member that is only a $ref would not look object-like to merge_object_branch
    // and its properties would be lost.
    for (Json& member : *members) member = converter.dereferenced(member);
  }
  return root;
}

}  // namespace

// reduced may be null and is written only on failure, so the caller passes an empty string and
// tests it afterwards.
Json gemini_parameters_schema(const Json& schema, std::string* reduced) {
  GeminiSchemaConverter converter(schema);
  Json out;
  try {
    out = converter.convert(normalize_tool_parameters(dereferenced_top_level(converter, schema)));
  } catch (const SchemaReduced& failure) {
    if (reduced) *reduced = failure.reason;
    // Partial output is dropped; only the root's own description survives into the plain object.
    out = Json::object();
    const auto description = schema.is_object() ? schema.find("description") : schema.end();
    if (schema.is_object() && description != schema.end() && description->is_string())
      out["description"] = *description;
  }
  // Function parameters are always an object schema.
  out["type"] = "object";
  // These could remain from a root declared as an array or with a list of types, and would
  // contradict the type forced above.
  out.erase("anyOf");
  out.erase("items");
  return out;
}

Json gemini_function_declarations(std::span<const ToolDefinition> definitions) {
  Json declarations = Json::array();
  for (const ToolDefinition& definition : definitions) {
    // Fresh for each tool, so a reason is not logged again for the next one. A reduced tool is
    // still declared.
    std::string reduced;
    Json parameters = gemini_parameters_schema(*definition.input_schema, &reduced);
    if (!reduced.empty()) {
      write_log_line(kLogWarn, concat("[llm] Gemini parameters of tool ", definition.name,
                                      " reduced to a plain object: ", reduced));
    }
    declarations.push_back(
        {{"name", definition.name}, {"description", definition.description}, {"parameters", std::move(parameters)}});
  }
  return declarations;
}

}  // namespace halvet
