/*
 * Exercises the approval entry points, the result objects built for a verdict that is not
 * approval, the parsing of permission modes and the creation of a session's folder. The hooks are
 * shared state: a test installs them with set_approval_hooks, calls an entry, and the fake wait
 * notes the request and its flag in seen_ before turning a prepared answer into a verdict.
 * Assertions then read both the returned outcome and seen_. Hooks stay in place until replaced, so
 * each fixture clears them when it goes.
 */
#include "tools/approval/tool_mutation.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Installs approval hooks for one test and removes them after it.
class ApprovalEntries : public ::testing::Test {
 protected:
  // The installed lambda holds a pointer to this fixture. The destructor body runs before seen_ is
  // destroyed, so the hook is gone before the vector it writes to.
  ~ApprovalEntries() override { set_approval_hooks({}); }

  struct Seen {
    ToolApprovalRequest request;
    bool allow_auto_review = false;
  };
  // A wait that answers `answer` and notes what it was given.
  void answer_with(Result<bool> answer) {
    ApprovalHooks hooks;
    // `answer` is captured by value because the hook runs long after answer_with has returned and
    // its parameter is gone.
    hooks.await_user_approval = [this, answer](const ToolApprovalRequest& request, bool allow, std::stop_token) {
      seen_.push_back(Seen{request, allow});
      // A true answer becomes approved, a false one rejected, and an error stays an error with its
      // text.
      return approval_verdict(answer);
    };
    set_approval_hooks(std::move(hooks));
  }
  static ToolApprovalRequest request() {
    ToolApprovalRequest r;
    r.approval_key = "call-1::exec::run";
    r.question = "Run ls?";
    r.proposal = Json{{"operation_class", "local_repeatable_process"}};
    r.request_id = "req-1";
    r.tool_name = "exec";
    return r;
  }
  // Filled in call order and not cleared by answer_with, so an index stands for the nth approval
  // call of the whole test.
  std::vector<Seen> seen_;
};

TEST_F(ApprovalEntries, WithoutTheWaitNothingIsApproved) {
  // No hooks are installed here. The braced list makes all three calls before the first pass of
  // the loop, and each must fail with the same text.
  for (auto outcome : {request_tool_approval(request()), request_tool_approval_always_ask(request()),
                       request_tool_approval(request(), local_code_execution_grant())}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "TOOL_NOT_AVAILABLE: approval is not available yet");
  }
  // Unlike the approvals, this lookup succeeds without a hook and holds false: the first check is
  // on the Result, the second on the value inside it.
  auto remembered = is_grant_remembered_for_request(nullptr, "req-1", local_code_execution_grant());
  ASSERT_TRUE(remembered);
  EXPECT_FALSE(*remembered);
}

TEST_F(ApprovalEntries, EntriesChooseWhetherTheWaitMayReview) {
  answer_with(true);
  EXPECT_EQ(request_tool_approval(request()), ApprovalVerdict::approved);
  EXPECT_EQ(request_tool_approval_always_ask(request()), ApprovalVerdict::approved);
  EXPECT_EQ(request_tool_approval(request(), local_code_execution_grant()), ApprovalVerdict::approved);
  // Must be an ASSERT, since the lines below index seen_ up to 2.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_TRUE(seen_[0].allow_auto_review);
  // Index 1 is the always-ask call, the one entry that forbids automatic review. Passing a grant,
  // as index 2 does, leaves review allowed.
  EXPECT_FALSE(seen_[1].allow_auto_review);
  EXPECT_TRUE(seen_[2].allow_auto_review);
  EXPECT_FALSE(seen_[0].request.grant);
  EXPECT_EQ(seen_[2].request.grant,
            (ApprovalRememberOption{"approval.session.local_code_execution", "session", "local_code_execution"}));
  EXPECT_EQ(seen_[2].request.approval_key, "call-1::exec::run");
  EXPECT_EQ(seen_[2].request.proposal, request().proposal);
}

TEST_F(ApprovalEntries, RejectionsAndErrorsPassThroughUnchanged) {
  answer_with(false);
  EXPECT_EQ(request_tool_approval(request()), ApprovalVerdict::rejected);
  // Each pass installs a new hook in place of the last one, so the error returned belongs to this
  // pass.
  for (std::string error : {"Approval timed out", "E_REQUEST_CANCELLED", "Approval cancelled"}) {
    answer_with(fail(error));
    auto outcome = request_tool_approval_always_ask(request());
    ASSERT_FALSE(outcome) << error;
    EXPECT_EQ(outcome.error(), error);
  }
}

TEST_F(ApprovalEntries, RememberedGrantIsLookedUpInTheRequestSession) {
  ApprovalHooks hooks;
  // The lookup takes two steps: request id to session, then session and key to a remembered flag.
  // "req-1" leads to "s1" and, with the right key, to true. "req-2" has no session, which gives
  // false and not an error.
  hooks.running_request_session = [](ChatManager*, std::string_view request_id) -> Result<std::optional<std::string>> {
    if (request_id == "req-1") return std::optional<std::string>("s1");
    return std::optional<std::string>();
  };
  hooks.is_approval_remembered = [](ChatManager*, std::string_view session, std::string_view key) -> Result<bool> {
    return session == "s1" && key == "approval.session.local_code_execution";
  };
  set_approval_hooks(hooks);
  EXPECT_EQ(is_grant_remembered_for_request(nullptr, "req-1", local_code_execution_grant()), true);
  EXPECT_EQ(is_grant_remembered_for_request(nullptr, "req-2", local_code_execution_grant()), false);
  // The session is found here, but the key "other" does not match, so the answer is false.
  EXPECT_EQ(is_grant_remembered_for_request(nullptr, "req-1", ApprovalRememberOption{"other"}), false);
}

TEST(ApprovalRecords, RejectedResult) {
  const Json proposal{{"action", "install"}, {"server", "x"}, {"nested", {{"token", "kept as given"}}}};
  const Json result = approval_rejected_result("install", proposal);
  // Keys come out in alphabetical order because Json sorts them. The proposal is embedded whole,
  // nested token included, with nothing masked.
  EXPECT_EQ(result.dump(),
            R"({"action":"install","message":"User rejected the proposed mutation.","proposal":)" + proposal.dump() +
                R"(,"status":"rejected","success":false})");
}

TEST(ApprovalRecords, EachVerdictOtherThanApprovedHasItsOwnResult) {
  const Json proposal{{"action", "run"}, {"command", "sh"}};
  const Json refused = approval_denied_result(ApprovalVerdict::refused_unattended, "run", proposal);
  EXPECT_EQ(refused.dump(), R"({"action":"run","message":")" + std::string(kUnattendedRefusedMessage) +
                                R"(","proposal":)" + proposal.dump() + R"(,"status":"refused","success":false})");
  EXPECT_EQ(approval_denied_result(ApprovalVerdict::rejected, "run", proposal), approval_rejected_result("run", proposal));
  // The refusal tells the model the action needs the user and the run is unattended.
  EXPECT_NE(refused["message"].get<std::string>().find("needs the user's approval"), std::string::npos);
  EXPECT_NE(refused["message"].get<std::string>().find("unattended"), std::string::npos);
}

TEST(ApprovalRecords, PermissionModeSpellings) {
  // Only the exact spelling parses: a capital letter, a hyphen or a leading space is refused, and
  // so is a value that is not a string.
  const struct {
    Json value;
    std::optional<PermissionMode> mode;
  } rows[] = {
      {"default_permissions", PermissionMode::default_permissions},
      {"auto_review", PermissionMode::auto_review},
      {"full_access", PermissionMode::full_access},
      {"Auto_Review", std::nullopt},
      {"auto-review", std::nullopt},
      {"FULL_ACCESS", std::nullopt},
      {" full_access", std::nullopt},
      {1, std::nullopt},
  };
  for (const auto& row : rows) {
    auto mode = parse_permission_mode(row.value);
    if (row.mode) {
      ASSERT_TRUE(mode) << row.value;
      EXPECT_EQ(*mode, *row.mode);
      EXPECT_EQ(permission_mode_name(*mode), row.value.get<std::string>());
    } else {
      ASSERT_FALSE(mode) << row.value;
      // The value is quoted as JSON, so a refused string appears with its quotation marks and the
      // number 1 without.
      EXPECT_EQ(mode.error(), "unknown permission_mode " + row.value.dump() +
                                  ": expected one of default_permissions, auto_review, full_access");
    }
  }
}

class WorkingLocation : public testing::IsolatedHomeTest {
 protected:
  SessionTable table_;
  fs::path root() const { return home_.path() / "Documents" / "Halvet"; }
};

TEST_F(WorkingLocation, MissingSessionFolderIsCreated) {
  // Without this check a folder that already existed would let the test pass with nothing created.
  ASSERT_FALSE(fs::exists(root() / "sessions" / "s1"));
  EXPECT_TRUE(ensure_session_working_location(table_, "s1", "req-1", "call-1", "Run local command"));
  EXPECT_TRUE(fs::is_directory(root() / "sessions" / "s1"));
}

TEST_F(WorkingLocation, CreationErrorIsPassedOnUnchanged) {
  fs::create_directories(root());
  // The parent must exist first or the stream could not create the file. The temporary stream
  // closes at the end of the statement, leaving a regular file where a directory is needed, which
  // yields Linux error 20.
  std::ofstream(root() / "sessions") << "a file in the way";
  auto status = ensure_session_working_location(table_, "s1", "req-1", "call-1", "Run local command");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace halvet
