#include "chat/tool_calls/tool_error_code.h"

#include <nlohmann/json.hpp>

#include "skills/skill_names.h"
#include "infra/text.h"

namespace halvet {
namespace {

bool is_skill_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_error_code_head(std::string_view head) {
  if (head.empty() || head.find('_') == std::string_view::npos) return false;
  for (char c : head)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string tool_error_code(const Json& result) {
  if (result.is_object()) {
    const auto code = result.contains("error_code") ? result.find("error_code") : result.find("code");
    if (code != result.end() && code->is_string()) {
      const std::string_view text = trim(code->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
    if (const auto error = result.find("error"); error != result.end() && error->is_string()) {
      const std::string_view text = trim(error->get_ref<const std::string&>());
      std::size_t pos = 0;
      std::size_t head_end = text.size();
      while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == U':' || is_unicode_whitespace(c)) {
          head_end = at;
          break;
        }
      }
      const std::string_view head = text.substr(0, head_end);
      if (is_error_code_head(head)) return std::string(head);
    }
  }
  return "unknown";
}

std::optional<std::string> first_identifier_token(std::string_view text) {
  text = trim(text);
  std::size_t first = 0;
  while (first < text.size() && !is_skill_token_char(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && !is_skill_token_char(text[last - 1])) --last;
  std::string token = ascii_lower(text.substr(first, last - first));
  if (!is_valid_skill_name(token)) return std::nullopt;
  return token;
}

std::optional<std::string> error_text_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || error->is_null()) return std::nullopt;
  const std::string text = error->is_string() ? std::string(trim(error->get_ref<const std::string&>()))
                                              : std::string(trim(to_json_text(*error)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace halvet
