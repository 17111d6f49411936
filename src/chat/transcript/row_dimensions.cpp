/*
 * Summarizes how the values of JSON rows spread over dimensions such as jurisdiction, IPC subclass
 * or year. A member's normalized name decides whether it is skipped, feeds a shared dimension or
 * stands under its own name, and how its value becomes texts. There are two routes:
 * row_dimension_values builds the value sets of one row, which summarize_dimension counts for one
 * name, while dimension_distributions_of tallies all dimensions in one pass. Both count a value
 * once per row and end in distribution_of_counts, so a change to the counting has to be made in
 * both.
 */
#include "chat/transcript/row_dimensions.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "chat/transcript/filter_alignment.h"
#include "infra/text.h"

namespace halvet {
namespace {

bool is_one_of(std::string_view form, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, form) != names.end();
}

char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

Json DimensionDistribution::to_json() const {
  Json counts = Json::array();
  // Pairs in an array keep the order of top_counts, which the members of a JSON object would not
  // promise.
  for (const auto& [value, count] : top_counts) counts.push_back(Json::array({value, count}));
  return Json{{"denominator", denominator}, {"missing_count", missing_count}, {"top_counts", std::move(counts)}};
}

namespace {

// is_identity_or_text_key of a name already normalised by normalize_field_key.
bool is_identity_or_text_form(std::string_view form) {
  // The match is exact, so joined and underscored spellings are both listed, and the caller has to
  // normalize the name first.
  return is_one_of(form, {"id", "url", "doi", "name", "link", "title", "snippet", "summary", "paperid", "abstract",
                          "patentid", "paper_id", "sourceurl", "patent_id", "source_url", "description",
                          "canonicalurl", "patentnumber", "canonical_url", "patent_number", "publicationnumber",
                          "publication_number"});
}

}  // namespace

bool is_identity_or_text_key(std::string_view name) { return is_identity_or_text_form(normalize_field_key(name)); }

// After trimming, the first four bytes must be letter, digit, digit, letter; the two letters are
// raised to upper case before the test. "h01m 10/052" gives "H01M", "H1" gives nothing, and what
// follows the fourth byte is not checked.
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

namespace {

// How a member feeds its dimension: its values as flattened texts, as IPC subclasses of
// those, or as years.
enum class MemberValues { skip, texts, ipc_prefixes, years };

// A member's way in, by the normalize_field_key form of its name; `dimension` is empty where
// the member's own name is the dimension.
struct MemberClass {
  // classify_member relies on this default when it returns an empty value for members to be left
  // out.
  MemberValues values = MemberValues::skip;
  std::string_view dimension;
};

// The first matching rule wins, so identity and text members are out before any other rule is
// tried. The IPC and date names are special only for patent-like rows; elsewhere "filing_date"
// falls through to the last rule and becomes a dimension of its own with its plain texts.
MemberClass classify_member(std::string_view form, bool patent_like) {
  if (is_identity_or_text_form(form)) return {};
  if (is_one_of(form, {"country", "authority", "jurisdiction", "publicationcountry", "publication_country"}))
    return {MemberValues::texts, "jurisdiction"};
  if (patent_like && is_one_of(form, {"ipc", "ipccodes", "ipc_codes", "classifications"}))
    return {MemberValues::ipc_prefixes, "ipc_prefix"};
  if (patent_like && is_one_of(form, {"filingdate", "filing_date", "applicationdate", "application_date"}))
    return {MemberValues::years, "application_year"};
  if (patent_like && is_one_of(form, {"publisheddate", "published_date", "publicationdate", "publication_date"}))
    return {MemberValues::years, "publication_year"};
  return {MemberValues::texts, {}};
}

// collect_year_values into a list (repeats are left to the caller).
void add_year_values(const Json& value, std::vector<std::string>& out) {
  if (value.is_number()) {
    // Takes the first four characters of the number as written, so 2021 and 20210315 both give
    // "2021"; a shorter number gives nothing.
    std::string text = value.dump();
    if (text.size() >= 4) out.push_back(text.substr(0, 4));
  } else if (value.is_string()) {
    // Collects the first four digits and skips other characters: "2021-03-15" gives "2021", while
    // a text with fewer than four digits adds nothing.
    std::string digits;
    for (char c : value.get_ref<const std::string&>())
      if (c >= '0' && c <= '9' && digits.size() < 4) digits += c;
    if (digits.size() == 4) out.push_back(std::move(digits));
  } else if (value.is_array()) {
    // Arrays may be nested to any depth; objects, booleans and null add nothing.
    for (const Json& element : value) add_year_values(element, out);
  }
}

// The member's value texts of at most 80 characters, repeats included (the dimension's
// values are a set).
void add_member_values(MemberValues kind, const Json& value, std::vector<std::string>& out) {
  // Marks where this member's texts begin, so the steps below leave alone what the list already
  // held.
  const std::size_t start = out.size();
  if (kind == MemberValues::years) {
    add_year_values(value, out);
  } else if (value.is_string()) {
    if (const std::string_view text = trim(value.get_ref<const std::string&>()); !text.empty()) out.emplace_back(text);
  } else {
    std::ranges::move(flatten_scalar_strings(value), std::back_inserter(out));
  }
  if (kind == MemberValues::ipc_prefixes) {
    // A text without an IPC prefix is emptied rather than erased here, which keeps the loop's
    // indexes valid; the filter below removes it.
    for (std::size_t i = start; i < out.size(); ++i)
      if (auto prefix = ipc_subclass_prefix(out[i])) out[i] = std::move(*prefix);
      else out[i].clear();
  }
  const auto tail = std::ranges::remove_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [&](const std::string& text) {
    // A character takes at least one byte, so a text of up to 80 bytes passes without being
    // counted. A longer one is counted, as multi-byte characters may still keep it within 80.
    return (kind == MemberValues::ipc_prefixes && text.empty()) || (text.size() > 80 && scalar_count(text) > 80);
  });
  out.erase(tail.begin(), tail.end());
}

}  // namespace

// Adds to what `years` already holds; the set absorbs the repeats.
void collect_year_values(const Json& value, std::set<std::string>& years) {
  std::vector<std::string> texts;
  add_year_values(value, texts);
  years.insert(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

RowDimensionValues row_dimension_values(const Json& row, bool patent_like) {
  RowDimensionValues out;
  if (!row.is_object()) return out;
  std::vector<std::string> texts;
  for (const auto& [name, value] : row.items()) {
    const MemberClass member = classify_member(normalize_field_key(name), patent_like);
    if (member.values == MemberValues::skip) continue;
    texts.clear();
    add_member_values(member.values, value, texts);
    // Leaving before the lookup avoids an empty set for a member without usable values.
    if (texts.empty()) continue;
    // Members that share a dimension merge into one set, so a row with country "US" and authority
    // "US" holds "US" once under "jurisdiction".
    auto& set = out[member.dimension.empty() ? name : std::string(member.dimension)];
    set.insert(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  }
  return out;
}

namespace {

// Steps 2 to 5 of a dimension's summary from its present rows and value counts.
std::optional<DimensionDistribution> distribution_of_counts(std::uint64_t present, std::uint64_t row_count,
                                                            const std::map<std::string, std::uint64_t, std::less<>>& counts,
                                                            bool ipc) {
  // At least half of the rows must carry the dimension: 5 of 10 pass, 4 of 10 do not.
  if (present == 0 || 2 * present < row_count) return std::nullopt;
  const std::uint64_t distinct = counts.size();
  // Nine or more values rule a dimension out, except for IPC subclasses, whose list is cut to
  // eight further down.
  if (distinct == 0 || (distinct >= 9 && !ipc)) return std::nullopt;
  std::uint64_t highest = 0;
  for (const auto& [value, count] : counts) highest = std::max(highest, count);
  // From four rows on, a non-IPC dimension with as many values as present rows and no value
  // repeated says nothing about a distribution: 5 rows with 5 different codes give no result, 3
  // rows with 3 codes do.
  if (!(row_count < 4 || ipc || distinct != present || highest >= 2)) return std::nullopt;
  DimensionDistribution out;
  out.denominator = present;
  out.missing_count = row_count - present;
  out.top_counts.assign(counts.begin(), counts.end());
  // The counts arrive in value order and the sort is stable, so ties stay in that order: A 1, B 3,
  // C 1 becomes B, A, C. It has to come before the cut, which then keeps the highest counts.
  std::ranges::stable_sort(out.top_counts, [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.top_counts.size() > 8) out.top_counts.resize(8);
  return out;
}

}  // namespace

// `name` is the dimension as row_dimension_values stores it, "jurisdiction" and not "country".
// `row_count` must not be below the number of rows that carry it, since the missing count is an
// unsigned difference.
std::optional<DimensionDistribution> summarize_dimension(std::string_view name,
                                                         const std::vector<RowDimensionValues>& rows,
                                                         std::uint64_t row_count, bool patent_like) {
  std::uint64_t present = 0;
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const RowDimensionValues& row : rows) {
    const auto it = row.find(name);
    if (it == row.end() || it->second.empty()) continue;
    ++present;
    for (const std::string& value : it->second) ++counts[value];
  }
  return distribution_of_counts(present, row_count, counts, name == "ipc_prefix" && patent_like);
}

namespace {

struct MemberRule {
  MemberValues values = MemberValues::skip;
  // An index into the tallies, which stays valid while that vector grows; it has no meaning when
  // `values` is skip.
  std::size_t dimension = 0;
};

// One dimension's running figures over a run: rows carrying it and per value the rows that
// hold it. A non-IPC dimension that reaches nine values can give no distribution, so it
// stops counting.
struct DimensionTally {
  std::string name;
  bool ipc = false;
  // Once set it stays set, and the figures below are no longer kept up, so it must be tested
  // before they are used.
  bool ruled_out = false;
  std::uint64_t present = 0;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

}  // namespace

std::map<std::string, DimensionDistribution> dimension_distributions_of(const std::vector<const Json*>& rows,
                                                                        bool patent_like) {
  // Each distinct member name is classified once per run; each row adds its values (a set
  // per dimension) straight to the tallies, without a map per row.
  std::map<std::string, DimensionDistribution> out;
  if (rows.empty()) return out;
  std::vector<DimensionTally> tallies;
  std::map<std::string, std::size_t, std::less<>> dimension_index;
  std::unordered_map<std::string_view, MemberRule> rules;  // names point into the rows
  // Gives the index of a dimension's tally and creates the tally at first sight. The index is the
  // vector's size before the push, so the map and the vector must grow together.
  auto dimension_of = [&](std::string_view name) {
    auto it = dimension_index.find(name);
    if (it == dimension_index.end()) {
      it = dimension_index.emplace(std::string(name), tallies.size()).first;
      tallies.push_back(DimensionTally{.name = std::string(name), .ipc = patent_like && name == "ipc_prefix"});
    }
    return it->second;
  };
  auto rule_of = [&](std::string_view name) {
    if (auto it = rules.find(name); it != rules.end()) return it->second;
    const MemberClass member = classify_member(normalize_field_key(name), patent_like);
    MemberRule rule{member.values, 0};
    if (member.values != MemberValues::skip) rule.dimension = dimension_of(member.dimension.empty() ? name : member.dimension);
    rules.emplace(name, rule);
    return rule;
  };

  std::vector<std::pair<std::size_t, std::string>> row_values;
  std::vector<std::string> texts;
  for (const Json* row : rows) {
    // A row that is no object still counts in rows.size() at the end, and so as missing for each
    // dimension.
    if (!row->is_object()) continue;
    row_values.clear();
    for (auto it = row->begin(); it != row->end(); ++it) {
      const MemberRule rule = rule_of(it.key());
      // The skip test must come first, because only other rules carry a real index. A dimension
      // ruled out by an earlier row is passed over before its values are read.
      if (rule.values == MemberValues::skip || tallies[rule.dimension].ruled_out) continue;
      texts.clear();
      add_member_values(rule.values, it.value(), texts);
      for (std::string& text : texts) row_values.emplace_back(rule.dimension, std::move(text));
    }
    // Puts a row's entries for one dimension next to each other, as the grouping loop needs, and
    // equal values side by side, as unique needs. (0, "US"), (0, "EP"), (0, "US") ends as (0,
    // "EP"), (0, "US").
    std::ranges::sort(row_values);
    const auto [first, last] = std::ranges::unique(row_values);
    row_values.erase(first, last);
    for (std::size_t i = 0; i < row_values.size();) {
      const std::size_t dimension = row_values[i].first;
      // The reference holds through the group because tallies are added only while members are
      // read, in the loop above.
      DimensionTally& tally = tallies[dimension];
      ++tally.present;
      for (; i < row_values.size() && row_values[i].first == dimension; ++i) {
        // Runs on to the end of the group instead of breaking off, since `i` must move past it or
        // the outer loop would take up the same dimension again.
        if (tally.ruled_out) continue;
        auto hit = tally.counts.find(row_values[i].second);
        // The text may be moved out, as only the entry's dimension index is read after this.
        if (hit == tally.counts.end()) hit = tally.counts.emplace(std::move(row_values[i].second), 0).first;
        ++hit->second;
        // The same limit as in distribution_of_counts; if the two differ, this route and
        // summarize_dimension give different results.
        if (!tally.ipc && tally.counts.size() >= 9) {
          tally.ruled_out = true;
          tally.counts.clear();
        }
      }
    }
  }
  for (const DimensionTally& tally : tallies)
    if (!tally.ruled_out)
      if (auto d = distribution_of_counts(tally.present, rows.size(), tally.counts, tally.ipc))
        out.emplace(tally.name, std::move(*d));
  return out;
}

}  // namespace halvet
