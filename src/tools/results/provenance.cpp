#include "tools/results/provenance.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

constexpr std::array<std::string_view, 3> kLineageKeys = {"source_artifact_refs", "input_artifact_refs",
                                                          "derived_from_refs"};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Outputs that declare no upstream artifact.
void mark_undeclared(Json& record, std::vector<std::string>& limitations) {
  record["data_binding"] = "undeclared";
  push_unique_trimmed(limitations, "no_declared_structured_input");
}

}  // namespace

std::optional<std::string> trimmed_string_field(const Json* value, std::string_view key) {
  return value == nullptr ? std::nullopt : text_at(*value, key);
}

std::vector<std::string> trimmed_strings_of(const Json* value) {
  return value == nullptr ? std::vector<std::string>{} : collect_trimmed_strings(*value);
}

void push_unique_trimmed(std::vector<std::string>& list, std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.emplace_back(trimmed);
}

void put_trimmed_string(Json& object, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return;
  object[std::string(key)] = std::string(trimmed);
}

bool has_lineage_refs(const Json& summary) {
  return std::any_of(kLineageKeys.begin(), kLineageKeys.end(), [&](std::string_view key) {
    const Json* refs = json_member(summary, key);
    return refs != nullptr && refs->is_array() && !refs->empty();
  });
}

bool is_python_script_path(std::string_view path) { return ends_with(ascii_lower(trim(path)), ".py"); }

bool has_literal_chart_data(std::string_view script) {
  const std::string lowered = ascii_lower(script);
  return contains_any(lowered, {"matplotlib", "plt.", "seaborn", "plotly"}) &&
         contains_any(lowered, {"= [", "=[", "np.array([", "celltext="});
}

Json build_provenance(std::string_view tool_name, const Json* arguments, const Json& result, const Json& summary) {
  std::optional<std::string> action = trimmed_string_field(arguments, "action");
  if (!action) action = text_at(result, "action");
  if (!action) return Json::object();
  const std::string act = ascii_lower(*action);

  std::optional<std::uint64_t> total = count_at(summary, "total_outputs");
  if (!total) total = count_at(summary, "outputs");

  Json record = Json::object();
  Json direct_inputs = Json::object();
  Json generated_refs = Json::object();
  std::vector<std::string> limitations;

  if (ascii_iequals(tool_name, "exec") && act == "run") {
    const bool has_outputs =
        (total && *total > 0) || !trimmed_strings_of(json_member(summary, "output_paths")).empty();
    if (!has_outputs) return Json::object();
    record["generated_by"] = "exec.run";
    put_trimmed_string(direct_inputs, "command", trimmed_string_field(arguments, "command"));
    if (!has_lineage_refs(summary)) mark_undeclared(record, limitations);
  } else if (ascii_iequals(tool_name, "files") && act == "write") {
    std::optional<std::string> path = trimmed_string_field(arguments, "path_ref");
    if (!path) path = text_at(result, "display_ref");
    if (!path) path = text_at(result, "path");
    if (!path) return Json::object();
    const Json* content = json_member(arguments, "content");
    const std::string_view script =
        content != nullptr && content->is_string() ? std::string_view(content->get_ref<const std::string&>()) : "";
    if (!is_python_script_path(*path) || !has_literal_chart_data(script)) return Json::object();
    record["generated_by"] = "files.write";
    direct_inputs["path_ref"] = *path;
    direct_inputs["input_kind"] = "inline_content";
    record["data_binding"] = "script_literal";
    push_unique_trimmed(limitations, "no_declared_structured_input");
    push_unique_trimmed(limitations, "script_contains_literal_chart_data");
  } else if (ascii_iequals(tool_name, "python") && act == "run") {
    const bool has_outputs = total && *total > 0;
    const std::vector<std::string> image_refs = trimmed_strings_of(json_member(summary, "image_refs"));
    if (!has_outputs && image_refs.empty()) return Json::object();
    record["generated_by"] = "python.run";
    std::optional<std::string> script_ref = trimmed_string_field(arguments, "script_ref");
    if (!script_ref) script_ref = text_at(result, "script_ref");
    put_trimmed_string(direct_inputs, "script_ref", script_ref);
    put_trimmed_string(direct_inputs, "output_dir_ref", trimmed_string_field(arguments, "output_dir_ref"));
    put_trimmed_string(generated_refs, "first_image_ref", text_at(summary, "first_image_ref"));
    if (!image_refs.empty()) generated_refs["image_refs"] = json_text_array(image_refs);
    if (!has_lineage_refs(summary)) mark_undeclared(record, limitations);
  } else {
    return Json::object();
  }

  if (!direct_inputs.empty()) record["direct_inputs"] = std::move(direct_inputs);
  if (!generated_refs.empty()) record["generated_refs"] = std::move(generated_refs);
  Json upstream = Json::object();
  for (std::string_view key : kLineageKeys) {
    const std::vector<std::string> refs = trimmed_strings_of(json_member(summary, key));
    if (!refs.empty()) upstream[std::string(key)] = json_text_array(refs);
  }
  if (!upstream.empty()) record["upstream_sources"] = std::move(upstream);
  if (!limitations.empty()) record["limitations"] = json_text_array(limitations);
  return record;
}

}  // namespace halvet::summary
