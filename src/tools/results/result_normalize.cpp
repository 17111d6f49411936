/*
 * Collects the file paths a finished tool call left in its result and filters them down to ordered
 * lists without duplicates. normalize_tool_result picks candidates by the shape of the result,
 * testing for fetch rows, then for a search, then falling back to general fields, and only
 * afterwards applies the internal-path and location filters. normalize_result_paths settles
 * searches, file operations and a few tool names itself and otherwise takes the deliverables and
 * filters them again. Both work on one ResultPayload, so the payload is extracted once per call
 * and the result has to outlive that view.
 */
#include "tools/results/result_normalize.h"

#include <system_error>
#include <unordered_set>

#include "infra/text.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/python_outputs.h"
#include "tools/results/result_extraction.h"
#include "tools/results/summary_values.h"
#include "tools/results/output_fields.h"

namespace halvet {

namespace {

// Used for comparing only, on a copy: "C:\Downloads\A.PDF" becomes "c:/downloads/a.pdf", while the
// candidate itself keeps its spelling.
std::string comparison_form(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return ascii_lower(out);
}

// Expects the output of comparison_form, since both needles are lower case with forward slashes.
// The leading slash is part of the match: "/x/source_index/a" is internal, a relative
// "source_index/a" is not.
bool is_internal_path(const std::string& compare) {
  return compare.find("/source_index/") != std::string::npos ||
         compare.find("/cache/lumetra/docs/") != std::string::npos;
}

void push_text_member(std::vector<std::string>& out, const Json* object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value != nullptr && value->is_string()) out.push_back(value->get<std::string>());
}

void push_search_files(std::vector<std::string>& out, const Json& result) {
  const Json* files = json_member(result, "result_files");
  for (std::string_view key : {"search_trace_json", "results_ndjson", "bundle_dir"}) push_text_member(out, files, key);
  push_text_member(out, &result, "bundle_dir");
}

bool is_search_result(const ResultPayload& view) {
  return is_search_result_payload(view.result()) || has_search_query_rows(view);
}

// The strongest evidence decides first: a boolean "success" is final, then a status of "error" or
// "failed" means no. Any other status proves nothing, so the row still needs a file path given as
// a string.
bool row_succeeded(const Json& row) {
  const Json* success = json_member(row, "success");
  if (success != nullptr && success->is_boolean()) return success->get<bool>();
  const Json* status = json_member(row, "status");
  if (status != nullptr && status->is_string()) {
    const std::string word = ascii_lower(trim(status->get_ref<const std::string&>()));
    if (word == "error" || word == "failed") return false;
  }
  const auto has_text = [&](std::string_view key) {
    const Json* v = json_member(row, key);
    return v != nullptr && v->is_string();
  };
  return has_text("session_file_path") || has_text("file_path");
}

bool fetch_succeeded(const Json& result, std::span<const Json> rows) {
  const Json* count = json_member(result, "success_count");
  if (count != nullptr && count->is_number_integer()) {
    // A JSON integer may be stored signed or unsigned; reading each in its own type keeps a count
    // above the signed 64-bit range from turning negative. A count of zero does not settle the
    // matter, the rows are still asked.
    if (count->is_number_unsigned() ? count->get<std::uint64_t>() > 0 : count->get<std::int64_t>() > 0) return true;
  }
  for (const Json& row : rows) {
    if (row_succeeded(row)) return true;
  }
  return false;
}

// Whether `path` lies under `root`, comparing whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Walking components instead of characters keeps "/out/run10" from passing as a child of
  // "/out/run1". A path equal to the root counts as lying under it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_python_run(std::string_view tool_name, const Json& result) {
  if (ascii_iequals(tool_name, "python")) return true;
  const Json* action = json_member(result, "python_action");
  return action != nullptr && action->is_string() && ascii_iequals(action->get_ref<const std::string&>(), "run");
}

}  // namespace

// Returns a view into `value`, which must stay alive and unchanged while the span is used. The
// first array wins even when empty: with "rows": [] and a filled "results", the answer is empty.
std::span<const Json> find_result_rows(const Json& value) {
  for (std::string_view key : {"rows", "results", "hits", "docs"}) {
    const Json* v = json_member(value, key);
    if (v != nullptr && v->is_array()) return {v->get_ref<const Json::array_t&>()};
  }
  const Json* docs = json_member(json_member(value, "data"), "docs");
  if (docs != nullptr && docs->is_array()) return {docs->get_ref<const Json::array_t&>()};
  return {};
}

std::optional<std::filesystem::path> canonical_existing_path(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  const std::filesystem::path path(std::string{t});
  // A relative path would be resolved against the working directory of this process, so it is
  // refused.
  if (!path.is_absolute()) return std::nullopt;
  // The error_code overloads report file system trouble as a value, so an unreadable or vanished
  // path ends as none instead of an exception.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::vector<std::string> normalize_tool_result(std::string_view tool_name, const Json& result) {
  return normalize_tool_result(tool_name, ResultPayload(result));
}

std::vector<std::string> normalize_tool_result(std::string_view tool_name, const ResultPayload& view) {
  const Json& result = view.result();
  std::vector<std::string> candidates;
  if (summary::is_fetch_rows_result(view)) {
    const std::span<const Json> rows = find_result_rows(result);
    for (const Json& row : rows) {
      push_text_member(candidates, &row, "session_file_path");
      push_text_member(candidates, &row, "file_path");
    }
    // The manifest comes after the row files, and only when a positive count or at least one row
    // shows that something was fetched.
    if (fetch_succeeded(result, rows)) push_text_member(candidates, &result, "manifest_path");
  } else if (is_search_result(view)) {
    push_search_files(candidates, result);
  } else {
    for (auto& path : json_string_list(json_member(result, "output_paths"))) candidates.push_back(std::move(path));
    for (auto& path : summary::collect_result_files(result)) candidates.push_back(std::move(path));
    if (tool_name == "fetch" || tool_name == "web_fetch") {
      push_text_member(candidates, &result, "file_path");
      push_text_member(candidates, &result, "saved_to");
    } else if (tool_name == "search" || tool_name == "web_search") {
      push_search_files(candidates, result);
    }
  }

  const bool python = is_python_run(tool_name, result);
  // Stays empty when a Python run names no existing absolute root, and then none of its candidates
  // is kept.
  std::vector<std::filesystem::path> roots;
  if (python) {
    if (const Json* list = json_member(result, "output_roots"); list != nullptr && list->is_array()) {
      for (const Json& root : *list) {
        if (!root.is_string()) continue;
        if (auto canonical = canonical_existing_path(root.get_ref<const std::string&>())) roots.push_back(*canonical);
      }
    }
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& candidate : candidates) {
    const std::string compare = comparison_form(candidate);
    if (is_internal_path(compare)) continue;
    if (python) {
      // Both sides are canonical, so symbolic links and ".." are resolved before the comparison: a
      // link inside a root that points outside it is dropped. A file that no longer exists is
      // dropped too.
      auto canonical = canonical_existing_path(candidate);
      bool kept = false;
      for (const auto& root : roots) kept = kept || (canonical && lies_under(*canonical, root));
      if (!kept) continue;
    } else if (compare.find("/downloads/") == std::string::npos) {
      continue;
    }
    // insert stores its own copy, so the candidate can be moved out afterwards. Duplicates are
    // judged by the written form, so two spellings of one file both stay.
    if (seen.insert(candidate).second) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> normalize_result_paths(std::string_view tool_name, const Json& arguments,
                                                const Json& result) {
  const ResultPayload view(result);
  // Has to precede the tool-name branches, so that a search result yields no paths whichever tool
  // returned it.
  if (is_search_result(view)) return {};
  std::vector<std::string> candidates;
  if (ascii_iequals(tool_name, "files")) {
    const Json* action = json_member(arguments, "action");
    const std::string word =
        action != nullptr && action->is_string() ? ascii_lower(trim(action->get_ref<const std::string&>())) : "";
    if (word == "cp" || word == "mv" || word == "ls" || word == "tree" || word == "write" || word == "touch" ||
        word == "mkdir" || word == "append") {
      // The action comes from the arguments but the paths from the result. They skip the
      // "/downloads/" test of normalize_tool_result; an action outside the list leaves no
      // candidates.
      for (std::string_view key : {"path", "dest"}) {
        if (auto text = summary::text_at(result, key)) candidates.push_back(std::move(*text));
      }
    }
  } else if (tool_name == "search" || tool_name == "web_search") {
    return {};
  } else if (!summary::is_fetch_rows_result(view) &&
             (ascii_iequals(tool_name, "ask") || ascii_iequals(tool_name, "skills"))) {
    return {};
  } else {
    candidates = normalize_tool_result(tool_name, view);
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& candidate : candidates) {
    const std::string compare = comparison_form(candidate);
    if (is_internal_path(compare)) continue;
    // Search files can still arrive through the general fields of normalize_tool_result, so they
    // are removed here by the end of their name.
    if (compare.ends_with("search_trace.json") || compare.ends_with("results.ndjson") ||
        compare.ends_with("/bundle_dir")) {
      continue;
    }
    if (trim(compare).empty()) continue;
    if (seen.insert(candidate).second) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace halvet
