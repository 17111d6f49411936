/*
 * Finds skill names in one message with a moving cursor: locate the marker, extend over the
 * allowed characters, clean the run, then search again from where it ended. The preflight call is
 * built separately, from a name and a number supplied by the caller.
 */
#include "chat/turn/skill_mentions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kSkillMentionMarker = "@skill:";

bool is_mention_run_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

}  // namespace

std::vector<std::string> collect_explicit_skill_mentions(const std::vector<ChatMessageInput>& messages) {
  std::vector<std::string> mentions;
  const auto latest = std::find_if(messages.rbegin(), messages.rend(),
                                   [](const ChatMessageInput& m) { return m.role == "user"; });
  if (latest == messages.rend()) return mentions;
  const std::string_view content = latest->content;
  std::size_t at = content.find(kSkillMentionMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kSkillMentionMarker.size();
    std::size_t end = start;
    while (end < content.size() && is_mention_run_char(content[end])) ++end;
    // Colons are allowed inside a name but not at its end, so "@skill:a:b: go" gives "a:b" and a
    // lone "@skill::" gives nothing.
    std::string_view run = trim(content.substr(start, end - start));
    while (!run.empty() && run.back() == ':') run.remove_suffix(1);
    if (!run.empty() && std::find(mentions.begin(), mentions.end(), run) == mentions.end())
      mentions.emplace_back(run);
    // The end lies past the marker even for an empty run, so the loop always advances. As '@'
    // stops a run, "@skill:a@skill:b" yields both names.
    at = content.find(kSkillMentionMarker, end);
  }
  return mentions;
}

// The id depends on the counter alone, so two calls need different counters to be told apart.
LlmToolCall build_preflight_skill_load_call(std::uint32_t counter, std::string_view name) {
  return LlmToolCall{.id = concat("preflight_explicit_skill_", counter),
                     .name = "skills",
                     .arguments = Json{{"action", "load"}, {"name", std::string(name)}}};
}

}  // namespace halvet
