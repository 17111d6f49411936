#include "chat/transcript/row_dimensions.h"

#include <algorithm>
#include <unordered_map>

#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

bool is_one_of(std::string_view form, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, form) != names.end();
}

char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

void add_first_year(std::string_view digits_source, std::set<std::string>& years) {
  std::string digits;
  for (char c : digits_source)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() >= 4) years.insert(digits.substr(0, 4));
}

}  // namespace

Json DimensionDistribution::to_json() const {
  Json counts = Json::array();
  for (const auto& [value, count] : top_counts) counts.push_back(Json::array({value, count}));
  return Json{{"denominator", denominator}, {"missing_count", missing_count}, {"top_counts", std::move(counts)}};
}

namespace {

// is_identity_or_text_key of a name already normalised by normalize_field_key.
bool is_identity_or_text_form(std::string_view form) {
  return is_one_of(form, {"id", "url", "doi", "name", "link", "title", "snippet", "summary", "paperid", "abstract",
                          "patentid", "paper_id", "sourceurl", "patent_id", "source_url", "description",
                          "canonicalurl", "patentnumber", "canonical_url", "patent_number", "publicationnumber",
                          "publication_number"});
}

}  // namespace

bool is_identity_or_text_key(std::string_view name) { return is_identity_or_text_form(normalize_field_key(name)); }

std::optional<std::string> ipc_subclass_prefix(std::string_view text) {
  text = trim(text);
  if (text.size() < 4) return std::nullopt;
  std::string out(text.substr(0, 4));
  out[0] = ascii_upper_char(out[0]);
  out[3] = ascii_upper_char(out[3]);
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(out[0]) || !digit(out[1]) || !digit(out[2]) || !letter(out[3])) return std::nullopt;
  return out;
}

void collect_year_values(const Json& value, std::set<std::string>& years) {
  if (value.is_number()) {
    const std::string text = value.dump();
    if (text.size() >= 4) years.insert(text.substr(0, 4));
  } else if (value.is_string()) {
    add_first_year(value.get_ref<const std::string&>(), years);
  } else if (value.is_array()) {
    for (const Json& element : value) collect_year_values(element, years);
  }
}

RowDimensionValues row_dimension_values(const Json& row, bool patent_like) {
  RowDimensionValues out;
  if (!row.is_object()) return out;
  for (const auto& [name, value] : row.items()) {
    const std::string form = normalize_field_key(name);
    if (is_identity_or_text_form(form)) continue;
    std::string dimension = name;
    std::set<std::string> values;
    if (is_one_of(form, {"country", "authority", "jurisdiction", "publicationcountry", "publication_country"})) {
      dimension = "jurisdiction";
      std::vector<std::string> texts = flatten_scalar_strings(value);
      retain_first_strings(texts);
      values.insert(texts.begin(), texts.end());
    } else if (patent_like && is_one_of(form, {"ipc", "ipccodes", "ipc_codes", "classifications"})) {
      dimension = "ipc_prefix";
      for (const std::string& text : flatten_scalar_strings(value))
        if (auto prefix = ipc_subclass_prefix(text)) values.insert(*prefix);
    } else if (patent_like && is_one_of(form, {"filingdate", "filing_date", "applicationdate", "application_date"})) {
      dimension = "application_year";
      collect_year_values(value, values);
    } else if (patent_like &&
               is_one_of(form, {"publisheddate", "published_date", "publicationdate", "publication_date"})) {
      dimension = "publication_year";
      collect_year_values(value, values);
    } else {
      std::vector<std::string> texts = flatten_scalar_strings(value);
      retain_first_strings(texts);
      values.insert(texts.begin(), texts.end());
    }
    std::erase_if(values, [](const std::string& v) { return scalar_count(v) > 80; });
    if (!values.empty()) out[std::move(dimension)].merge(values);
  }
  return out;
}

std::optional<DimensionDistribution> summarize_dimension(std::string_view name,
                                                         const std::vector<RowDimensionValues>& rows,
                                                         std::uint64_t row_count, bool patent_like) {
  std::uint64_t present = 0;
  std::map<std::string, std::uint64_t> counts;
  for (const RowDimensionValues& row : rows) {
    const auto it = row.find(name);
    if (it == row.end() || it->second.empty()) continue;
    ++present;
    for (const std::string& value : it->second) ++counts[value];
  }
  if (present == 0 || 2 * present < row_count) return std::nullopt;
  const std::uint64_t distinct = counts.size();
  const bool ipc = name == "ipc_prefix" && patent_like;
  if (distinct == 0 || (distinct >= 9 && !ipc)) return std::nullopt;
  std::uint64_t highest = 0;
  for (const auto& [value, count] : counts) highest = std::max(highest, count);
  if (!(row_count < 4 || ipc || distinct != present || highest >= 2)) return std::nullopt;
  DimensionDistribution out;
  out.denominator = present;
  out.missing_count = row_count - present;
  out.top_counts.assign(counts.begin(), counts.end());
  std::ranges::stable_sort(out.top_counts, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.top_counts.size() > 8) out.top_counts.resize(8);
  return out;
}

std::map<std::string, DimensionDistribution> dimension_distributions_of(const std::vector<const Json*>& rows,
                                                                        bool patent_like) {
  std::map<std::string, DimensionDistribution> out;
  if (rows.empty()) return out;
  std::vector<RowDimensionValues> values;
  std::set<std::string> names;
  for (const Json* row : rows) {
    values.push_back(row_dimension_values(*row, patent_like));
    for (const auto& [name, set] : values.back()) names.insert(name);
  }
  for (const std::string& name : names)
    if (auto d = summarize_dimension(name, values, rows.size(), patent_like)) out.emplace(name, std::move(*d));
  return out;
}

}  // namespace halvet
