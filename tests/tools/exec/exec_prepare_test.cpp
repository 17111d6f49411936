/*
 * Checks what is worked out before a command starts: the environment overrides, the program's
 * path, the argument check, the working folder and the handles for output files. Each test calls
 * one of these functions directly; the programs it creates are only looked up. Handles resolve
 * against session.path_handles, which a test fills before the call. Refusals are mostly compared
 * whole, because their text is part of what callers receive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/exec/exec_prepare.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class ExecPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder is made canonical first, because the resolved paths are compared as text and
    // a symbolic link in it would make them differ. canonical needs an existing path, so the new
    // folder's name is added afterwards.
    session.folder = fs::canonical(dir.path()) / "session";
    fs::create_directories(session.folder);
  }

  // An executable (or not) regular file.
  static void put_program(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written before the permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }

  testing::TempDir dir;
  LiveSessionRuntime session;
};

TEST_F(ExecPrepareTest, EnvAllowListByNameAndPrefix) {
  // Letter case is ignored, as "path" and "node_options" show. Some entries match as prefixes:
  // "UV_" passes by itself, and so does "VIRTUAL_ENVX".
  for (const char* name : {"CI", "path", "Lang", "TMPDIR", "NO_PROXY", "UV_", "UV_CACHE_DIR", "PYTHON", "PYTHONPATH",
                           "VIRTUAL_ENV", "VIRTUAL_ENVX", "node_options", "HALVET_X", "NPM_CONFIG_REGISTRY"})
    EXPECT_TRUE(is_exec_env_name_allowed(name)) << name;
  // Near misses of the list: "PATHEXT" and "CIX" show that PATH and CI match only as whole names,
  // and "UV" lacks the underscore its prefix needs.
  for (const char* name : {"PATHEXT", "USERNAME", "SYSTEMDRIVE", "ALL_PROXY", "LD_PRELOAD", "LLM_API_KEY", "NPM_TOKEN",
                           "UV", "CIX"})
    EXPECT_FALSE(is_exec_env_name_allowed(name)) << name;
}

TEST_F(ExecPrepareTest, EnvOverridesTrimSortAndFingerprint) {
  // "Path" and "PATH" both pass the check and stay two separate variables; ignoring case decides
  // only whether a name is allowed.
  auto env = collect_exec_env_overrides(
      std::map<std::string, std::string>{{" PYTHONPATH ", "a"}, {"Path", "/x"}, {"PATH", "/y"}, {"CI", "a"}});
  ASSERT_TRUE(env) << env.error();
  // Keys are sorted by byte value after trimming, so capitals come before small letters: "PATH",
  // then "PYTHONPATH", then "Path".
  EXPECT_EQ(env->env_keys, (std::vector<std::string>{"CI", "PATH", "PYTHONPATH", "Path"}));
  // A fingerprint is the name with the first 16 hex digits of the value's SHA-256, so two runs can
  // be compared without showing the value.
  const std::string digest = sha256_hex("a").substr(0, 16);
  EXPECT_EQ(env->env_fingerprints.front(), "CI=" + digest);
  EXPECT_EQ(env->env_fingerprints.back(), "Path=" + sha256_hex("/x").substr(0, 16));
  EXPECT_EQ(env->overrides.at("PYTHONPATH"), "a");

  EXPECT_EQ(collect_exec_env_overrides(std::map<std::string, std::string>{{"  ", "v"}}).error(),
            "EXEC_ENV_INVALID: environment variable names must be non-empty");
  // The refusal shows the trimmed name, without the blank that was passed.
  EXPECT_EQ(collect_exec_env_overrides(std::map<std::string, std::string>{{" LD_PRELOAD", "x"}}).error(),
            "EXEC_ENV_NOT_ALLOWED: 'LD_PRELOAD' is not in the exec env allowlist");
  EXPECT_EQ(collect_exec_env_overrides(std::map<std::string, std::string>{{"PATHEXT", ".EXE"}}).error(),
            "EXEC_ENV_NOT_ALLOWED: 'PATHEXT' is not in the exec env allowlist");
}

TEST_F(ExecPrepareTest, ExecutableResolutionOnLinux) {
  const fs::path a = session.folder / "a";
  const fs::path b = session.folder / "b";
  put_program(b / "tool");
  put_program(a / "plain", false);  // not executable: skipped
  put_program(b / "plain");
  put_program(session.folder / "rel" / "mine");
  // Fills the overrides directly, without the trimming and checking of collect_exec_env_overrides.
  // The key is "path" by default, so most cases also prove that the search path is found under a
  // lower-case name.
  const auto with_path = [](const std::string& path, const char* name = "path") {
    ExecEnvOverrides env;
    env.overrides[name] = path;
    return env;
  };
  const std::string cwd = session.folder.native();
  struct Case {
    const char* name;
    std::string command;
    ExecEnvOverrides env;
    fs::path expected;
  };
  // HOME is set to a known value, so that the "~/bin/x" case has a fixed answer.
  ScopedEnv home("HOME", "/home/someone");
  // Only a bare name is searched for and must be executable. A name with a slash comes back
  // without a check that it exists, and a bare name found nowhere comes back trimmed, so the
  // failure shows up when the program is started.
  const Case cases[] = {
      {"lower-case path override is found", "tool", with_path(a.native() + ":" + b.native()), b / "tool"},
      {"executable bit needed", "plain", with_path(a.native() + ":" + b.native()), b / "plain"},
      {"relative entry under the working folder", "mine", with_path("rel"), session.folder / "rel" / "mine"},
      {"home expansion, unchecked", "~/bin/x", with_path(a.native()), fs::path("/home/someone/bin/x")},
      {"not found keeps the name", " nothing-here ", with_path(a.native()), fs::path("nothing-here")},
      // The child resolves it from its working folder, so it is made absolute from there.
      {"a relative path is taken from the working folder", "./sub/x", with_path(a.native()),
       session.folder / "./sub/x"},
      {"an absolute path is taken as given", "/proc/self/cwd/x", with_path(a.native()), fs::path("/proc/self/cwd/x")},
  };
  // Paths are compared element by element without being normalised, so "./sub/x" must keep its dot
  // after being joined to the working folder.
  for (const Case& c : cases) EXPECT_EQ(resolve_exec_executable(c.command, cwd, c.env), c.expected) << c.name;

  // First folder wins.
  put_program(a / "tool");
  // Until now folder a held no "tool", so the search went on to b; the same search path now has to
  // stop at a.
  EXPECT_EQ(resolve_exec_executable("tool", cwd, with_path(a.native() + ":" + b.native(), "PATH")), a / "tool");
}

TEST_F(ExecPrepareTest, ArgvHandleCheckRefusesSkillSourcesOnly) {
  // Both a prefix and a path are needed for a refusal: "@skillfs:demo" and "@skill" name no file
  // and pass. The upper-case "@SKILLFS:" passes as well, while the mixed-case "@Skill/" below is
  // refused.
  const std::vector<std::string> passing = {"@skillfs:demo", "@SKILLFS:demo/x.py", "@session/a.txt", "plain", "@skill"};
  EXPECT_EQ(check_exec_argv_handles(passing), std::nullopt);
  for (const char* refused : {"@skillfs:demo/run.py", " @Skill/x.py "}) {
    const std::vector<std::string> args = {"ok", refused};
    auto refusal = check_exec_argv_handles(args);
    ASSERT_TRUE(refusal) << refused;
    const auto doc = nlohmann::json::parse(*refusal);
    EXPECT_EQ(doc["code"], "EXEC_ARG_HANDLE_UNRESOLVED");
    // For the padded argument the document must show the trimmed form; the other one is reported
    // as given.
    EXPECT_EQ(doc["argument"], std::string(refused).find(' ') == 0 ? "@Skill/x.py" : refused);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(*refusal, doc.dump());  // compact, keys in order
  }
}

TEST_F(ExecPrepareTest, WorkingFolderIsCreatedCanonicalAndChecked) {
  // With no reference the run takes place in the session folder, the same place that a padded
  // "@session" gives. The reported cwd_ref is "@session" in each case.
  for (const auto& ref : std::vector<std::optional<std::string>>{std::nullopt, "", "  @session  "}) {
    auto folder = resolve_exec_working_folder(session, ref);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->cwd_ref, "@session");
    EXPECT_EQ(folder->cwd_path, session.folder.native());
    EXPECT_EQ(folder->cwd_root, session.folder.native());
  }
  // Neither x nor y exists yet; resolving the reference creates both, so a command can start in a
  // new folder.
  auto nested = resolve_exec_working_folder(session, std::string("@session/x/y"));
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->cwd_path, (session.folder / "x" / "y").native());
  EXPECT_TRUE(fs::is_directory(session.folder / "x" / "y"));

  std::ofstream(session.folder / "file.txt") << "x";
  // Something that exists but is not a folder is refused, and the message gives both the real path
  // and the reference it came from.
  EXPECT_EQ(resolve_exec_working_folder(session, std::string("@session/file.txt")).error(),
            "EXEC_CWD_INVALID: '" + (session.folder / "file.txt").string() +
                "' resolved from '@session/file.txt' is not a directory");
  // /tmp is a real folder, but a plain path is still refused: the working folder has to be named
  // through a handle.
  auto plain = resolve_exec_working_folder(session, std::string("/tmp"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("PATH_HANDLE_REQUIRED")) << plain.error();
}

TEST_F(ExecPrepareTest, OutputRefsAreUniqueAndCopyTheBaseEntry) {
  fs::create_directories(session.folder / "out");
  session.path_handles["@out"] = PathHandleEntry{session.folder / "out", PathHandleKind::mounted_folder, true, true, false};
  auto handles =
      resolve_exec_output_refs(session, std::vector<std::string>{"@out/a.txt", " @out/a.txt ", "@out/b.txt"});
  ASSERT_TRUE(handles) << handles.error();
  ASSERT_EQ(handles->size(), 2u);
  // The access flags and the kind come from the "@out" entry, not from the file.
  EXPECT_EQ((*handles)[0], (ExecPublishedPathHandle{"@out/a.txt", (session.folder / "out" / "a.txt").native(), true,
                                                    true, "mounted_folder"}));
  // One blank reference fails the whole list, even after a good one.
  EXPECT_EQ(resolve_exec_output_refs(session, std::vector<std::string>{"@out/a", " "}).error(),
            "EXEC_ARGS_INVALID: output_refs must not contain empty handles");
  EXPECT_EQ(resolve_exec_output_refs(session, std::vector<std::string>{"@nope/a"}).error(),
            "PATH_HANDLE_NOT_FOUND: base handle '@nope' not found");
}

TEST_F(ExecPrepareTest, PublishedHandleRecordForms) {
  const ExecPublishedPathHandle h{"@tool:c:stdout", "/p", true, false, "tool_output"};
  // Keys keep the order of the fields, with kind last, whereas the same handle attached to a
  // result in the output tests has its keys sorted.
  EXPECT_EQ(h.to_json().dump(), R"({"handle":"@tool:c:stdout","path":"/p","readable":true,"writable":false,"kind":"tool_output"})");
  // Reading goes by name: the order of the keys does not matter and the unknown "x" is ignored.
  auto named = ExecPublishedPathHandle::from_json(
      nlohmann::json::parse(R"({"kind":"tool_output","writable":false,"readable":true,"path":"/p","handle":"@tool:c:stdout","x":1})"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, h);
  // An array is accepted too, its values taken in field order. It needs exactly five: four and six
  // elements are both refused below.
  auto positional = ExecPublishedPathHandle::from_json(nlohmann::json::array({"@tool:c:stdout", "/p", true, false, "tool_output"}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, h);
  auto missing = ExecPublishedPathHandle::from_json(nlohmann::json::parse(R"({"handle":"h","path":"p","readable":true,"writable":false})"));
  EXPECT_EQ(missing.error(), "missing field `kind`");
  auto short_form = ExecPublishedPathHandle::from_json(nlohmann::json::array({"h", "p", true, false}));
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().find("struct ExecPublishedPathHandle with 5 elements"), std::string::npos);
  EXPECT_FALSE(ExecPublishedPathHandle::from_json(nlohmann::json::array({"h", "p", true, false, "k", 1})));
}

TEST_F(ExecPrepareTest, RootFoldersHoldWritableHandlesOnceSorted) {
  // "@w" points at the session folder itself, which must appear once in the list. "@r" is left out
  // because it is not writable, and "@m" is listed although its folder does not exist.
  session.path_handles["@w"] = PathHandleEntry{session.folder, PathHandleKind::mounted_folder, true, true, false};
  session.path_handles["@r"] = PathHandleEntry{"/usr", PathHandleKind::mounted_folder, true, false, false};
  session.path_handles["@m"] = PathHandleEntry{"/no/such/dir", PathHandleKind::mounted_folder, true, true, false};
  EXPECT_EQ(collect_session_root_folders(session),
            (std::vector<std::string>{"/no/such/dir", session.folder.native()}));
}

}  // namespace
}  // namespace halvet
