// The global rules file: its template per language, the comment check when saving, the
// summary of rule lines, the overview's JSON and a folder's own HALVET.md.
#include "chat/global_rules/global_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "infra/files.h"
#include "infra/text.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHomeTest;

// Runs the global rules functions inside a private home folder and compares what they return with
// what is on disk. Loading the overview creates a missing file from a template and may swap an
// untouched template for another language, so it can write as well as read. Saving trims the text,
// refuses an unclosed comment and turns blank input back into a template. The summary is what
// remains once comments and headings without rules are dropped, and reading another folder's rules
// creates nothing there.
class GlobalRulesTest : public IsolatedHomeTest {};

TEST_F(GlobalRulesTest, TheFirstStartWritesTheChineseTemplateAndLanguagesPickTheirs) {
  auto overview = load_global_rules_overview(std::nullopt);
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_TRUE(overview->exists);
  EXPECT_EQ(overview->content, default_rules_template(std::nullopt));
  EXPECT_TRUE(overview->content.starts_with("# Halvet 全局偏好\n\n<!--\n"));
  // Pins the length of the template, so adding or removing a line there means changing this number
  // too.
  EXPECT_EQ(std::count(overview->content.begin(), overview->content.end(), '\n'), 19);
  EXPECT_EQ(overview->summary, std::nullopt);
  EXPECT_TRUE(overview->updated_at.has_value());
  EXPECT_EQ(read_file_text(home_.app_data() / "HALVET.md").value(), overview->content);

  // Case and surrounding blanks in the language code are ignored.
  EXPECT_TRUE(default_rules_template(std::string_view("EN")).starts_with("# Halvet Global Preferences\n"));
  EXPECT_TRUE(default_rules_template(std::string_view(" ja ")).starts_with("# Halvet 全体設定\n"));
  // Codes outside the known ones get the Chinese default, even "zh-CN", because there is no match
  // on the part before the hyphen.
  for (std::string_view other : {"zh-CN", "fr", "zh"})
    EXPECT_EQ(default_rules_template(other), default_rules_template(std::nullopt)) << other;
  // A template must hold nothing but headings and comments; a stray line of text would show up as
  // a rule the user did not write.
  for (std::string_view language : {"en", "ja", "zh"})
    EXPECT_EQ(rules_summary_of(default_rules_template(language)), std::nullopt) << language;
}

// An untouched template follows the language the page asks in; a file the user wrote in,
// even one line, is never replaced.
TEST_F(GlobalRulesTest, AnUntouchedTemplateTakesTheLanguageOfTheOverview) {
  const fs::path file = home_.app_data() / "HALVET.md";
  ASSERT_TRUE(load_global_rules_overview(std::nullopt));
  struct Step {
    std::optional<std::string_view> language;
    std::string starts;
  };
  // The steps share one file and each starts from what the last one left, so their order matters.
  // The two "kept" rows prove something because the file is already English: falling back to the
  // default template would turn it Chinese.
  const std::vector<Step> steps = {
      {"en", "# Halvet Global Preferences\n"},
      {std::nullopt, "# Halvet Global Preferences\n"},  // no language: kept
      {"fr", "# Halvet Global Preferences\n"},          // not a language of the page: kept
      {"ja", "# Halvet 全体設定\n"},
      {"zh", "# Halvet 全局偏好\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.language.value_or("(none)")));
    auto overview = load_global_rules_overview(step.language);
    ASSERT_TRUE(overview) << overview.error();
    EXPECT_TRUE(overview->content.starts_with(step.starts)) << overview->content;
    EXPECT_EQ(read_file_text(file).value(), overview->content);
  }
  // The complete template plus one line is the closest a user's file can come to an untouched one,
  // and it must still survive a request for English.
  const std::string edited = default_rules_template(std::string_view("zh")) + "- 回答要简短\n";
  ASSERT_TRUE(write_file_atomic(file, edited));
  ASSERT_TRUE(load_global_rules_overview(std::string_view("en")));
  EXPECT_EQ(read_file_text(file).value(), edited);
}

TEST_F(GlobalRulesTest, SavingChecksCommentsAndWritesTheTrimmedText) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<int> bad_line;
  } cases[] = {
      {"blank lines then an open comment", "\n\n<!-- never closed", 1},
      {"open comment on line 3", "# Rules\nBe brief.\n<!-- open", 3},
      {"closed, word, open", "<!-- a --> word <!-- b", 1},
      {"two openers, one closer", "<!-- a <!-- b --> rule", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_global_rules(c.content, std::string_view("en"));
    if (c.bad_line) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "Malformed HTML comment in HALVET.md near line " + std::to_string(*c.bad_line) +
                                   ": found '<!--' without a closing '-->'. Close the comment or remove it before "
                                   "saving.");
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->content, std::string(trim(c.content)) + "\n");
      // Holds for the single accepted case: the first closer ends the comment, the second opener
      // inside it counts as plain text, and "rule" is left over.
      EXPECT_EQ(saved->summary, std::optional<std::string>("rule"));
    }
  }
  // Puts known text in place first, so that the refused save after it has something it could have
  // damaged.
  ASSERT_TRUE(save_global_rules("  keep me  ", std::nullopt));
  EXPECT_FALSE(save_global_rules("x <!-- y", std::nullopt));
  EXPECT_EQ(read_file_text(home_.app_data() / "HALVET.md").value(), "keep me\n");  // a refused save changes nothing
  // Blank content is a reset to the template of the given language, not an empty file.
  auto reset = save_global_rules(" \n\t ", std::string_view("en"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->content, default_rules_template("en"));
}

TEST(GlobalRulesSummary, RuleLinesWithoutEmptySections) {
  struct Case {
    const char* text;
    // A heading stays only if a rule line follows before the next heading: "# Top" and "## Other"
    // go, "## Style" stays. An unclosed comment is kept as ordinary text. Lines are trimmed and
    // blank ones dropped, carriage returns included.
    std::optional<std::string> summary;
  } cases[] = {
      {"# Top\n## Style\nBe brief.\n## Other\n", "## Style\nBe brief."},
      {"# Only\n<!-- note -->\n## Heads\n", std::nullopt},
      {"  \n", std::nullopt},
      {"# Top\n<!-- never closed\nrule", "# Top\n<!-- never closed\nrule"},
      {"\r\n  first  \r\n\r\n# H\nsecond\r\n", "first\n# H\nsecond"},
  };
  for (const Case& c : cases) EXPECT_EQ(rules_summary_of(c.text), c.summary) << c.text;
}

TEST_F(GlobalRulesTest, OverviewJsonAndFolderRules) {
  const fs::path folder = home_.path() / "work";
  fs::create_directories(folder);
  auto absent = read_rules_overview(folder, std::nullopt);
  ASSERT_TRUE(absent);
  // Compared as text, so the order of the keys counts too. An absent file has no summary or update
  // time key at all, rather than null ones.
  EXPECT_EQ(to_json_text(absent->to_json()),
            to_json_text(OrderedJson{{"exists", false},
                                     {"path", (folder / "HALVET.md").string()},
                                     {"content", ""},
                                     {"default_template", default_rules_template(std::nullopt)}}));
  EXPECT_EQ(load_folder_rules_summary(folder).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / "HALVET.md"));

  ASSERT_TRUE(write_file_atomic(folder / "HALVET.md", "# Folder\nUse metric units.\n"));
  EXPECT_EQ(load_folder_rules_summary(folder).value(), std::optional<std::string>("# Folder\nUse metric units."));

  // A link to a file outside the folder, and a FIFO, count as absent.
  const fs::path outside = home_.path() / "secret.txt";
  ASSERT_TRUE(write_file_atomic(outside, "api key 123"));
  // Removes the name in the folder before each new kind of file, since neither a link nor a FIFO
  // can be created over an existing name. Removing a link leaves its target alone.
  fs::remove(folder / "HALVET.md");
  fs::create_symlink(outside, folder / "HALVET.md");
  EXPECT_EQ(load_folder_rules_summary(folder).value(), std::nullopt);
  fs::remove(folder / "HALVET.md");
  // A plain blocking open of a FIFO without a writer waits forever, so a reader that did not look
  // at the file type would hang here.
  ASSERT_EQ(::mkfifo((folder / "HALVET.md").c_str(), 0600), 0);
  EXPECT_EQ(load_folder_rules_summary(folder).value(), std::nullopt);

  // A rules file that is no UTF-8 fails with the read error.
  fs::create_directories(home_.app_data());
  // The byte 0xff cannot occur in UTF-8. The result is an error and not an empty summary, which
  // keeps an unreadable file distinct from an absent one.
  ASSERT_TRUE(write_file_atomic(home_.app_data() / "HALVET.md", "\xff\xfe"));
  EXPECT_EQ(load_global_rules_summary().error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace halvet
