#include "infra/llm/stream/tool_previews.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "skills/skill_tool_args.h"

namespace halvet {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

// Position just after the first `"key"`, or npos.
std::size_t after_quoted_key(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  const std::size_t at = text.find(quoted);
  return at == std::string_view::npos ? at : at + quoted.size();
}

// The run of digits after `"sequence"` and a colon, read as far as it goes.
std::optional<std::uint64_t> partial_sequence(std::string_view text) {
  std::size_t pos = after_quoted_key(text, "sequence");
  if (pos == std::string_view::npos) return std::nullopt;
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  pos = skip_space(text, pos + 1);
  std::uint64_t value = 0;
  bool any = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// Characters and bytes of the `content` string received so far.
void add_partial_content_size(Json& preview, std::string_view text) {
  std::size_t pos = after_quoted_key(text, "content");
  if (pos == std::string_view::npos) return;
  pos = text.find(':', pos);
  if (pos == std::string_view::npos) return;
  pos = skip_space(text, pos + 1);
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
  if (pos < text.size()) {
    if (text[pos] != '"') return;
    const std::size_t start = pos + 1;
    std::size_t i = start;
    while (i < text.size() && text[i] != '"') {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x80 && byte != '\\') {
        ++i;  // plain ASCII, the common case
      } else if (byte == '\\') {
        i = std::min(i + 1, text.size());
        if (i < text.size()) next_scalar(text, i);
      } else {
        next_scalar(text, i);
      }
      ++chars;
    }
    bytes = i - start;
  }
  preview["content_chars"] = chars;
  preview["content_bytes_estimate"] = bytes;
}

}  // namespace

std::optional<Json> partial_files_preview(std::string_view text) {
  auto action = partial_json_string_field(text, "action");
  if (!action || !is_write_or_append_action(*action)) return std::nullopt;
  Json preview = Json::object();
  preview["action"] = *action;
  if (auto ref = partial_json_string_field(text, "path_ref")) {
    preview["path_ref"] = *ref;
  } else if (auto path = partial_json_string_field(text, "path")) {
    preview["path"] = *path;
  }
  if (auto write_id = partial_json_string_field(text, "write_id")) preview["write_id"] = *write_id;
  if (auto sequence = partial_sequence(text)) preview["sequence"] = *sequence;
  preview["content_redacted"] = true;
  preview["content_generating"] = true;
  add_partial_content_size(preview, text);
  return preview;
}

std::optional<Json> partial_skills_preview(std::string_view text) {
  auto action = partial_json_string_field(text, "action");
  if (!action || !parse_create_or_update(*action)) return std::nullopt;
  std::optional<std::string> name;
  for (const char* key : {"name", "target_name", "fork_name"}) {
    if ((name = partial_json_string_field(text, key))) break;
  }
  std::optional<std::string> skill = partial_json_string_field(text, "skill");
  if (!skill) skill = partial_json_string_field(text, "fork_name");
  if (!skill) skill = name;
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return skill_call_preview(*action, view(skill), view(name));
}

std::optional<std::string> partial_json_string_field(std::string_view text, std::string_view key) {
  std::size_t pos = after_quoted_key(text, key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  pos = skip_space(text, pos + 1);
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const std::size_t start = pos + 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return std::string(text.substr(start, i - start));
    }
  }
  return std::nullopt;
}

bool is_write_or_append_action(std::string_view action) {
  const std::string lower = ascii_lower(trim(action));
  return lower == "write" || lower == "append";
}

std::optional<SkillMutationKind> parse_create_or_update(std::string_view action) {
  const std::string_view t = trim(action);
  if (t == "create") return SkillMutationKind::create;
  if (t == "update") return SkillMutationKind::update;
  return std::nullopt;
}

Json skill_call_preview(std::string_view action, std::optional<std::string_view> skill,
                        std::optional<std::string_view> name) {
  auto present = [](std::optional<std::string_view> s) -> std::optional<std::string> {
    if (!s || trim(*s).empty()) return std::nullopt;
    return std::string(trim(*s));
  };
  const auto skill_text = present(skill);
  const auto name_text = present(name);
  Json preview = Json::object();
  preview["action"] = std::string(trim(action));
  if (auto n = name_text ? name_text : skill_text) preview["name"] = *n;
  if (auto s = skill_text ? skill_text : name_text) preview["skill"] = *s;
  skill_progress_origin(preview, "mutation");
  return preview;
}

}  // namespace halvet
