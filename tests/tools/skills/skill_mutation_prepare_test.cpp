// The content of a skills create or update: a staged folder, file patches and removals,
// the resource files SKILL.md names found among this request's stored outputs, and the
// draft written into the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/files/files_session_fixture.h"
#include "tools/results/artifact_store.h"
#include "tools/skills/skill_drafts.h"
#include "tools/skills/skill_mutation_prepare.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The length is passed because the text contains zero bytes, at which the plain constructor would
// stop. The first byte, 0x89, cannot start a UTF-8 character, so the data is refused as text from
// the outset.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

std::vector<std::string> file_paths(const SkillMutationContent& content) {
  std::vector<std::string> paths;
  for (const SkillTextFile& file : content.files) paths.push_back(file.path);
  return paths;
}

// Requests go in as JSON and through `SkillsArgs::from_json`, so the tests cover argument reading
// together with the preparation that follows it.
class SkillMutationPrepareTest : public testing::FilesSessionTest {
 protected:
  // `with_edits` sets both the action name and the flag passed on, which keeps the two in step.
  // The default request id is the one most stored results below use; `nullopt` stands for a call
  // without a request.
  Result<SkillMutationContent> prepare(json args, bool with_edits = false,
                                       std::optional<std::string> request_id = std::string("req-1")) {
    args["action"] = with_edits ? "update" : "create";
    Result<SkillsArgs> read = SkillsArgs::from_json(args);
    // An EXPECT is used because a gtest ASSERT returns without a value and would not compile in a
    // function that returns a result.
    EXPECT_TRUE(read) << read.error();
    return prepare_skill_mutation_content(rt_, request_id, *read, with_edits);
  }
  // A stored result of `request` for the tool `tool`: a files-tool result names its file
  // by "path", any other tool by its output paths.
  void store_result(const std::string& request, const std::string& call, const std::string& tool,
                    const fs::path& written, bool failed = false) {
    ToolResultArtifactInputs inputs;
    Json result = Json{{"success", !failed}};
    if (tool == "files") {
      result["path"] = written.string();
    } else {
      inputs.output_paths = {written.string()};
    }
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(persist_tool_result_artifact(rt_, request, 1, call, tool, "builtin", result, failed, inputs));
  }
};

TEST_F(SkillMutationPrepareTest, SourceFolderPatchesAndRemovals) {
  // These bytes are not UTF-8, so any row that reads this SKILL.md fails. Rows that succeed with
  // this folder therefore prove that the file was left unread.
  put("outputs/skill/SKILL.md", "\xff\xfe not text");
  put("outputs/skill/scripts/run.py", "print('folder')\n");
  put("outputs/skill/references/a.md", "folder a\n");
  put("outputs/notes/README.md", "readme");
  put("outputs/notes/references/ok.md", "ok");
  put("outputs/png-asset/assets/logo.png", kPng);
  put("outputs/png-ref/references/logo.png", kPng);
  put("outputs/both/assets/a.png", kPng);
  put("outputs/both/references/b.png", kPng);
  // An empty file is valid UTF-8 text but not valid JSON, which separates the manifest error from
  // the text error.
  put("outputs/manifest/skill.manifest.json", "");
  put("outputs/bin.txt", kPng);
  put("outputs/text.md", "from a handle\n");
  // The target is readable and lies inside the session, so the link is passed over because it is a
  // link, not because its content is bad.
  fs::create_symlink(root() / "outputs/text.md", root() / "outputs/skill/references/linked.md");

  const std::string forbidden_readme = "SKILL_PATH_FORBIDDEN: root auxiliary docs are read-only; use remove_paths to delete them";
  // Rows with an error leave `paths` and `skill_md` at their defaults, since the loop stops at the
  // error for them. Successful rows state the full file list in order, with SKILL.md kept apart in
  // its own field.
  const struct {
    const char* name;
    json args;
    std::string error;  // empty: succeeds
    std::vector<std::string> paths = {};
    std::optional<std::string> skill_md = std::nullopt;
  } cases[] = {
      {"blank folder is no import", {{"source_dir_ref", "   "}}, "", {}},
      {"plain path", {{"source_dir_ref", "outputs/skill"}},
       "PATH_HANDLE_REQUIRED: source_dir_ref 'outputs/skill' must use a handle reference"},
      {"a file is no folder", {{"source_dir_ref", "@session/outputs/text.md"}},
       "SKILL_SOURCE_DIR_REF_INVALID: '@session/outputs/text.md' resolves to a file; source_dir_ref must point to a "
       "directory"},
      // The argument wins over the folder's unreadable SKILL.md, which is never read; the
      // link is skipped.
      {"skill_md wins", {{"source_dir_ref", " @session/outputs/skill "}, {"skill_md", "# arg\n"}}, "",
       {"references/a.md", "scripts/run.py"}, "# arg\n"},
      {"unreadable SKILL.md without the argument", {{"source_dir_ref", "@session/outputs/skill"}},
       "SKILL_SOURCE_DIR_TEXT_REQUIRED: 'SKILL.md' from '@session/outputs/skill' is not a UTF-8 text file. "
       "source_dir_ref only imports UTF-8 text files."},
      {"removed SKILL.md is not read", {{"source_dir_ref", "@session/outputs/skill"}, {"remove_paths", {"SKILL.md"}}},
       "", {"references/a.md", "scripts/run.py"}},
      {"root README refused", {{"source_dir_ref", "@session/outputs/notes"}}, forbidden_readme},
      {"root README removed", {{"source_dir_ref", "@session/outputs/notes"}, {"remove_paths", {"README.md"}}}, "",
       {"references/ok.md"}},
      {"png under assets", {{"source_dir_ref", "@session/outputs/png-asset"}},
       "SKILL_SOURCE_DIR_BINARY_ASSET_UNSUPPORTED: 'assets/logo.png' from '@session/outputs/png-asset' is not a UTF-8 "
       "text file. source_dir_ref only imports UTF-8 text files. Use asset_upload_dir plus upload/copy flows for "
       "binary assets."},
      {"png under references", {{"source_dir_ref", "@session/outputs/png-ref"}},
       "SKILL_SOURCE_DIR_TEXT_REQUIRED: 'references/logo.png' from '@session/outputs/png-ref' is not a UTF-8 text "
       "file. source_dir_ref only imports UTF-8 text files."},
      {"first failing file in byte order", {{"source_dir_ref", "@session/outputs/both"}},
       "SKILL_SOURCE_DIR_BINARY_ASSET_UNSUPPORTED: 'assets/a.png' from '@session/outputs/both' is not a UTF-8 text "
       "file. source_dir_ref only imports UTF-8 text files. Use asset_upload_dir plus upload/copy flows for binary "
       "assets."},
      {"empty manifest", {{"source_dir_ref", "@session/outputs/manifest"}},
       "SKILL_SOURCE_DIR_MANIFEST_INVALID: 'skill.manifest.json' from '@session/outputs/manifest' is not valid JSON: "},
      {"folder errors before patch errors",
       {{"source_dir_ref", "@session/outputs/notes"}, {"files", {{{"path", " "}, {"content", "x"}}}}},
       forbidden_readme},
      {"patch wins over the folder copy",
       {{"source_dir_ref", "@session/outputs/skill"}, {"skill_md", "s"},
        {"files", {{{"path", "scripts/run.py"}, {"content", "print('patch')\n"}}}}},
       "", {"references/a.md", "scripts/run.py"}, "s"},
      {"two patches of one path",
       {{"files", {{{"path", "references/a.md"}, {"content", "1"}}, {{"path", "scripts/x.py"}, {"content", ""}},
                   {{"path", " references/a.md "}, {"content", "2"}}}}},
       "", {"references/a.md", "scripts/x.py"}},
      {"remove references",
       {{"source_dir_ref", "@session/outputs/skill"}, {"skill_md", "s"}, {"remove_paths", {"references"}},
        {"files", {{{"path", "references/b.md"}, {"content", "b"}}}}},
       "", {"scripts/run.py"}, "s"},
      {"remove SKILL.md drops the argument", {{"skill_md", "s"}, {"remove_paths", {"SKILL.md"}}}, "", {}},
      {"patch without path", {{"files", {{{"path", "  "}, {"content", "x"}}}}},
       "SKILL_FILE_PATCH_SCHEMA_ERROR: file patch path is required"},
      {"content and an empty source_ref", {{"files", {{{"path", "a.md"}, {"content", "x"}, {"source_ref", ""}}}}},
       "SKILL_FILE_PATCH_SCHEMA_ERROR: file patch 'a.md' cannot include both content and source_ref"},
      {"neither", {{"files", {{{"path", "a.md"}}}}},
       "SKILL_FILE_PATCH_SCHEMA_ERROR: file patch 'a.md' requires content or source_ref"},
      {"blank source_ref", {{"files", {{{"path", "a.md"}, {"source_ref", "  "}}}}},
       "SKILL_FILE_PATCH_SCHEMA_ERROR: file patch 'a.md' has empty source_ref"},
      {"source_ref without handle", {{"files", {{{"path", "a.md"}, {"source_ref", " outputs/text.md"}}}}},
       "PATH_HANDLE_REQUIRED: file patch source_ref 'outputs/text.md' must use a handle reference"},
      {"source_ref folder", {{"files", {{{"path", "a.md"}, {"source_ref", "@session/outputs"}}}}},
       "SKILL_FILE_PATCH_SOURCE_REF_INVALID: '@session/outputs' resolves to a directory; source_ref must point to a "
       "text file"},
      {"source_ref binary", {{"files", {{{"path", "a.md"}, {"source_ref", "@session/outputs/bin.txt"}}}}},
       "SKILL_FILE_PATCH_SOURCE_READ_FAILED: failed to read '@session/outputs/bin.txt' for 'a.md': stream did not "
       "contain valid UTF-8"},
      {"source_ref text", {{"files", {{{"path", "references/t.md"}, {"source_ref", "@session/outputs/text.md"}}}}}, "",
       {"references/t.md"}},
  };
  // Several rows fix the order of the steps. In `both`, `assets/a.png` sorts before
  // `references/b.png`, so the asset message is the one reported. In `two patches of one path`,
  // the third patch is trimmed to `references/a.md` and replaces the first where it stands, ahead
  // of `scripts/x.py`. In `remove references`, the file the same request patches in under
  // `references` goes too, so removal also covers patches and not just the imported folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SkillMutationContent> content = prepare(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(content);
      // Compares a prefix, because the manifest error ends with the JSON parser's own words. An
      // error shorter than expected still fails, as `substr` then returns the short text.
      EXPECT_EQ(content.error().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(file_paths(*content), c.paths);
    // The field is optional: `nullopt` means that the request carries no SKILL.md, as after a
    // removal, which differs from an empty text.
    EXPECT_EQ(content->skill_md, c.skill_md);
  }

  // The texts behind the paths: the patch's over the folder's, the later patch in place.
  auto patched = prepare({{"source_dir_ref", "@session/outputs/skill"}, {"skill_md", "s"},
                          {"files", {{{"path", "scripts/run.py"}, {"content", "print('patch')\n"}}}}});
  ASSERT_TRUE(patched);
  // Index 1 is `scripts/run.py`, because `references/a.md` sorts before it and the patch keeps the
  // folder copy's place.
  EXPECT_EQ(patched->files[1].content, "print('patch')\n");
  auto twice = prepare({{"files", {{{"path", "references/a.md"}, {"content", "1"}}, {{"path", "references/a.md"}, {"content", "2"}}}}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->files, (std::vector<SkillTextFile>{{"references/a.md", "2"}}));
  // Edits reach only an update.
  const json edit = {{"edits", {{{"path", "SKILL.md"}, {"op", "append"}, {"content", "x"}}}}};
  // The same arguments go through twice, so the flag alone decides whether the edit is kept.
  EXPECT_TRUE(prepare(edit, false)->edits.empty());
  EXPECT_EQ(prepare(edit, true)->edits.size(), 1u);
}

TEST_F(SkillMutationPrepareTest, ReferencedFilesComeFromThisRequestsOutputsOnly) {
  // The text names files in three ways: in backticks, as a link target and with a leading `./`.
  // The first two are attached; `./references/dot.md` is not, although a result of this request
  // wrote such a file.
  const std::string md = "Read `references/guide.md` first, then [tool](scripts/tool.py); see ./references/dot.md.";
  const fs::path guide = put("outputs/references/guide.md", "the guide\n");
  // This file lies under `work` and not `outputs`. It is still found, because its path ends in the
  // referenced `scripts/tool.py`.
  const fs::path tool = put("work/scripts/tool.py", "print(1)\n");
  const fs::path dot = put("outputs/references/dot.md", "dot\n");
  store_result("req-1", "c1", "files", guide);
  // An `exec` result names its file through output paths and a `files` result through `path`, so
  // both ways of finding a candidate are used.
  store_result("req-1", "c2", "exec", tool);
  store_result("req-1", "c3", "files", dot);
  store_result("req-0", "c4", "files", put("old/references/old.md", "old\n"));

  auto attached = prepare({{"skill_md", md}});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->files,
            (std::vector<SkillTextFile>{{"references/guide.md", "the guide\n"}, {"scripts/tool.py", "print(1)\n"}}));

  // A blank request id attaches nothing, unlike an absent one, which searches the whole session
  // folder in the next test. A file the request already carries is not attached a second time, a
  // removed folder also blocks references into it, and without a SKILL.md there is no text to take
  // references from.
  const struct {
    const char* name;
    json args;
    std::optional<std::string> request;
    std::vector<std::string> paths;
  } cases[] = {
      {"an earlier request's output", {{"skill_md", "use references/old.md"}}, "req-1", {}},
      {"the earlier request itself", {{"skill_md", "use references/old.md"}}, "req-0", {"references/old.md"}},
      {"blank request id", {{"skill_md", md}}, "  ", {}},
      {"carried already", {{"skill_md", md}, {"files", {{{"path", "references/guide.md"}, {"content", "mine"}}}}},
       "req-1", {"references/guide.md", "scripts/tool.py"}},
      {"removed", {{"skill_md", md}, {"remove_paths", {"scripts"}}}, "req-1", {"references/guide.md"}},
      {"no SKILL.md", {{"files", {{{"path", "scripts/a.py"}, {"content", ""}}}}}, "req-1", {"scripts/a.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = prepare(c.args, false, c.request);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(file_paths(*content), c.paths);
  }
  // The path list looks the same whichever copy was used, so the text is checked too: the
  // request's own `mine` must beat the stored guide.
  EXPECT_EQ(prepare({{"skill_md", md}, {"files", {{{"path", "references/guide.md"}, {"content", "mine"}}}}})->files[0].content,
            "mine");
}

TEST_F(SkillMutationPrepareTest, AmbiguousFailedInternalAndOutsideFilesAttachNothing) {
  testing::TempDir outside;
  const fs::path secret = outside.path() / "guide.md";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anything reads the file.
  std::ofstream(secret) << "secret\n";
  const json args = {{"skill_md", "see references/guide.md"}};

  // Two results of this request wrote the reference: ambiguous.
  store_result("req-1", "a", "files", put("a/references/guide.md", "a"));
  store_result("req-1", "b", "files", put("b/references/guide.md", "b"));
  // Both paths end in `references/guide.md` and nothing ranks one above the other, so neither is
  // attached.
  EXPECT_TRUE(prepare(args)->files.empty());

  // A failed result's outputs are no candidates; a link inside the session leading out is
  // never read, whether a result names it or the whole folder is searched.
  fs::remove_all(root() / "a");
  fs::remove_all(root() / "b");
  // Removed together with the two folders, so that the steps below start without the earlier
  // results.
  fs::remove_all(root() / "tool_results");
  // The file exists and is readable, so the failed flag is the one thing that keeps it out.
  store_result("req-1", "f", "python", put("f/references/guide.md", "failed"), /*failed=*/true);
  fs::create_directories(root() / "l/references");
  fs::create_symlink(secret, root() / "l/references/guide.md");
  store_result("req-1", "l", "files", root() / "l/references/guide.md");
  EXPECT_TRUE(prepare(args)->files.empty());
  // The search without a request id looks at files and not at results, so this ordinary file could
  // be found there. With it gone, the link is the only match left to refuse.
  fs::remove_all(root() / "f");
  EXPECT_TRUE(prepare(args, false, std::nullopt)->files.empty());

  // Without a request id the whole session folder counts, but never its internal folders.
  fs::remove_all(root() / "l");
  put("skill-drafts/x/entries/references/guide.md", "draft");
  put("payload_dumps/references/guide.md", "dump");
  EXPECT_TRUE(prepare(args, false, std::nullopt)->files.empty());
  // One ordinary copy joins the two internal ones. If either of those counted, the reference would
  // be ambiguous and nothing would be attached, so this success proves that both are ignored.
  put("kept/references/guide.md", "kept\n");
  EXPECT_EQ(prepare(args, false, std::nullopt)->files, (std::vector<SkillTextFile>{{"references/guide.md", "kept\n"}}));
}

TEST_F(SkillMutationPrepareTest, DraftsLayOutTheFilesAndReplaceTheSameAttempt) {
  SkillMutationContent content;
  content.skill_md = "# skill\n";
  content.skill_manifest = empty_skill_manifest();
  // The leading `./` stays in the planned paths as it was written, while the file itself lands in
  // `entries/scripts/run.py`.
  content.files = {{"./scripts/run.py", "print(1)\n"}, {"references/a.md", "a"}};
  content.remove_paths = {"assets"};
  // The attempt id arrives with blanks and a colon. It is trimmed to `7f:2` for the records, and
  // the colon becomes an underscore in the folder name, which gives `my-skill-7f_2`.
  auto draft = stage_skill_draft(rt_, "req-1", " 7f:2 ", "create", "my-skill", content);
  ASSERT_TRUE(draft) << draft.error();
  const fs::path dir = root() / "skill-drafts" / "my-skill-7f_2";
  EXPECT_EQ(draft->draft_dir, dir);
  EXPECT_EQ(draft->draft_ref, "my-skill-7f_2");
  EXPECT_EQ(draft->attempt_id, "7f:2");
  EXPECT_EQ(draft->mutation_key, "create:my-skill");
  // Documents come before files, and the removed `assets` is not listed because nothing is written
  // for it.
  EXPECT_EQ(draft->planned_paths,
            (std::vector<std::string>{"SKILL.md", "skill.manifest.json", "./scripts/run.py", "references/a.md"}));
  EXPECT_EQ(testing::slurp(dir / "entries/scripts/run.py"), "print(1)\n");
  EXPECT_EQ(testing::slurp(dir / "entries/SKILL.md"), "# skill\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "entries/skill.manifest.json"));
  const json metadata = json::parse(testing::slurp(dir / "metadata.json"));
  // `files_count` is 2 because it leaves out SKILL.md and the manifest, though four paths are
  // planned. Both sides are parsed, so key order and spacing do not matter here. The folder path
  // is spliced in unescaped, which works as long as it contains no quote or backslash.
  EXPECT_EQ(metadata, json::parse(R"({"action":"create","attempt_id":"7f:2","draft_ref":"my-skill-7f_2",
      "entries_dir":")" + (dir / "entries").string() + R"(","files_count":2,"has_skill_manifest":true,
      "has_skill_md":true,"mutation_key":"create:my-skill","planned_paths":["SKILL.md","skill.manifest.json",
      "./scripts/run.py","references/a.md"],"remove_paths":["assets"],"request_id":"req-1","skill":"my-skill"})"));
  // The parsed comparison cannot see layout, so the first 14 characters fix the two-space indent.
  EXPECT_EQ(testing::slurp(dir / "metadata.json").substr(0, 14), "{\n  \"action\": ");

  // The paths climb out at once, start at the root, start with a drive letter, enter a folder and
  // then climb above the start, or name no file at all. The drive form is refused on every
  // platform, even where it would be an ordinary relative name.
  for (const char* bad : {"../x.py", "/x.py", "C:/x.py", "scripts/../../x.py", "./."}) {
    SkillMutationContent unsafe;
    unsafe.files = {{bad, "x"}};
    auto refused = stage_skill_draft(rt_, "req-1", "7f:2", "update", "my-skill", unsafe);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), std::string("SKILL_DRAFT_PATH_INVALID: '") + bad + "' must be a safe relative path");
  }
  SkillMutationContent blank;
  blank.files = {{"  ", "x"}};
  // A blank path has nothing worth quoting, so it gets a message of its own.
  EXPECT_EQ(stage_skill_draft(rt_, "req-1", "a", "update", "my-skill", blank).error(),
            "SKILL_DRAFT_PATH_INVALID: path must not be empty");
  EXPECT_FALSE(fs::exists(root().parent_path() / "x.py"));

  // A second write of the attempt leaves only its own files.
  SkillMutationContent second;
  second.skill_md = "# again\n";
  // The request id and the action differ from the first write. The folder name is built from the
  // skill and the attempt, so the same folder is reused.
  ASSERT_TRUE(stage_skill_draft(rt_, "req-2", "7f:2", "update", "my-skill", second));
  std::vector<std::string> left;
  // The walk also returns directories, so an empty `scripts` folder left from the first write
  // would be noticed.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "entries"))
    left.push_back(entry.path().lexically_relative(dir / "entries").string());
  EXPECT_EQ(left, std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(json::parse(testing::slurp(dir / "metadata.json"))["planned_paths"], json::array({"SKILL.md"}));

  // A skill-drafts folder that is a link out of the session is neither emptied nor written.
  testing::TempDir outside;
  // The file sits exactly where this attempt's entries would be cleared, so its survival shows
  // that the clearing did not follow the link.
  put(outside.path() / "my-skill-7f_2/entries/keep.txt", "keep");
  // The real folder has to go first, because a link cannot be created under a name that is in use.
  fs::remove_all(root() / "skill-drafts");
  fs::create_directory_symlink(outside.path(), root() / "skill-drafts");
  auto escaped = stage_skill_draft(rt_, "req-3", "7f:2", "update", "my-skill", second);
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().ends_with("' is outside the session folder")) << escaped.error();
  EXPECT_EQ(testing::slurp(outside.path() / "my-skill-7f_2/entries/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside.path() / "my-skill-7f_2/entries/SKILL.md"));
}

}  // namespace
}  // namespace halvet
