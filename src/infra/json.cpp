#include "infra/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "infra/json_document_data.h"
#include "infra/json_fast_reader.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Texts at least this long are moved out of the lexer's buffer instead of copied.
constexpr std::size_t kMovedStringBytes = 64 * 1024;

using json_detail::RepeatedKey;
using json_detail::RepeatedKeyTable;

// What the builder does with a key given twice in one object.
enum class RepeatedKeys {
  refuse,      // stop with "duplicate field `k`"
  note,        // keep the later value and note the key in the table
  later_wins,  // keep the later value, as the library's own parser does
};

// Builds the value while nlohmann's parser reads the text, refusing nesting deeper than
// the limit (which the library's parser does not bound) and, when asked, a repeated key.
class Builder {
 public:
  Builder(Json& root, int max_depth, RepeatedKeys repeated, RepeatedKeyTable* table = nullptr)
      : root_(root), max_depth_(max_depth), repeated_(repeated), table_(table) {
    stack_.reserve(32);
  }

  bool null() {
    put(nullptr);
    return true;
  }
  bool boolean(bool b) {
    put(b);
    return true;
  }
  bool number_integer(Json::number_integer_t n) {
    put(n);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    put(n);
    return true;
  }
  bool number_float(Json::number_float_t d, const Json::string_t&) {
    put(d);  // the parser itself refuses numbers beyond a double's range
    return true;
  }
  bool string(Json::string_t& s) {
    // Copied, not moved, so that the lexer keeps reusing its buffer's capacity; a large
    // text is moved, so that it is never held twice.
    if (s.size() >= kMovedStringBytes) {
      put(std::move(s));
    } else {
      put(s);
    }
    return true;
  }
  bool binary(Json::binary_t&) { return stop("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) return too_deep();
    Json* node = put(Json::value_t::object);
    stack_.push_back({node, nullptr});
    return true;
  }
  bool key(Json::string_t& k) {
    ++keys_;
    auto& members = stack_.back().node->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(k);
    if (!inserted) {
      if (repeated_ == RepeatedKeys::refuse) {
        duplicate_ = true;
        return stop(json_duplicate_field(k));
      }
      if (repeated_ == RepeatedKeys::note) note_repeated(members, it->first, it->second);
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) return too_deep();
    Json* node = put(Json::value_t::array);
    stack_.push_back({node, &node->get_ref<Json::array_t&>()});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    if (plain_errors_) {
      // Drop the "[json.exception.parse_error.101] " prefix: the rest says what and where.
      if (auto close = text.find("] "); !text.empty() && text.front() == '[' && close != std::string_view::npos) {
        text.remove_prefix(close + 2);
      }
    }
    return stop(std::string(text));
  }

  // Syntax errors without the library's "[json.exception...] " prefix.
  void plain_errors() { plain_errors_ = true; }

  std::string& error() { return error_; }
  // Number of keys read so far, and whether the parse stopped on a repeated key.
  std::size_t keys() const { return keys_; }
  bool stopped_on_duplicate() const { return duplicate_; }

 private:
  struct Open {
    Json* node;
    Json::array_t* array;  // set when the node is an array
  };

  // Places a value in the innermost open container (or as the root) and returns it.
  // Pointers to open containers stay valid: an array only grows while it is innermost.
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    if (Json::array_t* array = stack_.back().array) {
      array->emplace_back(std::forward<V>(v));
      return &array->back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Notes `key` as repeated in `members`, once. The earlier value is about to be replaced:
  // the keys noted inside it go with it, before its tables' addresses can be reused.
  void note_repeated(const Json::object_t& members, const std::string& key, const Json& earlier) {
    if (!table_->empty()) forget(earlier);
    std::vector<RepeatedKey>& keys = (*table_)[&members];
    for (const RepeatedKey& r : keys) {
      if (r.key == key) return;
    }
    keys.push_back(RepeatedKey{key, keys_, {}});
  }
  void forget(const Json& value) {
    if (value.is_object()) {
      const auto& members = value.get_ref<const Json::object_t&>();
      table_->erase(&members);
      for (const auto& [key, member] : members) forget(member);
    } else if (value.is_array()) {
      for (const Json& item : value.get_ref<const Json::array_t&>()) forget(item);
    }
  }
  bool too_deep() { return stop("nesting deeper than " + std::to_string(max_depth_) + " levels"); }

  Json& root_;
  int max_depth_;
  RepeatedKeys repeated_;
  RepeatedKeyTable* table_;
  bool plain_errors_ = false;
  std::size_t keys_ = 0;
  bool duplicate_ = false;
  std::vector<Open> stack_;
  Json* slot_ = nullptr;  // the member whose key was read last
  std::string error_;
};

// Offset of the first byte that is not well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // ASCII, the bulk of any text, is never ill-formed
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = next_scalar(text, pos);
    if (c == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return start;
  }
  return std::string_view::npos;
}

// ---- Compact writer ----------------------------------------------------------------------
// Writes the same compact text as nlohmann's serializer (no indent, non-ASCII kept) but
// copies each run of plain string bytes whole instead of decoding every byte. A string
// that is not valid UTF-8 is written by nlohmann's serializer alone, so the replacement or
// the refusal of its bytes stays exactly that serializer's.

// Collects small pieces in a local buffer and hands them to the string in large appends;
// the writer calls flush() once it is done.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void put(std::string_view text) {
    if (text.size() > sizeof buffer_ - used_) {
      flush();
      if (text.size() >= sizeof buffer_) {
        out_.append(text);
        return;
      }
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  std::size_t mark() const { return out_.size() + used_; }
  void rewind(std::size_t mark) {
    flush();
    out_.resize(mark);
  }
  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  std::size_t used_ = 0;
  char buffer_[4096];
};

// Counts Unicode scalar values: every byte that is not a UTF-8 continuation byte (the text
// written is valid UTF-8).
struct ScalarCountSink {
  std::uint64_t count = 0;
  void put(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    count += n;
  }
  void put(char) { ++count; }
  std::uint64_t mark() const { return count; }
  void rewind(std::uint64_t mark) { count = mark; }
};

// Counts the bytes and Unicode scalar values of the text written and keeps its first
// `keep` scalar values; a rewind takes back what was written after the mark.
class PrefixCountSink {
 public:
  struct Mark {
    std::uint64_t bytes = 0;
    std::uint64_t chars = 0;
    std::size_t kept = 0;
  };
  PrefixCountSink(JsonTextPrefix& out, std::size_t keep) : out_(out), keep_(keep) {}
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view text) {
    const auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; };
    out_.total_bytes += text.size();
    std::size_t i = 0;
    // Bytes are kept while the character they belong to is within the first `keep_`.
    for (; i < text.size() && out_.total_chars <= keep_; ++i) {
      if (lead(text[i])) ++out_.total_chars;
      if (out_.total_chars <= keep_) out_.prefix.push_back(text[i]);
    }
    std::uint64_t rest = 0;
    for (; i < text.size(); ++i) rest += lead(text[i]);
    out_.total_chars += rest;
  }
  Mark mark() const { return {out_.total_bytes, out_.total_chars, out_.prefix.size()}; }
  void rewind(const Mark& mark) {
    out_.total_bytes = mark.bytes;
    out_.total_chars = mark.chars;
    out_.prefix.resize(mark.kept);
  }

 private:
  JsonTextPrefix& out_;
  std::size_t keep_;
};

// 1 for the bytes a JSON string spells as an escape: the quote, the backslash and C0 controls.
constexpr std::array<std::uint8_t, 256> kJsonEscapeBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  return table;
}();

// Whether any of the eight bytes at `p` is a control byte, the quote, the backslash or a
// byte of a multi-byte UTF-8 sequence.
inline bool word_needs_attention(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero_byte(word ^ (kOnes * '"')) |
          has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

template <class J, class Sink>
void write_json_string(Sink& sink, const std::string& text, typename J::error_handler_t handler) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto start = sink.mark();
  sink.put('"');
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  bool checked_utf8 = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes at a time while all of them are plain ASCII.
    while (i + 8 <= n && !word_needs_attention(data + i)) i += 8;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      // Everything before is ASCII; the rest is checked once. Text that is not UTF-8 is
      // written by the library's serializer, which replaces or refuses its bytes.
      if (!checked_utf8 && !is_valid_utf8(std::string_view(data + i, n - i))) {
        sink.rewind(start);
        sink.put(J(text).dump(-1, ' ', false, handler));
        return;
      }
      checked_utf8 = true;
      continue;
    }
    if (!kJsonEscapeBytes[c]) continue;
    if (i > run) sink.put(std::string_view(data + run, i - run));
    run = i + 1;
    switch (c) {
      case '"': sink.put("\\\""); break;
      case '\\': sink.put("\\\\"); break;
      case '\b': sink.put("\\b"); break;
      case '\f': sink.put("\\f"); break;
      case '\n': sink.put("\\n"); break;
      case '\r': sink.put("\\r"); break;
      case '\t': sink.put("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink.put(std::string_view(escape, sizeof escape));
      }
    }
  }
  if (n > run) sink.put(std::string_view(data + run, n - run));
  sink.put('"');
}

template <class J, class Sink>
void write_json_compact(Sink& sink, const J& value, typename J::error_handler_t handler) {
  switch (value.type()) {
    case J::value_t::object: {
      // The member table itself, in its own order (name order, or insertion order for
      // OrderedJson), as the library's serializer walks it.
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : *value.template get_ptr<const typename J::object_t*>()) {
        if (!first) sink.put(',');
        first = false;
        write_json_string<J>(sink, key, handler);
        sink.put(':');
        write_json_compact(sink, member, handler);
      }
      sink.put('}');
      return;
    }
    case J::value_t::array: {
      sink.put('[');
      bool first = true;
      for (const J& element : *value.template get_ptr<const typename J::array_t*>()) {
        if (!first) sink.put(',');
        first = false;
        write_json_compact(sink, element, handler);
      }
      sink.put(']');
      return;
    }
    case J::value_t::string:
      write_json_string<J>(sink, *value.template get_ptr<const typename J::string_t*>(), handler);
      return;
    case J::value_t::boolean:
      sink.put(value.template get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
      char buffer[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>())
                               : std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>());
      sink.put(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
      return;
    }
    case J::value_t::null:
      sink.put("null");
      return;
    case J::value_t::number_float:
    case J::value_t::binary:
    case J::value_t::discarded:
      sink.put(value.dump(-1, ' ', false, handler));
      return;
  }
}

// Room for the text of a large string value, its escapes included as long as they add at
// most an eighth: the text is then written without the copies of a growing buffer.
template <class J>
void reserve_for_large_string(std::string& out, const J& value) {
  if (!value.is_string()) return;
  const std::size_t size = value.template get_ref<const std::string&>().size();
  if (size >= kMovedStringBytes) out.reserve(size + size / 8 + 16);
}

template <class J>
std::string compact_text(const J& value, typename J::error_handler_t handler) {
  std::string out;
  reserve_for_large_string(out, value);
  TextSink sink(out);
  write_json_compact(sink, value, handler);
  sink.flush();
  return out;
}

// Indented text as the library writes it: members and elements one a line, `step` spaces
// deeper than their container, "key": value, empty containers as {} and []. A binary or
// discarded value anywhere returns false and leaves the text to the library.
template <class J, class Sink>
bool write_json_indented(Sink& sink, const J& value, typename J::error_handler_t handler, std::size_t step,
                         std::size_t depth) {
  const auto indent = [&](std::size_t spaces) {
    static constexpr std::string_view kSpaces = "                                                                ";
    for (; spaces > kSpaces.size(); spaces -= kSpaces.size()) sink.put(kSpaces);
    sink.put(kSpaces.substr(0, spaces));
  };
  switch (value.type()) {
    case J::value_t::object: {
      const auto& members = *value.template get_ptr<const typename J::object_t*>();
      if (members.empty()) {
        sink.put("{}");
        return true;
      }
      sink.put("{\n");
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) sink.put(",\n");
        first = false;
        indent(depth + step);
        write_json_string<J>(sink, key, handler);
        sink.put(": ");
        if (!write_json_indented(sink, member, handler, step, depth + step)) return false;
      }
      sink.put('\n');
      indent(depth);
      sink.put('}');
      return true;
    }
    case J::value_t::array: {
      const auto& elements = *value.template get_ptr<const typename J::array_t*>();
      if (elements.empty()) {
        sink.put("[]");
        return true;
      }
      sink.put("[\n");
      bool first = true;
      for (const J& element : elements) {
        if (!first) sink.put(",\n");
        first = false;
        indent(depth + step);
        if (!write_json_indented(sink, element, handler, step, depth + step)) return false;
      }
      sink.put('\n');
      indent(depth);
      sink.put(']');
      return true;
    }
    case J::value_t::binary:
    case J::value_t::discarded:
      return false;
    default:
      write_json_compact(sink, value, handler);
      return true;
  }
}

template <class J>
std::string indented_text(const J& value, int indent, typename J::error_handler_t handler) {
  std::string out;
  reserve_for_large_string(out, value);
  TextSink sink(out);
  if (!write_json_indented(sink, value, handler, static_cast<std::size_t>(indent), 0)) {
    return value.dump(indent, ' ', false, handler);
  }
  sink.flush();
  return out;
}

template <class J>
std::string dump(const J& value, int indent) {
  try {
    if (indent < 0) return compact_text(value, J::error_handler_t::replace);
    return indented_text(value, indent, J::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

template <class J>
Result<std::string> dump_checked(const J& value, int indent,
                                 typename J::error_handler_t handler = J::error_handler_t::strict) {
  try {
    if (indent < 0) return compact_text(value, handler);
    return indented_text(value, indent, handler);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Counts what the strict compact writer emits and keeps nothing.
template <class J>
Result<std::uint64_t> count_checked_chars(const J& value) {
  try {
    ScalarCountSink sink;
    write_json_compact(sink, value, J::error_handler_t::strict);
    return sink.count;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A string the way a Rust debug print quotes it.
std::string debug_quoted(std::string_view raw) {
  std::string s = sanitize_utf8(raw);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[16];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(c)), 16);
          out += "\\u{";
          out.append(buf, end);
          out += '}';
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The shortest digits that read back as `d`, written out without an exponent and always
// with a decimal point when finite ("1.0", "0.0000001", "1e300" as 1 and 300 zeros).
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? end : buf);  // "-1.2345e-07"
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return out + "0.0";
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Line and column (from 1, columns in bytes) of the byte at `offset`. Every parsed
// document asks this of its end, so the line ends are counted with memchr.
std::string position_suffix(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t line = 1 + count_byte(before, '\n');
  // memrchr: a minified document is one line of many megabytes.
  const auto* last_break = before.empty() ? nullptr : static_cast<const char*>(::memrchr(before.data(), '\n', before.size()));
  const std::size_t line_start = last_break == nullptr ? 0 : static_cast<std::size_t>(last_break - before.data()) + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(before.size() - line_start + 1);
}

// Offsets just behind the closing quote of the object keys numbered `ordinals` (counted
// from 1, ascending) in a well-formed prefix of `text`, in one walk; the text's size for a
// key beyond it. A key is a string followed, after white space, by ':'.
std::vector<std::size_t> key_ends(std::string_view text, std::span<const std::size_t> ordinals) {
  std::vector<std::size_t> ends;
  ends.reserve(ordinals.size());
  std::size_t seen = 0;
  std::size_t i = 0;
  while (i < text.size() && ends.size() < ordinals.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    const std::size_t after = j + 1;
    std::size_t k = after;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    if (k < text.size() && text[k] == ':') {
      ++seen;
      while (ends.size() < ordinals.size() && ordinals[ends.size()] == seen) ends.push_back(std::min(after, text.size()));
    }
    i = after;
  }
  ends.resize(ordinals.size(), text.size());
  return ends;
}

// position_suffix for ascending offsets, in one walk.
std::vector<std::string> position_suffixes(std::string_view text, std::span<const std::size_t> offsets) {
  std::vector<std::string> out;
  out.reserve(offsets.size());
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t i = 0;
  for (std::size_t offset : offsets) {
    for (; i < offset && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    out.push_back(" at line " + std::to_string(line) + " column " + std::to_string(column));
  }
  return out;
}

// Fills in the position of every repeated key of the table.
void place_repeated_keys(std::string_view text, RepeatedKeyTable& table) {
  std::vector<RepeatedKey*> keys;
  for (auto& [object, list] : table) {
    for (RepeatedKey& r : list) keys.push_back(&r);
  }
  std::sort(keys.begin(), keys.end(), [](const RepeatedKey* a, const RepeatedKey* b) { return a->ordinal < b->ordinal; });
  std::vector<std::size_t> ordinals;
  ordinals.reserve(keys.size());
  for (const RepeatedKey* r : keys) ordinals.push_back(r->ordinal);
  const std::vector<std::string> positions = position_suffixes(text, key_ends(text, ordinals));
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i]->position = positions[i];
}

// The strict parse of a whole document; `table` receives the repeated keys when given,
// else a repeated key fails the parse.
Result<Json> parse_strict(std::string_view text, const JsonParseOptions& options, RepeatedKeyTable* table) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("parse error at line 1, column 1: a byte order mark is not allowed before the value");
  }
  try {
    const RepeatedKeys repeated = table != nullptr ? RepeatedKeys::note : RepeatedKeys::refuse;
    Json root;
    {
      Builder quick(root, options.max_depth, repeated, table);
      if (json_detail::FastJsonReader(text).read(quick)) return root;
    }
    // Not plainly well-formed, or refused by a rule of ours: the library's parser decides,
    // from the start, with its own error texts.
    root = Json();
    if (table != nullptr) table->clear();
    Builder builder(root, options.max_depth, repeated, table);
    builder.plain_errors();
    const char* begin = text.data();
    if (Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json, true, false)) {
      return root;
    }
    std::string& error = builder.error();
    // The lexer refuses any ill-formed UTF-8; name the cause plainly unless the parse
    // stopped on a rule of ours.
    if (error.starts_with("parse error")) {
      if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        return fail("invalid UTF-8 at byte " + std::to_string(bad));
      }
    }
    if (error.empty()) error = "invalid JSON";
    if (options.position_in_errors && builder.stopped_on_duplicate()) {
      const std::size_t ordinal[] = {builder.keys()};
      error += position_suffix(text, key_ends(text, ordinal).front());
    }
    return fail(std::move(error));
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  } catch (...) {
    return fail("invalid JSON");
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_json_strict(text, JsonParseOptions{}); }

Result<Json> parse_json_strict(std::string_view text, const JsonParseOptions& options) {
  return parse_strict(text, options, nullptr);
}

Result<JsonDocument> parse_json_document(std::string_view text, const JsonParseOptions& options) {
  auto data = std::make_shared<JsonDocumentAccess::Data>();
  Result<Json> value = parse_strict(text, options, &data->repeated);
  if (!value) return fail(std::move(value.error()));
  data->value = std::move(*value);
  if (options.position_in_errors) {
    data->positions = true;
    data->end_position = json_end_position_suffix(text);
    if (!data->repeated.empty()) place_repeated_keys(text, data->repeated);
  }
  return JsonDocumentAccess::make(std::move(data));
}

const Json& JsonDocument::value() const { return data_->value; }

Result<Json> parse_json_lenient(std::string_view text, int max_depth) {
  try {
    Json root;
    {
      Builder quick(root, max_depth, RepeatedKeys::later_wins);
      if (json_detail::FastJsonReader(text).read(quick)) return root;
    }
    root = Json();
    Builder builder(root, max_depth, RepeatedKeys::later_wins);
    const char* begin = text.data();
    if (Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json, true, false)) {
      return root;
    }
    if (builder.error().empty()) return fail("invalid JSON");
    return fail(std::move(builder.error()));
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  } catch (...) {
    return fail("invalid JSON");
  }
}

std::string json_end_position_suffix(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  return position_suffix(text, end == 0 ? 0 : end - 1);
}

std::string to_json_text(const Json& value) { return dump(value, -1); }

std::string to_json_text(const OrderedJson& value) { return dump(value, -1); }

void append_json_text(std::string& out, const Json& value) {
  const std::size_t start = out.size();
  try {
    TextSink sink(out);
    write_json_compact(sink, value, Json::error_handler_t::replace);
    sink.flush();
  } catch (...) {
    out.resize(start);
    out += "null";
  }
}

std::string to_json_pretty(const Json& value, int indent) { return dump(value, indent < 0 ? 0 : indent); }

std::string to_json_pretty(const OrderedJson& value, int indent) { return dump(value, indent < 0 ? 0 : indent); }

Result<std::string> checked_json_text(const Json& value, int indent) { return dump_checked(value, indent); }

Result<std::string> checked_json_text(const OrderedJson& value, int indent) { return dump_checked(value, indent); }

Result<std::string> replaced_json_text(const Json& value, int indent) {
  return dump_checked(value, indent, Json::error_handler_t::replace);
}

Result<std::string> replaced_json_text(const OrderedJson& value, int indent) {
  return dump_checked(value, indent, OrderedJson::error_handler_t::replace);
}

JsonTextPrefix compact_json_prefix(const Json& value, std::size_t keep) {
  JsonTextPrefix out;
  try {
    PrefixCountSink sink(out, keep);
    write_json_compact(sink, value, Json::error_handler_t::replace);
  } catch (...) {
    // Only allocation can fail here; what was counted stands.
  }
  return out;
}

Result<std::uint64_t> checked_json_text_chars(const Json& value) { return count_checked_chars(value); }

Result<std::uint64_t> checked_json_text_chars(const OrderedJson& value) { return count_checked_chars(value); }

Result<std::uint64_t> checked_json_string_chars(const std::string& text) {
  try {
    ScalarCountSink sink;
    write_json_string<Json>(sink, text, Json::error_handler_t::strict);
    return sink.count;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

OrderedJson to_ordered_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [k, v] : value.items()) out[k] = to_ordered_json(v);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const Json& v : value) out.push_back(to_ordered_json(v));
      return out;
    }
    case Json::value_t::string: return OrderedJson(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return OrderedJson(value.get<bool>());
    case Json::value_t::number_integer: return OrderedJson(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return OrderedJson(value.get<std::uint64_t>());
    case Json::value_t::number_float: return OrderedJson(value.get<double>());
    default: return OrderedJson(nullptr);
  }
}

void append_json_string(std::string& out, std::string_view text) {
  std::string sanitized;
  if (!is_valid_utf8(text)) {
    sanitized = sanitize_utf8(text);
    text = sanitized;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "unknown value";
}

std::string json_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string json_duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string json_invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + json_found(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + json_found(found) + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string json_unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return out + "there are no variants";
    case 1: return out + "expected " + tick(names[0]);
    case 2: return out + "expected " + tick(names[0]) + " or " + tick(names[1]);
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
      }
      return out;
  }
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* json_member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : json_member(*object, key);
}

const std::string* json_string_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace halvet
