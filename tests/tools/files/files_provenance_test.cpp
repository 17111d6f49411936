/*
 * Checks how the files tool records where Python scripts in a session came from. Most tests run
 * write, cp, mv, rm or a begin, append and finish sequence, then read the record back from the
 * saved runtime file rather than from memory, so saving is covered too. The origin of a new script
 * depends on matching content, a named source, scripts read earlier and whether the file already
 * existed, and the cases set these against each other. The order of steps matters, because later
 * writes build on records and handles left by earlier ones.
 */
#include "tools/files/files_provenance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Adds a lookup of saved records and a write shortcut; both take paths relative to the session
// folder.
class FilesProvenance : public testing::FilesSessionTest {
 protected:
  // The saved record of a script under the session folder, or null.
  Json saved_record(const std::string& rel) const {
    // Reads the file on disk, so a record that exists only in rt_ is not found. Before the first
    // save there is no file, and the result is null.
    const Json state = saved_runtime();
    if (!state.is_object()) return Json();
    for (const Json& r : state["script_provenance"]) {
      if (r["path"] == (root() / rel).string()) return r;
    }
    return Json();
  }
  // The optional extra arguments carry a source_ref where a test needs one.
  void write(const std::string& rel, const std::string& content, Json extra = Json::object()) {
    extra["action"] = "write";
    extra["path_ref"] = "@session/" + rel;
    extra["content"] = content;
    call_ok(extra);
  }
};

TEST_F(FilesProvenance, NewScriptsByOrigin) {
  write("notes.txt", "x");
  // A text file is not tracked, and without a new record the runtime state is not saved at all.
  EXPECT_TRUE(saved_runtime().is_null());

  // Nothing points to a source here, so the default applies: authored by the agent, with no parent
  // and no untrusted origin.
  write("agent.py", "print('agent')\n");
  Json r = saved_record("agent.py");
  EXPECT_EQ(r["kind"], "agent_authored");
  EXPECT_TRUE(r["derived_from"].is_null());
  EXPECT_TRUE(r["source_handle_kind"].is_null());
  EXPECT_EQ(r["has_untrusted_origin"], false);
  // The hash is taken over the written content and serves below as evidence of how the record is
  // updated.
  EXPECT_EQ(r["content_sha256"], sha256_hex("print('agent')\n"));

  // Same bytes as an unrecorded upload: the upload wins, even against a source_ref.
  const fs::path upload = put(dir_.path() / "uploads" / "u.py", "print('up')\n");
  add_handle("@upload:voc_1", upload, PathHandleKind::upload);
  // The two hints disagree: agent.py has an agent_authored record, while the bytes equal those of
  // the upload. Taking the named source would lose the untrusted mark.
  write("copy.PY", "print('up')\n", {{"source_ref", "@session/agent.py"}});
  r = saved_record("copy.PY");
  EXPECT_EQ(r["kind"], "user_uploaded");
  // An upload known only through its handle is named by that handle.
  EXPECT_EQ(r["derived_from"], "@upload:voc_1");
  EXPECT_EQ(r["source_handle_kind"], "upload");
  EXPECT_EQ(r["has_untrusted_origin"], true);

  // Agent-authored and uploaded records of the same content: the upload ranks first.
  const fs::path same = put(dir_.path() / "uploads" / "same.py", "print('agent')\n");
  // This upload is recorded directly and has no handle, so the match can only come from its
  // record.
  ASSERT_TRUE(record_script_provenance(rt_, same, ScriptProvenanceKind::user_uploaded, {}, PathHandleKind::upload, true));
  write("again.py", "print('agent')\n");
  r = saved_record("again.py");
  EXPECT_EQ(r["kind"], "user_uploaded");
  // When the match is a record, derived_from holds the path of the recorded file instead of a
  // handle.
  EXPECT_EQ(r["derived_from"], same.string());

  // An existing untracked file, rewritten, is the user's.
  put("mine.py", "old");
  write("mine.py", "new");
  r = saved_record("mine.py");
  EXPECT_EQ(r["kind"], "user_selected_existing");
  EXPECT_EQ(r["has_untrusted_origin"], true);
  EXPECT_TRUE(r["derived_from"].is_null());

  // Rewriting a tracked script keeps its origin, with the new hash.
  write("copy.PY", "print('changed')\n");
  r = saved_record("copy.PY");
  EXPECT_EQ(r["kind"], "user_uploaded");
  EXPECT_EQ(r["derived_from"], "@upload:voc_1");
  EXPECT_EQ(r["content_sha256"], sha256_hex("print('changed')\n"));
}

TEST_F(FilesProvenance, SourceRefAndScriptsReadThisTurn) {
  // The blanks around the value are trimmed before it is quoted in the error.
  EXPECT_EQ(call_err(Json{{"action", "write"}, {"path_ref", "@session/n.py"}, {"content", "1"}, {"source_ref", " raw/path "}}),
            "PATH_HANDLE_REQUIRED: source_ref 'raw/path' must use a handle reference");
  EXPECT_TRUE(fs::exists(root() / "n.py")) << "the file stays written";

  write("base.py", "print('base')\n");
  // Set by hand to stand for one script read earlier in the turn; a single entry is taken as the
  // parent of the next new script.
  rt_.read_python_script_refs = {"@session/base.py"};
  write("derived.py", "print('derived')\n");
  Json r = saved_record("derived.py");
  EXPECT_EQ(r["kind"], "agent_authored");
  EXPECT_EQ(r["derived_from"], (root() / "base.py").string());

  write("other.py", "print('other')\n");
  // With two entries the parent would be ambiguous, so none is recorded.
  rt_.read_python_script_refs = {"@session/base.py", "@session/other.py"};
  write("third.py", "print('third')\n");
  EXPECT_TRUE(saved_record("third.py")["derived_from"].is_null()) << "two scripts read: the default applies";

  // A named source without a record: its handle decides.
  const fs::path upload = put(dir_.path() / "uploads" / "s.py", "print('s')\n");
  add_handle("@upload:s", upload, PathHandleKind::upload);
  // Cleared so that the scripts read above cannot influence the next case.
  rt_.read_python_script_refs.clear();
  // The content differs from the upload's bytes, so the upload kind must come from the named
  // handle and not from a content match.
  write("from_upload.py", "print('edited')\n", {{"source_ref", "@upload:s"}});
  r = saved_record("from_upload.py");
  EXPECT_EQ(r["kind"], "user_uploaded");
  EXPECT_EQ(r["derived_from"], "@upload:s");
}

TEST_F(FilesProvenance, CopyMoveRemoveAndTransactional) {
  write("a.py", "print('a')\n");
  // A copy adds a record next to that of its source. It inherits the kind and names the source
  // path as its parent.
  call_ok(Json{{"action", "cp"}, {"path_ref", "@session/a.py"}, {"dest_ref", "@session/b.py"}});
  EXPECT_EQ(saved_runtime()["script_provenance"].size(), 2u);
  EXPECT_EQ(saved_record("b.py")["derived_from"], (root() / "a.py").string());
  EXPECT_EQ(saved_record("b.py")["kind"], "agent_authored");

  // A move swaps one record for another: the count stays at two, b.py disappears and c.py names
  // the old path as its parent.
  call_ok(Json{{"action", "mv"}, {"path_ref", "@session/b.py"}, {"dest_ref", "@session/c.py"}});
  EXPECT_EQ(saved_runtime()["script_provenance"].size(), 2u);
  EXPECT_TRUE(saved_record("b.py").is_null());
  EXPECT_EQ(saved_record("c.py")["derived_from"], (root() / "b.py").string());

  // A folder copy: each unrecorded script derives from the path_ref text; one save.
  put("pkg/x.py");
  put("pkg/y.py");
  put("pkg/sub/z.py");
  put("pkg/readme.md");
  call_ok(Json{{"action", "cp"}, {"path_ref", "@session/pkg"}, {"dest_ref", "@session/pkg2"}, {"recursive", true}});
  for (const char* rel : {"pkg2/x.py", "pkg2/y.py", "pkg2/sub/z.py"}) {
    EXPECT_EQ(saved_record(rel)["derived_from"], "@session/pkg") << rel;
    EXPECT_EQ(saved_record(rel)["kind"], "user_selected_existing") << rel;
  }
  // Two records from before plus the three copied scripts; readme.md gets none.
  EXPECT_EQ(saved_runtime()["script_provenance"].size(), 5u);

  // Removing the folder must also drop the records of the scripts below it, including the one in
  // sub, which brings five back to two.
  call_ok(Json{{"action", "rm"}, {"path_ref", "@session/pkg2"}, {"recursive", true}});
  EXPECT_EQ(saved_runtime()["script_provenance"].size(), 2u);
  call_ok(Json{{"action", "rm"}, {"path_ref", "@session/a.py"}});
  EXPECT_TRUE(saved_record("a.py").is_null());

  // finish_write records the committed script.
  const Json begun = call_ok(Json{{"action", "begin_write"}, {"path_ref", "@session/t.py"}});
  call_ok(Json{{"action", "append"}, {"write_id", begun["write_id"]}, {"content", "print('t')\n"}, {"sequence", 1}});
  call_ok(Json{{"action", "finish_write"}, {"write_id", begun["write_id"]}});
  EXPECT_EQ(saved_record("t.py")["kind"], "agent_authored");

  // A bad source_ref surfaces after the commit; the write is closed.
  const Json bad = call_ok(Json{{"action", "begin_write"}, {"path_ref", "@session/u.py"}, {"source_ref", "nohandle"}});
  call_ok(Json{{"action", "append"}, {"write_id", bad["write_id"]}, {"content", "1"}, {"sequence", 1}});
  EXPECT_EQ(call_err(Json{{"action", "finish_write"}, {"write_id", bad["write_id"]}}),
            "PATH_HANDLE_REQUIRED: source_ref 'nohandle' must use a handle reference");
  EXPECT_TRUE(fs::exists(root() / "u.py"));
  // Finishing again must fail because the id was released even though the first finish returned an
  // error.
  EXPECT_TRUE(call_err(Json{{"action", "finish_write"}, {"write_id", bad["write_id"]}}).starts_with("FILES_WRITE_UNKNOWN_ID"));
}

TEST_F(FilesProvenance, HelpersAndRecordErrors) {
  // Only the extension .py counts, in any letter case. A .pyw file does not, nor does a file
  // simply named py.
  const struct {
    const char* path;
    bool python;
  } cases[] = {{"/a/x.py", true}, {"/a/x.PY", true}, {"/a/x.Py", true}, {"/a/x.pyw", false},
               {"/a/x.p", false}, {"/a/py", false},  {"/a/x.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(is_python_path(c.path), c.python) << c.path;
  // The path is refused for its form: records are matched by absolute path, so a relative one
  // could not be found again.
  EXPECT_EQ(record_script_provenance(rt_, "rel/x.py", ScriptProvenanceKind::agent_authored, {}, {}, false).error(),
            "script provenance path 'rel/x.py' must be absolute");
  EXPECT_EQ(record_script_provenance(rt_, "/a/x.txt", ScriptProvenanceKind::agent_authored, {}, {}, false).error(),
            "script provenance only supports python files, got '/a/x.txt'");
  put("s.py", "1");
  // A derived_from made only of blanks is stored as absent rather than as an empty parent.
  auto rec = record_script_provenance(rt_, root() / "s.py", ScriptProvenanceKind::unknown, std::string("  "), {}, true);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_FALSE(rec->derived_from);
  // The result tells whether a record was dropped: false for a path that was never tracked, true
  // for the one recorded above.
  EXPECT_FALSE(untrack_session_path(rt_, root() / "never.py"));
  EXPECT_TRUE(untrack_session_path(rt_, root() / "s.py"));

  add_handle("@upload:k", root() / "s.py", PathHandleKind::upload);
  rt_.path_handle_metadata["@upload:k"] = PathHandleMetadata{.mime_type = std::string("text/x-python")};
  // Blanks and the part after the slash are ignored, so a path inside a handle has the kind of
  // that handle.
  EXPECT_EQ(path_handle_kind_of(rt_, " @upload:k/inner "), PathHandleKind::upload);
  // Without the leading @ the text is not a handle, although the rest of the name matches.
  EXPECT_EQ(path_handle_kind_of(rt_, "upload:k"), std::nullopt);
  EXPECT_EQ(path_handle_kind_of(rt_, "@upload:other"), std::nullopt);
  EXPECT_EQ(path_handle_metadata_of(rt_, "@upload:k")->mime_type, "text/x-python");
}

}  // namespace
}  // namespace halvet
