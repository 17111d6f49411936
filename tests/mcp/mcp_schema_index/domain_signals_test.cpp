// The ranking text of a message (its signal tokens and domain words) and the domain bonus.
#include "mcp/mcp_schema_index/domain_signals.h"

#include <gtest/gtest.h>

#include <string>

namespace halvet {
namespace {

TEST(DomainSignals, RankingTextTable) {
  struct Case {
    std::string message;
    std::string ranking_text;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      // "glp" hits pharma and biology whatever else the tokenizer draws.
      {"GLP-1 agonists",
       "GLP-1 agonists signals: agonists glp domain: life science biomedical biopharma pharmaceutical therapeutic "
       "drug target disease clinical trial pipeline pharmacology biology modality protein receptor peptide antibody "
       "sequence mechanism"},
      {"Find GLP1 analogues",
       "Find GLP1 analogues signals: analogues find glp1 domain: life science biomedical biopharma pharmaceutical "
       "therapeutic drug target disease clinical trial pipeline pharmacology biology modality protein receptor "
       "peptide antibody sequence mechanism"},
      // Chemistry alone: the six shared words and the nine chemistry words.
      {"smiles",
       "smiles signals: smiles domain: life science biomedical biopharma pharmaceutical therapeutic small molecule "
       "compound chemical molecular structure smiles admet scaffold"},
      // Han tokens first, then longer before shorter, then bytes; twelve of them.
      {"aa bbbbbb cc dddd eeeeeeeeee ff gggg hhh iii jjjjjjjj kk llll mmmmm nn 模型 数据",
       "aa bbbbbb cc dddd eeeeeeeeee ff gggg hhh iii jjjjjjjj kk llll mmmmm nn 模型 数据 signals: 数据 模型 "
       "eeeeeeeeee jjjjjjjj bbbbbb mmmmm dddd gggg llll hhh iii aa"},
  };
  for (const Case& c : cases) EXPECT_EQ(domain_signals(c.message), c.ranking_text) << c.message;
}

TEST(DomainSignals, LongMessagesAreCutTwice) {
  const std::string message = std::string(2000, 'q');
  const std::string text = domain_signals(message);
  // The first line is the message cut to 800 characters; the one-token signals line follows.
  EXPECT_EQ(text, std::string(800, 'q') + "... signals: " + std::string(2000, 'q').substr(0, 387) + "...");
  EXPECT_EQ(text.size(), 1203u);
}

TEST(DomainSignals, BonusPerSharedDomainCappedAt024) {
  const TokenSet pharma_query = tokenize_for_recall(domain_signals("clinical pipeline review"));
  const TokenSet all_domains = tokenize_for_recall(domain_signals("protein drug molecule"));
  const TokenSet no_domain = tokenize_for_recall(domain_signals("weather in paris"));
  EXPECT_FLOAT_EQ(domain_signal_bonus(pharma_query, "drugdb", "tool for drug lookups"), 0.14f);
  // The query's domain line carries "biopharma": any hit makes the query a pharma one.
  EXPECT_FLOAT_EQ(domain_signal_bonus(tokenize_for_recall(domain_signals("smiles")), "s", "drug"), 0.14f);
  EXPECT_FLOAT_EQ(domain_signal_bonus(all_domains, "s", "drug protein"), 0.24f);
  EXPECT_FLOAT_EQ(domain_signal_bonus(all_domains, "s", "drug protein molecule"), 0.24f);
  EXPECT_FLOAT_EQ(domain_signal_bonus(all_domains, "s", "molecule"), 0.12f);
  EXPECT_FLOAT_EQ(domain_signal_bonus(no_domain, "s", "drug protein molecule"), 0.0f);
  EXPECT_FLOAT_EQ(domain_signal_bonus(all_domains, "s", "weather"), 0.0f);
}

TEST(DomainSignals, TermSets) {
  EXPECT_TRUE(has_pharma_terms({"激动剂"}));
  EXPECT_TRUE(has_biology_terms({"target"}));
  EXPECT_TRUE(has_pharma_terms({"target"}));
  EXPECT_TRUE(has_chemistry_terms({"小分子"}));
  EXPECT_FALSE(has_chemistry_terms({"small", "molecules"}));
  EXPECT_FALSE(has_biology_terms({}));
}

}  // namespace
}  // namespace halvet
