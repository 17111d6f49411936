// Source labels in their canonical form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chat/evidence/model_sources.h"
#include "chat/evidence/source_label.h"

namespace halvet {
namespace {

// Separates a strict label form, the letter S with a positive number, from the wider form accepted
// for labels written by the model. Both ignore case, surrounding brackets and leading zeros, so
// "[s01]" and "s03" become "S1" and "S3".
TEST(SourceLabel, Cases) {
  struct Row {
    const char* input;
    std::optional<std::string> expected;
  };
  // The number must fit 32 bits: 4294967295 passes and one more is refused. Blanks are trimmed
  // outside the brackets but not inside them, hence "[ S1 ]" fails.
  const Row rows[] = {
      {"S1", "S1"},        {" [s01] ", "S1"},   {"[[S+7]]", "S7"},        {"]S3[", "S3"},
      {"S4294967295", "S4294967295"},           {"S4294967296", std::nullopt}, {"", std::nullopt},
      {"S", std::nullopt}, {"S+", std::nullopt}, {"S-", std::nullopt},   {"S-1", std::nullopt},
      {"S0", std::nullopt}, {"T1", std::nullopt}, {"S1a", std::nullopt}, {"[ S1 ]", std::nullopt},
      {"card-7", std::nullopt}, {"S١", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_source_label(row.input), row.expected) << row.input;
}

TEST(SourceLabel, LowercaseKeys) {
  EXPECT_EQ(lowercase_key("  S12 "), "s12");
  EXPECT_EQ(lowercase_key(" \t"), std::nullopt);
}

TEST(SourceLabel, ModelSourceLabels) {
  struct Row {
    const char* input;
    std::optional<std::string> expected;
  };
  // Text that is no S number may still pass as an upper-cased label, which is why "S0" is valid
  // here but not above. The two long rows mark the limit: 33 characters are refused, 32 accepted.
  const Row rows[] = {
      {"s03", "S3"},        {"S+3", "S3"},          {"S0", "S0"},          {"S 1", std::nullopt},
      {"ref a", std::nullopt}, {"p-12", "P-12"},    {"[1]", "1"},          {"a/b.c", "A/B.C"},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", std::nullopt}, {"abcdefghijklmnopqrstuvwxyzabcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_model_source_label(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace halvet
