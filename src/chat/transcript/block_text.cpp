#include "chat/transcript/block_text.h"

#include <string_view>
#include <vector>

#include "infra/text.h"

namespace halvet {
namespace {

const LazyRegex kCardCount{R"((?i)frontend_only:\s*(\d+)\s+cards captured)"};
const LazyRegex kPackTag{R"((?i)</?(?:history_tail|ucmf_context_pack)>|</?lane_[a-z_]+>)"};
const LazyRegex kInternalBlock{
    R"((?is)<long_term_memory>\s*.*?</long_term_memory>|<session_tool_context>\s*.*?</session_tool_context>|)"
    R"(<session_tool_ledger>\s*.*?</session_tool_ledger>|<response_language>\s*.*?</response_language>|)"
    R"(<internal_system_skill\b[^>]*>\s*.*?</internal_system_skill>)"};
const LazyRegex kRoleEcho{R"((?i)^(user|assistant)\s*:\s*.+$)"};

// Replaces every `pair` by `single` until none is left (each pass at least halves a run).
void collapse(std::string& text, std::string_view pair, std::string_view single) {
  while (text.find(pair) != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(pair, pos)) != std::string::npos; pos = hit + pair.size()) {
      out.append(text, pos, hit - pos);
      out += single;
    }
    out.append(text, pos);
    text = std::move(out);
  }
}

std::string remove_all(const Regex& pattern, const std::string& text) {
  auto replaced = pattern.replace_all(text, "");
  return replaced ? std::move(*replaced) : text;
}

bool has_match(const Regex& pattern, std::string_view text) {
  auto found = pattern.is_match(text);
  return found && *found;
}

}  // namespace

const Regex& card_count_pattern() { return *kCardCount; }
const Regex& pack_tag_pattern() { return *kPackTag; }
const Regex& internal_block_pattern() { return *kInternalBlock; }
const Regex& role_echo_pattern() { return *kRoleEcho; }

std::string normalize_block_text(std::string text) {
  if (trim(text).empty()) return text;
  std::string cleaned = remove_all(internal_block_pattern(), text);
  if (trim(cleaned).empty()) return {};

  std::vector<std::string_view> pieces;
  for (std::string_view rest = cleaned;;) {
    const std::size_t end = rest.find('\n');
    pieces.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (trim(pieces[i]).empty()) {
      lines.emplace_back();
      continue;
    }
    std::string line = remove_all(pack_tag_pattern(), std::string(pieces[i]));
    collapse(line, "  ", " ");
    if (trim(line).empty()) continue;
    const bool echo = has_match(role_echo_pattern(), trim(line));
    const bool beside_tag = (i > 0 && has_match(pack_tag_pattern(), pieces[i - 1])) ||
                            (i + 1 < pieces.size() && has_match(pack_tag_pattern(), pieces[i + 1]));
    if (echo && beside_tag) continue;
    lines.emplace_back(trim_end(line));
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && trim(lines[first]).empty()) ++first;
  while (last > first && trim(lines[last - 1]).empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  collapse(out, "\n\n\n", "\n\n");
  return out;
}

}  // namespace halvet
