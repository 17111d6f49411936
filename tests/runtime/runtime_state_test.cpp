/*
 * Checks that the runtime state records survive the trip between JSON text and their C++ types.
 * The reader tests pass literal texts to each record's deserialize and look either for success or
 * for a fragment of the error message. The writer test goes the other way: it writes through a
 * workspace layout in an isolated home, then examines both the raw text and the record read back.
 * Reader and writer tests alike build their active records with active(), so a change to its seven
 * fields reaches all of them.
 */
#include "runtime/runtime_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Bare members without the outer braces, so active() can add more before closing the object. Their
// order is also the order of the positional array form used in the tests below.
constexpr const char* kSevenKeys =
    R"("workspace_id":"w-1","workspace_path":"/w","python_version":"3.11","revision":"r","env_path":"/e",)"
    R"("python_path":"/e/bin/python","synced_at":"t")";

// The extra text must be bare members with no leading comma. It is pasted in unchecked, which lets
// a case pass broken text: an extra of "note":{"a": ends as {...,"note":{"a":} and has to be
// refused.
std::string active(const std::string& extra = "") {
  return "{" + std::string(kSevenKeys) + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(RuntimeStateReaders, ReadOrFailAsTheFileRulesSay) {
  enum Record { kActive, kManifest, kShared, kSharedRef };
  struct Case {
    const char* name;
    Record record;
    std::string text;
    const char* error_part;  // nullptr: reads
  };
  // Each string leaves out its record's timestamp, so a pair of rows can show that the field is
  // required by adding it in one and omitting it in the other.
  const std::string manifest_keys = R"("workspace_id":"w","workspace_path":"/w","python_version":"3.11")";
  const std::string shared_keys = R"("key":"k","target_triple":"t","python_version":"3.11","revision":"r")";
  // An absent or null runtime_mode is accepted, but a null still counts as an occurrence, so a
  // second runtime_mode is a duplicate. A dependency list may be absent yet not null. Unlisted
  // keys are skipped, though their values must still be well formed. Arrays are read by position:
  // seven values suffice, six are too few and twelve too many.
  const Case cases[] = {
      {"empty active", kActive, "{}", "workspace_id"},
      {"empty manifest", kManifest, "{}", "workspace_id"},
      {"empty shared manifest", kShared, "{}", "key"},
      {"empty shared ref", kSharedRef, "{}", nullptr},
      {"seven required keys", kActive, active(), nullptr},
      {"null mode", kActive, active(R"("runtime_mode":null)"), nullptr},
      {"null then a mode", kActive, active(R"("runtime_mode":null,"runtime_mode":"workspace_shared")"), "duplicate field"},
      {"null dependency list", kActive, active(R"("synced_dependencies":null)"), "invalid type: null, expected a sequence"},
      {"number in the dependency list", kActive, active(R"("synced_dependencies":["a",1])"), "string"},
      {"number as revision", kActive,
       R"({"workspace_id":"w","workspace_path":"/w","python_version":"3.11","revision":7,"env_path":"/e","python_path":"/p","synced_at":"t"})",
       "invalid type: integer `7`, expected a string"},
      {"unlisted key with an object", kActive, active(R"("note":{"a":[1,2]})"), nullptr},
      {"unlisted key not well formed", kActive, active(R"("note":{"a":)"), "line"},
      {"manifest without lists", kManifest, "{" + manifest_keys + R"(,"updated_at":"t"})", nullptr},
      {"manifest without updated_at", kManifest, "{" + manifest_keys + "}", "updated_at"},
      {"shared without fingerprint", kShared, "{" + shared_keys + R"(,"created_at":"t"})", nullptr},
      {"shared without created_at", kShared, "{" + shared_keys + "}", "created_at"},
      {"shared without created_at as a ref", kSharedRef, "{" + shared_keys + "}", nullptr},
      {"array of the seven", kActive, R"(["w","/w","3.11","r","/e","/p","t"])", nullptr},
      {"array of six", kActive, R"(["w","/w","3.11","r","/e","/p"])", "invalid length 6"},
      {"array of twelve", kActive, R"(["w","/w","3.11","r","/e","/p","t",[],null,null,null,"x"])", "invalid length 12"},
      {"byte order mark", kActive, "\xEF\xBB\xBF" + active(), "line"},
      {"trailing new lines", kActive, active() + "\n\n", nullptr},
      {"a second value", kActive, active() + " {}", "line"},
      {"null top level", kActive, "null", "ActiveRuntimeState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the reader succeeds. The readers return different types, so the switch
    // reduces each outcome to this one optional text.
    std::optional<std::string> error;
    switch (c.record) {
      case kActive:
        if (auto r = ActiveRuntimeState::deserialize(c.text); !r) error = r.error();
        break;
      case kManifest:
        if (auto r = WorkspaceRuntimeManifest::deserialize(c.text); !r) error = r.error();
        break;
      case kShared:
        if (auto r = SharedWorkspaceEnvManifest::deserialize(c.text); !r) error = r.error();
        break;
      case kSharedRef:
        if (auto r = SharedWorkspaceEnvManifestRef::deserialize(c.text); !r) error = r.error();
        break;
    }
    // The streamed *error is evaluated only if the expectation fails, which is just when the
    // optional holds a value.
    if (c.error_part == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. It leaves the
      // whole test, so later rows do not run.
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
    }
  }
}

TEST(RuntimeStateReaders, DefaultsAndModeNames) {
  auto seven = ActiveRuntimeState::deserialize(active());
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_TRUE(seven->synced_dependencies.empty());
  // These test presence, not content: an optional holding an empty string would fail here too.
  EXPECT_FALSE(seven->runtime_mode || seven->shared_env_key || seven->shared_env_path);
  EXPECT_EQ(runtime_env_kind_name(seven->runtime_mode), kWorkspaceLocal);
  auto array = ActiveRuntimeState::deserialize(R"(["w-1","/w","3.11","r","/e","/e/bin/python","t"])");
  ASSERT_TRUE(array);
  auto ref = SharedWorkspaceEnvManifestRef::deserialize("{}");
  ASSERT_TRUE(ref);
  // The ref form reads a missing revision as empty text, where the full shared manifest refuses
  // "{}".
  EXPECT_EQ(ref->revision, "");

  // Surrounding spaces are ignored but letter case is not, so " workspace_shared " is shared while
  // "Shared" falls back to local, as do absent, empty and unknown names.
  const std::pair<std::optional<std::string>, std::string_view> modes[] = {
      {std::nullopt, kWorkspaceLocal},          {"", kWorkspaceLocal},
      {"shared", kWorkspaceShared},             {" workspace_shared ", kWorkspaceShared},
      {"Shared", kWorkspaceLocal},              {"Workspace_shared", kWorkspaceLocal},
      {"system_python", kWorkspaceSystemPython}, {"workspace_system_python", kWorkspaceSystemPython},
      {"workspace_local", kWorkspaceLocal},     {"other", kWorkspaceLocal},
  };
  for (const auto& [mode, kind] : modes) EXPECT_EQ(runtime_env_kind_name(mode), kind) << mode.value_or("<none>");
}

class RuntimeStateWriters : public testing::IsolatedHomeTest {};

TEST_F(RuntimeStateWriters, WrittenFilesReadBackWithoutExtraKeysOrALineBreak) {
  auto layout = workspace_runtime_layout(home_.path() / "project");
  // The layout has to come first: an ofstream does not create missing folders.
  ASSERT_TRUE(layout) << layout.error();
  // An extra key in an earlier file is not carried into the rewrite.
  std::ofstream(layout->active_path) << active(R"("comment":"by hand")");
  SystemPythonRuntimeInfo runtime{.status = "ready",
                                  .python_path = "/sys/bin/python",
                                  .env_path = "/sys",
                                  .identity = {.triple = "t", .python_version = "3.11", .baseline_revision = "b",
                                               .extension_packages = {"x", "y"}, .import_alias_revision = "i",
                                               .extras_registry_revision = "e"}};
  auto written = write_system_python_active_state(*layout, "3.11", {"numpy", "pandas>=2"}, runtime);
  ASSERT_TRUE(written) << written.error();
  // The hashed text joins the identity fields with "::" and the extension packages with "|", so a
  // change in any of these parts gives another revision.
  EXPECT_EQ(written->revision, "system-" + sha256_hex12("t::3.11::b::x|y::i::e"));
  // Taken as raw text because indentation, absent keys and the missing final line break can no
  // longer be seen after parsing.
  const std::string text = [&] {
    std::ifstream in(layout->active_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("comment"), std::string::npos);
  // The one prefix covers both shared_env_key and shared_env_path; they must be left out, not
  // written as null.
  EXPECT_EQ(text.find("shared_env"), std::string::npos);
  EXPECT_NE(text.find("  \"synced_dependencies\": [\n    \"numpy\",\n    \"pandas>=2\"\n  ],"), std::string::npos) << text;
  auto read = read_active_runtime_state(layout->active_path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *written);
  EXPECT_EQ(read->runtime_mode, std::string(kWorkspaceSystemPython));

  WorkspaceSyncPlan plan{.layout = *layout, .direct_dependencies = {"requests"}, .skill_dependencies = {},
                         .requirements_in = "requests\n", .requirements_txt = "requests==2.31.0\n"};
  // This single call also stores the plan's requirements_txt, which the last check reads back byte
  // for byte.
  ASSERT_TRUE(write_workspace_runtime_manifest(*layout, plan, "3.11"));
  auto manifest = read_workspace_runtime_manifest(layout->manifest_path);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->direct_dependencies, std::vector<std::string>{"requests"});
  EXPECT_EQ(manifest->workspace_id, layout->workspace_id);
  EXPECT_EQ(WorkspaceRuntimeManifest::from_value(workspace_runtime_manifest_json(*manifest)), manifest);
  // A number where text is expected has to come back as a failed result; an exception would fail
  // the test.
  EXPECT_FALSE(WorkspaceRuntimeManifest::from_value(Json{{"workspace_id", 1}}));
  std::ifstream lock(layout->requirements_txt_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "requests==2.31.0\n");
}

}  // namespace
}  // namespace halvet
