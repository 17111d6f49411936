#pragma once
// YAML documents (front matter of TOOL.md and SKILL.md files) read with the YAML 1.2 core
// schema and converted to JSON.
//
// Scalars: plain ~, null and the empty value are null; true/false in three spellings are
// booleans; decimal, 0o and 0x integers; decimals, exponents, .inf and .nan are floats;
// anything else, and every quoted or block scalar, is a string. A core tag (!!str, !!int,
// !!float, !!bool, !!null) reads the scalar as that kind when it can. A value with a local
// tag reads its scalar by the plain rules even when quoted: the reader does not tell the
// two apart.
//
// Conversion to JSON: null, boolean, integer, string as themselves; a float as a number,
// null when not finite; a sequence as an array; a mapping as an object whose keys are
// strings, or the text of a boolean or number key (a float key as the JSON writer writes
// the number), any other key failing; a value with a local tag as an object with one key,
// the tag written with its "!", holding the untagged value.
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The front matter of a markdown text, cut into lines by `text_lines`: the text's first
// line begins with "---" and the block runs to the next line that begins with "---"
// (`closed`), or to the end of the text. Its lines are joined with line feeds. None when
// the first line is no fence (or the text is empty).
struct FrontMatterBlock {
  std::string yaml;
  bool closed = false;
};
std::optional<FrontMatterBlock> front_matter_block(std::string_view text);

// One YAML document; nothing but comments or white space is null. Fails with the reader's
// message (with line and column), also for more than one document, a key given twice in
// one mapping, nesting deeper than 128 levels and aliases that expand past a million values.
Result<YAML::Node> parse_yaml_document(const std::string& yaml);

// The value of `key` in the top-level mapping; none when the document is no mapping (a
// tagged mapping included) or lacks the key.
std::optional<YAML::Node> yaml_member(const YAML::Node& document, std::string_view key);

// A text field: a scalar that reads as a string, any tag on it set aside.
std::optional<std::string> yaml_text_member(const YAML::Node& document, std::string_view key);

// Fails with "key must be a string" or "float key must be finite (got NaN or +/-inf)".
Result<Json> yaml_to_json(const YAML::Node& node);

// The value of one scalar node read by the rules above with its tag applied (a local tag
// set aside, a non-finite float kept); null for a null, sequence or mapping node.
Json yaml_scalar_json(const YAML::Node& node);
// Whether the node carries a tag other than the core ones (a local or foreign tag).
bool yaml_has_local_tag(const YAML::Node& node);

}  // namespace halvet
