/*
 * Checks how chat attachments that are skill packages are recognised, counted and published under
 * the "@package" path handle. The fixture sends messages through build_attachment_blocks and then
 * register_package_attachment_handle, which share one runtime, and the assertions read that
 * runtime's path_handles and path_handle_metadata. A case table covers the choice between a flow's
 * own package path and the attached packages, including the flows that must publish nothing. The
 * last test moves a fake clock between the two steps to show that "@package" carries the metadata
 * of the earlier upload handle.
 */
#include "chat/setup/package_attachments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chat/setup/attachment_blocks.h"
#include "infra/time.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

ChatAttachmentInput package_input(std::string name, std::string path) {
  return ChatAttachmentInput{.name = std::move(name), .path = std::move(path)};
}

// With nullopt the result is a repair flow that names no package, which leaves the choice to the
// attachments.
SkillFlowContext repair_flow(std::optional<std::string> package_path) {
  return SkillFlowContext{.mode = SkillFlowMode::repair_package, .package_path = std::move(package_path)};
}

TEST(PackageAttachments, RecognitionAndCounts) {
  // Either the name or the path can mark a package, whatever the case of the extension:
  // "Tool.SKILL" passes although "/u/x" has no extension, and "x" passes through "/u/bundle.Zip".
  // The extension must end the string untrimmed, so "a.skill " with its trailing space and
  // "a.zip.txt" both fail.
  const std::pair<ChatAttachmentInput, bool> cases[] = {
      {package_input("Tool.SKILL", "/u/x"), true},  {package_input("x", "/u/bundle.Zip"), true},
      {package_input("folder", "/u/skills/my_skill"), false}, {package_input("a.skill ", "/u/a"), false},
      {package_input("a.zip.txt", "/u/a.zip.txt"), false},
  };
  for (const auto& [attachment, package] : cases) EXPECT_EQ(is_skill_package_attachment(attachment), package) << attachment.name;
  const std::vector<ChatMessageInput> messages = {
      {.role = "user", .attachments = {package_input("a.zip", "/a.zip"), package_input("b.txt", "/b.txt")}},
      {.role = "assistant", .attachments = {package_input("c.skill", "/c.skill")}},
      {.role = "user", .attachments = {package_input("d.skill", "/d.skill")}},
  };
  // The two user messages bring a.zip, b.txt and d.skill: three attachments, two of them packages.
  // c.skill counts for neither number because its message has the assistant role.
  EXPECT_EQ(count_user_attachments(messages), (UserAttachmentCounts{3, 2}));
}

// Both set-up steps write to the one runtime_ held here, so a test can run them and then look at
// the handles. The isolated home gives "~" paths a known target.
class PackageHandle : public testing::IsolatedHomeTest {
 protected:
  // The turn as the loop runs it: the attachment blocks first, then the package handle.
  void run(std::vector<ChatMessageInput> messages, const std::optional<SkillFlowContext>& flow) {
    // The messages parameter is a copy, so whatever these steps do to it stays out of the const
    // case table.
    build_attachment_blocks(runtime_, messages);
    register_package_attachment_handle(runtime_, messages, flow);
  }
  // Turns a missing handle into nullopt, so that "no package handle" can stand in the case table
  // as an expected value like any path.
  std::optional<fs::path> package_path() const {
    auto it = runtime_.path_handles.find("@package");
    if (it == runtime_.path_handles.end()) return std::nullopt;
    return it->second.resolved_path;
  }
  LiveSessionRuntime runtime_;
};

TEST_F(PackageHandle, ChoosesTheFlowPackageOrTheFirstPackageAttachment) {
  const fs::path file = home_.path() / "pkg.skill";
  // The file needs to exist but need not be a real archive: three plain characters are enough for
  // the flow file cases.
  std::ofstream(file) << "zip";
  const fs::path folder = home_.path() / "pkgdir";
  fs::create_directories(folder);
  // The doubled slash differs from the attachment's "x/custom-name", so the two match only if the
  // spelling of a path is evened out. Nothing is created at this place, and the attachment name
  // has no package extension, so the match with the flow path alone makes it the package.
  const std::string flow_path = (home_.path() / "x//custom-name").string();
  struct Case {
    const char* name;
    std::vector<ChatMessageInput> messages;
    std::optional<SkillFlowContext> flow;
    std::optional<fs::path> package;
  };
  // A flow path can count in two ways: it matches an attachment, or it names an existing regular
  // file. A folder or a missing file gives no handle. In the blank case "  " is present and so
  // hides repaired_package_path, but it names nothing, and the choice falls to the attached p.zip.
  const std::vector<Case> cases = {
      {"package attachment, no flow path",
       {{.role = "user", .attachments = {package_input("notes", "/u/n.txt"), package_input("Tool.SKILL", "/u/t")}}},
       repair_flow(std::nullopt),
       fs::path("/u/t")},
      {"the flow path wins over a zip elsewhere",
       {{.role = "user",
         .attachments = {package_input("other.zip", "/u/other.zip"),
                         package_input("custom", (home_.path() / "x/custom-name").string())}}},
       repair_flow(flow_path),
       home_.path() / "x/custom-name"},
      {"blank package_path shadows the repaired path",
       {{.role = "user", .attachments = {package_input("p.zip", "/u/p.zip")}}},
       SkillFlowContext{.mode = SkillFlowMode::repair_package, .package_path = "  ", .repaired_package_path = "/u/none"},
       fs::path("/u/p.zip")},
      {"no flow", {{.role = "user", .attachments = {package_input("p.skill", "/u/p.skill")}}}, std::nullopt, std::nullopt},
      {"create flow",
       {{.role = "user", .attachments = {package_input("p.skill", "/u/p.skill")}}},
       SkillFlowContext{.mode = SkillFlowMode::create},
       std::nullopt},
      {"flow file without attachment", {{.role = "user", .content = "fix"}}, repair_flow(file.string()), file},
      {"flow file from the original path, ~ form",
       {{.role = "user"}},
       SkillFlowContext{.mode = SkillFlowMode::repair_package, .original_package_path = "~/pkg.skill"},
       file},
      {"missing flow file", {{.role = "user"}}, repair_flow((home_.path() / "nope.skill").string()), std::nullopt},
      {"flow folder", {{.role = "user"}}, repair_flow(folder.string()), std::nullopt},
      {"first of two messages wins",
       {{.role = "user", .attachments = {package_input("one.zip", "/u/one.zip")}},
        {.role = "user", .attachments = {package_input("two.skill", "/u/two.skill")}}},
       repair_flow(std::nullopt),
       fs::path("/u/one.zip")},
  };
  for (const auto& c : cases) {
    // Starts each case with no handles, as an "@package" entry left by an earlier case could be
    // mistaken for this one's result.
    runtime_ = LiveSessionRuntime{};
    run(c.messages, c.flow);
    EXPECT_EQ(package_path(), c.package) << c.name;
    if (c.package) {
      const PathHandleEntry& entry = runtime_.path_handles.at("@package");
      EXPECT_EQ(entry.kind, PathHandleKind::upload) << c.name;
      // The package is an input that stays registered after the turn, and the flags are the same
      // whether the path came from an attachment or from the flow.
      EXPECT_TRUE(entry.readable && !entry.writable && !entry.expires_with_turn) << c.name;
    }
  }
  // A flow file found without an attachment carries no metadata of its own.
  runtime_ = LiveSessionRuntime{};
  run({{.role = "user"}}, repair_flow(file.string()));
  // Passes both when there is no metadata entry and when the entry has no content_kind. The
  // contains call must come first because at() throws on a missing key.
  EXPECT_FALSE(runtime_.path_handle_metadata.contains("@package") &&
               runtime_.path_handle_metadata.at("@package").content_kind);
}

TEST_F(PackageHandle, CarriesTheUploadHandleMetadata) {
  // The upload is registered at 1,000,000 ms and the package handle 5,000 ms later. A second step
  // that took its own time would store 1,005,000 and fail the final comparison.
  ScopedFakeClock clock(from_epoch_ms(1'000'000));
  const ChatAttachmentInput attachment{.name = "Tool.skill", .path = "/u/Tool.skill", .mime_type = "application/zip"};
  std::vector<ChatMessageInput> messages = {{.role = "user", .content = "repair", .attachments = {attachment}}};
  // The steps are called one by one instead of through run(), since the clock has to move between
  // them.
  build_attachment_blocks(runtime_, messages);
  clock.advance(std::chrono::milliseconds(5000));
  register_package_attachment_handle(runtime_, messages, repair_flow(std::nullopt));
  const PathHandleMetadata& upload = runtime_.path_handle_metadata.at(upload_handle_for_attachment(attachment, 0));
  EXPECT_EQ(upload.content_kind, "skill_package");
  // The type follows the file's extension without the dot, although the given MIME type says zip.
  EXPECT_EQ(upload.original_type, "skill");
  EXPECT_EQ(upload.mime_type, "application/zip");
  EXPECT_EQ(upload.registered_at_ms, 1'000'000u);
  EXPECT_EQ(runtime_.path_handle_metadata.at("@package"), upload);
}

}  // namespace
}  // namespace halvet
