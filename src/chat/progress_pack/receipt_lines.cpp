#include "chat/progress_pack/receipt_lines.h"

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"
#include "tools/results/stored_result_access.h"
#include "tools/results/summary_values.h"

namespace halvet {
namespace {

// The first value of `keys` that `take` accepts, `result_summary` before the top level.
template <class T, class Take>
std::optional<T> first_receipt_value(const Json& record, ReceiptKeys keys, Take take) {
  const Json* summary = json_member(record, "result_summary");
  if (summary && !summary->is_object()) summary = nullptr;
  for (std::string_view key : keys) {
    if (summary) {
      if (const Json* v = json_member(*summary, key)) {
        if (std::optional<T> got = take(*v)) return got;
      }
    }
    if (const Json* v = json_member(record, key)) {
      if (std::optional<T> got = take(*v)) return got;
    }
  }
  return std::nullopt;
}

bool receipt_member_is(const Json& record, std::string_view key, std::string_view expected) {
  const Json* v = json_member(record, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// Calls `visit(content)` for every tool-result part of the request, in order: the content
// belongs to the request, is no runtime-state record and is not a state result.
template <class Visit>
void for_each_request_result(const std::vector<LlmMessage>& messages, std::string_view request_id, Visit visit) {
  for (const LlmMessage& message : messages) {
    for (const LlmContentPart& part : message.parts) {
      const LlmToolResultPart* result = part.get<LlmToolResultPart>();
      if (!result) continue;
      const Json& content = result->content;
      if (!matches_request_artifact(content, request_id)) continue;
      if (receipt_member_is(content, "mode", "tool_runtime_state_v1")) continue;
      if (tool_result_category(content) == ToolResultCategory::state_result) continue;
      visit(content);
    }
  }
}

std::optional<std::string> receipt_count_text(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

std::optional<std::string> receipt_flag_text(std::optional<bool> f) {
  if (!f) return std::nullopt;
  return std::string(bool_text(*f));
}

void push_receipt_text(std::vector<std::string>& tokens, const Json& record, std::string_view key, ReceiptKeys keys,
               std::size_t cap) {
  push_receipt_field(tokens, key, receipt_text_field(record, keys), cap);
}

void push_receipt_count(std::vector<std::string>& tokens, const Json& record, std::string_view key, ReceiptKeys keys) {
  push_receipt_field(tokens, key, receipt_count_text(receipt_count_field(record, keys)), std::nullopt);
}

void push_receipt_flag(std::vector<std::string>& tokens, const Json& record, std::string_view key, ReceiptKeys keys) {
  push_receipt_field(tokens, key, receipt_flag_text(receipt_flag_field(record, keys)), std::nullopt);
}

void push_receipt_refs(std::vector<std::string>& tokens, const Json& record, std::string_view key, ReceiptKeys keys) {
  push_receipt_field(tokens, key, receipt_refs_field(record, keys), 160);
}

void push_read_request_tokens(std::vector<std::string>& tokens, const Json& record) {
  if (std::optional<ToolResultPreferredReadRequest> read = read_preferred_read_request(record)) {
    push_receipt_field(tokens, "artifact", read->artifact_ref, 72);
    push_receipt_field(tokens, "source", std::string(raw_source_text(read->source)), 24);
    push_receipt_field(tokens, "pointer",
                       read->json_pointer ? read->json_pointer
                                          : receipt_text_field(record, {"json_pointer", "json_pointer_applied"}),
                       96);
    push_receipt_field(tokens, "array_limit",
                       receipt_count_text(read->array_limit ? read->array_limit
                                                    : receipt_count_field(record, {"array_limit"})),
                       std::nullopt);
    push_receipt_field(tokens, "char_limit",
                       receipt_count_text(read->char_limit ? read->char_limit : receipt_count_field(record, {"char_limit"})),
                       std::nullopt);
    return;
  }
  push_receipt_text(tokens, record, "artifact", {"artifact_ref"}, 72);
  push_receipt_text(tokens, record, "source", {"source", "preferred_read_source"}, 24);
  push_receipt_text(tokens, record, "pointer", {"json_pointer", "json_pointer_applied"}, 96);
  push_receipt_count(tokens, record, "array_limit", {"array_limit"});
  push_receipt_count(tokens, record, "char_limit", {"char_limit"});
}

void push_tool_tokens(std::vector<std::string>& tokens, const Json& record, std::string_view label) {
  if (label == "exec") {
    push_receipt_text(tokens, record, "action", {"action"}, 24);
    push_receipt_text(tokens, record, "command", {"command_preview", "command"}, 72);
    push_receipt_text(tokens, record, "process", {"process_id"}, 32);
    push_receipt_text(tokens, record, "status", {"status"}, 24);
    push_receipt_count(tokens, record, "exit", {"exit_code"});
  } else if (label == "files") {
    push_receipt_text(tokens, record, "action", {"action"}, 24);
    push_receipt_text(tokens, record, "path_ref", {"path_ref", "path"}, 96);
    push_receipt_text(tokens, record, "dest_ref", {"dest_ref", "dest"}, 96);
    push_receipt_count(tokens, record, "matched", {"matched_lines", "count", "line_count"});
  } else if (label == "python") {
    push_receipt_text(tokens, record, "action", {"action"}, 24);
    push_receipt_text(tokens, record, "script_ref", {"script_ref", "script"}, 96);
    push_receipt_count(tokens, record, "outputs", {"previewable_count", "ready_count", "total"});
    push_receipt_count(tokens, record, "exit", {"exit_code"});
  } else if (label == "images") {
    push_receipt_text(tokens, record, "action", {"action"}, 24);
    push_receipt_count(tokens, record, "batch_index", {"batch_index"});
    push_receipt_count(tokens, record, "processed_count", {"processed_count", "images_analyzed"});
    push_receipt_count(tokens, record, "remaining_count", {"remaining_count", "remaining"});
    push_receipt_flag(tokens, record, "has_more", {"has_more"});
  } else if (label == "fetch" || label == "web_fetch") {
    push_receipt_text(tokens, record, "url", {"url"}, 96);
    push_receipt_count(tokens, record, "lines", {"line_count", "lines"});
    push_receipt_count(tokens, record, "chars", {"char_count", "chars"});
  } else if (label == "tool_result_read") {
    push_read_request_tokens(tokens, record);
  } else {
    push_receipt_text(tokens, record, "query", {"query", "semantic_query"}, 96);
  }
}

void push_common_tokens(std::vector<std::string>& tokens, const Json& record, bool result_read) {
  push_receipt_count(tokens, record, "returned_count", {"returned_count", "returned"});
  push_receipt_count(tokens, record, "total_count", {"total_count", "matched_total", "total"});
  std::optional<std::string> sources = receipt_refs_field(
      record, {"source_artifact_refs", "source_artifact_ref", "upstream_artifact_refs", "upstream_artifact_ref"});
  if (!sources && result_read) {
    const Json* summary = json_member(record, "result_summary");
    if (summary && summary->is_object()) {
      sources = refs_text(json_member(*summary, "artifact"));
      if (!sources) sources = refs_text(json_member(*summary, "artifact_ref"));
    }
  }
  push_receipt_field(tokens, "source_artifact_refs", sources, 160);
  push_receipt_refs(tokens, record, "input_artifact_refs", {"input_artifact_refs", "input_artifact_ref"});
  push_receipt_refs(tokens, record, "upstream_artifact_refs", {"upstream_artifact_refs", "upstream_artifact_ref"});
  push_receipt_refs(tokens, record, "derived_from_refs", {"derived_from_refs", "derived_from_ref", "derived_from"});
  push_receipt_text(tokens, record, "lineage_confidence", {"lineage_confidence"}, 160);
  push_receipt_text(tokens, record, "recovery_ref", {"recovery_entry_ref", "preferred_followup_path_ref"}, 96);
  push_receipt_text(tokens, record, "display_ref", {"display_ref", "preferred_followup_path_ref"}, 96);
  push_receipt_flag(tokens, record, "summary_only", {"summary_only"});
  push_receipt_flag(tokens, record, "truncated", {"truncated", "raw_truncated"});
  push_receipt_text(tokens, record, "error", {"error"}, 60);
}

std::string join_receipt_tokens(const std::vector<std::string>& tokens) {
  std::string line;
  for (const std::string& t : tokens) {
    if (!line.empty()) line.push_back(' ');
    line.append(t);
  }
  return line;
}

}  // namespace

std::optional<std::string> receipt_text_field(const Json& record, ReceiptKeys keys) {
  return first_receipt_value<std::string>(record, keys, [](const Json& v) { return summary::text_value(v); });
}

std::optional<std::uint64_t> receipt_count_field(const Json& record, ReceiptKeys keys) {
  return first_receipt_value<std::uint64_t>(record, keys, [](const Json& v) { return summary::count_value(v); });
}

std::optional<bool> receipt_flag_field(const Json& record, ReceiptKeys keys) {
  return first_receipt_value<bool>(record, keys, [](const Json& v) -> std::optional<bool> {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  });
}

std::optional<std::string> receipt_refs_field(const Json& record, ReceiptKeys keys) {
  return first_receipt_value<std::string>(record, keys, [](const Json& v) { return refs_text(&v); });
}

std::optional<std::string> refs_text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return summary::text_value(*value);
  if (!value->is_array()) return std::nullopt;
  std::string joined;
  std::size_t taken = 0;
  for (const Json& element : *value) {
    if (taken == 12) break;
    std::optional<std::string> text = summary::text_value(element);
    if (!text) continue;
    if (taken > 0) joined.push_back(',');
    joined.append(*text);
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  return joined;
}

void push_receipt_field(std::vector<std::string>& tokens, std::string_view key,
                        const std::optional<std::string>& value, std::optional<std::size_t> cap) {
  if (!value) return;
  std::string token(key);
  token.push_back('=');
  token.append(cap ? truncate_chars(*value, *cap) : *value);
  tokens.push_back(std::move(token));
}

std::string_view raw_source_text(ToolResultRawSource source) { return json_enum_name(source); }

bool matches_request_artifact(const Json& record, std::string_view request_id) {
  const std::string_view id = trim(request_id);
  if (id.empty()) return false;
  const Json* own = json_member(record, "request_id");
  if (own && own->is_string() && trim(own->get_ref<const std::string&>()) == id) return true;
  const Json* ref = json_member(record, "artifact_ref");
  if (!ref || !ref->is_string()) return false;
  const std::string_view text = trim(ref->get_ref<const std::string&>());
  if (text.empty()) return false;
  return starts_with(text, "tr_" + sanitize_slug(id) + "_");
}

std::optional<ToolResultCategory> tool_result_category(const Json& record) {
  auto parse = [](const Json* v) -> std::optional<ToolResultCategory> {
    if (!v) return std::nullopt;
    Result<ToolResultCategory> c = read_json<ToolResultCategory>(*v);
    if (!c) return std::nullopt;
    return *c;
  };
  if (auto top = parse(json_member(record, "result_category"))) return top;
  return parse(json_member(json_member(record, "result_summary"), "result_category"));
}

std::vector<std::string> collect_result_refs(const Json& record) {
  std::vector<std::string> refs;
  auto take = [&refs](std::optional<std::string> ref) {
    if (!ref) return;
    for (const std::string& r : refs) {
      if (r == *ref) return;
    }
    refs.push_back(std::move(*ref));
  };
  take(receipt_text_field(record, {"display_ref", "preferred_followup_path_ref"}));
  take(receipt_text_field(record, {"recovery_entry_ref", "preferred_followup_path_ref"}));
  if (std::optional<ToolResultPreferredReadRequest> read = read_preferred_read_request(record)) {
    const std::string_view ref = trim(read->artifact_ref);
    if (!ref.empty()) take(std::string(ref));
  }
  return refs;
}

std::string receipt_tool_label(std::string_view tool_name) {
  const std::size_t sep = tool_name.rfind("__");
  if (sep != std::string_view::npos) tool_name = tool_name.substr(sep + 2);
  return ascii_lower(trim(tool_name));
}

std::vector<std::string> build_protocol_receipt(const std::vector<LlmMessage>& messages,
                                                std::string_view request_id) {
  std::vector<std::string> lines;
  for_each_request_result(messages, request_id, [&lines](const Json& content) {
    if (!receipt_member_is(content, "payload_tier", "protocol_receipt")) return;
    if (!receipt_member_is(content, "mode", "tool_result_v2")) return;
    const Json* name = json_member(content, "tool_name");
    if (!name || !name->is_string()) return;
    const std::string label = receipt_tool_label(name->get_ref<const std::string&>());
    const bool result_read = label == "tool_result_read";
    std::vector<std::string> tokens{result_read ? std::string("result_reuse") : label};
    push_tool_tokens(tokens, content, label);
    push_common_tokens(tokens, content, result_read);
    std::string line = join_receipt_tokens(tokens);
    for (const std::string& existing : lines) {
      if (existing == line) return;
    }
    lines.push_back(std::move(line));
  });
  return lines;
}

std::optional<std::string> render_tool_runtime_state(const std::vector<LlmMessage>& messages,
                                                     std::string_view request_id) {
  if (messages.empty()) return std::nullopt;
  bool any = false;
  bool exact_read = false;
  bool recovery = false;
  bool source = false;
  for_each_request_result(messages, request_id, [&](const Json& content) {
    any = true;
    const Json* name = json_member(content, "tool_name");
    const std::string label =
        name && name->is_string() ? receipt_tool_label(name->get_ref<const std::string&>()) : std::string();
    if (label == "tool_result_read" || read_preferred_read_request(content) ||
        receipt_text_field(content, {"json_pointer", "json_pointer_applied"})) {
      exact_read = true;
    }
    if (receipt_text_field(content, {"recovery_entry_ref"})) recovery = true;
    if (contains_text(label, "search") || label == "fetch" || label == "web_fetch") source = true;
  });
  if (!any) return std::nullopt;
  if (exact_read) {
    return "stay on the current task and continue from retained exact-read plans when precise slices are needed";
  }
  if (recovery) {
    return "stay on the current task and continue from retained recovery entry refs only when the artifact falls "
           "out of the active working set";
  }
  if (source) return "stay on the current task and continue synthesis from retained source results";
  return "stay on the current task and continue with the retained tool trajectory";
}

}  // namespace halvet
