// Redaction of a chat session before it is saved, with the page's rules: the texts it
// writes are the ones the page writes for the same session.
#include "chat/transcript/chat_redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "infra/llm/stream/skill_tool_args.h"
#include "infra/text.h"
#include "tools/approval/tool_mcp_policy.h"

namespace halvet {

namespace {

// White space as the page's scripts read it (trim and "\s"): Unicode White_Space without
// U+0085, plus the byte order mark.
bool is_script_space(char32_t c) { return c == 0xFEFF || (c != 0x85 && is_unicode_whitespace(c)); }

std::size_t skip_script_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_script_space(next_scalar(text, next))) break;
    pos = next;
  }
  return pos;
}

std::string_view trim_script_space(std::string_view text) {
  const std::size_t start = skip_script_space(text, 0);
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    if (!is_script_space(next_scalar(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

// An install's address without query and fragment; text that is not an absolute URL is cut
// at its first "#" and then its first "?", so a secret in a query goes either way.
std::string install_url_shown(const std::string& text) {
  std::string shown = url_without_query(text);
  if (shown != text) return shown;
  shown = shown.substr(0, shown.find('#'));
  return shown.substr(0, shown.find('?'));
}

template <class J>
bool redact_install_value(J& value, bool in_install);

template <class J>
bool redact_install_field(const std::string& key, J& value, bool in_install) {
  if (in_install) {
    if (key == "url" && value.is_string()) {
      std::string shown = install_url_shown(value.template get<std::string>());
      if (shown == value.template get_ref<const std::string&>()) return false;
      value = std::move(shown);
      return true;
    }
    if ((key == "headers" || key == "env") && value.is_object()) {
      for (auto& [name, entry] : value.items()) entry = kRedactedText;
      return true;
    }
    if (value.is_string() && (key == "bearer_token" || is_secret_looking_key(key))) {
      if (value.template get_ref<const std::string&>() == kRedactedText) return false;
      value = kRedactedText;
      return true;
    }
  }
  return redact_install_value(value, in_install);
}

template <class J>
bool redact_install_value(J& value, bool in_install) {
  bool changed = false;
  if (value.is_array()) {
    for (J& entry : value) changed = redact_install_value(entry, in_install) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  bool flag = in_install;
  if (const auto action = value.find("action"); action != value.end() && action->is_string()) {
    flag = flag || trim_script_space(action->template get_ref<const std::string&>()) == "install";
  }
  for (auto& [key, entry] : value.items()) changed = redact_install_field(key, entry, flag) || changed;
  return changed;
}

// A JSON document: the trimmed text starts with "{" or "[" and parses as a whole.
std::optional<OrderedJson> message_json_document(std::string_view text) {
  const std::string_view trimmed = trim_script_space(text);
  if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return std::nullopt;
  // The lenient reader checks nesting; the ordered copy keeps the writer's key order.
  if (!parse_json_lenient(trimmed)) return std::nullopt;
  OrderedJson doc = OrderedJson::parse(trimmed, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A script's line terminators: "\n", "\r", U+2028, U+2029.
bool is_script_line_end(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// The index of the closing quote of the JSON string opening at `pos`: no raw quote,
// backslash or newline inside, a backslash escaping any character but a line terminator.
std::optional<std::size_t> json_pair_string_end(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return i;
    if (c == '\n') return std::nullopt;
    if (c == '\\') {
      std::size_t next = i + 1;
      if (next >= text.size() || is_script_line_end(next_scalar(text, next))) return std::nullopt;
      i = next;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

// Every `"key": "value"` whose key looks secret gets the value "[redacted]"; a failed match
// is tried again one character further, as a global pattern search does.
std::string redact_secret_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    out.append(text.substr(i, quote - i));
    i = quote;
    const auto key_end = json_pair_string_end(text, quote);
    std::size_t colon_at = key_end ? skip_script_space(text, *key_end + 1) : text.size();
    std::size_t value_at = colon_at < text.size() && text[colon_at] == ':' ? skip_script_space(text, colon_at + 1)
                                                                            : text.size();
    const auto value_end = value_at < text.size() && text[value_at] == '"' ? json_pair_string_end(text, value_at)
                                                                           : std::nullopt;
    if (!value_end) {
      out += '"';
      ++i;
      continue;
    }
    const std::string_view key = text.substr(quote + 1, *key_end - quote - 1);
    const std::string_view value = text.substr(value_at + 1, *value_end - value_at - 1);
    if (is_secret_looking_key(key) && value != kRedactedText) {
      out.append(text.substr(quote, value_at - quote));
      out += '"';
      out += kRedactedText;
      out += '"';
    } else {
      out.append(text.substr(quote, *value_end + 1 - quote));
    }
    i = *value_end + 1;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

struct FencedBlock {
  std::size_t body_start = 0, body_end = 0, end = 0;
};

// A block opening at `at` ("```", optionally "json" in any case, spaces or tabs, a line
// end), its body up to the first "```" after it, one line end before that left out.
std::optional<FencedBlock> fenced_block_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 3;
  if (i + 4 <= text.size() && ascii_iequals(text.substr(i, 4), "json")) i += 4;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '\r') ++i;
  if (i >= text.size() || text[i] != '\n') return std::nullopt;
  FencedBlock block;
  block.body_start = i + 1;
  const std::size_t close = text.find("```", block.body_start);
  if (close == std::string_view::npos) return std::nullopt;
  block.body_end = close;
  if (close >= block.body_start + 2 && text[close - 2] == '\r' && text[close - 1] == '\n') {
    block.body_end = close - 2;
  } else if (close >= block.body_start + 1 && (text[close - 1] == '\r' || text[close - 1] == '\n')) {
    block.body_end = close - 1;
  }
  block.end = close + 3;
  return block;
}

std::string redact_fenced_blocks(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  std::size_t search = 0;
  while (search < text.size()) {
    const std::size_t at = text.find("```", search);
    if (at == std::string_view::npos) break;
    const auto block = fenced_block_at(text, at);
    if (!block) {
      search = at + 1;
      continue;
    }
    out.append(text.substr(i, at - i));
    auto doc = message_json_document(text.substr(block->body_start, block->body_end - block->body_start));
    if (doc && redact_install_value(*doc, false)) {
      out += concat("```json\n", to_json_pretty(*doc, 2), "\n```");
    } else {
      out.append(text.substr(at, block->end - at));
    }
    i = search = block->end;
  }
  out.append(text.substr(i));
  return out;
}

void redact_json_member(Json& object, const char* key) {
  if (auto it = object.find(key); it != object.end()) redact_install_secrets(*it);
}

}  // namespace

bool is_secret_looking_key(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kWords{"token", "key", "secret", "password", "authorization", "cookie"};
  const std::string lower = ascii_lower(key);
  return std::ranges::any_of(kWords, [&](std::string_view word) { return contains_text(lower, word); });
}

bool redact_install_secrets(Json& value) { return redact_install_value(value, false); }
bool redact_install_secrets(OrderedJson& value) { return redact_install_value(value, false); }

Json redact_file_write_args(std::string_view tool_name, const Json& args) {
  if (ascii_lower(trim_script_space(tool_name)) != "files" || !args.is_object()) return args;
  const auto action = args.find("action");
  const std::string_view name =
      action != args.end() && action->is_string() ? trim_script_space(action->get_ref<const std::string&>()) : "";
  const auto content = args.find("content");
  if ((name != "write" && name != "append") || content == args.end() || !content->is_string()) return args;
  Json out = args;
  out.erase("content");
  insert_content_redaction_markers(out, content->get_ref<const std::string&>());
  return out;
}

std::string redact_message_content(std::string_view content) {
  std::string text(content);
  std::optional<OrderedJson> whole = message_json_document(text);
  if (whole && redact_install_value(*whole, false)) {
    text = to_json_pretty(*whole, 2);
  } else if (contains_text(text, "```")) {
    text = redact_fenced_blocks(text);
  }
  if (!contains_text(text, "\"")) return text;
  return redact_secret_pairs(text);
}

void redact_session_for_save(StoredChatSession& session) {
  for (Json& message : session.messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || content->is_null()) {
      message["content"] = "";
    } else if (content->is_string()) {
      *content = redact_message_content(content->get_ref<const std::string&>());
    }
    if (auto calls = message.find("toolInvocations"); calls != message.end() && calls->is_array()) {
      for (Json& call : *calls) {
        if (!call.is_object()) continue;
        redact_json_member(call, "args");
        redact_json_member(call, "result");
      }
    }
  }
  for (auto& [id, items] : session.progress_by_message_id) {
    for (Json& item : items) {
      if (!item.is_object()) continue;
      if (auto args = item.find("args"); args != item.end()) {
        const auto tool = item.find("toolName");
        const std::string tool_name = tool != item.end() && tool->is_string() ? tool->get<std::string>() : "";
        *args = redact_file_write_args(tool_name, *args);
      }
      redact_json_member(item, "args");
      redact_json_member(item, "result");
    }
  }
}

}  // namespace halvet
