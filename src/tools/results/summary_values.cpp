/*
 * Reads loosely shaped tool results and returns plain values, bounded lists and short texts for
 * the summary builders. The lowest layer looks up one member and returns nothing when it is absent
 * or of the wrong type, so a caller can try another key or use a default. On it rest the
 * collectors of refs, handles, texts and warnings, and the formatting of a command line. Apart
 * from the path tables and one regular expression, which are built on first use and then kept,
 * there is no shared state.
 */
#include "tools/results/summary_values.h"

#include <algorithm>
#include <limits>

#include "infra/json_fields.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet::summary {

// Treats a null member like a missing one, for callers that copy the value on and do not want to
// pass nulls along.
const Json* present_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

const Json* present_member(const Json* value, std::string_view key) {
  return value == nullptr ? nullptr : present_member(*value, key);
}

std::optional<std::uint64_t> count_value(const Json& value) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
  // above the signed 64-bit range would come out wrong through int64_t. Negative numbers and
  // floating-point values, even 3.0, give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Accepts JSON integers only; unsigned_at also takes a number written as a string.
std::optional<std::uint64_t> count_at(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member == nullptr ? std::nullopt : count_value(*member);
}

std::optional<std::string> text_value(const Json& value) { return nonblank_text_of(&value); }

std::optional<std::string> text_at(const Json& value, std::string_view key) { return nonblank_member(value, key); }

std::optional<std::string> text_at(const Json* value, std::string_view key) {
  return value == nullptr ? std::nullopt : text_at(*value, key);
}

std::optional<bool> flag_at(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  // Only a real boolean counts, not 1 or "true". Missing and false stay distinct, so each caller
  // can choose its own default.
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

std::optional<std::uint64_t> unsigned_at(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member == nullptr ? std::nullopt : is_unsigned_integer_value(*member);
}

const Json* value_at_path(const Json& value, std::span<const std::string_view> path) {
  // An empty path selects the value itself. A member that is null is returned as a JSON null, not
  // as nullptr.
  const Json* current = &value;
  for (std::string_view key : path) {
    current = json_member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

namespace {

std::vector<KeyPath> build_matched_total_paths() {
  const std::vector<KeyPath> prefixes = {{},           {"data"},         {"page_meta"},    {"meta"},
                                         {"pagination"}, {"data", "page_meta"}, {"data", "meta"},
                                         {"data", "pagination"}};
  const std::vector<std::string_view> keys = {"matched_total", "matched_count", "total_available",
                                              "total_results", "total_hits",    "total_found",
                                              "total_items",   "total_count",   "total"};
  std::vector<KeyPath> paths;
  // The prefix is the outer loop, so all nine keys at the root come before the first one under
  // "data". Eight prefixes with nine keys give 72 paths, and a root "total" stands ahead of a
  // "matched_total" inside "data". The keys are views of string literals, so the paths stay valid
  // after these local vectors are gone.
  for (const KeyPath& prefix : prefixes) {
    for (std::string_view key : keys) {
      KeyPath path = prefix;
      path.push_back(key);
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

std::vector<KeyPath> build_returned_count_paths() {
  std::vector<KeyPath> paths;
  const std::vector<std::string_view> root_keys = {"returned_count", "returned", "returned_items", "count",
                                                   "total_found"};
  // Shallow places come first: five keys at the root, the same five under "data", then nine in the
  // paging objects and six in those nested under "data", 25 in all. The order of the blocks is the
  // order of the list.
  for (std::string_view key : root_keys) paths.push_back({key});
  for (std::string_view key : root_keys) paths.push_back({"data", key});
  for (std::string_view prefix : {"page_meta", "meta", "pagination"}) {
    for (std::string_view key : {"returned_count", "returned", "count"}) paths.push_back({prefix, key});
  }
  for (std::string_view prefix : {"page_meta", "meta", "pagination"}) {
    for (std::string_view key : {"returned_count", "count"}) paths.push_back({"data", prefix, key});
  }
  return paths;
}

}  // namespace

const std::vector<KeyPath>& matched_total_paths() {
  // Built once, on the first call, and thread-safe as the initialisation of a local static. The
  // reference stays valid for later calls.
  static const std::vector<KeyPath> paths = build_matched_total_paths();
  return paths;
}

const std::vector<KeyPath>& returned_count_paths() {
  static const std::vector<KeyPath> paths = build_returned_count_paths();
  return paths;
}

// Despite its name it returns the number. Besides non-negative integers it takes strings of digits
// with surrounding blanks and one leading plus, so " +42 " gives 42, while "-1", "1.5" and "+"
// give nothing.
std::optional<std::uint64_t> is_unsigned_integer_value(const Json& value) {
  if (value.is_number_integer()) return count_value(value);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim(value.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so n never wraps. The largest value, 18446744073709551615,
    // passes: at its last digit n is 1844674407370955161, equal to the bound. With a last digit of
    // 6 the bound is one lower and the text is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Depth counts the levels of arrays and objects that may still be opened. At 0 a container is
// replaced by its type and size, which bounds the output for deeply nested input. Strings are
// trimmed and cut to 260 characters, other scalars are copied.
Json truncate_json_for_summary(const Json& value, std::size_t depth) {
  if (value.is_string()) return Json(truncate_chars(trim(value.get_ref<const std::string&>()), 260));
  if (value.is_array() || value.is_object()) {
    if (depth == 0) {
      return Json{{"type", value.is_array() ? "array" : "object"}, {"count", value.size()}};
    }
    if (value.is_array()) {
      Json out = Json::array();
      std::size_t kept = 0;
      for (const Json& element : value) {
        if (kept == 6) break;
        out.push_back(truncate_json_for_summary(element, depth - 1));
        ++kept;
      }
      // The marker is an extra element after the six kept: an array of 9 becomes 7 elements, the
      // last one saying that 3 were left out.
      if (value.size() > 6) out.push_back(Json{{"_truncated_items", value.size() - 6}});
      return out;
    }
    Json out = Json::object();
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end() && kept < 8; ++it, ++kept) {
      out[it.key()] = truncate_json_for_summary(it.value(), depth - 1);
    }
    // The marker comes on top of the eight fields kept, so an object of 10 gives nine fields, the
    // last saying 2.
    if (value.size() > 8) out["_truncated_fields"] = value.size() - 8;
    return out;
  }
  return value;
}

void merge_json_object(Json& target, Json&& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (auto it = source.begin(); it != source.end(); ++it) {
    // Members already in the target win, even when they are null, and nested objects are not
    // merged. Values that are taken over are moved, so the source should not be read afterwards.
    if (!target.contains(it.key())) target[it.key()] = std::move(it.value());
  }
}

void push_unique_string(std::vector<std::string>& list, std::string_view text, std::optional<std::size_t> limit) {
  const std::string_view trimmed = trim(text);
  // The words "null" and "none", in any letter case, are treated as no value, so they never appear
  // in the list as if they were refs.
  if (trimmed.empty() || ascii_iequals(trimmed, "null") || ascii_iequals(trimmed, "none")) return;
  if (limit && list.size() >= *limit) return;
  // The comparison is exact, so "A1" and "a1" are both kept. The first occurrence keeps its place.
  if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.emplace_back(trimmed);
}

std::vector<std::string> collect_artifact_refs(std::span<const Json* const> values, std::optional<std::size_t> limit) {
  std::vector<std::string> refs;
  for (const Json* value : values) {
    if (value == nullptr) continue;
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma the length is npos - start, which still reaches past the end,
        // and substr clips it. The text "a, b,,a" yields "a" and "b": the blank piece and the
        // repeat are turned down by push_unique_string.
        push_unique_string(refs, std::string_view(text).substr(start, comma - start), limit);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (value->is_array()) {
      for (const Json& element : *value) {
        // Elements of an array are taken whole and not split at commas, unlike a plain string. The
        // limit covers all the values together.
        if (element.is_string()) push_unique_string(refs, element.get_ref<const std::string&>(), limit);
      }
    }
  }
  return refs;
}

std::vector<std::string> collect_handle_strings(std::span<const Json> items) {
  std::vector<std::string> out;
  for (const Json& item : items) {
    // An item may be the handle itself or an object with a "handle" text. Order and duplicates are
    // kept.
    const Json* text = item.is_string() ? &item : json_member(item, "handle");
    if (text == nullptr || !text->is_string()) continue;
    if (auto trimmed = text_value(*text)) out.push_back(std::move(*trimmed));
  }
  return out;
}

std::vector<std::string> collect_handle_strings(const Json& array) {
  if (!array.is_array()) return {};
  const auto& items = array.get_ref<const Json::array_t&>();
  return collect_handle_strings(std::span<const Json>(items.data(), items.size()));
}

// Neither limits nor removes duplicates; callers that need a cap count first and cut afterwards.
std::vector<std::string> collect_trimmed_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& item : array) {
    if (auto text = text_value(item)) out.push_back(std::move(*text));
  }
  return out;
}

namespace {

bool is_plain_arg_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '=' || c == '_';
}

// Non-ASCII characters written as \u{...} inside a quoted argument: other (control,
// format, private use, unassigned), line and paragraph separators, spaces other than
// U+0020, and combining marks.
bool needs_code_escape(char32_t scalar, std::string_view encoded) {
  static const LazyRegex kUnprintable{R"(^(?:[\p{C}\p{Zl}\p{Zp}\p{M}]|(?!\x{20})\p{Zs})$)"};
  // ASCII is decided here without the regular expression; of these characters only the control
  // ones need the escape.
  if (scalar < 0x80) return scalar < 0x20 || scalar == 0x7f;
  const Result<bool> matched = kUnprintable->is_match(encoded);
  // A match that fails counts as printable, so the character is copied instead of the whole line
  // being lost.
  return matched && *matched;
}

void append_code_escape(std::string& out, char32_t scalar) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[scalar & 0xf]);
    scalar >>= 4;
  } while (scalar != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

}  // namespace

std::string quote_command_arg(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // A blank argument is written as a pair of quotes, so that it stays visible as an argument in
  // the line.
  if (trimmed.empty()) return "\"\"";
  // Only text made up wholly of these plain characters goes unquoted: src/a.txt stays as it is,
  // while "a b" and text with non-ASCII letters get quotes.
  if (std::all_of(trimmed.begin(), trimmed.end(), is_plain_arg_char)) return std::string(trimmed);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    // Moves pos past the whole sequence, which is why the cases below can continue the loop at
    // once.
    const char32_t scalar = next_scalar(trimmed, pos);
    switch (scalar) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    std::string encoded;
    append_utf8(encoded, scalar);  // an ill-formed sequence is written as U+FFFD
    if (needs_code_escape(scalar, encoded)) {
      append_code_escape(out, scalar);
    } else if (scalar == 0xFFFD) {
      out += encoded;
    } else {
      // Copies the original bytes of the character, from start to the new pos.
      out.append(trimmed.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string format_command_line(std::string_view command, std::span<const std::string> args) {
  std::string line = quote_command_arg(command);
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_command_arg(arg);
  }
  // The limit applies to the finished line, so a long one may end inside a quoted argument.
  return truncate_chars(line, 240);
}

std::optional<std::string> command_and_args_of(const Json& value) {
  const auto command = text_at(value, "command");
  if (!command) return std::nullopt;
  const Json* args = json_member(value, "args");
  // Arguments that are no usable text are dropped, so the line may show fewer than the call had.
  // An "args" that is not an array counts as none.
  const std::vector<std::string> list = args == nullptr ? std::vector<std::string>{} : collect_trimmed_strings(*args);
  return format_command_line(*command, list);
}

WarningTexts collect_warning_texts(const Json& result) {
  WarningTexts out;
  const Json* warnings = json_member(result, "warnings");
  if (warnings == nullptr || !warnings->is_array()) return out;
  std::vector<std::string> texts;
  for (const Json& item : *warnings) {
    // Cut before duplicates are removed, so two warnings that differ only beyond the cut become
    // one.
    if (auto text = text_value(item)) texts.push_back(truncate_chars(*text, 140));
  }
  // Sorting brings equal texts together, which std::unique needs since it removes only neighbours.
  // It also means that the six kept are the first in byte order, not the first reported. Nine
  // distinct warnings give a count of 9 and six texts.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  out.count = texts.size();
  if (texts.size() > 6) texts.resize(6);
  out.warnings = std::move(texts);
  return out;
}

std::optional<std::string> result_error_text(const Json& result) {
  const Json* error = present_member(result, "error");
  if (error == nullptr) return std::nullopt;
  if (error->is_string()) {
    const auto text = text_value(*error);
    if (!text) return std::nullopt;
    return truncate_chars(*text, 240);
  }
  // An error that is no string, such as an object with a code, is shown as its JSON text. Any
  // value but null counts here, so even false yields a text.
  return truncate_chars(to_json_text(*error), 240);
}

std::optional<std::uint64_t> matched_line_count(const Json& result) {
  for (std::string_view key : {"matched", "matched_count", "line_count", "count"}) {
    // The first key with a readable number wins. A "matched" that holds an array is passed over
    // and "matched_count" is tried next.
    if (auto n = unsigned_at(result, key)) return n;
  }
  return std::nullopt;
}

std::vector<std::string> collect_patent_numbers(std::span<const Json> rows, std::size_t n) {
  std::vector<std::string> out;
  for (const Json& row : rows) {
    // The limit counts numbers found, not rows read, so rows without a patent_number do not use it
    // up. Repeated numbers are kept.
    if (out.size() >= n) break;
    if (auto number = text_at(row, "patent_number")) out.push_back(std::move(*number));
  }
  return out;
}

}  // namespace halvet::summary
