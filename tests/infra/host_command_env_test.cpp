#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/host_command_env.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using HostVars = std::vector<std::pair<std::string, std::string>>;

// Every variable the builder reads, unset for the test and restored afterwards.
class HostCommandEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "PATHEXT", "HOME", "USERPROFILE", "XDG_BIN_HOME", "CARGO_HOME", "GOPATH",
                             "PNPM_HOME", "BUN_INSTALL", "DENO_INSTALL", "NPM_CONFIG_PREFIX", "PYENV_ROOT"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // The builder's result with `vars` set on top of the cleared environment.
  static HostCommandEnv build(const HostVars& vars) {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
    return build_host_command_env();
  }

  static std::vector<std::string> dirs(const HostCommandEnv& env) {
    std::vector<std::string> out;
    for (const auto& dir : env.path_dirs) out.push_back(dir.native());
    return out;
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

std::vector<std::string> home_dirs(const std::string& home) {
  return {home + "/.local/bin", home + "/bin",      home + "/.cargo/bin",  home + "/go/bin",
          home + "/.bun/bin",   home + "/.deno/bin", home + "/.pyenv/shims"};
}

TEST_F(HostCommandEnvTest, ToolFoldersFollowTheInheritedPathInFixedOrder) {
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
  for (const auto& dir : expected) joined += (joined.empty() ? "" : ":") + dir;
  EXPECT_EQ(env.env.at("PATH"), joined);
  EXPECT_EQ(env.env.size(), 2u);
}

struct PathCase {
  const char* name;
  HostVars vars;
  std::vector<std::string> dirs;
};

TEST_F(HostCommandEnvTest, SearchPathCases) {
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
  EXPECT_EQ(env.env.at("PATH"), "/a:/a::/b");
  EXPECT_EQ(env.path_dirs.front(), "/a");
  EXPECT_EQ(env.path_dirs.at(2), "/odd:home/.local/bin");

  env = build({{"HOME", "/odd:home"}});
  EXPECT_EQ(env.env.at("PATH"), "");
}

TEST_F(HostCommandEnvTest, NonUtf8EntriesStayRawInTheListAndAreReplacedInTheText) {
  const HostCommandEnv env = build({{"PATH", "/caf\xe9:/caf\xe8"}});
  ASSERT_EQ(env.path_dirs.size(), 2u);  // two distinct byte strings stay two entries
  EXPECT_EQ(env.path_dirs[0].native(), "/caf\xe9");
  EXPECT_EQ(env.env.at("PATH"), "/caf\xef\xbf\xbd:/caf\xef\xbf\xbd");
}

TEST_F(HostCommandEnvTest, Pathext) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" .exe ;com;;", ".EXE;.COM"},
      {";;;", ".COM;.EXE;.BAT;.CMD"},
      {"", ".COM;.EXE;.BAT;.CMD"},
      {std::nullopt, ".COM;.EXE;.BAT;.CMD"},
      {".Py\u00a0;\u3000.js", ".PY;.JS"},
      {".caf\xc3\xa9", ".CAF\xc3\xa9"},  // only ASCII letters change case
  };
  for (const auto& c : cases) {
    const auto arg = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(normalize_pathext(arg), c.expected) << c.value.value_or("<absent>");
  }
  EXPECT_EQ(build({{"PATHEXT", "py;.Rb"}}).env.at("PATHEXT"), ".PY;.RB");
  // Not valid Unicode counts as absent.
  EXPECT_EQ(build({{"PATHEXT", ".ex\xff"}}).env.at("PATHEXT"), ".COM;.EXE;.BAT;.CMD");
}

TEST(SplitUniquePaths, DistinctNonEmptyEntriesInOrder) {
  EXPECT_TRUE(split_unique_paths(std::nullopt).empty());
  EXPECT_TRUE(split_unique_paths("").empty());
  const std::vector<std::filesystem::path> expected = {"/b", "/a", "rel", "/A"};
  EXPECT_EQ(split_unique_paths("/b::/a:/b:rel:/A:/a:"), expected);
}

TEST(HostCommandEnvCellTest, FirstValueWinsForEveryThread) {
  HostCommandEnvCell cell;
  EXPECT_EQ(cell.peek(), nullptr);
  constexpr int kThreads = 8;
  std::vector<const HostCommandEnv*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&cell, &seen, i] {
        HostCommandEnv value;
        value.env["PATH"] = "/t" + std::to_string(i);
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
  EXPECT_EQ(&cell.store(std::move(late)), winner);
  EXPECT_NE(winner->env.at("PATH"), "/late");
}

TEST(HostCommandEnvCellTest, ProcessValueIsBuiltOnceAndNeverRefreshed) {
  const HostCommandEnv& first = host_command_env();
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

}  // namespace
}  // namespace halvet
