#include "chat/progress_pack/receipt_coverage.h"

#include <nlohmann/json.hpp>

#include "chat/progress_pack/receipt_lines.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {
namespace {

bool coverage_has_count(const Json& record, std::string_view key) {
  const Json* summary = json_member(record, "result_summary");
  if (summary && summary->is_object() && summary::count_at(*summary, key)) return true;
  return summary::count_at(record, key).has_value();
}

bool coverage_has_array(const Json& record, std::string_view key) {
  const Json* summary = json_member(record, "result_summary");
  if (summary && summary->is_object()) {
    if (const Json* v = json_member(*summary, key); v && v->is_array()) return true;
  }
  const Json* v = json_member(record, key);
  return v && v->is_array();
}

bool is_document_search_result(const Json& record) {
  const bool counted = coverage_has_count(record, "matched_total") || coverage_has_count(record, "total_count") ||
                       coverage_has_count(record, "returned_count");
  return counted && (coverage_has_array(record, "doc_identities") || coverage_has_array(record, "top_patent_numbers"));
}

void add_file_token(std::vector<std::string>& tokens, std::string_view path) {
  for (std::string& t : file_name_token(path)) tokens.push_back(std::move(t));
}

std::vector<std::string> coverage_match_tokens(const Json& record) {
  std::vector<std::string> tokens;
  for (const std::string& ref : collect_result_refs(record)) add_file_token(tokens, ref);
  for (std::string_view key : {"path_ref", "dest_ref", "file_path"}) {
    if (auto text = result_text_field(record, key)) add_file_token(tokens, *text);
  }
  for (std::string_view list_key : {"path_handles", "output_paths"}) {
    const Json* list = json_member(record, list_key);
    if (!list || !list->is_array()) continue;
    for (const Json& element : *list) {
      if (element.is_string()) {
        add_file_token(tokens, element.get_ref<const std::string&>());
      } else if (element.is_object()) {
        for (std::string_view key : {"handle", "path", "path_ref", "dest_ref", "file_path"}) {
          const Json* v = json_member(element, key);
          if (v && v->is_string()) add_file_token(tokens, v->get_ref<const std::string&>());
        }
      }
    }
  }
  for (std::string_view key : {"continuation_state_id", "process_id"}) {
    if (auto text = result_text_field(record, key)) tokens.push_back(ascii_lower(*text));
  }
  return tokens;
}

bool receipt_line_covers(std::string_view line, const Json& record) {
  const std::string lower = ascii_lower(trim(line));
  if (starts_with(lower, "document_search ") && is_document_search_result(record)) return true;
  const std::vector<std::string> tokens = coverage_match_tokens(record);
  if (!tokens.empty()) {
    for (const std::string& token : tokens) {
      if (contains_text(lower, token)) return true;
    }
    return false;
  }
  const std::optional<std::string> name = result_text_field(record, "tool_name");
  if (!name) return false;
  const std::string tool = ascii_lower(*name);
  if (contains_text(lower, tool)) return true;
  if (const std::size_t sep = tool.rfind("__"); sep != std::string::npos && sep + 2 < tool.size()) {
    if (contains_text(lower, std::string_view(tool).substr(sep + 2))) return true;
  }
  if (const std::size_t sep = tool.rfind(':'); sep != std::string::npos && sep + 1 < tool.size()) {
    if (contains_text(lower, std::string_view(tool).substr(sep + 1))) return true;
  }
  return false;
}

// The text between the first <lane_tool_envelopes> and the next closing tag, if both exist.
std::optional<std::string_view> lane_envelope_block(std::string_view text) {
  constexpr std::string_view kOpen = "<lane_tool_envelopes>";
  constexpr std::string_view kClose = "</lane_tool_envelopes>";
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(start, close - start);
}

}  // namespace

std::vector<std::string> file_name_token(std::string_view path) {
  std::string text(trim(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const std::size_t slash = text.rfind('/');
  const std::string_view name =
      trim(slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1));
  if (name.empty()) return {};
  return {ascii_lower(name)};
}

std::optional<std::string> result_text_field(const Json& record, std::string_view key) {
  return receipt_text_field(record, {key});
}

std::size_t count_uncovered_results(const std::vector<std::string>& receipt_lines, const std::vector<Json>& records) {
  std::size_t uncovered = 0;
  for (const Json& record : records) {
    bool covered = false;
    for (const std::string& line : receipt_lines) {
      if (receipt_line_covers(line, record)) {
        covered = true;
        break;
      }
    }
    if (!covered) ++uncovered;
  }
  return uncovered;
}

bool lane_tool_envelopes_empty(int mode, bool enabled, const std::vector<LlmMessage>& messages) {
  if (mode != 1 || !enabled) return false;
  for (const LlmMessage& message : messages) {
    if (message.has_tool_result()) return false;
  }
  for (const LlmMessage& message : messages) {
    const LlmTextPart* text = nullptr;
    for (const LlmContentPart& part : message.parts) {
      if ((text = part.get<LlmTextPart>())) break;
    }
    if (!text) continue;
    const std::optional<std::string_view> block = lane_envelope_block(text->text);
    if (!block) continue;
    for (std::string_view line : text_lines(*block)) {
      const std::string_view trimmed = trim(line);
      if (!trimmed.empty() && trimmed != "none") return false;
    }
  }
  return true;
}

}  // namespace halvet
