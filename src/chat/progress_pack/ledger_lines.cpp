/*
 * Renders a recorded tool step as one short text line for the progress pack. tool_ledger_line
 * chooses a renderer by the kind of record or the lowered tool name, and the renderer picks values
 * from the step's input and result digest. Each argument is cut on its own first, so that one long
 * value does not push out the rest; the finished line then goes through clean_ledger_text, which
 * flattens line feeds and applies the total limit. Missing values show as "?" or 0, or their part
 * is left out, so a sparse record still gives a line.
 */
#include "chat/progress_pack/ledger_lines.h"

#include <nlohmann/json.hpp>

#include "chat/progress_pack/ledger_text.h"
#include "chat/progress_pack/receipt_lines.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {
namespace {

// Parts joined with one blank.
class LedgerParts {
 public:
  explicit LedgerParts(std::string head) : line_(std::move(head)) {}
  // Writes the blank before the part, so an empty part would leave a stray blank; callers add a
  // part only when they have a value.
  void add(std::string_view part) {
    line_.push_back(' ');
    line_.append(part);
  }
  // The failure suffix as a part of its own, when the step failed.
  void add_failure(const ToolContinuityRecord& record) {
    // The suffix brings its own leading blank for plain concatenation. It is trimmed here because
    // add writes one too. The view points into `suffix`, which therefore has to be a named local.
    const std::string suffix = failure_suffix(record);
    const std::string_view part = trim(suffix);
    if (!part.empty()) add(part);
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(line_); }

 private:
  std::string line_;
};

// The quotes are added after the cut and so survive it: a long text takes up to cap + 5
// characters, counting the "..." and both quotes. Quotes inside the text are not escaped.
std::string quoted_cut(std::string_view text, std::size_t cap) { return "\"" + truncate_chars(text, cap) + "\""; }

std::optional<std::uint64_t> digest_count(const ToolContinuityRecord& record, std::string_view key) {
  return summary::count_at(record.result_digest, key);
}

std::optional<bool> digest_flag(const ToolContinuityRecord& record, std::string_view key) {
  // Three answers: true, false, or nothing when the member is missing or not a boolean. Callers
  // use the third to leave the part out instead of showing false.
  const Json* v = json_member(record.result_digest, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::string> first_result_ref(const ToolContinuityRecord& record) {
  std::vector<std::string> refs = collect_result_refs(record.result_digest);
  if (refs.empty()) return std::nullopt;
  return std::move(refs.front());
}

std::string step_head(const ToolContinuityRecord& record) { return "step=" + std::to_string(record.step); }

std::string ledger_action(const ToolContinuityRecord& record) {
  return first_input_string(record.input, {"action"}).value_or("?");
}

// The first `limit` string elements of the array with non-blank trimmed text, trimmed and
// cut to `cap` characters (no cut for 0).
std::vector<std::string> leading_texts(const Json* array, std::size_t limit, std::size_t cap) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& element : *array) {
    // Counts the texts kept, not the elements seen, so skipped elements do not use up the limit:
    // with a limit of 2, ["", "a", "b"] still gives a and b.
    if (out.size() == limit) break;
    std::optional<std::string> text = summary::text_value(element);
    if (!text) continue;
    out.push_back(cap == 0 ? std::move(*text) : truncate_chars(*text, cap));
  }
  return out;
}

std::string document_search_query(const Json& input) {
  const Json* query = json_member(input, "query");
  // semantic_query is tried only when there is no query member. A query that is present but blank
  // goes straight on to the keywords: {"query":" ","keywords":["a","b"]} gives "a b".
  if (!query) query = json_member(input, "semantic_query");
  if (query) {
    if (std::optional<std::string> text = summary::text_value(*query)) return *text;
  }
  const std::string keywords = join_texts(leading_texts(json_member(input, "keywords"), 4, 0), " ");
  return keywords.empty() ? "?" : keywords;
}

std::string document_search_line(const ToolContinuityRecord& record) {
  // Each count is looked up under two names, the first one found winning, and falls back to 0.
  // Both counts are therefore printed for every search, which makes a search without hits visible.
  const std::uint64_t matched =
      digest_count(record, "matched_total").value_or(digest_count(record, "matched_count").value_or(0));
  const std::uint64_t returned =
      digest_count(record, "returned_count").value_or(digest_count(record, "returned").value_or(0));
  LedgerParts line(step_head(record) + " document_search query=" + quoted_cut(document_search_query(record.input), 100) +
                   " matched_total=" + std::to_string(matched) + " returned_count=" + std::to_string(returned));
  if (std::optional<std::string> ref = first_result_ref(record)) line.add("path_ref=" + truncate_chars(*ref, 100));
  return line.take();
}

// The first word of the text, words separated by Unicode white space.
std::string first_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Remembers where the character begins before next_scalar moves past it, so the word ends
    // before the white space even when that takes several bytes.
    const std::size_t start = pos;
    if (is_unicode_whitespace(next_scalar(text, pos))) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

std::string exec_line(const ToolContinuityRecord& record) {
  std::string command = first_input_string(record.input, {"command"}).value_or("");
  // Without a command in the input, only the first word of the digest's preview is shown: "npm run
  // build" gives command=npm. With no preview either, the word "command" stands in.
  if (command.empty()) {
    const Json* preview = json_member(record.result_digest, "command_preview");
    std::optional<std::string> text = preview ? summary::text_value(*preview) : std::nullopt;
    command = text ? first_word(*text) : "command";
  }
  LedgerParts line(step_head(record) + " exec " + ledger_action(record) + " command=" + truncate_chars(command, 60));
  if (auto process = first_digest_string(record, {"process_id"})) line.add("process=" + truncate_chars(*process, 40));
  if (auto status = first_digest_string(record, {"status"})) line.add("status=" + truncate_chars(*status, 24));
  if (auto open = digest_flag(record, "stdin_open")) line.add(std::string("stdin_open=") + std::string(bool_text(*open)));
  // Exit code 0 is left out to save room; a missing code looks the same in the line.
  if (auto exit = digest_count(record, "exit_code"); exit && *exit != 0) line.add("exit=" + std::to_string(*exit));
  line.add_failure(record);
  return line.take();
}

std::string files_line(const ToolContinuityRecord& record) {
  // Lowered once here, so that the comparisons below also match "LS" or "Cat"; the line shows the
  // lowered form.
  const std::string action = ascii_lower(first_input_string(record.input, {"action"}).value_or("?"));
  const std::string path = first_input_string(record.input, {"path_ref", "path"}).value_or("?");
  const std::string dest = first_input_string(record.input, {"dest_ref", "dest"}).value_or("");
  const std::string head = step_head(record) + " files " + action + " ";
  // Used by the branches that join plain strings. The cat, head and tail branch builds its line
  // from parts and calls add_failure instead, so each path adds the mark once.
  const std::string suffix = failure_suffix(record);
  if (action == "ls") {
    const std::uint64_t count = digest_count(record, "count").value_or(0);
    std::vector<std::string> names;
    if (const Json* entries = json_member(record.result_digest, "entries"); entries && entries->is_array()) {
      for (const Json& entry : *entries) {
        // Stops after three usable names; entries without one are passed over. The count before
        // them still tells the size the digest reports.
        if (names.size() == 3) break;
        const Json* name = json_member(entry, "name");
        std::optional<std::string> text = name ? summary::text_value(*name) : std::nullopt;
        if (text) names.push_back(truncate_chars(*text, 32));
      }
    }
    std::string line = head + quoted_cut(path, 100) + " count=" + std::to_string(count);
    if (!names.empty()) line += " entries=" + join_texts(names, ",");
    return line + suffix;
  }
  if (action == "cp" || action == "mv") {
    // Two paths share the line, so each is cut shorter than a single one. At most they take 77
    // characters each with dots and quotes, 158 with the arrow, which leaves room for the head and
    // the failure mark within 220.
    if (!dest.empty()) return head + quoted_cut(path, 72) + " -> " + quoted_cut(dest, 72) + suffix;
    return head + quoted_cut(path, 96) + suffix;
  }
  if (action == "cat" || action == "head" || action == "tail") {
    LedgerParts line(head + quoted_cut(path, 100));
    if (auto kind = first_digest_string(record, {"content_kind"})) line.add("kind=" + truncate_chars(*kind, 24));
    auto start = digest_count(record, "start_line");
    auto end = digest_count(record, "end_line");
    auto total = digest_count(record, "total_lines");
    // A window is shown only when all three numbers are known, for example "window=1-40
    // total=200"; a partial one could mislead about how much was read.
    if (start && end && total) {
      line.add("window=" + std::to_string(*start) + "-" + std::to_string(*end));
      line.add("total=" + std::to_string(*total));
    }
    if (auto more = digest_flag(record, "has_more")) line.add(std::string("has_more=") + std::string(bool_text(*more)));
    line.add_failure(record);
    return line.take();
  }
  if (action == "write" || action == "append") {
    const std::uint64_t bytes = digest_count(record, "bytes_written").value_or(0);
    // With no bytes recorded, control falls through to the plain line at the end, which also
    // serves actions without a branch of their own.
    if (bytes != 0) return head + quoted_cut(path, 100) + " bytes=" + std::to_string(bytes) + suffix;
  }
  return head + quoted_cut(path, 100) + suffix;
}

std::string web_fetch_line(const ToolContinuityRecord& record) {
  // Also renders steps recorded as "fetch", so both tool names read the same in the ledger.
  LedgerParts line(step_head(record) + " web_fetch url=" +
                   quoted_cut(first_input_string(record.input, {"url"}).value_or("?"), 100));
  if (std::optional<std::string> ref = first_result_ref(record)) line.add("path_ref=" + truncate_chars(*ref, 100));
  line.add_failure(record);
  return line.take();
}

std::string images_line(const ToolContinuityRecord& record) {
  LedgerParts line(step_head(record) + " images " + ledger_action(record));
  const std::uint64_t ready = digest_count(record, "ready_count").value_or(0);
  std::optional<std::uint64_t> total = digest_count(record, "total");
  // Falls back only when total is missing, not when it is 0. With total 0 and previewable_count 5,
  // neither ready nor total is shown.
  if (!total) total = digest_count(record, "previewable_count");
  if (total.value_or(0) != 0) {
    line.add("ready=" + std::to_string(ready));
    line.add("total=" + std::to_string(*total));
  }
  // Unlike the counts above, a remaining count of 0 is shown, since it tells that nothing is left
  // to fetch.
  if (auto remaining = digest_count(record, "remaining_count")) line.add("remaining=" + std::to_string(*remaining));
  if (auto id = first_digest_string(record, {"continuation_state_id"})) line.add("continuation=" + truncate_chars(*id, 36));
  line.add_failure(record);
  return line.take();
}

std::string skills_line(const ToolContinuityRecord& record) {
  std::string line = step_head(record) + " skills " + ledger_action(record);
  if (auto name = first_input_string(record.input, {"name"})) line += " " + quoted_cut(*name, 100);
  return line + failure_suffix(record);
}

std::string runtime_line(const ToolContinuityRecord& record) {
  std::string line = step_head(record) + " runtime " + ledger_action(record);
  // At most three names of 24 characters each, so a long dependency list cannot fill the line.
  const std::string deps = join_texts(leading_texts(json_member(record.input, "dependencies"), 3, 24), ",");
  if (!deps.empty()) line += " deps=" + deps;
  return line + failure_suffix(record);
}

// The name after its last "__", else after its last ":", when that is not blank.
std::string generic_label(std::string_view name) {
  // "__" takes precedence over ":". "mcp_docs__search" gives "search" and "docs:search" gives
  // "search" too, while "a:b__" has a blank tail after "__" and stays whole without the ":" being
  // tried.
  if (const std::size_t sep = name.rfind("__"); sep != std::string_view::npos) {
    const std::string_view tail = trim(name.substr(sep + 2));
    return std::string(tail.empty() ? name : tail);
  }
  if (const std::size_t sep = name.rfind(':'); sep != std::string_view::npos) {
    const std::string_view tail = trim(name.substr(sep + 1));
    if (!tail.empty()) return std::string(tail);
  }
  return std::string(name);
}

std::string generic_line(const ToolContinuityRecord& record, std::string_view name) {
  LedgerParts line(step_head(record) + " " + generic_label(name));
  // Tracks whether a telling detail was added. Only a line with no query, payload or reference
  // gets the recorded status, so that it says more than step and tool.
  bool shown = false;
  if (auto query = first_input_string(record.input, {"query", "semantic_query"})) {
    line.add("query=" + quoted_cut(*query, 100));
    shown = true;
  }
  if (auto kind = first_digest_string(record, {"primary_payload_kind"})) {
    line.add("payload=" + truncate_chars(*kind, 24));
    shown = true;
  }
  if (std::optional<std::string> ref = first_result_ref(record)) {
    line.add("path_ref=" + truncate_chars(*ref, 100));
    shown = true;
  }
  if (!shown) {
    const std::string_view status = trim(record.status);
    line.add("status=" + std::string(status.empty() ? "unknown" : status));
  }
  line.add_failure(record);
  return line.take();
}

}  // namespace

std::string failure_suffix(const ToolContinuityRecord& record) {
  const std::string_view status = trim(record.status);
  if (ascii_iequals(status, "completed") || ascii_iequals(status, "ok")) return "";
  // An absent flag does not equal true, so it counts like false here. A status other than the two
  // good ones thus needs an explicit success of true to escape the mark.
  if (digest_flag(record, "success") == true) return "";
  return " status=failed";
}

std::string python_ledger_line(const ToolContinuityRecord& record) {
  LedgerParts line(step_head(record) + " python " + ledger_action(record));
  if (auto script = first_input_string(record.input, {"script_ref", "script"})) line.add(quoted_cut(*script, 120));
  // The first count present wins, even when it is 0: previewable_count 0 with total 3 shows no
  // outputs part, because the later names are not tried.
  std::optional<std::uint64_t> outputs = digest_count(record, "previewable_count");
  if (!outputs) outputs = digest_count(record, "ready_count");
  if (!outputs) outputs = digest_count(record, "total");
  if (outputs.value_or(0) != 0) line.add("outputs=" + std::to_string(*outputs));
  if (auto exit = digest_count(record, "exit_code"); exit && *exit != 0) line.add("exit=" + std::to_string(*exit));
  line.add_failure(record);
  return line.take();
}

std::optional<std::string> tool_ledger_line(const ToolContinuityRecord& record) {
  std::string name(trim(record.tool_name));
  if (name.empty()) name = "tool";
  const std::string lower = ascii_lower(name);
  // Comes before any rendering, so these steps give no line at all; callers have to handle the
  // empty result.
  if (lower == "ask" || lower == "user" || lower == "tool_result_read") return std::nullopt;
  std::string line;
  // Tested before the tool names because it judges the whole record; a record it accepts is
  // rendered as a search whatever the branches below would make of its name.
  if (is_document_search_record(record)) {
    line = document_search_line(record);
  } else if (lower == "exec") {
    line = exec_line(record);
  } else if (lower == "files") {
    line = files_line(record);
  } else if (lower == "fetch" || lower == "web_fetch") {
    line = web_fetch_line(record);
  } else if (lower == "python") {
    line = python_ledger_line(record);
  } else if (lower == "images") {
    line = images_line(record);
  } else if (lower == "skills") {
    line = skills_line(record);
  } else if (lower == "runtime") {
    line = runtime_line(record);
  } else {
    // Gets the name as recorded, not the lowered one, so the label keeps its capitals.
    line = generic_line(record, name);
  }
  // The cut counts from the start of the line, so the parts added last, such as the failure mark,
  // are the first to go when a line is too long.
  return clean_ledger_text(line);
}

}  // namespace halvet
