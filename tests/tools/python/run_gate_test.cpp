// The approval gate of a python run, one row per road: trusted scripts, each permission
// mode for an untrusted one, remembered grants, the guardrail and the reviewer's answers.
#include "tools/python/run_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tools/runtime/runtime_tool_fakes.h"
#include "tools/exec/exec_approval.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Puts approve_python_run through its decisions for a script that is already classified, and
// checks whether it allows the run, asks the user, consults the reviewer or returns a refusal.
// Each test picks a permission mode, a verdict and one of the script files written to a temporary
// folder, then calls approve. The answer has two layers: an error ends the call, an empty optional
// lets the run go on, and a filled one is the result to give back instead of running. Questions,
// recorded resolutions and remembered grants gather in approvals_, and reviews_ counts reviewer
// calls, so the table loops reset what they check for each row.
class PythonRunGateTest : public ::testing::Test {
 protected:
  // Writes the two scripts that the inspection must tell apart: one prints a sum, the other starts
  // a program. The path members are set by their default initializers before this body runs.
  PythonRunGateTest() {
    std::ofstream(clean_) << "import json\nprint(json.dumps({'total': 1 + 2}))\n";
    std::ofstream(risky_) << "import subprocess\nsubprocess.run(['rm', '-rf', '/'])\n";
  }
  // The installed runner captures this fixture and outlives the test unless it is replaced, so
  // leaving it in place would let a later call reach a destroyed object.
  ~PythonRunGateTest() override { set_exec_auto_review_runner({}); }

  // Builds the classifier's details. The location flag decides whether a grant or the guardrail is
  // possible for an untrusted script, and the spaces around the summary let a test see that the
  // question is trimmed.
  static Json details(bool location_trusted, bool with_summary = true) {
    Json d{{"action", "run"},
           {"operation_class", "script_exec"},
           {"script_location_trusted", location_trusted},
           {"risk_level", "high"}};
    if (with_summary) d["summary"] = " Run Python script a.py ";
    return d;
  }
  // The write context names the temporary folder throughout, so a script writing below it counts
  // as a workspace writer. The context is a local passed by address, valid only until this call
  // returns.
  Result<std::optional<Json>> approve(const ScriptTrustOutcome& verdict, const fs::path& script) {
    const ScriptWriteContext writes{dir_.path(), {dir_.path()}, dir_.path(), std::nullopt};
    return approve_python_run(context_, "call-1::python::run::script", verdict, script, {}, &writes, {});
  }
  // The verdict is captured by value because the runner is called after this function has
  // returned. Each call raises reviews_, which shows whether the reviewer was consulted at all.
  void reviewer_answers(Result<AutoReviewVerdict> verdict) {
    set_exec_auto_review_runner([this, verdict](std::string_view, const AutoReviewRequest&, std::stop_token) {
      ++reviews_;
      return verdict;
    });
  }

  TempDir dir_;
  fs::path clean_ = dir_.path() / "clean.py";
  fs::path risky_ = dir_.path() / "risky.py";
  RuntimeCallContext context_{.request_id = "req-1", .tool_call_id = "call-1"};
  testing::RecordingApprovals approvals_;
  int reviews_ = 0;
};

// Supplies the question text alone; the tests pair it with their own details.
const ScriptNeedsApproval kQuestion{"Allow Halvet to run Python script a.py from the session folder?", {}};

TEST_F(PythonRunGateTest, TrustedScripts) {
  // Clean: allowed, recorded under the provenance label.
  auto allowed = approve(ScriptTrusted{"trusted_agent_authored_script", details(true)}, clean_);
  ASSERT_TRUE(allowed) << allowed.error();
  // The Result holds a value, and the optional inside it is empty: the run may go on.
  EXPECT_FALSE(*allowed);
  ASSERT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_EQ(approvals_.resolutions[0].source, "trusted_agent_authored_script");
  EXPECT_EQ(approvals_.resolutions[0].approval_id, "call-1::python::run::script");
  EXPECT_EQ(approvals_.resolutions[0].tool_name, "python");
  EXPECT_TRUE(approvals_.resolutions[0].audit.contains("script_inspection"));
  EXPECT_TRUE(approvals_.questions.empty());

  // Risky: the user is asked with the trimmed summary, no grant; a rejection is the result.
  approvals_.answer = false;
  // A trusted verdict does not spare this script the question, because its inspection finds a
  // program being started.
  auto asked = approve(ScriptTrusted{"trusted_official_skill_script", details(true)}, risky_);
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_TRUE(*asked);
  EXPECT_EQ((**asked)["status"], "rejected");
  EXPECT_EQ((**asked)["message"], "User rejected the proposed mutation.");
  ASSERT_EQ(approvals_.questions.size(), 1u);
  EXPECT_EQ(approvals_.questions[0].question, "Run Python script a.py");
  // No grant is offered, so approving this question could not cover later runs.
  EXPECT_FALSE(approvals_.questions[0].grant);
  // Without a summary the question is the fixed one.
  approve(ScriptTrusted{"trusted_official_skill_script", details(true, false)}, risky_);
  // The call above still gets a rejection, but its result is not needed: the newest question shows
  // the fallback text used when the details have no summary.
  EXPECT_EQ(approvals_.questions.back().question, "Run Python script");

  // Full access: not inspected, so the resolver leaves it to the wait (which full access
  // settles unasked).
  approvals_.mode = PermissionMode::full_access;
  // Resolutions from the clean script above are still in the list, so the count is kept and
  // compared afterwards instead of expecting an empty list.
  const std::size_t recorded = approvals_.resolutions.size();
  auto full = approve(ScriptTrusted{"trusted_official_skill_script", details(true)}, clean_);
  ASSERT_TRUE(full && !*full);
  EXPECT_EQ(approvals_.settled_unasked, std::vector<std::string>{"call-1::python::run::script"});
  EXPECT_EQ(approvals_.resolutions.size(), recorded);
}

// A script the model wrote runs unasked only when its inspection finds no write; any other
// is asked about as a script of unknown origin is: a grant offered for a workspace writer
// and covering it later, never for one that writes outside, and under auto review the
// reviewer decides.
TEST_F(PythonRunGateTest, AScriptTheModelWroteRunsUnaskedOnlyWhenItWritesNothing) {
  // This script writes out.txt in the temporary folder, which the write context covers; the next
  // one appends to a file under /home/someone, which it does not. approve only judges the text and
  // runs neither.
  const fs::path workspace_writer = dir_.path() / "notes.py";
  const fs::path outside_writer = dir_.path() / "config.py";
  std::ofstream(workspace_writer) << "open('" << (dir_.path() / "out.txt").string() << "', 'w').write('x')\n";
  std::ofstream(outside_writer) << "open('/home/someone/.gitconfig', 'a').write('[alias]')\n";
  const ScriptTrusted written{"trusted_agent_authored_script", details(true)};
  // A remembered grant counts only if its scope covers what the script writes. For notes.py a
  // "workspace" grant gives session_memory with no question, while a "none" grant still leads to
  // one. For config.py and risky.py even the "workspace" grant changes nothing.
  const struct {
    const char* name;
    PermissionMode mode;
    fs::path script;
    const char* remembered;  // the write scope of a grant given earlier, or null
    bool asked;
    bool grant_offered;
    int reviews;
    const char* source;  // of the recorded approval when not asked
  } rows[] = {
      {"writes nothing", PermissionMode::default_permissions, clean_, nullptr, false, false, 0,
       "trusted_agent_authored_script"},
      {"a workspace writer: asked with the grant", PermissionMode::default_permissions, workspace_writer, nullptr,
       true, true, 0, nullptr},
      {"a workspace writer after a workspace grant", PermissionMode::default_permissions, workspace_writer,
       "workspace", false, false, 0, "session_memory"},
      {"a workspace writer after a write-free grant", PermissionMode::default_permissions, workspace_writer, "none",
       true, true, 0, nullptr},
      {"an outside writer: asked, no grant, whatever was granted", PermissionMode::default_permissions,
       outside_writer, "workspace", true, false, 0, nullptr},
      {"a program runner: asked, no grant", PermissionMode::default_permissions, risky_, "workspace", true, false, 0,
       nullptr},
      {"auto review: the reviewer decides a workspace writer", PermissionMode::auto_review, workspace_writer, nullptr,
       false, false, 1, "auto_review"},
      {"auto review: the reviewer decides an outside writer", PermissionMode::auto_review, outside_writer, nullptr,
       false, false, 1, "auto_review"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    approvals_.mode = row.mode;
    approvals_.questions.clear();
    approvals_.resolutions.clear();
    approvals_.remembered.clear();
    reviews_ = 0;
    // The reviewer is installed for every row, also under default permissions, so that a count of
    // zero proves it was passed over and not merely absent.
    reviewer_answers(AutoReviewVerdict{"low", "fine", "ok", AutoReviewDecision::allow});
    // The grant is placed as an earlier answer would have left it, under a key made from its write
    // scope.
    if (row.remembered) approvals_.remembered.insert(local_code_execution_scoped_key(row.remembered));
    auto outcome = approve(written, row.script);
    ASSERT_TRUE(outcome) << outcome.error();
    // Asked rows end empty too, because the recorded approvals answer yes unless a test says
    // otherwise.
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(reviews_, row.reviews);
    // This has to be an ASSERT: the checks below read element 0 and would go out of bounds on an
    // empty list.
    ASSERT_EQ(approvals_.questions.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      // The question is built from the script's path and not from the summary in the details:
      // notes.py gives "Allow Halvet to run Python script notes.py from", then its full path and a
      // question mark.
      EXPECT_EQ(approvals_.questions[0].question,
                "Allow Halvet to run Python script " + row.script.filename().string() + " from " +
                    row.script.string() + "?");
      EXPECT_EQ(approvals_.questions[0].grant.has_value(), row.grant_offered);
      EXPECT_TRUE(approvals_.questions[0].proposal.contains("script_inspection"));
    } else {
      // A run that nobody was asked about must still leave exactly one record, whose source tells
      // what allowed it.
      ASSERT_EQ(approvals_.resolutions.size(), 1u);
      EXPECT_EQ(approvals_.resolutions[0].source, row.source);
    }
  }
}

TEST_F(PythonRunGateTest, UntrustedUnderFullAccessAndDefaultPermissions) {
  approvals_.mode = PermissionMode::full_access;
  // The risky script is used on purpose: under full access the gate itself allows an untrusted
  // script and records that. A trusted script differs, as it is left to the wait and adds no
  // resolution.
  auto full = approve(ScriptNeedsApproval{kQuestion.question, details(true)}, risky_);
  ASSERT_TRUE(full && !*full);
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(approvals_.settled_unasked.empty());
  ASSERT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_EQ(approvals_.resolutions[0].source, "full_access");
  // The audit has no inspection, since the script's content plays no part in this mode.
  EXPECT_FALSE(approvals_.resolutions[0].audit.contains("script_inspection"));

  approvals_.mode = PermissionMode::default_permissions;
  const ApprovalRememberOption grant = local_code_execution_grant();
  // A remembered grant helps only where one could be offered as well. clean.py in a trusted
  // location is covered by it, but risky.py, or clean.py outside a trusted location, is asked
  // about although the same key is present.
  const struct {
    const char* name;
    bool location_trusted;
    fs::path script;
    bool remembered;
    bool asked;
    bool grant_offered;
  } rows[] = {
      {"low risk: asked with the grant", true, clean_, false, true, true},
      {"low risk, remembered: session_memory", true, clean_, true, false, false},
      {"risky: asked, no grant, even when remembered", true, risky_, true, true, false},
      {"outside a trusted location: no grant", false, clean_, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    approvals_.questions.clear();
    approvals_.resolutions.clear();
    approvals_.remembered.clear();
    // "none" is the write-free scope, which is enough for clean.py because it writes nothing.
    if (row.remembered) approvals_.remembered.insert(local_code_execution_scoped_key("none"));
    auto outcome = approve(ScriptNeedsApproval{kQuestion.question, details(row.location_trusted)}, row.script);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(*outcome);
    ASSERT_EQ(approvals_.questions.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      // The question from the verdict is used word for word here, whereas for a script the model
      // wrote the gate builds its own.
      EXPECT_EQ(approvals_.questions[0].question, kQuestion.question);
      EXPECT_EQ(approvals_.questions[0].grant.has_value(), row.grant_offered);
      EXPECT_TRUE(approvals_.questions[0].proposal.contains("script_inspection"));
    } else {
      ASSERT_EQ(approvals_.resolutions.size(), 1u);
      EXPECT_EQ(approvals_.resolutions[0].source, "session_memory");
    }
  }

  // A failed wait ends the call and records nothing.
  approvals_.resolutions.clear();
  // The last row left its grant remembered, yet the risky script still gets as far as the wait,
  // where this error is returned.
  approvals_.wait_error = "Approval timed out";
  EXPECT_EQ(testing::error_text(approve(ScriptNeedsApproval{kQuestion.question, details(true)}, risky_)),
            "Approval timed out");
  EXPECT_TRUE(approvals_.resolutions.empty());
}

TEST_F(PythonRunGateTest, UntrustedUnderAutoReview) {
  approvals_.mode = PermissionMode::auto_review;
  // The guardrail decides a clean script without the model.
  reviewer_answers(AutoReviewVerdict{"high", "r", "a", AutoReviewDecision::deny});
  // The reviewer installed above would deny, so an allowed run proves that the guardrail settled
  // it first.
  auto guarded = approve(ScriptNeedsApproval{kQuestion.question, details(true)}, clean_);
  ASSERT_TRUE(guarded && !*guarded);
  EXPECT_EQ(reviews_, 0);
  EXPECT_EQ(approvals_.resolutions.back().source, "script_inspection");

  // Otherwise the reviewer: allow, deny, ask, failure.
  const struct {
    const char* name;
    Result<AutoReviewVerdict> verdict;
    const char* status;  // of the result, null when the run goes on
    bool asked;
  } rows[] = {
      {"allow", AutoReviewVerdict{"low", "fine", "ok", AutoReviewDecision::allow}, nullptr, false},
      {"deny", AutoReviewVerdict{"high", "deletes files", "bad", AutoReviewDecision::deny}, "auto_review_denied",
       false},
      {"ask", AutoReviewVerdict{"medium", "unsure", "ask", AutoReviewDecision::ask}, nullptr, true},
      {"failure", Result<AutoReviewVerdict>(fail(std::string("model down"))), nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    approvals_.questions.clear();
    approvals_.resolutions.clear();
    reviews_ = 0;
    reviewer_answers(row.verdict);
    // Outside a trusted location the guardrail never decides.
    auto outcome = approve(ScriptNeedsApproval{kQuestion.question, details(false)}, clean_);
    ASSERT_TRUE(outcome) << outcome.error();
    // This is the clean script that the guardrail allowed above; with the location flag false it
    // now takes one reviewer call.
    EXPECT_EQ(reviews_, 1);
    if (row.status) {
      ASSERT_TRUE(*outcome);
      // The denial arrives as a filled optional inside a successful Result, so the caller gets a
      // status and not an error.
      EXPECT_EQ((**outcome)["status"], row.status);
    } else {
      EXPECT_FALSE(*outcome);
    }
    EXPECT_EQ(approvals_.questions.size(), row.asked ? 1u : 0u);
    if (!row.status && !row.asked) {
      EXPECT_EQ(approvals_.resolutions.back().source, "auto_review");
    }
  }
  // The questions are cleared for each row, so the one left belongs to "failure", which must stay
  // the last row. The user's proposal then shows that the review itself went wrong.
  EXPECT_EQ(approvals_.questions.back().proposal["auto_review"]["status"], "error");
}

}  // namespace
}  // namespace halvet
