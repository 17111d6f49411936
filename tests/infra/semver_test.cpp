// Semantic versions: what reads and what is refused, with the reason.
#include "infra/semver.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

TEST(SemanticVersion, ValidVersionsReadIntoTheirParts) {
  struct Case {
    const char* text;
    // The three numbers are unsigned 64-bit, so the table can include 18446744073709551615, the
    // highest value that type holds. The refused table below has the value one higher, which must
    // be reported as too large and not wrap to 0.
    std::uint64_t major, minor, patch;
    const char* pre_release;
    const char* build;
  };
  const Case cases[] = {
      {"2606.29.1", 2606, 29, 1, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.2.3-0.x-y.007z", 1, 2, 3, "0.x-y.007z", ""},  // 007z is alphanumeric, so zeros may lead
      {"1.2.3+build.007", 1, 2, 3, "", "build.007"},     // build identifiers may have leading zeros
      {"1.2.3-rc-1+sha.5114f85", 1, 2, 3, "rc-1", "sha.5114f85"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    // An assertion, not an expectation: the test must stop here on a failed parse, because the
    // lines below dereference the result.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre_release) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(SemanticVersion, MalformedVersionsAreRefusedWithTheirReason) {
  // Text is neither trimmed nor repaired: a trailing space makes the patch "not a number".
  // "2606..1" does have three parts, so the complaint is about the empty minor, not the shape. In
  // "1.2.3+a+b" the first plus starts the build metadata and the second is an invalid character
  // inside it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "expected MAJOR.MINOR.PATCH"},
      {"2606.29", "expected MAJOR.MINOR.PATCH"},
      {"2606.29.1.0", "expected MAJOR.MINOR.PATCH"},
      {"v2606.29.1", "major version is not a number"},
      {"2606..1", "empty minor version"},
      {"2606.29.01", "leading zero in the patch version"},
      {"2606.29.1 ", "patch version is not a number"},
      {"18446744073709551616.0.0", "major version is too large"},
      {"1.2.3-", "empty identifier in the pre-release"},
      {"1.2.3-a..b", "empty identifier in the pre-release"},
      {"1.2.3-01", "leading zero in a numeric identifier of the pre-release"},
      {"1.2.3-a_b", "invalid character in the pre-release"},
      {"1.2.3+", "empty identifier in the build metadata"},
      {"1.2.3+a+b", "invalid character in the build metadata"},
  };
  for (const auto& [text, reason] : cases) {
    auto v = parse_semantic_version(text);
    ASSERT_FALSE(v.has_value()) << text;
    // The whole message is compared, including the input in backquotes, so any change of wording
    // in the parser has to be made here too.
    EXPECT_EQ(v.error(), "invalid semantic version `" + std::string(text) + "`: " + reason);
  }
}

}  // namespace
}  // namespace halvet
