/*
 * Pins down how the front matter of a TOOL.md file becomes a tool definition, or which error text
 * comes out instead. Each table row is a whole file or a piece of YAML; loaded_from writes it into
 * a folder under a temporary directory, and load_outcome folds success and failure into one
 * string, so a single comparison covers both. The tables go from the delimiter lines through the
 * three required fields and the conversion of schema values to YAML that is refused and files that
 * cannot be read. Most expected texts are compared whole, so spacing, key order and number format
 * count; parse errors and the folder named TOOL.md are matched by prefix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/test_support.h"
#include "tools/dispatch/tool_md.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What the loader gives for a file: the definition written whole, or "error: <text>".
std::string load_outcome(const fs::path& folder) {
  auto loaded = load_tool_md_definitions(folder);
  // The prefix keeps the two outcomes apart in one string: a definition's text begins with `{`, so
  // an error cannot be mistaken for one.
  return loaded ? tool_definition_json_text(*loaded) : "error: " + loaded.error();
}

// Makes the folder first, because an ofstream creates no directories: it would fail silently and
// the row would report a missing file instead of its own outcome.
std::string loaded_from(const fs::path& folder, std::string_view bytes) {
  fs::create_directories(folder);
  // Binary mode keeps the carriage returns and the invalid UTF-8 byte of some rows exactly as
  // given. The stream is a temporary, destroyed at the end of this statement, so the bytes are
  // flushed and the file closed before the loader opens it.
  std::ofstream(folder / "TOOL.md", std::ios::binary) << bytes;
  return load_outcome(folder);
}

// In the first two tables `file` is the complete file and `expected` the complete outcome. In
// YamlTheReaderRefuses `file` is just the front matter, without delimiters, and `expected` is the
// start of the text that follows the parse error prefix.
struct Case {
  const char* label;
  std::string file;
  std::string expected;
};

// Ends in a line feed so that a closing `---` can be appended directly; without it the hyphens
// would join the last YAML line and close nothing.
const std::string kMinimal = "name: t\ndescription: d\ninput_schema: {type: object}\n";
const std::string kMinimalDefinition = R"({"name":"t","description":"d","input_schema":{"type":"object"}})";

// The opening must be the first bytes of the file, so a blank line, a space or a byte-order mark
// before it means no front matter at all. Both delimiter lines need just to begin with three
// hyphens: `---- yaml` opens and `--- end` closes. An opening without a later closing line gives a
// different error from a missing opening.
TEST(ToolMdLoader, FrontMatterLinesAndDelimiters) {
  // In the byte-order mark row the escape `\xBF` ends where it should because the hyphen after it
  // is not a hex digit; a letter from a to f there would be taken into the escape. The rows with
  // broken YAML after the closing line would give a parse error if the loader read on.
  const std::vector<Case> cases = {
      {"empty file", "", "error: No YAML frontmatter found"},
      {"leading blank line", "\n---\n" + kMinimal + "---\n", "error: No YAML frontmatter found"},
      {"byte-order mark", "\xEF\xBB\xBF---\n" + kMinimal + "---\n", "error: No YAML frontmatter found"},
      {"two hyphens", "--\n" + kMinimal + "--\n", "error: No YAML frontmatter found"},
      {"indented opening", " ---\n" + kMinimal + "---\n", "error: No YAML frontmatter found"},
      {"only the opening line", "---", "error: YAML frontmatter not properly closed"},
      {"opening line with a line feed", "---\n", "error: YAML frontmatter not properly closed"},
      {"no closing line", "---\n" + kMinimal, "error: YAML frontmatter not properly closed"},
      {"plain", "---\n" + kMinimal + "---\n# Body\n", kMinimalDefinition},
      {"closing line last, no line feed", "---\n" + kMinimal + "---", kMinimalDefinition},
      {"carriage returns before line feeds",
       "---\r\nname: t\r\ndescription: d\r\ninput_schema: {type: object}\r\n---\r\nbody\r\n", kMinimalDefinition},
      {"four hyphens close", "---\n" + kMinimal + "----\n", kMinimalDefinition},
      {"hyphens and a word close", "---\n" + kMinimal + "--- end\n", kMinimalDefinition},
      {"four hyphens and a word open", "---- yaml\n" + kMinimal + "---\n", kMinimalDefinition},
      {"the first closing line ends it", "---\n" + kMinimal + "---\nname: [unclosed\n---\n", kMinimalDefinition},
      {"body after the closing line is not read", "---\n" + kMinimal + "---\n: : not yaml [\n", kMinimalDefinition},
      {"empty front matter", "---\n---\n", "error: No name field found"},
      {"comments only", "---\n# nothing\n---\n", "error: No name field found"},
  };
  TempDir dir;
  int n = 0;
  // Each row gets its own numbered folder, so no row can pass on a TOOL.md left by an earlier one.
  // The trace adds the row's label to a failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(loaded_from(dir.path() / std::to_string(n++), c.file), c.expected);
  }
}

// name and description have to be strings once YAML has typed the scalar: a plain 12 is a number
// and counts as missing, while '12' or `!!str 42` is text. An empty quoted name is still a string
// and passes. Fields are checked in the order name, description, input_schema, so a file lacking
// the first two reports name. For input_schema presence is enough: a key with no value gives null.
TEST(ToolMdLoader, FieldsAndTheirErrors) {
  // The YAML passed in must end in a line feed, or the closing hyphens would land on its last line
  // and the row would test the delimiters instead.
  auto md = [](std::string yaml) { return "---\n" + yaml + "---\n"; };
  const std::vector<Case> cases = {
      {"name missing", md("description: d\ninput_schema: {}\n"), "error: No name field found"},
      {"name a number", md("name: 12\ndescription: d\ninput_schema: {}\n"), "error: No name field found"},
      {"name a boolean", md("name: true\ndescription: d\ninput_schema: {}\n"), "error: No name field found"},
      {"name null", md("name:\ndescription: d\ninput_schema: {}\n"), "error: No name field found"},
      {"name a list", md("name: [a]\ndescription: d\ninput_schema: {}\n"), "error: No name field found"},
      {"name empty quoted", md("name: \"\"\ndescription: d\ninput_schema: {}\n"),
       R"({"name":"","description":"d","input_schema":{}})"},
      {"quoted number is text", md("name: '12'\ndescription: \"3\"\ninput_schema: {}\n"),
       R"({"name":"12","description":"3","input_schema":{}})"},
      {"tag on the name ignored", md("name: !custom weather\ndescription: !!str 42\ninput_schema: {}\n"),
       R"({"name":"weather","description":"42","input_schema":{}})"},
      {"block description", md("name: t\ndescription: |\n  Two\n  lines\ninput_schema: {}\n"),
       R"({"name":"t","description":"Two\nlines\n","input_schema":{}})"},
      {"description missing", md("name: t\ninput_schema: {}\n"), "error: No description field found"},
      {"description a mapping", md("name: t\ndescription: {a: b}\ninput_schema: {}\n"),
       "error: No description field found"},
      {"name checked before description", md("input_schema: {}\n"), "error: No name field found"},
      {"input_schema missing", md("name: t\ndescription: d\n"), "error: No input_schema field found"},
      {"input_schema without a value", md("name: t\ndescription: d\ninput_schema:\n"),
       R"({"name":"t","description":"d","input_schema":null})"},
      {"input_schema a list", md("name: t\ndescription: d\ninput_schema: [1, x]\n"),
       R"({"name":"t","description":"d","input_schema":[1,"x"]})"},
      {"other keys ignored", md("version: 3\nname: t\nextra: {a: [1]}\ndescription: d\ninput_schema: {}\n"),
       R"({"name":"t","description":"d","input_schema":{}})"},
      {"front matter not a mapping", md("- name\n- t\n"), "error: No name field found"},
      {"front matter a scalar", md("just text\n"), "error: No name field found"},
      {"front matter a tagged mapping", md("!tool\nname: t\ndescription: d\ninput_schema: {}\n"),
       "error: No name field found"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(loaded_from(dir.path() / std::to_string(n++), c.file), c.expected);
  }
}

// The schema's values as JSON: input_schema of each case holds `yaml` under the key v.
TEST(ToolMdLoader, SchemaConversion) {
  // The yaml text is put straight after `input_schema: `, so a block mapping has to start with a
  // line feed and indent its keys, as the first row does, while flow text stays on the line.
  struct Conversion {
    const char* label;
    std::string yaml;  // the value of input_schema
    std::string json;  // the schema as JSON text, or "error: ..."
  };
  // Integers are kept up to 18446744073709551615, which is 2^64 - 1; one more becomes the double
  // 1.8446744073709552e+19. JSON has no infinity, so 1e400 overflows and ends as null, while
  // 1e-400 underflows to 0.0. A number used as a key is parsed first and then written back, so
  // 0x10 becomes "16" and 1e21 becomes "1e+21". Byte order puts `Zeta` (0x5A) before `_x` (0x5F)
  // and `depth` (0x64).
  const std::vector<Conversion> cases = {
      {"keys in byte order", "\n  url: {type: string}\n  depth: {type: integer}\n  Zeta: 1\n  _x: 2",
       R"({"Zeta":1,"_x":2,"depth":{"type":"integer"},"url":{"type":"string"}})"},
      {"nulls", "[~, null, Null, NULL, , !!null '']", "[null,null,null,null,null,null]"},
      {"booleans", "[true, True, TRUE, false, False, FALSE, yes, no, on]",
       R"([true,true,true,false,false,false,"yes","no","on"])"},
      {"integers", "[0, -7, +12, 007, 0o17, 0x1F, 18446744073709551615, -9223372036854775808]",
       "[0,-7,12,7,15,31,18446744073709551615,-9223372036854775808]"},
      {"integer beyond 64 bits is a float", "[18446744073709551616]", "[1.8446744073709552e+19]"},
      {"not integers", "[1_000, 0b101, 0x, 0xZZ, -0x1F]", R"(["1_000","0b101","0x","0xZZ","-0x1F"])"},
      {"floats", "[1.5, -0.25, .5, 1e3, 2E-2, 3., !!float 1]", "[1.5,-0.25,0.5,1000.0,0.02,3.0,1.0]"},
      {"floats out of range", "[1e400, -1e400, 1e-400, 0.0e99999999999999999999]", "[null,null,0.0,0.0]"},
      {"non-finite floats become null", "[.inf, -.Inf, +.INF, .nan, .NaN]", "[null,null,null,null,null]"},
      {"strings", "[abc, 'quoted 1', \"true\", \"\", 1.2.3, --x, .infinity]",
       R"(["abc","quoted 1","true","","1.2.3","--x",".infinity"])"},
      {"core tags read the scalar as that kind", "[!!str 12, !!int '7', !!bool 'true', !!float '2', !!int x]",
       R"(["12",7,true,2.0,"x"])"},
      {"local tag wraps the value", "{a: !pick x, b: !list [1], c: !!map {d: !e 5}}",
       R"({"a":{"!pick":"x"},"b":{"!list":[1]},"c":{"d":{"!e":5}}})"},
      {"global tag written verbatim", "!<tag:example.com,2000:x> 1", R"({"!<tag:example.com,2000:x>":1})"},
      {"boolean and number keys become text", "{1: a, true: b, -2: c, 0x10: d, 1.5: e}",
       R"({"-2":"c","1":"a","1.5":"e","16":"d","true":"b"})"},
      {"a float key is written as the number", "{1.0: a, 1e21: b}", R"({"1.0":"a","1e+21":"b"})"},
      {"null key", "{~: a}", "error: Failed to convert schema to JSON: key must be a string"},
      {"empty key", "{? : a}", "error: Failed to convert schema to JSON: key must be a string"},
      {"sequence key", "{? [a] : b}", "error: Failed to convert schema to JSON: key must be a string"},
      {"tagged key", "{!k a: b}", "error: Failed to convert schema to JSON: key must be a string"},
      {"not-a-number key", "{.nan: a}",
       "error: Failed to convert schema to JSON: float key must be finite (got NaN or +/-inf)"},
      {"infinite key", "{-.inf: a}",
       "error: Failed to convert schema to JSON: float key must be finite (got NaN or +/-inf)"},
      {"anchors and aliases expand", "{a: &x {type: string}, b: *x}",
       R"({"a":{"type":"string"},"b":{"type":"string"}})"},
      {"unicode kept", "{d: \"caf\\u00e9 — ok\"}", R"({"d":"café — ok"})"},
  };
  TempDir dir;
  int n = 0;
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome =
        loaded_from(dir.path() / std::to_string(n++), "---\nname: t\ndescription: d\ninput_schema: " + c.yaml + "\n---\n");
    // An error row states the whole outcome. Any other row states the schema alone, and the fixed
    // name and description are wrapped round it here: the row with json `[1.8446744073709552e+19]`
    // expects that list as the input_schema of tool t.
    if (c.json.starts_with("error: ")) {
      EXPECT_EQ(outcome, c.json);
    } else {
      EXPECT_EQ(outcome, R"({"name":"t","description":"d","input_schema":)" + c.json + "}");
    }
  }
}

TEST(ToolMdLoader, YamlTheReaderRefuses) {
  // Keys are compared by value, not spelling, so 1 and 01 collide and the message shows the number
  // without quotes. The last row is small as text but grows tenfold per line: `a` holds 10
  // scalars, `b` 100, and `f` would hold 1,000,000 once its aliases were expanded. The alias to
  // its own ancestor would expand without end.
  const std::vector<Case> cases = {
      {"syntax error", "name: [t\ndescription: d\ninput_schema: {}\n", "end of sequence flow not found at line 2 column 12"},
      {"two documents", "name: a\ndescription: d\ninput_schema: {}\n...\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"repeated top-level key", "name: a\nname: b\ndescription: d\ninput_schema: {}\n",
       "duplicate entry with key \"name\""},
      {"repeated key inside the schema", "name: a\ndescription: d\ninput_schema: {p: 1, q: 2, p: 3}\n",
       "duplicate entry with key \"p\""},
      {"repeated number key", "name: a\ndescription: d\ninput_schema: {1: x, 01: y}\n",
       "duplicate entry with key 1"},
      {"alias to its own ancestor", "name: a\ndescription: d\ninput_schema: &s [*s]\n", "recursion limit exceeded"},
      {"nesting too deep", "name: a\ndescription: d\ninput_schema: " + std::string(200, '[') + std::string(200, ']') + "\n",
       "recursion limit exceeded"},
      {"aliases that multiply",
       "name: a\ndescription: d\ninput_schema:\n  a: &a [x, x, x, x, x, x, x, x, x, x]\n  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "  e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n  f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
       "repetition limit exceeded"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = loaded_from(dir.path() / std::to_string(n++), "---\n" + c.file + "---\n");
    // A prefix match leaves open what the message may add after the expected words; the full
    // outcome is printed when the match fails.
    EXPECT_TRUE(outcome.starts_with("error: Failed to parse YAML: " + c.expected)) << outcome;
  }
}

TEST(ToolMdLoader, ReadFailuresAreTheReadersText) {
  TempDir dir;
  // The folder exists and is empty, so the error comes from the missing TOOL.md and not from a
  // missing folder.
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(load_outcome(dir.path() / "empty"), "error: No such file or directory (os error 2)");
  // In UTF-8 the byte 0xE9 announces a three-byte character, but a line feed follows it, so the
  // file cannot be decoded and fails before its YAML matters.
  EXPECT_EQ(loaded_from(dir.path() / "latin1", "---\nname: caf\xE9\ndescription: d\ninput_schema: {}\n---\n"),
            "error: stream did not contain valid UTF-8");
  // A directory takes the file's place. Systems differ in whether opening or reading it fails, and
  // with what text, so just the error prefix is required.
  fs::create_directories(dir.path() / "folder" / "TOOL.md");
  EXPECT_TRUE(load_outcome(dir.path() / "folder").starts_with("error: ")) << load_outcome(dir.path() / "folder");
}

}  // namespace
}  // namespace halvet
