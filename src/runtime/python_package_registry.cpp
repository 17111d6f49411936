#include "runtime/python_package_registry.h"

#include "infra/text.h"

namespace halvet {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The rest after the name: extras in balanced brackets (repeatable), then nothing or a
// version specifier.
bool is_simple_rest(std::string_view rest) {
  while (true) {
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) return true;
    if (rest.front() == '[') {
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return false;
      rest.remove_prefix(close + 1);
      continue;
    }
    if (std::string_view("!<=>~").find(rest.front()) == std::string_view::npos) return false;
    return rest.find_first_of(";/:@[\\") == std::string_view::npos;
  }
}

// The words of a text (split at Unicode white space) joined by single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t word_start = std::string_view::npos;
  std::size_t pos = 0;
  auto end_word = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_unicode_whitespace(next_scalar(text, pos))) {
      end_word(at);
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  end_word(text.size());
  return out;
}

}  // namespace

std::string canonicalize_package_name(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : trim(text)) {
    if (c >= '0' && c <= '9') {
      out += c;
      in_run = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      in_run = false;
    } else if (c >= 'a' && c <= 'z') {
      out += c;
      in_run = false;
    } else if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::optional<std::string> normalize_requirement_name(std::string_view requirement) {
  const std::string_view text = trim(requirement);
  if (text.empty() || text.front() == '#' || text.front() == '-') return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end == 0) return std::nullopt;
  std::string name = canonicalize_package_name(text.substr(0, end));
  if (name.empty() || !is_simple_rest(text.substr(end))) return std::nullopt;
  return name;
}

std::optional<std::string> normalize_requirement_entry(std::string_view requirement) {
  const std::string_view text = trim(requirement);
  if (text.empty() || text.front() == '#' || text.front() == '-') return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (std::string name = canonicalize_package_name(text.substr(0, end)); !name.empty()) {
    for (char c : text.substr(end)) {
      if (!is_space(c) || c == '\v') name += c;
    }
    return name;
  }
  return collapse_white_space(text);
}

}  // namespace halvet
