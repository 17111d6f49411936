/*
 * Finds the package a failed run lacked: the error text is searched line by line for two import
 * failure messages, the name behind the message is cut out and checked, and the registry is asked
 * which distribution provides it. The registry comes through a callback that is called only once a
 * name was found, so other failures cost no load. No name, no registry and no listed package all
 * give an empty result, not an error.
 */
#include "tools/python/missing_import.h"

#include "infra/text.h"

namespace halvet {

namespace {

bool is_module_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> module_candidate_after(std::string_view line, std::string_view pattern) {
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + pattern.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                           rest.front() == '\f' || rest.front() == '\v')) {
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  const char first = rest.front();
  if (first == '"' || first == '\'') {
    rest.remove_prefix(1);
    // Without a closing quote, find returns npos and the rest of the line is taken; the caller's
    // validity check then decides.
    return std::string(rest.substr(0, rest.find(first)));
  }
  if (!is_module_char(first) && first != '.') return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && (is_module_char(rest[end]) || rest[end] == '.')) ++end;
  return std::string(rest.substr(0, end));
}

}  // namespace

bool is_valid_module_path(std::string_view text) {
  if (text.empty()) return false;
  // Counts the characters since the last dot: "a..b" and ".a" fail at a dot with a zero count,
  // "a." fails at the final test.
  std::size_t piece = 0;
  for (char c : text) {
    if (c == '.') {
      if (piece == 0) return false;
      piece = 0;
    } else if (is_module_char(c)) {
      ++piece;
    } else {
      return false;
    }
  }
  return piece > 0;
}

std::optional<std::string> missing_module_name(std::string_view stderr_full) {
  static constexpr std::string_view kPatterns[] = {"ModuleNotFoundError: No module named ",
                                                   "ImportError: No module named "};
  std::size_t start = 0;
  // The last line has end == size, so start becomes size + 1 and the loop ends.
  while (start <= stderr_full.size()) {
    std::size_t end = stderr_full.find('\n', start);
    if (end == std::string_view::npos) end = stderr_full.size();
    std::string_view line = stderr_full.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::string_view pattern : kPatterns) {
      auto candidate = module_candidate_after(line, pattern);
      // An invalid candidate such as "a-b" does not end the search; the other pattern and later
      // lines still get their turn.
      if (candidate && is_valid_module_path(*candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<MissingImport> detect_missing_import(std::string_view stderr_full,
                                                   const std::function<Result<ImportAliasRegistry>()>& load_registry) {
  auto name = missing_module_name(stderr_full);
  if (!name || !load_registry) return std::nullopt;
  auto registry = load_registry();
  if (!registry) return std::nullopt;
  auto package = distribution_for_import(*name, *registry);
  if (!package) return std::nullopt;
  return MissingImport{.import_name = std::move(*name), .package = std::move(*package)};
}

}  // namespace halvet
