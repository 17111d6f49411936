/*
 * Checks how the environment for started programs is built: the folder list and PATH text,
 * PATHEXT, the lookup of names and executables, and the removal of secrets from a child's
 * variables. The fixture clears the variables that steer the builder, and its build() sets a few
 * back for one call, so each expected list depends only on the test's own input. Two cell tests
 * check that a first stored value stays in place for its whole lifetime. The remaining tests call
 * free functions directly, with temporary folders and files where the result depends on the disk.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fstream>

#include "infra/env_file.h"
#include "infra/host_command_env.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using HostVars = std::vector<std::pair<std::string, std::string>>;

// Every variable the builder reads, unset for the test and restored afterwards.
class HostCommandEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this clearing, a HOME or CARGO_HOME of the machine running the tests would add
    // folders to the expected lists. A variable newly read by the builder has to be added here
    // too.
    for (const char* name : {"PATH", "PATHEXT", "HOME", "USERPROFILE", "XDG_BIN_HOME", "CARGO_HOME", "GOPATH",
                             "PNPM_HOME", "BUN_INSTALL", "DENO_INSTALL", "NPM_CONFIG_PREFIX", "PYENV_ROOT", "VOLTA_HOME", "FNM_DIR", "XDG_DATA_HOME",
                             "NVM_DIR"}) {
      // The guards sit behind pointers so that the growing vector moves only pointers, not the
      // guards themselves. The test framework creates a new fixture object per test, so they last
      // for exactly one test.
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // The builder's result with `vars` set on top of the cleared environment.
  static HostCommandEnv build(const HostVars& vars) {
    // These guards end with the function, after the return value has been built. The variables are
    // therefore set only while the builder runs, and a second build() in the same test starts from
    // the cleared environment again.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
    return build_host_command_env();
  }

  static std::vector<std::string> dirs(const HostCommandEnv& env) {
    std::vector<std::string> out;
    // Comparing raw text is stricter than comparing path objects, for which "/npm//bin" equals
    // "/npm/bin". The case about a trailing slash that is not doubled can only fail because of
    // this.
    for (const auto& dir : env.path_dirs) out.push_back(dir.native());
    return out;
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// The folders derived from a home directory, in the order the builder must produce them. Order
// matters, because the first folder holding a program wins the search.
std::vector<std::string> home_dirs(const std::string& home) {
  return {home + "/.local/bin", home + "/bin",      home + "/.cargo/bin",  home + "/go/bin",
          home + "/.bun/bin",   home + "/.deno/bin", home + "/.pyenv/shims"};
}

TEST_F(HostCommandEnvTest, ToolFoldersFollowTheInheritedPathInFixedOrder) {
  // Each variable has its own rule: XDG_BIN_HOME and PNPM_HOME are used as they are, PYENV_ROOT
  // gets "shims", the others get "bin". XDG_BIN_HOME and GOPATH may list several folders, so
  // "/gp1:/gp2" gives "/gp1/bin" and "/gp2/bin". XDG_BIN_HOME comes before the home folders, the
  // other variables after them.
  const HostCommandEnv env = build({{"PATH", "/usr/bin:/bin"},
                                    {"HOME", "/h"},
                                    {"XDG_BIN_HOME", "/xdg1:/xdg2"},
                                    {"CARGO_HOME", "/cargo"},
                                    {"GOPATH", "/gp1:/gp2"},
                                    {"PNPM_HOME", "/pnpm"},
                                    {"BUN_INSTALL", "/bun"},
                                    {"DENO_INSTALL", "/deno"},
                                    {"NPM_CONFIG_PREFIX", "/npm"},
                                    {"PYENV_ROOT", "/pyenv"}});
  const std::vector<std::string> expected = {
      "/usr/bin",     "/bin",         "/xdg1",         "/xdg2",      "/h/.local/bin", "/h/bin",
      "/h/.cargo/bin", "/h/go/bin",   "/h/.bun/bin",   "/h/.deno/bin", "/h/.pyenv/shims", "/cargo/bin",
      "/gp1/bin",     "/gp2/bin",     "/pnpm",         "/bun/bin",   "/deno/bin",     "/npm/bin",
      "/pyenv/shims"};
  EXPECT_EQ(dirs(env), expected);
  std::string joined;
  // The separator goes before each entry but the first, so the text neither starts nor ends with
  // ":". An empty entry at either end would be a different search path.
  for (const auto& dir : expected) joined += (joined.empty() ? "" : ":") + dir;
  EXPECT_EQ(env.env.at("PATH"), joined);
  // The two entries are PATH and PATHEXT. PATHEXT is present although the fixture unset it,
  // because the builder fills in a default.
  EXPECT_EQ(env.env.size(), 2u);
}

// One row of the table below: the variables to set and the exact folder list that must result. The
// name is printed when the row fails.
struct PathCase {
  const char* name;
  HostVars vars;
  std::vector<std::string> dirs;
};

TEST_F(HostCommandEnvTest, SearchPathCases) {
  // In the first row the fifth entry "/Tools" repeats the first and is dropped, while "/tools" and
  // "/Tools/" differ as text and stay. A folder already in PATH keeps its place there and is not
  // added again with the home folders. For CARGO_HOME ":/c:" the two empty parts yield nothing, so
  // only "/c/bin" results.
  const std::vector<PathCase> cases = {
      {"entries compared exactly: case and trailing slash matter",
       {{"PATH", "/Tools:/usr/bin:/tools:/Tools/:/Tools"}},
       {"/Tools", "/usr/bin", "/tools", "/Tools/"}},
      {"empty entries disappear", {{"PATH", "::/a::/b:"}}, {"/a", "/b"}},
      {"nothing set", {}, {}},
      {"USERPROFILE stands in for an unset HOME", {{"USERPROFILE", "/up"}}, home_dirs("/up")},
      {"HOME wins over USERPROFILE", {{"HOME", "/h"}, {"USERPROFILE", "/up"}}, home_dirs("/h")},
      {"an empty HOME counts as unset", {{"HOME", ""}, {"USERPROFILE", "/up"}}, home_dirs("/up")},
      {"without a home the variable folders still apply", {{"PYENV_ROOT", "/p"}}, {"/p/shims"}},
      {"two CARGO_HOME entries each get bin", {{"CARGO_HOME", "/c1:/c2"}}, {"/c1/bin", "/c2/bin"}},
      {"empty entries of a variable add no relative folder", {{"CARGO_HOME", ":/c:"}, {"GOPATH", ""}}, {"/c/bin"}},
      {"a listed tool folder keeps its inherited place",
       {{"PATH", "/h/.cargo/bin:/usr/bin"}, {"HOME", "/h"}},
       {"/h/.cargo/bin", "/usr/bin", "/h/.local/bin", "/h/bin", "/h/go/bin", "/h/.bun/bin", "/h/.deno/bin",
        "/h/.pyenv/shims"}},
      {"candidates are de-duplicated among themselves",
       {{"CARGO_HOME", "/h/.cargo"}, {"XDG_BIN_HOME", "/h/bin"}, {"HOME", "/h"}},
       {"/h/bin", "/h/.local/bin", "/h/.cargo/bin", "/h/go/bin", "/h/.bun/bin", "/h/.deno/bin", "/h/.pyenv/shims"}},
      {"a trailing slash on an entry is not doubled",
       {{"NPM_CONFIG_PREFIX", "/npm/"}},
       {"/npm/bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirs(build(c.vars)), c.dirs) << c.name;
  }
}

TEST_F(HostCommandEnvTest, UnjoinableEntryFallsBackToTheInheritedText) {
  // A home folder holding ":" cannot be written into a ":"-separated list.
  HostCommandEnv env = build({{"PATH", "/a:/a::/b"}, {"HOME", "/odd:home"}});
  // The text comes back exactly as inherited, with its repeated and empty entries, and the tool
  // folders are missing from it. Joining the home folder in would make readers split it into
  // "/odd" and "home/...".
  EXPECT_EQ(env.env.at("PATH"), "/a:/a::/b");
  EXPECT_EQ(env.path_dirs.front(), "/a");
  // The list has no separator problem, so it still carries the home folders. "/a:/a::/b" shrinks
  // to "/a" and "/b", which puts the first home folder at index 2.
  EXPECT_EQ(env.path_dirs.at(2), "/odd:home/.local/bin");

  env = build({{"HOME", "/odd:home"}});
  // With no inherited PATH the fallback is an empty text, but the key is still there, so at() does
  // not throw.
  EXPECT_EQ(env.env.at("PATH"), "");
}

TEST_F(HostCommandEnvTest, NonUtf8EntriesStayRawInTheListAndAreReplacedInTheText) {
  const HostCommandEnv env = build({{"PATH", "/caf\xe9:/caf\xe8"}});
  ASSERT_EQ(env.path_dirs.size(), 2u);  // two distinct byte strings stay two entries
  // Each name ends in a single byte that is not valid UTF-8, and the text gets the three-byte
  // replacement character for it. Both text entries then read the same, so duplicates have to be
  // removed on the raw bytes, before the replacement.
  EXPECT_EQ(env.path_dirs[0].native(), "/caf\xe9");
  EXPECT_EQ(env.env.at("PATH"), "/caf\xef\xbf\xbd:/caf\xef\xbf\xbd");
}

TEST_F(HostCommandEnvTest, Pathext) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // " .exe ;com;;" is split at ";", each part is trimmed, "com" gets its missing dot, letters
  // become upper case and empty parts go, leaving ".EXE;.COM". When no part is left, the default
  // list is used, just as for an absent value. Trimming also covers the no-break space and the
  // ideographic space.
  const std::vector<Case> cases = {
      {" .exe ;com;;", ".EXE;.COM"},
      {";;;", ".COM;.EXE;.BAT;.CMD"},
      {"", ".COM;.EXE;.BAT;.CMD"},
      {std::nullopt, ".COM;.EXE;.BAT;.CMD"},
      {".Py\u00a0;\u3000.js", ".PY;.JS"},
      {".caf\xc3\xa9", ".CAF\xc3\xa9"},  // only ASCII letters change case
  };
  for (const auto& c : cases) {
    // The view points into the string held by the table row, which outlives the call.
    const auto arg = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(normalize_pathext(arg), c.expected) << c.value.value_or("<absent>");
  }
  // The same normalisation has to apply when the value comes from the process environment and not
  // from a direct argument.
  EXPECT_EQ(build({{"PATHEXT", "py;.Rb"}}).env.at("PATHEXT"), ".PY;.RB");
  // Not valid Unicode counts as absent.
  EXPECT_EQ(build({{"PATHEXT", ".ex\xff"}}).env.at("PATHEXT"), ".COM;.EXE;.BAT;.CMD");
}

TEST(SplitUniquePaths, DistinctNonEmptyEntriesInOrder) {
  EXPECT_TRUE(split_unique_paths(std::nullopt).empty());
  EXPECT_TRUE(split_unique_paths("").empty());
  // From "/b::/a:/b:rel:/A:/a:" the empty parts and the second "/b" and "/a" are dropped. First
  // appearance decides the order, relative entries are kept, and "/A" is distinct from "/a".
  const std::vector<std::filesystem::path> expected = {"/b", "/a", "rel", "/A"};
  EXPECT_EQ(split_unique_paths("/b::/a:/b:rel:/A:/a:"), expected);
}

TEST(HostCommandEnvCellTest, FirstValueWinsForEveryThread) {
  HostCommandEnvCell cell;
  // peek() reports an empty cell as null and does not build a value, unlike the process-wide
  // getter used in the next test.
  EXPECT_EQ(cell.peek(), nullptr);
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element without a lock. Growing the vector
  // in the threads would be a data race.
  std::vector<const HostCommandEnv*> seen(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the block, so the reads of
    // "seen" below happen after all the writes.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&cell, &seen, i] {
        HostCommandEnv value;
        value.env["PATH"] = "/t" + std::to_string(i);
        // store() returns the value the cell kept, which may be another thread's. Comparing
        // addresses shows that the eight callers share one object and not equal copies.
        seen[i] = &cell.store(std::move(value));
      });
    }
  }
  const HostCommandEnv* winner = cell.peek();
  ASSERT_NE(winner, nullptr);
  for (const HostCommandEnv* s : seen) EXPECT_EQ(s, winner);
  EXPECT_EQ(&cell.get(), winner);

  HostCommandEnv late;
  late.env["PATH"] = "/late";
  // A store into a filled cell discards its argument and returns the kept value, so references
  // handed out earlier stay valid.
  EXPECT_EQ(&cell.store(std::move(late)), winner);
  EXPECT_NE(winner->env.at("PATH"), "/late");
}

TEST(HostCommandEnvCellTest, ProcessValueIsBuiltOnceAndNeverRefreshed) {
  // Another test in this process may already have built the value, so the text is compared with
  // itself and not with a fixed PATH.
  const HostCommandEnv& first = host_command_env();
  // A copy, not a reference: a refresh in place would otherwise change both sides of the later
  // comparison.
  const std::string path_text = first.env.at("PATH");
  {
    ScopedEnv changed("PATH", "/changed/after/first/use");
    EXPECT_EQ(&host_command_env(), &first);
    EXPECT_EQ(host_command_env().env.at("PATH"), path_text);
    HostCommandEnv other;
    other.env["PATH"] = "/other";
    EXPECT_EQ(&store_host_command_env(std::move(other)), &first);
  }
}

// Creates `path` (and its parents) as a file with `mode`.
void make_host_file(const std::filesystem::path& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, before the mode is set. Setting the
  // mode separately gives exactly the wanted bits, whatever the process umask is.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

void make_host_dir(const std::filesystem::path& path) { std::filesystem::create_directories(path); }

TEST_F(HostCommandEnvTest, NodeVersionManagerFoldersFollowTheFixedOnesWhenTheyExist) {
  testing::TempDir tmp;
  // All version manager trees live under a temporary home, so Node installations of the machine
  // running the test do not count.
  const std::filesystem::path home = tmp.path() / "home";
  make_host_dir(home / ".volta/bin");
  make_host_dir(home / ".fnm/aliases/default/bin");
  make_host_dir(home / ".nvm/versions/node/v18.20.0/bin");
  make_host_dir(home / ".nvm/versions/node/v20.9.0/bin");
  // This version and v20.9.0 check that the parts compare as numbers: as text "9" would sort above
  // "11". The "not-a-version" folder would sort last as text and must be ignored.
  make_host_dir(home / ".nvm/versions/node/v20.11.1/bin");
  make_host_dir(home / ".nvm/versions/node/v22.1.0/bin");
  make_host_dir(home / ".nvm/versions/node/not-a-version/bin");
  make_host_dir(home / ".nvm/alias");

  std::vector<std::string> fixed = home_dirs(home.native());
  // Builds afresh for each call, so files written between two calls change the next result. The
  // expected list is the seven home folders followed by the tail.
  auto expect_tail = [&](const HostVars& vars, const std::vector<std::string>& tail, const char* what) {
    std::vector<std::string> expected = fixed;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(dirs(build(vars)), expected) << what;
  };
  const std::string h = home.native();
  // No alias file: the newest installed version.
  expect_tail({{"HOME", h}}, {h + "/.volta/bin", h + "/.fnm/aliases/default/bin", h + "/.nvm/versions/node/v22.1.0/bin"},
              "defaults under home");
  // "20" matches v20.9.0 and v20.11.1, and the newer one is taken. The line break at the end of
  // the file must not count as part of the version.
  std::ofstream(home / ".nvm/alias/default") << "20\n";
  expect_tail({{"HOME", h}}, {h + "/.volta/bin", h + "/.fnm/aliases/default/bin", h + "/.nvm/versions/node/v20.11.1/bin"},
              "a major version prefix takes its newest install");
  std::ofstream(home / ".nvm/alias/default") << "v18.20.0";
  expect_tail({{"HOME", h}}, {h + "/.volta/bin", h + "/.fnm/aliases/default/bin", h + "/.nvm/versions/node/v18.20.0/bin"},
              "an exact version");
  // The slash leads into a subfolder of the alias folder: "lts/iron" is read from alias/lts/iron,
  // which in turn names v20.9.0.
  std::ofstream(home / ".nvm/alias/default") << "lts/iron";
  make_host_dir(home / ".nvm/alias/lts");
  std::ofstream(home / ".nvm/alias/lts/iron") << "v20.9.0";
  expect_tail({{"HOME", h}}, {h + "/.volta/bin", h + "/.fnm/aliases/default/bin", h + "/.nvm/versions/node/v20.9.0/bin"},
              "an alias naming another alias");
  std::ofstream(home / ".nvm/alias/default") << "16";
  expect_tail({{"HOME", h}}, {h + "/.volta/bin", h + "/.fnm/aliases/default/bin", h + "/.nvm/versions/node/v22.1.0/bin"},
              "a default that is not installed falls back to the newest");

  // The variables replace the home defaults; a variable naming a missing tree adds nothing.
  make_host_dir(tmp.path() / "volta/bin");
  // Below XDG_DATA_HOME the folder is "fnm" without a dot, while directly below the home it is
  // ".fnm".
  make_host_dir(tmp.path() / "data/fnm/aliases/default/bin");
  const std::string t = tmp.path().native();
  expect_tail({{"HOME", h}, {"VOLTA_HOME", t + "/volta"}, {"XDG_DATA_HOME", t + "/data"}, {"NVM_DIR", t + "/none"}},
              {t + "/volta/bin", t + "/data/fnm/aliases/default/bin"}, "variables first");
  // The home still holds working .volta and .fnm trees, yet they are not used, because the
  // variables are set. Only the nvm folder, whose variable is unset, comes from the home.
  expect_tail({{"HOME", h}, {"FNM_DIR", t + "/nofnm"}, {"VOLTA_HOME", t + "/novolta"}},
              {h + "/.nvm/versions/node/v22.1.0/bin"}, "set variables are not second-guessed");
}

TEST(LookupEnvVar, ExactNameFirstThenAsciiCaseInsensitive) {
  const std::map<std::string, std::string> env = {{"PATH", "/exact"}, {"Path", "/mixed"}, {"pathext", ".X"}};
  EXPECT_EQ(lookup_env_var(env, "PATH"), "/exact");
  // In the sorted map "PATH" comes before "Path", so a search that only ignored case would return
  // "/exact" here. The exact match has to be tried over the whole map first. "PAT" below shows
  // that a prefix is not enough.
  EXPECT_EQ(lookup_env_var(env, "Path"), "/mixed");
  EXPECT_EQ(lookup_env_var(env, "PATHEXT"), ".X");
  EXPECT_EQ(lookup_env_var({{"Path", "/m"}}, "PATH"), "/m");
  EXPECT_EQ(lookup_env_var(env, "PAT"), std::nullopt);
  EXPECT_EQ(lookup_env_var({}, "PATH"), std::nullopt);
}

TEST(ResolveCommandExecutable, SearchRules) {
  testing::TempDir tmp;
  const std::filesystem::path a = tmp.path() / "a";
  const std::filesystem::path b = tmp.path() / "b";
  make_host_file(b / "tool");
  make_host_file(a / "plain", 0644);  // not executable: passed over
  make_host_file(b / "plain");
  make_host_dir(a / "dirname");       // a folder is no candidate
  make_host_file(b / "dirname");
  make_host_file(b / "tool.exe");
  make_host_file(tmp.path() / "work/rel/relative");
  // Folder "a" is searched before "b", so its unusable "plain" and "dirname" are met first and the
  // search must go on past them. The list also holds an empty entry and a repeated folder.
  const std::string path = a.native() + "::" + b.native() + ":" + a.native();
  ScopedEnv home("HOME", "/the/home");

  // An absent path_value means there is no PATH at all, base is the folder that relative PATH
  // entries start from, and an absent expected value means nothing was found.
  struct Case {
    const char* what;
    std::string command;
    std::optional<std::string> path_value;
    std::optional<std::filesystem::path> base;
    std::optional<std::filesystem::path> expected;
  };
  // The command is trimmed, and a bare name is searched folder by folder. A command with a slash
  // is returned without looking at the disk, which is why "/no/such/prog" succeeds. Only a leading
  // "~/" is replaced by HOME; "~" alone is searched like any other name.
  const std::vector<Case> cases = {
      {"bare name in a later folder", " tool ", path, std::nullopt, b / "tool"},
      {"no extension candidates", "tool.exe", path, std::nullopt, b / "tool.exe"},
      {"extensions are not tried", "tool", b.native(), std::nullopt, b / "tool"},
      {"non-executable file skipped", "plain", path, std::nullopt, b / "plain"},
      {"folder skipped", "dirname", path, std::nullopt, b / "dirname"},
      {"not found", "missing", path, std::nullopt, std::nullopt},
      {"no PATH", "tool", std::nullopt, std::nullopt, std::nullopt},
      {"empty PATH", "tool", "", std::nullopt, std::nullopt},
      {"blank command", "  ", path, std::nullopt, std::nullopt},
      {"tilde slash under HOME, unchecked", "~/bin/x", path, std::nullopt, std::filesystem::path("/the/home/bin/x")},
      {"lone tilde is a bare name", "~", path, std::nullopt, std::nullopt},
      {"absolute path unchanged", "/no/such/prog", path, std::nullopt, std::filesystem::path("/no/such/prog")},
      {"path with a folder part unchanged", "sub/prog", path, std::nullopt, std::filesystem::path("sub/prog")},
      {"relative PATH entry under the base folder", "relative", "rel", tmp.path() / "work",
       tmp.path() / "work/rel/relative"},
  };
  for (const Case& c : cases) {
    const auto pv = c.path_value ? std::optional<std::string_view>(*c.path_value) : std::nullopt;
    // ".EXE" is passed in every row although no row may use it: "tool" must give b/tool and not
    // the tool.exe beside it.
    EXPECT_EQ(resolve_command_executable(c.command, pv, ".EXE", c.base), c.expected) << c.what;
  }
}

TEST(ChildProcessEnvTest, DropsTheProgramsSecretsAndSecretLookingEnvFileNames) {
  testing::TempDir dir;
  const auto env_file = dir.path() / ".env";
  {
    std::ofstream out(env_file);
    out << "HALVET_TEST_MY_TOKEN=t\nHALVET_TEST_PLAIN=p\n";
  }
  // Both guards come before the file is applied, so the names start out unset and what the file
  // sets is undone after the test.
  ScopedEnv token("HALVET_TEST_MY_TOKEN", std::nullopt);
  ScopedEnv plain("HALVET_TEST_PLAIN", std::nullopt);
  ASSERT_TRUE(apply_env_file(env_file));
  ScopedEnv llm("LLM_API_KEY", "sk-planted");
  ScopedEnv llm_named("LLM_OPENAI_API_KEY", "sk-2");
  ScopedEnv client_secret("HALVET_AUTH_CLIENT_SECRET_X", "s");
  ScopedEnv env_secret("HALVET_ENV_PROD_AUTH_CLIENT_SECRET", "s");
  ScopedEnv builtin("HALVET_ENV_PROD_BUILTIN_API_KEY", "s");
  ScopedEnv openai("OPENAI_API_KEY", "s");
  // Inherited (not from .env) secret-looking names belong to the user and stay.
  ScopedEnv user_token("HALVET_TEST_USER_TOKEN", "u");
  ScopedEnv lang("LANG", "C.UTF-8");

  const auto env = child_process_env({{"HALVET_TEST_OVERRIDE", "o"}, {"LANG", "de_DE.UTF-8"}});
  // The first six names go because of the name alone, wherever they were set. The last one goes
  // because it came from the env file and also looks like a secret.
  for (const char* gone : {"LLM_API_KEY", "LLM_OPENAI_API_KEY", "HALVET_AUTH_CLIENT_SECRET_X",
                           "HALVET_ENV_PROD_AUTH_CLIENT_SECRET", "HALVET_ENV_PROD_BUILTIN_API_KEY", "OPENAI_API_KEY",
                           "HALVET_TEST_MY_TOKEN"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  // From the same env file, but its name does not look like a secret, so the child gets it.
  EXPECT_EQ(env.at("HALVET_TEST_PLAIN"), "p");
  EXPECT_EQ(env.at("HALVET_TEST_USER_TOKEN"), "u");
  EXPECT_EQ(env.at("LANG"), "de_DE.UTF-8");  // the override wins
  EXPECT_EQ(env.at("HALVET_TEST_OVERRIDE"), "o");
  // The child gets the PATH of the process-wide value with the tool folders, not the bare PATH
  // variable.
  EXPECT_EQ(env.at("PATH"), host_command_env().env.at("PATH"));
}

TEST(ChildProcessEnvTest, SecretNamePatternsNeedTheirMiddlePart) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Where a pattern has a variable part, that part must not be empty: "LLM_X_API_KEY" matches and
  // "LLM__API_KEY" does not. "LLM_API_KEY" counts as a name of its own.
  for (const Case& c : {Case{"LLM_API_KEY", true}, Case{"LLM_X_API_KEY", true}, Case{"LLM__API_KEY", false},
                        Case{"LLM_MODEL", false}, Case{"GEMINI_API_KEY", true}, Case{"HALVET_AUTH_CLIENT_SECRET_", false},
                        Case{"HALVET_AUTH_CLIENT_SECRET_A", true}, Case{"HALVET_ENV_A_AUTH_CLIENT_SECRET", true},
                        Case{"HALVET_ENV__AUTH_CLIENT_SECRET", false}, Case{"HALVET_ENV_A_BUILTIN_API_KEY", true},
                        Case{"HALVET_ENV_A_BASE_URL", false}})
    EXPECT_EQ(is_program_secret_env_name(c.name), c.secret) << c.name;
  // This wider check ignores case and finds the telling word at either end of the name, as in
  // "APP_SECRET" and "Authorization_X".
  for (const char* name : {"my_key", "GH_TOKEN", "db_password", "Authorization_X", "cookie", "APP_SECRET"})
    EXPECT_TRUE(looks_like_secret_env_name(name)) << name;
  EXPECT_FALSE(looks_like_secret_env_name("LANG"));
}

}  // namespace
}  // namespace halvet
