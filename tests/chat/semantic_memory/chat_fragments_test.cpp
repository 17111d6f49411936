// The chat.md parse of long-term memory: turns, exchanges, header values, times, the
// summary and fragment limits, and the text helpers.
#include "chat/semantic_memory/chat_fragments.h"

#include <gtest/gtest.h>

#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

struct ParsedExchanges {
  std::uint64_t turn_count = 0;
  std::vector<std::pair<std::string, std::string>> fragments;  // user, assistant
  std::vector<std::uint64_t> indexes;
};

constexpr std::string_view kLongReply = "This reply has clearly more than forty characters in it.";

std::optional<ParsedExchanges> parse_exchanges(const std::string& body) {
  auto parsed = parse_chat_markdown_fragments("s-1", "/nowhere/chat.md", "# Title\n\n" + body, std::nullopt, std::nullopt);
  if (!parsed) return std::nullopt;
  ParsedExchanges out;
  out.turn_count = parsed->turn_count;
  for (const ChatFragment& f : parsed->fragments) {
    out.fragments.emplace_back(f.user_text, f.assistant_text);
    out.indexes.push_back(f.fragment_index);
  }
  return out;
}

TEST(ChatFragments, TurnsAndExchanges) {
  const std::string reply(kLongReply);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> turns;  // none: no parse
    std::vector<std::pair<std::string, std::string>> fragments;
  } cases[] = {
      {"no turn header", "just text\n", std::nullopt, {}},
      {"user without reply", "## [USER]\nhello\n", std::nullopt, {}},
      {"header spellings", "## [ user ]\nq\n## [ Assistant ]\n  " + reply + "\n", 1, {{"q", reply}}},
      {"tool header is body", "## [USER]\nq\n## [ASSISTANT]\n" + reply + "\n## [TOOL]\nout\n", 1,
       {{"q", reply + " ## [TOOL] out"}}},
      {"assistant first and system between", "## [ASSISTANT]\nignored\n## [USER]\nq\n## [SYSTEM]\nsys\n## [ASSISTANT]\n" + reply,
       1, {{"q", reply}}},
      {"user user assistant", "## [USER]\nfirst\n## [USER]\nsecond\n## [ASSISTANT]\n" + reply, 1, {{"second", reply}}},
      {"user assistant assistant", "## [USER]\nq\n## [ASSISTANT]\none\n## [ASSISTANT]\n" + reply, 1,
       {{"q", "one " + reply}}},
      {"39 characters", "## [USER]\nq\n## [ASSISTANT]\n" + std::string(39, 'a'), 1, {}},
      {"40 characters", "## [USER]\nq\n## [ASSISTANT]\n" + std::string(40, 'a'), 1, {{"q", std::string(40, 'a')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_exchanges(c.body);
    ASSERT_EQ(parsed.has_value(), c.turns.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->turn_count, *c.turns);
    EXPECT_EQ(parsed->fragments, c.fragments);
  }
  // A thin exchange leaves a gap in the indexes.
  const auto gap = parse_exchanges("## [USER]\na\n## [ASSISTANT]\n" + reply + "\n## [USER]\nb\n## [ASSISTANT]\nshort\n" +
                                   "## [USER]\nc\n## [ASSISTANT]\n" + reply);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->indexes, (std::vector<std::uint64_t>{0, 2}));
}

TEST(ChatFragments, HeaderValuesTitleAndTimes) {
  ScopedTimeZone zone("UTC-2");  // POSIX: two hours east of UTC
  const std::string turns = "## [USER]\nq\n## [ASSISTANT]\n" + std::string(kLongReply) + "\nLoaded Skills: late\n";
  const std::string text =
      "#  \n# Real title\nLoaded Skills:\nLoaded Skills: alpha, beta\nActive Skill: gamma\n"
      "Created: 2024-03-05 14:07:09\nLast Updated: 2024-03-05T14:07:09+08:00\n" + turns;
  auto parsed = parse_chat_markdown_fragments("s-1", "/nowhere/chat.md", text, std::string("  "), std::string("x"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->title, "Real title");
  EXPECT_EQ(parsed->skill_context, "alpha, beta");
  EXPECT_EQ(parsed->created_at, "2024-03-05T12:07:09+00:00");
  EXPECT_EQ(parsed->updated_at, "2024-03-05T06:07:09+00:00");
  EXPECT_EQ(parsed->content_hash, memory_content_hash(text));

  auto active = parse_chat_markdown_fragments("sid", "/nowhere/chat.md", "Active Skill: gamma\n" + turns, std::nullopt,
                                              std::string(" caller "));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->title, "sid");
  EXPECT_EQ(active->skill_context, "gamma");
  auto caller = parse_chat_markdown_fragments("sid", "/nowhere/chat.md", turns, std::string(" Given "), std::string(" caller "));
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->title, "Given");
  EXPECT_EQ(caller->skill_context, "caller");
}

TEST(ChatFragments, AMissingTimeTakesTheFileTime) {
  testing::TempDir dir;
  const auto path = dir.path() / "chat.md";
  ASSERT_TRUE(write_file_atomic(path, "x"));
  const auto modified = file_modified_time(path);
  ASSERT_TRUE(modified);
  auto parsed = parse_chat_markdown_fragments("s", path, "## [USER]\nq\n## [ASSISTANT]\n" + std::string(kLongReply),
                                              std::nullopt, std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->updated_at, rfc3339_utc_offset(*modified));
}

TEST(ChatFragments, SummaryGoalsAndSignals) {
  const std::string reply(kLongReply);
  auto parsed = parse_chat_markdown_fragments(
      "s", "/nowhere/chat.md",
      "## [USER]\nA\n## [ASSISTANT]\n" + reply + "\n## [USER]\nB\n## [ASSISTANT]\n" + reply +
          "\n## [USER]\nB\n## [ASSISTANT]\n" + reply,
      std::string("Battery"), std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->summary_text, "title: Battery\nfirst_goal: A\nrecent_goals: A | B\nsignals: battery");

  // Fifteen tokens give fourteen signals; a Han token comes before a longer Latin one.
  std::string words = "电池";
  for (char c = 'a'; c < 'a' + 14; ++c) words += std::string(" ") + std::string(10, c);
  auto many = parse_chat_markdown_fragments("s", "/nowhere/chat.md", "## [USER]\n" + words + "\n## [ASSISTANT]\n" + reply,
                                            std::string("t"), std::nullopt);
  ASSERT_TRUE(many);
  const std::string signals = many->summary_text.substr(many->summary_text.find("signals: ") + 9);
  EXPECT_TRUE(signals.starts_with("电池 aaaaaaaaaa ")) << signals;
  EXPECT_EQ(std::count(signals.begin(), signals.end(), ' '), 13);
  // The fragment text and its id.
  const ChatFragment& f = parsed->fragments.front();
  EXPECT_EQ(f.fragment_text, "Session: Battery\n\nUpdated: " + parsed->updated_at + "\n\nUser:\nA\n\nAssistant:\n" + reply);
  EXPECT_EQ(f.fragment_id, memory_content_hash("s:0:" + f.fragment_text));
}

TEST(ChatFragments, TextHelpers) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"a\r\n```b```\n\n  c", 100, "a b c"},
      {"see @session/report.md", 100, "see  report.md"},
      {"x</long_term_memory>y<long_term_memory>z", 100, "x y z"},
      {std::string(200, 'q'), 180, std::string(180, 'q') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_memory_text(c.text, c.limit), c.expected) << c.text;

  ScopedTimeZone zone("UTC-2");
  EXPECT_EQ(format_local_minute("2024-05-01T08:30:00Z"), "2024-05-01 10:30");
  EXPECT_EQ(format_local_minute("  not a time but a longer text  "), "not a time but a lo...");
  // A local time that the clock skips is not accepted.
  ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(parse_memory_timestamp("2024-03-31 02:30:00"), std::nullopt);
  EXPECT_EQ(parse_memory_timestamp("2024-03-31 03:30:00"), std::optional<std::string>("2024-03-31T01:30:00+00:00"));
}

}  // namespace
}  // namespace halvet
