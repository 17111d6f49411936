/*
 * Pins down the regex wrapper's behaviour: Unicode matching, flags, offsets, splitting,
 * replacement, error texts, the backtracking limit and line search. Offsets are byte positions,
 * and a subject with invalid UTF-8 is measured after its bad bytes are replaced. The line-search
 * tests first settle which literal is drawn from a pattern, then show that searching with it finds
 * the same lines as searching without it. The last test shares two compiled patterns between
 * threads.
 */
#include "infra/regex.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace halvet {
namespace {

Regex re(std::string_view pattern, RegexFlags flags = RegexFlags::none) {
  auto r = Regex::compile(pattern, flags);
  EXPECT_TRUE(r) << pattern << ": " << r.error();
  return std::move(*r);
}

std::vector<std::string> all_texts(const Regex& r, std::string_view subject) {
  auto matches = r.find_all(subject);
  EXPECT_TRUE(matches) << matches.error();
  std::vector<std::string> out;
  if (matches)
    for (const auto& m : *matches) out.push_back(m.text());
  return out;
}

using Texts = std::vector<std::string>;

// A success gives an empty string, so comparing with an expected message also fails when no error
// came.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

TEST(RegexTest, UnicodeClassesAndWordBoundaries) {
  // Word characters, digits and blanks follow Unicode, not ASCII: 語 after 日本 prevents a boundary
  // there, Arabic-Indic digits match \d, and the no-break space U+00A0 and ideographic space
  // U+3000 end a run of \S.
  struct Case {
    const char* pattern;
    const char* subject;
    Texts expected;
  } cases[] = {
      {R"(\bcafé\b)", "un café noir", {"café"}},
      {R"(\bcafé\b)", "cafés", {}},
      {R"(\bé)", "éa é", {"é", "é"}},
      {R"(\b\w+\b)", "naïve 日本語 über", {"naïve", "日本語", "über"}},
      {R"(\b日本\b)", "日本語", {}},
      {R"(\w+)", "grüß-dich", {"grüß", "dich"}},
      {R"(\d+)", "x٣٤5y", {"٣٤5"}},
      {R"(\S+)", "a\u00A0b\u3000c", {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_texts(re(c.pattern), c.subject), c.expected) << c.pattern << " on " << c.subject;
}

TEST(RegexTest, FlagsChangeMatching) {
  // Case folding joins Σ with both σ and the word-final ς. With the extended flag the blanks and
  // the text after # drop out of the pattern, so "a b # comment" matches ab.
  struct Case {
    const char* pattern;
    RegexFlags flags;
    const char* subject;
    bool expected;
  } cases[] = {
      {"é", RegexFlags::none, "É", false},
      {"é", RegexFlags::case_insensitive, "É", true},
      {"ΣΑΣ", RegexFlags::case_insensitive, "σας", true},
      {"^b$", RegexFlags::none, "a\nb", false},
      {"^b$", RegexFlags::multiline, "a\nb", true},
      {"a.b", RegexFlags::none, "a\nb", false},
      {"a.b", RegexFlags::dotall, "a\nb", true},
      {"a b # comment", RegexFlags::none, "ab", false},
      {"a b # comment", RegexFlags::extended, "ab", true},
      {"^A.B$", RegexFlags::case_insensitive | RegexFlags::dotall, "a\nb", true},
  };
  for (const auto& c : cases) {
    auto m = re(c.pattern, c.flags).is_match(c.subject);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexTest, FindReportsOffsetsAndUnsetGroups) {
  auto r = re(R"((a*)x(b)?(?<tail>z)?)");
  auto m = r.find("ééxb", 0);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->has_value());
  const Match& match = **m;
  EXPECT_EQ(match.start(), 4u);  // after two 2-byte characters
  EXPECT_EQ(match.end(), 6u);
  EXPECT_EQ(match.text(), "xb");
  ASSERT_EQ(match.groups.size(), 4u);
  EXPECT_EQ(match.group(1), std::optional<std::string_view>(""));  // took part, matched nothing
  EXPECT_EQ(match.groups[2]->start, 5u);
  EXPECT_EQ(match.group(2), std::optional<std::string_view>("b"));
  EXPECT_FALSE(match.group(3));  // did not take part
  // A number beyond the last group reads as unset, without an error.
  EXPECT_FALSE(match.group(9));
  EXPECT_EQ(r.group_count(), 3u);
  EXPECT_EQ(r.group_index("tail"), 3u);
  EXPECT_FALSE(r.group_index("nope"));

  // The search starts at byte 1, so the x at 0 is passed over, yet the offset found still counts
  // from the subject's start.
  auto later = r.find("x..x", 1);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->start(), 3u);
  // Offset 2 lies past the end of a one-byte subject and yields no match, while offset 1 in the
  // next search falls on the second byte of é and is an error.
  auto none = r.find("x", 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto inside = r.find("éx", 1);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().find("inside a character"), std::string::npos);
}

TEST(RegexTest, FindAllAndSplitHandleEmptyMatches) {
  auto stars = re("a*");
  auto matches = stars.find_all("baac");
  ASSERT_TRUE(matches);
  std::vector<std::pair<std::size_t, std::string>> got;
  for (const auto& m : *matches) got.emplace_back(m.start(), m.text());
  // a* matches nothing before b at 0, takes aa at 1, then matches nothing at 3, where that match
  // ended, and at 4, the end of the text.
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::string>>{{0, ""}, {1, "aa"}, {3, ""}, {4, ""}}));

  // An empty match moves on by a whole character, never into the middle of one.
  auto empty_in_utf8 = re("x*").find_all("é");
  ASSERT_TRUE(empty_in_utf8);
  ASSERT_EQ(empty_in_utf8->size(), 2u);
  EXPECT_EQ((*empty_in_utf8)[1].start(), 2u);

  EXPECT_EQ(re(R"(,\s*)").split("a, b,c"), (Result<Texts>(Texts{"a", "b", "c"})));
  // Separators at either end leave an empty piece there, and an empty subject is one empty piece,
  // not none.
  EXPECT_EQ(re(",").split(",a,"), (Result<Texts>(Texts{"", "a", ""})));
  EXPECT_EQ(re(",").split(""), (Result<Texts>(Texts{""})));
}

TEST(RegexTest, ReplaceAllExpandsGroupReferences) {
  // An unset group expands to nothing: for (a)|b the match b gives []. In $$${0} the first two
  // signs make one dollar sign and ${0} is the whole match, 5. x* matches at 0, 1 and 2 of ab,
  // hence three dashes.
  struct Case {
    const char* pattern;
    std::string subject;
    const char* replacement;
    std::string expected;
  } cases[] = {
      {R"((\w+)@(\w+))", "a@b c@d", "$2@$1", "b@a d@c"},
      {R"((?<first>\w+) (?<last>\w+))", "Ada Lovelace", "${last}, ${first}", "Lovelace, Ada"},
      {"(a)|b", "ab", "[$1]", "[a][]"},
      {R"(\d+)", "cost 5", "$$${0}", "cost $5"},
      {"x*", "ab", "-", "-a-b-"},
      {"é", "café crème", "e", "cafe crème"},
      {"a", std::string(1000, 'a'), "bbbb", std::string(4000, 'b')},  // output grows past the first buffer
      {"nomatch", "unchanged", "x", "unchanged"},
  };
  for (const auto& c : cases) {
    auto out = re(c.pattern).replace_all(c.subject, c.replacement);
    ASSERT_TRUE(out) << c.pattern << ": " << out.error();
    EXPECT_EQ(*out, c.expected) << c.pattern << " -> " << c.replacement;
  }
  // $2 names a group the pattern does not have, which is an error, unlike a group that took no
  // part.
  auto bad = re("(a)").replace_all("a", "$2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("regex replacement failed: ")) << bad.error();
}

TEST(RegexTest, InvalidUtf8SubjectIsMatchedAsSanitizedText) {
  // The literals are split because c and d would otherwise be read as further hex digits of the
  // escape.
  const std::string subject = "ab\xFF" "cd";
  const std::string sanitized = "ab\xEF\xBF\xBD" "cd";
  // c is at byte 3 of the raw text, but replacing \xFF with the three bytes of U+FFFD moves it to
  // 5.
  auto c = re("c").find(subject);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->start(), 5u);  // offset in the sanitized text
  EXPECT_EQ(all_texts(re(R"(\w+)"), subject), (Texts{"ab", "cd"}));
  EXPECT_EQ(re(R"(\x{FFFD})").is_match(subject), Result<bool>(true));
  EXPECT_EQ(re("c").replace_all(subject, "C"), Result<std::string>("ab\xEF\xBF\xBD" "Cd"));
  EXPECT_EQ(re("b(.)c").find(subject).value()->group(1), std::optional<std::string_view>("\xEF\xBF\xBD"));
  // A replacement that is not UTF-8 is sanitized too.
  EXPECT_EQ(re("x").replace_all("x", "\xC0"), Result<std::string>("\xEF\xBF\xBD"));
  // A dot takes a whole character: the 7 bytes hold 5 of them.
  EXPECT_EQ(re(".").find_all(sanitized)->size(), 5u);
}

TEST(RegexTest, CatastrophicBacktrackingHitsTheLimitQuickly) {
  // The nested repeats can divide 64 letters in 2^63 ways, and the final b makes each of them
  // fail, so plain backtracking would not end in any practical time.
  auto r = re("(a+)+$");
  const std::string subject = std::string(64, 'a') + "b";
  auto start = std::chrono::steady_clock::now();
  std::string results[] = {error_of(r.is_match(subject)), error_of(r.find(subject)),
                           error_of(r.replace_all(subject, "x")), error_of(r.find_all(subject))};
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& e : results) EXPECT_EQ(e, "regex match limit exceeded");
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // The same regex still answers ordinary subjects.
  EXPECT_EQ(r.is_match("aaaa"), Result<bool>(true));

  // A smaller limit trips on a much shorter subject.
  auto tight = Regex::compile("(a+)+$", RegexFlags::none, 1000);
  ASSERT_TRUE(tight);
  EXPECT_EQ(error_of(tight->is_match(std::string(16, 'a') + "b")), "regex match limit exceeded");
}

TEST(RegexTest, InvalidPatternsReportMessageAndOffset) {
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"a(b", "invalid regex at offset 3: missing closing parenthesis"},
      {"[z-a]", "invalid regex at offset 3: range out of order in character class"},
      {"x{2,1}", "invalid regex at offset 5: numbers out of order in {} quantifier"},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error(), c.expected);
  }
  // must_compile returns no error to check; a bad pattern throws instead.
  EXPECT_THROW(Regex::must_compile("("), std::logic_error);
}

TEST(RegexTest, LineSearchRequiredLiteral) {
  // The literal is a run of plain characters outside groups, the longest one where several
  // qualify. A quantifier takes the character before it out of the run: colou?r gives colo, and
  // \Qabc\E+d gives ab because the + applies to c alone.
  struct Case {
    const char* pattern;
    // Empty means that no literal was found; the pattern must still compile. Alternation at the
    // top level, a leading option such as (?i), or (*ACCEPT), which can end a match early, all
    // give none.
    const char* literal;
  } cases[] = {
      // A literal every match holds.
      {R"(\w+_id\b)", "_id"},
      {"order_id", "order_id"},
      {"foo.*bar_baz", "bar_baz"},
      {R"(a\.b\\c\_)", R"(a.b\c_)"},
      {"colou?r", "colo"},
      {"abc+def", "def"},
      {"x{2}yz", "yz"},
      {"a{1,3}bc", "bc"},
      {"(ab|cd)_key", "_key"},
      {"(?:foo)?bar", "bar"},
      {"(?<name>\\d+)-(\\d+)", "-"},
      {"[_id]name", "name"},
      {"[]a]_x", "_x"},
      {R"(\Qa.b*\E)", "a.b*"},
      {R"(\Qabc\E+d)", "ab"},
      {R"(a\E+bc)", "bc"},
      {R"(a\Q\E?bc)", "bc"},
      {R"(café\d)", "café"},
      {R"(^\s*#include)", "#include"},
      {R"(\bTODO\b:)", "TODO"},
      {"é+xy", "xy"},
      {"(a(?i)b)cd", "cd"},
      // None that the pattern's syntax guarantees.
      {"", ""},
      {".*", ""},
      {R"(\w+)", ""},
      {"a?b*", ""},
      {"(order_id)", ""},
      {"foo|bar_id", ""},
      {"(?i)order_id", ""},
      {"(?x) o r d e r", ""},
      {"(*UCP)order_id", ""},
      {"(ab(*ACCEPT))cd", ""},
      {"(?#note)order_id", ""},
      {"(?(DEFINE)(?<w>ab))cd", ""},
      {R"(\x41bc)", ""},
      {R"(\p{Lu}name)", ""},
      {"x{,3}", ""},
      {"a{b}", ""},
      {"x[[:alpha:]]_id", ""},
      {R"(\Nabc)", ""},
      {R"([\c]abc]x)", ""},
      {R"((\c))x_id)", ""},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile_line_search(c.pattern);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error();
    EXPECT_EQ(r->required_literal(), c.literal) << c.pattern;
  }
}

// Line starts of every line the pattern matches, through next_matching_line.
std::vector<std::size_t> matching_line_starts(const Regex& r, std::string_view text) {
  // Resumes after the newline that ends each line found. An error is recorded and breaks the loop,
  // and so does a last line without a newline, so the search cannot repeat itself.
  std::vector<std::size_t> out;
  std::size_t from = 0;
  for (;;) {
    auto next = r.next_matching_line(text, from);
    EXPECT_TRUE(next) << next.error();
    if (!next || !*next) break;
    out.push_back(**next);
    const std::size_t lf = text.find('\n', **next);
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return out;
}

TEST(RegexTest, LineSearchWithLiteralFindsTheLinesTheEngineFindsAlone) {
  // Each pattern beside the same pattern in a group, which hides its literal: both must
  // give the same lines.
  const std::string text =
      "order_id = 1\n"                // match at line start
      "x_idy and _id_ nothing\n"      // literal present, no match
      "no literal here\n"
      "\n"
      "tail user_id\n"                // match at line end
      "crlf item_id\r\n"
      "latin1 caf\xE9 row_id\n"      // invalid UTF-8 on the line
      "_id\n"
      "skip iem_id ite_id\n"
      "ends without lf key_id";
  struct Case {
    const char* pattern;
    std::vector<std::size_t> lines;  // 1-based
  } cases[] = {
      {R"(\w+_id\b)", {1, 5, 6, 7, 9, 10}},
      {R"(_id$)", {5, 7, 8, 9, 10}},
      {R"(^_id)", {8}},
      {R"(_id\r$)", {6}},
      {R"(\A\w+_id\b)", {1}},
      {"_id_", {2}},
      {R"(it?em_id\b)", {6, 9}},  // the literal is em_id, not item_id
      {R"(item?_id)", {6, 9}},     // ite, not item
  };
  // Turns the table's 1-based line numbers into byte offsets: line n starts at line_starts[n - 1].
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_starts.push_back(i + 1);
  for (const auto& c : cases) {
    auto filtered = Regex::compile_line_search(c.pattern);
    auto plain = Regex::compile_line_search("(?:" + std::string(c.pattern) + ")");
    ASSERT_TRUE(filtered && plain) << c.pattern;
    // Without these two checks both searches could run the same way and agree without proving
    // anything.
    ASSERT_FALSE(filtered->required_literal().empty()) << c.pattern;
    ASSERT_TRUE(plain->required_literal().empty()) << c.pattern;
    std::vector<std::size_t> expected;
    for (std::size_t n : c.lines) expected.push_back(line_starts[n - 1]);
    EXPECT_EQ(matching_line_starts(*filtered, text), expected) << c.pattern;
    EXPECT_EQ(matching_line_starts(*plain, text), expected) << c.pattern;
    // From the middle of the text, and past its end.
    EXPECT_EQ(*filtered->next_matching_line(text, line_starts[5]), *plain->next_matching_line(text, line_starts[5]));
    EXPECT_EQ(*filtered->next_matching_line(text, text.size()), std::optional<std::size_t>());
  }
  // A text crowded with the literal's rarest byte, a hit far in (and none at all).
  auto crowded = Regex::compile_line_search("a_id");
  ASSERT_TRUE(crowded);
  // The second line starts at byte 2, holds 5001 underscores in a row and ends in the near miss
  // _a_i_d. A hit further along the same line must still report 2.
  const std::string underscores = "x\n" + std::string(5000, '_') + "_a_i_d";
  EXPECT_EQ(*crowded->next_matching_line(underscores + "a_id\n", 0), std::optional<std::size_t>(2));
  EXPECT_EQ(*crowded->next_matching_line(underscores + "\na_id", 0), std::optional<std::size_t>(underscores.size() + 1));
  EXPECT_EQ(*crowded->next_matching_line(underscores + "a_i\n", 0), std::optional<std::size_t>());
  // Most lines hold the literal without matching: the scan over many lines takes over.
  auto dense = Regex::compile_line_search(R"(row_id\d)");
  ASSERT_TRUE(dense);
  std::string rows;
  for (int i = 0; i < 40; ++i) rows += "row_id x\n";
  // The 40 rows of 9 bytes hold row_id followed by a space, so the first match is on the line at
  // 360.
  EXPECT_EQ(*dense->next_matching_line(rows + "ab row_id7 c\nrow_id8", 0), std::optional<std::size_t>(rows.size()));
  EXPECT_EQ(*dense->next_matching_line(rows + "row_id\n8\n", 0), std::optional<std::size_t>());
  // The second start adds the 8 bytes of "row_id1\n": 2 * 360 + 8 = 728.
  EXPECT_EQ(matching_line_starts(*dense, rows + "row_id1\n" + rows + "row_id2"),
            (std::vector<std::size_t>{rows.size(), 2 * rows.size() + 8}));
}

const Regex& shared_words() { return HALVET_REGEX(R"(\w+)"); }
const LazyRegex kLazyDigits{R"(\d+)"};

TEST(RegexTest, SharedPatternsWorkFromManyThreads) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  // Sized beforehand so that each thread writes its own slot without a lock or a reallocation.
  std::vector<const Regex*> seen(kThreads);
  std::vector<const Regex*> seen_lazy(kThreads);
  {
    // The jthreads join when this inner block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        seen[t] = &shared_words();
        seen_lazy[t] = &kLazyDigits.get();
        for (int i = 0; i < 200; ++i) {
          // Thread 3 in round 5 uses 1 + 8 % 7 = 2 words, "wörd3 wörd3 ". Subjects differ between
          // threads, so match state leaking from one to another could change a count or a text.
          int words = 1 + (t + i) % 7;
          std::string subject;
          for (int w = 0; w < words; ++w) subject += "wörd" + std::to_string(t) + " ";
          auto all = shared_words().find_all(subject);
          auto digits = kLazyDigits->replace_all(subject, "#");
          // The thread number is the subject's only digit, so none of it may be left once digits
          // become #.
          if (!all || static_cast<int>(all->size()) != words || !digits ||
              digits->find(std::to_string(t)) != std::string::npos)
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen_lazy[t], seen_lazy[0]);
  }
}

}  // namespace
}  // namespace halvet
