#pragma once
// The record readers over infra/json.h. They apply the rules every stored record follows:
// keys matched exactly, unknown keys skipped (even when repeated), a repeated key that the
// record reads fails ("duplicate field `k`"), a map refuses a repeated key unless its
// reader lets the later value win, null is absent for optional fields, a bad nested value
// fails the whole record, the first error ends the read and no half-read record is
// returned. Error texts use json.h's templates.
//
// A record reads itself with JsonObjectReader:
//
//   struct Entry {
//     std::string id;
//     std::uint32_t count = 0;
//     std::optional<std::string> title;
//     bool pinned = false;
//     static Result<Entry> from_json(const Json& value) {
//       Entry e;
//       JsonObjectReader in(value, "struct Entry");
//       in.required("id", e.id).required("count", e.count).optional("title", e.title)
//           .optional("pinned", e.pinned, false);
//       return in.finish(std::move(e));
//     }
//   };
//
// read_json<T> converts a value to bool, std::string, any integer type (range-checked),
// double, float, Json, std::vector<T>, std::optional<T>, std::map<std::string, T>, an
// enum with a JsonEnumNames specialisation, any type with `static Result<T> from_json(const
// Json&)`, and any type with a JsonRead<T> specialisation. A tagged union reads itself with
// JsonVariantReader (see below).
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// ---- Conversions ------------------------------------------------------------------------

// Customisation point: `static Status read(const Json& value, T& out)`. `out` may be left
// partly written on failure; read_json<T> hides that by reading into a fresh value.
template <class T>
struct JsonRead;

namespace json_detail {

Status read_bool(const Json& value, bool& out);
Status read_string(const Json& value, std::string& out);
Status read_double(const Json& value, double& out);
Status read_float(const Json& value, float& out);
Status read_signed(const Json& value, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view what);
Status read_unsigned(const Json& value, std::uint64_t& out, std::uint64_t max, std::string_view what);
// Index of the string `value` in `names`; "invalid type ... expected variant identifier"
// for a non-string, "unknown variant" for a string not in the list. With
// `single_key_object`, an object with one member whose value is null names the variant by
// its key ("invalid value: map, expected map with a single key" for another number of
// members, "invalid type: ..., expected unit" for a value other than null).
Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> names,
                                      bool single_key_object = false,
                                      std::string_view invalid_type_expected = "variant identifier");

// Array and object access that needs the complete Json type.
Status expect_array(const Json& value, std::string_view what);
Status expect_object(const Json& value, std::string_view what);
bool is_null(const Json& value);
std::size_t size(const Json& value);
const Json& element(const Json& array, std::size_t index);

// A non-owning reference to a callable, so that templates can hand work to functions
// compiled in json.cpp.
template <class Sig>
class Callback;
template <class R, class... A>
class Callback<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cv_t<F>, Callback>)
  Callback(F& f)  // NOLINT: implicit on purpose, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// Calls `visit(key, value)` for every member in key order, stopping at the first error.
Status for_each_member(const Json& object, Callback<Status(const std::string&, const Json&)> visit);
// Hands the document's value to `read` with its repeated keys in force for the readers,
// and adds the position to a failure when the document was parsed with positions.
Status read_document(const JsonDocument& doc, Callback<Status(const Json&)> read);

// A key given more than once in one object of a document being read.
struct RepeatedKey;
// The repeated keys of `object` in the document being read, or nullptr.
const std::vector<RepeatedKey>* repeated_keys(const Json& object);
// "duplicate field `k`" for the first repeated key of a map object, unless the map's
// reader lets the later value win.
Status check_map_keys(const Json& object);

// While it lives, the map read from `value` keeps the later value of a repeated key.
class LaterValueWins {
 public:
  explicit LaterValueWins(const Json& value);
  ~LaterValueWins();
  LaterValueWins(const LaterValueWins&) = delete;
  LaterValueWins& operator=(const LaterValueWins&) = delete;

 private:
  const void* saved_;
  bool active_;
};

template <class T>
inline constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept HasFromJson = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <class E>
concept NamedEnum = JsonNamedEnum<E>;

template <class E>
std::span<const std::string_view> enum_names() {
  return std::span<const std::string_view>(JsonEnumNames<E>::names);
}

template <class E>
constexpr bool enum_single_key_object() {
  if constexpr (requires { JsonEnumNames<E>::single_key_object; }) {
    return JsonEnumNames<E>::single_key_object;
  } else {
    return false;
  }
}

template <class E>
constexpr std::string_view enum_invalid_type_expected() {
  if constexpr (requires { JsonEnumNames<E>::invalid_type_expected; }) {
    return JsonEnumNames<E>::invalid_type_expected;
  } else {
    return "variant identifier";
  }
}

}  // namespace json_detail

// Reads `value` as a T; the error text follows json.h's templates.
template <class T>
Result<T> read_json(const Json& value) {
  if constexpr (json_detail::HasFromJson<T>) {
    return T::from_json(value);
  } else {
    T out{};
    if (Status s = JsonRead<T>::read(value, out); !s) return fail(std::move(s.error()));
    return out;
  }
}

// Reads a parsed document as a T, with the repeated keys it noted: a record field or a map
// whose key was repeated fails with "duplicate field `k`"; a repeated key that no reader
// reads is no error. With position_in_errors, the error ends with " at line L column C":
// just behind the repeated key for a duplicate field, else the document's last byte.
template <class T>
Result<T> read_json(const JsonDocument& doc) {
  std::optional<T> value;
  auto read = [&value](const Json& v) -> Status {
    Result<T> r = read_json<T>(v);
    if (!r) return fail(std::move(r.error()));
    value.emplace(std::move(*r));
    return ok();
  };
  if (Status s = json_detail::read_document(doc, read); !s) return fail(std::move(s.error()));
  return std::move(*value);
}

// parse_json_document followed by read_json<T>.
template <class T>
Result<T> parse_json_as(std::string_view text, const JsonParseOptions& options = {}) {
  Result<JsonDocument> doc = parse_json_document(text, options);
  if (!doc) return fail(std::move(doc.error()));
  return read_json<T>(*doc);
}

template <>
struct JsonRead<bool> {
  static Status read(const Json& v, bool& out) { return json_detail::read_bool(v, out); }
};

template <>
struct JsonRead<std::string> {
  static Status read(const Json& v, std::string& out) { return json_detail::read_string(v, out); }
};

template <>
struct JsonRead<double> {
  static Status read(const Json& v, double& out) { return json_detail::read_double(v, out); }
};

template <>
struct JsonRead<float> {
  static Status read(const Json& v, float& out) { return json_detail::read_float(v, out); }
};

// Any value, copied as it is.
template <>
struct JsonRead<Json> {
  static Status read(const Json& v, Json& out);
};

template <json_detail::Integer T>
struct JsonRead<T> {
  static Status read(const Json& v, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t n = 0;
      Status s = json_detail::read_signed(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                          json_detail::integer_name<T>());
      if (s) out = static_cast<T>(n);
      return s;
    } else {
      std::uint64_t n = 0;
      Status s = json_detail::read_unsigned(v, n, std::numeric_limits<T>::max(), json_detail::integer_name<T>());
      if (s) out = static_cast<T>(n);
      return s;
    }
  }
};

template <json_detail::NamedEnum E>
struct JsonRead<E> {
  static Status read(const Json& v, E& out) {
    Result<std::size_t> index =
        json_detail::read_variant_name(v, json_detail::enum_names<E>(), json_detail::enum_single_key_object<E>(),
                                       json_detail::enum_invalid_type_expected<E>());
    if (!index) return fail(std::move(index.error()));
    out = static_cast<E>(*index);
    return ok();
  }
};

template <json_detail::HasFromJson T>
struct JsonRead<T> {
  static Status read(const Json& v, T& out) {
    Result<T> r = T::from_json(v);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return ok();
  }
};

// null reads as empty.
template <class T>
struct JsonRead<std::optional<T>> {
  static Status read(const Json& v, std::optional<T>& out) {
    if (json_detail::is_null(v)) {
      out.reset();
      return ok();
    }
    Result<T> r = read_json<T>(v);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return ok();
  }
};

template <class T, class A>
struct JsonRead<std::vector<T, A>> {
  static Status read(const Json& v, std::vector<T, A>& out) {
    if (Status s = json_detail::expect_array(v, "a sequence"); !s) return s;
    const std::size_t n = json_detail::size(v);
    std::vector<T, A> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Result<T> r = read_json<T>(json_detail::element(v, i));
      if (!r) return fail(std::move(r.error()));
      items.push_back(std::move(*r));
    }
    out = std::move(items);
    return ok();
  }
};

// A key given twice fails the map ("duplicate field `k`") unless the record reading it
// asked for the later value (JsonObjectReader::later_value_wins).
template <class T, class C, class A>
struct JsonRead<std::map<std::string, T, C, A>> {
  static Status read(const Json& v, std::map<std::string, T, C, A>& out) {
    if (Status s = json_detail::expect_object(v, "a map"); !s) return s;
    if (Status s = json_detail::check_map_keys(v); !s) return s;
    std::map<std::string, T, C, A> items;
    auto visit = [&items](const std::string& key, const Json& member) -> Status {
      Result<T> r = read_json<T>(member);
      if (!r) return fail(std::move(r.error()));
      items.emplace(key, std::move(*r));
      return ok();
    };
    if (Status s = json_detail::for_each_member(v, visit); !s) return s;
    out = std::move(items);
    return ok();
  }
};

// ---- Records ----------------------------------------------------------------------------

struct JsonRecordOptions {
  // Also accept an array holding the fields in the order the reader asks for them.
  bool positional = false;
};
// Records that may also be stored as an array of their fields.
inline constexpr JsonRecordOptions kPositional{.positional = true};

// Reads the fields of one record. Each call names one field of the record's key table;
// keys outside the table are skipped. After the first error every further call does
// nothing and finish() reports that error.
//
// Positional form (opt-in): the fields are the array's elements in the order of the
// calls. A missing element fails a required field ("invalid length N, expected <what>
// with M elements"); trailing optional fields may be left out; extra elements fail
// ("invalid length N, expected fewer elements in array").
class JsonObjectReader {
 public:
  // `what` names the record in errors, for example "struct SessionIndexEntry"; it must
  // outlive the reader (a string literal does).
  JsonObjectReader(const Json& value, std::string_view what, JsonRecordOptions options = {});

  // The field must be present; null is passed to the conversion (so it fails unless T
  // accepts null, as std::optional and Json do).
  template <class T>
  JsonObjectReader& required(std::string_view key, T& out) {
    if (const Json* v = next_field(key, true)) note(read_field(*v, out));
    return *this;
  }

  // Absent or null leaves `out` as it is.
  template <class T>
  JsonObjectReader& optional(std::string_view key, T& out) {
    if (const Json* v = next_field(key, false)) note(read_field(*v, out));
    return *this;
  }

  // Absent leaves `out` as it is; null is passed to the conversion (a member that may be
  // left out but is never null). In the positional form a null element is read the same
  // way; only a missing trailing element counts as absent.
  template <class T>
  JsonObjectReader& optional_not_null(std::string_view key, T& out) {
    if (next_is_null(key)) return required(key, out);
    return optional(key, out);
  }

  // Absent or null sets `out` to `fallback`.
  template <class T, class D>
  JsonObjectReader& optional(std::string_view key, T& out, D&& fallback) {
    if (const Json* v = next_field(key, false)) {
      note(read_field(*v, out));
    } else if (ok()) {
      out = std::forward<D>(fallback);
    }
    return *this;
  }

  // The next field call reads a map in which a key given twice keeps its later value
  // (without it, a repeated key fails the map):
  //   in.later_value_wins().optional_not_null("byId", r.by_id);
  JsonObjectReader& later_value_wins() {
    later_value_wins_ = true;
    return *this;
  }

  // The raw member for reading by hand (nullptr when absent; named form only). Reading a
  // repeated key fails as "duplicate field `key`" and gives nullptr. Does not count as a
  // field of the positional form.
  const Json* find(std::string_view key);

  // The key that names a field which may also be spelled `alias`: `alias` when only it is
  // present, else `key`. Both present, or either given twice, fails as "duplicate field
  // `key`".
  std::string_view aliased(std::string_view key, std::string_view alias);

  // Records an error found by hand (only the first error is kept).
  JsonObjectReader& fail_with(std::string message);

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  // True when the value is in the positional form.
  bool positional() const { return positional_; }

  // Ends the read: the first error, including the positional length checks.
  [[nodiscard]] Status finish();

  // finish(), then `record` on success.
  template <class T>
  [[nodiscard]] Result<std::remove_cvref_t<T>> finish(T&& record) {
    if (Status s = finish(); !s) return fail(std::move(s.error()));
    return std::forward<T>(record);
  }

 protected:
  void note(Status status) {
    if (!status) fail_with(std::move(status.error()));
  }
  // The member or element to read for the next field, or nullptr when there is nothing to
  // read (absent optional, missing required, earlier error, a repeated key).
  const Json* next_field(std::string_view key, bool required);
  // True when the next field's member or element is present and null.
  bool next_is_null(std::string_view key);

  template <class T>
  Status read_field(const Json& v, T& out) {
    if (!reading_later_value_wins_) return JsonRead<T>::read(v, out);
    json_detail::LaterValueWins later(v);
    return JsonRead<T>::read(v, out);
  }

  const Json* value_;
  const std::vector<json_detail::RepeatedKey>* repeated_ = nullptr;  // of the object read
  bool later_value_wins_ = false;          // asked for the next field
  bool reading_later_value_wins_ = false;  // in force for the field being read
  std::string_view what_;
  std::string_view variant_;  // the tag, for the payload of a tagged union
  std::string error_;
  bool failed_ = false;
  bool positional_ = false;
  bool short_ = false;        // a required element was missing
  std::size_t first_ = 0;     // index of the first field element
  std::size_t next_ = 0;      // index of the next field element
  std::size_t present_ = 0;   // field elements present in the array
  std::size_t fields_ = 0;    // fields asked for so far
};

struct JsonVariantOptions {
  // The member holding the tag in the named form.
  std::string_view tag_key = "kind";
  // Also accept ["tag", field1, field2, ...].
  bool positional = false;
};

// Reads a tagged union: select() matches the tag against the variant names, then the
// JsonObjectReader calls read the chosen variant's fields (the tag member itself is not
// in any variant's table, so it is skipped).
//
//   JsonVariantReader in(value, "enum Block");
//   switch (in.select({"text", "image"})) {
//     case 0: { TextBlock b; in.required("text", b.text); return in.finish(Block{std::move(b)}); }
//     case 1: { ImageBlock b; in.required("url", b.url); return in.finish(Block{std::move(b)}); }
//     default: return fail(in.error());
//   }
class JsonVariantReader : public JsonObjectReader {
 public:
  JsonVariantReader(const Json& value, std::string_view what, JsonVariantOptions options = {});

  // Index of the tag in `names`, or -1 with the error set (bad shape, missing tag,
  // unknown variant).
  int select(std::initializer_list<std::string_view> names) {
    return select(std::span<const std::string_view>(names.begin(), names.size()));
  }
  int select(std::span<const std::string_view> names);

  // The tag as read (empty when it could not be read).
  std::string_view tag() const { return variant_; }
};

}  // namespace halvet
