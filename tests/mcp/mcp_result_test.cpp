/*
 * Pins down how the result of an MCP tool call becomes one payload. Extraction prefers structured
 * content, then text that parses as JSON, then plain text, and reports why parsing failed and how
 * many characters were used. The lenient parser and the Python literal converter are also tested
 * directly, since text items may hold JSON, JSON5 or Python output. Error detection reads both the
 * outer result and JSON inside its text, and cloning shortens long base64 members.
 */
#include "mcp/mcp_result.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

json text_items(std::initializer_list<std::string> texts) {
  json content = json::array();
  for (const auto& t : texts) content.push_back(json{{"type", "text"}, {"text", t}});
  return json{{"content", content}};
}

// The character count covers the trimmed text that supplied the payload. " hello " and "world"
// give 10, without the joining line feed; after "note", the item "[1,2]" gives 5, because the note
// is not used. Structured content taken directly gives 0.
TEST(McpResultPayload, KindsValuesAndCounts) {
  struct Case {
    std::string name;
    json result;
    McpPrimaryPayloadKind kind;
    std::optional<json> value;
    std::optional<std::string> failure;
    std::uint64_t chars;
  };
  json with_structured = text_items({"ignored"});
  with_structured["structuredContent"] = json::parse(R"({"a":[]})");
  // A null structuredContent counts as absent, so the text is parsed instead. The value false is
  // different: it is kept as a real payload.
  json null_structured = text_items({R"({"a":1})"});
  null_structured["structuredContent"] = nullptr;
  // The failure reason follows the shape of the text. An opening brace or bracket gives
  // container_parse_failed; an opening quote with an object mark further in gives
  // embedded_container_parse_failed; other text gives non_container_text. A blank or missing text
  // has no payload and therefore no failure reason.
  const Case cases[] = {
      {"structured wins", with_structured, McpPrimaryPayloadKind::structured, json::parse(R"({"a":[]})"), {}, 0},
      {"null structured", null_structured, McpPrimaryPayloadKind::structured, json::parse(R"({"a":1})"), {}, 7},
      {"false structured", json{{"structuredContent", false}}, McpPrimaryPayloadKind::structured, json(false), {}, 0},
      {"two words", text_items({" hello ", "world"}), McpPrimaryPayloadKind::text, json("hello\nworld"),
       "non_container_text", 10},
      {"later json wins", text_items({"note", "[1,2]"}), McpPrimaryPayloadKind::structured, json::parse("[1,2]"), {},
       5},
      {"bare number", text_items({"42"}), McpPrimaryPayloadKind::structured, json(42), {}, 2},
      {"unclosed brace", text_items({"{oops"}), McpPrimaryPayloadKind::text, json("{oops"), "container_parse_failed",
       5},
      {"embedded mark", text_items({"\"x {\\\" y"}), McpPrimaryPayloadKind::text, json("\"x {\\\" y"),
       "embedded_container_parse_failed", 8},
      {"quote without mark", text_items({"\"x y"}), McpPrimaryPayloadKind::text, json("\"x y"), "non_container_text",
       4},
      {"bracket-brace mark", text_items({"\"x [{ y"}), McpPrimaryPayloadKind::text, json("\"x [{ y"),
       "embedded_container_parse_failed", 7},
      {"TrueValue not rewritten", text_items({"[TrueValue]"}), McpPrimaryPayloadKind::text, json("[TrueValue]"),
       "container_parse_failed", 11},
      {"blank only", text_items({"   "}), McpPrimaryPayloadKind::none, std::nullopt, {}, 0},
      {"no content", json{{"x", 1}}, McpPrimaryPayloadKind::none, std::nullopt, {}, 0},
      {"content not array", json{{"content", "x"}}, McpPrimaryPayloadKind::none, std::nullopt, {}, 0},
      {"image only", json::parse(R"({"content":[{"type":"image","data":"x"}]})"), McpPrimaryPayloadKind::none,
       std::nullopt, {}, 0},
      {"python literal", text_items({R"({'a': 'it\'s', 'b': True, 'c': None, 'd': 'say "hi"'})"}),
       McpPrimaryPayloadKind::structured, json::parse(R"({"a":"it's","b":true,"c":null,"d":"say \"hi\""})"), {},
       53},
      {"short hex escape", text_items({R"(['\x4'])"}), McpPrimaryPayloadKind::text, json(R"(['\x4'])"),
       "container_parse_failed", 7},
      {"words not rewritten", text_items({"{'a': NoneType}"}), McpPrimaryPayloadKind::text, json("{'a': NoneType}"),
       "container_parse_failed", 15},
      {"json5", text_items({"{a: 1, // note\n b: [0x10, .5, +2,], 'c': 'x',}"}), McpPrimaryPayloadKind::structured,
       json::parse(R"({"a":1,"b":[16,0.5,2],"c":"x"})"), {}, 46},
      {"quoted escaped object", text_items({R"("{\"k\": [1]}")"}), McpPrimaryPayloadKind::structured,
       json::parse(R"({"k":[1]})"), {}, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = extract_mcp_result_payload(c.result);
    EXPECT_EQ(p.kind, c.kind);
    // An empty optional means no payload, which is not the same as an optional holding JSON null.
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.parse_failure, c.failure);
    EXPECT_EQ(p.source_chars, c.chars);
  }
}

TEST(McpResultPayload, PythonLiteralEscapes) {
  // The converter rewrites to JSON text, so decoded characters that are special there need
  // escaping again: \U00000022 is a quote, \U0000005c a backslash and \U00000001 a control
  // character. Copied raw, they would break the string. True, False and None change only as whole
  // words outside strings, so 'None' stays text and True_x fails.
  const std::pair<std::string, std::optional<json>> cases[] = {
      {R"(['\a', '\v', '\x41', '\u00e9', '\''])", json::array({"\x07", "\x0b", "A", "\u00e9", "'"})},
      {R"(['\U0001F600', '\U00000022', '\U00000001', '\U00000085', '\U0000005c'])",
       json::array({"\U0001F600", "\"", "\x01", "\xc2\x85", "\\"})},
      {R"(["it's", 'say "hi"', '\t\/'])", json::array({"it's", "say \"hi\"", "\t/"})},
      {R"({'a': [True, False, None], 'b': 'None'})", json::parse(R"({"a":[true,false,null],"b":"None"})")},
      {R"(['\U00110000'])", std::nullopt},   // no Unicode scalar value
      {R"(['\U0000D800'])", std::nullopt},   // a surrogate
      {R"(['\u12'])", std::nullopt},         // too few digits
      {R"(['\q'])", std::nullopt},           // kept as \q, which JSON refuses
      {"['a\nb']", std::nullopt},            // a line feed inside a string
      {R"(['abc)", std::nullopt},             // unfinished string
      {R"(['abc\)", std::nullopt},           // pending escape at the end
      {R"([True_x])", std::nullopt},
      {R"((1, 2))", std::nullopt},            // not a container opening
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(python_literal_to_json(text), expected) << text;
}

// Every way a value may open in one of the three forms still reads; a text that opens
// with any other byte reads as none of them.
TEST(McpResultPayload, LenientParseByOpeningByte) {
  // Infinity and NaN read as JSON null, which is a successful parse, unlike std::nullopt. A bare
  // True or None is refused, although True inside a container is read as a Python literal. The
  // byte escapes before "8" and "9" are split into two literals because a hex escape takes all the
  // hex digits that follow it.
  const std::pair<std::string, std::optional<json>> cases[] = {
      {"{\"a\":1}", json{{"a", 1}}},
      {"[1]", json::array({1})},
      {"\"s\"", json("s")},
      {"'s'", json("s")},
      {"7", json(7)},
      {"-1", json(-1)},
      {"+2", json(2)},
      {".5", json(0.5)},
      {"null", json(nullptr)},
      {"true", json(true)},
      {"false", json(false)},
      {"Infinity", json(nullptr)},
      {"NaN", json(nullptr)},
      {"// note\n3", json(3)},
      {"/* note */ 4", json(4)},
      {"\v5", json(5)},
      {"\f6", json(6)},
      {"\xC2\xA0" "8", json(8)},            // no-break space, Unicode white space
      {"\xEF\xBB\xBF" "9", json(9)},        // byte order mark
      {"{'a': True}", json{{"a", true}}},  // Python literal
      {"row 0: value\nrow 1: value", std::nullopt},
      {"True", std::nullopt},
      {"None", std::nullopt},
      {"nothing", std::nullopt},
      {"#1", std::nullopt},
      {"}", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0row", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_lenient_json(text), expected) << text;
}

// The payload root is the first level. In the first value "[1]" sits under a, b, c, on the fourth
// level, and is parsed; one key deeper, under d, it stays a string. Spaces around embedded JSON
// are ignored, but a string that is not JSON keeps its own, as " plain " does.
TEST(McpResultPayload, EmbeddedJsonUnwrapsFourLevels) {
  json three = json::parse(R"({"structuredContent":{"a":{"b":{"c":"[1]"}}}})");
  EXPECT_EQ(extract_mcp_result_payload(three).value, json::parse(R"({"a":{"b":{"c":[1]}}})"));
  json four = json::parse(R"({"structuredContent":{"a":{"b":{"c":{"d":"[1]"}}}}})");
  EXPECT_EQ(extract_mcp_result_payload(four).value, json::parse(R"({"a":{"b":{"c":{"d":"[1]"}}}})"));
  json data = json::parse(R"({"structuredContent":{"data":" [{\"x\":1}] ","note":" plain "}})");
  EXPECT_EQ(extract_mcp_result_payload(data).value, json::parse(R"({"data":[{"x":1}],"note":" plain "})"));
}

TEST(McpResultPayload, ErrorDetection) {
  // An explicit isError of false does not settle the matter: the failed status inside the text
  // still makes the result an error.
  json failed_status = text_items({R"({"status":"FAILED"})"});
  failed_status["isError"] = false;
  // isError must be the boolean true, and error must be a string that is not blank. Status is
  // matched without regard to case but is not trimmed, so " failed" does not count. It is read
  // from JSON in the text, not from the outer result, and prose that starts with "error:" is no
  // error.
  const std::pair<json, bool> cases[] = {
      {json{{"isError", true}}, true},
      {json{{"isError", "true"}}, false},
      {json{{"error", " boom "}}, true},
      {json{{"error", "   "}}, false},
      {json{{"error", json{{"m", 1}}}}, false},
      {failed_status, true},
      {text_items({R"({"status":" failed"})"}), false},
      {text_items({R"({"error":"x"})"}), true},
      {json{{"status", "error"}}, false},
      {text_items({"error: the export failed"}), false},
      {text_items({"note", R"({"isError":true})"}), true},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(mcp_result_is_error(result), expected) << result.dump();
}

TEST(McpResultPayload, CloneRedactsLongBase64Members) {
  // 257 is the first length to be redacted; 256 characters pass through unchanged.
  const std::string long_data(257, 'A');
  const std::string short_data(256, 'A');
  // The member name decides, after trimming and ignoring case, so " Data_Base64 " is redacted
  // inside the array while "other" keeps the same long string. The number under base64_count is
  // left alone.
  const json value = {
      {"image_base64", long_data},
      {"nested", json::array({json{{" Data_Base64 ", long_data}, {"other", long_data}}})},
      {"thumb_base64", short_data},
      {"base64_count", 5},
  };
  const json expected = {
      {"image_base64", "[redacted base64: 257 chars]"},
      {"nested", json::array({json{{" Data_Base64 ", "[redacted base64: 257 chars]"}, {"other", long_data}}})},
      {"thumb_base64", short_data},
      {"base64_count", 5},
  };
  EXPECT_EQ(clone_json_value(value), expected);
  EXPECT_EQ(clone_json_value(json("x")), json("x"));
}

}  // namespace
}  // namespace halvet
