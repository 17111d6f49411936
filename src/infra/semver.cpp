/*
 * Reads semantic versions from text and orders them. Parsing peels parts off the end: build
 * metadata, then pre-release, then the three numbers, with helpers that return a refusal reason or
 * an empty string. The first reason found ends the parse. Comparing relies on the form that
 * parsing enforces, so versions filled in by hand must keep to it too.
 */
#include "infra/semver.h"

#include <charconv>

namespace halvet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Empty text counts as all digits, so a caller that cares must rule it out first, as read_number
// does.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// One of the three numbers; the reason it is refused, or empty.
std::string read_number(std::string_view text, std::string_view what, std::uint64_t& out) {
  if (text.empty()) return "empty " + std::string(what) + " version";
  if (!all_digits(text)) return std::string(what) + " version is not a number";
  if (text.size() > 1 && text.front() == '0') return "leading zero in the " + std::string(what) + " version";
  // Only digits get this far, so the one failure left is a value above 18446744073709551615.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::string(what) + " version is too large";
  return {};
}

// The dot-separated identifiers of a pre-release or build part; the reason they are
// refused, or empty.
std::string check_identifiers(std::string_view text, std::string_view what, bool numeric_without_leading_zero) {
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return "empty identifier in the " + std::string(what);
    for (char c : id) {
      if (!is_identifier_char(c)) return "invalid character in the " + std::string(what);
    }
    // "0" and "01a" pass, "01" does not; build metadata switches this rule off, so "+001" is
    // accepted.
    if (numeric_without_leading_zero && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      return "leading zero in a numeric identifier of the " + std::string(what);
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end. A trailing dot leaves empty text, which the next pass refuses.
    if (dot == std::string_view::npos) return {};
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto refuse = [text](std::string_view reason) -> Result<SemanticVersion> {
    return fail("invalid semantic version `" + std::string(text) + "`: " + std::string(reason));
  };
  SemanticVersion version;
  std::string_view rest = text;
  // Build metadata comes off first because it may hold a '-': in "1.0.0+a-b", looking for the dash
  // first would find a pre-release "b".
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (auto reason = check_identifiers(version.build, "build metadata", false); !reason.empty()) return refuse(reason);
    rest = rest.substr(0, plus);
  }
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (auto reason = check_identifiers(version.pre_release, "pre-release", true); !reason.empty()) return refuse(reason);
    rest = rest.substr(0, dash);
  }
  const std::size_t first = rest.find('.');
  const std::size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos) {
    return refuse("expected MAJOR.MINOR.PATCH");
  }
  if (auto reason = read_number(rest.substr(0, first), "major", version.major); !reason.empty()) return refuse(reason);
  // For "1.20.3" the dots are at 1 and 4, so the minor number is 4 - 1 - 1 = 2 characters from
  // offset 2.
  if (auto reason = read_number(rest.substr(first + 1, second - first - 1), "minor", version.minor); !reason.empty()) {
    return refuse(reason);
  }
  if (auto reason = read_number(rest.substr(second + 1), "patch", version.patch); !reason.empty()) return refuse(reason);
  return version;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  while (true) {
    // One list ran out while all identifiers before were equal: the shorter comes first, "alpha"
    // before "alpha.1".
    if (left.empty() || right.empty()) {
      if (left.empty() == right.empty()) return 0;
      return left.empty() ? -1 : 1;
    }
    const std::size_t ld = left.find('.');
    const std::size_t rd = right.find('.');
    const std::string_view l = left.substr(0, ld);
    const std::string_view r = right.substr(0, rd);
    const bool ln = all_digits(l);
    const bool rn = all_digits(r);
    if (ln && rn) {
      // No leading zeros: the longer number is the larger one.
      if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
      // With equal lengths, text order is numeric order, so numbers of any size compare without
      // conversion or overflow.
      if (const int c = l.compare(r); c != 0) return c < 0 ? -1 : 1;
    } else if (ln != rn) {
      return ln ? -1 : 1;
    } else if (const int c = l.compare(r); c != 0) {
      return c < 0 ? -1 : 1;
    }
    // An empty view marks a used-up side for the check at the top of the loop.
    left = ld == std::string_view::npos ? std::string_view() : left.substr(ld + 1);
    right = rd == std::string_view::npos ? std::string_view() : right.substr(rd + 1);
  }
}

}  // namespace halvet
