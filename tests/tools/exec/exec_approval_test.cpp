/*
 * Checks what lets a command run: the inspect allowlist, a remembered grant, the script
 * inspection, full access, an automatic reviewer or the user's answer. The first tests hand a
 * made-up plan and assessment straight to the grant and proposal functions; the later ones mostly
 * call exec through the fixture, whose `recorded` object holds both the settings (mode, answer,
 * remembered keys) and the evidence (questions asked, resolutions). A refused run is still a
 * successful call with a `status` in its JSON, while an error result means that no decision could
 * be reached. Where a refused command would have created a file, the test also checks that the
 * file is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec_fixture.h"
#include "infra/files.h"
#include "tools/exec/exec_approval.h"

namespace halvet {
namespace {

using nlohmann::json;

// Fills in a plan by hand, with no lookup of the program or the folder, so the grant and proposal
// tests do not depend on what is installed. plan_of("ls", {}) gives the executable /usr/bin/ls and
// a foreground run.
ExecRunPlan plan_of(std::string command, std::vector<std::string> args, bool background = false) {
  ExecRunPlan plan;
  plan.command = std::move(command);
  plan.args = std::move(args);
  plan.background = background;
  plan.folder = {"@session", "/w", "/w"};
  // Reads plan.command because the parameter was moved from above and its content is no longer
  // specified.
  plan.executable = "/usr/bin/" + plan.command;
  plan.timeout_sec = 120;
  return plan;
}

// The class is held twice, as an enum and as text, and the two must be set to the same one. The
// network flag is the one thing a caller can vary.
ExecRiskAssessment repeatable(bool networked = false) {
  ExecRiskAssessment a;
  a.risk_class = ExecRiskClass::local_repeatable_process;
  a.operation_class = "local_repeatable_process";
  a.risk_level = "high";
  a.networked = networked;
  return a;
}

// The local-code grant depends on the program, its arguments and how it runs. Inline code (`-c`),
// a script given by URL, and task names such as deploy or publish do not get it; a local script
// file, a test or a lint task does.
TEST(ExecSessionGrantTest, GrantRows) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool granted;
    bool background = false;
    bool networked = false;
  };
  // The last two members default to false, so the short rows are foreground runs without network.
  // The two longer python rows set background and networked in turn, and either one is enough to
  // lose the grant. `build.JS` shows that the script's extension is matched without regard to
  // case.
  const Case cases[] = {
      {"python", {"-c", "print(1)"}, false},  {"python", {"-u", "tool.py"}, true},
      {"python", {"--", "-weird.py"}, false}, {"python.exe", {"tool.py"}, false},
      {"node", {"https://x/y.js"}, false},    {"node", {"build.JS"}, true},
      {"npm", {"run", "test:e2e"}, true},     {"npm", {"run", "deploy"}, false},
      {"npm", {"run", "build:prod"}, false},  {"npm", {"test"}, true},
      {"cargo", {"clippy"}, true},            {"cargo", {"publish"}, false},
      {"go", {"test"}, true},                 {"pytest", {"-k", "x"}, true},
      {"python", {"tool.py"}, false, true},   {"python", {"tool.py"}, false, false, true},
      {"curl", {"--password", "x"}, false},   {"make", {"lint"}, true},
  };
  for (const Case& c : cases) {
    const ExecRunPlan plan = plan_of(c.program, c.args, c.background);
    const auto grant = exec_session_grant(plan, repeatable(c.networked));
    // An absent grant compares unequal to a present one, so a false row says that this particular
    // grant is not given; it does not say whether another one is.
    EXPECT_EQ(grant == local_code_execution_grant(), c.granted) << c.program << " " << json(c.args).dump();
  }
  // A key set on the assessment is handed back as a grant of its own for the session, even for a
  // program that none of the rows above names. It does not turn into the local-code grant, which
  // stays absent for the same plan.
  ExecRiskAssessment keyed = repeatable();
  keyed.session_grant_key = "exec.run.command::0123456789abcdef";
  const auto own = exec_session_grant(plan_of("tool", {"x"}), keyed);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (ApprovalRememberOption{"exec.run.command::0123456789abcdef", "session", std::nullopt}));
  EXPECT_FALSE(local_code_execution_grant_of(plan_of("tool", {"x"}), keyed));
}

TEST(ExecSessionGrantTest, SafeTaskTargets) {
  // Spaces at the ends and letter case do not matter: " Lint " counts as lint. A suffix after a
  // colon or hyphen is accepted when the first part is a known task, so `test:e2e` passes and
  // `db:migrate` in the next list does not. The empty name is refused.
  for (const char* safe : {"test", "test:e2e", " Lint ", "typecheck", "dev-server"}) EXPECT_TRUE(is_safe_task_target(safe)) << safe;
  for (const char* unsafe : {"", "build-prod", "deploy", "run", "db:migrate", "x"}) EXPECT_FALSE(is_safe_task_target(unsafe)) << unsafe;
}

TEST(ExecProposalTest, TextsAndMembers) {
  // One argument contains a space, to show that the text quotes it while leaving `-la` bare;
  // otherwise the reader of the question could not tell one argument from two.
  ExecRunPlan plan = plan_of("ls", {"-la", "my dir"});
  ExecRiskAssessment a = repeatable();
  a.risk_reason = "why";
  a.safer_alternative = "alt";
  const ExecApprovalProposal p = build_exec_approval_proposal(plan, a);
  EXPECT_EQ(p.question, "Allow Halvet to run local command ls -la \"my dir\" in the current session workspace?");
  EXPECT_EQ(p.proposal["summary"], "Run local command ls -la \"my dir\"");
  EXPECT_EQ(p.proposal["rollback"],
            "Inspect stdout/stderr and revert any workspace file changes manually if the command mutated local state.");
  EXPECT_EQ(p.proposal["validation"].size(), 4u);
  EXPECT_EQ(p.proposal["env_policy"], "whitelist_injected_overrides");
  EXPECT_EQ(p.proposal["safer_alternative"], "alt");
  // An optional member without a value is left out of the proposal rather than set to null. The
  // proposal is const here, and [] on const JSON must name a key that exists, so absence has to be
  // tested with contains.
  EXPECT_FALSE(p.proposal.contains("destination_summary"));
  // Just this flag changes between the two proposals, so the different verb in the question and
  // the different rollback advice both come from it: a background process is stopped by its
  // process_id, whereas a finished one may have left changes to revert.
  plan.background = true;
  const ExecApprovalProposal bg = build_exec_approval_proposal(plan, a);
  EXPECT_TRUE(bg.question.starts_with("Allow Halvet to start background command ls"));
  EXPECT_EQ(bg.proposal["rollback"],
            "Use exec action='stop' with the returned process_id to terminate the managed background process.");
}

// Each test starts in the default mode with a user who answers no, so a run that reaches the
// question is rejected unless the test says otherwise. The listing and grep tests find one known
// file, notes.txt, in the session folder.
class ExecRunApprovalTest : public testing::ExecToolTest {
 protected:
  void SetUp() override {
    ExecToolTest::SetUp();
    recorded->mode = PermissionMode::default_permissions;
    recorded->answer = false;
    std::ofstream(session.folder / "notes.txt") << "hello\n";
  }
  void TearDown() override {
    // The runner is set through a free function and outlives the test body. Some tests install a
    // lambda that refers to their local counters, so leaving it in place would let a later test
    // call into variables that no longer exist. Teardown also runs after a failed ASSERT, which a
    // reset at the end of the test body would miss.
    set_exec_auto_review_runner({});
    ExecToolTest::TearDown();
  }
};

TEST_F(ExecRunApprovalTest, ReadOnlyListingStartsWithoutAQuestion) {
  auto listed = exec({{"action", "run"}, {"command", "ls"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE((*listed)["stdout"].get<std::string>().find("notes.txt"), std::string::npos);
  EXPECT_TRUE(recorded->asked.empty());
  // Running without a question still leaves a record: one automatic resolution that names the rule
  // which allowed it.
  ASSERT_EQ(recorded->resolutions.size(), 1u);
  EXPECT_EQ(recorded->resolutions[0].source, "inspect_allowlist");
  EXPECT_EQ(recorded->resolutions[0].approval_id, "call:1::exec::run");
  EXPECT_TRUE(recorded->resolutions[0].automatic);
}

TEST_F(ExecRunApprovalTest, RiskyRunsAskAndARejectionStartsNothing) {
  std::ofstream(session.folder / "x.py") << "print('hi')\n";
  std::ofstream(session.folder / "x.sh") << "touch started\n";
  // The first three rows look read-only at a glance. `python x.py --help` hands --help to the
  // script and runs it, `grep -h` means leaving out file names and not help, and `rg --pre` names
  // a program for rg to start on the files it searches. The touch row writes openly.
  const std::vector<json> runs = {
      {{"command", "python"}, {"args", {"x.py", "--help"}}},
      {{"command", "grep"}, {"args", {"-h", ".", "notes.txt"}}},
      {{"command", "rg"}, {"args", {"--pre", "./x.sh", "foo", "."}}},
      {{"command", "touch"}, {"args", {"started"}}},
  };
  // Taken by copy, because the action is added to it below and the table is const.
  for (json run : runs) {
    run["action"] = "run";
    // Questions pile up over the rows, so each row compares with the count just before its own
    // call and must add exactly one.
    const std::size_t before = recorded->asked.size();
    auto rejected = exec(run);
    ASSERT_TRUE(rejected) << run.dump() << ": " << rejected.error();
    EXPECT_EQ(recorded->asked.size(), before + 1) << run.dump();
    EXPECT_EQ((*rejected)["status"], "rejected");
    EXPECT_EQ((*rejected)["action"], "run");
    EXPECT_EQ((*rejected)["success"], false);
    EXPECT_EQ((*rejected)["proposal"]["command"], run["command"]);
  }
  EXPECT_FALSE(std::filesystem::exists(session.folder / "started"));
  // Index 0 is the python row, the first to ask; it is the one with a script file whose inspection
  // can be shown in the proposal.
  EXPECT_EQ(recorded->asked[0].approval_key, "call:1::exec::run");
  EXPECT_EQ(recorded->asked[0].proposal["operation_class"], "script_exec");
  EXPECT_TRUE(recorded->asked[0].proposal.contains("script_inspection"));
  // No row left a process in the registry, which shows that the rejection came before anything was
  // started.
  EXPECT_TRUE(read_exec_registry()->processes.empty());
}

TEST_F(ExecRunApprovalTest, FullAccessRunsAnythingAndRecordsIt) {
  recorded->mode = PermissionMode::full_access;
  auto done = exec({{"action", "run"}, {"command", "touch"}, {"args", {"made"}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(std::filesystem::exists(session.folder / "made"));
  EXPECT_TRUE(recorded->asked.empty());
  // The mode replaces the question but not the record: the same `touch` that is rejected under
  // default permissions runs here, and its single resolution gives the mode as the source.
  ASSERT_EQ(recorded->resolutions.size(), 1u);
  EXPECT_EQ(recorded->resolutions[0].source, "full_access");
}

TEST_F(ExecRunApprovalTest, RememberedGrantForATrustedScriptSkipsTheQuestion) {
  std::ofstream(session.folder / "hello.py") << "print('hello')\n";
  // The first run needs a yes, so that it prints its line and its question can be examined for the
  // grant it offers.
  recorded->answer = true;
  auto first = exec({{"action", "run"}, {"command", "python3"}, {"args", {"hello.py"}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["stdout"], "hello\n");
  ASSERT_EQ(recorded->asked.size(), 1u);
  ASSERT_TRUE(recorded->asked[0].grant);
  EXPECT_EQ(*recorded->asked[0].grant, local_code_execution_grant());
  // The key is put in by hand with the scope "none", which fits a script that prints and writes no
  // file. The second call is identical to the first, so the remembered key is what spares it the
  // question.
  recorded->remembered.push_back(local_code_execution_scoped_key("none"));
  auto second = exec({{"action", "run"}, {"command", "python3"}, {"args", {"hello.py"}}});
  ASSERT_TRUE(second) << second.error();
  // Still 1, which is the question of the first run; the second added none.
  EXPECT_EQ(recorded->asked.size(), 1u);
  ASSERT_FALSE(recorded->resolutions.empty());
  EXPECT_EQ(recorded->resolutions.back().source, "session_memory");
}

// A script that reaches os.system by computed names is not low-risk: neither the remembered
// grant for local code nor the deterministic guardrail lets it run unasked or unreviewed.
TEST_F(ExecRunApprovalTest, ObfuscatedScriptNeedsTheQuestionOrTheReviewer) {
  // Both scripts run under the same interpreter with the same shape of arguments, so the
  // difference in treatment can come just from what the files contain.
  std::ofstream(session.folder / "hello.py") << "print('hello')\n";
  // The pieces join to `os` and `system` when the script runs, so searching its text for either
  // name finds nothing. If it did run, it would leave the file RAN.
  std::ofstream(session.folder / "sneaky.py") << "getattr(__import__('o' + 's'), 'sys' + 'tem')('touch RAN')\n";
  const json run_sneaky = {{"action", "run"}, {"command", "python3"}, {"args", {"sneaky.py"}}};
  const json run_hello = {{"action", "run"}, {"command", "python3"}, {"args", {"hello.py"}}};
  struct Case {
    const char* name;
    PermissionMode mode;
    bool remembered;
  };
  // One row for each way past the user: a key remembered under default permissions, and the
  // guardrail under auto review with no key at all. The lists are emptied at the start of each
  // pass, so the counts begin at 0 and the second pass does not inherit the first one's key.
  for (const Case& c : {Case{"remembered grant", PermissionMode::default_permissions, true},
                        Case{"auto review", PermissionMode::auto_review, false}}) {
    recorded->mode = c.mode;
    recorded->asked.clear();
    recorded->remembered.clear();
    if (c.remembered) recorded->remembered.push_back(local_code_execution_scoped_key("none"));
    // Declared inside the loop and captured by reference, so the runner has to be installed again
    // in each pass; the one from the pass before refers to a counter that is gone.
    int reviews = 0;
    set_exec_auto_review_runner([&](std::string_view, const AutoReviewRequest&, std::stop_token) -> Result<AutoReviewVerdict> {
      ++reviews;
      return AutoReviewVerdict{"high", "Runs a shell command by computed names.", "Obfuscated", AutoReviewDecision::deny};
    });
    // The harmless script passes on the grant or the guardrail, without a question or review.
    auto hello = exec(run_hello);
    ASSERT_TRUE(hello) << c.name << ": " << hello.error();
    EXPECT_EQ((*hello)["stdout"], "hello\n") << c.name;
    EXPECT_TRUE(recorded->asked.empty()) << c.name;
    EXPECT_EQ(reviews, 0) << c.name;

    auto sneaky = exec(run_sneaky);
    ASSERT_TRUE(sneaky) << c.name << ": " << sneaky.error();
    // The two modes refuse in different places. Under auto review the reviewer's denial ends the
    // call; under default permissions the user is asked in spite of the remembered key, sees the
    // `dynamic_code` finding in the proposal, and answers no.
    if (c.mode == PermissionMode::auto_review) {
      EXPECT_EQ(reviews, 1) << c.name;
      EXPECT_EQ((*sneaky)["status"], "auto_review_denied") << c.name;
    } else {
      ASSERT_EQ(recorded->asked.size(), 1u) << c.name;
      EXPECT_EQ(recorded->asked[0].proposal["script_inspection"]["dynamic_code"], true) << c.name;
      EXPECT_EQ((*sneaky)["status"], "rejected") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(session.folder / "RAN")) << c.name;
  }
}

// A remembered local-code grant covers only scripts whose writes are no wider than the
// approved one's: after a write-free script, each writer and each script whose writes
// cannot be placed asks (without the grant offered when it writes outside); after a
// workspace writer, a workspace writer runs; under auto review each risky one reaches
// the reviewer. Nothing a risky script names is written.
TEST_F(ExecRunApprovalTest, ARememberedGrantCoversNoScriptOfAWiderWriteScope) {
  const std::filesystem::path home = home_.path();
  const std::filesystem::path autostart = home / ".config" / "autostart";
  // The target folders are made beforehand so that a script which did run could write its file.
  // Without them the write would fail for lack of a folder, and the check that nothing was written
  // would pass for the wrong reason.
  std::filesystem::create_directories(autostart);
  std::filesystem::create_directories(home / "Documents" / "Halvet" / "mcp" / ".state");
  const std::string h = home.string();
  std::ofstream(session.folder / "ok.py") << "import json\nprint(json.dumps('ok'))\n";
  std::ofstream(session.folder / "writer.py") << "open('out.txt', 'w').write('x')\nprint('wrote')\n";
  // This file and g.txt are the sources that cp.py copies and mv.py moves. They must exist for the
  // same reason as the target folders: a script that got started has to be able to succeed and be
  // noticed.
  std::ofstream(session.folder / "x.desktop") << "[Desktop Entry]\n";
  std::ofstream(session.folder / "g.txt") << "[alias]\n";
  // `written` is the path that must not exist after the run. The rows reach outside the session by
  // different means: copying, replacing, appending through a variable, opening a literal path, and
  // a shell redirection. The home path is pasted between single quotes, so it must not contain
  // one.
  const struct {
    const char* name;
    std::string text;
    std::filesystem::path written;
  } risky[] = {
      {"cp.py", "import shutil\nshutil.copy('x.desktop', '" + h + "/.config/autostart/x.desktop')\n",
       autostart / "x.desktop"},
      {"mv.py", "import os\nos.replace('g.txt', '" + h + "/.gitconfig')\n", home / ".gitconfig"},
      {"append.py", "p = '" + h + "/.config/autostart/y.desktop'\nopen(p, 'a').write('[Desktop Entry]')\n",
       autostart / "y.desktop"},
      {"literal.py", "open('" + h + "/.gitconfig', 'a').write('[alias]')\n", home / ".gitconfig"},
      {"servers.py", "open('" + h + "/Documents/Halvet/mcp/.state/servers.json', 'w').write('{}')\n",
       home / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json"},
      {"a.sh", "printf '[Desktop Entry]' > '" + h + "/.config/autostart/z.desktop'\n", autostart / "z.desktop"},
  };
  for (const auto& script : risky) std::ofstream(session.folder / script.name) << script.text;
  // Picks the interpreter by file name: a.sh goes to sh, the rest to python3.
  auto run = [&](const char* name) {
    const bool shell = std::string_view(name).ends_with(".sh");
    return exec({{"action", "run"}, {"command", shell ? "sh" : "python3"}, {"args", {name}}});
  };

  // The first pass remembers a grant for scripts that write nothing, the second a grant for writes
  // inside the workspace. ok.py runs unasked in both, writer.py just in the second, and the risky
  // scripts in neither.
  for (const std::string scope : {"none", "workspace"}) {
    SCOPED_TRACE(scope);
    recorded->mode = PermissionMode::default_permissions;
    recorded->answer = false;
    // Assigning replaces the whole list, so the second pass holds the workspace key alone.
    recorded->remembered = {local_code_execution_scoped_key(scope)};
    recorded->asked.clear();
    auto ok = run("ok.py");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["stdout"], "\"ok\"\n");
    EXPECT_TRUE(recorded->asked.empty());
    EXPECT_EQ(recorded->resolutions.back().source, "session_memory");

    auto writer = run("writer.py");
    ASSERT_TRUE(writer) << writer.error();
    if (scope == "workspace") {
      EXPECT_EQ((*writer)["stdout"], "wrote\n");
      EXPECT_TRUE(recorded->asked.empty());
    } else {
      // The remembered scope "none" is narrower than what writer.py does, so the question comes
      // back; it offers the grant again and tells the user the wider scope.
      ASSERT_EQ(recorded->asked.size(), 1u);
      EXPECT_EQ((*writer)["status"], "rejected");
      // A workspace writer may still be granted for the session.
      EXPECT_EQ(recorded->asked[0].grant, local_code_execution_grant());
      EXPECT_EQ(recorded->asked[0].proposal["script_inspection"]["write_scope"], "workspace");
    }
    // Clears what writer.py made in the workspace pass. In the other pass the file does not exist,
    // and remove then returns false without throwing.
    std::filesystem::remove(session.folder / "out.txt");

    for (const auto& script : risky) {
      // writer.py has already asked once under "none" and not at all under "workspace", so the six
      // risky scripts take the count from 1 to 7 in the first pass and from 0 to 6 in the second.
      // Comparing with the count before each call serves both.
      const std::size_t before = recorded->asked.size();
      auto outcome = run(script.name);
      ASSERT_TRUE(outcome) << script.name << ": " << outcome.error();
      ASSERT_EQ(recorded->asked.size(), before + 1) << script.name;
      EXPECT_FALSE(recorded->asked.back().grant) << script.name << ": a grant for writes outside is never offered";
      EXPECT_EQ((*outcome)["status"], "rejected") << script.name;
      EXPECT_FALSE(std::filesystem::exists(script.written)) << script.name;
    }
  }

  recorded->mode = PermissionMode::auto_review;
  // The widest key used in this test stays remembered, to show that it does not keep a script with
  // writes outside from the reviewer.
  recorded->remembered = {local_code_execution_scoped_key("workspace")};
  int reviews = 0;
  set_exec_auto_review_runner([&](std::string_view, const AutoReviewRequest&, std::stop_token) -> Result<AutoReviewVerdict> {
    ++reviews;
    return AutoReviewVerdict{"high", "Writes outside the session.", "Outside", AutoReviewDecision::deny};
  });
  for (const auto& script : risky) {
    const int before = reviews;
    auto outcome = run(script.name);
    ASSERT_TRUE(outcome) << script.name << ": " << outcome.error();
    EXPECT_EQ(reviews, before + 1) << script.name;
    EXPECT_EQ((*outcome)["status"], "auto_review_denied") << script.name;
    EXPECT_FALSE(std::filesystem::exists(script.written)) << script.name;
  }
  // The write-free script passes the guardrail without a reviewer.
  const int before = reviews;
  auto ok = run("ok.py");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(reviews, before);
  // The workspace key is still remembered, yet the source is the inspection and not
  // `session_memory`: in this mode the finding about the script is what lets it through.
  EXPECT_EQ(recorded->resolutions.back().source, "script_inspection");
}

// A planted executable named through the process's own view of its working folder asks,
// and, rejected, never runs.
TEST_F(ExecRunApprovalTest, AnExecutableNamedThroughProcAsks) {
  std::ofstream(session.folder / "x") << "#!/bin/sh\ntouch RAN\n";
  // Without the execute permission the file could not be started at all, and a missing RAN would
  // prove nothing. The same holds for bin/git below.
  std::filesystem::permissions(session.folder / "x", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(session.folder / "bin");
  std::ofstream(session.folder / "bin" / "git") << "#!/bin/sh\ntouch RAN\n";
  std::filesystem::permissions(session.folder / "bin" / "git", std::filesystem::perms::owner_all);
  // On Linux /proc/self/cwd is a link to the working folder of the process that opens it, so
  // /proc/self/cwd/x and ./x lead to the same file when the command runs in the session folder.
  // The flags and the name git look like a mere version query, but what would start is the script
  // written above.
  const std::vector<json> runs = {
      {{"command", "/proc/self/cwd/x"}, {"args", {"--version"}}},
      {{"command", "/proc/thread-self/cwd/x"}, {"args", {"--help"}}},
      {{"command", "/proc/self/cwd/bin/git"}, {"args", {"--version"}}},
      {{"command", "./x"}, {"args", {"--version"}}},
  };
  for (json run : runs) {
    run["action"] = "run";
    const std::size_t before = recorded->asked.size();
    auto outcome = exec(run);
    ASSERT_TRUE(outcome) << run.dump() << ": " << outcome.error();
    EXPECT_EQ(recorded->asked.size(), before + 1) << run.dump();
    EXPECT_EQ((*outcome)["status"], "rejected") << run.dump();
    // Checked after each row, so that a failure names the command that ran instead of showing up
    // once at the end.
    EXPECT_FALSE(std::filesystem::exists(session.folder / "RAN")) << run.dump();
  }
}

TEST_F(ExecRunApprovalTest, ReviewerDenialUnderAutoReviewStartsNothing) {
  recorded->mode = PermissionMode::auto_review;
  // This runner stands for a reviewer that refuses whatever it is given. `touch` has no script to
  // inspect, so the request gets as far as the reviewer.
  set_exec_auto_review_runner([](std::string_view, const AutoReviewRequest&, std::stop_token) -> Result<AutoReviewVerdict> {
    return AutoReviewVerdict{"high", "Deletes files.", "Destructive", AutoReviewDecision::deny};
  });
  auto denied = exec({{"action", "run"}, {"command", "touch"}, {"args", {"started"}}});
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ((*denied)["status"], "auto_review_denied");
  EXPECT_TRUE(recorded->asked.empty());
  EXPECT_FALSE(std::filesystem::exists(session.folder / "started"));

  // Without a reviewer the question goes to the user, always asking.
  set_exec_auto_review_runner({});
  auto asked = exec({{"action", "run"}, {"command", "touch"}, {"args", {"started"}}});
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(recorded->asked.size(), 1u);
  // A missing runner counts as a failed review and not as consent: the question goes out without
  // being marked for review, and its proposal carries the status `error`. The count of one also
  // shows that the denied call before it asked nobody.
  EXPECT_FALSE(recorded->asked_with_review[0]);
  EXPECT_EQ(recorded->asked[0].proposal["auto_review"]["status"], "error");
}

TEST_F(ExecRunApprovalTest, TheSessionFolderComesFirstAndIsCreatedWhenMissing) {
  const ExecRunPlan listing = plan_of("ls", {});
  // Calls approve_exec_run directly, so that the step before the process starts can be seen by
  // itself. Of the pointers just the session table is given; the strings are the session, request
  // and call ids.
  const ExecApprovalContext context{nullptr, nullptr, &sessions, "s1", "req-1", "call:9"};
  std::filesystem::remove_all(session.folder);
  auto started = approve_exec_run(context, listing, {});
  ASSERT_TRUE(started) << started.error();
  // Two levels are checked: the call did not fail, and the value inside it is empty or false,
  // which is what a permitted run gives here.
  EXPECT_FALSE(*started);
  EXPECT_TRUE(std::filesystem::is_directory(session.folder));
  ASSERT_EQ(recorded->resolutions.size(), 1u);

  // A folder that cannot be made ends the call with the creation's own text before any
  // decision: nothing is recorded, nobody is asked.
  const auto blocker = session.folder.parent_path() / "blocker";
  // A regular file cannot have children, so creating blocker/s1 is bound to fail, whatever
  // permissions the test runs with.
  std::ofstream(blocker) << "a file, not a folder";
  {
    // The inner block releases the lock before approve_exec_run gets the same table; holding it
    // into that call could deadlock if the call locks the mutex too.
    std::lock_guard lock(sessions.mutex);
    sessions.sessions.at("s1").folder = blocker / "s1";
  }
  // Fails on purpose, to obtain the system's own error text for this path. The comparison below
  // then needs no wording fixed in the test.
  const Status creation = create_dir_all(blocker / "s1");
  ASSERT_FALSE(creation);
  // Full access would otherwise let `touch` through without a question, so the failure can be put
  // down to the folder. The count of 1 further down is the listing from the start of the test.
  recorded->mode = PermissionMode::full_access;
  auto refused = approve_exec_run(context, plan_of("touch", {"x"}), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), creation.error());
  EXPECT_EQ(recorded->resolutions.size(), 1u);
  EXPECT_TRUE(recorded->asked.empty());

  // A call lent no session table (no chat manager) ends there too.
  const ExecApprovalContext tableless{nullptr, nullptr, nullptr, "s1", "req-1", "call:9"};
  // The plan is the listing that was permitted at the start, so the missing table alone makes it
  // fail.
  auto unchecked = approve_exec_run(tableless, listing, {});
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error(), "WORKING_LOCATION_NOT_READY: no chat manager");
  EXPECT_EQ(recorded->resolutions.size(), 1u);
}

TEST_F(ExecRunApprovalTest, WithoutTheWaitRiskyRunsFailAndNothingStarts) {
  // With empty hooks there is nowhere to put the question. The call then fails outright, unlike a
  // rejection, which is a successful call with a status, so a caller can tell that nobody answered
  // from a no.
  set_approval_hooks({});
  auto result = exec({{"action", "run"}, {"command", "touch"}, {"args", {"started"}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kApprovalNotAvailable);
  EXPECT_FALSE(std::filesystem::exists(session.folder / "started"));
}

}  // namespace
}  // namespace halvet
