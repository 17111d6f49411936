/*
 * Vets files tool requests: one check refuses paths inside a source_index folder, another warns
 * when a Python chart script seems to carry typed-in data although the session holds readable
 * search results. Each returns nothing when it has no objection and a message otherwise. Names are
 * compared after slash_lower_text, so letter case and backslashes make no difference. The script
 * check runs from cheap to costly: file type, path handles, word lookups, then regex counts.
 */
#include "tools/files/files_guards.h"

#include <algorithm>
#include <array>

#include "infra/json_records.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "tools/files/files_provenance.h"

namespace halvet {
namespace {

std::string slash_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A failed search counts as zero matches, so it can only keep a threshold from being reached.
std::size_t count_regex_matches(const Regex& regex, std::string_view text) {
  auto matches = regex.find_all(text);
  return matches ? matches->size() : 0;
}

}  // namespace

std::optional<std::string> guard_source_index_read(const std::filesystem::path& path) {
  // The slashes on both sides demand a whole folder name: /a/Source_Index/x matches,
  // /a/my_source_index/x does not.
  if (slash_lower_text(path.native()).find("/source_index/") == std::string::npos) return std::nullopt;
  std::string out = "SOURCE_INDEX_INTERNAL_ONLY: {\"field\":\"path_ref\",\"reason\":";
  // Values go in through append_json_string so that quotes or backslashes in a path leave the
  // object well formed.
  append_json_string(out, "source_index is an internal runtime index and is not readable via files tool.");
  out += ",\"requested_path\":";
  append_json_string(out, path.native());
  out += ",\"suggestion\":";
  append_json_string(out, "Use structured tool outputs directly, or read persisted search/fetch bundles under "
                          "downloads/lumetra.");
  out += "}";
  return out;
}

bool is_structured_search_result_ref(std::string_view text) {
  const std::string t = slash_lower_text(trim(text));
  if (t.ends_with("results.ndjson")) return true;
  if (t.find("results_ndjson") != std::string::npos) return true;
  // Both parts are needed, as in /document-search/q1/results.csv.
  return t.find("/document-search/") != std::string::npos && t.find("/results.") != std::string::npos;
}

std::optional<std::string> check_visualization_data_source(const LiveSessionRuntime& runtime,
                                                           const std::filesystem::path& path,
                                                           std::string_view script) {
  if (!is_python_path(path)) return std::nullopt;
  const bool has_results = std::any_of(runtime.path_handles.begin(), runtime.path_handles.end(), [](const auto& item) {
    const PathHandleEntry& entry = item.second;
    if (!entry.readable || entry.kind != PathHandleKind::tool_output) return false;
    return is_structured_search_result_ref(item.first) || is_structured_search_result_ref(entry.resolved_path.native());
  });
  if (!has_results) return std::nullopt;
  // Only the word lookups use this lowered copy; the patterns below run on the script as written.
  std::string lower(script);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 8> kReadsResults = {
      "results.ndjson", "results_ndjson", "exact_read_plan", "read_json",
      "jsonlines",      "json.loads",     "pd.read_json",    "pandas.read_json"};
  static constexpr std::array<std::string_view, 12> kDrawsChart = {
      "matplotlib", "plt.", "plotly", "seaborn", "altair", "bokeh", ".bar(",
      ".barh(",     ".plot(", ".scatter(", ".hist(", ".pie("};
  auto contains = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // One such word anywhere, even in a Python comment, ends the check without a warning.
  if (std::any_of(kReadsResults.begin(), kReadsResults.end(), contains)) return std::nullopt;
  if (!std::any_of(kDrawsChart.begin(), kDrawsChart.end(), contains)) return std::nullopt;

  static const LazyRegex kCollectionAssignment{R"((?m)^\s*[A-Za-z_][A-Za-z0-9_]*\s*=\s*[\{\[])"};
  static const LazyRegex kMappingKey{R"("[^"\n]{1,80}"\s*:|'[^'\n]{1,80}'\s*:)"};
  static const LazyRegex kNumericLiteral{R"(-?\b\d+(?:\.\d+)?\b)"};
  static const LazyRegex kStringLiteral{R"("[^"\n]{1,80}"|'[^'\n]{1,80}')"};

  const std::size_t assignments = count_regex_matches(*kCollectionAssignment, script);
  const auto braces = static_cast<std::size_t>(std::count(script.begin(), script.end(), '{'));
  // Record style: a list assigned once with eight entries like {"name": "A", "value": 3} gives 1
  // assignment, 8 braces and 16 keys, just enough.
  if (assignments >= 1 && braces >= 8 && count_regex_matches(*kMappingKey, script) >= 16) {
    return std::string(kVisualizationDataSourceWarning);
  }
  const auto colons = static_cast<std::size_t>(std::count(script.begin(), script.end(), ':'));
  // Series style, with few braces: two dicts of nine "label": number pairs give 2 assignments, 18
  // colons, 18 numbers and 18 strings, provided the labels hold no digits.
  if (assignments >= 2 && colons >= 8 && count_regex_matches(*kNumericLiteral, script) >= 18 &&
      count_regex_matches(*kStringLiteral, script) >= 8) {
    return std::string(kVisualizationDataSourceWarning);
  }
  return std::nullopt;
}

}  // namespace halvet
