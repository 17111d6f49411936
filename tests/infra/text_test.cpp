/*
 * Checks text helpers that work on raw bytes, mostly through tables of literal inputs and exact
 * outputs. UTF-8 validation, repair, counting and decoding agree on one rule: an ill-formed
 * stretch counts as one U+FFFD for each maximal subpart. Lower-casing and XML cleaning replace
 * such bytes in the same way, while trimming, ASCII case mapping and percent decoding pass them
 * through. The inputs sit mainly at the edges of these rules: first and last code points,
 * truncated sequences, empty text, and bytes that resemble part of another character.
 */
#include "infra/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string input;
  std::string sanitized;  // equals input when the input is valid
  // Counts the scalars after repair, each replacement as one: "ok" with a truncated sequence gives
  // 3.
  std::size_t scalars;
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, ValidatesSanitizesAndCounts) {
  const Utf8Case& c = GetParam();
  // A row has no flag for validity: input that repair leaves unchanged is valid. A row with a
  // wrong sanitized text therefore fails the validity check as well.
  const bool valid = c.sanitized == c.input;
  EXPECT_EQ(is_valid_utf8(c.input), valid);
  EXPECT_EQ(sanitize_utf8(c.input), c.sanitized);
  EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  EXPECT_EQ(scalar_count(c.input), c.scalars);
}

TEST(Text, AsciiCheckFindsAHighByteAnywhere) {
  EXPECT_TRUE(is_ascii(""));
  // 0x7F is the highest ASCII value, so a full run of it must still pass.
  EXPECT_TRUE(is_ascii(std::string(200, '\x7F')));
  // The positions are the first and last byte and both sides of the 64 and 128 byte marks, where a
  // check that reads in blocks could miss one.
  for (std::size_t at : {0u, 7u, 63u, 64u, 127u, 128u, 199u}) {
    std::string text(200, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(is_ascii(text)) << at;
    EXPECT_FALSE(is_ascii(std::string_view(text).substr(0, at + 1))) << at;
    // The high byte now lies just past the end of the view and must not count. At position 0 the
    // view is empty.
    EXPECT_TRUE(is_ascii(std::string_view(text).substr(0, at))) << at;
  }
}

// How many replacements a row expects depends on where a sequence stops being possible. E2 82 is a
// proper beginning cut short, so it gives one. In ED A0 80 the second byte is already not allowed
// after ED, so each of the three bytes gives its own. The standard's example adds up to 10: four
// letters, three truncated sequences and three lone continuation bytes.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Table,
    ::testing::Values(
        Utf8Case{"empty", "", "", 0},
        Utf8Case{"ascii", "plain text", "plain text", 10},
        Utf8Case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
        Utf8Case{"edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                 "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 6},
        Utf8Case{"overlong_two", "\xC0\x80", R + R, 2},
        Utf8Case{"overlong_c1", "\xC1\xBF", R + R, 2},
        Utf8Case{"overlong_three", "\xE0\x80\x80", R + R + R, 3},
        Utf8Case{"overlong_four", "\xF0\x80\x80\x80", R + R + R + R, 4},
        Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R, 3},
        Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 1},
        Utf8Case{"above_max_f4", "\xF4\x90\x80\x80", R + R + R + R, 4},
        Utf8Case{"above_max_f5", "\xF5\x80\x80\x80", R + R + R + R, 4},
        Utf8Case{"lone_continuation", "a\x80z", "a" + R + "z", 3},
        Utf8Case{"byte_ff", "\xFF", R, 1},
        Utf8Case{"truncated_three_at_end", "ok\xE2\x82", "ok" + R, 3},
        Utf8Case{"truncated_three_then_ascii", "\xE2\x82"
                                               "A",
                 R + "A", 2},
        Utf8Case{"truncated_four", "\xF0\x9F\x98", R, 1},
        Utf8Case{"truncated_then_lead", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9", 2},
        // The Unicode standard's own example of U+FFFD per maximal subpart.
        Utf8Case{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + R + R + R + "b" + R + "c" + R + R + "d", 10},
        Utf8Case{"after_long_ascii_run", "abcdefghijklmnop\xFFqrstuvwxyz0123456789",
                 "abcdefghijklmnop" + R + "qrstuvwxyz0123456789", 37}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(Text, NextScalarDecodesAndStepsOverIllFormedSubparts) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xC3";
  std::vector<std::pair<char32_t, std::size_t>> seen;  // scalar, position after it
  // The loop has no step of its own, because next_scalar moves pos forward. It must do so for
  // ill-formed bytes too, or the loop would never end.
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    seen.emplace_back(c, pos);
  }
  // The four-byte character ends at 7. E2 82 is one truncated sequence and moves to 9; the final
  // C3 is a second one and moves to 10, the length of the text.
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {U'\u00E9', 3}, {U'\U0001F600', 7}, {0xFFFD, 9}, {0xFFFD, 10}};
  EXPECT_EQ(seen, expected);
}

TEST(Text, AppendUtf8RoundTripsThroughNextScalar) {
  // These are the lowest and highest scalars for each encoded length: one byte up to 7F, two up to
  // 7FF, three up to FFFF and four up to 10FFFF.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, c);
    ASSERT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(c);
    std::size_t pos = 0;
    EXPECT_EQ(next_scalar(out, pos), c);
    EXPECT_EQ(pos, out.size());
  }
  std::string surrogate;
  // A surrogate has no UTF-8 form. Encoding it by the three-byte pattern would give ED A0 80,
  // which the validator rejects.
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, R);
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t yes[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Most of these are direct neighbours of the accepted ranges. U+180E, U+200B and U+FEFF look
  // blank or invisible but lack the White_Space property.
  const char32_t no[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                         0x1FFF, 0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0xFEFF};
  for (char32_t c : yes) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : no) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, trimmed;
  };
  const Case cases[] = {
      {"\xE3\x80\x80 hi\xC2\xA0\xC2\x85", "hi"},                               // U+3000, U+00A0, U+0085
      {"\xE2\x80\x8Bhi\xE2\x80\x8B", "\xE2\x80\x8Bhi\xE2\x80\x8B"},          // U+200B is not white space
      {"\t\n x y \r\x0B\x0C", "x y"},
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8z\xE2\x80\xAF\xE2\x81\x9F", "z"},  // 1680, 200A, 2028 / 202F, 205F
      {"  \xE3\x80\x80 ", ""},
      {"", ""},
      {"\xC2 a", "\xC2 a"},                  // an ill-formed byte is not white space
      {"a\xA0", "a\xA0"},                    // a lone continuation byte is not U+00A0
      {"a\xE2\xC2\xA0", "a\xE2"},            // U+00A0 after a truncated sequence
      {"a\xE3\x80", "a\xE3\x80"},            // truncated U+3000
  };
  // Trimming the end has to recognise whole characters backwards. "a\xA0" ends in the same byte as
  // U+00A0 but lacks the C2 before it, so it stays; in "a\xE2\xC2\xA0" the last two bytes go and
  // the stray E2 remains.
  for (const Case& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;

  // The literal is split because a hex escape takes in every hex digit after it, and "\x80a" would
  // be read as one escape.
  const std::string both = "\xE3\x80\x80" "a" "\xE3\x80\x80";
  EXPECT_EQ(trim_start(both), "a\xE3\x80\x80");
  EXPECT_EQ(trim_end(both), "\xE3\x80\x80" "a");
}

TEST(Text, AsciiCaseMappingLeavesOtherBytesAlone) {
  // The characters @, [ and ` lie right beside the letter ranges, so a range that is off by one
  // would change them.
  EXPECT_EQ(ascii_lower("\xC3\x84" "Bc-Z@[`"), "\xC3\x84" "bc-z@[`");  // "Ä" unchanged
  EXPECT_EQ(ascii_upper("\xC3\xA4" "bC-z{"), "\xC3\xA4" "BC-Z{");   // "ä" unchanged
  EXPECT_TRUE(ascii_iequals("Content-Type", "cONTENT-tYPE"));
  // The two encodings differ by 0x20 in their second byte, just as ASCII letters do, but bytes
  // above 0x7F must not be folded.
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // differ by 0x20 but are not letters
}

TEST(Text, SanitizeSlugKeepsLettersDigitsUnderscoreAndHyphen) {
  const std::pair<std::string, std::string> cases[] = {
      {"req 1", "req_1"},
      {"call/9", "call_9"},
      {"call:9", "call_9"},
      {"Call-9_x", "Call-9_x"},
      {"__a__", "a"},
      {"", "item"},
      {"///", "item"},
      {"a\xC3\xA9" "b", "a_b"},          // one "_" for a two-byte character
      {"\xE4\xB8\xAD\xE6\x96\x87", "item"},  // only characters outside the alphabet
      {"a  b", "a__b"},
      {"x.y", "x_y"},
      {"  Q3 report (final).xlsx ", "Q3_report__final__xlsx"},  // outer "_" go, inner runs stay
      {"ABC-def_1", "ABC-def_1"},
      {"a\xF0\x9F\x98\x80" "b", "a_b"},  // a character outside the basic plane: one "_"
  };
  // Each character outside the alphabet becomes one "_", then underscores are stripped from both
  // ends, and an empty result becomes "item". "///" turns into "___", then into nothing, then into
  // "item". In the report name " (" and ")." each leave two underscores inside, while those from
  // the outer spaces go.
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_slug(in), out) << in;
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

TEST(Text, ReplaceAllTextNeverSearchesItsOwnReplacement) {
  EXPECT_EQ(replace_all_text("{a} and {a}", "{a}", "x"), "x and x");
  // The search goes on behind the inserted text. Each of the two original letters is replaced
  // once, giving four; searching the replacement again would never end.
  EXPECT_EQ(replace_all_text("aa", "a", "aa"), "aaaa");
  // An empty search text would match at every position, so it leaves the input unchanged.
  EXPECT_EQ(replace_all_text("abc", "", "x"), "abc");
}

TEST(UnicodeLower, MapsEveryCaseNotOnlyAscii) {
  // Each character is mapped by itself, so the last sigma of the Greek word becomes the ordinary
  // σ. The full mapping tested below gives the final form ς.
  EXPECT_EQ(unicode_lower("ÀÉÎ Straße ΣΑΣ ДОМ GLP-1 靶点"), "àéî straße σασ дом glp-1 靶点");
  EXPECT_EQ(unicode_lower(""), "");
  EXPECT_EQ(unicode_lower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");  // ill-formed bytes become U+FFFD
}

TEST(UnicodeLower, FullLowerCasingChangesLengthsWhereUnicodeSaysSo) {
  // "İ" becomes "i" with a combining dot above, where the one-to-one mapping gives "i".
  EXPECT_EQ(unicode_full_lower("İstanbul"), "i\u0307stanbul");
  // Here the neighbours matter: a sigma at the end of a word becomes ς, while the one at its start
  // becomes σ.
  EXPECT_EQ(unicode_full_lower("ÀÉÎ ΣΑΣ ДОМ GLP-1 靶点"), "àéî σας дом glp-1 靶点");
  EXPECT_EQ(unicode_full_lower("ABC"), "abc");
  EXPECT_EQ(unicode_full_lower(""), "");
  EXPECT_EQ(unicode_full_lower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

TEST(UnicodeProperties, AlphabeticAndGeneralCategory) {
  // The Roman numeral Ⅻ counts as alphabetic although its general category, checked below, is a
  // number.
  for (char32_t c : {U'a', U'Z', U'é', U'市', U'ア', U'Ⅻ'}) EXPECT_TRUE(is_unicode_alphabetic(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'1', U'·', U'🚀', U' ', U'_', U'½'}) EXPECT_FALSE(is_unicode_alphabetic(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(unicode_general_category(U'7'), "Nd");
  // Digits of other scripts share the category Nd, so Nd does not mean that a character lies
  // between 0 and 9 in ASCII.
  EXPECT_EQ(unicode_general_category(U'٣'), "Nd");
  EXPECT_EQ(unicode_general_category(U'Ⅻ'), "Nl");
  EXPECT_EQ(unicode_general_category(U'½'), "No");
  EXPECT_EQ(unicode_general_category(U'A'), "Lu");
  EXPECT_EQ(unicode_general_category(U'·'), "Po");
  // A code point with no character assigned still gets an answer, Cn.
  EXPECT_EQ(unicode_general_category(0x0378), "Cn");
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

TEST(Text, XmlSafeTextReplacesWhatXmlCannotHold) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Below 0x20, XML 1.0 allows only tab, line feed and carriage return. U+FFFE and U+FFFF are
  // valid UTF-8 but not XML characters, so checking the encoding alone would let them through. The
  // NUL row gives its length because the view would otherwise end before that byte.
  for (const Case& c : {Case{"tab\tlf\ncr\r", "tab\tlf\ncr\r"}, Case{"a\x01" "b\x1F", "a\uFFFDb\uFFFD"},
                        Case{std::string_view("nul\0", 4), "nul\uFFFD"}, Case{"\xEF\xBF\xBE\xEF\xBF\xBF", "\uFFFD\uFFFD"},
                        Case{"bad\xC3", "bad\uFFFD"}, Case{"\xE4\xB8\xAD\uFFFD\U0001F600", "\xE4\xB8\xAD\uFFFD\U0001F600"}}) {
    EXPECT_EQ(xml_safe_text(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

TEST(Text, PercentAndFormDecodingShareOneRule) {
  const struct {
    std::string text;
    std::string percent;  // percent_decode
    std::string form;     // form_url_decode
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%2B%2b", "++", "++"},          // an encoded plus stays a plus
      {"%zz%4", "%zz%4", "%zz%4"},     // no two hex digits: kept
      {"%41%", "A%", "A%"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF", "\xFF", "\xFF"},         // the bytes, UTF-8 or not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
    // The form variant differs only in reading a bare "+" as a space. This has to happen before or
    // during the decoding: done afterwards, the plus that came from %2B would be lost as well.
    EXPECT_EQ(form_url_decode(c.text), c.form) << c.text;
  }
}

TEST(Text, Utf8FaultsAndIncompleteTails) {
  EXPECT_FALSE(find_utf8_fault("plain \xC3\xA9"));
  const auto bad = find_utf8_fault("ab\xE2\x28\xA1");
  ASSERT_TRUE(bad);
  // E2 needs a continuation byte next and 28 is none, so the fault is the single byte at index 2.
  // The A1 after it would be a fault of its own.
  EXPECT_EQ(bad->index, 2u);
  EXPECT_EQ(bad->description, "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(find_utf8_fault("x\xE2\x82")->description, "incomplete utf-8 byte sequence from index 1");
  // Counts the bytes at the end that more input could still complete. E2 82 lacks one byte, so 2
  // can be held back until the rest arrives; a complete character leaves 0.
  EXPECT_EQ(incomplete_utf8_tail("x\xE2\x82"), 2u);
  EXPECT_EQ(incomplete_utf8_tail("x\xE2\x82\xAC"), 0u);
  EXPECT_EQ(incomplete_utf8_tail("x\xF0"), 1u);
  EXPECT_EQ(incomplete_utf8_tail("x\xC0"), 0u);  // a byte that starts no sequence
}

TEST(Text, PrefixAtLineEndCutsAfterALineFeedElseAtACharacterBoundary) {
  struct Row {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view kept;
  };
  const Row rows[] = {
      {"ab\ncd\n", 6, "ab\ncd\n"},         // fits whole
      {"ab\ncd\nef", 7, "ab\ncd\n"},       // the last line feed within the cap
      {"ab\ncd", 2, "ab"},                  // no line feed within: a character boundary
      {"a\xc3\xa9\xc3\xa9", 4, "a\xc3\xa9"},  // never inside a two-byte character
      {"\xe2\x82\xac", 2, ""},              // nor inside a three-byte one
      {"abc", 0, ""},
  };
  // In the second row the first 7 bytes hold line feeds at 2 and 5, so 6 bytes are kept. In the
  // fourth, a cap of 4 falls inside the second é and the cut moves back to 3. With the three-byte
  // character and a cap of 2 it moves back to 0, so the result can be empty though the cap is not.
  for (const Row& row : rows) EXPECT_EQ(prefix_at_line_end(row.text, row.max_bytes), row.kept) << row.text;
}

}  // namespace
}  // namespace halvet
