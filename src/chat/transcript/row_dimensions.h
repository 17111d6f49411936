#pragma once
// Short profiles of the fields that repeat across one search run's returned rows: how many
// rows carry a field and its most frequent values. Country fields merge into
// "jurisdiction"; in patent-like runs classification codes, filing and publication dates
// merge into "ipc_prefix", "application_year" and "publication_year". Identifiers, links
// and free text are never profiled.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"

namespace halvet {

using RowDimensionValues = std::map<std::string, std::set<std::string>, std::less<>>;

struct DimensionDistribution {
  std::uint64_t denominator = 0;
  std::uint64_t missing_count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> top_counts;  // at most 8

  Json to_json() const;
  bool operator==(const DimensionDistribution&) const = default;
};

bool is_identity_or_text_key(std::string_view name);
// "H01M" of "h01m 10/052": a letter, two digits and a letter, upper-cased.
std::optional<std::string> ipc_subclass_prefix(std::string_view text);
// The first four digits of a number's text or a string's digits; arrays element by element.
void collect_year_values(const Json& value, std::set<std::string>& years);
RowDimensionValues row_dimension_values(const Json& row, bool patent_like);
std::optional<DimensionDistribution> summarize_dimension(std::string_view name,
                                                         const std::vector<RowDimensionValues>& rows,
                                                         std::uint64_t row_count, bool patent_like);
std::map<std::string, DimensionDistribution> dimension_distributions_of(const std::vector<const Json*>& rows,
                                                                        bool patent_like);

}  // namespace halvet
