// The hub commands through the command dispatcher, against a loopback stub of the hub.
#include <gtest/gtest.h>

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "hub/hub_test_support.h"
#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/files.h"
#include "platform/process.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "main/program_harness.h"
#include "support/http_peer.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the hub skill commands for install, toggle, delete and sharing, and checks both their
// answers and what they leave on disk. The fixture's stub serves a one-item catalogue and a
// package export from fields that a test sets before it calls a command. Most tests use a harness
// inside the test process, and the last one starts the built program on the same home and stub.
// Installed skills are looked up under .skills, and their records in .state/hub_skills.json. Tests
// that place a user skill on disk create the harness again afterwards so that it is scanned.
constexpr const char* kHubSkillMd = "---\nname: alpha\ndescription: From the hub\n---\n# alpha\n";

// A package with SKILL.md and one stored (uncompressed) entry, padded to `total` bytes.
std::string hub_package_of_size(std::size_t total) {
  // Builds the whole archive in memory with a blob of the given length and returns its bytes.
  const auto build = [](std::size_t blob) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip open failed");
    // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
    // alive so the finished bytes can be read; zip_source_free below releases it.
    zip_source_keep(buffer);
    const auto add = [archive](const char* name, const std::string& bytes) {
      // libzip reads entry data only at zip_close, when the caller's string may be gone, so it
      // gets its own copy. The last argument 1 of zip_source_buffer makes libzip free it, hence
      // malloc. The extra byte avoids a zero-size allocation.
      void* copy = std::malloc(bytes.size() + 1);
      std::memcpy(copy, bytes.data(), bytes.size());
      const zip_int64_t at =
          zip_file_add(archive, name, zip_source_buffer(archive, copy, bytes.size(), 1), ZIP_FL_ENC_UTF_8);
      // Without compression each blob byte adds exactly one archive byte, which the size
      // calculation below depends on.
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    };
    add("SKILL.md", kHubSkillMd);
    add("blob.bin", std::string(blob, 'x'));
    if (zip_close(archive) != 0) throw std::runtime_error("zip close failed");
    // The archive was written by zip_close, so the source is opened again for reading. Seeking to
    // the end gives its size, and seeking back to the start comes before the read.
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const auto size = static_cast<std::size_t>(zip_source_tell(buffer));
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string out(size, '\0');
    zip_source_read(buffer, out.data(), size);
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
  };
  // A trial build with one blob byte measures everything else. If it came to 300 bytes, the
  // overhead would be 299 and a total of 1000 would need a blob of 701. The total must not be
  // below the overhead, as the unsigned subtraction would wrap.
  const std::size_t overhead = build(1).size() - 1;
  std::string package = build(total - overhead);
  // Guards the assumption that the overhead does not change with the blob length, since the limit
  // test needs the exact size.
  if (package.size() != total) throw std::runtime_error("package size missed");
  return package;
}

class HubCommandsTest : public ::testing::Test {
 protected:
  HubCommandsTest() {
    // The handler reads item_extra_ at request time, so a test can change the catalogue after the
    // stub has started.
    peer_.route("GET", "/hub/skill/list", [this](const testing::PeerRequest&, testing::PeerResponse& out) {
      out.content_type = "application/json";
      out.body = R"({"status":true,"data":{"total":1,"items":[{"id":"alpha-1","name":"alpha","description":" New ",)"
                 R"("source":"official",)" + item_extra_ + R"("status":"published"}]}})";
    });
    // The pattern accepts any skill id; status and body come from the fields at request time.
    peer_.route("GET", "/hub/skill/by-id/([^/]+)/export", [this](const testing::PeerRequest&, testing::PeerResponse& out) {
      out.status = export_status_;
      out.content_type = "application/zip";
      out.body = export_body_;
    });
    // The stub must be running before its address is used, and the harness is created last so that
    // it finds the home and the hub address in place.
    peer_.start();
    hub_.point_hub_at(peer_.url(""));
    harness_ = std::make_unique<testing::ProgramHarness>();
  }

  fs::path app() const { return hub_.home.app_data(); }
  fs::path hub_root() const { return app() / ".skills"; }
  // The read result is used unchecked, so call this only once an install has written the state
  // file.
  json state() const { return json::parse(*read_file_text(hub_root() / ".state" / "hub_skills.json")); }
  std::vector<std::string> state_dir_names() const {
    std::vector<std::string> out;
    // directory_iterator throws when the folder is missing, so .state must exist.
    for (const auto& e : fs::directory_iterator(hub_root() / ".state")) out.push_back(e.path().filename());
    return out;
  }
  // The answer's body, or "ERR " and the error text.
  std::string call(const std::string& name, const json& args) {
    auto reply = harness_->call(name, args);
    // An error body is a JSON string; parsing it removes the quotes and escapes so tests can
    // compare plain text.
    if (reply.status != 200) return "ERR " + json::parse(reply.body).get<std::string>();
    return reply.body;
  }

  testing::HttpPeer peer_;
  testing::HubHome hub_;
  // Declared after peer_ and hub_, so it is destroyed before the stub and the home it works with.
  std::unique_ptr<testing::ProgramHarness> harness_;
  int export_status_ = 200;
  std::string export_body_;
  std::string item_extra_;  // members added to the catalogue item, each followed by a comma
};

TEST_F(HubCommandsTest, APackageOfTheLimitInstallsAndOneByteMoreLeavesNothing) {
  // The limit is 64 * 1024 * 1024 = 67,108,864 bytes and is inclusive. The oversized package goes
  // first, because after a good install the state folder would no longer be empty.
  export_body_ = hub_package_of_size(67'108'864 + 1);
  EXPECT_EQ(call("install_hub_skill", {{"skillId", "alpha-1"}}), "ERR HUB_EXPORT_TOO_LARGE: max 67108864 bytes");
  EXPECT_FALSE(fs::exists(hub_root() / "alpha"));
  EXPECT_TRUE(state_dir_names().empty());  // no partial archive, no state file

  export_body_ = hub_package_of_size(67'108'864);
  ASSERT_EQ(call("install_hub_skill", {{"skillId", "alpha-1"}}), "null");
  EXPECT_TRUE(fs::exists(hub_root() / "alpha" / "SKILL.md"));
  // The downloaded archive is gone after the install; only the state file stays.
  EXPECT_EQ(state_dir_names(), std::vector<std::string>{"hub_skills.json"});
  const json entry = state()["entries"]["alpha"];
  EXPECT_EQ(entry["id"], "alpha-1");
  // The intro is the catalogue's description with its spaces trimmed, not the description in
  // SKILL.md.
  EXPECT_EQ(entry["intro"], "New");
  EXPECT_EQ(entry["enabled"], true);
  // A first install stamps both times with the same value; the reinstall test covers how
  // installed_at is kept.
  EXPECT_EQ(entry["installed_at"], entry["updated_at"]);
}

TEST_F(HubCommandsTest, FailedDownloadsWriteNothing) {
  export_status_ = 404;
  const std::string url = peer_.url("/hub/skill/by-id/alpha-1/export");
  EXPECT_EQ(call("install_hub_skill", {{"skillId", "alpha-1"}}),
            "ERR HUB_EXPORT_HTTP_ERROR: 404 Not Found skill_id=alpha-1 url=" + url);
  // The id is matched exactly: the trailing space is not trimmed, so the lookup fails before the
  // export is requested, as the missing HTTP error shows.
  EXPECT_EQ(call("install_hub_skill", {{"skillId", "alpha-1 "}}), "ERR HUB_SKILL_NOT_FOUND: alpha-1 ");
  // With the download now succeeding, the failure moves on to opening the archive.
  export_status_ = 200;
  export_body_ = "not a zip";
  const std::string broken = call("install_hub_skill", {{"skillId", "alpha-1"}});
  EXPECT_TRUE(broken.starts_with("ERR HUB_ZIP_OPEN_FAILED: ")) << broken;
  EXPECT_FALSE(fs::exists(hub_root() / "alpha"));
  EXPECT_TRUE(state_dir_names().empty());
}

// The catalogue's sha256 of the package: a match installs, a mismatch or a malformed digest
// refuses the install and leaves nothing behind (no folder, no archive, no state file).
TEST_F(HubCommandsTest, ACatalogueDigestIsCheckedAgainstTheDownloadedPackage) {
  testing::write_zip(hub_.home.path() / "pkg.zip", {{"SKILL.md", kHubSkillMd}});
  export_body_ = *read_file_bytes(hub_.home.path() / "pkg.zip");
  const std::string digest = sha256_hex(export_body_);
  // A well-formed digest of different bytes, so the first row fails on the comparison and not on
  // the format.
  const std::string other = sha256_hex("another package");
  struct Row {
    std::string given;
    std::string error_prefix;  // "" installs
  };
  // Removing one digit leaves 63, and adding g restores the length of 64 with a character that is
  // not hexadecimal, so length and alphabet are tested apart. The upper-case digest installs, so
  // letter case does not matter. It comes last because the refused rows expect no alpha folder.
  const Row rows[] = {
      {other, "ERR HUB_EXPORT_DIGEST_MISMATCH: skill_id=alpha-1 expected sha256 " + other + ", the package hashes " + digest},
      {digest.substr(1), "ERR HUB_EXPORT_DIGEST_INVALID: skill_id=alpha-1 sha256 must be 64 hexadecimal digits"},
      {digest.substr(1) + "g", "ERR HUB_EXPORT_DIGEST_INVALID: skill_id=alpha-1"},
      {ascii_upper(digest), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    // Yields the member "sha256":"...", with its closing comma, which the stub places between
    // source and status.
    item_extra_ = R"("sha256":")" + row.given + R"(",)";
    clear_hub_skill_cache();  // each row reads its own catalogue
    const std::string answer = call("install_hub_skill", {{"skillId", "alpha-1"}});
    if (row.error_prefix.empty()) {
      EXPECT_EQ(answer, "null");
      EXPECT_TRUE(fs::exists(hub_root() / "alpha" / "SKILL.md"));
    } else {
      EXPECT_TRUE(answer.starts_with(row.error_prefix)) << answer;
      EXPECT_FALSE(fs::exists(hub_root() / "alpha"));
      // A refusal can come before .state is created, so its existence is tested before it is
      // listed.
      EXPECT_TRUE(!fs::exists(hub_root() / ".state") || state_dir_names().empty());
    }
  }
}

TEST_F(HubCommandsTest, ReinstallKeepsTheSwitchAndFirstInstallTimeThenDeleteRemovesIt) {
  testing::write_zip(hub_.home.path() / "pkg.zip", {{"SKILL.md", kHubSkillMd}});
  export_body_ = *read_file_bytes(hub_.home.path() / "pkg.zip");
  ASSERT_EQ(call("install_hub_skill", {{"skillId", "alpha-1"}}), "null");
  // Kept from the first record to compare with the record after the reinstall.
  const std::string first_installed = state()["entries"]["alpha"]["installed_at"];
  // Spaces around the name are trimmed. Switching the skill off gives the reinstall a value that
  // differs from the default of true.
  ASSERT_EQ(call("toggle_hub_skill", {{"skillName", " alpha "}, {"enabled", false}}), "null");
  // Capitals are refused, not lowered to match alpha. The ghost call below has a valid name and
  // fails only because no such skill is installed.
  EXPECT_EQ(call("toggle_hub_skill", {{"skillName", "Alpha"}, {"enabled", true}}),
            "ERR INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  EXPECT_EQ(call("toggle_hub_skill", {{"skillName", "ghost"}, {"enabled", true}}), "ERR HUB_SKILL_NOT_FOUND: ghost");

  ASSERT_EQ(call("install_hub_skill", {{"skillId", "alpha-1"}}), "null");
  const json entries = state()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  // A reinstall that wrote a fresh record would show true here.
  EXPECT_EQ(entries["alpha"]["enabled"], false);
  EXPECT_EQ(entries["alpha"]["installed_at"], first_installed);

  ASSERT_EQ(call("delete_hub_skill", {{"skillName", "alpha"}}), "null");
  // Deleting removes the record but leaves the state file, which state() can still read.
  EXPECT_TRUE(state()["entries"].empty());
  EXPECT_FALSE(fs::exists(hub_root() / "alpha"));
}

TEST_F(HubCommandsTest, AFailedRecordPutsTheSetAsideUserSkillBack) {
  // A user skill with the name of the hub skill, so that the install has to move it aside.
  const fs::path user = app() / "skills" / "alpha";
  fs::create_directories(user);
  std::ofstream(user / "SKILL.md") << "---\nname: alpha\ndescription: mine\n---\n";
  testing::write_zip(hub_.home.path() / "pkg.zip", {{"SKILL.md", kHubSkillMd}});
  export_body_ = *read_file_bytes(hub_.home.path() / "pkg.zip");
  // The fixture's harness was created before this skill was written; a new one scans it.
  harness_ = std::make_unique<testing::ProgramHarness>();
  // The state file's rename fails; every other file operation goes on.
  const FileFaultInjector previous = set_file_fault_injector([](FileFault point, const fs::path& path) {
    // The returned number is the error to raise, and 0 lets the operation proceed. Matching the
    // file name keeps the renames that move the user skill aside and back working.
    return point == FileFault::rename && path.filename() == "hub_skills.json" ? EIO : 0;
  });
  const std::string answer = call("install_hub_skill", {{"skillId", "alpha-1"}});
  // Restored before the checks, so that the fault does not affect later file work or other tests.
  set_file_fault_injector(previous);
  // EIO is error 5 on Linux, which gives the number in the expected text.
  EXPECT_EQ(answer, "ERR " + std::string(std::strerror(EIO)) + " (os error 5)");
  // The text still says mine, which shows that the user's own file is back and not the hub's copy.
  EXPECT_EQ(*read_file_text(user / "SKILL.md"), "---\nname: alpha\ndescription: mine\n---\n");
  EXPECT_FALSE(fs::exists(hub_root() / "alpha"));
  EXPECT_TRUE(state_dir_names().empty());
}

TEST_F(HubCommandsTest, DeletingANameThatIsOnlyAUserSkillDeletesTheUserSkill) {
  const fs::path user = app() / "skills" / "mine";
  fs::create_directories(user);
  std::ofstream(user / "SKILL.md") << "---\nname: mine\ndescription: d\n---\n";
  harness_ = std::make_unique<testing::ProgramHarness>();  // its skill service scans the new skill
  ASSERT_EQ(call("delete_hub_skill", {{"skillName", " mine "}}), "null");
  EXPECT_FALSE(fs::exists(user));
  // Removing a user skill must not create hub state as a side effect.
  EXPECT_FALSE(fs::exists(hub_root() / ".state" / "hub_skills.json"));
  const std::string neither = call("delete_hub_skill", {{"skillName", "nobody"}});
  EXPECT_TRUE(neither.starts_with("ERR SKILL_NOT_FOUND")) << neither;
  // A single lower-case letter is refused with the same text, so the name rule asks for more than
  // the permitted characters.
  EXPECT_EQ(call("delete_hub_skill", {{"skillName", "x"}}),
            "ERR INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
}

TEST_F(HubCommandsTest, SharingCommandsAnswerTheirRecords) {
  testing::write_zip(hub_.home.path() / "pkg.zip", {{"x/SKILL.md", kHubSkillMd}});
  const std::string bytes = *read_file_bytes(hub_.home.path() / "pkg.zip");
  // Each field is untidy on purpose: spaces and a slash in the code, a folder in the file name,
  // capitals and a parameter in the content type, and a data: prefix before the base64 text.
  const json request = {{"share_code", " ab/c! "}, {"filename", "dir/My Pkg.zip"},
                        {"content_type", "Application/Zip; x=1"}, {"data_base64", "data:x;base64," + base64_encode(bytes)}};
  const json first = json::parse(call("stage_shared_skill_package", {{"request", request}}));
  const json second = json::parse(call("stage_shared_skill_package", {{"request", request}}));
  // The folder part is dropped and the space becomes a hyphen.
  EXPECT_EQ(first["name"], "My-Pkg.zip");
  EXPECT_EQ(first["size"], bytes.size());
  // The same request staged twice gets two paths, so a later package does not overwrite an earlier
  // one.
  EXPECT_NE(first["path"], second["path"]);
  EXPECT_EQ(*read_file_bytes(first["path"].get<std::string>()), bytes);
  // The share code is trimmed and its slash becomes a hyphen, so it cannot add a folder level to
  // the path.
  EXPECT_TRUE(fs::path(first["path"].get<std::string>()).filename().string().starts_with("ab-c-"));

  // The file is placed in the app's export folder for skills, and its .skill ending is still
  // answered as application/zip.
  const fs::path exported = app() / "exports" / "skills" / "pkg.skill";
  fs::create_directories(exported.parent_path());
  fs::copy_file(hub_.home.path() / "pkg.zip", exported);
  const json shared = json::parse(
      call("prepare_shared_resource_upload_file", {{"request", {{"share_type", " SKILL "}, {"file_path", exported}}}}));
  // nlohmann's json sorts object keys, so comparing the dumps does not depend on the order in
  // which members are written.
  EXPECT_EQ(shared.dump(), json({{"filename", "pkg.skill"}, {"content_type", "application/zip"},
                                 {"file_size", bytes.size()}, {"data_base64", base64_encode(bytes)}})
                               .dump());
}

// The real program with the stub as every region's service domain: install, toggle and
// delete over POST /ipc, with hub_skills.json and the folder following each step.
TEST_F(HubCommandsTest, HubCommandsOverIpcOnTheProgram) {
  using namespace std::chrono_literals;
  testing::write_zip(hub_.home.path() / "pkg.zip", {{"SKILL.md", kHubSkillMd}});
  export_body_ = *read_file_bytes(hub_.home.path() / "pkg.zip");
  testing::TempDir run;
  // The snapshot hands the fixture's home and hub address to the program, so the helpers that read
  // app() see the files it writes.
  auto env = env_snapshot();
  env["XDG_RUNTIME_DIR"] = run.path().string();
  env["HALVET_SHELL_PORT"] = "0";
  env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
  env.erase("HALVET_DEV_SOURCE_DIR");
  // Declared before process, so the buffers outlive the callbacks that write to them.
  testing::ProgramOutput out, err;
  platform::SpawnOptions o;
  o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
  o.env = env;
  o.on_stdout = [&out](std::string_view c) { out.add(c); };
  o.on_stderr = [&err](std::string_view c) { err.add(c); };
  auto process = platform::Process::spawn(o);
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const std::string line = out.get();
  const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
  const int port = std::stoi(line.substr(line.find(prefix) + prefix.size()));
  const std::string token = line.substr(line.find("#token=") + 7, 64);
  testing::LoopbackClient client(port);
  // Returns status and body as a pair, so that one comparison checks both and a failure prints
  // both.
  auto ipc = [&](const std::string& name, const json& body) {
    auto reply = client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
    return std::pair{reply.status, reply.body};
  };

  EXPECT_EQ(ipc("install_hub_skill", {{"skillId", "alpha-1"}}), std::pair(200, std::string("null")));
  EXPECT_TRUE(fs::exists(hub_root() / "alpha" / "SKILL.md"));
  EXPECT_EQ(state()["entries"]["alpha"]["enabled"], true);
  EXPECT_EQ(ipc("toggle_hub_skill", {{"skillName", "alpha"}, {"enabled", false}}), std::pair(200, std::string("null")));
  EXPECT_EQ(state()["entries"]["alpha"]["enabled"], false);
  EXPECT_EQ(ipc("delete_hub_skill", {{"skillName", "alpha"}}), std::pair(200, std::string("null")));
  EXPECT_TRUE(state()["entries"].empty());
  EXPECT_FALSE(fs::exists(hub_root() / "alpha"));

  // The second install reads the cached catalogue; a region switch empties the cache, so
  // the third asks the hub again (every region names the same stub here).
  const auto list_requests = [this] {
    // Counts catalogue requests over the whole test, so the expected values are running totals.
    std::size_t n = 0;
    for (const testing::PeerRequest& r : peer_.requests()) n += r.path == "/hub/skill/list" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(ipc("install_hub_skill", {{"skillId", "alpha-1"}}), std::pair(200, std::string("null")));
  // Still 1 after two installs: the first one fetched the catalogue and the second used the cached
  // copy.
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(ipc("set_auth_env", {{"env", "eu"}}), std::pair(200, std::string("null")));
  EXPECT_EQ(ipc("install_hub_skill", {{"skillId", "alpha-1"}}), std::pair(200, std::string("null")));
  EXPECT_EQ(list_requests(), 2u);

  // The signal goes to the whole process group. The program must then end by itself within 20
  // seconds and return code 0.
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << err.get();
}

}  // namespace
}  // namespace halvet
