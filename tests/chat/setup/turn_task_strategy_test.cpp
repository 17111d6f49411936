// The turn task strategy: each signal's rule as a table over single user messages, the
// choice of message, and the two predicates it is built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/setup/turn_task_strategy.h"

namespace halvet {
namespace {

using Signals = std::vector<std::string>;

// Runs the detector on one user message. EXPECT_TRUE is used because the ASSERT macros need a void
// function; on failure the text is printed and a default strategy is returned, so the caller's
// table goes on with its next row.
TurnTaskStrategy strategy_of(const std::string& text, std::vector<ChatAttachmentInput> attachments = {}) {
  const std::vector<ChatMessageInput> messages{{"user", text, std::move(attachments)}};
  const auto strategy = detect_turn_task_strategy(messages);
  EXPECT_TRUE(strategy) << text;
  return strategy.value_or(TurnTaskStrategy{});
}

// Signals are compared as whole ordered vectors, so a row fails on a missing signal, an extra one
// or a changed order. The windows path row, for example, must give the package path first, then
// the skill token, then the path hint.
TEST(TurnTaskStrategy, SignalsOfOneMessage) {
  struct Case {
    const char* name;
    std::string text;
    Signals signals;
  };
  // The empty row also shows that a user message without text still yields a strategy, only one
  // with no signals, since `strategy_of` expects a value.
  const Case cases[] = {
      {"empty content", "", {}},
      {"windows path to a package",
       R"(install C:\Users\me\Downloads\x.skill please)",
       {"skill_package_path", "mentions_skill_token", "local_path_hint"}},
      {"a bare mention of .zip", "unpack the .ZIP first", {"skill_package_path"}},
      {"pasted mcp config",
       R"(add {"mcpServers": {"fs": {"command": "npx"}}})",
       {"mcp_servers_json", "json_like_block", "mentions_mcp_token"}},
      // The slice parses, so the spelling must be exact: no fallback to the lower-case test.
      {"parsable slice, lower-case member", R"({"mcpservers": {}})", {"json_like_block", "mentions_mcp_token"}},
      // The slice does not parse: the lower-case fallback decides.
      {"unparsable slice, lower-case member",
       R"({mcpservers: {fs: 1}})",
       {"mcp_servers_json", "json_like_block", "mentions_mcp_token"}},
      {"two objects span no valid slice",
       R"({"mcpServers": {}} and {"b": 2})",
       {"mcp_servers_json", "json_like_block", "mentions_mcp_token"}},
      {"braces and colon anywhere", "}:{", {"json_like_block"}},
      {"skill in any case, and the Chinese word", "安装技能 SKILLS", {"mentions_skill_token"}},
      {"mcp inside an identifier", "call mymcpclient", {"mentions_mcp_token"}},
      {"the long name", "Model Context Protocol", {"mentions_mcp_token"}},
      {"github link", "see https://GitHub.com/acme/tool) now", {"github_repo_url"}},
      {"other host", "see https://example.com/acme", {}},
      {"tilde path", "~/a", {"local_path_hint"}},
      {"tilde alone", "~ and ~/", {"local_path_hint"}},
      {"full-width letters are not folded", "ＭＣＰ ｓｋｉｌｌ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(strategy_of(c.text).signals, c.signals) << c.name;
}

TEST(TurnTaskStrategy, ListsKeepOrderAndStrippedWords) {
  // Adjacent literals join into one message. Quotes, commas and semicolons around a word are
  // stripped, so `"/Users/me/a.txt",` is listed as /Users/me/a.txt.
  const TurnTaskStrategy s = strategy_of(
      "  \"/Users/me/a.txt\", 'file:///tmp/x'; ~/b https://github.com/a/b>https://x.org "
      "http://www.GITHUB.com/c/d\"q /home/me/Documents/r.md /Users/ ~/x.zip\u3000~/y  ");
  // A URL ends at `>` or `"` even with no space there: `d"q` keeps only the d, and the x.org
  // address after `>` is not listed. The host matches in any case, but the text is kept as
  // written.
  EXPECT_EQ(s.github_urls, (std::vector<std::string>{"https://github.com/a/b", "http://www.GITHUB.com/c/d"}));
  // Split at Unicode white space (the ideographic space too); "/Users/" has the 7 bytes it needs.
  EXPECT_EQ(s.local_paths, (std::vector<std::string>{"/Users/me/a.txt", "file:///tmp/x", "~/b",
                                                      "/home/me/Documents/r.md", "/Users/", "~/x.zip", "~/y"}));
  // Raised by ~/x.zip, the only word here with a package extension.
  EXPECT_TRUE(s.skill_package_path);
}

TEST(TurnTaskStrategy, OnlyTheNewestUserMessageCounts) {
  // The role is compared exactly, so "User" is not a user message and this list has none to
  // choose.
  const std::vector<ChatMessageInput> none{{"assistant", "a.skill", {}}, {"User", "b.skill", {}}};
  EXPECT_FALSE(detect_turn_task_strategy(none));
  EXPECT_FALSE(detect_turn_task_strategy({}));

  // The older user message carries a package and the assistant names both tokens, but the last
  // user message has neither. Any leak from the earlier two would make the result differ from a
  // default strategy.
  const std::vector<ChatMessageInput> messages{
      {"user", "here", {{"pkg.skill", "/tmp/pkg.skill", std::nullopt, std::nullopt}}},
      {"assistant", "mcp skill", {}},
      {"user", "thanks", {{"notes", "/tmp/notes.txt", std::nullopt, std::nullopt}}},
  };
  const auto strategy = detect_turn_task_strategy(messages);
  ASSERT_TRUE(strategy);
  EXPECT_EQ(*strategy, TurnTaskStrategy{});

  // The text names no package, so the signal can come only from the attachment's path, which
  // matches despite its capitals and trailing space. The path adds no skill token or path hint of
  // its own.
  const TurnTaskStrategy attached = strategy_of("install this", {{"x", "/tmp/Pkg.Skill ", std::nullopt, std::nullopt}});
  EXPECT_TRUE(attached.skill_package_attachment);
  EXPECT_EQ(attached.signals, (Signals{"skill_package_attachment"}));
}

TEST(TurnTaskStrategy, Predicates) {
  // The last extension decides, so a.tar.gz fails, and a name is needed before it, so .skill and
  // dir/.zip fail too. The \xff row feeds a byte that is not valid UTF-8.
  const std::pair<const char*, bool> paths[] = {
      {"a.zip", true},           {"dir/B.SKILL", true},   {"x.skill ", true},  {R"(C:\Users\me\x.skill)", true},
      {".skill", false},         {"dir/.zip", false},     {"skill", false},    {"a.zip/", false},
      {"a.tar.gz", false},       {"a.zipx", false},       {"a.", false},       {"a.\xff", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(is_skill_package_path(path), expected) << path;

  EXPECT_TRUE(contains_ignore_ascii_case("Use MCP here", "mcp"));
  // An empty needle is found in any text.
  EXPECT_TRUE(contains_ignore_ascii_case("x", ""));
  EXPECT_FALSE(contains_ignore_ascii_case("mc p", "mcp"));
  EXPECT_FALSE(contains_ignore_ascii_case("Ä", "ä"));  // only ASCII letters fold
}

}  // namespace
}  // namespace halvet
