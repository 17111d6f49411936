#include "chat/setup/request_signals.h"

#include <algorithm>
#include <vector>

#include "chat/setup/setup_helpers.h"
#include "documents/document_scope.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {

std::optional<std::string> latest_focus_text(std::span<const LlmMessage> messages, const FollowUpTest& is_follow_up) {
  std::vector<std::string_view> user_texts;
  for (const LlmMessage& message : messages) {
    if (message.role != "user") continue;
    const auto text = first_text_part(message);
    if (!text) continue;
    const std::string_view trimmed = trim(*text);
    if (!trimmed.empty()) user_texts.push_back(trimmed);
  }
  if (user_texts.empty()) return std::nullopt;
  const auto follow_up = [&](std::string_view text) {
    return (is_follow_up && is_follow_up(text)) || matches_document_scope_pattern(text);
  };
  for (auto it = user_texts.rbegin(); it != user_texts.rend(); ++it) {
    if (!follow_up(*it)) return std::string(*it);
  }
  return std::string(user_texts.back());
}

std::string detect_task_kind(std::optional<std::string_view> focus_text) {
  return focus_text ? task_slug(*focus_text) : std::string("general");
}

bool detect_complex_planning(std::optional<std::string_view> latest_user_text, std::string_view task_kind,
                             bool explicit_expand, bool follow_up_reference_intent) {
  if (explicit_expand || follow_up_reference_intent || task_kind == "compare") return true;
  if (!latest_user_text) return false;
  const std::string_view text = trim(*latest_user_text);
  if (contains_text(text, "\n")) return true;
  static constexpr std::string_view kSequenceMarks[] = {"1.", "2.", "- ", "* ", "首先", "然后", "最后",
                                                        "first", "then", "finally"};
  for (std::string_view mark : kSequenceMarks) {
    if (contains_text(text, mark)) return true;
  }
  const std::string lowered = ascii_lower(text);
  static constexpr std::string_view kPlanningWords[] = {"compare", "analysis", "analyze", "plan", "strategy",
                                                        "对比", "比较", "分析", "规划", "方案"};
  for (std::string_view word : kPlanningWords) {
    if (contains_text(lowered, word)) return true;
  }
  return count_sentences(*latest_user_text) >= 2;
}

std::size_t count_sentences(std::string_view text) {
  static constexpr std::string_view kWideMarks[] = {"。", "！", "？", "；"};
  std::size_t count = 0;
  std::size_t piece_start = 0;
  const auto close_piece = [&](std::size_t end) {
    if (!trim(text.substr(piece_start, end - piece_start)).empty()) ++count;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '.' || c == '!' || c == '?' || c == ';') {
      close_piece(i);
      piece_start = ++i;
      continue;
    }
    bool wide = false;
    for (std::string_view mark : kWideMarks) {
      if (text.substr(i, mark.size()) == mark) {
        close_piece(i);
        i += mark.size();
        piece_start = i;
        wide = true;
        break;
      }
    }
    if (!wide) ++i;
  }
  close_piece(text.size());
  return count;
}

std::string task_slug(std::string_view text) {
  static const LazyRegex kSlugToken{R"([\p{Han}A-Za-z0-9]+)"};
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return "general";
  const auto tokens = kSlugToken->find_all(trimmed);
  if (!tokens) return "general";
  std::string slug;
  std::size_t taken = 0;
  for (const Match& token : *tokens) {
    if (taken == 6) break;
    ++taken;
    const std::string& piece = token.text();
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t start = pos;
      const char32_t c = next_scalar(piece, pos);
      const bool ascii_word = c < 0x80;
      const bool common_han = c >= 0x4E00 && c <= 0x9FFF;
      if (ascii_word) {
        slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      } else if (common_han) {
        slug.append(piece, start, pos - start);
      }
    }
    if (!slug.empty() && slug.back() != '_') slug += '_';
  }
  while (!slug.empty() && slug.front() == '_') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  slug = std::string(first_chars(slug, 80));
  return slug.empty() ? std::string("general") : slug;
}

std::uint64_t memory_overlay_budget(std::uint64_t window_tokens, std::optional<std::uint64_t> max_chars) {
  if (max_chars) return *max_chars;
  return 4 * std::clamp<std::uint64_t>(window_tokens / 100, 700, 6000);
}

MemoryRecallLimits memory_recall_limits(std::uint64_t window_tokens, std::optional<std::uint64_t> max_chars) {
  const std::uint64_t budget = memory_overlay_budget(window_tokens, max_chars);
  MemoryRecallLimits limits;
  limits.max_sessions = std::clamp<std::uint64_t>(budget / 700, 2, 6);
  const std::uint64_t share = std::clamp<std::uint64_t>(budget / limits.max_sessions, 320, 900);
  limits.title_chars = std::min<std::uint64_t>(share / 4, 220);
  limits.user_chars = std::clamp<std::uint64_t>(share / 3, 120, 280);
  limits.assistant_chars = std::min<std::uint64_t>(share / 2, 420);
  limits.extra_chars = std::min<std::uint64_t>(2 * share / 3, 480);
  return limits;
}

}  // namespace halvet
