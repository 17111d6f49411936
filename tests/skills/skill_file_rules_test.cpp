// The skill-name rule, the skill file path rule, the browser's tree walk, locating a file
// inside its skill, and the preview pieces, on real folders under a temporary folder.
#include "skills/skill_file_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillNameEmptyText = "skill name must not be empty";
constexpr std::string_view kSkillNameInvalidText = "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";

// Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
// of the statement, so the file is complete before the next call looks at it.
void write_skill_test_file(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Trimming comes first and covers Unicode spaces such as U+3000 and U+00A0, so a name of blanks
// counts as empty and not as invalid. What remains must have 2 to 64 characters and start with a
// lowercase letter or a digit; '-' and '_' are accepted from the second character on.
TEST(SkillNameRule, TrimsAndChecksThePattern) {
  struct Case {
    std::string name;
    std::string result;  // the trimmed name, or the error text
  };
  const Case cases[] = {
      {"", std::string(kSkillNameEmptyText)},
      {" \t\u3000", std::string(kSkillNameEmptyText)},
      {"a", std::string(kSkillNameInvalidText)},
      {"Pdf", std::string(kSkillNameInvalidText)},
      {"-pdf", std::string(kSkillNameInvalidText)},
      {"_pdf", std::string(kSkillNameInvalidText)},
      {"pd f", std::string(kSkillNameInvalidText)},
      {"p.df", std::string(kSkillNameInvalidText)},
      {std::string(65, 'a'), std::string(kSkillNameInvalidText)},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"ab", "ab"},
      {"0-x_y", "0-x_y"},
      {" \u00a0pdf-tools\n", "pdf-tools"},
  };
  for (const Case& c : cases) {
    auto checked = validate_skill_name(c.name);
    EXPECT_EQ(checked ? *checked : checked.error(), c.result) << '"' << c.name << '"';
  }
}

// Backslashes count as separators, and empty and "." components disappear, so "a//b/./c/" becomes
// "a/b/c". Components are judged from left to right, which decides the error when two rules are
// broken: ".hidden/../x" is reported as hidden, "../.x" as traversal. A drive letter with a
// separator or a leading double backslash is absolute, but "C:x" and a single leading slash fall
// under traversal.
TEST(SkillFilePathRule, NormalisesOrRefusesWithTheFirstOffendingComponent) {
  const std::string forbidden = "SKILL_FILE_PATH_FORBIDDEN: ";
  const std::string absolute = forbidden + "absolute paths are not allowed";
  // The message quotes the whole input before trimming or normalising, not the component at fault,
  // so " ../x" keeps its leading space.
  auto traversal = [&](std::string_view p) { return forbidden + "path traversal is not allowed (" + std::string(p) + ")"; };
  auto hidden = [&](std::string_view p) { return forbidden + "hidden paths are not allowed (" + std::string(p) + ")"; };
  struct Case {
    std::string path;
    std::string result;  // the normalised path with "/", or the error text
  };
  const Case cases[] = {
      {"   ", forbidden + "empty path"},
      {"./.", forbidden + "empty normalized path"},
      {" scripts/run.py ", "scripts/run.py"},
      {"scripts\\run.py", "scripts/run.py"},
      {"a//b/./c/", "a/b/c"},
      {"C:\\Windows\\win.ini", absolute},
      {"c:/x", absolute},
      {"\\\\server\\share\\x", absolute},
      {"C:x", traversal("C:x")},
      {"/etc/passwd", traversal("/etc/passwd")},
      {"\\x", traversal("\\x")},
      {"scripts/../SKILL.md", traversal("scripts/../SKILL.md")},
      {" ../x", traversal(" ../x")},
      {"references/.cache/a.md", hidden("references/.cache/a.md")},
      {".hidden/../x", hidden(".hidden/../x")},
      {"../.x", traversal("../.x")},
  };
  for (const Case& c : cases) {
    auto normalized = validate_skill_relative_path(c.path);
    EXPECT_EQ(normalized ? normalized->generic_string() : normalized.error(), c.result) << '"' << c.path << '"';
  }
}

// Names are ordered without regard to case within folders and within files, so a.py comes before
// B.py although byte order would reverse them. The third argument becomes the prefix of each
// relative_path.
TEST(SkillFileTree, FoldersFirstHiddenAndLinksLeftOut) {
  testing::TempDir dir;
  const fs::path skill = dir.path() / "demo";
  write_skill_test_file(skill / "scripts" / "a.py");
  write_skill_test_file(skill / "scripts" / "B.py");
  write_skill_test_file(skill / "scripts" / "z" / "inner.py");
  write_skill_test_file(skill / "scripts" / "Y" / "deep" / "d.txt");
  write_skill_test_file(skill / "scripts" / ".git" / "HEAD");
  write_skill_test_file(skill / "scripts" / ".env");
  // The link points to a file inside the same folder and is still left out, so the walk goes by
  // the entry being a link and not by where it leads.
  fs::create_symlink(skill / "scripts" / "a.py", skill / "scripts" / "link.py");

  auto nodes = walk_skill_dir(skill, skill / "scripts", "scripts");
  ASSERT_TRUE(nodes) << nodes.error();
  // Parsing the dump into plain nlohmann::json sorts the keys, so this comparison ignores key
  // order. The check of the first key below covers the order separately.
  const nlohmann::json tree = nlohmann::json::parse(skill_file_nodes_json(*nodes).dump());
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"name":"Y","relative_path":"scripts/Y","kind":"directory","children":[
      {"name":"deep","relative_path":"scripts/Y/deep","kind":"directory","children":[
        {"name":"d.txt","relative_path":"scripts/Y/deep/d.txt","kind":"file","children":[]}]}]},
    {"name":"z","relative_path":"scripts/z","kind":"directory","children":[
      {"name":"inner.py","relative_path":"scripts/z/inner.py","kind":"file","children":[]}]},
    {"name":"a.py","relative_path":"scripts/a.py","kind":"file","children":[]},
    {"name":"B.py","relative_path":"scripts/B.py","kind":"file","children":[]}])");
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(skill_file_nodes_json(*nodes)[0].begin().key(), "name");  // declared key order

  // A missing folder is an error that carries the system's text, not an empty tree.
  auto missing = walk_skill_dir(skill, skill / "assets", "assets");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

// A link is accepted when its target lies inside the skill and refused when it leads out. A
// missing file and a folder each get an error of their own, so a caller can tell them apart.
TEST(SkillFileTree, LocatesFilesInsideTheSkillOnly) {
  testing::TempDir dir;
  const fs::path skill = dir.path() / "demo";
  write_skill_test_file(skill / "references" / "guide.md");
  fs::create_directories(skill / "references" / "sub");
  // The target has to exist, or the link to it could be reported as not found and the escape check
  // would not be reached.
  write_skill_test_file(dir.path() / "outside.txt");
  write_skill_test_file(skill / "assets" / "real.txt");
  fs::create_symlink(dir.path() / "outside.txt", skill / "assets" / "out.txt");
  fs::create_symlink(skill / "assets" / "real.txt", skill / "assets" / "in.txt");
  // A sibling folder whose name extends the skill's is outside it.
  write_skill_test_file(dir.path() / "demo2" / "x.txt");
  fs::create_symlink(dir.path() / "demo2" / "x.txt", skill / "assets" / "sibling.txt");

  struct Case {
    std::string relative;
    std::string result;  // the located path relative to the skill, or the error text
  };
  const Case cases[] = {
      {"references/guide.md", "references/guide.md"},
      {"assets/in.txt", "assets/in.txt"},
      {"references/none.md", "SKILL_FILE_NOT_FOUND: 'references/none.md'"},
      {"references/sub", "SKILL_FILE_NOT_READABLE: 'references/sub' is not a file"},
      {"assets/out.txt",
       "SKILL_FILE_PATH_FORBIDDEN: '" + (skill / "assets" / "out.txt").string() + "' escapes skill root"},
      {"assets/sibling.txt",
       "SKILL_FILE_PATH_FORBIDDEN: '" + (skill / "assets" / "sibling.txt").string() + "' escapes skill root"},
  };
  for (const Case& c : cases) {
    auto located = locate_skill_file(skill, fs::path(c.relative));
    // The comparison works on the path text alone. fs::relative would resolve links and turn
    // assets/in.txt into assets/real.txt, hiding the fact that the located path is the link's own
    // path and not its target's.
    EXPECT_EQ(located ? located->lexically_relative(skill).generic_string() : located.error(), c.result) << c.relative;
  }
}

// The extension decides first for images and for known binary types: a png stays an image despite
// its NUL byte, and a zip is binary even if the sample reads as text. For the others the sample
// decides. A NUL or invalid UTF-8 makes them binary, markdown included, and an empty sample counts
// as text.
TEST(SkillFilePreviewPieces, KindByExtensionThenSample) {
  // 8191 letters and the first byte of a two-byte character make 8192 bytes. A character cut off
  // at the very end of the sample must not turn a text file into a binary one.
  const std::string cut_two_byte = std::string(8191, 'a') + "\xC3";
  struct Case {
    std::string extension;
    std::string sample;
    std::string_view kind;
  };
  const Case cases[] = {
      {"txt", "", "text"},
      {"sh", "echo hi\n", "text"},
      {"json", "{}", "text"},
      {"md", "# Guide", "markdown"},
      {"markdown", "x", "markdown"},
      {"md", std::string("a\0b", 3), "binary"},
      {"png", std::string("\x89PNG\0", 5), "image"},
      {"svg", "<svg/>", "image"},
      {"zip", "plain", "binary"},
      {"xlsx", "plain", "binary"},
      {"txt", cut_two_byte, "text"},
      {"txt", "ok \xE2\x82", "text"},           // three-byte sequence cut after two
      {"txt", "ok \xF0\x9F\x98", "text"},       // four-byte sequence cut after three
      {"txt", "ok \xFF", "binary"},
      {"txt", "ok \xC3\x28", "binary"},         // a lead byte followed by no continuation
      {"txt", "\xE2\x82 then more", "binary"},  // a cut sequence inside the sample
  };
  // PrintToString escapes unprintable bytes, and 20 bytes are enough to recognise the case without
  // printing the long sample.
  for (const Case& c : cases) {
    EXPECT_EQ(skill_preview_kind(c.extension, c.sample), c.kind)
        << c.extension << " " << ::testing::PrintToString(c.sample.substr(0, 20));
  }
}

// The extension is what follows the last dot, in lower case, so "a.tar.gz" gives "gz". A leading
// dot does not start one, which leaves ".bashrc" without an extension. Types without an entry fall
// back to application/octet-stream, and that includes "sh", although its preview kind is text.
TEST(SkillFilePreviewPieces, ExtensionsMimeTypesAndDataUrls) {
  struct Case {
    const char* path;
    const char* extension;
    const char* mime;
  };
  const Case cases[] = {
      {"assets/LOGO.PNG", "png", "image/png"},
      {"a.jpeg", "jpeg", "image/jpeg"},
      {"a.svg", "svg", "image/svg+xml"},
      {"a.zip", "zip", "application/octet-stream"},
      {"run.sh", "sh", "application/octet-stream"},
      {"data.json", "json", "application/json"},
      {"c.YML", "yml", "application/yaml"},
      {"r.docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".bashrc", "", "application/octet-stream"},
      {"LICENSE", "", "application/octet-stream"},
      {"a.tar.gz", "gz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skill_file_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(mime_hint_for_path(c.path), c.mime) << c.path;
  }
  EXPECT_TRUE(is_preview_image_extension("webp"));
  EXPECT_FALSE(is_preview_image_extension("PNG"));  // callers lower-case first
  // Six bytes fill two base64 groups and need no padding, while the two bytes of "ab" need one
  // "=". The second call also shows that the type is found whatever the case of the extension.
  EXPECT_EQ(image_data_url("x.svg", "<svg/>"), "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(image_data_url("x.Png", "ab"), "data:image/png;base64,YWI=");
}

// Front matter must open on the first line and hold a mapping with something to show, otherwise
// there is no summary. Other keys become extras: nested names are joined with dots, lists are
// written as compact JSON, and scalars as trimmed text. Blank strings, empty mappings and tagged
// lists or mappings add nothing, while an empty list adds "[]" and a tagged name keeps its plain
// text. A name or description that is absent is left out of the JSON, but extras is written even
// when empty.
TEST(SkillFilePreviewPieces, FrontmatterSummaries) {
  struct Case {
    const char* markdown;
    const char* summary;  // skill_frontmatter_json's text, or "none"
  };
  const Case cases[] = {
      {"# Title\n---\nname: x\n---\n", "none"},
      {"---\nname: ''\n---\nbody", "none"},
      {"---\n- a\n- b\n---\n", "none"},
      {"---\nname: [unclosed\n---\n", "none"},
      {"---\nname: demo\ndescription: Reads PDFs\nmetadata:\n  version: 1\n  tags: [a, b]\n---\n# Body",
       R"({"name":"demo","description":"Reads PDFs","extras":[{"key":"metadata.version","value":"1"},)"
       R"({"key":"metadata.tags","value":"[\"a\",\"b\"]"}]})"},
      {"---\nflag: true\nnothing:\ntilde: ~\nratio: .inf\nneg: -.inf\nodd: .nan\nhalf: 0.5\n"
       "text: '  spaced  '\nblank: '  '\n---\n",
       R"({"extras":[{"key":"flag","value":"true"},{"key":"nothing","value":"null"},{"key":"tilde","value":"null"},)"
       R"({"key":"ratio","value":".inf"},{"key":"neg","value":"-.inf"},{"key":"odd","value":".nan"},)"
       R"({"key":"half","value":"0.5"},{"key":"text","value":"spaced"}]})"},
      {"---\nname: !custom pdf\nlist: !tag [a]\nmap: !tag {a: 1}\n---\n", R"({"name":"pdf","extras":[]})"},
      {"---\ndescription: '  d  '\nnested:\n  deeper:\n    leaf: x\n  empty: {}\n  seq: []\n---\n",
       R"({"description":"d","extras":[{"key":"nested.deeper.leaf","value":"x"},)"
       R"({"key":"nested.seq","value":"[]"}]})"},
  };
  for (const Case& c : cases) {
    auto summary = summarize_frontmatter(c.markdown);
    EXPECT_EQ(summary ? skill_frontmatter_json(*summary).dump() : "none", c.summary) << c.markdown;
  }

  // A mapping with a key that has no text adds the whole mapping in compact form and stops
  // walking it; what came before stays.
  auto summary = summarize_frontmatter("---\nmeta:\n  a: 1\n  ? [x]\n  : 2\n  b: 3\n---\n");
  ASSERT_TRUE(summary);
  // Two entries, not three: b comes after the key without text and gets no meta.b of its own.
  ASSERT_EQ(summary->extras.size(), 2u);
  EXPECT_EQ(summary->extras[0], (SkillFrontmatterExtra{"meta.a", "1"}));
  EXPECT_EQ(summary->extras[1].key, "meta");
  // The compact form is checked loosely, for content and for being one line, so its exact spelling
  // is not fixed here.
  EXPECT_NE(summary->extras[1].value.find("x"), std::string::npos);
  EXPECT_EQ(summary->extras[1].value.find('\n'), std::string::npos);
}

TEST(SkillFilePreviewPieces, FrontmatterFieldOfTheView) {
  // Builds the view in the order content, frontmatter, size_bytes. OrderedJson keeps insertion
  // order, so the helper has to be called between the other two for the key to land in the middle.
  auto view_with = [](std::string_view markdown) {
    OrderedJson view = OrderedJson::object();
    view["content"] = std::string(markdown);
    serialize_frontmatter_field(view, summarize_frontmatter(markdown));
    view["size_bytes"] = markdown.size();
    return view;
  };
  const OrderedJson with = view_with("---\nname: demo\nx: 1\n---\nbody");
  // size_bytes covers the whole text with its front matter: 4 + 11 + 5 + 4 for the four lines and
  // 4 for "body" make 28.
  EXPECT_EQ(with.dump(),
            R"({"content":"---\nname: demo\nx: 1\n---\nbody",)"
            R"("frontmatter":{"name":"demo","extras":[{"key":"x","value":"1"}]},"size_bytes":28})");
  // No front matter: the key is left out, not written as null.
  const OrderedJson without = view_with("# plain");
  EXPECT_FALSE(without.contains("frontmatter"));
  EXPECT_EQ(without.dump(), R"({"content":"# plain","size_bytes":7})");
}

}  // namespace
}  // namespace halvet
