/*
 * Builds a small skills tree on disk and checks how the files bundled with a skill are found, read
 * and copied. An id of the form skill:kind:path is checked by resolve_skill_resource_id, while
 * read_skill_resource and materialize_skill_resource take ids of the same form and answer with
 * JSON. The fixture's runtime_ ties them together: its loaded_skills limit which ids are accepted,
 * and its two maps keep what was read or copied, so the tests look at the maps as well as the
 * answers. The last test uses no fixture, because its helpers work on strings alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "support/isolated_home.h"
#include "tools/skills/skill_resources.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_TRUE needs that. A failed write ends only this helper, so the caller
// carries on with the failure recorded.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// The tree is built in the constructor, which can use home_ because the base class is constructed
// first.
class SkillResourcesTest : public testing::IsolatedHomeTest {
 protected:
  SkillResourcesTest() {
    user_ = home_.path() / "skills-root";
    // Set before resolve_skill_roots() below, which takes no argument through which the root could
    // be handed over.
    home_.env("HALVET_USER_SKILLS_ROOT", user_.string());
    // The names are out of alphabetical order on purpose of the lookup: the not-found message
    // further down expects them sorted as alpha, beta, report-kit, zeta.
    for (const char* name : {"report-kit", "alpha", "zeta", "beta"})
      put(user_ / name / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: d\n---\n");
    // A three-byte byte order mark, six plain characters and one two-byte letter: 11 bytes, but 8
    // characters.
    put(user_ / "report-kit" / "references" / "guide.md", "\xEF\xBB\xBFGuide \xC3\xA9");
    // The length 6 is needed because of the zero byte; without it the string would stop after the
    // four bytes before it.
    put(user_ / "report-kit" / "assets" / "img" / "a.png", std::string("\x89PNG\0\xFF", 6));
    put(user_ / "report-kit" / "assets" / "data.csv", "a,b\n");
    // Gives the tests a path that exists but is not a file.
    fs::create_directories(user_ / "report-kit" / "assets" / "folder");
    manager_ = resolve_skill_roots();
    runtime_.folder = home_.path() / "session";
    fs::create_directories(runtime_.folder);
    // "ghost" is loaded but has no folder, while alpha, beta and zeta have folders but are not
    // loaded. That keeps "not found" and "not loaded" apart.
    runtime_.loaded_skills = {"report-kit", "ghost"};
  }
  fs::path user_;
  SkillManager manager_;
  // Both input and output: the calls take loaded_skills and folder from it and leave their traces
  // in skill_content_entries and skill_resource_states.
  LiveSessionRuntime runtime_;
};

// Some rows fix the order of the checks. "nowhere" has no folder, yet the answer is that it is not
// loaded, so loading is checked before existence. "report-kit:bogus:../x" has two faults and
// reports the suffix, so the suffix is checked before the kind.
TEST_F(SkillResourcesTest, IdentifierRules) {
  // Covers more than "..": a further colon in the suffix and a leading backslash give the same
  // message.
  const std::string traversal = "SKILL_RESOURCE_ID_INVALID: resource_id suffix must not contain traversal";
  const std::string expected_form = "SKILL_RESOURCE_ID_INVALID: expected <skill>:<kind>:<path>";
  const std::string required = "SKILL_RESOURCE_ID_REQUIRED: resource_id is required";
  const struct {
    std::string id;
    std::string result;  // canonical id | relative path | path_ref, or the error
  } cases[] = {
      {"report-kit:asset:img/a.png", "report-kit:asset:img/a.png|assets/img/a.png|@skillfs:report-kit/assets/img/a.png"},
      {"  report-kit : asset : /img/a.png ", "report-kit:asset:img/a.png|assets/img/a.png|@skillfs:report-kit/assets/img/a.png"},
      {"report-kit:asset:./img//a.png", "report-kit:asset:img/a.png|assets/img/a.png|@skillfs:report-kit/assets/img/a.png"},
      {"report-kit:skill_md:./SKILL.md", "report-kit:skill_md:SKILL.md|SKILL.md|@skillfs:report-kit/SKILL.md"},
      {"report-kit:skill_md:/SKILL.md", "report-kit:skill_md:SKILL.md|SKILL.md|@skillfs:report-kit/SKILL.md"},
      {"report-kit:asset:a:b.png", traversal},
      {"", required},
      {"   ", required},
      {":asset:x", required},
      {"report-kit", expected_form},
      {"report-kit:asset", expected_form},
      {"report-kit:asset:", expected_form},
      {"report-kit::x", expected_form},
      {"Report-Kit:asset:x", "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'"},
      {"r:asset:x", "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'"},
      {"alpha:asset:x", "SKILL_NOT_LOADED: read_resource requires skill 'alpha' to be loaded with skills.load first"},
      {"nowhere:asset:x", "SKILL_NOT_LOADED: read_resource requires skill 'nowhere' to be loaded with skills.load first"},
      {"report-kit:asset:/", "SKILL_RESOURCE_ID_INVALID: resource_id suffix is required"},
      {"report-kit:asset:///", "SKILL_RESOURCE_ID_INVALID: resource_id suffix is required"},
      {"report-kit:asset:\\x", traversal},
      {"report-kit:asset:img/../x", traversal},
      {"report-kit:asset:C:\\x", "SKILL_RESOURCE_ID_INVALID: resource_id suffix must be relative"},
      {"report-kit:skill_md:skill.md", "SKILL_RESOURCE_ID_INVALID: skill_md resource suffix must be 'SKILL.md'"},
      {"report-kit:skill_md:docs/SKILL.md", "SKILL_RESOURCE_ID_INVALID: skill_md resource suffix must be 'SKILL.md'"},
      {"report-kit:manifest:x.json",
       "SKILL_RESOURCE_ID_INVALID: manifest resource suffix must be 'skill.manifest.json'"},
      {"report-kit:Asset:x", "SKILL_RESOURCE_KIND_INVALID: unsupported resource kind 'Asset'"},
      {"report-kit:bogus:../x", traversal},
      {"report-kit:asset:.",
       "SKILL_FILE_PATH_FORBIDDEN: 'assets' must include a nested path under references/, scripts/, or assets/"},
      {"ghost:asset:x", "SKILL_NOT_FOUND: ghost. Available: alpha, beta, report-kit, zeta"},
      {"report-kit:asset:folder",
       "SKILL_RESOURCE_NOT_FOUND: 'report-kit:asset:folder' resolved to missing bundled resource '" +
           (user_ / "report-kit" / "assets" / "folder").string() + "'"},
  };
  // Only the id changes between rows, and resolving must not depend on the rows before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = resolve_skill_resource_id(manager_, runtime_.loaded_skills, c.id);
    // Success and failure both become one string, so one comparison covers either. "  report-kit :
    // asset : /img/a.png " loses its spaces and leading slash and gives
    // "report-kit:asset:img/a.png", then "assets/img/a.png", then the @skillfs reference.
    EXPECT_EQ(r ? r->resource_id + "|" + r->relative_path.generic_string() + "|" + r->path_ref : r.error(), c.result);
  }

  // The folder that belongs to the kind is dropped, because the kind already says it.
  EXPECT_EQ(format_skill_resource_id("s", "reference", "references/x.md"), "s:reference:x.md");
  // "assets/" is not the folder of the script kind, so it stays in the id.
  EXPECT_EQ(format_skill_resource_id("s", "script", "assets/x"), "s:script:assets/x");
  // With nothing after the folder the suffix is empty, a form that the table above rejects when it
  // is resolved.
  EXPECT_EQ(format_skill_resource_id("s", "asset", "assets/"), "s:asset:");
  EXPECT_EQ(format_skill_resource_id("s", "skill_md", "SKILL.md"), "s:skill_md:SKILL.md");
}

// Reading stores the text for references and assets alike, but only a reference also gets a state
// entry.
TEST_F(SkillResourcesTest, ReadRecordsReferencesOnly) {
  const auto read = read_skill_resource(manager_, runtime_, "report-kit:reference:guide.md");
  ASSERT_TRUE(read) << read.error();
  const std::string text = "\xEF\xBB\xBFGuide \xC3\xA9";
  EXPECT_EQ((*read)["content"], text);
  EXPECT_EQ((*read)["content_chars"], 8);  // the byte order mark stays, counted
  EXPECT_EQ((*read)["content_sha256"], sha256_hex(text));
  EXPECT_EQ((*read)["path"], "references/guide.md");
  // Key order matters here: in an object that sorts its keys, "content" would come before
  // "success".
  EXPECT_EQ(read->begin().key(), "success");
  EXPECT_EQ(runtime_.skill_content_entries.at("report-kit:reference:guide.md"),
            (SkillContentEntry{text, sha256_hex(text), 8}));
  // The key is the skill name, two colons and the full id. As the id starts with the skill name
  // too, the name appears twice.
  const SkillResourceState& state = runtime_.skill_resource_states.at("report-kit::report-kit:reference:guide.md");
  EXPECT_EQ(state.status, SkillResourceStatus::read);
  EXPECT_EQ(state.content_sha256, sha256_hex(text));

  // The asset's text is stored, yet the state map keeps the single entry left by the reference.
  ASSERT_TRUE(read_skill_resource(manager_, runtime_, "report-kit:asset:data.csv"));
  EXPECT_TRUE(runtime_.skill_content_entries.contains("report-kit:asset:data.csv"));
  EXPECT_EQ(runtime_.skill_resource_states.size(), 1u);

  // The first byte, 0x89, can only continue a UTF-8 sequence, not start one, so decoding fails at
  // index 0 and no content is stored.
  const auto image = read_skill_resource(manager_, runtime_, "report-kit:asset:img/a.png");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "SKILL_RESOURCE_READ_FAILED: failed to read '" +
                               (user_ / "report-kit" / "assets" / "img" / "a.png").string() +
                               "' as UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_FALSE(runtime_.skill_content_entries.contains("report-kit:asset:img/a.png"));

  // Whitespace counts as empty: a blank fourth argument here, or a blank skill name in the next
  // call, means that nothing is recorded.
  record_skill_resource_state(runtime_, "report-kit", "x", "  ", 1, SkillResourceStatus::read);
  record_skill_resource_state(runtime_, " ", "x", "d", 1, SkillResourceStatus::read);
  EXPECT_EQ(runtime_.skill_resource_states.size(), 1u);
}

TEST_F(SkillResourcesTest, MaterialiseCopiesAssetsOnly) {
  EXPECT_EQ(materialize_skill_resource(manager_, runtime_, "report-kit:reference:guide.md", "@session/x").error(),
            "SKILL_RESOURCE_MATERIALIZE_UNSUPPORTED: materialize_resource only supports asset resources, got "
            "'reference'");
  // Only the start of the message is compared, since the error code is what matters.
  EXPECT_TRUE(materialize_skill_resource(manager_, runtime_, "report-kit:asset:missing.png", "@session/out/m.png")
                  .error()
                  .starts_with("SKILL_RESOURCE_NOT_FOUND"));
  // Neither refusal may create the destination's parent folder, so "out" must still be missing.
  EXPECT_FALSE(fs::exists(runtime_.folder / "out"));

  // This is the image that cannot be read as text. Copying works on bytes, creates the missing
  // folders out/a and lets the file take a new name.
  const auto copied = materialize_skill_resource(manager_, runtime_, "report-kit:asset:img/a.png", "@session/out/a/b.png");
  ASSERT_TRUE(copied) << copied.error();
  const std::string bytes("\x89PNG\0\xFF", 6);
  EXPECT_EQ(testing::slurp(runtime_.folder / "out" / "a" / "b.png"), bytes);
  EXPECT_EQ((*copied)["bytes_written"], 6);
  EXPECT_EQ((*copied)["content_sha256"], sha256_hex(bytes));
  EXPECT_EQ((*copied)["dest_ref"], "@session/out/a/b.png");
  // Unlike a read, a copy does record a state for an asset.
  EXPECT_EQ(runtime_.skill_resource_states.at("report-kit::report-kit:asset:img/a.png").status,
            SkillResourceStatus::materialized);

  // A copy that fails while writing leaves the earlier file whole and no temporary file.
  put(runtime_.folder / "out" / "keep.csv", "old");
  // The injector returns an error number to make a step fail and 0 to let it through. It goes in
  // after keep.csv is written, so that the fault meets only the copy.
  set_file_fault_injector([](FileFault point, const fs::path&) { return point == FileFault::rename ? EIO : 0; });
  const auto failed = materialize_skill_resource(manager_, runtime_, "report-kit:asset:data.csv", "@session/out/keep.csv");
  // Removed before the assertions, because a failed ASSERT leaves the test at once and the fault
  // would stay active for later tests.
  set_file_fault_injector({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SKILL_RESOURCE_MATERIALIZE_FAILED: failed to write '")) << failed.error();
  EXPECT_EQ(testing::slurp(runtime_.folder / "out" / "keep.csv"), "old");
  std::size_t files = 0;
  // Adds 1 for a regular file and 0 otherwise. The folder "a" from the first copy is not counted
  // or entered, so keep.csv alone gives 1.
  for (const auto& entry : fs::directory_iterator(runtime_.folder / "out")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(runtime_.skill_resource_states.contains("report-kit::report-kit:asset:data.csv"));
}

// What counts is where a link ends up, and the limit is the skill's folder, not the folder of the
// kind: assets/inner.md may lead to references/guide.md. The dangling link also points outside the
// skill, but a missing target is reported as not found.
TEST_F(SkillResourcesTest, LinksAreFollowedOnlyInsideTheSkill) {
  const fs::path kit = user_ / "report-kit";
  // The targets lie beside the skills root, not in it. The word "planted" is the marker that the
  // last loop searches for.
  put(home_.path() / "secret.txt", "aws_secret_access_key = planted");
  put(home_.path() / "outside" / "secret.md", "planted");
  const struct {
    const char* name;
    std::string link;    // below references/ and assets/
    fs::path target;
    std::string error;   // empty: the read and the copy succeed
  } cases[] = {
      {"file outside", "secret.md", home_.path() / "secret.txt", "SKILL_PATH_FORBIDDEN: path escapes skill root"},
      {"folder outside", "out", home_.path() / "outside", "SKILL_PATH_FORBIDDEN: path escapes skill root"},
      {"link inside", "inner.md", kit / "references" / "guide.md", ""},
      {"dangling", "gone.md", home_.path() / "gone.txt", "SKILL_RESOURCE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is made in both folders because the read uses a reference id, while copying accepts
    // only assets.
    for (const char* folder : {"references", "assets"}) {
      fs::create_symlink(c.target, kit / folder / c.link);
    }
    // For a folder the link sits in the middle of the path, as in "out/secret.md". A dangling
    // target is simply no directory, so it adds nothing.
    const std::string file = std::string(c.link) + (fs::is_directory(c.target) ? "/secret.md" : "");
    auto read = read_skill_resource(manager_, runtime_, "report-kit:reference:" + file);
    auto copy = materialize_skill_resource(manager_, runtime_, "report-kit:asset:" + file, "@session/copies/" + c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ((*read)["content"], "\xEF\xBB\xBFGuide \xC3\xA9");
      ASSERT_TRUE(copy) << copy.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().find(c.error) != std::string::npos) << read.error();
      ASSERT_FALSE(copy);
      EXPECT_TRUE(copy.error().find(c.error) != std::string::npos) << copy.error();
      // The destination is named after the link, so this looks for the very file that a refused
      // copy would have left.
      EXPECT_FALSE(fs::exists(runtime_.folder / "copies" / c.link));
    }
  }
  // Nothing of the secrets reached the session's content entries.
  for (const auto& [id, entry] : runtime_.skill_content_entries)
    EXPECT_EQ(entry.content.find("planted"), std::string::npos) << id;
}

TEST(SkillResourceHelpers, DescriptorsAndUnprovidedPaths) {
  // The folder name "references" becomes the kind "reference" in the id, and the read_action can
  // be sent back as a request.
  const auto refs = build_reference_descriptors({"references/guide.md"}, "@skillfs:report-kit", "references", "report-kit");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(to_json_text(refs[0]),
            R"({"name":"references/guide.md","path_ref":"@skillfs:report-kit/references/guide.md",)"
            R"("read_action":{"action":"read_resource","resource_id":"report-kit:reference:guide.md"}})");
  // Assets get a name and a path_ref but no read_action.
  EXPECT_EQ(to_json_text(build_reference_descriptors({"assets/a"}, "@skillfs:k", "assets", "k")[0]),
            R"({"name":"assets/a","path_ref":"@skillfs:k/assets/a"})");
  // Paths are tidied before they are compared: " docs\\Guide.md/ " becomes "docs/Guide.md", and
  // "/" and " " become empty and drop out. "SKILL.md" is left out although it is not listed as
  // provided, and both copies of "w.md" go because it is.
  EXPECT_EQ(filter_unprovided_referenced_paths({" docs\\Guide.md/ ", "/", " ", "SKILL.md", "docs/a.md", "docs",
                                                "docs2/a.md", "w.md", "w.md"},
                                               {"w.md"}, {}),
            (std::vector<std::string>{"docs/Guide.md", "docs/a.md", "docs", "docs2/a.md"}));
  // A provided folder covers itself and what lies below it. "docs2/a.md" merely starts with the
  // same letters, so it stays.
  EXPECT_EQ(filter_unprovided_referenced_paths({"docs/a.md", "docs", "docs2/a.md"}, {}, {"docs"}),
            std::vector<std::string>{"docs2/a.md"});
}

}  // namespace
}  // namespace halvet
