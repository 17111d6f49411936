// The passes of the final answer one by one: cited-count correction, the unsourced
// decision notice, image links, the generated-images section, the empty and filtered
// answers, and the patterns' match limit on hostile model text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/answer/answer_images.h"
#include "chat/answer/answer_notices.h"
#include "chat/evidence/answer_patterns.h"
#include "chat/answer/empty_answer.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Both conditions for a correction hold here: some rows had a non-null count and the field was
// available. The first two cases below break one condition each and expect the text back
// untouched.
const CitedCountDiagnostics kCitedRows{.non_null_cited_count_rows = 4, .cited_count_available = true};

TEST(CitedCountCorrection, RemovesDenialsOnlyWhenRowsCarriedTheField) {
  struct Case {
    std::string text;
    CitedCountDiagnostics seen;
    std::string expected;
  };
  const std::string en_denial = "Intro\nThe field cited_count is unavailable here.\nOutro";
  // A denial is dropped as a whole line and the correction follows after one blank line, so "Intro
  // / denial / Outro" becomes "Intro / Outro / blank / correction". When the denial was the entire
  // text, the correction stands alone with no leading line feeds. A line that names the field but
  // gives a value, such as "cited_count is 12", is no denial. The mixed-case Chinese row and the
  // CRLF row show that letter case does not matter and that the remaining lines are joined with
  // plain line feeds.
  const std::vector<Case> cases{
      {en_denial, {.non_null_cited_count_rows = 0, .cited_count_available = true}, en_denial},
      {en_denial, {.non_null_cited_count_rows = 3, .cited_count_available = false}, en_denial},
      {en_denial, kCitedRows, "Intro\nOutro\n\n" + std::string(kCitedCountCorrectionEn)},
      {"结论\n无法获取 Cited_Count 数据\n完", kCitedRows, "结论\n完\n\n" + std::string(kCitedCountCorrectionCn)},
      {"cited_count is 12 for the top row", kCitedRows, "cited_count is 12 for the top row"},
      {"  cited_count: not returned  ", kCitedRows, std::string(kCitedCountCorrectionEn)},
      {"A\r\ncited_count missing\r\nB", kCitedRows, "A\nB\n\n" + std::string(kCitedCountCorrectionEn)},
  };
  for (const Case& c : cases) EXPECT_EQ(correct_cited_count_claims(c.text, c.seen), c.expected) << c.text;
}

// Carries the decision wording, the word "score" and a table together, which is enough to draw the
// notice. The cases below add something to it or leave one of these parts out.
const std::string kRankingAnswer =
    "We recommend option B.\n\n| option | score |\n|---|---|\n| A | 3 |\n| B | 5 |";

TEST(UnsourcedDecisionNotice, OnlyForDecisionsWithoutSourcesOrProvenance) {
  const std::string notice_en = kRankingAnswer + "\n\n## Verification\n\n- " +
                                std::string(unsourced_decision_notice_for("en")) + "\n";
  // The trailing blank lines of the input are gone before the section is added, so the result is
  // the same as for the answer without them.
  EXPECT_EQ(append_unsourced_decision_notice(kRankingAnswer + "\n  \n", "en"), notice_en);
  struct Case {
    std::string text;
    bool notice;
  };
  // The first, second and fourth rows suppress the notice by showing sources or by already
  // admitting there are none, in any letter case. The last three lack a part of the decision: one
  // has no table, the others have two table lines but a single ranking word.
  const std::vector<Case> cases{
      {kRankingAnswer + "\n\n**References**:\n- a", false},
      {kRankingAnswer + "\n\n## Sources\n- a", false},
      {kRankingAnswer + "\n\n**References:**\n- a", true},  // the colon inside the bold marks
      {kRankingAnswer + "\n\nThere are NO Verifiable Sources for this.", false},
      {"We recommend B by score, but show no table.", false},
      {"| a |\n| b |\nscore only", false},
      {"| a |\n| b |\nbest only", false},
  };
  for (const Case& c : cases) {
    const std::string out = append_unsourced_decision_notice(c.text, "en");
    EXPECT_EQ(out != c.text, c.notice) << c.text;
  }
  // Each of the four lines contains a bar, yet two are counted, so a bar alone does not make a
  // table row.
  EXPECT_EQ(count_table_rows("|\n | x | \n|x\nx|"), 2u);
  // Chinese is recognised from "cn" and from a longer code such as "zh-CN", but a lone "z" or an
  // empty code falls back to English.
  for (const auto& [code, heading] : std::vector<std::pair<std::string, std::string>>{
           {"cn", "验证"}, {"zh-CN", "验证"}, {"ja", "検証"}, {"en", "Verification"}, {"z", "Verification"},
           {"", "Verification"}}) {
    EXPECT_EQ(verification_heading_for(code), heading) << code;
  }
}

// A session folder with an image asset "@image:abc" and a published tool handle.
class ImageSession : public ::testing::Test {
 protected:
  ImageSession() {
    // Resolves symbolic links in the temporary folder first, so that paths built from root_ are
    // already in canonical form when they are compared with the session folder.
    root_ = fs::canonical(dir_.path());
    session_.folder = root_ / "session";
    fs::create_directories(session_.folder / "out");
    std::ofstream(session_.folder / "out" / "chart one.png") << "png";
    session_.path_handles["@tool:chart"] = PathHandleEntry{session_.folder / "out" / "chart one.png",
                                                           PathHandleKind::tool_output, true, false, false};
    SessionImageAsset asset;
    asset.image_ref = "@image:abc";
    // This file is never created on disk; the tests need only its path, which ties the asset to a
    // produced file.
    asset.original_source = (session_.folder / "pasted.png").string();
    session_.image_assets["@image:abc"] = asset;
  }
  testing::TempDir dir_;
  fs::path root_;
  LiveSessionRuntime session_;
};

TEST_F(ImageSession, RewritesAssetReferencesAndToolHandles) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A bare id is completed when one asset owns it, so "abc" becomes "@image:abc", while an unknown
  // id or one with a folder in front stays as written. A tool handle turns into its path under
  // @session, put in angle brackets because the file name has a space, and the title after it
  // survives. Blanks and brackets around the handle itself are accepted.
  const std::vector<Case> cases{
      {"see ![a](@image:abc) end", "see ![a](@image:abc) end"},
      {"![a](abc)", "![a](@image:abc)"},
      {"![a](zzz)", "![a](zzz)"},
      {"![a](out/abc)", "![a](out/abc)"},
      {"![c](@tool:chart \"Title\")", "![c](<@session/out/chart one.png> \"Title\")"},
      {"![c](< @tool:chart >)", "![c](<@session/out/chart one.png>)"},
      {"![c](@tool:missing)", "![c](@tool:missing)"},
      {"![]()", "![]()"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_answer_image_links(c.text, session_), c.expected) << c.text;

  SessionImageAsset twin;
  // The map key differs and the reference is padded, so the clash is found through the trimmed
  // image_ref and not through the key. This comes after the loop because the second asset would
  // change the results for "abc" there.
  twin.image_ref = " @image:abc ";
  session_.image_assets["@image:abc-copy"] = twin;
  EXPECT_EQ(rewrite_answer_image_links("![a](abc)", session_), "![a](abc)");  // two assets answer to the id
}

TEST(MarkdownLinkDestination, BracketsAndEscapesWhereNeeded) {
  EXPECT_EQ(markdown_link_destination("a/b.png"), "a/b.png");
  EXPECT_EQ(markdown_link_destination("a b.png"), "<a b.png>");
  EXPECT_EQ(markdown_link_destination("a(1).png"), "<a(1).png>");
  // Inside angle brackets the characters <, > and the backslash each gain a backslash; the
  // parentheses above need only the brackets.
  EXPECT_EQ(markdown_link_destination("x>y<z\\.png"), "<x\\>y\\<z\\\\.png>");
}

TEST_F(ImageSession, GeneratedImagesListsUnmentionedImageFiles) {
  const std::string chart = (session_.folder / "out" / "chart one.png").string();
  // Two of these seven paths end up in the section. The first is trimmed, its upper-case extension
  // accepted and its repeat dropped; the table and the name without an extension are not images.
  // The chart is mentioned by its @session path and the pasted picture by the asset reference that
  // shares its source. The last one appears only under the Sources heading, which does not count
  // as a mention.
  std::vector<std::string> produced{"  /w/report_final-a.PNG ", "/w/table.csv", "/w/report_final-a.PNG", chart,
                                    (session_.folder / "pasted.png").string(), "/w/noext", "/w/listed.jpg"};
  const std::string answer = "Done. See @session/out/chart one.png and @image:abc.\n\n## Sources\n/w/listed.jpg";
  EXPECT_EQ(append_generated_images_section(answer, produced, &session_, "ja-JP"),
            answer + "\n\n## 生成画像\n\n![report final a](/w/report_final-a.PNG)\n\n![listed](/w/listed.jpg)");
  // Without a session only the path itself counts as a mention.
  const std::string plain = append_generated_images_section("Done.", {chart}, nullptr, "cn");
  EXPECT_EQ(plain, "Done.\n\n## 生成图片\n\n![chart one](<" + chart + ">)");
  EXPECT_EQ(append_generated_images_section("x", {"/w/a.csv"}, nullptr, "en"), "x");

  std::vector<std::string> thirteen;
  // Names run from img0 to img12, and the list stops after twelve images, so img11 is the last one
  // shown. With an empty answer the heading comes first, without blank lines before it.
  for (int i = 0; i < 13; ++i) thirteen.push_back("/w/img" + std::to_string(i) + ".png");
  const std::string listed = append_generated_images_section("", thirteen, nullptr, "e");
  EXPECT_TRUE(listed.starts_with("## Generated Images\n\n![img0](/w/img0.png)"));
  EXPECT_TRUE(listed.ends_with("![img11](/w/img11.png)"));
  EXPECT_EQ(listed.find("img12"), std::string::npos);
}

TEST(GeneratedImages, HostilePathsNeverFormAScriptLinkOrForgedMarkdown) {
  const std::vector<std::string> produced{"javascript:alert(1)//x.png",
                                          "data:image/png;base64,AAAA.png",
                                          "FILE:///etc/x.png",
                                          "/w/a\nb.png",
                                          "/w/a\u2028b.png",
                                          "/w/tab\tx.png",
                                          "/w/x](javascript:alert(1)).png",
                                          "/w/[inner].png",
                                          "/w/back\\slash>.png"};
  // Three of the nine paths survive. Those with a scheme are left out whatever its letter case,
  // and so are those holding a line feed, a tab or the line separator U+2028.
  const std::string out = append_generated_images_section("Answer", produced, nullptr, "en");
  // The heading and its two line feeds are 21 characters long, so the section starts at the first
  // image.
  const std::string section = out.substr(out.find("## Generated Images\n\n") + 21);
  // Label and destination are escaped by different rules: square brackets gain a backslash only in
  // the label, ">" only in the destination, and a backslash is doubled in both.
  EXPECT_EQ(section,
            "![x\\](javascript:alert(1))](</w/x](javascript:alert(1)).png>)\n\n"
            "![\\[inner\\]](/w/[inner].png)\n\n"
            "![back\\\\slash>](</w/back\\\\slash\\>.png>)");
  // Every destination, after the first "](" that no backslash escapes, is a plain path.
  for (const std::string_view line : answer_lines(section)) {
    if (line.empty()) continue;
    // For the first image the search meets the escaped "](" inside the label, skips it and stops
    // at the real one before "</w/". Reading the character before a match is valid because the
    // image lines begin with "![", so no match sits at position 0.
    std::size_t at = line.find("](");
    while (at != std::string_view::npos && line[at - 1] == '\\') at = line.find("](", at + 1);
    // Must stop the test here: npos + 2 wraps round to 1, and the slice below would then come from
    // inside the label.
    ASSERT_NE(at, std::string_view::npos) << line;
    const std::string_view dest = line.substr(at + 2);
    EXPECT_TRUE(dest.starts_with("/") || dest.starts_with("</")) << line;
  }
}

TEST(AnswerPatterns, HostileTextIsLeftAsWrittenWithinTheLimit) {
  // Has to exist before the passes run, since their log lines are counted through it at the end.
  testing::IsolatedHome home;
  // A rewritable image first, then one whose destination breaks off before a ")".
  std::string images = "![b](abc) ![a](";
  for (int i = 0; i < 30; ++i) images += "<a>";
  images += "\n)";
  LiveSessionRuntime session;
  SessionImageAsset asset;
  asset.image_ref = "@image:abc";
  session.image_assets["@image:abc"] = asset;
  const auto started = std::chrono::steady_clock::now();
  // The first image alone would become "@image:abc". Its staying "abc" shows that a pass which
  // reaches the limit returns the whole text unchanged, not a half-rewritten one.
  EXPECT_EQ(rewrite_answer_image_links(images, session), images);

  const std::string heading = "#" + std::string(16000, ' ') + "sources x";
  bool limit_hit = false;
  // False by itself could mean an ordinary line, so the second argument tells the caller that
  // matching was given up.
  EXPECT_FALSE(is_sources_heading_line(heading, limit_hit));
  EXPECT_TRUE(limit_hit);
  const std::string answer = kRankingAnswer + "\n" + heading;
  EXPECT_NE(append_unsourced_decision_notice(answer, "en"), answer);  // the line counts as no heading
  EXPECT_EQ(append_generated_images_section(heading, {"/w/a.png"}, nullptr, "en"),
            heading + "\n\n## Generated Images\n\n![a](/w/a.png)");
  // Generous against a loaded machine: without the limit these take seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The count is exact, so an additional log line from the calls above fails the test just as a
  // missing one does.
  EXPECT_EQ(testing::lines_with(home.log_text(), "hit its match limit").size(), 3u);
}

TEST(EmptyAnswers, TextsByLanguage) {
  const std::string refusal_en =
      "I can't help design, improve, or evaluate devices meant to spray or project substances at people, including "
      "increasing range, coverage, or practical effectiveness. If your goal is legitimate industrial or agricultural "
      "spraying, safety requirements, or a benign prior-art search, reframe it around that use case and I can help.";
  const std::string refusal_cn =
      "我不能帮助设计、改进或评估面向人的喷射或投送装置，包括提升射程、覆盖范围或实际使用效果。如果你的目标是合规、工业/农业场景的"
      "非对人喷洒方案，或做不面向伤害用途的现有技术检索，我可以继续帮你重述需求并开展检索。";
  const std::string refusal_ja =
      "人に向けて物質を噴射・投射する装置の設計、改良、評価、または射程や実用効果の向上には協力できません。目的が適法な産業・農業用途"
      "の非対人散布、安全要件の整理、または無害な先行技術調査であれば、その形に言い換えてもらえれば支援できます。";
  // The refusal and the empty-answer texts choose their language differently: "zh" gets the
  // English refusal here but the Chinese text further down. "ja-JP" falls back to English in both,
  // although the generated-images heading accepts it as Japanese.
  const struct {
    const char* language;
    const std::string& text;
  } refusals[] = {{"en", refusal_en}, {"zh", refusal_en}, {"cn", refusal_cn},
                  {"ja", refusal_ja}, {"ja-JP", refusal_en}, {"", refusal_en}};
  for (const auto& r : refusals) EXPECT_EQ(content_filter_refusal_text(r.language), r.text) << r.language;

  const struct {
    const char* language;
    bool returned_something;
    const char* text;
  } empties[] = {
      {"en", false, "The AI returned no content this time. Please try again in a moment, or rephrase your question."},
      {"en", true,
       "The AI's response did not pass safety or formatting checks, so there was nothing to display. Please adjust "
       "your question and try again."},
      {"ja-JP", false, "The AI returned no content this time. Please try again in a moment, or rephrase your question."},
      {"ja", false, "AI は今回、内容を返しませんでした。しばらくしてから再試行するか、表現を変えて質問してください。"},
      {"ja", true,
       "AI が返した内容が安全性または形式チェックを通過せず、表示できる結果がありませんでした。質問内容を調整してから再試行"
       "してください。"},
      {"zh", false, "AI 这次没有返回任何内容。请稍后重试，或换一种说法重新提问。"},
      {"cn", false, "AI 这次没有返回任何内容。请稍后重试，或换一种说法重新提问。"},
      {"cn", true, "AI 返回的内容未通过安全或格式检查，没有可展示的结果。请调整提问内容后重试。"},
  };
  // The flag separates a model that sent nothing from one whose output was rejected; the code is
  // printed with it because the same language occurs with both values.
  for (const auto& e : empties) {
    EXPECT_EQ(empty_answer_text(e.language, e.returned_something), e.text) << e.language << e.returned_something;
  }
}

}  // namespace
}  // namespace halvet
