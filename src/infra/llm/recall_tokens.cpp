/*
 * Turns text into a set of lower-case search tokens in two passes over the same input. The first
 * finds runs of Han characters, ASCII letters and digits and hands each to a rule that decides
 * what to keep; the second adds version numbers. The second is needed because the first breaks at
 * a dot and gets only v2 out of v2.1. Both insert into one set, so a token found twice is held
 * once. The compiled patterns are function-local statics, built on first use and shared by later
 * calls.
 */
#include "infra/llm/recall_tokens.h"

#include <array>
#include <stdexcept>

#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Whole normalised words that carry no meaning for recall.
constexpr std::array<std::string_view, 27> kRecallStopWords = {
    "想",   "use",  "user", "fact", "pref", "using",  "reply",   "round",   "用户",     "希望",
    "关注", "进行", "使用", "偏好", "需要", "提问",   "咨询",    "交流",    "回答",     "输出",
    "prefer", "answer", "worker", "prefers", "session", "response", "communication"};

const Regex& recall_word_regex() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(R"([\p{Han}A-Za-z0-9]+)");
    if (!compiled) throw std::logic_error("token regex must compile");
    return std::move(*compiled);
  }();
  return regex;
}

const Regex& recall_part_regex() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(R"(\p{Han}+|[A-Za-z]+|\d+)");
    if (!compiled) throw std::logic_error("semantic token regex must compile");
    return std::move(*compiled);
  }();
  return regex;
}

// At most three dotted parts may follow the first, so v1.2.3.4.5 yields v1.2.3.4. The closing word
// boundary means v2beta gives no version token.
const Regex& recall_version_regex() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(R"(\bv\d+(?:\.\d+){0,3}\b)", RegexFlags::case_insensitive);
    if (!compiled) throw std::logic_error("version token regex must compile");
    return std::move(*compiled);
  }();
  return regex;
}

bool is_ascii_digit_char(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_recall_stop_word(std::string_view word) {
  for (std::string_view stop : kRecallStopWords)
    if (stop == word) return true;
  return false;
}

// Rule of one word-expression match; adds what it keeps.
void add_word_tokens(const std::string& word, TokenSet& out) {
  const std::string lower = unicode_lower(word);
  bool has_digit = false, has_letter = false, all_digits = true, all_han = true;
  for (std::size_t pos = 0; pos < lower.size();) {
    const char32_t c = next_scalar(lower, pos);
    has_digit = has_digit || is_ascii_digit_char(c);
    has_letter = has_letter || is_ascii_letter_char(c);
    all_digits = all_digits && is_ascii_digit_char(c);
  }
  // The pattern's Han class is wider than is_han_char: U+3400 matches the pattern but lies outside
  // the range, so a run holding it does not count as all Han.
  for (std::size_t pos = 0; pos < word.size();) {
    if (!is_han_char(next_scalar(word, pos))) all_han = false;
  }

  if (all_digits) {
    // The run holds ASCII digits only, so bytes equal digits and stoi gets exactly four: 1999 is
    // kept, 2101 and 12345 are dropped.
    if (lower.size() == 4) {
      const int year = std::stoi(lower);
      if (year >= 1900 && year <= 2100) out.insert(lower);
    }
    return;
  }
  // Tested before the Han rule, so a run that mixes Han characters with letters and digits is kept
  // whole.
  if (has_digit && has_letter) {
    out.insert(lower);
    return;
  }
  if (!all_han) {
    // The size is in bytes, so this drops a single ASCII letter. A lone Han character outside the
    // range is longer, but normalises to nothing and is dropped next.
    if (lower.size() <= 1) return;
    const std::string normalized = normalize_token_text(lower);
    if (normalized.empty()) return;
    // A stop word is dropped when it is one part only; the parts are looked at only then.
    if (is_recall_stop_word(normalized)) {
      // If the search fails, the set stays empty and the word is kept.
      TokenSet parts;
      if (auto matches = recall_part_regex().find_all(normalized); matches)
        for (const Match& part : *matches) parts.insert(part.text());
      if (parts.size() == 1) return;
    }
    // The form before normalising goes in, so Han characters outside the range stay part of the
    // token.
    out.insert(lower);
    return;
  }
  const std::string normalized = normalize_token_text(word);
  const std::size_t chars = scalar_count(normalized);
  if (chars >= 2) out.insert(normalized);
  // 长期记忆 gives itself, the pairs 长期, 期记, 记忆 and the triples 长期记, 期记忆; a run of three characters
  // gives only itself.
  if (chars >= 4) {
    for (std::size_t n : {std::size_t{2}, std::size_t{3}})
      for (std::string& gram : char_ngrams(normalized, n)) out.insert(std::move(gram));
  }
}

}  // namespace

bool is_han_char(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool contains_han_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_han_char(next_scalar(text, pos))) return true;
  return false;
}

TokenSet tokenize_for_recall(std::string_view text) {
  TokenSet out;
  if (text.empty()) return out;
  if (auto words = recall_word_regex().find_all(text); words)
    for (const Match& word : *words) add_word_tokens(word.text(), out);
  if (auto versions = recall_version_regex().find_all(text); versions)
    for (const Match& version : *versions) out.insert(unicode_lower(version.text()));
  return out;
}

TokenSet tokens_of_optional_text(const std::optional<std::string>& text) {
  return text ? tokenize_for_recall(*text) : TokenSet{};
}

std::string normalize_token_text(std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(lower, pos);
    if (is_ascii_letter_char(c) || is_ascii_digit_char(c) || is_han_char(c)) {
      // Copies the character's whole byte range, so multi-byte characters are not split.
      out.append(lower, start, pos - start);
    } else if (is_unicode_whitespace(c) || c == '_' || c == '-') {
      // A blank is written only after kept text and not after another blank, so only the end needs
      // trimming: " Foo_-Bar!" becomes "foo bar".
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> char_ngrams(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    next_scalar(text, pos);
  }
  std::vector<std::string> out;
  // Without the test for 0, the loop below would emit empty strings.
  if (n == 0 || starts.size() < n) return out;
  // The end offset closes the last gram. Four characters then give five offsets, and with n = 3
  // the loop runs for i = 0 and 1, giving two grams.
  starts.push_back(text.size());
  for (std::size_t i = 0; i + n < starts.size(); ++i)
    out.emplace_back(text.substr(starts[i], starts[i + n] - starts[i]));
  return out;
}

}  // namespace halvet
