/*
 * Splits option names and other texts into lower-case words and matches them against fixed
 * vocabularies of changing verbs, reading verbs and query terms. option_words does the splitting
 * for both checks: any_word_in_table is satisfied by one hit in the texts, while is_query_option
 * needs each word of the name to match. Whole words are compared, so "address" does not count as
 * "add".
 */
#include <algorithm>
#include <array>

#include "infra/text.h"
#include "tools/exec/tool_exec_policy.h"

namespace halvet {
// ASCII letters and digits build a word and any other byte ends it. "--Page-Size" gives "page" and
// "size", while "pageSize" gives "pagesize", because a change of case does not split.
std::vector<std::string> option_words(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    // The empty check keeps runs of separators from adding blank words. A moved-from string has no
    // specified content, so the clear that follows is needed before the next word starts.
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z')) {
      current += c;
    } else if (u >= 'A' && u <= 'Z') {
      current += static_cast<char>(u - 'A' + 'a');
    } else {
      flush();
    }
  }
  flush();
  return words;
}

namespace {

using ExecWordList = std::span<const std::string_view>;

// The arrays are static, so the returned span stays valid after the call.
ExecWordList exec_word_table(ExecWordTable table) {
  static constexpr std::array<std::string_view, 50> kMutating = {
      "add",    "apply",  "approve", "archive", "auth",   "cancel", "clear",  "close",  "copy",   "cp",
      "create", "delete", "deploy",  "dest",    "destination", "download", "edit", "export", "grant", "install",
      "invite", "login",  "logout",  "merge",   "move",   "mv",     "out",    "output", "patch",  "post",
      "publish", "push",  "put",     "reject",  "remove", "rename", "reset",  "revoke", "rm",     "run",
      "save",   "send",   "set",     "start",   "stop",   "submit", "sync",   "update", "upload", "write"};
  static constexpr std::array<std::string_view, 20> kReadOnly = {
      "cat",  "describe", "find", "get",  "grep",  "help",   "history", "info", "inspect", "list",
      "logs", "ls",       "query", "read", "search", "show", "stat",    "status", "view",  "whoami"};
  static constexpr std::array<std::string_view, 14> kQuery = {"q",     "jq",     "max",    "per",    "page",
                                                              "size",  "sort",   "count",  "limit",  "query",
                                                              "filter", "format", "search", "pagesize"};
  switch (table) {
    case ExecWordTable::mutating_verbs: return kMutating;
    case ExecWordTable::read_only_verbs: return kReadOnly;
    case ExecWordTable::query_words: return kQuery;
  }
  return {};
}

}  // namespace

bool any_word_in_table(std::span<const std::string> texts, ExecWordTable table) {
  const ExecWordList words = exec_word_table(table);
  for (const std::string& text : texts) {
    for (const std::string& word : option_words(text)) {
      if (std::ranges::find(words, word) != words.end()) return true;
    }
  }
  return false;
}

bool is_query_option(std::string_view name) {
  const std::vector<std::string> words = option_words(name);
  const ExecWordList query = exec_word_table(ExecWordTable::query_words);
  // all_of is true for an empty list, so a name such as "--" has to be excluded first.
  // "--per-page" passes; "--sort-by" fails on "by".
  return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& word) {
           return std::ranges::find(query, word) != query.end();
         });
}

}  // namespace halvet
