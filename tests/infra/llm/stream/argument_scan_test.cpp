// A call's argument scan reads each streamed piece once and resumes where the previous
// preview stopped. These tests feed argument texts in pieces of several sizes, so that
// pieces end inside keys, escapes, multi-byte characters and numbers, and compare every
// preview with the one the whole-text reading (kept below as it was written before the
// scan) makes of the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/llm/stream/argument_scan.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/text.h"

namespace halvet {
namespace {

using nlohmann::json;

// The whole-text reading: every helper walks the text from its start.
namespace whole_text {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip(std::string_view t, std::size_t p) {
  while (p < t.size() && blank(t[p])) ++p;
  return p;
}

// Finds the first place where the key stands in quotes and returns the position just past its
// closing quote, or npos. The quotes are part of the search, so "path" does not match inside
// "path_ref". In {"action":"write"} the match for action is at 1 and is 8 long, so the result is
// 9, the colon. Nesting is not looked at: a match in leading prose or a nested object counts too.
std::size_t after_key(std::string_view t, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const std::size_t at = t.find(quoted);
  return at == std::string_view::npos ? at : at + quoted.size();
}

// Returns the raw text of a string value, escapes left undecoded, and nothing until the closing
// quote has arrived. Only the first match of the key is tried: if no colon and opening quote
// follow it, a later match is not looked for.
std::optional<std::string> field(std::string_view t, std::string_view key) {
  std::size_t p = after_key(t, key);
  if (p == std::string_view::npos) return std::nullopt;
  p = skip(t, p);
  if (p >= t.size() || t[p] != ':') return std::nullopt;
  p = skip(t, p + 1);
  if (p >= t.size() || t[p] != '"') return std::nullopt;
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // The escaped character is stepped over, so \" does not end the value. A backslash at the
      // very end moves i past the text and the loop ends without a result.
      ++i;
    } else if (t[i] == '"') {
      return std::string(t.substr(p + 1, i - p - 1));
    }
  }
  return std::nullopt;
}

// Counts the braces still open outside strings: {"a":{"b":1 gives 2 and {"a":1} gives 0. There is
// no result when the text has no opening brace, closes more than it opened, or stops inside a
// string or an escape. Square brackets are not counted.
std::optional<std::uint64_t> depth(std::string_view t) {
  bool in_string = false, seen = false;
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        if (++i >= t.size()) return std::nullopt;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++d;
      seen = true;
    } else if (c == '}') {
      if (d == 0) return std::nullopt;
      --d;
    }
  }
  if (!seen || in_string) return std::nullopt;
  return d;
}

// Parse errors give a discarded value instead of an exception, and that is not an object. An empty
// object is refused as well, so {} counts as no arguments.
std::optional<json> object(std::string_view t) {
  json v = json::parse(t, nullptr, false);
  if (!v.is_object() || v.empty()) return std::nullopt;
  return v;
}

// Tries four readings in order and takes the first that gives a non-empty object: the text as it
// is, a JSON string that holds the object, the span from the first { to the last }, and last a
// repair that adds missing closing braces. Only the repair sets the second member to true.
std::optional<LenientArguments> lenient(std::string_view text) {
  if (auto o = object(text)) return LenientArguments{*o, false};
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    json decoded = json::parse(t, nullptr, false);
    if (decoded.is_string()) {
      if (auto o = object(decoded.get<std::string>())) return LenientArguments{*o, false};
    }
  }
  // This drops prose on either side of the object. While {"a":1}{"act is arriving the span is
  // {"a":1} and parses; once the second object closes, the span holds both and does not.
  const std::size_t first = t.find('{'), last = t.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    if (auto o = object(t.substr(first, last - first + 1))) return LenientArguments{*o, false};
  }
  // substr() below throws when given npos, so a text without an opening brace has to leave here.
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view u = trim(t.substr(first));
  const auto d = depth(u);
  if (!d || *d == 0) return std::nullopt;
  const auto action = field(u, "action");
  if (!action || (*action != "write" && *action != "append")) return std::nullopt;
  // field() answers only for closed strings, so a path or content value that is still arriving
  // prevents the repair.
  if (!field(u, "path") || !field(u, "content")) return std::nullopt;
  while (!u.empty() && (blank(u.back()) || u.back() == ',')) u.remove_suffix(1);
  // Trailing blanks and commas are gone by now, since a comma before the added brace would not
  // parse. {"action":"write","path":"p","content":"c", has depth 1 and gets one brace. An open
  // array or a key without its value still fails to parse.
  auto o = object(std::string(u) + std::string(*d, '}'));
  if (!o) return std::nullopt;
  return LenientArguments{*o, true};
}

// Reads the digits present so far without waiting for a delimiter, so a streamed 12 is first seen
// as 1.
std::optional<std::uint64_t> sequence(std::string_view t) {
  std::size_t p = after_key(t, "sequence");
  if (p == std::string_view::npos) return std::nullopt;
  p = skip(t, p);
  if (p >= t.size() || t[p] != ':') return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  for (p = skip(t, p + 1); p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(t[p] - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 still
    // fits and 6 does not. The 25-digit sequence in the streams below therefore has a value up to
    // its 20th digit and none from the 21st on.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
    any = true;
  }
  // Tells a real 0 from a value with no digits yet.
  if (!any) return std::nullopt;
  return v;
}

// Measures the content even while its string is still open, which field() would not report. A
// missing key or colon, or a value that is not a string, adds nothing; a colon with no value after
// it yet adds two zeros.
void content(json& preview, std::string_view t) {
  std::size_t p = after_key(t, "content");
  if (p == std::string_view::npos || (p = t.find(':', p)) == std::string_view::npos) return;
  p = skip(t, p + 1);
  std::uint64_t chars = 0, bytes = 0;
  if (p < t.size()) {
    if (t[p] != '"') return;
    std::size_t i = p + 1;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\') {
        if (++i < t.size()) next_scalar(t, i);
      } else {
        next_scalar(t, i);
      }
      ++chars;
    }
    bytes = i - p - 1;
  }
  preview["content_chars"] = chars;
  preview["content_bytes_estimate"] = bytes;
}

// A text that lenient() can read goes through the redaction; otherwise the preview is put together
// from the fields that are already closed.
std::optional<json> preview(std::string_view tool, std::string_view t) {
  if (auto parsed = lenient(t)) return redact_skill_tool_args(tool, parsed->object, "mutation");
  const auto action = field(t, "action");
  if (ascii_iequals(tool, "skills")) {
    if (!action || !parse_create_or_update(*action)) return std::nullopt;
    std::optional<std::string> name;
    for (const char* key : {"name", "target_name", "fork_name"}) {
      // The first key with a closed string wins, even an empty one: with "name":"" the target_name
      // is not consulted.
      if ((name = field(t, key))) break;
    }
    auto skill = field(t, "skill");
    if (!skill) skill = field(t, "fork_name");
    if (!skill) skill = name;
    // Takes the optional by reference because the returned view points into its string; skill and
    // name outlive the call that uses the views.
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return skill_call_preview(*action, view(skill), view(name));
  }
  if (!ascii_iequals(tool, "files") || !action || !is_write_or_append_action(*action)) return std::nullopt;
  json p = {{"action", *action}, {"content_redacted", true}, {"content_generating", true}};
  // path_ref takes precedence, and path is looked up only when there is none.
  if (auto ref = field(t, "path_ref")) {
    p["path_ref"] = *ref;
  } else if (auto path = field(t, "path")) {
    p["path"] = *path;
  }
  if (auto id = field(t, "write_id")) p["write_id"] = *id;
  if (auto s = sequence(t)) p["sequence"] = *s;
  content(p, t);
  return p;
}

}  // namespace whole_text

struct ArgumentStream {
  std::string tool;
  std::string arguments;
};

// Argument texts whose pieces end in every kind of place.
std::vector<ArgumentStream> argument_streams() {
  return {
      {"files",
       "{\"action\":\"write\",\"path\":\"notes/a.md\",\"write_id\":\"w1\",\"sequence\":12,\"content\":"
       "\"quote \\\" slash \\\\ line\\n \\u00e9 \xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 brace } { end\\\\\"}"},
      {"files", "{\"action\":\"append\",\"content\":\"a}b{\\\"c\",\"path_ref\":\"@s/x\",\"path\":\"x\"}"},
      {"Files", "\xEF\xBB\xBF \r\n{ \"action\" : \"Write\" , \"path\" :\t\"p\", \"sequence\": 7 ,\"content\" : \"x\" }\n"},
      {"files", "{\"action\":\"write\",\"path\":\"p\",\"sequence\":1234567890123456789012345,\"content\":\"abc\"}"},
      {"files", "\"{\\\"action\\\":\\\"write\\\",\\\"path\\\":\\\"x\\\",\\\"content\\\":\\\"y}\\\"}\" "},
      {"files", "Here you go: {\"action\":\"write\",\"path\":\"p\",\"content\":\"c\"} and more"},
      {"files", "\"action\":\"read\" {\"action\":\"write\",\"path\":\"p\",\"content\":\"c\",\"x\":[1,{\"y\":2}]}"},
      {"files", "\xE3\x80\x80 {\"action\":\"write\",\"path\":\"p\",\"content\":\"\xE3\x80\x80\"}\xE3\x80\x80"},
      {"files", "{\"a\":1}{\"action\":\"write\",\"path\":\"p\",\"content\":\"c\"}"},
      {"files", "\xE3\x80\x80\"{\\\"action\\\":\\\"write\\\",\\\"path\\\":\\\"x\\\"}\""},
      {"files", "{\"action\":\"write\",\"path\":\"p\",\"sequence\":12 3,\"content\":\"c\"}"},
      {"files", "{\"action\":\"write\",\"path\":\"p\",\"content\":5,\"z\":\"}\"}"},
      {"files", "{\"action\":\"write\",\"path\":\"p\",\"content\":\"bad \xC3 utf8 \xFF \\\xE6\xBC\xA2\"}"},
      {"skills", "{\"action\":\"create\",\"fork_name\":\"my-fork\",\"description\":\"d\",\"files\":{\"a\":\"}\"}}"},
      {"skills", "{\"action\":\" update \",\"name\":\"\",\"target_name\":\"t\",\"skill\":\" s \"}"},
      {"skills", R"({"action":"create","name":"q\"n\\","content":"c"})"},
      {"files", R"({"action":"write","path":"d\"q\\","write_id":"w\"1","content":"c"})"},
      {"other", "{\"action\":\"write\",\"path\":\"p\",\"content\":\"a\"}"},
  };
}

TEST(ArgumentScanTest, PiecewisePreviewsEqualWholeTextPreviews) {
  for (const ArgumentStream& s : argument_streams()) {
    for (std::size_t piece : {1u, 2u, 3u, 4u, 7u, 13u}) {
      // One scan lives through all the growing texts of a piece size, so each preview after the
      // first has earlier state to resume from.
      ArgumentTextScan scan;
      std::string text;
      for (std::size_t at = 0; at < s.arguments.size(); at += piece) {
        text += s.arguments.substr(at, piece);
        SCOPED_TRACE(s.tool + " piece " + std::to_string(piece) + ": " + text);
        ASSERT_EQ(tool_argument_preview(s.tool, text, scan), whole_text::preview(s.tool, text));
      }
    }
  }
}

TEST(ArgumentScanTest, PiecewiseLenientReadingEqualsWholeText) {
  for (const ArgumentStream& s : argument_streams()) {
    ArgumentTextScan scan;
    std::string text;
    // Going byte by byte also splits every multi-byte character and escape.
    for (char c : s.arguments) {
      text += c;
      SCOPED_TRACE(text);
      const auto got = scan.lenient(text);
      const auto want = whole_text::lenient(text);
      ASSERT_EQ(got.has_value(), want.has_value());
      // Presence was just found equal, so this also guards the access to want.
      if (!got) continue;
      EXPECT_EQ(got->object, want->object);
      EXPECT_EQ(got->repaired, want->repaired);
    }
  }
}

// A text that is replaced rather than extended is read afresh: a shorter one always, one of
// the same length or longer when its last bytes differ, and any text after reset().
TEST(ArgumentScanTest, ReplacedTextIsReadAfresh) {
  const std::string first = R"({"action":"write","content":"abc","path":"x"})";
  // The first replacement is three bytes longer than the original, so its length alone looks like
  // an extension; the bytes where the original ended differ.
  const std::vector<std::string> replacements = {
      R"({"action":"write","content":"abcdef","path":"x"})",
      R"({"action":"write","content":"ab)",
      R"({"action":"read","path":"y"})",
  };
  for (const std::string& next : replacements) {
    SCOPED_TRACE(next);
    ArgumentTextScan scan;
    ASSERT_TRUE(tool_argument_preview("files", first, scan));
    EXPECT_EQ(tool_argument_preview("files", next, scan), whole_text::preview("files", next));
  }

  // Same length and the same last bytes: only the owner's reset() tells the scan.
  ArgumentTextScan scan;
  // The content string is left open, so lenient() finds no object and the path comes from the
  // field search. The two texts differ only in that path.
  const std::string open = R"({"action":"write","path":"a","content":"xx)";
  const std::string other = R"({"action":"write","path":"b","content":"xx)";
  ASSERT_TRUE(tool_argument_preview("files", open, scan));
  scan.reset();
  const auto preview = tool_argument_preview("files", other, scan);
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["path"], "b");
}

}  // namespace
}  // namespace halvet
