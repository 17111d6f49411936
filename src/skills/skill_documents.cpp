/*
 * Reads, checks and edits the markdown text of a skill. Front matter work starts with
 * match_skill_front_matter, whose result holds the block and the offset where the body begins;
 * readers parse the block as YAML, while editors change its lines as text and put it back with
 * rebuild, so the body is copied byte for byte. The section editor works on the lines of the whole
 * text instead. Except for the header reader and the folder helper, the functions work only on the
 * text they are given, and saving an edited text is left to the caller.
 */
#include "skills/skill_documents.h"

#include <system_error>
#include <vector>

#include "infra/files.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/yaml_reader.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFrontMatter = "SKILL_VALIDATION_ERROR: SKILL.md must contain YAML frontmatter";

// Walks the mapping and returns the first entry whose key reads as a string equal to `key`; keys
// that are lists, mappings or non-string scalars are passed over. A key that is present with a
// null value still gives a node, so callers can tell it from a missing key.
std::optional<YAML::Node> member(const YAML::Node& mapping, std::string_view key) {
  if (!mapping.IsMap()) return std::nullopt;
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar()) continue;
    const Json name = yaml_scalar_json(entry.first);
    if (name.is_string() && name.get_ref<const std::string&>() == key) return entry.second;
  }
  return std::nullopt;
}

// Every line gets an LF, the last one too, because rebuild puts the closing fence directly after
// the block.
std::string join_lf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// `block` must end with a line break, or the closing fence would join its last line. `text` must
// be the one `m` was matched on, since m.end is an offset into it. Both fences are written with
// LF, even where the old ones had CRLF.
std::string rebuild(const FrontMatterMatch& m, std::string_view block, std::string_view text) {
  return concat("---\n", block, "---", m.ends_with_line_break ? "\n" : "", text.substr(m.end));
}

bool starts_indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Lines split at LF with any CR kept, so copied lines keep their own line ends.
std::vector<std::string_view> lines_keeping_cr(std::string_view text) {
  // The views point into `text`, which must outlive them. A final LF adds no empty line:
  // "a\r\nb\n" gives "a\r" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

// Splits at LF and drops the CR of a CRLF. A CR at the very end with no LF after it stays:
// "a\r\n\nb\r" gives "a", "" and "b\r". A final line break leaves no trace in the result, so a
// caller that joins the lines must restore it. The views point into `text`.
std::vector<std::string_view> skill_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, stop - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<FrontMatterMatch> match_skill_front_matter(std::string_view full_text) {
  // The lazy group stops at the first closing fence, and dotall lets it run over line breaks. For
  // "---\nname: a\n---\nBody" the block is "name: a", without its line break, and the end offset
  // is 16, where "Body" starts. The block needs a line break on both sides, so "---\n---\n" alone
  // does not match.
  static const LazyRegex kPattern{R"(^---\r?\n(.*?)\r?\n---(?:\r?\n|\z))", RegexFlags::dotall};
  // The closing fence must come within the budget: a huge header is no front matter, and
  // it is never searched to its end.
  const bool cut = full_text.size() > kFrontMatterMaxBytes;
  const std::string_view text = full_text.substr(0, kFrontMatterMaxBytes);
  Result<std::optional<Match>> found = kPattern->find(text);
  if (!found || !*found || (*found)->start() != 0) return std::nullopt;
  const Match& m = **found;
  // In a shortened text \z matches at the cut, which is not the real end. A fence that stops there
  // without a line break may go on in the full text, for example as "----", so it is not accepted.
  if (cut && m.end() == text.size() && text.back() != '\n') return std::nullopt;
  FrontMatterMatch out;
  out.block = std::string(m.group(1).value_or(""));
  out.end = m.end();
  out.ends_with_line_break = out.end > 0 && full_text[out.end - 1] == '\n';
  return out;
}

// Missing front matter, invalid YAML and a block that is no mapping all give the same empty
// result. parse_skill_frontmatter goes through these steps itself because it reports each with its
// own message.
std::optional<YAML::Node> parse_frontmatter_mapping(std::string_view text) {
  std::optional<FrontMatterMatch> m = match_skill_front_matter(text);
  if (!m) return std::nullopt;
  Result<YAML::Node> doc = parse_yaml_document(m->block);
  if (!doc || !doc->IsMap()) return std::nullopt;
  return *doc;
}

// A missing key, a list or mapping, a scalar that does not read as a string and a blank string all
// count as absent. The value returned is trimmed and never empty.
std::optional<std::string> frontmatter_string(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> value = member(mapping, key);
  if (!value || !value->IsScalar()) return std::nullopt;
  const Json scalar = yaml_scalar_json(*value);
  if (!scalar.is_string()) return std::nullopt;
  const std::string_view t = trim(scalar.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> require_frontmatter_string(const YAML::Node& mapping, std::string_view key) {
  if (std::optional<std::string> v = frontmatter_string(mapping, key)) return std::move(*v);
  return fail(concat(kSkillValidationError, "frontmatter.", key, " is required"));
}

SkillMdHeader read_skill_md_header(const fs::path& skill_dir, std::string_view fallback_name,
                                   const SkillManifestDocument* manifest) {
  // The four slots of `fm`, `kKeys` and `mf` share one order: name, author, description, version.
  // The calls to pick rely on it, so a new field must be added at the same place in each.
  std::optional<std::string> fm[4];
  static constexpr std::string_view kKeys[4] = {"name", "author", "description", "version"};
  // A file that cannot be read, is not UTF-8 or has no usable front matter leaves the slots empty,
  // and the manifest and the fallback fill in.
  if (Result<std::string> bytes = read_file_bytes(skill_dir / kSkillMdFileName); bytes && is_valid_utf8(*bytes)) {
    if (std::optional<YAML::Node> mapping = parse_frontmatter_mapping(*bytes))
      for (int i = 0; i < 4; ++i) fm[i] = frontmatter_string(*mapping, kKeys[i]);
  }
  std::optional<std::string> mf[4];
  if (manifest != nullptr) {
    mf[0] = trim_optional_string(manifest->name);
    mf[1] = trim_optional_string(manifest->author);
    mf[2] = trim_optional_string(manifest->description);
    mf[3] = trim_optional_string(manifest->version);
  }
  // Each field is chosen on its own: front matter first, then manifest, then fallback. A name from
  // the front matter can therefore stand beside a version from the manifest.
  auto pick = [&](int i, std::string_view fallback) {
    if (fm[i]) return *fm[i];
    if (mf[i]) return *mf[i];
    return std::string(fallback);
  };
  return SkillMdHeader{pick(0, fallback_name), pick(1, ""), pick(2, ""), pick(3, "")};
}

Result<SkillNameAndDescription> read_frontmatter_name_and_description(std::string_view text) {
  std::optional<YAML::Node> mapping = parse_frontmatter_mapping(text);
  if (!mapping) return fail(std::string(kNoFrontMatter));
  // The name is checked first, so a text lacking both fields reports the name.
  Result<std::string> name = require_frontmatter_string(*mapping, "name");
  if (!name) return fail(std::move(name.error()));
  Result<std::string> description = require_frontmatter_string(*mapping, "description");
  if (!description) return fail(std::move(description.error()));
  return SkillNameAndDescription{std::move(*name), std::move(*description)};
}

Result<SkillFrontmatterCheck> parse_skill_frontmatter(std::string_view expected_name, std::string_view text) {
  std::optional<FrontMatterMatch> m = match_skill_front_matter(text);
  if (!m) return fail(std::string(kNoFrontMatter));
  Result<YAML::Node> doc = parse_yaml_document(m->block);
  if (!doc) return fail(concat(kSkillValidationError, "invalid YAML frontmatter in SKILL.md: ", doc.error()));
  if (!doc->IsMap()) return fail(concat(kSkillValidationError, "frontmatter must be a YAML object"));
  Result<std::string> name = require_frontmatter_string(*doc, "name");
  if (!name) return fail(std::move(name.error()));
  // The comparison uses the trimmed front matter value and is exact, so a difference in case is a
  // mismatch.
  if (*name != expected_name)
    return fail(concat(kSkillValidationError, "frontmatter.name '", *name, "' must match skill name '", expected_name,
                       "'"));
  Result<std::string> description = require_frontmatter_string(*doc, "description");
  if (!description) return fail(std::move(description.error()));
  // The length is counted in Unicode scalars, not bytes: a description of "é" has length 1.
  return SkillFrontmatterCheck{
      concat("SKILL.md validated (name='", *name, "', description length=", scalar_count(*description), ")"), true};
}

Result<std::string> set_frontmatter_name(std::string_view text, std::string_view name) {
  std::optional<FrontMatterMatch> m = match_skill_front_matter(text);
  if (!m) return fail(std::string(kNoFrontMatter));
  const std::string replacement = concat("name: ", name);
  std::vector<std::string> lines;
  bool replaced = false;
  for (std::string_view line : skill_text_lines(m->block)) {
    // Only unindented lines are replaced, so a "name:" nested under another key stays. Splitting
    // drops the CRs, so a CRLF block comes back with LF: "name: a\r\nauthor: b" and the new name
    // "n" give "name: n\nauthor: b\n".
    if (!starts_indented(line) && starts_with(trim_start(line), "name:")) {
      lines.push_back(replacement);
      replaced = true;
    } else {
      lines.emplace_back(line);
    }
  }
  // With no name line in the block, the new one becomes its first line.
  if (!replaced) lines.insert(lines.begin(), replacement);
  return rebuild(*m, join_lf(lines), text);
}

namespace {

bool frontmatter_line_blank(std::string_view line) { return trim(line).empty(); }

// The block with the top-level line of `key` (and the lines of a value written over several
// lines: indented ones, and blank ones followed by more of them) replaced by `line`, or with
// `line` added at its end; every other line is kept with its own line end.
std::string block_with_key_line(std::string_view block, std::string_view key, std::string_view line) {
  // The colon is part of the prefix, so the key "name" does not match a line starting with
  // "names:".
  const std::string prefix = concat(key, ":");
  const std::vector<std::string_view> lines = lines_keeping_cr(block);
  // The CR is removed only for the tests; the copy further down uses the untouched line.
  auto bare_of = [](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return raw;
  };
  // Looks ahead from line `i` to the first line that is not blank and answers whether it is
  // indented. A blank line thus belongs to the old value only when more of that value follows.
  auto continues_value = [&](std::size_t i) {
    for (; i < lines.size(); ++i) {
      const std::string_view bare = bare_of(lines[i]);
      if (starts_indented(bare) && !frontmatter_line_blank(bare)) return true;
      if (!frontmatter_line_blank(bare)) return false;
    }
    return false;
  };
  std::string out;
  bool placed = false;
  bool dropping = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view bare = bare_of(lines[i]);
    // For "description: >", "  one", "", "  two", "", "author: b", the two indented lines and the
    // blank between them are dropped. The second blank is followed by an unindented line, so it
    // ends the dropping and is kept.
    if (dropping && continues_value(i)) continue;
    dropping = false;
    if (!starts_indented(bare) && starts_with(bare, prefix)) {
      // Only the first line of the key is replaced; a repeated one is dropped with its value,
      // which leaves the key in the block once.
      if (!placed) {
        out += line;
        out += '\n';
        placed = true;
      }
      dropping = true;
      continue;
    }
    out += lines[i];
    out += '\n';
  }
  if (!placed) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

// Line breaks are escaped, so the result is always one line, as block_with_key_line needs for the
// line it inserts.
std::string yaml_double_quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : value) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // test for being below 0x20. As unsigned values they fail it and are copied as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      // The two halves of the byte index the digit table: 0x1B gives 1 and 11, written as \x1B.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The flag tells whether the text was changed. It is false, with the text returned as it came,
// when there is no readable mapping or the description already holds something.
std::pair<std::string, bool> fill_frontmatter_description(std::string_view text, std::string_view description) {
  std::optional<FrontMatterMatch> m = match_skill_front_matter(text);
  if (!m) return {std::string(text), false};
  Result<YAML::Node> doc = parse_yaml_document(m->block);
  if (!doc || !doc->IsMap()) return {std::string(text), false};
  const std::optional<YAML::Node> existing = member(*doc, "description");
  if (existing) {
    // Only a blank string may be replaced. A list, a mapping, a number or another non-string value
    // is left alone.
    if (!existing->IsScalar()) return {std::string(text), false};
    const Json scalar = yaml_scalar_json(*existing);
    if (!scalar.is_string() || !trim(scalar.get_ref<const std::string&>()).empty()) return {std::string(text), false};
  }
  // A blank description's line gives way to the new one.
  const std::string line = concat("description: ", yaml_double_quoted(description));
  return {rebuild(*m, block_with_key_line(m->block, "description", line), text), true};
}

Result<std::string> set_frontmatter_string(std::string_view text, std::string_view key, std::string_view value) {
  std::optional<FrontMatterMatch> m = match_skill_front_matter(text);
  if (!m) return fail(std::string(kNoFrontMatter));
  Result<YAML::Node> before = parse_yaml_document(m->block);
  // The block must be a valid mapping before the edit, so a fault that was already there is
  // reported as such and not as a failed change.
  if (!before) return fail(concat(kSkillValidationError, "invalid YAML frontmatter in SKILL.md: ", before.error()));
  if (!before->IsMap()) return fail(concat(kSkillValidationError, "frontmatter must be a YAML object"));
  const std::string block = block_with_key_line(m->block, key, concat(key, ": ", yaml_double_quoted(value)));
  // The new block must read back as a mapping holding exactly the value written.
  Result<YAML::Node> after = parse_yaml_document(block);
  // The edit searches lines as text and can miss a key that YAML sees. With "\"author\": x" in the
  // block, setting author to "y" adds a second line, and the check then fails because the block no
  // longer parses or the first entry still holds "x".
  std::optional<YAML::Node> written = after && after->IsMap() ? member(*after, key) : std::nullopt;
  // A null value stands for every way the read-back can fail, so the single string test below
  // covers them all. The comparison is on the untrimmed value.
  const Json scalar = written && written->IsScalar() ? yaml_scalar_json(*written) : Json();
  if (!scalar.is_string() || scalar.get_ref<const std::string&>() != value)
    return fail(concat(kSkillValidationError, "frontmatter.", key, " could not be set in SKILL.md"));
  return rebuild(*m, block, text);
}

// "## Notes" gives true and 2; "#Notes", "###" and a line of seven marks give false. The count is
// returned in either case. Leading blanks are not skipped, so callers trim the start of the line
// first.
std::pair<bool, std::size_t> markdown_heading_level(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && line[count] == '#') ++count;
  // The last test also guarantees that a character follows the marks before next_scalar decodes
  // it.
  if (count < 1 || count > 6 || count >= line.size()) return {false, count};
  std::size_t pos = count;
  const char32_t next = next_scalar(line, pos);
  return {is_unicode_whitespace(next), count};
}

std::optional<std::string> append_to_markdown_section(std::string_view text, std::string_view heading,
                                                      std::string_view addition) {
  // The heading may be given with or without its marks: "## Notes" and "Notes" find the same
  // section. Its level is taken from the line found, not from the argument, and the first match
  // wins.
  std::string_view wanted = heading;
  while (!wanted.empty() && wanted.front() == '#') wanted.remove_prefix(1);
  wanted = trim(wanted);
  const std::vector<std::string_view> lines = skill_text_lines(text);
  std::optional<std::size_t> found;
  std::size_t level = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_start(lines[i]);
    const auto [is_heading, count] = markdown_heading_level(line);
    if (is_heading && trim(line.substr(count)) == wanted) {
      found = i;
      level = count;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::size_t end = lines.size();
  for (std::size_t i = *found + 1; i < lines.size(); ++i) {
    const auto [is_heading, count] = markdown_heading_level(trim_start(lines[i]));
    // A deeper heading belongs to the section. In "# A", "## B", "x", "", "# C" an addition under
    // "A" goes after "x", since "## B" has level 2 and "# C" ends the section.
    if (is_heading && count <= level) {
      end = i;
      break;
    }
  }
  // Blank lines at the section's end are dropped, so exactly one separates the old text from the
  // addition. The count cannot fall past the heading itself, which is not blank.
  std::size_t keep = end;
  while (keep > 0 && trim(lines[keep - 1]).empty()) --keep;
  std::string out;
  // The line break goes before each line except the first, so `out` does not end with one by
  // itself and add("") makes an empty line.
  auto add = [&out, first = true](std::string_view line) mutable {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (std::size_t i = 0; i < keep; ++i) add(lines[i]);
  add("");
  add(addition);
  if (end < lines.size()) {
    add("");
    for (std::size_t i = end; i < lines.size(); ++i) add(lines[i]);
  }
  // Splitting lost the final line break, so it is put back when the text had one, unless the
  // addition already ended with its own. The other lines were joined with LF, also where they had
  // CRLF.
  if (ends_with(text, "\n") && !ends_with(out, "\n")) out += '\n';
  return out;
}

// The result is the error text, so an empty optional means success. The first failure stops the
// loop, and folders made before it stay.
std::optional<std::string> ensure_skill_resource_dirs(const fs::path& skill_dir) {
  for (std::string_view name : {"references", "scripts", "assets"}) {
    if (Status s = create_dir_all(skill_dir / name); !s) return s.error();
  }
  return std::nullopt;
}

}  // namespace halvet
