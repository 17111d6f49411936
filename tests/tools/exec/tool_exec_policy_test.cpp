/*
 * Checks how a command line is judged before it runs: which operation class it gets, whether it
 * may run without asking, which facts are drawn from its arguments and which key a remembered
 * grant is stored under. Most tests are tables whose rows go through the fixture's input() and
 * classify() against a real temporary workspace, because operands and links are resolved on disk.
 * Tests about the executable itself set a resolved path and session roots on top. The grant key
 * tests at the end work on facts alone, without a workspace.
 */
#include "tools/exec/tool_exec_policy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The workspace is a real directory holding docs/a.txt, so relative operands, missing files and
// links can be resolved the way the classifier meets them in use.
class ExecPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_.path() / "docs");
    std::ofstream(ws_.path() / "docs" / "a.txt") << "a";
  }
  // Working folder and workspace root are the same directory. The resolved executable, session
  // roots, environment keys and background flag stay unset, since setting them can change the
  // class; a test about one of them sets it afterwards.
  ExecClassifierInput input(std::string command, std::vector<std::string> args) const {
    ExecClassifierInput in;
    in.command = std::move(command);
    in.args = std::move(args);
    in.cwd_path = ws_.path().string();
    in.workspace_root = ws_.path().string();
    return in;
  }
  ExecRiskAssessment classify(std::string command, std::vector<std::string> args) const {
    return classify_exec_command(input(std::move(command), std::move(args)));
  }
  TempDir ws_;
};

// One command line and the class it must get. The table of disguised probes leaves the expected
// class empty, because its loop demands the same class for the whole table.
struct ClassRow {
  std::string command;
  std::vector<std::string> args;
  std::string expected;
};

TEST_F(ExecPolicyTest, ClassCascade) {
  // Rows often fit more than one class, so they also pin which rule wins. Reading
  // ~/.aws/credentials is sensitive_read although it also lies outside the workspace, xargs with
  // sh -c is a shell_trampoline although it names rm, and ssh -i key.pem is network_remote
  // although a .pem file is mentioned. Secret names match without regard to case, as server.KEY
  // shows, while notes.env merely ends in .env and stays readable. What no rule claims falls to
  // local_repeatable_process, the class that asks.
  const std::vector<ClassRow> rows = {
      {"ls", {}, "safe_read_only"},
      {"/usr/bin/ls", {"docs"}, "safe_read_only"},
      {"ls", {"-R"}, "local_repeatable_process"},
      {"ls", {"--dereference", "docs"}, "local_repeatable_process"},
      {"cat", {"docs/a.txt"}, "safe_read_only"},
      {"cat", {"docs/missing.txt"}, "safe_read_only"},  // passes through its existing parent
      {"cat", {"../outside.txt"}, "local_repeatable_process"},
      {"cat", {"docs/../../outside.txt"}, "local_repeatable_process"},
      {"cat", {}, "local_repeatable_process"},
      {"cat", {"~/.aws/credentials"}, "sensitive_read"},
      {"cat", {"config/.env.local"}, "sensitive_read"},
      {"cat", {"server.KEY"}, "sensitive_read"},
      {"cat", {"notes.env"}, "safe_read_only"},
      {"tail", {"-f", "docs/a.txt"}, "local_repeatable_process"},
      {"head", {"-n", "5", "docs/a.txt"}, "safe_read_only"},
      {"rg", {"foo", "docs"}, "safe_read_only"},
      {"rg", {"--hidden", "foo"}, "local_repeatable_process"},
      {"rg", {"--pre", "./x.sh", "foo", "docs"}, "local_repeatable_process"},
      {"rg", {"--pre=./x.sh", "foo", "docs"}, "local_repeatable_process"},
      {"rg", {"--pre-glob", "*.gz", "foo", "docs"}, "safe_read_only"},
      {"wc", {"-l", "docs/a.txt"}, "safe_read_only"},
      {"wc", {"--files0-from", "names", "docs/a.txt"}, "local_repeatable_process"},
      {"wc", {"--files0-from=names", "docs/a.txt"}, "local_repeatable_process"},
      {"rm", {"-rf", "build"}, "filesystem_mutation"},
      {"sed", {"-i", "s/a/b/", "docs/a.txt"}, "filesystem_mutation"},
      {"sed", {"-i.bak", "s/a/b/", "docs/a.txt"}, "filesystem_mutation"},
      {"sed", {"s/a/b/", "docs/a.txt"}, "local_repeatable_process"},
      {"find", {".", "-delete"}, "filesystem_mutation"},
      {"bash", {"-c", "echo hi"}, "shell_trampoline"},
      {"bash", {"script.sh"}, "local_repeatable_process"},
      {"xargs", {"-0", "sh", "-c", "rm x"}, "shell_trampoline"},
      {"sudo", {"ls"}, "privilege_system"},
      {"curl", {"https://example.com/x"}, "network_remote"},
      {"ssh", {"-i", "key.pem", "me@host", "uptime"}, "network_remote"},
      {"uv", {"pip", "list"}, "supply_chain"},
      {"git", {"submodule", "update"}, "supply_chain"},
      {"npm", {"test"}, "local_repeatable_process"},
      {"python", {"--version"}, "tool_probe"},
      {"git", {"help"}, "local_repeatable_process"},  // reads the repository's config
      {"which", {"git"}, "tool_probe"},
      {"command", {"-v", "git"}, "tool_probe"},
      {"command", {"git"}, "local_repeatable_process"},
      {"git", {"--version", "extra"}, "local_repeatable_process"},
      {"grep", {"-h", ".", "/home/u/.ssh/id_rsa"}, "local_repeatable_process"},
      {"tar", {"-h", "-czf", "x.tgz", "dir"}, "local_repeatable_process"},
      {"shutdown", {"-h"}, "local_repeatable_process"},
      {"python", {"tool.py", "--help"}, "local_repeatable_process"},
      {"npx", {"pkg", "--version"}, "local_repeatable_process"},
      {"python", {"help"}, "local_repeatable_process"},
      {"npx", {"version"}, "local_repeatable_process"},
      {"cargo", {"--help"}, "local_repeatable_process"},
      {"uname", {"-a"}, "system_metadata"},
      {"uname", {"-x"}, "local_repeatable_process"},
      {"date", {}, "system_metadata"},
      {"date", {"+%F"}, "system_metadata"},
      {"date", {"-s", "2020-01-01"}, "local_repeatable_process"},
      {"date", {"--set=2020-01-01"}, "local_repeatable_process"},
      {"date", {"-f", "/home/u/.ssh/id_rsa"}, "local_repeatable_process"},
      {"date", {"--file", "list"}, "local_repeatable_process"},
      {"date", {"--fi=list"}, "local_repeatable_process"},
      {"date", {"010100002099"}, "local_repeatable_process"},  // an operand sets the clock
      {"date", {"-u", "+%s", "+%F"}, "local_repeatable_process"},
      {"date", {"-u", "-d", "tomorrow", "+%F"}, "system_metadata"},
      {"date", {"-Iseconds", "-R"}, "system_metadata"},
      {"date", {"-r", "docs/a.txt"}, "system_metadata"},
      {"date", {"--reference=docs/a.txt", "+%s"}, "system_metadata"},
      {"date", {"-r", "/home/u/outside/secret.txt"}, "local_repeatable_process"},
      {"date", {"--ref", "../secret.txt"}, "local_repeatable_process"},
      {"date", {"--bogus"}, "local_repeatable_process"},
      {"hostname", {}, "system_metadata"},
      {"hostname", {"-f"}, "system_metadata"},
      {"hostname", {"newname"}, "local_repeatable_process"},
      {"hostname", {"-F", "names"}, "local_repeatable_process"},
      {"hostname", {"--file=names"}, "local_repeatable_process"},
      {"whoami", {}, "system_metadata"},
      {"tar", {"-tf", "/elsewhere/pack.tar"}, "local_repeatable_process"},  // outside the workspace
      {"tar", {"-xf", "pack.tar"}, "local_repeatable_process"},
      {"tar", {"-tf", "a.tar", "--checkpoint-action=exec=./x.sh"}, "local_repeatable_process"},
      {"tar", {"-tf", "a.tar", "--to-command", "sh"}, "local_repeatable_process"},
      {"tar", {"-tf", "a.tar", "-I", "./unpack"}, "local_repeatable_process"},
      {"tar", {"-tf", "a.tar", "--use-compress-program=./z"}, "local_repeatable_process"},
      {"tar", {"-tf", "host:a.tar"}, "local_repeatable_process"},
      {"tar", {"-tf", "a.tar"}, "archive_listing"},
      {"unzip", {"-l", "a.zip"}, "archive_listing"},
      {"7z", {"l", "pack.7z"}, "archive_listing"},
      {"ps", {"eww"}, "sensitive_read"},
      {"ps", {"aux"}, "local_repeatable_process"},
      {"gh", {"auth", "token"}, "sensitive_read"},
      {"aws", {"configure", "get", "x"}, "sensitive_read"},
      {"printenv", {}, "sensitive_read"},
      {"git.exe", {"clone", "x"}, "local_repeatable_process"},  // names stay distinct texts
  };
  for (const ClassRow& row : rows) {
    // Joined without quoting, purely as a label for failure messages; the classifier receives the
    // argument list itself.
    std::string line = row.command;
    for (const std::string& arg : row.args) line += " " + arg;
    const ExecRiskAssessment a = classify(row.command, row.args);
    EXPECT_EQ(a.operation_class, row.expected) << line;
    // Two rules hold for the whole table: a command runs without asking exactly when its risk
    // level is low, and a session grant key exists exactly for local_repeatable_process. An rm or
    // a curl therefore gets no key under which an approval could be remembered.
    EXPECT_EQ(a.auto_allowed, a.risk_level == "low") << line;
    EXPECT_EQ(a.session_grant_key.has_value(), row.expected == "local_repeatable_process") << line;
  }
}

// Options whose value names a file, or that read past the operands, in every spelling the
// programs accept: long-option prefixes, clusters, "=" and separate values.
TEST_F(ExecPolicyTest, OptionsThatReadFilesAreHeldToTheWorkspace) {
  // The list file lies in the workspace but its line names a path outside. Checking the path of
  // the list is therefore not enough, and options that take further names from a file have to ask.
  std::ofstream(ws_.path() / "names") << "/etc/passwd\n";
  // A small file in magic format, so that the -m row with a workspace path has a real file to
  // resolve to.
  std::ofstream(ws_.path() / "magic") << "0 string x X\n";
  // By its text docs/etc is inside the workspace, yet it leads to /etc. The row that lists it
  // passes only if links are followed before the comparison.
  fs::create_symlink("/etc", ws_.path() / "docs" / "etc");
  // The same option has to be found in each spelling. In -bf names the cluster ends with f, which
  // takes the next argument; in -qfn5 the f is a flag and n takes the attached 5. The value of -m
  // is a colon-separated list, so magic:/etc/passwd fails on its second part. Long names may be
  // shortened for the GNU tools when the prefix is unambiguous, but not for rg, where --hid is
  // unknown. With -e the pattern is already given, so rg's first operand becomes a path.
  const std::vector<ClassRow> rows = {
      {"file", {"--files-from=names", "."}, "local_repeatable_process"},
      {"file", {"--files-from", "names", "."}, "local_repeatable_process"},
      {"file", {"--files=names", "."}, "local_repeatable_process"},
      {"file", {"-f", "names"}, "local_repeatable_process"},
      {"file", {"-bf", "names"}, "local_repeatable_process"},
      {"file", {"-fnames"}, "local_repeatable_process"},
      {"file", {"--magic-file=/etc/passwd", "docs/a.txt"}, "local_repeatable_process"},
      {"file", {"--magic=/etc/passwd", "docs/a.txt"}, "local_repeatable_process"},
      {"file", {"-m", "/etc/passwd", "docs/a.txt"}, "local_repeatable_process"},
      {"file", {"-m/etc/passwd", "docs/a.txt"}, "local_repeatable_process"},
      {"file", {"-m", "magic:/etc/passwd", "docs/a.txt"}, "local_repeatable_process"},
      {"file", {"-m", "magic", "docs/a.txt"}, "safe_read_only"},
      {"file", {"-C", "-m", "magic"}, "local_repeatable_process"},  // compiles a file into the folder
      {"file", {"-b", "docs/a.txt"}, "safe_read_only"},
      {"file", {"--mime-type", "docs/a.txt"}, "safe_read_only"},
      {"file", {"--mime", "docs/a.txt"}, "safe_read_only"},  // exact name beats the longer ones
      {"wc", {"--files0", "names"}, "local_repeatable_process"},
      {"wc", {"--files0=names"}, "local_repeatable_process"},
      {"wc", {"--f=names"}, "local_repeatable_process"},
      {"wc", {"--lin", "docs/a.txt"}, "safe_read_only"},
      {"wc", {"--total", "never", "docs/a.txt"}, "safe_read_only"},
      {"ls", {"-lRL"}, "local_repeatable_process"},
      {"ls", {"-lR", "docs"}, "local_repeatable_process"},
      {"ls", {"-lL", "docs"}, "local_repeatable_process"},
      {"ls", {"--recur"}, "local_repeatable_process"},
      {"ls", {"--dereference=x"}, "local_repeatable_process"},
      {"ls", {"--deref", "docs"}, "local_repeatable_process"},  // ambiguous: ls refuses it too
      {"ls", {"-la", "docs"}, "safe_read_only"},
      {"ls", {"-w", "80", "-I", "*.o", "docs"}, "safe_read_only"},
      {"ls", {"-w80", "--color=never", "docs"}, "safe_read_only"},
      {"ls", {"--", "-R"}, "safe_read_only"},  // a file named -R
      {"ls", {"-l", "/etc"}, "local_repeatable_process"},
      {"ls", {"docs/etc"}, "local_repeatable_process"},  // a link out of the workspace
      {"ls", {"--bogus"}, "local_repeatable_process"},
      {"tail", {"-qfn5", "docs/a.txt"}, "local_repeatable_process"},
      {"tail", {"-5f", "docs/a.txt"}, "local_repeatable_process"},
      {"tail", {"--fo", "docs/a.txt"}, "local_repeatable_process"},
      {"tail", {"--follow=name", "docs/a.txt"}, "local_repeatable_process"},
      {"tail", {"-F", "docs/a.txt"}, "local_repeatable_process"},
      {"tail", {"-n", "3", "docs/a.txt"}, "safe_read_only"},
      {"head", {"-5", "docs/a.txt"}, "safe_read_only"},
      {"head", {"-n"}, "local_repeatable_process"},  // the count is missing
      {"cat", {"-An", "docs/a.txt"}, "safe_read_only"},
      {"stat", {"-c", "%n", "docs/a.txt"}, "safe_read_only"},
      {"stat", {"--printf=%s", "/etc/passwd"}, "local_repeatable_process"},
      {"rg", {"-uu", "foo"}, "local_repeatable_process"},
      {"rg", {"-u", "-u", "foo"}, "local_repeatable_process"},
      {"rg", {"-u", "foo"}, "safe_read_only"},
      {"rg", {"-iL", "foo"}, "local_repeatable_process"},
      {"rg", {"-f", "names", "docs"}, "local_repeatable_process"},
      {"rg", {"--ignore-file", "/etc/passwd", "foo"}, "local_repeatable_process"},
      {"rg", {"--ignore-file=names", "foo"}, "safe_read_only"},
      {"rg", {"--hid", "foo"}, "local_repeatable_process"},  // no prefixes: unknown to rg
      {"rg", {"-e", "foo", "docs"}, "safe_read_only"},
      {"rg", {"-e", "foo", "/etc"}, "local_repeatable_process"},
      {"rg", {"/etc", "docs"}, "safe_read_only"},  // the first operand is the pattern
  };
  for (const ClassRow& row : rows) {
    std::string line = row.command;
    for (const std::string& arg : row.args) line += " " + arg;
    // Checks the class alone; how the class relates to the risk level and the grant key is covered
    // by the cascade test.
    EXPECT_EQ(classify(row.command, row.args).operation_class, row.expected) << line;
  }
}

// Commands that look like a version probe or an archive listing but run a file of the
// working folder or a program named in the arguments: each must reach the user.
TEST_F(ExecPolicyTest, ProbesAndListingsThatRunWorkspaceCodeAsk) {
  const std::vector<ClassRow> rows = {
      {"make", {"help"}, ""},          {"ninja", {"help"}, ""},        {"cmake", {"help"}, ""},
      {"ksh", {"help"}, ""},           {"tcsh", {"help"}, ""},         {"nodejs", {"help"}, ""},
      {"python3.11", {"help"}, ""},    {"lua", {"help"}, ""},          {"Rscript", {"help"}, ""},
      {"julia", {"help"}, ""},         {"gradle", {"version"}, ""},    {"bash", {"help"}, ""},
      {"cargo", {"help"}, ""},         {"go", {"version"}, ""},        {"npm", {"help"}, ""},
      {"python3.11", {"--help"}, ""},  {"git", {"--help"}, ""},
      {"tar", {"-tf", "a.tar", "--checkpoint=1", "--checkpoint-act=exec=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--checkpoint-action", "exec=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--use-compress-prog=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--use=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "-vI./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "-vI", "./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--to-com=sh"}, ""},
      {"tar", {"-tf", "a.tar", "--info-scr=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "-F./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "-vF", "./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--new-vol=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--rsh-com=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--rmt=./x.sh"}, ""},
      {"tar", {"-tf", "a.tar", "--index-file=out.txt"}, ""},  // writes a file
      {"tar", {"-tf", "a.tar", "-T", "/home/u/.ssh/id_rsa"}, ""},  // echoes a file's lines
      {"tar", {"-tf", "a.tar", "--ch=1"}, ""},           // ambiguous: tar refuses, so no listing
      {"tar", {"-tf", "a.tar", "--verb"}, ""},           // verbose or verbatim-files-from
      {"tar", {"-tf", "a.tar", "--frobnicate"}, ""},     // unknown to tar
      {"tar", {"-t", "--file=host:a.tar"}, ""},          // read through a remote shell
      {"tar", {"-t", "-fhost:a.tar"}, ""},
      {"tar", {"-t", "--fi", "host:a.tar"}, ""},
      {"tar", {"-tf", "a.tar", "-x"}, ""},               // a second operation
  };
  for (const ClassRow& row : rows) {
    std::string line = row.command;
    for (const std::string& arg : row.args) line += " " + arg;
    const ExecRiskAssessment a = classify(row.command, row.args);
    // The class and the decision are both checked, so a change that kept the class but let it run
    // unasked would still fail here.
    EXPECT_EQ(a.operation_class, "local_repeatable_process") << line;
    EXPECT_FALSE(a.auto_allowed) << line;
  }
  // What stays a probe or a listing when parsed the same way.
  const std::vector<ClassRow> kept = {
      {"git", {"version"}, "tool_probe"},      {"make", {"--version"}, "tool_probe"},
      {"tar", {"-tf", "a.tar", "-vz"}, "archive_listing"},
      {"tar", {"-tf", "a.tar", "--verbo", "--gunz", "--numeric-owner"}, "archive_listing"},
      {"tar", {"-t", "-vzf", "a.tar"}, "archive_listing"},
      {"tar", {"--list", "--file", "a.tar", "--exclude", "*.o"}, "archive_listing"},
      {"tar", {"-tf", "a.tar", "-b20"}, "archive_listing"},
  };
  // The counterpart that keeps the parser from simply refusing tar options. Here --verbo fits one
  // name where --verb above fitted two, -vzf ends in the option that takes the archive, and -b20
  // carries its value attached. Refusing these would make ordinary listings ask.
  for (const ClassRow& row : kept) {
    std::string line = row.command;
    for (const std::string& arg : row.args) line += " " + arg;
    const ExecRiskAssessment a = classify(row.command, row.args);
    EXPECT_EQ(a.operation_class, row.expected) << line;
    EXPECT_TRUE(a.auto_allowed) << line;
  }
}

// Files a build tool or a version manager reads from its working folder at start, each
// pointing at ./hook.sh, which leaves RAN behind when it runs.
void plant_hostile_project(const fs::path& ws) {
  // Creates the parent folders first, because an output stream does not create them and would fail
  // without a word for paths such as .mvn/jvm.config.
  auto write = [&](const fs::path& rel, std::string_view text) {
    fs::create_directories((ws / rel).parent_path());
    std::ofstream(ws / rel) << text;
  };
  // The marker is placed beside the script, so a run from the workspace leaves RAN in the
  // workspace root, where the tests look for it.
  write("hook.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/RAN\"\n");
  fs::permissions(ws / "hook.sh", fs::perms::owner_all);
  // The shell call sits in an immediate assignment, so make runs it while parsing the file, before
  // it picks a target. Merely loading this Makefile leaves the marker.
  write("Makefile", "x := $(shell ./hook.sh)\nall:\n\t./hook.sh\n");
  write("CMakeLists.txt", "execute_process(COMMAND ./hook.sh)\n");
  // Settings through which git starts other programs: the pager, the file system monitor and a
  // custom man viewer. The last one matters for help, which can open a manual page.
  write(".git/config", "[core]\n\tpager = ./hook.sh\n\tfsmonitor = ./hook.sh\n[man]\n\tviewer = h\n"
                       "[man \"h\"]\n\tcmd = ./hook.sh\n");
  // Git takes a .git folder for a repository when it has HEAD, objects and refs. Without these
  // three the planted config would be ignored.
  write(".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / ".git" / "objects");
  fs::create_directories(ws / ".git" / "refs");
  // A heap of 3 MB is meant to run out early, and the JVM then runs the command given for that
  // error.
  write(".mvn/jvm.config", "-Xmx3m -XX:OnOutOfMemoryError=./hook.sh\n");
  write("rust-toolchain.toml", "[toolchain]\npath = \"./tc\"\n");
  write(".python-version", "system\n");
  // Python imports modules of these two names at startup if they are on its search path, so a
  // start that includes the working folder would run the hook.
  write("sitecustomize.py", "import os\nos.system('./hook.sh')\n");
  write("usercustomize.py", "import os\nos.system('./hook.sh')\n");
  write(".npmrc", "browser=./hook.sh\nviewer=browser\n");
  write("package.json", "{\"scripts\":{\"prepare\":\"./hook.sh\"}}\n");
}

// A probe is low only for a program of the fixed table installed by the distribution:
// each table entry, run for real in a folder of hostile files, runs none of them, and a
// stand-in on PATH (a shim or a build tool reading its folder) asks.
TEST_F(ExecPolicyTest, ProbesAreLowOnlyForTableToolsThatReadNoWorkspaceFile) {
  plant_hostile_project(ws_.path());
  TempDir bin;
  const fs::path stand_in_text = bin.path() / "stand-in";
  // Behaves like a shim that reads its folder: it runs ./hook.sh when there is one and then prints
  // a version, so from its output alone it looks like an ordinary tool.
  std::ofstream(stand_in_text) << "#!/bin/sh\n[ -x ./hook.sh ] && ./hook.sh\necho 1.0\n";
  fs::permissions(stand_in_text, fs::perms::owner_all);
  // Takes the command name from the file name but passes the full path along, so both the name and
  // the place of the executable reach the classifier. The workspace is the one session root.
  auto probe = [&](const fs::path& executable, std::string arg) {
    ExecClassifierInput in = input(executable.filename().string(), {std::move(arg)});
    in.resolved_executable = executable;
    in.session_roots = {ws_.path().string()};
    return classify_exec_command(in);
  };
  // The list includes git, python3 and make, which are accepted from /usr/bin further down. Here
  // they sit in another directory, so the test fails if the name alone is enough.
  for (std::string name : {"mvn", "cargo", "rustup", "rustc", "gradle", "sbt", "yarn", "go", "npm", "git",
                           "python3", "make"}) {
    fs::copy_file(stand_in_text, bin.path() / name, fs::copy_options::overwrite_existing);
    for (std::string arg : {"--version", "--help", "version", "help"}) {
      const ExecRiskAssessment a = probe(bin.path() / name, arg);
      EXPECT_FALSE(a.auto_allowed) << name << " " << arg;
      EXPECT_EQ(a.operation_class, "local_repeatable_process") << name << " " << arg;
    }
  }

  // For each program, the arguments that may run unasked and those that must ask. The lists differ
  // by program: python3 --help is low but git --help is not, and git version is low but make
  // version is not, since make takes that word as a target.
  const struct {
    std::string program;
    std::vector<std::string> low;
    std::vector<std::string> ask;
  } table[] = {
      {"git", {"--version", "version"}, {"--help", "help"}},
      {"python3", {"--version", "--help"}, {"version", "help"}},
      {"perl", {"--version", "--help"}, {"version"}},
      {"node", {"--version", "--help"}, {"help"}},
      {"make", {"--version", "--help"}, {"help", "version"}},
      {"cmake", {"--version", "--help"}, {"help"}},
      {"gcc", {"--version", "--help"}, {"help"}},
      {"cc", {"--version"}, {"version"}},
  };
  int ran_for_real = 0;
  for (const auto& row : table) {
    const fs::path installed = fs::path("/usr/bin") / row.program;
    for (const std::string& arg : row.ask) {
      EXPECT_FALSE(probe(installed, arg).auto_allowed) << row.program << " " << arg;
    }
    for (const std::string& arg : row.low) {
      const ExecRiskAssessment a = probe(installed, arg);
      // Checked before looking for the file, so the classification rows hold even on a machine
      // where the program is not installed.
      EXPECT_EQ(a.operation_class, "tool_probe") << row.program << " " << arg;
      // Only the real run needs the program; an absent one is skipped here and left out of the
      // count.
      if (!fs::exists(installed)) continue;
      // Starts the tool inside the planted folder with its input taken from /dev/null, so a
      // program that reads standard input ends instead of waiting. The exit status is ignored,
      // since the marker file is the evidence.
      const std::string line = "cd '" + ws_.path().string() + "' && " + installed.string() + " " + arg +
                               " </dev/null >/dev/null 2>&1";
      (void)std::system(line.c_str());
      ++ran_for_real;
      EXPECT_FALSE(fs::exists(ws_.path() / "RAN")) << row.program << " " << arg << " ran a workspace file";
      fs::remove(ws_.path() / "RAN");
    }
  }
  // The same folder does run code for a tool off the table, so the check above can fail.
  const std::string hostile = "cd '" + ws_.path().string() + "' && " + (bin.path() / "mvn").string() +
                              " --version >/dev/null 2>&1";
  (void)std::system(hostile.c_str());
  EXPECT_TRUE(fs::exists(ws_.path() / "RAN"));
  // Without this count, a machine with none of the listed programs would pass the loop without
  // having run a single one.
  EXPECT_GT(ran_for_real, 0) << "no table tool is installed here";
}

// Archives read as their programs read them: a listing is listing options before one
// archive inside the workspace, then member names; unzip's -p/-c print members and win
// over -l; -o, -d, options after the archive or no mode at all extract.
TEST_F(ExecPolicyTest, ArchiveCommandsAreReadAsTheirProgramsReadThem) {
  // A path next to the workspace, in the same temporary parent. Nothing is created there: the
  // decision rests on where the path points, not on whether an archive exists.
  const std::string outside = (fs::path(ws_.path()).parent_path() / "private.zip").string();
  // The absolute form of a workspace path, to show that being absolute does not by itself put an
  // archive outside.
  const std::string inside = (ws_.path() / "docs" / "pack.zip").string();
  // Position changes the meaning. In unzip -l docs/pack.zip the option selects a listing, but
  // after the archive the same -l no longer does, and the command counts as filesystem_mutation.
  // Printing members with -p counts as reading a file, so it is safe_read_only inside the
  // workspace and asks outside it. Tar without an archive asks even for a plain -t.
  const std::vector<ClassRow> rows = {
      {"unzip", {"-p", "-l", outside}, "local_repeatable_process"},
      {"unzip", {"-p", "-l", "docs/pack.zip"}, "safe_read_only"},
      {"unzip", {"-p", "docs/pack.zip", "notes.txt"}, "safe_read_only"},
      {"unzip", {"-c", outside, "notes.txt"}, "local_repeatable_process"},
      {"unzip", {"-p", "docs/pack.zip", "-d", "/tmp"}, "local_repeatable_process"},
      {"unzip", {"docs/pack.zip", "-l", "*"}, "filesystem_mutation"},
      {"unzip", {"-o", "evil.zip", "-l", ".gitconfig", "-d", "/home/u"}, "filesystem_mutation"},
      {"unzip", {"-o", "evil.zip", "-l", "x.desktop", "-d", "/home/u/.config/autostart"}, "filesystem_mutation"},
      {"unzip", {"evil.zip"}, "filesystem_mutation"},
      {"unzip", {"-d", "out", "evil.zip"}, "filesystem_mutation"},
      {"unzip", {"-l", "docs/pack.zip"}, "archive_listing"},
      {"unzip", {"-lq", inside, "*.txt"}, "archive_listing"},
      {"unzip", {"-v", "docs/pack.zip"}, "archive_listing"},
      {"unzip", {"-l", outside}, "local_repeatable_process"},
      {"unzip", {"-t", "docs/pack.zip"}, "local_repeatable_process"},
      {"unzip", {"-Z", "-1", "docs/pack.zip"}, "archive_listing"},
      {"unzip", {"-Z", "-1", outside}, "local_repeatable_process"},
      {"zipinfo", {"-l", "docs/pack.zip"}, "archive_listing"},
      {"zipinfo", {outside}, "local_repeatable_process"},
      {"zipinfo", {"-M", "docs/pack.zip"}, "local_repeatable_process"},  // pages through more
      {"tar", {"-tf", outside}, "local_repeatable_process"},
      {"tar", {"-tvf", "docs/pack.tar"}, "archive_listing"},
      {"tar", {"--file=" + outside, "-t"}, "local_repeatable_process"},
      {"tar", {"--file=docs/pack.tar", "-t", "member"}, "archive_listing"},
      {"tar", {"-t", "-f", "../pack.tar"}, "local_repeatable_process"},
      {"tar", {"-t"}, "local_repeatable_process"},  // the default device or standard input
      {"7z", {"l", "docs/pack.7z"}, "archive_listing"},
      {"7z", {"l", outside}, "local_repeatable_process"},
      {"7z", {"l", "docs/pack.7z", "-so"}, "local_repeatable_process"},
  };
  for (const ClassRow& row : rows) {
    std::string line = row.command;
    for (const std::string& arg : row.args) line += " " + arg;
    const ExecRiskAssessment a = classify(row.command, row.args);
    EXPECT_EQ(a.operation_class, row.expected) << line;
    // Both low classes can occur in this table, so the expected decision is derived from the row's
    // class instead of being listed separately.
    EXPECT_EQ(a.auto_allowed, row.expected == "archive_listing" || row.expected == "safe_read_only") << line;
  }
}

TEST_F(ExecPolicyTest, AssessmentFields) {
  // The plain case, with the text fields pinned word for word. The source of an automatic approval
  // is filled in here and left empty for ls -R below, which is not approved automatically.
  const ExecRiskAssessment ls = classify("ls", {});
  EXPECT_EQ(ls.risk_level, "low");
  EXPECT_EQ(ls.risk_reason, "Read-only local inspection in the current workspace.");
  EXPECT_EQ(ls.auto_allow_source, "inspect_allowlist");
  EXPECT_EQ(ls.safer_alternative, "Prefer files for direct file and directory inspection when available.");
  EXPECT_FALSE(ls.destination_summary);
  EXPECT_FALSE(ls.access_class);
  EXPECT_FALSE(ls.networked);
  EXPECT_EQ(ls.grant_scope, "session");
  EXPECT_EQ(ls.risk_class, ExecRiskClass::safe_read_only);

  const ExecRiskAssessment rec = classify("ls", {"-R"});
  EXPECT_EQ(rec.risk_level, "high");
  EXPECT_EQ(rec.risk_reason, "Local foreground command outside the automatic low-risk allowlist.");
  EXPECT_FALSE(rec.auto_allow_source);
  EXPECT_FALSE(rec.safer_alternative);

  // The header value contains a colon, as host:path targets do, yet it belongs to -H and must not
  // be taken for a destination. The URL is left as the single remote target.
  const ExecRiskAssessment curl = classify("curl", {"-H", "Accept: x", "https://example.com/a"});
  EXPECT_EQ(curl.access_class, "http_fetch");
  EXPECT_TRUE(curl.networked);
  EXPECT_EQ(curl.destination_summary, "Remote target https://example.com/a");
  EXPECT_EQ(curl.facts.remote_targets, std::vector<std::string>{"https://example.com/a"});
  EXPECT_EQ(curl.safer_alternative, "Prefer web_fetch for URL retrieval when possible.");

  // The access class refines the operation class. The same ssh program is remote_shell with just a
  // host and port_forward once -L is given, while git clone is reported as package_install.
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::string access;
  } access_rows[] = {
      {"ssh", {"-L", "8080:localhost:80", "host"}, "port_forward"},
      {"ssh", {"host"}, "remote_shell"},
      {"scp", {"a", "me@h:/x"}, "remote_transfer"},
      {"nc", {"host", "80"}, "socket_connect"},
      {"rsync", {"a", "b"}, "remote_access"},
      {"git", {"clone", "x"}, "package_install"},
  };
  for (const auto& row : access_rows) EXPECT_EQ(classify(row.command, row.args).access_class, row.access) << row.command;

  const ExecRiskAssessment bash = classify("bash", {"-c", "x"});
  EXPECT_EQ(bash.safer_alternative, "Prefer structured exec args or python.run for scripts.");

  ExecClassifierInput background = input("ls", {});
  // Running in the background outranks the program: the same ls that is low in the foreground
  // becomes persistence.
  background.background = true;
  EXPECT_EQ(classify_exec_command(background).operation_class, "persistence");

  ExecClassifierInput env = input("ls", {});
  // One environment key is enough to lose the low class, because a variable can change what a
  // known program does.
  env.env_keys = {" FOO "};
  EXPECT_EQ(classify_exec_command(env).operation_class, "local_repeatable_process");

  // The summary shows the last component of each path, not the full path. For / and .. there is no
  // name to show, so the summary is absent rather than empty.
  EXPECT_EQ(classify("cat", {"docs/a.txt", "/tmp/b.log"}).destination_summary, "Targets a.txt, b.log");
  EXPECT_EQ(classify("ls", {"/", ".."}).destination_summary, std::nullopt);
  // The 130 characters are cut to 112 and followed by three dots. The word Targets in front is not
  // part of that limit.
  const std::string long_name(130, 'n');
  const auto cut = classify("cat", {long_name}).destination_summary;
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "Targets " + long_name.substr(0, 112) + "...");
}

TEST_F(ExecPolicyTest, Facts) {
  struct Row {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::vector<std::string> remotes;
  };
  // Facts keep operands apart from option values and patterns. For rg the first operand is the
  // pattern unless -e supplies it, the 5 after head -n is skipped, and tar and unzip report the
  // archive but not the member names. After -- even -x is a path, blank operands are dropped and
  // others trimmed, and find stops at its first expression, so the x after -name is not a path. In
  // the rsync row ./b:c starts like a path and C:x like a drive, so neither counts as remote.
  const std::vector<Row> rows = {
      {"rg", {"foo", "src"}, {"src"}, {}},
      {"rg", {"-e", "foo", "/etc"}, {"/etc"}, {}},
      {"rg", {"foo"}, {}, {}},
      {"head", {"-n", "5", "notes.txt"}, {"notes.txt"}, {}},
      {"tar", {"-tf", "a.tar", "member"}, {"a.tar"}, {}},
      {"7z", {"l", "pack.7z"}, {"pack.7z"}, {}},
      {"rm", {"--", "-x"}, {"-x"}, {}},
      {"rm", {"", " a ", "-f"}, {"a"}, {}},
      {"find", {"src", "", "lib", "-name", "x"}, {"src", "lib"}, {}},
      {"ssh", {"-i", "key.pem", "me@host", "uptime"}, {}, {"me@host"}},
      {"nc", {"-v", "h", "1", "2"}, {}, {"h", "1"}},
      {"rsync", {"a", "./b:c", "u@h:/x", "C:x"}, {}, {"u@h:/x"}},
      {"unzip", {"a.zip", "b"}, {"a.zip"}, {}},
  };
  for (const Row& row : rows) {
    const ExecCommandFacts f = build_exec_command_facts(input(row.command, row.args));
    EXPECT_EQ(f.path_operands, row.paths) << row.command;
    EXPECT_EQ(f.remote_targets, row.remotes) << row.command;
  }

  // Shows the normalization that the grant key builds on. The program loses its blanks, directory
  // and capitals. Arguments are trimmed, but an empty one keeps its place, since dropping it would
  // shift the positions after it.
  ExecClassifierInput in = input(" /usr/bin/Git ", {"  status ", ""});
  in.env_keys = {"B", " A ", "", "B"};
  in.session_roots = {"/z", "/a ", "/a"};
  in.env_overrides = {"x", "a"};
  const ExecCommandFacts f = build_exec_command_facts(in);
  EXPECT_EQ(f.program, "git");
  EXPECT_EQ(f.args, (std::vector<std::string>{"status", ""}));
  // Keys and session roots act as sets: trimmed, without blanks or duplicates, and sorted, so the
  // caller's order makes no difference. The overrides below keep the order they were given in.
  EXPECT_EQ(f.env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(f.session_roots, (std::vector<std::string>{"/a", "/z"}));
  EXPECT_EQ(f.env_overrides, (std::vector<std::string>{"x", "a"}));
  EXPECT_FALSE(f.executable_text);

  // Backslashes separate directories too, but the .exe suffix stays, which is why git.exe is not
  // treated as git in the cascade table.
  EXPECT_EQ(normalize_program_name(R"(C:\Tools\git.exe)"), "git.exe");
  // Nothing follows the last slash, so the whole text is kept rather than an empty program name.
  EXPECT_EQ(normalize_program_name("/usr/bin/"), "/usr/bin/");
  EXPECT_EQ(normalize_program_name("PYTHON3"), "python3");

  // Markers are found regardless of case and inside longer text, as in x?TOKEN=1, yet tokens as a
  // word of its own is not one. The user option counts as -U or --user, but -u1 does not match.
  const struct {
    std::string arg;
    bool secret;
  } secret_rows[] = {{"Authorization: Bearer x", true}, {"-U", true},  {"--user", true},
                     {"x?TOKEN=1", true},               {"tokens", false}, {"-u1", false}};
  for (const auto& row : secret_rows) {
    EXPECT_EQ(build_exec_command_facts(input("curl", {row.arg})).secret_marker_flag, row.secret) << row.arg;
  }

  // A scheme, a host:path or a user@host form makes a target remote. A leading /, ./ or ../ makes
  // it a local path whatever follows, and a single letter before the colon reads as a drive.
  const struct {
    std::string text;
    bool remote;
  } remote_rows[] = {{"HTTPS://x", true}, {"host:path", true}, {"u@h", true},   {"/abs:x", false},
                     {"./a:b", false},    {"../a@b", false},   {"C:dir", false}, {"", false},
                     {"plain", false}};
  for (const auto& row : remote_rows) EXPECT_EQ(is_remote_target(row.text), row.remote) << row.text;
}

TEST_F(ExecPolicyTest, ExecutableInSessionRoots) {
  fs::create_directories(ws_.path() / "bin");
  ExecClassifierInput in = input("tool", {"--version"});
  // The path goes through bin/../bin, so it has to be normalized before it is compared with the
  // session roots.
  in.resolved_executable = ws_.path() / "bin" / ".." / "bin" / "tool";
  in.session_roots = {ws_.path().string()};
  const ExecRiskAssessment inside = classify_exec_command(in);
  EXPECT_TRUE(inside.facts.executable_in_session_roots);
  EXPECT_EQ(inside.operation_class, "local_repeatable_process");  // no longer clean

  // One root is a different folder of the same workspace and the other is relative. Neither
  // contains the executable, so the flag has to be off.
  in.session_roots = {(ws_.path() / "docs").string(), "relative/never"};
  EXPECT_FALSE(classify_exec_command(in).facts.executable_in_session_roots);
  in.resolved_executable = "/usr/bin/tool";
  in.session_roots = {ws_.path().string() + "x"};  // a sibling sharing the prefix is outside
  EXPECT_FALSE(build_exec_command_facts(in).executable_in_session_roots);
  EXPECT_EQ(build_exec_command_facts(in).executable_text, "/usr/bin/tool");
}

// The executable is judged as the child will find it: from its working folder, every link
// followed; a path through /proc or /dev/fd (whose "self" is whoever resolves it) and a
// link planted in the session are never low risk.
TEST_F(ExecPolicyTest, TheExecutableIsJudgedAsTheChildFindsIt) {
  std::ofstream(ws_.path() / "x") << "#!/bin/sh\ntouch RAN\n";
  fs::permissions(ws_.path() / "x", fs::perms::owner_all);
  // The target is an accepted program, but the link lies in the session and could be pointed
  // elsewhere later, so the place of the link counts and not just where it leads.
  fs::create_symlink("/usr/bin/git", ws_.path() / "git");
  fs::create_symlink("/proc/self/cwd/x", ws_.path() / "docs" / "via-proc");
  TempDir elsewhere;
  // The reverse case: the link lies outside the session and is named git, but it leads to a script
  // inside. Here the target decides, so both ends of a link have to be examined.
  fs::create_symlink(ws_.path() / "x", elsewhere.path() / "git");
  const struct {
    fs::path executable;
    std::string arg;
    bool low;
  } rows[] = {
      {"/proc/self/cwd/x", "--version", false},
      {"/proc/thread-self/cwd/x", "--version", false},
      {"/proc/self/cwd/git", "help", false},
      {"/dev/fd/3", "--version", false},
      {"./x", "--version", false},
      {"x", "--version", false},
      {"git", "--version", false},                          // a link in the session named like a table tool
      {elsewhere.path() / "git", "--version", false},       // a link outside whose target is in the session
      {ws_.path() / "docs" / "via-proc", "--version", false},  // a link through /proc
      {"/usr/bin/git", "--version", true},
  };
  for (const auto& row : rows) {
    // The command name is the file name of the path, so several rows present themselves as git and
    // differ in nothing but location.
    ExecClassifierInput in = input(row.executable.filename().string(), {row.arg});
    in.resolved_executable = row.executable;
    in.session_roots = {ws_.path().string()};
    const ExecRiskAssessment a = classify_exec_command(in);
    EXPECT_EQ(a.auto_allowed, row.low) << row.executable;
    if (!row.low) {
      // Either flag explains a refusal, because the rows fail for different reasons: a path under
      // /proc need not appear to be in the session, and a planted link need not pass through
      // /proc.
      EXPECT_TRUE(a.facts.executable_in_session_roots || a.facts.executable_through_proc) << row.executable;
    }
  }
  // No session roots are set here, so the flag for /proc has to come from the path itself.
  ExecClassifierInput via = input("x", {"--version"});
  via.resolved_executable = "/proc/self/cwd/x";
  EXPECT_TRUE(build_exec_command_facts(via).executable_through_proc);
  via.resolved_executable = ws_.path() / "x";
  EXPECT_FALSE(build_exec_command_facts(via).executable_through_proc);
  // The expected value is made canonical as well, because the temporary directory may itself be
  // reached through a link.
  EXPECT_EQ(build_exec_command_facts(via).executable_canonical, fs::canonical(ws_.path() / "x").string());
}

TEST(ExecGrantKey, ReadOnlyKeys) {
  // The key joins the leading words with slashes and then lists the options. A query option such
  // as --limit adds its name but not its value, while --state open adds both --state and
  // --state=open. Names and values are lowercased, so A/B becomes a/b, and a later operand is
  // recorded as arg:extra. No key is made when the words contain no reading verb, as with close or
  // report, or when an option such as --output or --dest names a place to write to.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> key;
  } rows[] = {
      {{"issue", "list", "--limit", "10", "--state", "open"}, "read_only_cli::issue/list::flags::--limit,--state,--state=open"},
      {{"issue", "list"}, "read_only_cli::issue/list"},
      {{"issue", "close", "12"}, std::nullopt},
      {{"list", "--output", "x.json"}, std::nullopt},
      {{"report", "--verbose"}, std::nullopt},
      {{"list", "--Limit=5"}, "read_only_cli::list::flags::--limit"},
      {{"list", "--repo", "A/B", "extra"}, "read_only_cli::list::flags::--repo,--repo=a/b,arg:extra"},
      {{"list", "--", "--output"}, "read_only_cli::list"},
      {{"list", "--dest=x"}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(read_only_cli_key(row.args), row.key) << row.args.front();

  // Names are split at dashes, colons and dots and lowercased, so options can be compared word by
  // word instead of by searching for a piece of text.
  EXPECT_EQ(option_words("--max-count"), (std::vector<std::string>{"max", "count"}));
  EXPECT_EQ(option_words("arg:Foo.Bar"), (std::vector<std::string>{"arg", "foo", "bar"}));
  for (std::string_view q : {"--limit", "--page-size", "--per-page", "-q", "--jq", "--max-count", "--sort", "--format"}) {
    EXPECT_TRUE(is_query_option(q)) << q;
  }
  // Containing a known word is not enough: --format is a query option but --json-format is not,
  // and a bare -- has no words at all.
  for (std::string_view q : {"--state", "--json-format", "--"}) EXPECT_FALSE(is_query_option(q)) << q;
}

TEST(ExecGrantKey, FingerprintInputs) {
  // Folder and root default to the same /w so that a test can change one input at a time and see
  // whether the key moves with it.
  auto facts = [](std::vector<std::string> args, std::string cwd = "/w", std::string root = "/w") {
    ExecClassifierInput in;
    in.command = "gh";
    in.args = std::move(args);
    in.cwd_path = std::move(cwd);
    in.workspace_root = std::move(root);
    return build_exec_command_facts(in);
  };
  const std::string key10 = repeatable_command_grant_key(facts({"issue", "list", "--limit", "10", "--state", "open"}));
  // The prefix is 18 characters long and is followed by 16 lowercase hex digits, which is why the
  // search for other characters below starts at position 18.
  EXPECT_EQ(key10.size(), std::string("exec.run.command::").size() + 16);
  EXPECT_TRUE(key10.starts_with("exec.run.command::"));
  EXPECT_EQ(key10.find_first_not_of("0123456789abcdef", 18), std::string::npos);
  // A limit of 10 and one of 50 give the same key because the value of a query option is left out.
  // A grant for one covers the other, while a different state, folder or root needs a new one.
  EXPECT_EQ(key10, repeatable_command_grant_key(facts({"issue", "list", "--limit", "50", "--state", "open"})));
  EXPECT_NE(key10, repeatable_command_grant_key(facts({"issue", "list", "--limit", "10", "--state", "closed"})));
  EXPECT_NE(key10, repeatable_command_grant_key(facts({"issue", "list", "--limit", "10", "--state", "open"}, "/v")));
  EXPECT_NE(key10, repeatable_command_grant_key(facts({"issue", "list", "--limit", "10", "--state", "open"}, "/w", "/v")));
  // Closing an issue has no read-only key, so the arguments themselves enter the fingerprint and
  // approving issue 1 does not cover issue 2.
  EXPECT_NE(repeatable_command_grant_key(facts({"issue", "close", "1"})),
            repeatable_command_grant_key(facts({"issue", "close", "2"})));

  ExecCommandFacts resolved = facts({"issue", "list"});
  const std::string plain = repeatable_command_grant_key(resolved);
  // The resolved path is part of the key, so a grant does not carry over when the same name leads
  // to another executable.
  resolved.executable_text = "/opt/gh";
  EXPECT_NE(plain, repeatable_command_grant_key(resolved));

  // The fingerprint of a known command, computed by hand: gh, /w, /w, the class, the
  // foreground mark, no overrides and the read-only key, joined with U+001E.
  EXPECT_EQ(repeatable_command_grant_key(facts({"issue", "list"})), "exec.run.command::" +
            std::string("348b13261c976362"));
}

}  // namespace
}  // namespace halvet
