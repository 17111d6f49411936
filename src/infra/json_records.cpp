/*
 * Converts parsed JSON into typed values and records, with an error text for whatever does not
 * fit. read_document publishes the document's table of repeated keys in a thread-local context,
 * and the readers run inside its callback look objects up there by address. A record reader takes
 * an object by member name or an array by position, keeps its first failure, hands out null
 * pointers afterwards and reports in finish(), which therefore comes after the last field. The
 * variant reader first consumes a tag, then reads the remaining fields the same way.
 */
#include "infra/json_records.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json_document_data.h"

namespace halvet {

namespace {

using json_detail::RepeatedKey;
using json_detail::RepeatedKeyTable;

// What the record readers of the document being read on this thread consult.
struct ReadContext {
  const RepeatedKeyTable* repeated;
  // The context that was current before this one, put back when a nested read_document ends.
  ReadContext* outer;
  const Json::object_t* later_value_wins = nullptr;  // the map being read that keeps later values
  bool hit = false;  // a repeated key failed a reader: the error and where that key is
  std::string hit_error;
  std::string hit_position;
};

thread_local ReadContext* t_read_context = nullptr;

// "duplicate field `name`" for the repeated key `r`, noted as the reason of the read's failure.
Status repeated_field(const RepeatedKey& r, std::string_view name) {
  std::string error = json_duplicate_field(name);
  // Only the first repeated key is noted. read_document later compares the final error with this
  // text to decide which position to append.
  if (ReadContext* context = t_read_context; context != nullptr && !context->hit) {
    context->hit = true;
    context->hit_error = error;
    context->hit_position = r.position;
  }
  return fail(std::move(error));
}

const RepeatedKey* find_repeated(const std::vector<RepeatedKey>* repeated, std::string_view key) {
  if (repeated == nullptr) return nullptr;
  for (const RepeatedKey& r : *repeated) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace

// The copy's member tables have addresses of their own, so repeated_keys() finds nothing for
// objects inside it.
Status JsonRead<Json>::read(const Json& v, Json& out) {
  out = v;
  return ok();
}

namespace json_detail {

Status read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(json_invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return ok();
}

Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(json_invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return ok();
}

Status read_double(const Json& v, double& out) {
  if (!v.is_number()) return fail(json_invalid_type(v, "f64"));
  // Integers are accepted too, and beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = v.get<double>();
  return ok();
}

Status read_float(const Json& v, float& out) {
  if (!v.is_number()) return fail(json_invalid_type(v, "f32"));
  double d = v.get<double>();
  // The range is checked before narrowing, because converting a finite double beyond float's range
  // is undefined. 1e39 fails here, as the largest float is about 3.4e38, while 0.1 passes and is
  // merely rounded.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return fail(json_invalid_value(v, "f32"));
  }
  out = static_cast<float>(d);
  return ok();
}

Status read_signed(const Json& v, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view what) {
  // Must come before the is_number_integer() test, which is also true for unsigned values.
  // Comparing as unsigned keeps 18446744073709551615 from turning into -1 and passing. Only the
  // upper bound is tested, so max must not be negative and min is expected to be zero or less.
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return fail(json_invalid_value(v, what));
    out = static_cast<std::int64_t>(u);
    return ok();
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < min || n > max) return fail(json_invalid_value(v, what));
    out = n;
    return ok();
  }
  return fail(json_invalid_type(v, what));
}

Status read_unsigned(const Json& v, std::uint64_t& out, std::uint64_t max, std::string_view what) {
  std::uint64_t u;
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    // A signed number can still be zero or more, such as "-0", and is accepted. A negative one has
    // to fail before the cast, which would turn -1 into 18446744073709551615.
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0) return fail(json_invalid_value(v, what));
    u = static_cast<std::uint64_t>(n);
  } else {
    return fail(json_invalid_type(v, what));
  }
  if (u > max) return fail(json_invalid_value(v, what));
  out = u;
  return ok();
}

// Yields the index of the name in `names`. With single_key_object set, {"a": null} reads the same
// as "a".
Result<std::size_t> read_variant_name(const Json& v, std::span<const std::string_view> names, bool single_key_object,
                                      std::string_view invalid_type_expected) {
  const std::string* name = nullptr;
  const Json* payload = nullptr;
  if (single_key_object && v.is_object()) {
    // A key given twice counts twice: such an object never held a single key.
    const std::vector<RepeatedKey>* repeated = repeated_keys(v);
    // The parsed object holds a repeated key once, so size() alone would let {"a": null, "a":
    // null} through.
    if (v.size() != 1 || (repeated != nullptr && !repeated->empty())) {
      return fail(json_invalid_value(v, "map with a single key"));
    }
    name = &v.get_ref<const Json::object_t&>().begin()->first;
    payload = &v.get_ref<const Json::object_t&>().begin()->second;
  } else if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else {
    return fail(json_invalid_type(v, invalid_type_expected));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != *name) continue;
    // The name is matched first, so an unknown name is reported as such whatever its payload is.
    if (payload != nullptr && !payload->is_null()) return fail(json_invalid_type(*payload, "unit"));
    return i;
  }
  return fail(json_unknown_variant(*name, names));
}

Status expect_array(const Json& v, std::string_view what) {
  if (!v.is_array()) return fail(json_invalid_type(v, what));
  return ok();
}

Status expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return fail(json_invalid_type(v, what));
  return ok();
}

bool is_null(const Json& v) { return v.is_null(); }

std::size_t size(const Json& v) { return v.size(); }

// The caller must have checked that this is an array and that the index is below size(); the
// subscript checks neither.
const Json& element(const Json& array, std::size_t index) {
  return array.get_ref<const Json::array_t&>()[index];
}

// Stops at the first member whose visit fails and returns that failure. The value must already be
// known to be an object.
Status for_each_member(const Json& object, Callback<Status(const std::string&, const Json&)> visit) {
  for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) {
    if (Status s = visit(key, member); !s) return s;
  }
  return ok();
}

Status read_document(const JsonDocument& doc, Callback<Status(const Json&)> read) {
  const JsonDocumentAccess::Data& data = JsonDocumentAccess::data(doc);
  ReadContext context{.repeated = &data.repeated, .outer = t_read_context};
  t_read_context = &context;
  // Runs on every way out, exceptions included, and before `context` is destroyed, so the
  // thread-local pointer never outlives what it points to.
  struct Restore {
    ReadContext* outer;
    ~Restore() { t_read_context = outer; }
  } restore{context.outer};
  Status s = read(data.value);
  if (s || !data.positions) return s;
  std::string error = std::move(s.error());
  // The repeated key's own position fits only if its error is the one that came out. If a reader
  // dropped that error and failed later for another reason, the end position is used.
  error += context.hit && error == context.hit_error ? context.hit_position : data.end_position;
  return fail(std::move(error));
}

// The lookup goes by address, so `object` must be the value inside the document being read, not a
// copy. Null means no document is being read, the value is no object, or nothing in it is
// repeated.
const std::vector<RepeatedKey>* repeated_keys(const Json& object) {
  const ReadContext* context = t_read_context;
  if (context == nullptr || context->repeated->empty() || !object.is_object()) return nullptr;
  auto it = context->repeated->find(&object.get_ref<const Json::object_t&>());
  return it == context->repeated->end() ? nullptr : &it->second;
}

Status check_map_keys(const Json& object) {
  const std::vector<RepeatedKey>* repeated = repeated_keys(object);
  if (repeated == nullptr || repeated->empty()) return ok();
  // Exempts just the one map named by LaterValueWins; objects nested inside it have other
  // addresses and are still checked.
  if (t_read_context->later_value_wins == &object.get_ref<const Json::object_t&>()) return ok();
  return repeated_field(repeated->front(), repeated->front().key);
}

// Saves the previous exemption so that nested scopes can restore it. The object must be destroyed
// within the same read_document, since the destructor writes to the current context.
LaterValueWins::LaterValueWins(const Json& value)
    : saved_(nullptr), active_(t_read_context != nullptr && value.is_object()) {
  if (!active_) return;
  saved_ = t_read_context->later_value_wins;
  t_read_context->later_value_wins = &value.get_ref<const Json::object_t&>();
}

LaterValueWins::~LaterValueWins() {
  if (active_) t_read_context->later_value_wins = static_cast<const Json::object_t*>(saved_);
}

}  // namespace json_detail

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view what, JsonRecordOptions options)
    : value_(&value), what_(what) {
  if (value.is_object()) {
    repeated_ = json_detail::repeated_keys(value);
    return;
  }
  if (options.positional && value.is_array()) {
    positional_ = true;
    present_ = value.size();
    return;
  }
  fail_with(json_invalid_type(value, what));
}

const Json* JsonObjectReader::next_field(std::string_view key, bool required) {
  // Counted even after a failure or a short array, because finish() names the total number of
  // fields in its length error.
  ++fields_;
  // The request covers one field only, so it is cleared here as it is taken over.
  reading_later_value_wins_ = std::exchange(later_value_wins_, false);
  if (failed_ || short_) return nullptr;
  if (positional_) {
    const std::size_t index = next_++;
    // After a tag, first_ is 1 and present_ excludes the tag: for ["t", 5] the end is 1 + 1 = 2,
    // so index 1 is read and index 2 is missing.
    if (index >= first_ + present_) {
      // Every later element is missing too, so the length error waits for finish(),
      // when the number of fields is known.
      if (required) short_ = true;
      return nullptr;
    }
    const Json& element = value_->get_ref<const Json::array_t&>()[index];
    // An optional null counts as absent; a required one is passed on for the field's own reader to
    // judge.
    if (!required && element.is_null()) return nullptr;
    return &element;
  }
  auto it = value_->find(key);
  if (it == value_->end()) {
    if (required) fail_with(json_missing_field(key));
    return nullptr;
  }
  if (const RepeatedKey* r = find_repeated(repeated_, key)) {
    note(repeated_field(*r, key));
    return nullptr;
  }
  if (!required && it->is_null()) return nullptr;
  return &*it;
}

// Peeks without advancing next_ or fields_, so the field still has to be read with next_field.
bool JsonObjectReader::next_is_null(std::string_view key) {
  if (failed_ || short_) return false;
  if (positional_) {
    return next_ < first_ + present_ && value_->get_ref<const Json::array_t&>()[next_].is_null();
  }
  const Json* v = find(key);
  return v != nullptr && v->is_null();
}

// Unlike next_field, this counts no field, does not fail on an absent member and returns a null
// member as a value.
const Json* JsonObjectReader::find(std::string_view key) {
  if (positional_ || !value_->is_object()) return nullptr;
  auto it = value_->find(key);
  if (it == value_->end()) return nullptr;
  if (const RepeatedKey* r = find_repeated(repeated_, key)) {
    note(repeated_field(*r, key));
    return nullptr;
  }
  return &*it;
}

// Picks the name under which the member is present. Repeats of either name, or both names
// together, are reported as a duplicate of `key`; with neither present, `key` is returned so that
// a missing field is reported under it.
std::string_view JsonObjectReader::aliased(std::string_view key, std::string_view alias) {
  if (positional_ || !value_->is_object()) return key;
  for (std::string_view name : {key, alias}) {
    if (const RepeatedKey* r = find_repeated(repeated_, name)) {
      note(repeated_field(*r, key));
      return key;
    }
  }
  const bool has_alias = value_->contains(alias);
  if (has_alias && value_->contains(key)) {
    fail_with(json_duplicate_field(key));
    return key;
  }
  return has_alias ? alias : key;
}

// Later failures are ignored, so the error describes the first problem met.
JsonObjectReader& JsonObjectReader::fail_with(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
  return *this;
}

Status JsonObjectReader::finish() {
  if (!failed_ && positional_) {
    if (short_) {
      std::string expected(what_);
      if (!variant_.empty()) expected += " variant `" + std::string(variant_) + "`";
      expected += " with " + std::to_string(fields_) + (fields_ == 1 ? " element" : " elements");
      fail_with(json_invalid_length(present_, expected));
    } else if (fields_ < present_) {
      // Elements are left over: an array of 3 read by a record of 2 fields fails. Unread members
      // of an object raise no error here.
      fail_with(json_invalid_length(present_, "fewer elements in array"));
    }
  }
  if (failed_) return fail(error_);
  return halvet::ok();
}

JsonVariantReader::JsonVariantReader(const Json& value, std::string_view what, JsonVariantOptions options)
    : JsonObjectReader(value, what, JsonRecordOptions{.positional = options.positional}) {
  if (failed_) return;
  const Json* tag;
  if (positional_) {
    if (present_ == 0) {
      fail_with(json_invalid_length(0, std::string(what) + " with a tag"));
      return;
    }
    tag = &value.get_ref<const Json::array_t&>()[0];
    // Field reading starts behind the tag, and the tag is left out of the counts used in length
    // errors.
    first_ = next_ = 1;
    present_ -= 1;
  } else {
    tag = find(options.tag_key);
    // A repeated tag also comes back as null but has already failed, which sets it apart from an
    // absent one.
    if (failed_) return;
    if (tag == nullptr) {
      fail_with(json_missing_field(options.tag_key));
      return;
    }
  }
  if (!tag->is_string()) {
    fail_with(json_invalid_type(*tag, "variant identifier"));
    return;
  }
  variant_ = tag->get_ref<const std::string&>();
}

// Returns the tag's index in `names`, or -1 once the reader has failed, including for an unknown
// tag; finish() then gives the error.
int JsonVariantReader::select(std::span<const std::string_view> names) {
  if (failed_) return -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == variant_) return static_cast<int>(i);
  }
  fail_with(json_unknown_variant(variant_, names));
  return -1;
}

}  // namespace halvet
