/*
 * Reads the newest user message and reports textual hints about skills, MCP servers, links and
 * paths. detect_turn_task_strategy trims the text, runs the small matchers over it, stores their
 * findings as fields and then lists the ones that fired as named signals. The matchers keep no
 * state and work on the text or on path strings alone, without opening a file.
 */
#include "chat/setup/turn_task_strategy.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The scheme, then anything up to white space or one of < > " ' ) ].
const LazyRegex kTurnTaskUrlPattern{R"(https?://[^\s<>"')\]]+)"};
// The slash is part of the match, so a bare "github.com" with nothing after it does not count.
constexpr std::string_view kGithubDomain = "github.com/";

// Touches just A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char lower_ascii_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A loose test: the three characters may stand anywhere and in any order.
bool has_json_punctuation(std::string_view text) {
  return contains_text(text, "{") && contains_text(text, "}") && contains_text(text, ":");
}

std::vector<std::string> github_links(std::string_view text) {
  std::vector<std::string> links;
  auto matches = kTurnTaskUrlPattern->find_all(text);
  if (!matches) return links;
  for (const Match& match : *matches) {
    const std::string& found = match.text();
    if (trim(found).empty()) continue;
    if (contains_ignore_ascii_case(found, kGithubDomain)) links.push_back(found);
  }
  return links;
}

bool is_path_strip_char(char c) { return c == '"' || c == '\'' || c == ',' || c == ';'; }

// The first three forms must start the word, while the last two may stand anywhere in it. A word
// such as "/home/x/a.zip" matches none of them.
bool looks_like_local_path(std::string_view word) {
  return (word.size() >= 7 && starts_with(word, "/Users/")) || (word.size() >= 2 && starts_with(word, "~/")) ||
         (word.size() >= 7 && starts_with(word, "file://")) || contains_text(word, "\\Users\\") ||
         contains_text(word, "/Documents/");
}

// The words of the text split at Unicode white space, stripped of quotes, commas and
// semicolons at both ends, that look like local paths.
std::vector<std::string> local_path_words(std::string_view text) {
  std::vector<std::string> paths;
  // Stripping comes before the test, so "'~/a.zip'," is judged and stored as ~/a.zip.
  const auto take = [&](std::size_t begin, std::size_t end) {
    std::string_view word = text.substr(begin, end - begin);
    while (!word.empty() && is_path_strip_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_path_strip_char(word.back())) word.remove_suffix(1);
    if (looks_like_local_path(word)) paths.emplace_back(word);
  };
  std::size_t word_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_scalar moves pos past the character, so its start is saved first: the word ends before
    // the white space and the next begins after it, even when that space takes several bytes.
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (!is_unicode_whitespace(c)) continue;
    if (at > word_start) take(word_start, at);
    word_start = pos;
  }
  // The last word has no white space after it to trigger the loop, so it is taken here.
  if (text.size() > word_start) take(word_start, text.size());
  return paths;
}

bool holds_mcp_servers_json(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // Spans the first { to the last }, so prose around the JSON does no harm. If the slice parses,
  // its answer is final: {"a":"mcpServers"} gives false, as the name must be a top-level key. The
  // loose text test below is reached just when nothing parses.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const std::string_view slice = text.substr(open, close - open + 1);
    if (const Result<Json> parsed = parse_json_lenient(slice))
      return parsed->is_object() && parsed->contains("mcpServers");
  }
  return has_json_punctuation(text) && contains_ignore_ascii_case(text, "mcpservers");
}

}  // namespace

bool contains_ignore_ascii_case(std::string_view text, std::string_view word) {
  // Needed for an empty text: the search would return its end, which would read as not found.
  if (word.empty()) return true;
  const auto equal = [](char a, char b) { return lower_ascii_byte(a) == lower_ascii_byte(b); };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), equal) != text.end();
}

bool is_skill_package_path(std::string_view path) {
  const std::string extension = std::filesystem::path(std::string(path)).extension().string();
  // A size below 2 covers both no extension and a lone dot, so dropping the dot below leaves at
  // least one byte.
  if (extension.size() < 2 || !is_valid_utf8(extension)) return false;
  const std::string_view name = trim(std::string_view(extension).substr(1));
  return ascii_iequals(name, "zip") || ascii_iequals(name, "skill");
}

std::optional<TurnTaskStrategy> detect_turn_task_strategy(std::span<const ChatMessageInput> messages) {
  const auto newest = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const ChatMessageInput& m) { return m.role == "user"; });
  if (newest == messages.rend()) return std::nullopt;
  const std::string_view text = trim(newest->content);

  TurnTaskStrategy strategy;
  strategy.github_urls = github_links(text);
  strategy.local_paths = local_path_words(text);
  strategy.skill_package_attachment =
      std::any_of(newest->attachments.begin(), newest->attachments.end(),
                  [](const ChatAttachmentInput& a) { return is_skill_package_path(a.path); });
  // The text test accepts ".zip" or ".skill" anywhere, even inside a link or a longer word, so it
  // fires more readily than the extension check on the paths.
  strategy.skill_package_path =
      contains_ignore_ascii_case(text, ".skill") || contains_ignore_ascii_case(text, ".zip") ||
      std::any_of(strategy.local_paths.begin(), strategy.local_paths.end(),
                  [](const std::string& p) { return is_skill_package_path(p); });
  strategy.mcp_servers_json = holds_mcp_servers_json(text);
  strategy.json_like_block = has_json_punctuation(text);
  strategy.mentions_skill_token = contains_ignore_ascii_case(text, "skill") || contains_text(text, "技能");
  strategy.mentions_mcp_token =
      contains_ignore_ascii_case(text, "mcp") || contains_ignore_ascii_case(text, "model context protocol");

  // The table's order is the order of the signals, which prepare_turn copies into the routing
  // decision and logs.
  const std::pair<bool, std::string_view> fired[] = {
      {strategy.skill_package_attachment, "skill_package_attachment"},
      {strategy.skill_package_path, "skill_package_path"},
      {strategy.mcp_servers_json, "mcp_servers_json"},
      {strategy.json_like_block, "json_like_block"},
      {strategy.mentions_skill_token, "mentions_skill_token"},
      {strategy.mentions_mcp_token, "mentions_mcp_token"},
      {!strategy.github_urls.empty(), "github_repo_url"},
      {!strategy.local_paths.empty(), "local_path_hint"},
  };
  for (const auto& [on, name] : fired) {
    if (on) strategy.signals.emplace_back(name);
  }
  return strategy;
}

}  // namespace halvet
