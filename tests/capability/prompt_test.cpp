// The system prompt and the scheduler intent router prompt against their fixtures, and the
// edge forms of their parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "capability/prompt.h"
#include "capability/system_prompt_contexts.h"
#include "infra/llm/system_prompt.h"
#include "infra/text.h"
#include "infra/version.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// The fixture with the managed Python version of this build in place of its placeholder.
std::string capability_fixture(const std::string& name) {
  // A fixture without the placeholder comes back unchanged, so the scheduler texts can use the
  // same helper. With the version filled in here, a new managed version needs no edit to the
  // fixture files.
  return replace_all_text(
      testing::slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "capability" / "fixtures" / name),
      "@MANAGED_PYTHON_VERSION@", kManagedPythonVersion);
}

TEST(SchedulerIntentPrompt, TextsEqualTheirFixtures) {
  // The last turn is the latest one and the two before it are only context. The language, date and
  // timezone are passed with spaces or a line feed around them; the fixture holds what must become
  // of that.
  const std::vector<std::string> turns{"remind me", "the plants", "in 10 minutes\nplease"};
  const SchedulerIntentPrompt prompt =
      scheduler_intent_router_prompt(" zh-CN ", " 2026-12-18 10:00\n", "Asia/Shanghai ", turns);
  EXPECT_EQ(prompt.system_text, capability_fixture("scheduler_intent_system.txt"));
  EXPECT_EQ(prompt.user_text, capability_fixture("scheduler_intent_user.txt"));
}

TEST(SchedulerIntentPrompt, UserTextEdgeForms) {
  // With no earlier turns the list is not left out; it holds a single entry numbered 0.
  const std::string tail_none = "\n\nEarlier user turns for context only (oldest to newest):\n0. (none)\n";
  // The smallest input: no language and no turns, so "unknown" and "(none)" stand in for them.
  EXPECT_EQ(scheduler_intent_router_prompt(std::nullopt, "d", "z", {}).user_text,
            "Fallback UI language:\nunknown\n\nCurrent local datetime:\nd\n\nTimezone:\nz\n\nLatest user turn:\n(none)" +
                tail_none);
  // One character over the limit: the turn is cut to 1000 characters and gets "...". The blank
  // language next to it is treated like a missing one.
  const std::vector<std::string> one{std::string(1001, 'a')};
  EXPECT_EQ(scheduler_intent_router_prompt("   ", "d", "z", one).user_text,
            "Fallback UI language:\nunknown\n\nCurrent local datetime:\nd\n\nTimezone:\nz\n\nLatest user turn:\n" +
                std::string(1000, 'a') + "..." + tail_none);
  // With two turns the long one is no longer the latest. It becomes number 1 in the list of
  // earlier turns, and the same limit applies there.
  const std::vector<std::string> two{std::string(1001, 'b'), "now"};
  EXPECT_NE(scheduler_intent_router_prompt("en", "d", "z", two).user_text.find("\n1. " + std::string(1000, 'b') + "...\n"),
            std::string::npos);
}

}  // namespace
}  // namespace halvet

// ---- the system prompt --------------------------------------------------------------------

namespace halvet {
namespace {

// The date and weekday are passed in and not read from a clock, so the prompts are the same on
// each run and can be compared with fixtures.
constexpr std::string_view kPromptDate = "2026-12-18";
constexpr std::string_view kPromptWeekday = "Friday";

// One prompt to build and the fixture it must equal. The fixture name also labels failures, and an
// absent language means that no language directive is written.
struct PromptFixtureCase {
  const char* fixture;
  SystemPromptContext context;
  std::optional<std::string_view> language;
  SystemPromptVariant variant;
};

// Two contexts in two variants give four prompts. Only the full context comes with a language, so
// the fixtures cover prompts with and without the directive.
std::vector<PromptFixtureCase> prompt_fixture_cases() {
  using V = SystemPromptVariant;
  return {
      {"system_prompt_empty_context_full.txt", testing::empty_system_prompt_context(), std::nullopt, V::Full},
      {"system_prompt_empty_context_minimal.txt", testing::empty_system_prompt_context(), std::nullopt, V::Minimal},
      {"system_prompt_full_context_full.txt", testing::full_system_prompt_context(), "zh-CN", V::Full},
      {"system_prompt_full_context_minimal.txt", testing::full_system_prompt_context(), "zh-CN", V::Minimal},
  };
}

std::string prompt_of(const PromptFixtureCase& c) {
  return build_system_prompt(c.context, c.variant, c.language, kPromptDate, kPromptWeekday);
}

// For tests that look at single lines of a prompt; they leave the language out unless they are
// about the directive.
std::string prompt_with(const SystemPromptContext& context, SystemPromptVariant variant,
                        std::optional<std::string_view> language = std::nullopt) {
  return build_system_prompt(context, variant, language, kPromptDate, kPromptWeekday);
}

// Counts matches that do not overlap, since the search goes on behind the last match: "aa" occurs
// once in "aaa". The part must not be empty, because the position would then never advance.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The line that begins with `prefix`, or "" when there is none.
std::string prompt_line(std::string_view prompt, std::string_view prefix) {
  for (std::string_view line : text_lines(prompt)) {
    // The first matching line wins. It is returned as a copy because callers pass a temporary
    // prompt, and a view into it would dangle.
    if (line.starts_with(prefix)) return std::string(line);
  }
  return "";
}

TEST(SystemPrompt, VariantsEqualTheirFixtures) {
  for (const PromptFixtureCase& c : prompt_fixture_cases()) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(prompt_of(c), capability_fixture(c.fixture));
  }
}

// Every Python version the prompt names ("Python 3.x", "version: 3.x", "target: 3.x") is
// the one environments are built with.
TEST(SystemPrompt, NamesNoPythonVersionButTheManagedOne) {
  // The word boundaries keep a number such as 13.5 from matching. What matches is the major and
  // minor part, so the constant is compared in that form.
  const std::regex version(R"(\b3\.[0-9]+\b)");
  for (const PromptFixtureCase& c : prompt_fixture_cases()) {
    SCOPED_TRACE(c.fixture);
    // The regex iterators point into this string, so it needs a name and must outlive the loop.
    const std::string prompt = prompt_of(c);
    std::size_t named = 0;
    for (std::sregex_iterator it(prompt.begin(), prompt.end(), version), end; it != end; ++it, ++named)
      EXPECT_EQ(it->str(), kManagedPythonVersion) << it->position();
    // Without this check, a prompt that names no version at all would pass the loop unnoticed.
    EXPECT_GE(named, 1u);
  }
}

TEST(SystemPrompt, EachVariantSplitsIntoThreeGroupsThatJoinBack) {
  for (const PromptFixtureCase& c : prompt_fixture_cases()) {
    SCOPED_TRACE(c.fixture);
    const std::string prompt = prompt_of(c);
    const SystemPromptParts parts = split_system_prompt(prompt);
    // The three groups are told apart by their headings: the dynamic and runtime parts must each
    // begin with their own, and everything before them is the stable part.
    ASSERT_FALSE(parts.stable.empty());
    ASSERT_TRUE(parts.dynamic.starts_with("## DYNAMIC CAPABILITIES\n"));
    ASSERT_TRUE(parts.runtime.starts_with("## RUNTIME\n"));
    EXPECT_TRUE(parts.stable.starts_with(kIdentityBlock));
    // The parts do not include the blank line between them, so joining them with two line feeds
    // gives the prompt back, apart from white space at its ends.
    EXPECT_EQ(parts.stable + "\n\n" + parts.dynamic + "\n\n" + parts.runtime, std::string(trim(prompt)));
  }
}

TEST(SystemPrompt, IdentityBlockOpensBothVariants) {
  // The lines below are views into this string, so it is kept in a variable for as long as they
  // are used.
  const std::string identity = build_identity_block();
  const std::vector<std::string_view> lines = text_lines(identity);
  // The indexes count from 0, so lines[14] is the fifteenth of the 19 lines. A line added to or
  // removed from the block means changing these numbers too.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[14], "- Current workspace uses remote model processing for chat responses.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "## IDENTITY & TRUST");
  // Both variants begin with the identical block, followed by a blank line and the next heading.
  for (SystemPromptVariant variant : {SystemPromptVariant::Full, SystemPromptVariant::Minimal})
    EXPECT_TRUE(prompt_with(testing::full_system_prompt_context(), variant).starts_with(identity + "\n\n## "));
}

TEST(SystemPrompt, RoutingSectionHasEightGroupsInBothModes) {
  struct Case {
    RoutingMode mode;
    std::size_t rule_lines;
  };
  // The compact mode drops rules but no group: 39 rule lines where the full mode has 73, under
  // eight titles in both. Adding or removing a rule means changing these counts.
  for (const Case& c : {Case{RoutingMode::Full, 73}, Case{RoutingMode::Compact, 39}}) {
    const std::string section = build_routing_section("## HEADING", c.mode);
    const std::vector<std::string_view> lines = text_lines(section);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "## HEADING");
    std::size_t titles = 0, rules = 0;
    // Starts behind the heading, which also means that lines[i - 1] exists for each title.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].starts_with("- ")) {
        ++rules;
      } else if (!lines[i].empty()) {
        // Any line that is neither empty nor a rule counts as a title, so a rule wrapped onto a
        // second line would be caught here, by the missing colon or by the title count.
        ++titles;
        EXPECT_TRUE(lines[i].ends_with(":")) << lines[i];
        EXPECT_EQ(lines[i - 1], "") << lines[i];  // every title follows an empty line
      }
    }
    EXPECT_EQ(titles, 8u);
    EXPECT_EQ(rules, c.rule_lines);
    // The section ends without a line feed; the blank line before the next heading is not part of
    // it.
    EXPECT_FALSE(section.ends_with("\n"));
  }
}

TEST(SystemPrompt, VariantsCarryTheirOwnSections) {
  const SystemPromptContext context = testing::full_system_prompt_context();
  const std::string full = prompt_with(context, SystemPromptVariant::Full);
  const std::string minimal = prompt_with(context, SystemPromptVariant::Minimal);
  // Each heading that belongs to one variant is also checked to be absent from the other, so a
  // section added to both by mistake is noticed.
  EXPECT_NE(full.find("\n\n## CAPABILITY EXPANSION & MUTATION\n"), std::string::npos);
  EXPECT_EQ(full.find("## CORE OPERATING CONTRACTS"), std::string::npos);
  EXPECT_EQ(full.find("## PROMPT MODE"), std::string::npos);
  EXPECT_NE(full.find("\n\n## TOOL ROUTING & NON-OBVIOUS CONTRACTS\n"), std::string::npos);
  EXPECT_NE(minimal.find("\n\n## CORE OPERATING CONTRACTS\n"), std::string::npos);
  EXPECT_EQ(minimal.find("## CAPABILITY EXPANSION & MUTATION"), std::string::npos);
  EXPECT_NE(minimal.find("\n\n## PROMPT MODE\n\nMode: minimal."), std::string::npos);
  EXPECT_NE(minimal.find("\n\n## TOOL ROUTING INVARIANTS\n"), std::string::npos);

  // The minimal variant names capabilities only as capability->tool pairs.
  EXPECT_EQ(minimal.find("[provider="), std::string::npos);
  EXPECT_EQ(prompt_line(minimal, "- registered_capabilities: "),
            "- registered_capabilities: paper.fetch->mcp_lumetra__fetch_documents, "
            "paper.search->mcp_lumetra__search_documents, patent.fetch->mcp_lumetra__fetch_documents, "
            "patent.search->mcp_lumetra__search_documents, web.search->mcp_tavily__tavily_search");
  // The full variant writes the same capability with spaces around the arrow and with its details
  // in brackets, and does so exactly once.
  EXPECT_EQ(occurrences(full, "paper.search -> mcp_lumetra__search_documents [provider=lumetra;"), 1u);

  // The contract texts pass unchanged: the escaped quotes and the fences.
  EXPECT_NE(full.find(R"(or \"no new X after Y\", verify)"), std::string::npos);
  EXPECT_NE(full.find("exactly ` ```echarts ` and"), std::string::npos);
}

TEST(SystemPrompt, SkillShortlist) {
  struct Case {
    const char* label;
    std::vector<PromptSkillSummary> skills;
    std::string shortlist;
  };
  // One skill more than the list takes: s0 to s23 are shown and s24 is dropped without a mark.
  std::vector<PromptSkillSummary> twenty_five;
  for (int i = 0; i < 25; ++i) twenty_five.push_back({"s" + std::to_string(i), "", "", "enabled"});
  std::string first_twenty_four = "s0";
  for (int i = 1; i < 24; ++i) first_twenty_four += "; s" + std::to_string(i);
  // Twelve skills stay under the limit of 24, and 150 characters stay under the limit for a
  // description, so only the limit on the whole list applies. Joined they are 10 * 154 + 2 * 155 +
  // 11 * 2 = 1872 characters, more than the 1600 allowed.
  std::vector<PromptSkillSummary> long_ones;
  for (int i = 0; i < 12; ++i) long_ones.push_back({"n" + std::to_string(i), "", std::string(150, 'd'), "active"});
  std::string long_joined;
  for (int i = 0; i < 12; ++i) long_joined += (i ? "; n" : "n") + std::to_string(i) + ": " + std::string(150, 'd');

  // The status is trimmed and compared without regard to case, but "enable" does not count as
  // enabled. Line feeds inside an alias or description become spaces, and blank ones are left out
  // together with their punctuation. Names and aliases are cut at 80 characters, descriptions at
  // 160.
  const Case cases[] = {
      {"none", {}, "none"},
      {"disabled only", {{"a", "", "", "disabled"}, {"b", "", "", "enable"}}, "none"},
      {"status forms", {{"a", "", "", " Enabled "}, {"b", "", "", "ACTIVE"}, {"c", "", "", "disabled"}}, "a; b"},
      {"alias and description",
       {{" a ", " x\ny ", " first\nsecond ", "enabled"}, {"b", "  ", "  ", "enabled"}},
       "a (alias: x y): first second; b"},
      {"cuts", {{std::string(81, 'n'), std::string(81, 'a'), std::string(161, 'd'), "enabled"}},
       std::string(80, 'n') + "... (alias: " + std::string(80, 'a') + "...): " + std::string(160, 'd') + "..."},
      {"at most twenty-four", twenty_five, first_twenty_four},
      {"the whole list cut", long_ones, long_joined.substr(0, 1600) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SystemPromptContext context;
    context.skills = c.skills;
    // The shortlist must be the same in both variants.
    for (SystemPromptVariant variant : {SystemPromptVariant::Full, SystemPromptVariant::Minimal})
      EXPECT_EQ(prompt_line(prompt_with(context, variant), "- enabled_skill_shortlist: "),
                "- enabled_skill_shortlist: " + c.shortlist);
  }
}

TEST(SystemPrompt, DynamicBlockLines) {
  SystemPromptContext context;
  // The summary holds only white space. The expected line below ends at the closing bracket, with
  // no colon and nothing behind it.
  context.capability_rows = {{"patent.search", "mcp_a__s", "a", "mcp_server", " \n ", "prompt_view_rows", "structured_rows"}};
  // The last field marks a broker-like server. b has a detail longer than a line takes, and two
  // servers are marked so that a workflow written once per broker would show up as two.
  context.mcp_servers = {{"a", "active", "stdio", " ", "  ", 2, false}, {"b", "active", "stdio", std::string(80, 'x'), "", 1, true},
                         {"c", "active", "stdio", "stdio via command", "", 5, true}};
  const std::string full = prompt_with(context, SystemPromptVariant::Full);
  const std::string minimal = prompt_with(context, SystemPromptVariant::Minimal);
  // A blank summary, blank role counts and a blank transport detail add nothing.
  EXPECT_EQ(prompt_line(full, "- patent.search"),
            "- patent.search -> mcp_a__s [provider=a; source=mcp_server; follow_up=prompt_view_rows; "
            "content_format=structured_rows]");
  EXPECT_EQ(prompt_line(full, "- a ["), "- a [active; transport=stdio; tools=2]");
  // The detail of 80 characters is cut to 72 and then gets "...".
  EXPECT_EQ(prompt_line(full, "- b ["), "- b [active; transport=stdio; tools=1] (broker-like): " + std::string(72, 'x') + "...");
  // Without a web.search row both variants say so; two broker-like servers give one workflow.
  EXPECT_EQ(occurrences(full, "- `web.search` unavailable: if public-web evidence is needed"), 1u);
  EXPECT_EQ(occurrences(minimal, "\n- `web.search` unavailable in this turn."), 1u);
  EXPECT_EQ(occurrences(full, "Broker-like MCP Workflow:"), 1u);
  // The number in brackets is the server's tool count; the minimal variant leaves out the state
  // and the transport.
  EXPECT_EQ(prompt_line(minimal, "- active_mcp_servers: "), "- active_mcp_servers: a(2), b(1), c(5)");
  EXPECT_NE(full.find("\nActive MCP server count: 3"), std::string::npos);

  // A row for another capability than exactly web.search does not count.
  context.capability_rows.push_back({"web.search.v2", "t", "p", "tool", "", "f", "c"});
  EXPECT_NE(prompt_with(context, SystemPromptVariant::Full).find("`web.search` unavailable"), std::string::npos);
  // Once a row has exactly this name the notice goes away in both variants, even though the row
  // for web.search.v2 is still there.
  context.capability_rows.push_back({"web.search", "t", "p", "tool", "", "f", "c"});
  for (SystemPromptVariant variant : {SystemPromptVariant::Full, SystemPromptVariant::Minimal})
    EXPECT_EQ(prompt_with(context, variant).find("`web.search` unavailable"), std::string::npos);
}

TEST(SystemPrompt, MinimalListsAreCut) {
  SystemPromptContext context;
  // Each pair takes 33 or 34 characters, so 40 of them with their separators come to 1428, well
  // over the limit of 480.
  for (int i = 0; i < 40; ++i)
    context.capability_rows.push_back({"patent.search", "mcp_server__tool_" + std::to_string(i), "", "", "", "", ""});
  // Entries such as "server_0(1)" are shorter, but 40 of them still make 548 characters against a
  // limit of 320.
  for (int i = 0; i < 40; ++i)
    context.mcp_servers.push_back({"server_" + std::to_string(i), "active", "stdio", "", "", 1, false});
  const std::string minimal = prompt_with(context, SystemPromptVariant::Minimal);
  const std::string rows = prompt_line(minimal, "- registered_capabilities: ");
  const std::string servers = prompt_line(minimal, "- active_mcp_servers: ");
  // The limit covers only the text behind the label, and the three dots come on top of it.
  EXPECT_EQ(rows.size(), std::string_view("- registered_capabilities: ").size() + 480 + 3);
  EXPECT_TRUE(rows.ends_with("..."));
  EXPECT_EQ(servers.size(), std::string_view("- active_mcp_servers: ").size() + 320 + 3);
  EXPECT_TRUE(servers.ends_with("..."));
}

TEST(SystemPrompt, LanguageDirective) {
  // The expected text is compared only as the beginning of the line, so it can stop at "All" where
  // the directive goes on.
  struct Case {
    std::optional<std::string_view> language;
    std::string expected_line;  // the directive's second line; empty: no directive
  };
  const std::string unavailable =
      "This system directive is authoritative for this turn. Configured chat language is unavailable; use English for "
      "assistant user-visible prose.";
  // Only an absent language leaves the directive out. A blank one, "mixed" and "unknown", in any
  // case and with spaces around them, give the English wording instead. Any other value is written
  // just as it was passed: " fr " keeps its spaces, which puts two before it and one before the
  // full stop.
  const Case cases[] = {
      {std::nullopt, ""},
      {" MIXED ", unavailable},
      {"Unknown", unavailable},
      {"  ", unavailable},
      {"", unavailable},
      {"zh-CN", "This system directive is authoritative for this turn. Configured chat language: zh-CN. All"},
      {" fr ", "This system directive is authoritative for this turn. Configured chat language:  fr . All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language.value_or("(absent)")));
    const std::string prompt = prompt_with(SystemPromptContext{}, SystemPromptVariant::Minimal, c.language);
    constexpr std::string_view kHeading = "\n\n## LANGUAGE DIRECTIVE\n";
    const std::size_t at = prompt.find(kHeading);
    if (c.expected_line.empty()) {
      EXPECT_EQ(at, std::string::npos);
      // There is no directive to look at, so the checks below do not apply.
      continue;
    }
    // Has to stop the test when the heading is missing, because the offset below would be far
    // beyond the end of the prompt.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(prompt.compare(at + kHeading.size(), c.expected_line.size(), c.expected_line), 0);
    // The directive keeps its final line feed before the date block.
    EXPECT_NE(prompt.find("configured chat language.\n\n\n## DATE & RUNTIME METADATA\n"), std::string::npos);
  }
}

TEST(SystemPrompt, RuntimeBlock) {
  SystemPromptContext context;
  // The line feed must become a space; otherwise the rest of the issue would start a line of its
  // own in the prompt.
  context.runtime_issue = "a\nb";
  context.isolated_runtime_support = false;
  const std::string full = prompt_with(context, SystemPromptVariant::Full);
  const std::string minimal = prompt_with(context, SystemPromptVariant::Minimal);
  EXPECT_EQ(prompt_line(full, "- current session runtime issue: "), "- current session runtime issue: a b");
  EXPECT_EQ(prompt_line(full, "- isolated runtime support: "), "- isolated runtime support: not available");
  // The context names no version here, and the line says so instead of being dropped.
  EXPECT_EQ(prompt_line(full, "- managed python version: "), "- managed python version: unknown");
  EXPECT_EQ(prompt_line(minimal, "- runtime_issue: "), "- runtime_issue: a b");
  // The three flags are off in a default context, and each is written by itself: setting the
  // session flag further down changes only the first of them.
  EXPECT_EQ(prompt_line(minimal, "- runtime_ready: "), "- runtime_ready: session=no bootstrap=no managed_python=no");
  context.session_runtime_ready = true;
  context.runtime_issue.reset();
  const std::string ready = prompt_with(context, SystemPromptVariant::Minimal);
  EXPECT_EQ(prompt_line(ready, "- runtime_ready: "), "- runtime_ready: session=yes bootstrap=no managed_python=no");
  // prompt_line gives "" for a missing line, so this shows that the label disappears too when
  // there is no issue.
  EXPECT_EQ(prompt_line(ready, "- runtime_issue: "), "");
}

TEST(CompactLine, TrimCutAndLineFeeds) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The text is trimmed before its length is measured, so "\n\nabc\n" fits into 3. Line feeds turn
  // into spaces, but a carriage return stays. The cut may leave a space before the dots, as in "a
  // ...". Length is counted in characters, not bytes: two of the four Chinese characters are kept,
  // though each takes three bytes in UTF-8. The wide space U+3000 is trimmed like an ordinary one.
  const Case cases[] = {
      {"  a\nb  ", 10, "a b"},
      {"\n\nabc\n", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"a\nbcd", 2, "a ..."},
      {"专利检索", 2, "专利..."},
      {"\u3000 ", 5, ""},
      {"x\r\ny", 10, "x\r y"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_line(c.text, c.max), c.expected) << c.text;
}

TEST(WorkingContextsBlock, RenderedFromTheContext) {
  SystemPromptContext context;
  // A block with nothing to say is absent, not an empty string, so no heading is written for it.
  EXPECT_EQ(build_working_contexts_block(context).working_contexts, std::nullopt);
  EXPECT_EQ(build_working_contexts_block(context).global_rules, std::nullopt);

  // The first entry has only white space and disappears, heading included. The second is trimmed
  // at its ends only: the empty line inside it and the indent before "second" stay.
  context.working_contexts = {{"a", "@folder:a", " \n\t \n"}, {"b", "@folder:b", "\n first\n\n second \n"},
                              {"c", "@folder:c", "third"}};
  // Rules made of white space count as no rules.
  context.global_rules = " \n";
  WorkingContextBlocks blocks = build_working_contexts_block(context);
  EXPECT_EQ(blocks.working_contexts,
            "## WORKING CONTEXTS\n\nTreat each entry as folder-scoped working rules. Apply a folder's rules only when "
            "the current task touches that folder, its files, or its artifacts.\n### b [@folder:b]\nfirst\n\n second\n"
            "### c [@folder:c]\nthird");
  EXPECT_EQ(blocks.global_rules, std::nullopt);

  // Leaves only the blank entry "a". The list is not empty, but none of its entries has text, so
  // the whole block is dropped.
  context.working_contexts.resize(1);
  context.global_rules = "\n Rule one.\n\nRule two. \n";
  blocks = build_working_contexts_block(context);
  EXPECT_EQ(blocks.working_contexts, std::nullopt);
  // The rules are trimmed too, but this block ends with a line feed of its own, which the block of
  // working contexts does not.
  EXPECT_EQ(blocks.global_rules,
            "## GLOBAL HALVET RULES\n\nTreat this as explicit long-lived user-approved working rules for Halvet. Follow "
            "it unless the current user instruction overrides it.\nRule one.\n\nRule two.\n");
  // The global rules close the stable group with three line feeds.
  EXPECT_NE(prompt_with(context, SystemPromptVariant::Full).find("Rule two.\n\n\n## DYNAMIC CAPABILITIES\n"),
            std::string::npos);
}

TEST(SchedulerIntentPrompt, OneTurnIsTheLatest) {
  // A single turn is the latest one and is not repeated among the earlier turns. It is short
  // enough to pass unchanged, line feed included, while the language is trimmed to "en".
  const std::vector<std::string> one{"in 5 minutes\nremind me"};
  const std::string user = scheduler_intent_router_prompt(" en ", "d", "z", one).user_text;
  EXPECT_EQ(user,
            "Fallback UI language:\nen\n\nCurrent local datetime:\nd\n\nTimezone:\nz\n\nLatest user turn:\nin 5 "
            "minutes\nremind me\n\nEarlier user turns for context only (oldest to newest):\n0. (none)\n");
}

}  // namespace
}  // namespace halvet
