// The recall tokenizer: what each kind of word keeps or drops, version numbers, Han runs
// with their n-grams, the stop words, and the normaliser and n-gram helpers.
#include "infra/llm/recall_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(RecallTokens, TableOfTexts) {
  struct Case {
    std::string text;
    TokenSet tokens;
  };
  const Case cases[] = {
      {"", {}},
      // Years only among plain numbers; letter-digit words kept; versions from their own rule.
      {"Q3 2024 revenue v2.1", {"q3", "2024", "revenue", "v2", "v2.1"}},
      {"3 1850 2101 1900 2100 12345", {"1900", "2100"}},
      // Single letters and stop words go; the check is on the whole normalised word.
      {"The user", {"the"}},
      {"a b c x", {}},
      {"Session RESPONSE prefers users", {"users"}},
      {"GLP-1 agonists", {"glp", "agonists"}},
      {"snake_case kebab-case", {"snake", "case", "kebab"}},
      // Versions: case folded, up to four parts, whole words only.
      {"V10.2.3.4.5 rev7", {"v10", "v10.2.3.4", "rev7"}},
      // A Han run of two stays whole, even a stop word: stop words apply to other words.
      {"用户", {"用户"}},
      {"药", {}},
      {"小分子化合物", {"小分子化合物", "小分", "分子", "子化", "化合", "合物", "小分子", "分子化", "子化合", "化合物"}},
      // Han mixed with Latin letters is kept whole, lower-cased.
      {"GLP激动剂", {"glp激动剂"}},
      {"Ünïcode", {"code"}},  // letters outside A-Z break the word
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_for_recall(c.text), c.tokens) << c.text;
}

TEST(RecallTokens, OptionalTextAndHelpers) {
  EXPECT_TRUE(tokens_of_optional_text(std::nullopt).empty());
  EXPECT_EQ(tokens_of_optional_text(std::string("drug target")), (TokenSet{"drug", "target"}));

  EXPECT_EQ(normalize_token_text("  Hello__World--x\u3000y!?  "), "hello world x y");
  EXPECT_EQ(normalize_token_text("a!b"), "ab");  // dropped without a blank
  EXPECT_EQ(normalize_token_text("靶点 TARGET"), "靶点 target");

  EXPECT_EQ(char_ngrams("abcd", 3), (std::vector<std::string>{"abc", "bcd"}));
  EXPECT_EQ(char_ngrams("靶点x", 2), (std::vector<std::string>{"靶点", "点x"}));
  EXPECT_TRUE(char_ngrams("ab", 3).empty());

  EXPECT_TRUE(contains_han_char("x分"));
  EXPECT_FALSE(contains_han_char("\u3400x"));  // outside U+4E00..U+9FFF
}

}  // namespace
}  // namespace halvet
