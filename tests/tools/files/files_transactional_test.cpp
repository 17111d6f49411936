/*
 * Checks writes that are spread over several calls: begin_write opens a temporary file beside the
 * target and hands out an id, appends add content under sequence numbers that start at 1, and
 * finish_write renames the file over the target. Until then the target keeps its old content, and
 * a failed append, checksum or rename leaves the write open. Unfinished writes end by abort, by
 * age, by clearing the runtime or, when their process is gone, by a sweep of the folder. The last
 * part forks writers, kills them at random moments and checks that the target is whole.
 */
#include "tools/files/files_transactional.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/time.h"
#include "tools/files/files_session_fixture.h"
#include "tools/files/files_write.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesTransactional : public testing::FilesSessionTest {
 protected:
  // A result without a write_id gives an empty string. The keys set here overwrite the same keys
  // in extra.
  std::string begin(const std::string& ref, Json extra = Json::object()) {
    extra["action"] = "begin_write";
    extra["path_ref"] = ref;
    const Json r = call_ok(extra);
    return r.value("write_id", "");
  }
  Result<Json> append(const std::string& id, const std::string& content, std::uint64_t sequence) {
    return call(Json{{"action", "append"}, {"write_id", id}, {"content", content}, {"sequence", sequence}});
  }
  // The temporary sibling of `name` in `folder` (the session root when empty), or an empty
  // path when there is none.
  fs::path temp_of(const std::string& name, const fs::path& folder = {}) const {
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, so the answer is an empty path.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? root() : folder, ec)) {
      const std::string file = entry.path().filename().string();
      const auto temp = parse_atomic_temp_name(file);
      // Matching the process id passes over temporary files that another process made for the same
      // name.
      if (temp && temp->target == name && temp->pid == static_cast<long>(::getpid())) return entry.path();
    }
    return {};
  }
};

TEST_F(FilesTransactional, BeginCreatesFolderAndEmptyTempNoTarget) {
  const Json r = call_ok(Json{{"action", "begin_write"},
                              {"path_ref", "@session/out/new/page.html"},
                              {"content_type", "  Text/HTML "},
                              {"input_artifact_refs", Json::array({"tr_a"})}});
  const std::string id = r["write_id"];
  EXPECT_EQ(r["next_sequence"], 1);
  EXPECT_EQ(r["chunk_target_bytes"], 4096);
  EXPECT_EQ(r["recommended_append_max_bytes"], 8192);
  EXPECT_EQ(r["chunk_max_bytes"], 16384);
  EXPECT_EQ(r["append_payload_max_bytes"], 32768);
  EXPECT_EQ(r["atomic_finalize"], true);
  EXPECT_EQ(r["committed"], false);
  // Blanks are trimmed and letters lowered; a content type of blanks only, as further down,
  // becomes null.
  EXPECT_EQ(r["content_type"], "text/html");
  EXPECT_EQ(r["target_display_name"], "page.html");
  EXPECT_EQ(r["input_artifact_refs"], Json::array({"tr_a"}));
  EXPECT_EQ(r["result_summary"]["input_artifact_refs"], Json::array({"tr_a"}));
  // The temporary sibling has the atomic writers' name, so the start-up walk finds it.
  const fs::path temp = temp_of("page.html", root() / "out" / "new");
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp, rt_.pending_writes.at(id).temp_path);
  EXPECT_EQ(fs::file_size(temp), 0u);
  EXPECT_FALSE(fs::exists(root() / "out" / "new" / "page.html"));

  // The target does not exist yet, so the refusal rests on the write that is still open in the
  // runtime.
  EXPECT_TRUE(call_err(Json{{"action", "begin_write"}, {"path_ref", "@session/out/new/page.html"}})
                  .starts_with("FILES_WRITE_ALREADY_OPEN: a transactional write is already open for "));
  const Json blank = call_ok(Json{{"action", "begin_write"}, {"path_ref", "@session/b.txt"}, {"content_type", "  "}});
  EXPECT_TRUE(blank["content_type"].is_null());
  EXPECT_FALSE(blank.contains("result_summary"));
}

TEST_F(FilesTransactional, SequenceGapsRepeatsAndSizes) {
  const std::string id = begin("@session/t.txt");
  // ASSERT_FALSE leaves only this lambda, and keeps error() from being read on a success.
  auto expect_error = [&](const Result<Json>& r, const std::string& text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  };
  expect_error(append(id, "a", 0), "FILES_WRITE_SEQUENCE_MISMATCH: expected 1, got 0");
  expect_error(append(id, "a", 2), "FILES_WRITE_SEQUENCE_MISMATCH: expected 1, got 2");
  // Chunks hold at most 16,384 bytes: 16,385 bytes need two, 32,768 fill exactly two, and an empty
  // append still counts as one and uses up a sequence number.
  const struct {
    std::size_t bytes;
    std::uint64_t chunks;
  } sizes[] = {{0, 1}, {16385, 2}, {32768, 2}, {1, 1}};
  std::string expected;
  std::uint64_t sequence = 1;
  for (const auto& s : sizes) {
    // Each append gets a letter of its own, so content out of order would show in the comparison
    // with expected.
    const std::string content(s.bytes, static_cast<char>('a' + sequence));
    auto r = append(id, content, sequence);
    ASSERT_TRUE(r) << r.error();
    expected += content;
    EXPECT_EQ((*r)["bytes_appended"], s.bytes);
    EXPECT_EQ((*r)["chunks_appended"], s.chunks);
    EXPECT_EQ((*r)["bytes_written"], expected.size());
    EXPECT_EQ((*r)["next_sequence"], ++sequence);
  }
  // Four appends were accepted, so 5 is next; sending number 2 again is refused and not taken as a
  // repeat to ignore.
  expect_error(append(id, "again", 2), "FILES_WRITE_SEQUENCE_MISMATCH: expected 5, got 2");
  // One byte over the cap. The message still names sequence 5, because a refused append does not
  // use up its number.
  expect_error(append(id, std::string(32769, 'z'), 5),
               "FILES_WRITE_APPEND_TOO_LARGE: append payload is 32769 bytes; append_payload_max_bytes=32768 is the "
               "hard cap. Retry by splitting the generated content into smaller append calls below "
               "recommended_append_max_bytes=8192 and call files.append again with the same write_id '" +
                   id + "' and sequence=5.");
  // Bytes, not characters: 11,000 three-byte characters are 33,000 bytes.
  std::string wide;
  for (int i = 0; i < 11000; ++i) wide += "\xe2\x82\xac";
  EXPECT_TRUE(append(id, wide, 5).error().starts_with("FILES_WRITE_APPEND_TOO_LARGE: append payload is 33000 bytes"));
  // The size check comes before the id is looked up.
  EXPECT_TRUE(append("fw_1_0123456789abcdef", std::string(40000, 'z'), 1)
                  .error()
                  .starts_with("FILES_WRITE_APPEND_TOO_LARGE: append payload is 40000 bytes"));
  EXPECT_EQ(testing::slurp(temp_of("t.txt")), expected);

  // Finish: the target appears only now, and hashes to the result's sha256.
  EXPECT_FALSE(fs::exists(root() / "t.txt"));
  const Json done = call_ok(Json{{"action", "finish_write"}, {"write_id", id}});
  EXPECT_EQ(done["sha256"], sha256_hex(expected));
  EXPECT_EQ(done["bytes_written"], expected.size());
  // 1 + 2 + 2 + 1 chunks from the four sizes above.
  EXPECT_EQ(done["chunks_written"], 6);
  EXPECT_EQ(testing::slurp(root() / "t.txt"), expected);
  EXPECT_FALSE(fs::exists(temp_of("t.txt")));
  EXPECT_EQ(call_err(Json{{"action", "finish_write"}, {"write_id", id}}), "FILES_WRITE_UNKNOWN_ID: no active write_id '" + id + "'");
}

TEST_F(FilesTransactional, ChecksumsCaseAndBlanksAndMismatchKeepsTheWriteOpen) {
  put("t.txt", "old");
  const std::string id = begin("@session/t.txt");
  ASSERT_TRUE(append(id, "hello", 1));
  const std::string digest = sha256_hex("hello");
  const std::string wrong(64, '0');
  // The padding is gone from the message, so the digest was trimmed before it was compared and
  // reported.
  EXPECT_EQ(call_err(Json{{"action", "finish_write"}, {"write_id", id}, {"expected_sha256", " " + wrong + " "}}),
            "FILES_WRITE_CHECKSUM_MISMATCH: expected " + wrong + ", got " + digest);
  EXPECT_EQ(testing::slurp(root() / "t.txt"), "old");
  EXPECT_TRUE(fs::exists(temp_of("t.txt")));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same id works after the mismatch. Blanks around id and digest are dropped, upper-case hex
  // compares equal, and the result reports lower case.
  const Json done =
      call_ok(Json{{"action", "finish_write"}, {"write_id", " " + id + "\t"}, {"expected_sha256", "  " + upper + " "}});
  EXPECT_EQ(done["sha256"], digest);
  EXPECT_EQ(testing::slurp(root() / "t.txt"), "hello");
}

TEST_F(FilesTransactional, FailedRenameOrAppendLeavesTargetAndWrite) {
  put("t.txt", "old");
  const std::string id = begin("@session/t.txt");
  ASSERT_TRUE(append(id, "abc", 1));
  // The injector returns the error number to fail with, or 0 to let the step go on.
  auto previous = set_file_fault_injector([](FileFault point, const fs::path&) {
    return point == FileFault::write ? ENOSPC : 0;
  });
  EXPECT_EQ(append(id, std::string(20000, 'q'), 2).error(), "No space left on device (os error 28)");
  // Replaces the first injector, so writes work again and only the rename fails. Its return value
  // is dropped, because previous already holds the injector to put back.
  set_file_fault_injector([](FileFault point, const fs::path&) { return point == FileFault::rename ? EXDEV : 0; });
  EXPECT_EQ(call_err(Json{{"action", "finish_write"}, {"write_id", id}}),
            "Invalid cross-device link (os error 18)");
  set_file_fault_injector(std::move(previous));
  EXPECT_EQ(testing::slurp(root() / "t.txt"), "old");
  // The failed append of 20,000 bytes left nothing behind and did not use up number 2, which the
  // next append sends again.
  EXPECT_EQ(testing::slurp(temp_of("t.txt")), "abc");
  ASSERT_TRUE(append(id, "d", 2));
  call_ok(Json{{"action", "finish_write"}, {"write_id", id}});
  EXPECT_EQ(testing::slurp(root() / "t.txt"), "abcd");
}

TEST_F(FilesTransactional, WriteIdTexts) {
  const std::string long_id(200, 'w');
  // The trimmed id may be empty, ill-formed, like an artifact id or merely unknown, and each has
  // its own error. Long ids are quoted by their first 80 characters and "...": "tr_req-" has 7, so
  // 73 of the 100 x follow.
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"  ", "FILES_WRITE_ID_REQUIRED: write_id is required"},
      {"fw 1", "FILES_WRITE_ID_INVALID: write_id 'fw 1' is not a valid transactional write id"},
      {std::string(129, 'a'), "FILES_WRITE_ID_INVALID: write_id '" + std::string(80, 'a') + "...' is not a valid transactional write id"},
      {long_id + "!", "FILES_WRITE_ID_INVALID: write_id '" + std::string(80, 'w') + "...' is not a valid transactional write id"},
      {"toolu_01", "FILES_WRITE_ID_IS_ARTIFACT_REF: 'toolu_01' looks like a tool artifact/ref id, not an active "
                   "transactional write_id. Use the fw_... write_id returned by files begin_write."},
      {"tr_req-" + std::string(100, 'x'), "FILES_WRITE_ID_IS_ARTIFACT_REF: 'tr_req-" + std::string(73, 'x') +
                                              "...' looks like a tool artifact/ref id, not an active transactional "
                                              "write_id. Use the fw_... write_id returned by files begin_write."},
      {"call_toolu_9", "FILES_WRITE_ID_IS_ARTIFACT_REF: 'call_toolu_9' looks like a tool artifact/ref id, not an "
                       "active transactional write_id. Use the fw_... write_id returned by files begin_write."},
      {" fw_1_abc ", "FILES_WRITE_UNKNOWN_ID: no active write_id 'fw_1_abc'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_err(Json{{"action", "abort_write"}, {"write_id", c.id}}), c.error) << c.id;
    EXPECT_EQ(append(c.id, "x", 1).error(), c.error) << c.id;
  }
  // A write_id that is present but null still selects the transactional append, so it fails on the
  // type and does not fall back to a plain append at path_ref.
  EXPECT_EQ(call_err(Json{{"action", "append"}, {"path_ref", "@session/a"}, {"content", "x"}, {"write_id", nullptr}}),
            "Invalid files transactional append arguments: invalid type: null, expected a string");
  EXPECT_EQ(call_err(Json{{"action", "begin_write"}, {"path_ref", "@session/a"}, {"lineage_confidence", 3}}),
            "Invalid files begin_write arguments: invalid type: integer `3`, expected a string");
  EXPECT_EQ(call_err(Json{{"action", "finish_write"}}), "Invalid files finish_write arguments: missing field `write_id`");
  EXPECT_EQ(call_err(Json{{"action", "abort_write"}, {"write_id", 1}}),
            "Invalid files abort_write arguments: invalid type: integer `1`, expected a string");
  // Without write_id an append is a plain append.
  call_ok(Json{{"action", "append"}, {"path_ref", "@session/plain.txt"}, {"content", "x"}, {"sequence", 9}});
  EXPECT_EQ(testing::slurp(root() / "plain.txt"), "x");
}

TEST_F(FilesTransactional, AbortReportsCountersEvenWithoutTempFile) {
  const std::string id = begin("@session/a.txt");
  ASSERT_TRUE(append(id, "12345", 1));
  // With the file gone, the counts can come only from the runtime's record of the write.
  fs::remove(temp_of("a.txt"));
  const Json r = call_ok(Json{{"action", "abort_write"}, {"write_id", id}});
  EXPECT_EQ(r, (Json{{"success", true},
                     {"aborted", true},
                     {"transactional", true},
                     {"committed", false},
                     {"write_id", id},
                     {"target_ref", "@session/a.txt"},
                     {"target_display_name", "a.txt"},
                     {"bytes_discarded", 5},
                     {"chunks_discarded", 1}}));
  // The target is free again.
  begin("@session/a.txt");
}

TEST_F(FilesTransactional, ExpiryAtThirtyMinutesByTheClock) {
  // The clock stands still, so opened is exactly the time at which begin ran.
  ScopedFakeClock clock(SystemTime(std::chrono::hours(500000)));
  const std::string id = begin("@session/e.txt");
  const std::uint64_t opened = now_epoch_ms_clamped();
  // One millisecond short of 1,800,000 the write stays; at the limit itself it goes, and its file
  // with it.
  expire_stale_writes(rt_, opened + 1'799'999);
  EXPECT_EQ(rt_.pending_writes.size(), 1u);
  expire_stale_writes(rt_, opened + 1'800'000);
  EXPECT_TRUE(rt_.pending_writes.empty());
  EXPECT_FALSE(fs::exists(temp_of("e.txt")));
  // A clock behind the opening counts as age 0.
  begin("@session/f.txt");
  // An unsigned 0 - opened would wrap to a huge age and expire a fresh write.
  expire_stale_writes(rt_, 0);
  EXPECT_EQ(rt_.pending_writes.size(), 1u);
}

TEST_F(FilesTransactional, RequestEndClearAndSweep) {
  begin("@session/a.txt");
  begin("@session/sub/b.txt");
  EXPECT_EQ(clear_pending_writes(rt_), 2u);
  EXPECT_TRUE(rt_.pending_writes.empty());
  EXPECT_TRUE(temp_of("a.txt").empty());
  EXPECT_TRUE(temp_of("b.txt", root() / "sub").empty());
  EXPECT_EQ(clear_pending_writes(rt_), 0u);

  // No system hands out this process id; pid 1 always runs.
  const std::string gone = ".tmp-2147483647-5";
  const std::string own = ".tmp-" + std::to_string(::getpid()) + "-5";
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".x.txt" + gone, true},                          // a writer that is gone
      {"deep/er/down/.y.md" + gone, true},              // at any depth
      {".x.txt.fw_1_" + hex + ".tmp", true},            // the files tool's name of earlier versions
      {".old.md.tmp-00112233aabb", true},               // the atomic writers' name of earlier versions
      {".mine.txt" + own, false},                       // this process writes it now
      {".init.txt.tmp-1-5", false},                     // its process still runs
      {".x.txt.fw_1_0123456789ABCDEF.tmp", false},      // upper-case digits
      {"x.txt" + gone, false},                          // no leading dot
      {".x.txt" + gone + ".bak", false},
      {".x.txt.fw__" + hex + ".tmp", false},
      {"." + gone, false},                              // no target name
  };
  for (const Case& c : cases) put(c.path);
  fs::create_directories(root() / (".dir" + gone));  // a folder is never removed
  const fs::path outside = put(dir_.path() / "outside" / (".o" + gone));
  // The link leads to a matching file elsewhere; that file must survive, as the sweep may not
  // follow links to folders.
  fs::create_directory_symlink(outside.parent_path(), root() / "link");
  // The four cases marked true. A minimum age of 0 lets files made a moment ago go as well.
  EXPECT_EQ(sweep_transactional_temp_files(root(), 0), 4u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root() / c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(root() / (".dir" + gone)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(sweep_transactional_temp_files(root() / "missing", 0), 0u);

  // With a minimum age only old enough files go.
  put(".n" + gone);
  // The minimum is an hour in milliseconds, and the file was made just now.
  EXPECT_EQ(sweep_transactional_temp_files(root(), 3'600'000), 0u);
  EXPECT_TRUE(fs::exists(root() / (".n" + gone)));
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// Large enough that a kill can land in the middle of writing; 4 MiB make 128 appends of 32,768
// bytes.
constexpr std::size_t kCrashContentBytes = 4 * 1024 * 1024;

// Content number n: a 16-byte header with n, then one repeated letter.
std::string crash_content(std::uint64_t n) {
  char header[17];
  std::snprintf(header, sizeof header, "%015llu\n", static_cast<unsigned long long>(n));
  // For n = 1000 the letter is 'M', since 1000 % 26 is 12.
  std::string s(kCrashContentBytes, static_cast<char>('A' + n % 26));
  // Replaces 16 bytes by 16, without the terminator, so the length stays the same.
  s.replace(0, 16, header, 16);
  return s;
}

// Writes numbered contents to one target for ever, alternating a plain write and a
// transactional one; never returns.
[[noreturn]] void crash_writer(const fs::path& folder, std::uint64_t first) {
  LiveSessionRuntime rt;
  rt.folder = folder;
  for (std::uint64_t n = first;; ++n) {
    const std::string content = crash_content(n);
    if (n % 2 == 0) {
      // The exit codes 3 to 6 tell the parent which step failed. _exit ends the forked child
      // without running the exit handlers it inherited from the test process.
      if (!files_write_action(rt, folder / "target.bin", content, std::nullopt)) _exit(3);
      continue;
    }
    auto begun = begin_write(rt, Json{{"path_ref", "@session/target.bin"}});
    if (!begun) _exit(4);
    const std::string id = (*begun)["write_id"];
    std::uint64_t sequence = 1;
    for (std::size_t at = 0; at < content.size(); at += 32768, ++sequence) {
      if (!append_transactional(rt, Json{{"write_id", id}, {"content", content.substr(at, 32768)}, {"sequence", sequence}})) {
        _exit(5);
      }
    }
    if (!finish_write(rt, Json{{"write_id", id}})) _exit(6);
  }
}

TEST(FilesCrash, KilledWritersLeaveOneWholeContent) {
  testing::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  // Kill moments spread over twice the time the first writer needed for its first
  // whole content, so that they fall before, during and after commits on any machine.
  const auto first_start = std::chrono::steady_clock::now();
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  // The child never returns from here, so it cannot run the test's own code. The even start number
  // makes the first commit a plain write, and that is what gets timed.
  if (first == 0) crash_writer(folder, 999'000'000);
  while (!fs::exists(folder / "target.bin") &&
         std::chrono::steady_clock::now() - first_start < std::chrono::seconds(60)) {
    ::usleep(1000);
  }
  const auto first_commit_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first_start).count();
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(fs::exists(folder / "target.bin")) << "the writer committed nothing in a minute";
  fs::remove(folder / "target.bin");
  std::mt19937 random(12345);
  // If the first commit took 10 ms, kills fall between 0 and 20 ms. The fixed seed repeats the
  // same random numbers, but the range follows the machine.
  std::uniform_int_distribution<long> delay_us(0, 2 * first_commit_us);
  int whole = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) crash_writer(folder, static_cast<std::uint64_t>(round) * 1000);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping comes before the sweep: a dead child that was not waited for still holds its process
    // id, and the sweep spares files whose process exists.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit " << WEXITSTATUS(status);
    // Temp files of the killed writer: the transactional ones go with the sweep, as at
    // request end; the plain write's are removed here.
    sweep_transactional_temp_files(folder, 0);
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(".target.bin.tmp-")) fs::remove(e.path());
    }
    const fs::path target = folder / "target.bin";
    // The kill came before any commit. Once there is a target it stays for the later rounds, which
    // may find it unchanged and check it again.
    if (!fs::exists(target)) continue;
    const std::string bytes = testing::slurp(target);
    ASSERT_EQ(bytes.size(), kCrashContentBytes) << "round " << round;
    const std::uint64_t n = std::stoull(bytes.substr(0, 15));
    // The number in the header is enough to rebuild all 4 MiB, so a mix of two contents would
    // show.
    ASSERT_EQ(bytes, crash_content(n)) << "round " << round;
    ++whole;
  }
  // Without this, the case would pass even if no round ever saw a target.
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace halvet
