// The runtime change gate as start-up wires it, with no fakes below the tools: the skill
// sync's slot filled with the gate over the real runtime manager and the bundled package
// tool stand-in, and the chat requests' real approval wait.
#include <gtest/gtest.h>

#include <future>

#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "infra/version.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/system_python_runtime.h"
#include "support/chat_events.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"
#include "tools/runtime/runtime_tool_fakes.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/skills/tool_skill_runtime.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

#ifdef HALVET_BINARY_DIR
// The package tool and its manifest are looked up in the build tree, so these tests are compiled
// in just when the build defines HALVET_BINARY_DIR.
fs::path stand_in_resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }

// Writes the smallest wheel the tests need: a zip with one module and its dist-info folder. The
// name must be in its underscore form, as "mystery_pkg", because hyphens separate the parts of a
// wheel's file name. The RECORD rows leave hash and size empty.
void write_gate_wheel(const fs::path& dir, const std::string& name) {
  const std::string info = name + "-1.0.dist-info";
  testing::write_zip(dir / (name + "-1.0-py3-none-any.whl"),
                     {{name + ".py", "VALUE = 1\n"},
                      {info + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n"},
                      {info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
                      {info + "/RECORD", name + ".py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info +
                                             "/RECORD,,\n"}});
}

// Runs a skill sync against the package tool laid out by the build. The home folder belongs to the
// base class, so it exists before the members below use its path, and the environment settings
// last as long as the fixture object.
class RuntimeGateThroughTheStandIn : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    if (!fs::exists(stand_in_resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      // A skip in SetUp also keeps the test body from running, so a build without the tool reports
      // a skip and not a failure.
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }

  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv),
                        (fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap/python").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
  testing::FakeSessionFolders folders_{home_.path() / "Documents/Halvet"};
  testing::RecordingApprovals approvals_;
};

TEST_F(RuntimeGateThroughTheStandIn, ASkillSyncOfAnUnknownPackageAsksBeforeApplying) {
  const fs::path wheels = home_.path() / "wheels";
  fs::create_directories(wheels);
  write_gate_wheel(wheels, "mystery_pkg");
  // Points uv at the local folder, so the package is found without a network. The path is
  // absolute, which gives the URL its third slash.
  ScopedEnv index("UV_DEFAULT_INDEX", "file://" + wheels.string());
  // The recorded approval answers no, so what follows checks the refusal path.
  approvals_.answer = false;
  SkillRuntimeSyncRequest request{.sessions = folders_.table_for("s1"),
                                  .session_id = "s1",
                                  .request_id = "req-1",
                                  .tool_call_id = "call-1",
                                  .action = "install",
                                  .skill_name = "kit",
                                  .runtime = SkillRuntimeManifest{.dependencies = {"mystery_pkg"}},
                                  .manifest_json = Json::object(),
                                  .resource_dir = stand_in_resources()};
  auto refused = sync_skill_runtime(request);
  // The return value has two layers: the outer one holds an error or a value, and the inner one
  // may be empty. Both are checked before the double dereference. A refusal is an ordinary value
  // with status "rejected", not an error.
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(*refused);
  EXPECT_EQ((**refused)["status"], "rejected");
  // The plan holds the normalised name, with a hyphen where the manifest had an underscore.
  EXPECT_EQ((**refused)["plan"]["combined_dependencies"], (Json{"mystery-pkg"}));
  ASSERT_EQ(approvals_.questions.size(), 1u);
  // The key joins the call id, the action and the word "runtime", so it changes if either of the
  // first two values in the request does.
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-1::install::runtime");
  // Nothing was applied: no active runtime for the session and no trust recorded.
  auto layout = workspace_runtime_layout(home_.path() / "Documents/Halvet/sessions/s1");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_FALSE(fs::exists(layout->active_path));
  EXPECT_FALSE(fs::exists(home_.config_file()));
}

// Under full access the chat layer's wait settles an unknown package without a question;
// under default permissions the question reaches the page.
class RuntimeGateThroughTheWait : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override { install_chat_interaction_seams(); }
  // The hooks are set through free functions and would outlive this fixture, so they are emptied
  // here before a later test can run into them.
  void TearDown() override {
    set_await_user_answer({});
    set_is_scheduled_run_request({});
    set_approval_hooks({});
  }
  // Registers a running request with its permission mode, which the wait later finds by request
  // id. A failed assertion here leaves this helper but does not stop the calling test.
  void admit(const std::string& request_id, const std::string& session, PermissionMode mode) {
    auto source = register_running_request(manager_, request_id, session, RequestAdmission{std::nullopt, mode});
    ASSERT_TRUE(source) << source.error();
  }
  // Builds the same request each time except for its id, so a different outcome comes from how
  // that id was admitted. The request points at the fixture's manager and events, which must
  // outlive the call.
  RuntimeApprovalRequest unknown_package(const std::string& request_id) {
    fs::create_directories(home_.path() / "Documents/Halvet/sessions/s1");
    return RuntimeApprovalRequest{.title = "Allow Halvet to sync 1 managed package(s) in the current session runtime?",
                                  .proposal = Json{{"summary", "sync"}},
                                  .app = events_.app(),
                                  .chat_manager = &manager_,
                                  .session_id = "s1",
                                  .workspace_path = home_.path() / "Documents/Halvet/sessions/s1",
                                  .request_id = request_id,
                                  .approval_key = "call-1",
                                  .tool_name = "runtime",
                                  .action = "apply_sync",
                                  .dependencies = {"left-pad-py"},
                                  .managed_python_installed = true};
  }

  ChatManager manager_;
  testing::ChatEventApp events_;
};

TEST_F(RuntimeGateThroughTheWait, FullAccessSettlesUnaskedAndDefaultPermissionsAsk) {
  admit("req-full", "s1", PermissionMode::full_access);
  auto settled = approve_runtime_change(unknown_package("req-full"));
  ASSERT_TRUE(settled) << settled.error();
  // The call succeeded and its inner value is false. Together with the empty event list below,
  // this shows that full access neither asked nor failed.
  EXPECT_FALSE(*settled);
  EXPECT_TRUE(events_.named("chat:approval_required").empty());

  admit("req-ask", "s2", PermissionMode::default_permissions);
  // Declared before the future, so it is destroyed after it: a future from std::async waits for
  // its task, and the task uses this object by reference.
  std::stop_source stop;
  // The call blocks until it is answered or stopped, so it needs a thread of its own. A deferred
  // task would not start before get(), and the event awaited below would never come.
  auto answered = std::async(std::launch::async, [&] { return approve_runtime_change(unknown_package("req-ask"), stop.get_token()); });
  // Stopping waits until the question is out, so the cancel hits a pending question and not a call
  // that has yet to ask.
  ASSERT_TRUE(events_.wait_for("chat:approval_required", 1));
  stop.request_stop();
  auto cancelled = answered.get();
  // A cancelled wait comes back as an error, unlike a refusal by the user, which the sync test
  // above receives as a value.
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(testing::error_text(cancelled), "E_REQUEST_CANCELLED");
}
#endif

}  // namespace
}  // namespace halvet
