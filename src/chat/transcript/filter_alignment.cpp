/*
 * Compares search filters between runs, and one run's filters with the rows it returned. Filter
 * values are flattened to strings and brought to one canonical form, so that order, case and a few
 * character variants do not count as differences, while date bounds become plain numbers. The row
 * checks look for matching members in each row, count the rows that can be judged and those that
 * disagree, and let one shared threshold decide. Nothing changes the JSON, and pointers returned
 * from a record point into it.
 */
#include "chat/transcript/filter_alignment.h"

#include <algorithm>
#include <limits>
#include <set>

#include "chat/transcript/search_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Gives null for a null object, so lookups can be chained through a holder that may be absent, as
// search_filters_of does.
const Json* object_member_at(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Appends in depth-first order. With objects false, an object is skipped even inside an array:
// ["a", {"n": "b"}] gives a alone, and with objects true a and b. Null adds nothing.
void flatten_into(const Json& value, bool objects, std::vector<std::string>& out) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.emplace_back(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out.push_back(value.dump());
      break;
    case Json::value_t::string:
      if (auto t = trim(value.get_ref<const std::string&>()); !t.empty()) out.emplace_back(t);
      break;
    case Json::value_t::array:
      for (const Json& element : value) flatten_into(element, objects, out);
      break;
    case Json::value_t::object:
      if (objects)
        for (const auto& [name, member] : value.items()) flatten_into(member, objects, out);
      break;
    default:
      break;
  }
}

// The canonical value set: first occurrences, canonical forms, sorted and unique, empty
// texts removed.
std::vector<std::string> canonical_value_set(const Json& value) {
  // Sorting lets two sets be compared with plain inequality: ["US", " us ", "CN"] and ["cn", "US"]
  // both end as cn, us.
  std::vector<std::string> texts = flatten_scalar_strings(value);
  retain_first_strings(texts);
  for (std::string& text : texts) text = canonical_filter_text(text);
  std::erase_if(texts, [](const std::string& t) { return t.empty(); });
  return collect_sorted_unique(std::move(texts));
}

// More than a fifth of at least three counted rows: 5 × bad ≥ counted.
bool fifth_or_more(std::uint64_t counted, std::uint64_t bad) {
  // One bad row in 5 is enough (5 ≥ 5), one in 6 is not (5 < 6), and fewer than three counted rows
  // decide nothing.
  if (counted < 3 || bad < 1) return false;
  // The first test keeps 5 * bad from wrapping. The callers never count more bad rows than counted
  // ones, so a bad count that large is past a fifth anyway.
  return bad > std::numeric_limits<std::uint64_t>::max() / 5 || 5 * bad >= counted;
}

// The key stays in the list as given, because rows are searched by exact member name; only the
// comparison uses the normalized form. Source-Type normalizes to sourcetype and yields
// Source-Type, source and source_type.
std::vector<std::string> value_filter_aliases(std::string_view key, bool patent_like) {
  const std::string form = normalize_field_key(key);
  std::vector<std::string> names = {std::string(key)};
  auto add = [&](std::initializer_list<const char*> more) { names.insert(names.end(), more.begin(), more.end()); };
  if (form == "owner" || form == "owners") {
    add({"owner", "owners"});
  } else if (form == "source" || form == "sourcetype" || form == "source_type") {
    add({"source", "source_type"});
  } else if (form == "country" || form == "authority" || form == "jurisdiction") {
    add({"jurisdiction", "country", "publication_country", "authority"});
  } else if (patent_like &&
             (form == "assignee" || form == "assignees" || form == "applicant" || form == "applicants")) {
    add({"assignees", "assignee", "applicants", "applicant", "current_assignee", "owner", "owners"});
  }
  return collect_sorted_unique(std::move(names));
}

bool value_filters_contradict(const Json& filters, const std::vector<const Json*>& rows, bool patent_like) {
  for (const auto& [key, value] : filters.items()) {
    // These keys describe a range, not values to match, and are left to date_range_contradicts.
    if (key == "date_from" || key == "date_to" || key == "date_type") continue;
    const std::vector<std::string> wanted = canonical_value_set(value);
    if (wanted.empty()) continue;
    const std::vector<std::string> names = value_filter_aliases(key, patent_like);
    std::uint64_t counted = 0;
    std::uint64_t mismatches = 0;
    std::vector<std::string> found;
    for (const Json* row : rows) {
      found.clear();
      for (const std::string& name : names) {
        const Json* member = object_member_at(row, name);
        if (!member) continue;
        // A string flattens to itself trimmed, which the canonical form trims anyway.
        if (member->is_string()) {
          if (std::string c = canonical_filter_text(member->get_ref<const std::string&>()); !c.empty())
            found.push_back(std::move(c));
          continue;
        }
        for (std::string& text : flatten_value_strings(*member))
          if (std::string c = canonical_filter_text(text); !c.empty()) found.push_back(std::move(c));
      }
      // A row with none of the names, or with blank values only, says nothing about the filter and
      // stays out of both counts.
      if (found.empty()) continue;
      ++counted;
      // One matching pair is enough, and containment works both ways: a filter "energy" agrees
      // with a row's "energy department", and the reverse.
      const bool agrees = std::ranges::any_of(found, [&](const std::string& r) {
        return std::ranges::any_of(wanted, [&](const std::string& f) { return contains_text(r, f) || contains_text(f, r); });
      });
      if (!agrees) ++mismatches;
    }
    // Each filter is judged by itself. If 6 of 10 rows have the field and 2 of those disagree, 5 ×
    // 2 ≥ 6 and the run contradicts its filter.
    if (fifth_or_more(counted, mismatches)) return true;
  }
  return false;
}

std::vector<std::string> default_date_fields(const std::optional<std::string>& date_type, bool patent_like) {
  const bool published = date_type && (*date_type == "published" || *date_type == "publication");
  if (published)
    return {"publication_date", "publicationDate", "published_date", "published_at", "publishedAt", "date"};
  if (!patent_like)
    return {"date", "published_at", "publishedAt", "published_date", "created_at", "createdAt", "updated_at", "updatedAt"};
  if (date_type && (*date_type == "filing" || *date_type == "application"))
    return {"application_date", "applicationDate", "filing_date", "filingDate"};
  if (date_type && *date_type == "priority") return {"priority_date", "priorityDate"};
  return {"application_date", "applicationDate", "filing_date", "filingDate", "publication_date", "publicationDate"};
}

bool is_date_field_name(std::string_view name) {
  const std::string form = normalize_field_key(name);
  if (contains_text(form, "date")) return true;
  // Without underscores, created_at and createdAt meet in one spelling, createdat.
  std::string bare = form;
  std::erase(bare, '_');
  return bare == "createdat" || bare == "updatedat" || bare == "timestamp" || bare == "publishedat" ||
         ends_with(bare, "timestamp");
}

bool date_range_contradicts(const Json& filters, const std::vector<const Json*>& rows, bool patent_like) {
  const Json* from_value = object_member_at(&filters, "date_from");
  const Json* to_value = object_member_at(&filters, "date_to");
  const auto from_number = from_value ? date_number_of(*from_value) : std::nullopt;
  const auto to_number = to_value ? date_number_of(*to_value) : std::nullopt;
  // Without a readable bound there is no range to break. If only one is missing, the numeric limit
  // below leaves that side open.
  if (!from_number && !to_number) return false;
  const std::int64_t from = from_number.value_or(std::numeric_limits<std::int64_t>::min());
  const std::int64_t to = to_number.value_or(std::numeric_limits<std::int64_t>::max());
  std::optional<std::string> date_type;
  if (const Json* t = object_member_at(&filters, "date_type"); t && t->is_string())
    date_type = ascii_lower(trim(t->get_ref<const std::string&>()));

  std::vector<std::string> fields = default_date_fields(date_type, patent_like);
  for (const Json* row : rows) {
    if (!row->is_object()) continue;
    // A date-like name is added only when some row holds a date number under it; the name alone is
    // not enough.
    for (const auto& [name, value] : row->items())
      if (is_date_field_name(name) && has_date_number(value)) fields.push_back(name);
  }
  fields = collect_sorted_unique(std::move(fields));

  std::uint64_t dated = 0;
  std::uint64_t outside = 0;
  for (const Json* row : rows) {
    for (const std::string& field : fields) {
      const Json* value = object_member_at(row, field);
      if (!value || value->is_array()) continue;
      const auto number = date_number_of(*value);
      if (!number) continue;
      ++dated;
      // Both bounds belong to the range. With a lower bound of 2020-01-01, read as 20200101, a row
      // dated 2019-12-31 gives 20191231 and is outside. The break after this lets a row count once
      // at most.
      if (*number < from || *number > to) ++outside;
      break;
    }
  }
  return fifth_or_more(dated, outside);
}

}  // namespace

const Json* search_filters_of(const Json& record) {
  // The record's own filters win over the holders, which follow in the listed order. A value that
  // is not an object is passed over, but an empty object ends the search.
  if (const Json* own = object_member_at(&record, "filters"); own && own->is_object()) return own;
  for (std::string_view holder : {"tool_input", "raw_input", "executed_input"}) {
    const Json* filters = object_member_at(object_member_at(&record, holder), "filters");
    if (filters && filters->is_object()) return filters;
  }
  return nullptr;
}

std::vector<std::string> flatten_scalar_strings(const Json& value) {
  std::vector<std::string> out;
  flatten_into(value, false, out);
  return out;
}

std::vector<std::string> flatten_value_strings(const Json& value) {
  std::vector<std::string> out;
  flatten_into(value, true, out);
  return out;
}

std::string canonical_filter_text(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kSimplified[] = {
      {"國", "国"}, {"專", "专"}, {"機", "机"}, {"為", "为"}, {"腦", "脑"},
      {"華", "华"}, {"術", "术"}, {"車", "车"}, {"電", "电"}};
  text = trim(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    bool replaced = false;
    if (static_cast<unsigned char>(text[pos]) >= 0x80) {
      for (const auto& [from, to] : kSimplified) {
        if (text.substr(pos).starts_with(from)) {
          out += to;
          pos += from.size();
          replaced = true;
          break;
        }
      }
    }
    // Other text is copied byte by byte. In UTF-8 a continuation byte never equals a first byte,
    // so no match can begin inside a character: "電機 A" becomes "电机 a".
    if (!replaced) out += text[pos++];
  }
  return unicode_lower(out);
}

// Other bytes vanish, so filing-date and filingDate both give filingdate, while filing_date keeps
// its underscore. Lists compared with the result therefore need both spellings, as kPatentFields
// has.
std::string normalize_field_key(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int64_t> date_number_of(const Json& value) {
  // In nlohmann::json is_number_integer also holds for unsigned numbers, so they are left to the
  // next branch, which refuses values too large for the signed result.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  // Separators are skipped and reading stops at the eighth digit, so 2021-05-03T10:15 gives
  // 20210503 without the time. Full dates written year first thus compare in calendar order, and
  // eight digits cannot overflow.
  std::int64_t n = 0;
  int digits = 0;
  for (char c : value.get_ref<const std::string&>()) {
    if (c < '0' || c > '9') continue;
    n = n * 10 + (c - '0');
    if (++digits == 8) break;
  }
  return digits == 0 ? std::nullopt : std::optional<std::int64_t>(n);
}

bool has_date_number(const Json& value) {
  if (value.is_array()) return std::ranges::any_of(value, [](const Json& e) { return has_date_number(e); });
  return date_number_of(value).has_value();
}

std::vector<std::string> check_filter_alignment(const std::vector<const Json*>& records) {
  std::map<std::string, std::vector<std::vector<std::string>>> sets_by_key;
  for (const Json* record : records) {
    const Json* filters = search_filters_of(*record);
    if (!filters) continue;
    for (const auto& [key, value] : filters->items()) {
      std::vector<std::string> set = canonical_value_set(value);
      // Keys are unique within an object, so a record adds at most one set per key. The number of
      // sets then shows whether every run gave a value, and one run without filters leaves no key
      // complete.
      if (!set.empty()) sets_by_key[key].push_back(std::move(set));
    }
  }
  std::vector<std::string> names;
  if (records.size() < 2) return names;
  for (const auto& [key, sets] : sets_by_key) {
    if (sets.size() != records.size()) continue;
    if (std::ranges::any_of(sets, [&](const auto& set) { return set != sets.front(); })) names.push_back("filters." + key);
  }
  return collect_sorted_unique(std::move(names));
}

bool is_patent_like_run(const Json& record, const std::vector<const Json*>& rows) {
  if (const Json* name = object_member_at(&record, "tool_name");
      name && name->is_string() && contains_text(ascii_lower(name->get_ref<const std::string&>()), "patent"))
    return true;
  static const std::set<std::string, std::less<>> kPatentFields = {
      "ipc",         "ipccodes",        "ipc_codes",         "filingdate",         "filing_date",
      "patentnumber", "patent_number",  "applicationdate",   "application_date",   "publicationnumber",
      "publication_number"};
  for (const Json* row : rows) {
    if (!row->is_object()) continue;
    for (const auto& [name, value] : row->items())
      if (kPatentFields.contains(normalize_field_key(name))) return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> filter_partition_of(const Json& record,
                                                                    const std::vector<std::string>& misaligned) {
  std::map<std::string, std::vector<std::string>> out;
  const Json* filters = search_filters_of(record);
  if (!filters) return out;
  for (const std::string& name : misaligned) {
    if (!name.starts_with("filters.")) continue;
    const Json* value = object_member_at(filters, std::string_view(name).substr(8));
    if (!value) continue;
    // Unlike the canonical sets that revealed the difference, these values keep their case,
    // characters and given order.
    std::vector<std::string> values = flatten_scalar_strings(*value);
    retain_first_strings(values);
    if (!values.empty()) out[name] = std::move(values);
  }
  return out;
}

// Row pointers must not be null, since the date check reads the rows directly. The date range is
// tested only when no value filter is contradicted.
bool check_rows_against_filters(const Json& record, const std::vector<const Json*>& rows, bool patent_like) {
  const Json* filters = search_filters_of(record);
  if (!filters || rows.empty()) return false;
  return value_filters_contradict(*filters, rows, patent_like) || date_range_contradicts(*filters, rows, patent_like);
}

}  // namespace halvet
