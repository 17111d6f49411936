/*
 * Checks the JSON layer from raw text to typed C++ values and back to text. Small sample records
 * and enums stand in for real callers: each has a static from_json that binds its members to a
 * reader, and parse_json_as or read_json drives that from text, a document or an in-memory value.
 * Helpers turn a result into one string, either the value or the error, so most tests are tables
 * of input and exact outcome. Where nlohmann::json defines the right answer, the tests run it on
 * the same input and compare, instead of holding a copy of its output. Error texts are compared in
 * full, so rewording a message in the readers breaks rows here.
 */
#include "infra/json.h"
#include "infra/json_fields.h"
#include "infra/json_records.h"
#include "infra/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvet {

// ---- Sample records, written the way the program's records use the readers -------------

enum class Role { user, assistant };
// Stands outside the unnamed namespace below because a template can only be specialized in a
// namespace that encloses it.
template <>
struct JsonEnumNames<Role> {
  // Position is what links a name to its enumerator: index 1, "assistant", reads as
  // Role::assistant. Adding or moving an enumerator means changing this list in the same way.
  static constexpr std::string_view names[] = {"user", "assistant"};
};

// Also read from the one-key object form {"npx": null}.
enum class Launcher { npx, uvx };
template <>
struct JsonEnumNames<Launcher> {
  static constexpr std::string_view names[] = {"npx", "uvx"};
  // Opts in to the object form. Role has no such member, and {"user":null} is refused for it with
  // "invalid type: map".
  static constexpr bool single_key_object = true;
};

namespace {

struct Attachment {
  std::string name;
  std::uint64_t size = 0;

  // The pattern the other records follow: the reader is given references to the members of a local
  // record, fills them field by field and remembers the first failure. Only finish decides whether
  // the caller gets the record or that error, so a half-filled record doesn't leave this function
  // as a success.
  static Result<Attachment> from_json(const Json& value) {
    Attachment a;
    JsonObjectReader in(value, "struct Attachment");
    in.required("name", a.name).required("size", a.size);
    return in.finish(std::move(a));
  }
};

struct SessionIndexEntry {
  std::string id;
  std::uint32_t turns = 0;
  std::optional<std::string> title;
  // Starts as true while from_json passes false as the fallback. The two differ, so a test can
  // tell which one an absent or null "pinned" ends up with.
  bool pinned = true;
  Role role = Role::user;
  std::vector<std::string> tags;
  std::map<std::string, Attachment> files;
  // Takes a value of any kind without conversion. It stays null when the key is absent or null.
  Json meta;
  std::string model;

  static Result<SessionIndexEntry> from_json(const Json& value) {
    SessionIndexEntry e;
    JsonObjectReader in(value, "struct SessionIndexEntry");
    // The order of the calls decides which error is reported, not the order of keys in the text:
    // {"turns":"x"} fails with a missing `id`, because id is asked for before turns is looked at.
    in.required("id", e.id)
        .required("turns", e.turns)
        .optional("title", e.title)
        .optional("pinned", e.pinned, false)
        .optional("role", e.role)
        .optional("tags", e.tags)
        .optional("files", e.files)
        .optional("meta", e.meta)
        .optional("model", e.model, "default-model");
    return in.finish(std::move(e));
  }
};

// A record that also accepts [x, y, label].
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> label;

  static Result<Point> from_json(const Json& value) {
    Point p;
    // With positional set, the order of the calls below is also the order of the array elements,
    // so moving a call changes the accepted array form as well as the order of errors.
    JsonObjectReader in(value, "struct Point", {.positional = true});
    in.required("x", p.x).required("y", p.y).optional("label", p.label);
    return in.finish(std::move(p));
  }
};

struct TextBlock {
  std::string text;
};
struct ImageBlock {
  std::string url;
  std::optional<std::string> alt;
};
struct Divider {};

// A tagged union: the tag picks the alternative and the remaining keys or array elements fill it.
struct Block {
  std::variant<TextBlock, ImageBlock, Divider> value;

  static Result<Block> from_json(const Json& v) {
    // No tag_key is given, so the tag is looked up under "kind", as the union tests show. In the
    // array form the tag is the first element.
    JsonVariantReader in(v, "enum Block", {.positional = true});
    // The result is the tag's index in this list, so the case numbers below must follow the order
    // of the names. A missing, unknown or wrongly typed tag gives a value outside 0 to 2 and lands
    // in the default branch, where the reader already holds the error.
    switch (in.select({"text", "image", "divider"})) {
      case 0: {
        TextBlock b;
        in.required("text", b.text);
        return in.finish(Block{std::move(b)});
      }
      case 1: {
        ImageBlock b;
        in.required("url", b.url).optional("alt", b.alt);
        return in.finish(Block{std::move(b)});
      }
      case 2:
        // A divider has no fields, but it still goes through finish, since that is where surplus
        // elements are refused: ["divider",1] fails with "invalid length 1, expected fewer
        // elements in array".
        return in.finish(Block{Divider{}});
      default:
        return fail(in.error());
    }
  }
};

// Tag under "type", named form only.
struct Shape {
  std::string kind;
  double size = 0;

  static Result<Shape> from_json(const Json& v) {
    // Positional is not set here, so ["circle",1] is refused as a sequence before a tag is looked
    // for.
    JsonVariantReader in(v, "enum Shape", {.tag_key = "type"});
    Shape s;
    // Both names are read the same way, so the index itself isn't needed; a negative one means
    // that no tag matched and the error is ready to return.
    if (in.select({"circle", "square"}) < 0) return fail(in.error());
    // Keeps the matched tag as text, which is how one record type serves both variants.
    s.kind = in.tag();
    in.required("size", s.size);
    return in.finish(std::move(s));
  }
};

Json parse_ok(std::string_view text) {
  // Callers build on the returned value, so a failure is recorded with the text that caused it and
  // a null value is returned in place of a result. EXPECT is used because the fatal ASSERT macros
  // only work in functions that return void.
  Result<Json> r = parse_json_strict(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : Json();
}

// The error text of a strict parse, or "" when it succeeds.
std::string parse_error(std::string_view text) {
  // Since "" means success, a caller that expects a refusal has to compare with a message or check
  // that the string isn't empty.
  Result<Json> r = parse_json_strict(text);
  return r ? std::string() : r.error();
}

// "=<value>" on success, else the error text.
template <class T>
std::string read_outcome(std::string_view text) {
  Result<T> r = parse_json_as<T>(text);
  if (!r) return r.error();
  // Only arithmetic types, bool among them, are written back as text: 255 gives "=255" and an
  // integer 3 read as double gives "=3.0". Strings, enums and containers give a bare "=", so for
  // those this shows that the read succeeded and not what it produced.
  if constexpr (std::is_arithmetic_v<T>) return "=" + nlohmann::json(*r).dump();
  else return "=";
}

// ---- Strict parsing -------------------------------------------------------------------

TEST(JsonParse, RefusesWhatAStrictReaderMust) {
  struct Case {
    std::string text;
    std::string error;  // exact
  };
  // Offsets count bytes from 0 and point at the start of the faulty sequence, not at the byte that
  // breaks it. In {"a":"..."} the string's content starts at byte 6, so the lead byte C3 is
  // reported at 6 although 28, the byte after it, is what fails to continue it. Repeated keys are
  // judged per object, at whatever depth the object sits.
  const Case cases[] = {
      {R"({"a":[{"b":1,"b":2}]})", "duplicate field `b`"},  // object in array in object
      {R"({"x":1,"y":{"z":[]},"x":3})", "duplicate field `x`"},
      {R"([[[{"k":{"k":1,"q":2,"k":3}}]]])", "duplicate field `k`"},
      {"\xFF{}", "invalid UTF-8 at byte 0"},
      {"{\"a\":\"\xC3\x28\"}", "invalid UTF-8 at byte 6"},
      {"[\"\xC0\xAF\"]", "invalid UTF-8 at byte 2"},         // overlong "/"
      {"\"ok\xED\xA0\x80\"", "invalid UTF-8 at byte 3"},     // encoded surrogate
      {"[1] \xE2\x82", "invalid UTF-8 at byte 4"},           // truncated, after the value
      {"[1e400]", "number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, RefusesSyntaxErrorsWithAPlainMessage) {
  // Each entry needs some error, but its wording isn't fixed here. What is fixed is that the
  // library's "[json.exception" prefix doesn't show through, unlike in the lenient parse, which
  // keeps it.
  const std::string bad[] = {
      R"({"a":1} x)", "1 2", "{}}", "[1,]", R"({"a":})", "", "   ", "nul", "'x'",
      R"("\uD800")",           // lone surrogate escape
      "{\"a\":\"tab\there\"}",  // raw control character in a string
      "// c\n1",               // comments
      "\xEF\xBB\xBF{}",        // byte order mark
      "[01]", "+1", "NaN",
  };
  for (const std::string& text : bad) {
    std::string error = parse_error(text);
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
  }
  // Text after a complete value must be described as such: the message has to say that the end of
  // input was expected.
  EXPECT_NE(parse_error(R"({"a":1} x)").find("end of input"), std::string::npos);
}

TEST(JsonParse, AcceptsRepeatedKeysInDifferentObjectsAndSurroundingSpace) {
  // The key `a` occurs at three places but never twice in the same object, so the duplicate check
  // has to keep a separate set of names for each open object.
  Json v = parse_ok(" \n\t{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}]} \r\n");
  EXPECT_EQ(v["a"]["a"], 1);
  EXPECT_EQ(v["b"][1]["a"], 3);
  EXPECT_EQ(parse_ok("\"\xC3\xA9\xF0\x9F\x98\x80\\u00e9\\ud83d\\ude00\""), "\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, BuildsTheSameValueAsTheLibraryParser) {
  // Holds the largest unsigned and the smallest signed 64-bit integer, which would lose digits if
  // they passed through a double, besides empty containers, deep mixed nesting and the short
  // escapes.
  const std::string text = R"({
    "sessions": [
      {"id": "s1", "turns": [1, 2, [3, [4, {"deep": [5, null, true]}]]], "title": null},
      {"id": "s2", "score": -1.25e-3, "big": 18446744073709551615, "neg": -9223372036854775808,
       "nested": {"a": {}, "b": [], "c": [{}, [], [[]]], "d": "x\"\\\/\b\f\n\r\t"}}
    ],
    "count": 2, "empty": "", "flag": false
  })";
  // Library equality compares numbers by value, so 1 and 1.0 would count as equal here. The quick
  // reader tests further down compare dumps, which do tell them apart.
  EXPECT_EQ(parse_ok(text), nlohmann::json::parse(text));
  EXPECT_EQ(parse_ok("42"), 42);
  EXPECT_EQ(parse_ok("null"), nullptr);
}

TEST(JsonParse, NestingLimitIs256) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds depth - 1 objects around one innermost array, so the total is depth and both kinds of
  // container count towards the same limit. For example, objects(2) is {"a":[]}.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
    s += "[]";
    return s + std::string(depth - 1, '}');
  };
  EXPECT_EQ(parse_error(arrays(256)), "");
  EXPECT_EQ(parse_error(arrays(257)), "nesting deeper than 256 levels");
  EXPECT_EQ(parse_error(objects(256)), "");
  EXPECT_EQ(parse_error(objects(257)), "nesting deeper than 256 levels");
  // Far past the limit, the parse must stop with the same message instead of recursing until the
  // stack runs out.
  EXPECT_EQ(parse_error(arrays(100000)), "nesting deeper than 256 levels");
}

// ---- Writing ----------------------------------------------------------------------------

TEST(JsonWrite, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json v = Json::object();
  // The literal is split because a \x escape takes in as many hex digits as follow it, and the
  // letter b is one. The truncated pair E2 82 is replaced by a single U+FFFD (EF BF BD), not by
  // one for each byte.
  v["text"] = "a\xFF" "b\xE2\x82";
  // Keys are repaired as well as values. This one is also written first, because Json keeps its
  // object keys sorted.
  v["k\xC0"] = 1;
  EXPECT_EQ(to_json_text(v), "{\"k\xEF\xBF\xBD\":1,\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
  EXPECT_EQ(to_json_pretty(Json{{"a", Json::array({1, "\xFF"})}}),
            "{\n  \"a\": [\n    1,\n    \"\xEF\xBF\xBD\"\n  ]\n}");
  EXPECT_EQ(to_json_text(Json("\xC3\xA9\n")), "\"\xC3\xA9\\n\"");  // UTF-8 kept, not escaped
}

TEST(JsonWrite, FoundDescribesValuesLikeReaderErrors) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-1, "integer `-1`"},
      {18446744073709551615ULL, "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {1.0, "floating point `1.0`"},
      {1e-7, "floating point `0.0000001`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {-0.015625, "floating point `-0.015625`"},
      {123.456, "floating point `123.456`"},
      {0.0, "floating point `0.0`"},
      {"x", "string \"x\""},
      {"a\"b\\c\nd\x01", "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_found(value), text);
}

// ---- Conversions -------------------------------------------------------------------------

TEST(JsonRead, ConvertsScalarsWithRangeChecks) {
  struct Case {
    const char* text;
    // A plain function pointer lets one table mix target types, since each instantiation of
    // read_outcome has the same signature.
    std::string (*read)(std::string_view);
    std::string outcome;
  };
  // Two families of error are kept apart. "Invalid value" means the right kind but out of range,
  // such as 256 for u8; "invalid type" means the wrong kind, so 1.0 is refused for i64 even though
  // it is whole. The reverse is allowed: the integer 3 reads as a double. A bad element inside a
  // list or map fails the whole read with that element's own error and without its index or key.
  const Case cases[] = {
      {"255", read_outcome<std::uint8_t>, "=255"},
      {"256", read_outcome<std::uint8_t>, "invalid value: integer `256`, expected u8"},
      {"-1", read_outcome<std::uint8_t>, "invalid value: integer `-1`, expected u8"},
      {"-128", read_outcome<std::int8_t>, "=-128"},
      {"-129", read_outcome<std::int8_t>, "invalid value: integer `-129`, expected i8"},
      {"65536", read_outcome<std::uint16_t>, "invalid value: integer `65536`, expected u16"},
      {"4294967295", read_outcome<std::uint32_t>, "=4294967295"},
      {"4294967296", read_outcome<std::uint32_t>, "invalid value: integer `4294967296`, expected u32"},
      {"-1", read_outcome<std::uint32_t>, "invalid value: integer `-1`, expected u32"},
      {"2147483648", read_outcome<std::int32_t>, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483648", read_outcome<std::int32_t>, "=-2147483648"},
      {"9223372036854775807", read_outcome<std::int64_t>, "=9223372036854775807"},
      {"9223372036854775808", read_outcome<std::int64_t>, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", read_outcome<long long>, "=-9223372036854775808"},
      {"18446744073709551615", read_outcome<std::uint64_t>, "=18446744073709551615"},
      {"-9223372036854775808", read_outcome<std::size_t>, "invalid value: integer `-9223372036854775808`, expected u64"},
      {"1.5", read_outcome<std::uint32_t>, "invalid type: floating point `1.5`, expected u32"},
      {"1.0", read_outcome<std::int64_t>, "invalid type: floating point `1.0`, expected i64"},
      {"\"5\"", read_outcome<std::uint32_t>, "invalid type: string \"5\", expected u32"},
      {"true", read_outcome<int>, "invalid type: boolean `true`, expected i32"},
      {"null", read_outcome<int>, "invalid type: null, expected i32"},
      {"3", read_outcome<double>, "=3.0"},
      {"-2.5", read_outcome<double>, "=-2.5"},
      {"\"x\"", read_outcome<double>, "invalid type: string \"x\", expected f64"},
      {"1e300", read_outcome<float>, "invalid value: floating point `1" + std::string(300, '0') + ".0`, expected f32"},
      {"true", read_outcome<bool>, "=true"},
      {"1", read_outcome<bool>, "invalid type: integer `1`, expected a boolean"},
      {"[]", read_outcome<std::string>, "invalid type: sequence, expected a string"},
      {"null", read_outcome<std::string>, "invalid type: null, expected a string"},
      {"{}", read_outcome<std::vector<int>>, "invalid type: map, expected a sequence"},
      {"[1,-1]", read_outcome<std::vector<std::uint32_t>>, "invalid value: integer `-1`, expected u32"},
      {"[]", read_outcome<std::map<std::string, int>>, "invalid type: sequence, expected a map"},
      {R"({"a":1,"b":"x"})", read_outcome<std::map<std::string, int>>, "invalid type: string \"x\", expected i32"},
      {"[null,1]", read_outcome<std::vector<std::optional<int>>>, "="},
      {"\"assistant\"", read_outcome<Role>, "="},
      {"\"admin\"", read_outcome<Role>, "unknown variant `admin`, expected `user` or `assistant`"},
      {"0", read_outcome<Role>, "invalid type: integer `0`, expected variant identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(JsonRead, ContainersKeepEveryElement) {
  // A null element must stay in place as an empty optional rather than be dropped, which would
  // shift the elements after it, and an empty list must still create its map entry.
  auto nested = parse_json_as<std::map<std::string, std::vector<std::optional<std::int64_t>>>>(
      R"({"a":[1,null,-3],"b":[]})");
  ASSERT_TRUE(nested) << nested.error();
  const std::map<std::string, std::vector<std::optional<std::int64_t>>> expected = {
      {"a", {1, std::nullopt, -3}}, {"b", {}}};
  EXPECT_EQ(*nested, expected);
  EXPECT_EQ(parse_json_as<Role>("\"assistant\""), Role::assistant);
  EXPECT_EQ(json_enum_name(Role::assistant), "assistant");
}

// ---- Records -----------------------------------------------------------------------------

TEST(JsonRecord, ReadsEveryKindOfField) {
  // The keys "unknown" and, inside the file, "extra" belong to no field and are skipped without an
  // error, whatever they hold.
  auto e = parse_json_as<SessionIndexEntry>(R"({
    "id": "s1", "turns": 4, "title": "Plan", "pinned": true, "role": "assistant",
    "tags": ["a", "b"], "files": {"f": {"name": "n.txt", "size": 12, "extra": 1}},
    "meta": {"any": [1, "x"]}, "model": "m", "unknown": {"deep": [1]}
  })");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, "s1");
  EXPECT_EQ(e->turns, 4u);
  EXPECT_EQ(e->title, "Plan");
  EXPECT_TRUE(e->pinned);
  EXPECT_EQ(e->role, Role::assistant);
  EXPECT_EQ(e->tags, (std::vector<std::string>{"a", "b"}));
  // Fatal, because at() below would throw if the entry were missing.
  ASSERT_EQ(e->files.count("f"), 1u);
  EXPECT_EQ(e->files.at("f").name, "n.txt");
  EXPECT_EQ(e->files.at("f").size, 12u);
  EXPECT_EQ(e->meta, nlohmann::json::parse(R"({"any": [1, "x"]})"));
  EXPECT_EQ(e->model, "m");
}

TEST(JsonRecord, NullOrAbsentOptionalFieldsTakeTheirDefaults) {
  // The second text sets each optional field to null and has to give the same record as the first,
  // which leaves them out.
  for (const char* text : {R"({"id":"s","turns":0})",
                           R"({"id":"s","turns":0,"title":null,"pinned":null,"role":null,"tags":null,
                               "files":null,"meta":null,"model":null})"}) {
    auto e = parse_json_as<SessionIndexEntry>(text);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->title, std::nullopt);
    EXPECT_FALSE(e->pinned);  // the fallback, not the member's initial value
    EXPECT_EQ(e->role, Role::user);
    EXPECT_TRUE(e->tags.empty());
    // There is no separate mark for a key that was given as null: for a free value, absent and
    // null look the same afterwards.
    EXPECT_TRUE(e->meta.is_null());
    EXPECT_EQ(e->model, "default-model");
  }
}

TEST(JsonRecord, ErrorsFollowTheTemplatesAndTheFirstOneWins) {
  struct Case {
    const char* text;
    std::string error;
  };
  // Errors inside nested records and maps come up unchanged, without the path that led to them: a
  // file without a size gives just "missing field `size`". The name after "expected" for a wrong
  // outer kind is the string passed to the reader's constructor.
  const Case cases[] = {
      {R"({"turns":1})", "missing field `id`"},
      {R"({"ID":"s","turns":1})", "missing field `id`"},  // keys are case-sensitive
      {R"({"id":null,"turns":1})", "invalid type: null, expected a string"},
      {R"({"id":5,"turns":1})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"s","turns":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"s","turns":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"turns":"x"})", "missing field `id`"},  // id is read first
      {R"({"id":"s","turns":1,"pinned":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"s","turns":1,"role":"admin"})", "unknown variant `admin`, expected `user` or `assistant`"},
      {R"({"id":"s","turns":1,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"s","turns":1,"files":{"f":{"name":"n"}}})", "missing field `size`"},
      {R"({"id":"s","turns":1,"files":{"f":{"name":"n","size":-5}}})", "invalid value: integer `-5`, expected u64"},
      {R"(["s",1])", "invalid type: sequence, expected struct SessionIndexEntry"},  // not opted in
      {R"("s")", "invalid type: string \"s\", expected struct SessionIndexEntry"},
      {R"({"id":"s","id":"t","turns":1})", "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    auto e = parse_json_as<SessionIndexEntry>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, PositionalFormIsOptIn) {
  struct Case {
    const char* text;
    std::string outcome;  // "x,y,label" or the error
  };
  // The array may stop before a trailing optional field, so [1,2] is enough, yet the message for a
  // short array gives the full count: [1] is told that 3 elements are expected. Surplus elements
  // are an error, whereas an unknown key in the object form is ignored. An object's keys may come
  // in any order.
  const Case cases[] = {
      {"[1,2]", "1,2,-"},
      {R"([1,2,"p"])", "1,2,p"},
      {"[1,2,null]", "1,2,-"},
      {R"({"y":2,"x":1,"label":"n"})", "1,2,n"},
      {"[1]", "invalid length 1, expected struct Point with 3 elements"},
      {"[]", "invalid length 0, expected struct Point with 3 elements"},
      {R"([1,2,"p",4])", "invalid length 4, expected fewer elements in array"},
      {R"(["1",2])", "invalid type: string \"1\", expected i32"},
      {"[1,null]", "invalid type: null, expected i32"},
      {"7", "invalid type: integer `7`, expected struct Point"},
  };
  for (const Case& c : cases) {
    auto p = parse_json_as<Point>(c.text);
    // An absent label and a null one both show as "-", since the record keeps no difference
    // between them.
    std::string outcome = p ? std::to_string(p->x) + "," + std::to_string(p->y) + "," + p->label.value_or("-")
                            : p.error();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // The form is chosen for each value separately, so one list may mix arrays and objects.
  auto points = parse_json_as<std::vector<Point>>(R"([[1,2],{"x":3,"y":4}])");
  ASSERT_TRUE(points) << points.error();
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[1].y, 4);
}

// A record whose list may be left out but is never null, in both forms.
struct TaggedPoint {
  std::int32_t x = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;

  static Result<TaggedPoint> from_json(const Json& value) {
    TaggedPoint p;
    JsonObjectReader in(value, "struct TaggedPoint", kPositional);
    // With optional_not_null the list may be left out, which keeps the member empty, but an
    // explicit null is a type error. In the array form, leaving it out is possible only by ending
    // the array early: [1] reads, while [1,null] fails.
    in.required("x", p.x).optional_not_null("tags", p.tags).optional("note", p.note);
    return in.finish(std::move(p));
  }
};

TEST(JsonRecord, NeverNullFieldsFailOnNullInBothForms) {
  struct Case {
    const char* text;
    std::string outcome;  // "x,tags,note" or the error
  };
  // The middle part of the outcome is the number of tags, so [1,["a","b"],"n"] gives "1,2,n". The
  // note, a normal optional field, accepts null in the same texts where tags would refuse it.
  const Case cases[] = {
      {R"({"x":1})", "1,0,-"},
      {R"({"x":1,"tags":["a"],"note":null})", "1,1,-"},
      {R"({"x":1,"tags":null})", "invalid type: null, expected a sequence"},
      {"[1]", "1,0,-"},
      {R"([1,["a","b"],"n"])", "1,2,n"},
      {R"([1,[],null])", "1,0,-"},
      {"[1,null]", "invalid type: null, expected a sequence"},
      {R"([1,null,"n"])", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto p = parse_json_as<TaggedPoint>(c.text);
    std::string outcome =
        p ? std::to_string(p->x) + "," + std::to_string(p->tags.size()) + "," + p->note.value_or("-") : p.error();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(JsonRecord, TaggedUnionsInBothForms) {
  struct Case {
    const char* text;
    std::string outcome;  // a summary of the block or the error
  };
  // get_if gives null when the variant holds another alternative, so what remains after the two
  // checks is a Divider.
  auto summary = [](const Block& b) -> std::string {
    if (auto* t = std::get_if<TextBlock>(&b.value)) return "text:" + t->text;
    if (auto* i = std::get_if<ImageBlock>(&b.value)) return "image:" + i->url + ":" + i->alt.value_or("-");
    return "divider";
  };
  // The tag may stand after the fields it governs, so it has to be found before they are read. In
  // the array form the lengths in messages leave the tag out: ["image"] has length 0 of the 2
  // elements url and alt, and ["text","hi","extra"] has length 2. An empty array has no tag at all
  // and gets a message of its own. Tags are case-sensitive.
  const Case cases[] = {
      {R"({"kind":"text","text":"hi"})", "text:hi"},
      {R"({"text":"hi","kind":"text","other":1})", "text:hi"},
      {R"({"kind":"image","url":"u","alt":null})", "image:u:-"},
      {R"({"kind":"divider"})", "divider"},
      {R"(["text","hi"])", "text:hi"},
      {R"(["image","u","a"])", "image:u:a"},
      {R"(["image","u"])", "image:u:-"},
      {R"(["divider"])", "divider"},
      {R"({"kind":"video"})", "unknown variant `video`, expected one of `text`, `image`, `divider`"},
      {R"(["video"])", "unknown variant `video`, expected one of `text`, `image`, `divider`"},
      {R"({"text":"hi"})", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `text`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"Text","text":"hi"})", "unknown variant `Text`, expected one of `text`, `image`, `divider`"},
      {R"(["image"])", "invalid length 0, expected enum Block variant `image` with 2 elements"},
      {R"(["text","hi","extra"])", "invalid length 2, expected fewer elements in array"},
      {R"(["divider",1])", "invalid length 1, expected fewer elements in array"},
      {"[]", "invalid length 0, expected enum Block with a tag"},
      {R"("text")", "invalid type: string \"text\", expected enum Block"},
  };
  for (const Case& c : cases) {
    auto b = parse_json_as<Block>(c.text);
    EXPECT_EQ(b ? summary(*b) : b.error(), c.outcome) << c.text;
  }
}

TEST(JsonRecord, UnionTagKeyIsConfigurable) {
  // Once the tag is read from "type", a key called "kind" is an ordinary unknown key and must not
  // affect the result.
  auto s = parse_json_as<Shape>(R"({"type":"square","size":2,"kind":"ignored"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->kind, "square");
  EXPECT_EQ(s->size, 2.0);
  EXPECT_EQ(parse_json_as<Shape>(R"({"kind":"circle","size":1})").error(), "missing field `type`");
  EXPECT_EQ(parse_json_as<Shape>(R"({"type":"hex","size":1})").error(),
            "unknown variant `hex`, expected `circle` or `square`");
  EXPECT_EQ(parse_json_as<Shape>(R"(["circle",1])").error(), "invalid type: sequence, expected enum Shape");
}

TEST(JsonRecord, HandWrittenChecksJoinTheSameErrorFlow) {
  // Uses a reader directly, without a record type, to show how a rule between two fields fits in
  // with the built-in checks.
  Json v = parse_ok(R"({"start":5,"end":2,"note":"x"})");
  JsonObjectReader in(v, "struct Range");
  std::uint32_t start = 0, end = 0;
  in.required("start", start).required("end", end);
  // The check for ok() has to come first. After a failed read, start and end may still hold their
  // initial 0, so comparing them would mean nothing, and find("end") is known to give a value only
  // because the required read succeeded. Here 2 < 5, so the reader takes the custom error as its
  // own.
  if (in.ok() && end < start) in.fail_with(json_invalid_value(*in.find("end"), "an end not before the start"));
  std::string note;
  in.required("missing", note);  // ignored: an error is already recorded
  // With no record to hand over, finish returns only success or the first error.
  Status s = in.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid value: integer `2`, expected an end not before the start");
  // Lookups still work after a failure: find returns the stored value, or null for a key that
  // isn't there.
  EXPECT_EQ(in.find("note")->get<std::string>(), "x");
  EXPECT_EQ(in.find("absent"), nullptr);
}

// ---- Writing helpers --------------------------------------------------------------------

TEST(JsonWrite, StringLiteralIsSpelledAsTheWriterSpellsStrings) {
  // The explicit length keeps the NUL byte and what follows it; building a string from the bare
  // literal would stop at the NUL. The broken sequences cover stray, truncated, overlong and
  // surrogate bytes.
  std::vector<std::string> texts = {
      "",  "plain", "q\"b\\s/", "\b\f\n\r\t", std::string("nul\0x", 5), "\x1F\x7F", "\xC3\xA9\xF0\x9F\x98\x80",
      "a\xFF" "b", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98", "x\xC3",
  };
  // Adds each single byte as a text of its own. Those from 128 up aren't valid UTF-8 alone, so
  // they exercise the replacement path.
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (const std::string& t : texts) {
    // The existing character shows that the function appends to its output and doesn't overwrite
    // it.
    std::string out = "<";
    append_json_string(out, t);
    EXPECT_EQ(out, "<" + to_json_text(Json(t))) << ::testing::PrintToString(t);
  }
  std::string out;
  append_json_string(out, std::string("\"\x01\n\xFF", 4));
  EXPECT_EQ(out, "\"\\\"\\u0001\\n\xEF\xBF\xBD\"");
}

TEST(JsonWrite, OrderedValuesKeepInsertionOrder) {
  // With z inserted before a, sorted output would be noticed at once.
  OrderedJson v = OrderedJson::object();
  v["z"] = "\xFF";
  v["a"] = OrderedJson::array({1, 2});
  EXPECT_EQ(to_json_text(v), "{\"z\":\"\xEF\xBF\xBD\",\"a\":[1,2]}");
  EXPECT_EQ(to_json_pretty(v), "{\n  \"z\": \"\xEF\xBF\xBD\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // Conversion keeps the order the source has, and a Json object is already sorted, so z and a
  // come out as a and z, at both levels. The order they were written in here is gone before the
  // conversion starts.
  EXPECT_EQ(to_json_text(to_ordered_json(Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", nullptr}}}})),
            R"({"a":{"b":null,"y":2},"z":1})");

  // The checked writers return an error for invalid UTF-8 where to_json_text would replace it, so
  // a caller can refuse to send altered text. The optional second argument is the indent.
  Result<std::string> checked = checked_json_text(OrderedJson{{"k", 1}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, R"({"k":1})");
  EXPECT_EQ(checked_json_text(Json{{"k", 1}}, 2).value_or(""), "{\n  \"k\": 1\n}");
  // Refused because of the FF byte stored under "z" above; the plain writers accepted the same
  // value.
  Result<std::string> refused = checked_json_text(v);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid UTF-8"), std::string::npos) << refused.error();
  EXPECT_FALSE(checked_json_text(Json{{"k\xC0", 1}}));
}

TEST(JsonWrite, CheckedCharsCountTheCheckedText) {
  // The long string gives a worked case: 2000 times x, one accented letter and the two quotes make
  // 2003 characters but 2004 bytes in UTF-8, so counting bytes would be caught.
  const std::vector<Json> values = {
      Json(nullptr),
      Json(-0.0),
      Json(1e300),
      Json(0.1),
      Json(std::uint64_t{18446744073709551615u}),
      Json("plain"),
      Json("\"quote\\ \x01\x1F\n\t\u00e9\u4e2d\U0001F600"),
      Json(std::string(2000, 'x') + "\u00e9"),
      Json{{"\u00fc", Json::array({1, "\u4e2d", Json::object(), Json::array()})}, {"a", true}},
  };
  for (const Json& value : values) {
    const auto text = checked_json_text(value);
    ASSERT_TRUE(text) << text.error();
    // A failed count becomes 0 here, which can't match because even the shortest JSON text has a
    // character. The count covers the text as written, including quotes and the extra characters
    // of escapes.
    EXPECT_EQ(checked_json_text_chars(value).value_or(0), scalar_count(*text)) << *text;
    const OrderedJson ordered = to_ordered_json(value);
    EXPECT_EQ(checked_json_text_chars(ordered).value_or(0), scalar_count(*checked_json_text(ordered))) << *text;
  }
  // Faults in a plain value, in a key and inside an array must all be found while counting, with
  // the same message the checked writer gives.
  for (const Json& bad : {Json("\xFF"), Json{{"k\xC0", 1}}, Json::array({"ok", "\xE4\xB8"})}) {
    const auto chars = checked_json_text_chars(bad);
    ASSERT_FALSE(chars);
    EXPECT_EQ(chars.error(), checked_json_text(bad).error());
  }
  // A bare text (a member name) counts as the same text as a string value.
  for (const std::string text : {"", "plain", "\"quote\\ \x01\n\u00e9\U0001F600", "\xFF", "ok\xE4\xB8"}) {
    const auto as_value = checked_json_text_chars(Json(text));
    const auto as_text = checked_json_string_chars(text);
    // Fatal, so that past this line both results are known to hold a value or both an error, and
    // the branches below read only the half that exists.
    ASSERT_EQ(as_text.has_value(), as_value.has_value()) << text;
    if (as_value) EXPECT_EQ(*as_text, *as_value) << text;
    else EXPECT_EQ(as_text.error(), as_value.error()) << text;
  }
}

// The compact writer spells every value as the library's own serializer does, invalid
// UTF-8 included (replaced by to_json_text, refused with the same message when checked).
TEST(JsonWrite, CompactTextIsTheLibrarysText) {
  // Sets valid text beside the ways UTF-8 can break: lead bytes without their continuation, stray
  // continuation bytes, encoded surrogates, overlong forms, and values above U+10FFFF (F4 90 80
  // 80). The last entry holds a real U+FFFD, which is valid input and must not be treated as a
  // fault.
  const std::vector<std::string> strings = {
      "", "plain", "\"\\/\b\f\n\r\t\x01\x1F\x7F", std::string("nul\0byte", 8), "\u00e9\u4e2d\U0001F600",
      "\xC3", "\xC3(", "\xE2\x82", "\xE2\x82\xACok", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80",
      "\xF0\x9F\x98", "\x80\x80" "abc", "\xFF\xFE", "ok\xF5", "\xE0\x9F\xBF", "a\xEF\xBF\xBD" "b"};
  std::vector<Json> values;
  for (const std::string& s : strings) {
    values.push_back(Json(s));
    // Uses the string both as key and as value, since a writer could handle the two separately.
    values.push_back(Json{{s, s}, {"k", Json::array({s, 1})}});
  }
  // Random byte strings from an alphabet rich in escapes, lead and continuation bytes.
  std::uint32_t seed = 12345;
  const std::string alphabet = "a\"\\\n\x01\x7F\x80\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\x9F\xA0";
  // The starting seed is fixed, so a failing string comes back on the next run. Lengths go from 4
  // to 40 bytes as i % 37 runs from 0 to 36.
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int k = 0; k < 4 + i % 37; ++k) {
      // A linear congruential step. It relies on unsigned 32-bit arithmetic wrapping round, which
      // is well defined; a signed type would overflow.
      seed = seed * 1103515245u + 12345u;
      // Takes the upper bits because the low bits of such a generator repeat after short periods.
      s += alphabet[(seed >> 16) % alphabet.size()];
    }
    values.push_back(Json(s));
  }
  // Covers the kinds the strings above don't reach. NaN and infinity have no JSON spelling and the
  // library writes them as null, while a binary value comes out as an object with its bytes and
  // subtype. 5e-324 is the smallest positive double and -0.0 must keep its sign.
  values.push_back(Json{{"n", nullptr},
                        {"b", Json::array({true, false})},
                        {"i", Json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::uint64_t>::max()})},
                        {"f", Json::array({0.1, -0.0, 1e300, 5e-324, 3.0, std::nan(""), INFINITY})},
                        {"e", Json::object()},
                        {"nested", Json{{"x", Json::array({Json::object(), Json::array({1, Json{{"y", "z"}}})})}}},
                        {"a", Json::array()},
                        {"bin", Json::binary({1, 2, 3}, 7)}});
  for (const Json& value : values) {
    // Escaped to ASCII, so that a failure message stays readable even when the value holds control
    // or broken bytes.
    const std::string shown = ::testing::PrintToString(value.dump(-1, ' ', true, Json::error_handler_t::replace));
    // The arguments to dump are the indent (-1 for compact), the indent character, whether to
    // escape non-ASCII, and what to do with invalid UTF-8. The last two have to match the writer's
    // behaviour for the comparison to mean anything.
    EXPECT_EQ(to_json_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << shown;
    const OrderedJson ordered = to_ordered_json(value);
    EXPECT_EQ(to_json_text(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) << shown;
    // An indent of 0 isn't the compact form: the library still breaks lines, only without leading
    // spaces.
    for (const int indent : {0, 2, 3}) {
      EXPECT_EQ(to_json_pretty(value, indent), value.dump(indent, ' ', false, Json::error_handler_t::replace)) << shown;
      EXPECT_EQ(to_json_pretty(ordered, indent), ordered.dump(indent, ' ', false, OrderedJson::error_handler_t::replace))
          << shown;
      std::string strict_indented;
      // In strict mode the library throws on invalid UTF-8. Turning the exception into an "error:
      // " string lets one comparison cover both outcomes, so the checked writer has to fail on the
      // same values and with the same words.
      try {
        strict_indented = value.dump(indent, ' ', false, Json::error_handler_t::strict);
      } catch (const std::exception& e) {
        strict_indented = std::string("error: ") + e.what();
      }
      const auto checked_indented = checked_json_text(value, indent);
      EXPECT_EQ(checked_indented ? *checked_indented : "error: " + checked_indented.error(), strict_indented) << shown;
    }
    std::string strict;
    try {
      strict = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      strict = std::string("error: ") + e.what();
    }
    const auto checked = checked_json_text(value);
    EXPECT_EQ(checked ? *checked : "error: " + checked.error(), strict) << shown;
    const auto chars = checked_json_text_chars(value);
    // On success the count is compared with the count of the text. On failure strict already holds
    // "error: " and the library's message, so the counting function is held to that message too.
    EXPECT_EQ(chars ? std::to_string(*chars) : "error: " + chars.error(),
              checked ? std::to_string(scalar_count(*checked)) : strict)
        << shown;
  }
}

// ---- Lenient reading of model output ----------------------------------------------------

std::string library_error(const std::string& text) {
  // Returns the library's message for a text it refuses, and "" for one it accepts.
  try {
    const Json ignored = Json::parse(text);
    (void)ignored;
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(JsonLenient, ReadsAsTheLibraryParserDoes) {
  // Each of these texts is read by the lenient parse although the strict parse refuses the first
  // two, for a repeated key and for the byte order mark.
  const std::string texts[] = {
      R"({"a":1,"a":{"b":2,"b":3},"c":[{"d":1,"d":null}]})",  // repeated keys: the later wins
      "\xEF\xBB\xBF {\"x\":1}",                                 // byte order mark skipped
      " [1, 2.5, \"s\", null, true] \n",
      R"("\ud83d\ude00")",
  };
  for (const std::string& text : texts) {
    Result<Json> v = parse_json_lenient(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(*v, Json::parse(text)) << text;
  }
  // States the result by hand, so the rule doesn't rest only on agreeing with the library: the
  // second `a` replaces the number 1, and within it the second `b` leaves 3.
  EXPECT_EQ(*parse_json_lenient(R"({"a":1,"a":{"b":2,"b":3}})"), Json({{"a", {{"b", 3}}}}));
}

TEST(JsonLenient, BadTextFailsWithTheLibrarysOwnMessage) {
  const std::string texts[] = {"", "  ", "{", "[1,]", R"({"a":1} x)", "\"\xFF\"", "[1e400]", "{'a':1}", "nul"};
  for (const std::string& text : texts) {
    Result<Json> v = parse_json_lenient(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), library_error(text)) << text;
    // Also makes sure that the comparison above wasn't between two empty strings, which is what
    // library_error gives for a text that parses.
    EXPECT_TRUE(v.error().starts_with("[json.exception.")) << v.error();
  }
}

TEST(JsonLenient, NestingIsBounded) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The innermost value is an object here, so all the levels are of one kind: objects(2) is
  // {"a":{}}.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
    return s + "{}" + std::string(depth - 1, '}');
  };
  // The limit is inclusive and counts arrays and objects together. With a limit of 3, [[[]]] still
  // reads, while [[{"a":[]}]] has four levels and fails, and the message names the limit that was
  // passed in.
  const struct {
    std::string text;
    int max_depth;
    std::string error;  // empty: reads
  } cases[] = {
      {arrays(kJsonMaxDepth), kJsonMaxDepth, ""},
      {arrays(kJsonMaxDepth + 1), kJsonMaxDepth, "nesting deeper than 256 levels"},
      {objects(kJsonMaxDepth), kJsonMaxDepth, ""},
      {objects(kJsonMaxDepth + 1), kJsonMaxDepth, "nesting deeper than 256 levels"},
      {arrays(100000), kJsonMaxDepth, "nesting deeper than 256 levels"},
      {"[[[]]]", 3, ""},
      {R"([[{"a":[]}]])", 3, "nesting deeper than 3 levels"},
  };
  for (const auto& c : cases) {
    Result<Json> v = parse_json_lenient(c.text, c.max_depth);
    // Only the first 40 characters are shown, as one of the texts is 200000 characters long.
    EXPECT_EQ(v ? std::string() : v.error(), c.error) << c.text.substr(0, 40);
  }
  // Without a second argument the lenient parse applies the same limit.
  EXPECT_EQ(parse_json_lenient(arrays(kJsonMaxDepth + 1)).error(), "nesting deeper than 256 levels");
}

// The parses read well-formed text with a quick reader of their own and leave the rest to
// the library's parser: every text must come out as the library reads it, value for value
// (number kinds included: the dump tells 1, 1.0 and -0.0 apart) or error for error.
void expect_read_as_the_library_reads(const std::string& text) {
  // The prefixes "value " and "error " keep the two outcomes apart, so a parsed text can't pass
  // for an error message that happens to read the same.
  std::string expected;
  try {
    expected = "value " + Json::parse(text).dump();
  } catch (const std::exception& e) {
    expected = std::string("error ") + e.what();
  }
  const Result<Json> lenient = parse_json_lenient(text);
  EXPECT_EQ(lenient ? "value " + lenient->dump() : "error " + lenient.error(), expected) << text;
  // The strict parse takes the same values (it refuses more: repeated keys, a byte order mark).
  const Result<Json> strict = parse_json_strict(text);
  // Compared only on success, because the strict parse words its errors differently from the
  // library.
  if (strict) { EXPECT_EQ("value " + strict->dump(), expected) << text; }
}

TEST(JsonQuickReader, ReadsEveryTextAsTheLibraryDoes) {
  // Boundary pairs matter most in this table: 18446744073709551615 still fits an unsigned 64-bit
  // integer and the next number doesn't, and likewise at -9223372036854775808. No outcome is
  // written down, because the helper asks the library for it. Strings with an explicit length hold
  // a NUL that would otherwise cut them short.
  const std::string texts[] = {
      // numbers: kinds, limits, exponents, the integers beyond 64 bits that become floats
      "0", "-0", "-0.0", "0.0", "1", "-1", "12345678901234567890", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-1.25e-3", "1E2", "1e+2", "1e-2", "2.5E-308",
      "4.9e-324", "1e-400", "1.7976931348623157e308", "1e309", "0.1e1", "123456789012345678901234567890.5",
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "0x10", "1.0e", "-01", "[1,-]",
      // strings: escapes, surrogates, raw UTF-8 at the edges of the well-formed ranges
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u0041\u00E9\u20ac\uFFFF")",
      R"("\ud83d\ude00")", R"("\uD800")", R"("\uDC00")", R"("\ud83d\u0041")", R"("\ud83d")", R"("\u12")",
      R"("\x41")", R"("\u00G0")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
      "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"",
      "\"tab\there\"", std::string("\"nul\0byte\"", 10), "\"\x7F\"", "\"unterminated",
      // structure, white space and what may follow the value
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n", R"({"a":1,"a":2})", R"({"b":{"x":1},"a":[true,false,null]})",
      "[1,]", "{,}", R"({"a":1,})", R"({"a"})", R"({"a":})", R"({1:2})", "[1 2]", "{} {}", "{}}", "[", "]", "",
      "  ", "nul", "tru", "truex", "[true,fals]", "null x", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "// c\n1", "[1]\f",
      std::string("[1]\0", 4), "'x'", "NaN", "[Infinity]",
  };
  for (const std::string& text : texts) expect_read_as_the_library_reads(text);

  // Every one-byte change of a document that holds each kind of value: the quick reader
  // must neither take a text the library refuses nor read one differently.
  const std::string seed = R"({"k":[0,-1,2.5e-3,18446744073709551616,"s\u00e9\ud83d\ude00\n",true,false,null,{}],"x":{"y":[]}})";
  const std::string replacements = "\"\\{}[],:.-+eE019tfnu \x7F\xC3\xA9\xFF";
  // When the replacement equals the byte already there, the text stays as it was, so the intact
  // document is checked along the way.
  for (std::size_t i = 0; i < seed.size(); ++i) {
    for (char r : replacements) {
      std::string changed = seed;
      changed[i] = r;
      expect_read_as_the_library_reads(changed);
    }
    // Besides replacing a byte, each position is also tried with the byte removed and with the
    // text cut off just before it. At i = 0 the cut leaves the empty text.
    expect_read_as_the_library_reads(seed.substr(0, i) + seed.substr(i + 1));
    expect_read_as_the_library_reads(seed.substr(0, i));
  }
}

// A text the quick reader gives up on half way is read again from the start: what it built
// so far leaves no trace, not even a repeated key noted before the fault.
TEST(JsonQuickReader, AFaultHalfWayLeavesNoTrace) {
  // 1e-400 is a number the quick reader leaves to the library (its double is inexact).
  const Result<Attachment> read = parse_json_as<Attachment>(R"({"x":{"q":1,"q":2},"name":"n","size":1,"y":1e-400})");
  // The repeated q lies under x, a key the record doesn't read, so it must not count as an error
  // after the second reading either.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "n");
  // The other direction: a repeated key that the record does read has to be found again when the
  // text is read from the start.
  EXPECT_EQ(parse_json_as<Attachment>(R"({"name":"n","name":"m","size":1,"y":1e-400})").error(),
            "duplicate field `name`");
  // With a syntax error, the message is about the missing bracket, not about the repeated `b` seen
  // before it.
  const std::string cut = parse_json_document(R"({"a":{"b":1,"b":2},"c":[1,2)").error();
  EXPECT_TRUE(cut.ends_with("unexpected end of input; expected ']'")) << cut;
}

// ---- Reading rules over a parsed document ------------------------------------------------

// A record with each kind of field the reading rules treat apart.
struct Catalog {
  std::string id;
  std::map<std::string, std::uint32_t> counts;  // a repeated key keeps its later value
  std::map<std::string, std::uint32_t> limits;  // a repeated key fails
  std::map<std::string, Attachment> covers;     // later value wins, records as values
  std::vector<std::string> tags;                // also spelled "labels"
  std::optional<Attachment> cover;
  Json extra;
  Launcher launcher = Launcher::npx;

  static Result<Catalog> from_json(const Json& value) {
    Catalog c;
    JsonObjectReader in(value, "struct Catalog");
    in.required("id", c.id);
    // later_value_wins covers only the next read: "limits", read straight after it, is strict
    // about repeated keys again. That is why it is called a second time before "covers".
    in.later_value_wins().optional("counts", c.counts);
    in.optional("limits", c.limits);
    in.later_value_wins().optional("covers", c.covers);
    // Either spelling fills the field, but errors use the first name, so two "labels" keys are
    // reported as a duplicate `tags`. Giving both spellings once counts as a duplicate too.
    in.optional(in.aliased("tags", "labels"), c.tags);
    in.optional("cover", c.cover).optional("extra", c.extra).optional("launcher", c.launcher);
    return in.finish(std::move(c));
  }
};

std::string summary(const Catalog& c) {
  // Parts appear only when they differ from the defaults, so a record with nothing but an id is
  // just "c". The separator shows which map an entry came from: = for counts, < for limits, : for
  // covers. Maps are walked in key order, which keeps the string stable whatever order the text
  // used.
  std::string out = c.id;
  for (const auto& [k, v] : c.counts) out += " " + k + "=" + std::to_string(v);
  for (const auto& [k, v] : c.limits) out += " " + k + "<" + std::to_string(v);
  for (const auto& [k, v] : c.covers) out += " " + k + ":" + v.name;
  for (const std::string& t : c.tags) out += " #" + t;
  if (c.cover) out += " cover:" + c.cover->name;
  if (!c.extra.is_null()) out += " " + c.extra.dump();
  if (c.launcher != Launcher::npx) out += " " + std::string(json_enum_name(c.launcher));
  return out;
}

TEST(JsonDocumentRules, RepeatedKeysFailOnlyWhereTheRecordReadsThem) {
  // Whether a repeated key matters is decided by the reader that asks for it. Under an unknown key
  // nothing asks, so repeats pass, even deep inside. A nested record applies the rule to its own
  // fields, which is why a second "size" fails and a second "q" doesn't. The launcher row with
  // "uvx" twice is refused for not having a single key, although the parsed value holds it once.
  const struct {
    const char* text;
    std::string outcome;  // the summary or the error
  } cases[] = {
      {R"({"id":"c","x":1,"x":{"y":[1,{"z":1,"z":2}]}})", "c"},  // unknown key, twice
      {R"({"id":"c","x":{"a":1,"a":2}})", "c"},                  // repeated inside an unknown value
      {R"({"id":"c","id":"c"})", "duplicate field `id`"},
      {R"({"cover":null,"id":"c","cover":{"name":"n","size":1}})", "duplicate field `cover`"},
      {R"({"id":"c","cover":{"name":"n","size":1,"size":1}})", "duplicate field `size`"},  // nested record
      {R"({"id":"c","cover":{"name":"n","size":1,"q":1,"q":2}})", "c cover:n"},
      {R"({"id":"c","counts":{"a":1,"b":2,"a":3}})", "c a=3 b=2"},
      {R"({"id":"c","limits":{"a":1,"b":2,"a":3}})", "duplicate field `a`"},
      {R"({"id":"c","limits":{"a":1,"b":2}})", "c a<1 b<2"},
      {R"({"id":"c","covers":{"a":{"name":"n","name":"m","size":1},"a":{"name":"k","size":2},"b":{"name":"j","size":3}}})",
       "c a:k b:j"},  // the earlier value's repeated key goes with it
      {R"({"id":"c","covers":{"a":{"name":"n","size":1,"size":2}}})", "duplicate field `size`"},
      {R"({"id":"c","labels":["x"]})", "c #x"},
      {R"({"id":"c","tags":["x"],"labels":["y"]})", "duplicate field `tags`"},
      {R"({"id":"c","labels":["x"],"labels":["y"]})", "duplicate field `tags`"},
      {R"({"id":"c","extra":{"k":1,"k":2}})", "c {\"k\":2}"},  // a free value keeps the later
      {R"({"id":"c","launcher":"uvx"})", "c uvx"},
      {R"({"id":"c","launcher":{"uvx":null}})", "c uvx"},
      {R"({"id":"c","launcher":{"uvx":null,"uvx":null}})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    Result<Catalog> r = parse_json_as<Catalog>(c.text);
    EXPECT_EQ(r ? summary(*r) : r.error(), c.outcome) << c.text;
  }
  // The same text through the strict parse refuses any repeated key.
  EXPECT_EQ(parse_error(R"({"id":"c","x":1,"x":2})"), "duplicate field `x`");
}

// Reads `b` as a field and `a` by hand.
struct HandRead {
  std::uint32_t a = 0;

  static Result<HandRead> from_json(const Json& v) {
    HandRead h;
    std::uint32_t b = 0;
    JsonObjectReader in(v, "struct HandRead");
    in.required("b", b);
    // Looking a key up by hand is also a read: when `a` is repeated in the document, the reader
    // records the duplicate here and finish returns it, even though the member has been set by
    // then.
    if (const Json* a = in.find("a")) h.a = a->get<std::uint32_t>();
    return in.finish(std::move(h));
  }
};

TEST(JsonDocumentRules, TagsAndHandReadKeysFollowTheSameRule) {
  // The tag counts as a field that is read, so repeating it is an error even though both values
  // are known variants.
  EXPECT_EQ(parse_json_as<Shape>(R"({"type":"circle","type":"square","size":1})").error(), "duplicate field `type`");
  Result<Shape> shape = parse_json_as<Shape>(R"({"type":"circle","z":0,"z":1,"size":1})");
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_EQ(shape->kind, "circle");
  EXPECT_EQ(parse_json_as<Block>(R"({"kind":"text","text":"a","text":"b"})").error(), "duplicate field `text`");

  // Parsing to a document accepts repeated keys and keeps a note of them for later. Its value()
  // already has the later one, so `a` is 2, but reading through the document can still refuse it.
  Result<JsonDocument> doc = parse_json_document(R"({"a":1,"a":2,"b":3})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->value(), Json({{"a", 2}, {"b", 3}}));
  EXPECT_EQ(read_json<HandRead>(*doc).error(), "duplicate field `a`");
  // The value outside its document, as an in-memory value, holds each key once.
  Result<HandRead> in_memory = read_json<HandRead>(doc->value());
  ASSERT_TRUE(in_memory) << in_memory.error();
  EXPECT_EQ(in_memory->a, 2u);
}

TEST(JsonDocumentRules, ErrorsCarryWhereReadingStopped) {
  const JsonParseOptions at{.position_in_errors = true};
  // Lines and columns count from 1. In the first row the error points at column 7 of the third
  // line, the colon after the second "id"; a missing field points at the object's closing brace.
  // The last two rows differ: a second "labels" is reported at its colon, column 9, while "tags"
  // together with "labels" is reported at the closing brace, column 12.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\n  \"id\": \"c\",\n  \"id\": \"d\"\n}", "duplicate field `id` at line 3 column 7"},
      {"{\"id\":\"c\",\n \"x\":1, \"x\":2,\n \"limits\": {\"a\":1,\n\"a\":2}}", "duplicate field `a` at line 4 column 4"},
      {"{\"x\":1,\n\"x\":2\n}\n", "missing field `id` at line 3 column 1"},
      {"{\"id\":\"c\",\"labels\":[],\n\"labels\":[]}", "duplicate field `tags` at line 2 column 9"},
      {"{\"id\":\"c\",\"tags\":[],\n\"labels\":[]}", "duplicate field `tags` at line 2 column 12"},
  };
  for (const auto& c : cases) {
    Result<Catalog> r = parse_json_as<Catalog>(c.text, at);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Without the option no position is added; syntax errors carry theirs in any case.
  EXPECT_EQ(parse_json_as<Catalog>(R"({"id":"c","id":"d"})").error(), "duplicate field `id`");
  EXPECT_TRUE(parse_json_as<Catalog>("{\"id\":", at).error().starts_with("parse error at line 1, column "));
}

TEST(JsonEnumForms, OneKeyObjectFormIsOptIn) {
  // The one value must be null, so {"uvx":1} fails with "expected unit". No keys and two keys give
  // the same message, and the name of a single key is checked against the same list as the string
  // form.
  const struct {
    const char* text;
    std::string outcome;
  } cases[] = {
      {R"("npx")", "npx"},
      {R"({"uvx":null})", "uvx"},
      {R"({"uvx":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"npx":null,"uvx":null})", "invalid value: map, expected map with a single key"},
      {R"({"pip":null})", "unknown variant `pip`, expected `npx` or `uvx`"},
      {R"("pip")", "unknown variant `pip`, expected `npx` or `uvx`"},
      {"5", "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    Result<Launcher> r = parse_json_as<Launcher>(c.text);
    EXPECT_EQ(r ? std::string(json_enum_name(*r)) : r.error(), c.outcome) << c.text;
  }
  EXPECT_EQ(parse_json_as<Role>(R"({"user":null})").error(), "invalid type: map, expected variant identifier");
}

TEST(JsonFields, NonblankTextOf) {
  // The function takes a pointer, so the result of a lookup can be passed straight in: null, a
  // value that isn't a string and text of only spaces all give nothing.
  const Json blank = "   ", number = 4, word = "  a b ";
  EXPECT_EQ(nonblank_text_of(&blank), std::nullopt);
  EXPECT_EQ(nonblank_text_of(&number), std::nullopt);
  EXPECT_EQ(nonblank_text_of(nullptr), std::nullopt);
  // Space is removed at both ends and kept inside, so "  a b " gives "a b".
  EXPECT_EQ(nonblank_text_of(&word), "a b");
}

TEST(JsonFields, NonblankMember) {
  const Json object = Json::parse(R"({"word":"\u3000 a b\t","blank":" ","number":4})");
  EXPECT_EQ(nonblank_member(object, "word"), "a b");
  EXPECT_EQ(nonblank_member(object, "blank"), std::nullopt);
  EXPECT_EQ(nonblank_member(object, "number"), std::nullopt);
  EXPECT_EQ(nonblank_member(object, "missing"), std::nullopt);
  // The array contains the text "word" but has no members, so the lookup gives nothing instead of
  // throwing.
  EXPECT_EQ(nonblank_member(Json::array({"word"}), "word"), std::nullopt);
}

}  // namespace
}  // namespace halvet
