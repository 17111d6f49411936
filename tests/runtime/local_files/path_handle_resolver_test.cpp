/*
 * Checks how a handle reference and an intent, read or write, turn into a path or an error. The
 * fixture builds a real folder tree and registers handles of several kinds and permissions in one
 * session; run() resolves a reference against it and compares the path or the exact error text.
 * Cases cover parsing, lookup, permission, suffix rules and the demand that the target stays under
 * the handle's root even through links. A successful result is the root joined with the cleaned
 * suffix, in the root's own spelling, while links are followed only to judge the scope.
 */
#include "runtime/local_files/path_handle_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// A workspace "ws" with a sub-folder, an uploaded file, a read-only skill folder holding a
// link to the parent folder, and a folder "outside" next to the workspace.
class Resolver : public ::testing::Test {
 protected:
  // The order of these members matters: root is computed from dir and ws from root, and members
  // are initialised in the order they are declared.
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "ws";
  LiveSessionRuntime s;

  void SetUp() override {
    fs::create_directories(ws / "sub");
    fs::create_directories(root / "skill");
    fs::create_directories(root / "outside");
    std::ofstream(root / "upload.txt") << "x";
    // This link leads from the skill folder back to its parent, so skill/up/upload.txt really
    // names root/upload.txt, outside the handle's root.
    fs::create_directory_symlink(root, root / "skill" / "up");
    s.folder = ws;
    // The first two flags after the kind permit reading and writing: @skillfs:k can only be read,
    // @folder:w only written, and @upload:gone allows both.
    s.path_handles["@upload:a"] = PathHandleEntry{root / "upload.txt", PathHandleKind::upload, true, false, false};
    s.path_handles["@skillfs:k"] = PathHandleEntry{root / "skill", PathHandleKind::skill, true, false, false};
    s.path_handles["@folder:w"] = PathHandleEntry{root / "outside", PathHandleKind::mounted_folder, false, true, false};
    // Registered although nothing exists at this path, to show what happens when a root is missing
    // on disk.
    s.path_handles["@upload:gone"] =
        PathHandleEntry{root / "missing_dir", PathHandleKind::upload, true, true, false};
  }

  struct Case {
    std::string text;
    FsPathIntent intent;
    fs::path path;      // expected on success
    std::string error;  // expected text; empty for success
  };
  // A failed ASSERT leaves only this helper, so a loop that calls it still goes on to the next
  // case.
  void run(const Case& c) {
    auto r = resolve_path_handle(s, c.text, c.intent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // Comparing fs::path values looks at the spelling and not at the disk, so this pins the
      // exact form of the result, not merely the same file.
      EXPECT_EQ(*r, c.path) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text << " gave " << r->string();
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
};

TEST_F(Resolver, AcceptedReferencesGiveTheJoinedPath) {
  const auto R = FsPathIntent::read;
  const auto W = FsPathIntent::write;
  // The target need not exist, not even for reading: ws/a is never created and still resolves. The
  // session root matches in any case and allows both intents without an entry in path_handles.
  const Case cases[] = {
      {"@SESSION/sub/new.md", W, ws / "sub" / "new.md", ""},
      {"@Session/a", R, ws / "a", ""},
      {"@session / out.md ", W, ws / "out.md", ""},
      {"@session", R, ws, ""},
      {"@session/", W, ws, ""},
      {"@session/   ", R, ws, ""},
      {"@session/a\\b/./c//d", R, ws / "a" / "b" / "c" / "d", ""},
      {"@session/ a / b ", R, ws / "a" / "b", ""},
      {"@session/C:/x", W, ws / "C:" / "x", ""},
      // New nested folders canonicalise to the workspace itself.
      {"@session/new/deeper/file.txt", W, ws / "new" / "deeper" / "file.txt", ""},
      {"@upload:a", R, root / "upload.txt", ""},
      {"@folder:w/x.txt", W, root / "outside" / "x.txt", ""},
      // A root that does not exist: no suffix for both intents, a suffix for reading only.
      {"@upload:gone", R, root / "missing_dir", ""},
      {"@upload:gone", W, root / "missing_dir", ""},
      {"@upload:gone/x", R, root / "missing_dir" / "x", ""},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(Resolver, PlainTextFailuresInCheckOrder) {
  const auto R = FsPathIntent::read;
  const auto W = FsPathIntent::write;
  const std::string scope = "PATH_HANDLE_SCOPE_VIOLATION: ";
  // These failures are plain sentences, unlike the JSON objects for unknown handles. '@skill:'
  // without a name gets the placeholder '<skill-name>' in its advice. In '@session//etc' the first
  // slash ends the root, which leaves '/etc' as an absolute suffix.
  const Case cases[] = {
      {"session/x", R, {}, "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'session/x'"},
      {"   ", R, {}, "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got ''"},
      {"@", R, {}, "PATH_HANDLE_REQUIRED: invalid handle '@'"},
      {"@/x", R, {}, "PATH_HANDLE_REQUIRED: invalid handle '@/x'"},
      {"@skill:report-writer/SKILL.md", R, {},
       "SKILL_MENTION_PATH_HANDLE_MISUSE: '@skill:report-writer' is a skill mention token, not a file handle. Use "
       "'@skillfs:report-writer/...' for a specific loaded skill source."},
      {"@skill:", W, {},
       "SKILL_MENTION_PATH_HANDLE_MISUSE: '@skill:' is a skill mention token, not a file handle. Use "
       "'@skillfs:<skill-name>/...' for a specific loaded skill source."},
      {"@upload:a/x", R, {}, scope + "handle '@upload:a' points to file and cannot take suffix 'x'"},
      {"@session//etc", R, {}, scope + "handle suffix '/etc' cannot be absolute"},
      {"@session/\\\\server\\share", W, {}, scope + "handle suffix '\\\\server\\share' cannot be absolute"},
      {"@session/a/../b", W, {}, scope + "handle suffix 'a/../b' cannot use '..'"},
      {"@session/a/ .. /b", R, {}, scope + "handle suffix 'a/ .. /b' cannot use '..'"},
      {"@session/..", R, {}, scope + "handle suffix '..' cannot use '..'"},
      {"@upload:gone/x", W, {},
       scope + "resolved write path '" + (root / "missing_dir" / "x").string() + "' must stay under handle root '" +
           (root / "missing_dir").string() + "'"},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(Resolver, LinksLeadingOutFailForBothIntents) {
  const std::string escape = "PATH_HANDLE_SCOPE_VIOLATION: resolved ";
  fs::create_directory_symlink(root / "outside", ws / "out");
  // The target file is missing but its folder exists, so writing through this link would create a
  // file outside the workspace.
  fs::create_symlink(root / "outside" / "made.txt", ws / "dangling");
  // Here even the folders of the target are missing, so the link's destination has to be judged
  // without any of it existing.
  fs::create_symlink(root / "nowhere" / "deep" / "f", ws / "dangling_far");
  // The error quotes the joined path and the root as written, not where the link leads, so target
  // is given in that same form.
  auto expect_escape = [&](const std::string& text, FsPathIntent intent, const fs::path& target,
                           const fs::path& base, const std::string& name) {
    run({text, intent, {},
         escape + std::string(fs_path_intent_name(intent)) + " path '" + target.string() + "' escapes handle root '" +
             base.string() + "' for '" + name + "'"});
  };
  for (auto intent : {FsPathIntent::read, FsPathIntent::write}) {
    // An existing link, and a link as the nearest existing ancestor of a new file.
    expect_escape("@session/out", intent, ws / "out", ws, "@session");
    expect_escape("@session/out/new/file.txt", intent, ws / "out" / "new" / "file.txt", ws, "@session");
    // Dangling links are followed to where they point.
    expect_escape("@session/dangling", intent, ws / "dangling", ws, "@session");
    expect_escape("@session/dangling_far", intent, ws / "dangling_far", ws, "@session");
  }
  // Tried for reading only, because @skillfs:k does not permit writing and would fail with an
  // intent mismatch instead.
  expect_escape("@skillfs:k/up/upload.txt", FsPathIntent::read, root / "skill" / "up" / "upload.txt", root / "skill",
                "@skillfs:k");
  // Following the dangling link for the check must not create the file it points to.
  EXPECT_FALSE(fs::exists(root / "outside" / "made.txt"));
  // A link that stays inside passes.
  fs::create_directory_symlink(ws / "sub", ws / "inner");
  // The result keeps the link's name: ws/inner/x.md and not ws/sub/x.md.
  run({"@session/inner/x.md", FsPathIntent::write, ws / "inner" / "x.md", ""});
}

TEST_F(Resolver, RootsWrittenOtherwiseThanCanonicallyHoldWhatTheirFolderHolds) {
  fs::create_directory_symlink(ws, root / "ws_link");
  fs::create_directory_symlink(root / "outside", ws / "out");
  // Five spellings of the workspace: through a link, with "..", with a trailing slash, through the
  // skill folder's link to the parent, and with a final ".". A canonical target such as
  // ws/sub/x.md does not begin with ws_link, so the root must be made canonical too before the two
  // are compared.
  const fs::path roots[] = {root / "ws_link", ws / "sub" / "..", fs::path(ws.string() + "/"),
                            root / "skill" / "up" / "ws", ws / "."};
  for (const fs::path& folder : roots) {
    s.folder = folder;
    for (auto intent : {FsPathIntent::read, FsPathIntent::write}) {
      // The caller gets the folder back in its own spelling, for example ws_link/sub/x.md,
      // although the check worked on canonical paths.
      run({"@session/sub/x.md", intent, folder / "sub" / "x.md", ""});
      // The link "out" leads outside under every spelling, and the error too quotes the root as
      // the session holds it.
      run({"@session/out/f.txt", intent, {},
           "PATH_HANDLE_SCOPE_VIOLATION: resolved " + std::string(fs_path_intent_name(intent)) + " path '" +
               (folder / "out" / "f.txt").string() + "' escapes handle root '" + folder.string() + "' for '@session'"});
    }
  }
}

TEST_F(Resolver, UnknownHandlesGiveTheirGuidanceObjects) {
  // Unknown handles and forbidden intents fail with a JSON object as the error text, which says
  // what to use instead. The two suggested references are null where there is no replacement to
  // offer.
  struct ObjectCase {
    std::string text;
    FsPathIntent intent;
    std::string code;
    std::string handle;
    std::string message;
    std::string hint;
    nlohmann::json read_ref;
    nlohmann::json write_ref;
  };
  // The fallback hint, for handles that belong to none of the skill families below.
  const std::string generic = "Only handles explicitly listed in path_handles are valid.";
  const auto not_registered = [](const std::string& n) {
    return "handle '" + n + "' is not registered for current turn/session";
  };
  // Advice follows the form of the root. '@skillfs:pdf' has its own name put into the suggestion,
  // while '@skill' gets '<name>'. '@session\out.md' and '@sessions' are near misses that are
  // looked up as roots of their own. The last two handles are registered but lack the requested
  // permission, so their code is an intent mismatch.
  const ObjectCase cases[] = {
      {"@tool:abc/x", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@tool:abc",
       "handle '@tool:abc' was never published by a prior tool result", generic, nullptr, nullptr},
      {"@skill", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@skill", not_registered("@skill"),
       "Use '@skillfs:<name>/...' for a specific loaded skill source, or '@session/...' for general session files.",
       "@skillfs:<name>/...", "@session/..."},
      {"@skillfs:pdf/a", FsPathIntent::write, "PATH_HANDLE_NOT_FOUND", "@skillfs:pdf", not_registered("@skillfs:pdf"),
       "Load the skill first to register its stable source handle. Read skill source via '@skillfs:<name>/...'. To "
       "modify the skill source itself, use skills.update with files[].",
       "@skillfs:pdf/...", "@session/..."},
      {"@skillws:w", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@skillws:w", not_registered("@skillws:w"),
       "Use this named skill workspace only when it is listed in the session registry, or use '@session/...' for "
       "general writable session files.",
       "@skillws:w/...", "@session/..."},
      {"@skill_workspace/x", FsPathIntent::write, "PATH_HANDLE_NOT_FOUND", "@skill_workspace",
       not_registered("@skill_workspace"),
       "Use '@skillws:<name>/...' only when that named skill workspace is listed in the registry, or use "
       "'@session/...' for general writable session files.",
       "@skillws:<name>/...", "@session/..."},
      {" @upload:x/more ", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@upload:x", not_registered("@upload:x"),
       generic, nullptr, nullptr},
      {"@session\\out.md", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@session\\out.md",
       not_registered("@session\\out.md"), generic, nullptr, nullptr},
      {"@sessions/a", FsPathIntent::read, "PATH_HANDLE_NOT_FOUND", "@sessions", not_registered("@sessions"), generic,
       nullptr, nullptr},
      {"@skillfs:k/a", FsPathIntent::write, "PATH_HANDLE_INTENT_MISMATCH", "@skillfs:k",
       "handle '@skillfs:k' does not permit write",
       "Skill source handles are read-only. Read skill source via '@skillfs:<name>/...'; write session files under "
       "'@session/...' or a listed writable skill workspace '@skillws:<name>/...'. To modify the skill source "
       "itself, use skills.update with files[].",
       "@skillfs:k/...", "@session/..."},
      {"@folder:w/a", FsPathIntent::read, "PATH_HANDLE_INTENT_MISMATCH", "@folder:w",
       "handle '@folder:w' does not permit read",
       "Use the handle only for intents explicitly permitted by its published contract.", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_path_handle(s, c.text, c.intent);
    ASSERT_FALSE(r) << c.text;
    // The code appears under both "error" and "error_code", and the handle is the trimmed root
    // without its suffix: ' @upload:x/more ' is reported as '@upload:x'.
    const nlohmann::json expected = {
        {"error", c.code},         {"error_code", c.code},
        {"hint", c.hint},          {"message", c.message},
        {"requested_handle", c.handle},
        {"requested_intent", std::string(fs_path_intent_name(c.intent))},
        {"retryable", false},      {"suggested_read_ref", c.read_ref},
        {"suggested_write_ref", c.write_ref},
    };
    // This json type sorts its keys, so dump() gives the same text whatever order they are listed
    // in above, and the error has to match it byte for byte.
    EXPECT_EQ(r.error(), expected.dump()) << c.text;
  }
}

TEST_F(Resolver, FailuresChangeNothing) {
  fs::create_directory_symlink(root / "outside", ws / "out");
  // A full copy of the session, compared at the end to show that a failed call neither adds nor
  // alters a handle.
  const LiveSessionRuntime before = s;
  const auto listing = [&] {
    std::vector<std::string> names;
    // By default this iterator lists links to folders but does not enter them, so skill/up, which
    // points back to root, causes no endless walk.
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    // Directory order is unspecified, so two listings can be compared only after sorting.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = listing();
  // One failure of each sort: a link leading out, an unknown handle, a missing write permission
  // and a ".." in the suffix. Writing is the intent that could tempt the resolver to create
  // folders such as out/new.
  for (const char* text : {"@session/out/new/a.txt", "@tool:x/a", "@skillfs:k/a", "@session/../a"}) {
    EXPECT_FALSE(resolve_path_handle(s, text, FsPathIntent::write)) << text;
  }
  EXPECT_EQ(s, before);
  EXPECT_EQ(listing(), files_before);
}

TEST_F(Resolver, ScopePathCanonicalisesTheNearestExistingAncestor) {
  // None of a, a/b and a/b/c exists, so the walk upwards stops at ws. The missing part is not
  // appended to the result.
  EXPECT_EQ(canonicalize_scope_path(ws / "a" / "b" / "c").value(), ws);
  EXPECT_EQ(canonicalize_scope_path(ws / "sub").value(), ws / "sub");
  // A relative path whose first part does not exist runs out of ancestors. It is not looked up
  // from the current folder, so the result is an error.
  EXPECT_EQ(canonicalize_scope_path("no_such_folder_q7/x").error(),
            "PATH_HANDLE_SCOPE_VIOLATION: could not resolve any existing ancestor for 'no_such_folder_q7/x'");
  // Two links that point at each other. Such a loop is an error of its own: it is not treated as a
  // missing file, which would have given ws as the nearest ancestor.
  fs::create_symlink(ws / "loop_a", ws / "loop_b");
  fs::create_symlink(ws / "loop_b", ws / "loop_a");
  const auto looped = canonicalize_scope_path(ws / "loop_a");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().starts_with("Failed to canonicalize path scope '")) << looped.error();
  // A root that is a file is not checked further.
  EXPECT_TRUE(check_resolved_path_scope("@upload:a", root / "upload.txt", "/etc/passwd", FsPathIntent::read));
}

// An intent is read from a plain string or from an object whose single key names it, here with a
// null value. Names are case-sensitive, so "Read" is unknown. An object with two keys is refused
// instead of one being picked, and a number is no intent at all.
TEST(PathIntent, ReadsStringOrSingleKeyMap) {
  EXPECT_EQ(read_json<FsPathIntent>(nlohmann::json("write")).value(), FsPathIntent::write);
  EXPECT_EQ(read_json<FsPathIntent>(nlohmann::json::parse(R"({"read":null})")).value(), FsPathIntent::read);
  EXPECT_TRUE(read_json<FsPathIntent>(nlohmann::json("Read")).error().starts_with("unknown variant `Read`"));
  EXPECT_FALSE(read_json<FsPathIntent>(nlohmann::json::parse(R"({"read":null,"write":null})")));
  EXPECT_FALSE(read_json<FsPathIntent>(nlohmann::json(1)));
}

}  // namespace
}  // namespace halvet
