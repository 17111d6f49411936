/*
 * Checks the shared text helpers: cutting by characters, cleaning lists of items, spacing Markdown
 * headings and reading trimmed environment variables. Most tests walk a table of inputs and exact
 * expected outputs, so a new edge case is usually one more row. The last test differs: it changes
 * configuration that outlives a single call, and therefore resets it before the first read and
 * again at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/text.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// "中" is three bytes, "😀" four: a byte-based cut would split them.
const std::string kHan = "\xe4\xb8\xad";
const std::string kEmoji = "\xf0\x9f\x98\x80";

// A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// One input with the results of both cutting functions. They keep the same characters and differ
// only in what is appended once something was cut.
struct TruncateCase {
  std::string text;
  std::size_t max;
  std::string chars;   // truncate_chars
  std::string marker;  // truncate_with_marker
};

TEST(SharedText, TruncationCountsCharactersNotBytes) {
  // The limit covers the kept characters only, and the suffix comes on top: ten digits with a
  // limit of 9 give nine digits plus "...", which is 12 characters. Text that fits gets no suffix,
  // so an empty string with limit 0 stays empty. The literal "\xff\xfe" "abc" is written in two
  // pieces because a, b and c are hex digits and would otherwise be read as part of the escape.
  const std::vector<TruncateCase> cases = {
      {"0123456789", 10, "0123456789", "0123456789"},
      {"0123456789", 9, "012345678...", "012345678...[truncated]"},
      {"abc", 0, "...", "...[truncated]"},
      {"", 0, "", ""},
      {repeat(kHan, 5), 5, repeat(kHan, 5), repeat(kHan, 5)},
      {repeat(kHan, 5), 2, repeat(kHan, 2) + "...", repeat(kHan, 2) + "...[truncated]"},
      {"a" + kEmoji + "b", 2, "a" + kEmoji + "...", "a" + kEmoji + "...[truncated]"},
      // Fewer characters than bytes: 4 characters in 12 bytes are not cut at 4.
      {repeat(kHan, 4), 4, repeat(kHan, 4), repeat(kHan, 4)},
      // Nothing is trimmed.
      {"  ab  ", 4, "  ab...", "  ab...[truncated]"},
      // An ill-formed byte counts as one character and is never half-kept.
      {"\xff\xfe" "abc", 2, "\xff\xfe...", "\xff\xfe...[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    EXPECT_EQ(truncate_chars(c.text, c.max), c.chars);
    EXPECT_EQ(truncate_with_marker(c.text, c.max), c.marker);
  }
  // Unlike the two functions above, this one appends nothing when it cuts.
  EXPECT_EQ(first_chars(kEmoji + kHan + "x", 2), kEmoji + kHan);
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(SharedText, CleanTextItemsTrimsCutsAndDropsBlanks) {
  const std::vector<std::string> items = {" \t ", "  padded entry \n", std::string(300, 'x'), "",
                                          "\u3000wide blank\u3000", std::string(239, 'y') + "  z"};
  const std::vector<std::string> cleaned = clean_text_items(items);
  // Of six items, the one made of blanks and the empty one are dropped, and the rest keep their
  // order. The assertion protects the indexing below.
  ASSERT_EQ(cleaned.size(), 4u);
  EXPECT_EQ(cleaned[0], "padded entry");
  EXPECT_EQ(cleaned[1], std::string(240, 'x') + "...");
  EXPECT_EQ(cleaned[2], "wide blank");  // Unicode white space (ideographic space)
  // Cut inside the blanks after 239 characters, then trimmed again before the "...".
  EXPECT_EQ(cleaned[3], std::string(239, 'y') + " ...");
  EXPECT_TRUE(clean_text_items(std::vector<std::string>{}).empty());
}

// The name identifies a failing row, since many inputs contain line breaks that would be hard to
// read in a message.
struct HeadingCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SharedText, FixMarkdownHeadingSpacing) {
  // A space is added only after one to six marks, indented by at most three spaces and followed by
  // other text on the same line. Lines inside a fence are left alone. A fence closes on a run of
  // its own character at least as long as the opening one: four backticks close a fence of three,
  // but three do not close a fence of four.
  const std::vector<HeadingCase> cases = {
      {"one mark", "#Title", "# Title"},
      {"indented two marks", "  ##Title", "  ## Title"},
      {"three spaces still a heading", "   ###x", "   ### x"},
      {"six marks", "######x", "###### x"},
      {"already spaced", "# Title", "# Title"},
      {"tab after marks", "#\tTitle", "#\tTitle"},
      {"form feed after marks", "#\fTitle", "#\fTitle"},
      {"vertical tab is not in the list", "#\vTitle", "# \vTitle"},
      {"mark alone", "#", "#"},
      {"marks alone before line ending", "##\r\nx", "##\r\nx"},
      {"seven marks", "#######Title", "#######Title"},
      {"four spaces", "    #Title", "    #Title"},
      {"tab indent is not a space", "\t#Title", "\t#Title"},
      {"hashtag is treated as a heading", "#hashtag and more", "# hashtag and more"},
      {"mark in the middle", "a #b", "a #b"},
      {"multi-byte after marks", "#" + kHan, "# " + kHan},
      {"line endings kept", "#a\r\n##b\n#c", "# a\r\n## b\n# c"},
      {"trailing newline kept", "#a\n", "# a\n"},
      {"empty", "", ""},
      {"inside a backtick fence", "```\n#code\n```\n#after", "```\n#code\n```\n# after"},
      {"tildes do not close a backtick fence", "```\n~~~\n#code\n````\n#after",
       "```\n~~~\n#code\n````\n# after"},
      {"shorter run does not close", "````\n```\n#code\n````\n#x", "````\n```\n#code\n````\n# x"},
      {"indented fence with info string", "  ~~~python\n#x\n   ~~~~ \n#y", "  ~~~python\n#x\n   ~~~~ \n# y"},
      {"two backticks are no fence", "``\n#x", "``\n# x"},
      {"unclosed fence runs to the end", "```\n#a\n#b", "```\n#a\n#b"},
      {"crlf fence", "```\r\n#a\r\n```\r\n#b\r\n", "```\r\n#a\r\n```\r\n# b\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_markdown_heading_spacing(c.input), c.expected) << c.name;
  }
}

TEST(SharedText, ReadEnvTrimmed) {
  constexpr const char* kName = "HALVET_SHARED_TEXT_TEST";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // Blank, empty and unset variables all read as no value, so callers need not tell them apart.
  // Unicode spaces are trimmed at the ends, while the two spaces inside the text stay.
  const std::vector<Case> cases = {
      {"  gpt-x \t", "gpt-x"},
      {"\u00a0inner  space\u2003", "inner  space"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each row, with no value standing for an unset variable.
    ScopedEnv env(kName, c.value);
    EXPECT_EQ(read_env_trimmed(kName), c.expected) << c.value.value_or("<unset>");
  }
}

// A pushed override wins over the process environment.
TEST(SharedText, ReadEnvTrimmedSeesTheRequestProfile) {
  testing::IsolatedHome home;
  ScopedEnv model("LLM_CHAT_MODEL", "  from-env  ");
  // An override applied earlier in this process would hide the environment value expected next.
  reset_remote_config_for_testing();
  EXPECT_EQ(read_env_trimmed("LLM_CHAT_MODEL"), "from-env");

  RequestProfile profile;
  // The environment variable stays set to its own value, so the second read can return
  // "from-profile" only through the override.
  profile.env_overrides["LLM_CHAT_MODEL"] = "from-profile";
  ASSERT_TRUE(apply_remote_config(profile).has_value());
  EXPECT_EQ(read_env_trimmed("LLM_CHAT_MODEL"), "from-profile");

  reset_remote_config_for_testing();
}

}  // namespace
}  // namespace halvet
