/*
 * Turns shell-style globs into anchored regular expressions and tests path texts against them. A
 * glob first has its backslashes turned into "/", then one GlobTranslator walks it left to right
 * and appends regex text, and compile_glob_set compiles the result into a GlobSet. Paths get the
 * same slash conversion before matching, so both sides agree on the separator. The first glob that
 * fails to translate or compile fails the whole set.
 */
#include "infra/glob.h"

#include <algorithm>

namespace halvet {
namespace {

// Escapes ASCII characters that can have a meaning in a regex, inside classes as well as outside;
// "-" is among them so that a literal hyphen in a class cannot form a range. The test for c < 0x80
// has to come before the cast: U+012A cut to one byte is 0x2A, which is "*".
void append_regex_literal(std::string& out, char32_t c, std::string_view utf8) {
  if (c < 0x80 && std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(static_cast<char>(c)) != std::string_view::npos) {
    out.push_back('\\');
  }
  out.append(utf8);
}

// One UTF-8 character of `text` at `pos`: its code point and its bytes. Ill-formed bytes
// are taken one at a time.
std::pair<char32_t, std::string_view> glob_char_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) len = 4, cp = lead & 0x07;
  else if (lead >= 0xE0) len = 3, cp = lead & 0x0F;
  else if (lead >= 0xC0) len = 2, cp = lead & 0x1F;
  if (len > 1) {
    // A sequence cut off by the end of the text yields its lead byte alone, so the loop below does
    // not read past the end.
    if (pos + len > text.size()) return {lead, text.substr(pos, 1)};
    // Each following byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {cp, text.substr(pos, len)};
}

// Good for one run() only, as pos_ is not rewound. glob_ is a view, so the glob's text must
// outlive the object.
class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view glob) : glob_(glob) {}

  Result<std::string> run() {
    std::string out = "\\A(?:";
    if (Status s = translate(out, false); !s) return fail(std::move(s.error()));
    out += ")\\z";
    return out;
  }

 private:
  Status error(std::string_view reason) const {
    return fail("error parsing glob '" + std::string(glob_) + "': " + std::string(reason));
  }

  bool at_component_start(std::size_t pos) const { return pos == 0 || glob_[pos - 1] == '/'; }
  bool at_component_end(std::size_t pos) const { return pos >= glob_.size() || glob_[pos] == '/'; }

  // Translates up to the end, or inside braces up to the closing "}" or a ",".
  Status translate(std::string& out, bool in_braces) {
    while (pos_ < glob_.size()) {
      const char c = glob_[pos_];
      // pos_ stays on the "}" or ",", which the caller reads to tell the end of the group from
      // another alternative.
      if (in_braces && (c == '}' || c == ',')) return ok();
      if (c == '*') {
        // Stars that are not a whole component, as in "a**b", fail this test and collapse into a
        // single ".*" below.
        if (pos_ + 1 < glob_.size() && glob_[pos_ + 1] == '*' && at_component_start(pos_) &&
            at_component_end(pos_ + 2)) {
          // A whole-component "**": any number of folders.
          const bool leading = pos_ == 0;
          const bool trailing = pos_ + 2 >= glob_.size();
          if (leading && trailing) {
            out += ".*";
            pos_ += 2;
          } else if (trailing) {
            out += ".*";
            pos_ += 2;
          } else {
            // "**/" at the start or after a "/": zero or more "name/" components.
            out += "(?:.*/)?";
            pos_ += 3;
          }
          continue;
        }
        while (pos_ < glob_.size() && glob_[pos_] == '*') ++pos_;
        out += ".*";
        continue;
      }
      if (c == '?') {
        out += ".";
        ++pos_;
        continue;
      }
      // A class is consumed whole, so "[{]" is a literal brace and the bracketed comma in
      // "{a[,]b,c}" does not split the group.
      if (c == '[') {
        if (Status s = translate_class(out); !s) return s;
        continue;
      }
      if (c == '{') {
        if (in_braces) return error("nested alternate groups are not allowed");
        ++pos_;
        out += "(?:";
        for (;;) {
          if (Status s = translate(out, true); !s) return s;
          // The nested call also returns without error when the glob runs out, so the end must be
          // checked before glob_[pos_] is read.
          if (pos_ >= glob_.size()) return error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
          if (glob_[pos_] == ',') {
            out += "|";
            ++pos_;
            continue;
          }
          ++pos_;  // "}"
          break;
        }
        out += ")";
        continue;
      }
      if (c == '}') return error("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
      auto [cp, bytes] = glob_char_at(glob_, pos_);
      append_regex_literal(out, cp, bytes);
      pos_ += bytes.size();
    }
    return ok();
  }

  Status translate_class(std::string& out) {
    std::size_t pos = pos_ + 1;
    bool negated = false;
    if (pos < glob_.size() && (glob_[pos] == '!' || glob_[pos] == '^')) {
      negated = true;
      ++pos;
    }
    std::string body;
    bool first = true;
    for (;;) {
      if (pos >= glob_.size()) return error("unclosed character class; missing ']'");
      // A "]" right after the opening or the negation is a member: "[]a]" holds "]" and "a", while
      // "[]" is unclosed.
      if (glob_[pos] == ']' && !first) break;
      auto [lo, lo_bytes] = glob_char_at(glob_, pos);
      pos += lo_bytes.size();
      first = false;
      // A "-" just before the closing "]" is a member, not a range: "[a-]" holds "a" and "-".
      if (pos + 1 < glob_.size() && glob_[pos] == '-' && glob_[pos + 1] != ']') {
        auto [hi, hi_bytes] = glob_char_at(glob_, pos + 1);
        if (hi < lo) {
          return error("invalid range; '" + std::string(lo_bytes) + "' > '" + std::string(hi_bytes) + "'");
        }
        append_regex_literal(body, lo, lo_bytes);
        body += "-";
        append_regex_literal(body, hi, hi_bytes);
        pos += 1 + hi_bytes.size();
        continue;
      }
      append_regex_literal(body, lo, lo_bytes);
    }
    out += negated ? "[^" : "[";
    out += body;
    out += "]";
    pos_ = pos + 1;
    return ok();
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
};

std::string glob_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

Result<std::string> glob_to_regex(std::string_view glob) {
  const std::string normalized = glob_slashes(glob);
  Result<std::string> translated = GlobTranslator(normalized).run();
  if (!translated) {
    // Name the glob as it was given, not its "/" form.
    std::string text = std::move(translated.error());
    // Must match the wording of GlobTranslator::error exactly, because its length decides where
    // the reason starts.
    const std::string prefix = "error parsing glob '" + normalized + "': ";
    return fail("error parsing glob '" + std::string(glob) + "': " + text.substr(prefix.size()));
  }
  return translated;
}

Result<GlobSet> compile_glob_set(std::span<const std::string> globs) {
  GlobSet set;
  for (const std::string& glob : globs) {
    Result<std::string> pattern = glob_to_regex(glob);
    if (!pattern) return fail(std::move(pattern.error()));
    // With dotall the "." written for "?" and "*" also matches a line feed, which a file name may
    // contain.
    Result<Regex> regex = Regex::compile(*pattern, RegexFlags::dotall);
    if (!regex) return fail("error parsing glob '" + glob + "': " + regex.error());
    set.patterns_.push_back(std::move(*regex));
  }
  return set;
}

bool glob_matches_path(const GlobSet& set, std::string_view path) {
  const std::string candidate = glob_slashes(path);
  for (const Regex& regex : set.patterns_) {
    Result<bool> matched = regex.is_match(candidate);
    // A regex that fails while matching counts as no match and the next one is tried; an empty set
    // matches nothing.
    if (matched && *matched) return true;
  }
  return false;
}

}  // namespace halvet
