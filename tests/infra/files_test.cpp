/*
 * Exercises the file helpers against a real file system: reading, the several ways of writing a
 * file whole, appending, making folders, removing leftover temporaries, narrowing modes and
 * stamping files. Most tests work in a temporary folder and check three things after a call: the
 * content, the mode and the list of names, since a stray name means a temporary was left behind.
 * Failures are provoked with real obstacles, a file size limit in a child process, or an injector
 * that fails a chosen step. The umask, working folder, clock, injector and owner-only root are
 * process-wide, so a test that changes one affects whatever runs in the same process until it is
 * put back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <vector>

#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::slurp;

// Returns a set, so the order in which the folder is read does not matter. Dot files are included,
// which is what makes a leftover temporary show up in the comparisons.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. stat()
// follows links, so for a link this is the mode of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
// but goes on.
void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_atomic(p, bytes)); }

TEST(OsErrorText, StrerrorWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  // An error code from the generic category and one from the system category give the same text
  // for the same errno value.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(ReadFile, BytesTextAndErrors) {
  TempDir dir;
  // The length is given because the literal holds a zero byte; without it the string would end
  // after "a".
  const std::string binary("a\0b\xff", 4);
  put(dir.path() / "bin", binary);
  put(dir.path() / "text", "h\xc3\xa9llo");

  EXPECT_EQ(read_file_bytes(dir.path() / "bin"), binary);
  EXPECT_EQ(read_file_text(dir.path() / "text"), "h\xc3\xa9llo");
  // The byte 0xff cannot occur in UTF-8, so the text reader refuses the same file that the byte
  // reader returned above.
  EXPECT_EQ(read_file_text(dir.path() / "bin").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_bytes(dir.path() / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file_text(dir.path()).error(), "Is a directory (os error 21)");

  // Larger than one read buffer.
  std::string big(200000, 'x');
  // One odd byte deep in the file makes a lost, repeated or swapped buffer visible, which a run of
  // equal bytes could hide.
  big[150000] = 'y';
  put(dir.path() / "big", big);
  EXPECT_EQ(read_file_bytes(dir.path() / "big"), big);
}

TEST(WriteFileAtomic, CreatesAndReplacesContentAndMode) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  ::umask(022);
  ASSERT_TRUE(write_file_atomic(target, "first", 0644));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);

  // The mode comes from the call and not from the file being replaced: 0644 becomes 0600 here.
  ASSERT_TRUE(write_file_atomic(target, "second, longer", 0600));
  EXPECT_EQ(slurp(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0600u);

  // Modes that the umask would strip still come out exactly.
  ASSERT_TRUE(write_file_atomic(target, "", 0666));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(mode_of(target), 0666u);

  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(WriteFileReplace, ReplacesWholeWithoutLeavingTemporaries) {
  TempDir dir;
  const auto target = dir.path() / "manifest.json";
  ASSERT_TRUE(write_file_replace(target, "first"));
  ASSERT_TRUE(write_file_replace(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // No mode was passed, so this is the default of write_file_replace.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"manifest.json"});
  // A missing folder fails and creates nothing.
  EXPECT_EQ(write_file_replace(dir.path() / "missing" / "m.json", "x").error(),
            "No such file or directory (os error 2)");
}

// The file is left in place (the same inode) only when it is a regular file with the
// bytes and the mode the write would give it; anything else is replaced.
TEST(WriteFileReplace, UnlessSameLeavesOnlyAnIdenticalFile) {
  // Uses lstat so that a link reports its own inode and not that of its target. A missing path
  // gives 0.
  const auto inode = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  struct Case {
    const char* name;
    std::string before;
    unsigned before_mode;
    // When set, the target is a symbolic link and the earlier bytes and mode belong to the file
    // behind it.
    bool as_link;
    std::string bytes;
    // Whether the target must still have its old inode after the write.
    bool kept;
  };
  const Case cases[] = {
      {"same bytes and mode", "[]", 0644, false, "[]", true},
      {"same size, other bytes", "[]", 0644, false, "{}", false},
      {"a longer file", "[] ", 0644, false, "[]", false},
      {"a shorter file", "[", 0644, false, "[]", false},
      {"other mode", "[]", 0600, false, "[]", false},
      {"a link to the same bytes", "[]", 0644, true, "[]", false},
      {"empty", "", 0644, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "units.json";
    const auto real = c.as_link ? dir.path() / "real.json" : target;
    ASSERT_TRUE(write_file_replace(real, c.before));
    // Sets the mode separately because write_file_replace has just given the file its default of
    // 0644.
    fs::permissions(real, static_cast<fs::perms>(c.before_mode));
    if (c.as_link) fs::create_symlink(real, target);
    const auto before = inode(target);
    ASSERT_TRUE(write_file_replace_unless_same(target, c.bytes));
    // An equal inode means the file was left alone, a different one that a new file took its
    // place. In the link case the link's own inode must go, and the next check shows that a
    // regular file replaced it.
    EXPECT_EQ(inode(target) == before, c.kept);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), c.bytes);
    EXPECT_EQ(mode_of(target), 0644u);
  }
  // With no file to compare against, the call simply writes one.
  TempDir dir;
  ASSERT_TRUE(write_file_replace_unless_same(dir.path() / "new.json", "x"));
  EXPECT_EQ(slurp(dir.path() / "new.json"), "x");
}

TEST(WriteFileAtomic, RelativePathWritesInWorkingFolder) {
  TempDir dir;
  const auto old_cwd = fs::current_path();
  // The name "plain.txt" has no parent part, so the writer has to fall back to the working folder
  // for its temporary too.
  fs::current_path(dir.path());
  auto written = write_file_atomic("plain.txt", "here");
  // The old working folder is restored before the assertion, because a failed ASSERT returns from
  // the test at once and would leave later tests inside a removed folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(dir.path() / "plain.txt"), "here");
}

TEST(WriteFileAtomic, FailuresKeepOldStateAndLeaveNoTemporary) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  put(dir.path() / "folder" / "inside", "kept");
  put(dir.path() / "plain", "old");

  struct Case {
    fs::path target;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "folder", "Is a directory (os error 21)"},           // rename over a folder
      {dir.path() / "plain" / "child", "Not a directory (os error 20)"},  // parent is a file
      {dir.path() / "nowhere" / "child", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto written = write_file_atomic(c.target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
  // After all three failures the bystanders are checked: old content is intact and neither folder
  // gained a name.
  EXPECT_EQ(slurp(dir.path() / "plain"), "old");
  EXPECT_EQ(slurp(dir.path() / "folder" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder", "plain"}));
  EXPECT_EQ(names_in(dir.path() / "folder"), std::set<std::string>{"inside"});
}

// Runs in a child process: caps the file size so that writing the temporary file fails
// midway, then exits 0 only when the old file and the folder are as before.
[[noreturn]] void write_past_size_limit(const fs::path& target) {
  // By default this signal kills a process that writes past its file size limit. Once it is
  // ignored, write() fails with EFBIG (27) instead and the writer gets to handle the error.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit{};
  // Lowering the hard limit as well cannot be undone by an ordinary process, which is one reason
  // this runs in a child.
  limit.rlim_cur = limit.rlim_max = 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // 8192 bytes against a limit of 1024: the first kilobyte fits and the rest is refused, so the
  // failure comes when the temporary already holds data.
  auto written = write_file_atomic(target, std::string(8192, 'n'));
  const bool ok = !written && written.error() == "File too large (os error 27)" &&
                  slurp(target) == "old content" && names_in(target.parent_path()).size() == 1;
  // This child re-ran the test body with a folder of its own; remove it before leaving.
  std::error_code ec;
  fs::remove_all(target.parent_path(), ec);
  // _Exit runs no destructors, so the temporary folder object in the test body cannot clean up
  // here. The status is the only result the parent sees.
  std::_Exit(ok ? 0 : 1);
}

TEST(WriteFileAtomic, FailedWriteKeepsOldFile) {
  // In this style the child starts the test binary afresh and runs this test again up to the
  // EXPECT_EXIT statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const auto target = dir.path() / "data.bin";
  put(target, "old content");
  EXPECT_EXIT(write_past_size_limit(target), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(target), "old content");
}

TEST(WriteFileAtomicNoReplace, RefusesExistingTarget) {
  TempDir dir;
  const auto target = dir.path() / "lock";
  ASSERT_TRUE(write_file_atomic_no_replace(target, "mine", 0600));
  EXPECT_EQ(slurp(target), "mine");
  EXPECT_EQ(mode_of(target), 0600u);

  // The refusal must leave the first content in place and also clear away its own temporary, as
  // the list of names below shows.
  auto again = write_file_atomic_no_replace(target, "theirs");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(slurp(target), "mine");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"lock"});
}

TEST(AtomicWriteLeftovers, OnlyTheWritersOwnTemporaryNamesGo) {
  TempDir dir;
  // Two name shapes count as leftovers: a dot, the target name and ".tmp-" followed either by
  // exactly twelve lower-case hex digits or by two decimal numbers joined by a dash. The last
  // number here does not fit in 64 bits, so the match cannot depend on parsing it into such a
  // type.
  const std::vector<std::string> leftovers = {".chat.session.json.tmp-0123456789ab", ".x.tmp-ffffffffffff",
                                              ".report.md.tmp-77-5", ".a.b.tmp-1-18446744073709551615000"};
  const std::vector<std::string> kept = {
      "chat.session.json",
      ".chat.session.json.tmp-0123456789a",    // eleven digits
      ".chat.session.json.tmp-0123456789abc",  // thirteen
      ".chat.session.json.tmp-0123456789AB",   // not the writer's lower case
      "chat.session.json.tmp-0123456789ab",    // no leading dot
      "..tmp-0123456789ab",                    // no target name
      ".notes.md.bak-0123456789ab",
      ".report.md.tmp-77-",                    // no time
      ".report.md.tmp--5",                     // no process id
      ".report.md.tmp-77-5x",
  };
  for (const auto& name : leftovers) put(dir.path() / name, "half");
  for (const auto& name : kept) put(dir.path() / name, "keep");
  // The name matches but these are a folder and a link; just regular files are removed.
  fs::create_directory(dir.path() / ".folder.tmp-0123456789ab");
  fs::create_symlink(dir.path() / "chat.session.json", dir.path() / ".link.tmp-0123456789ab");
  fs::create_directory(dir.path() / "sub");
  put(dir.path() / "sub" / ".y.tmp-0123456789ab", "deeper");

  // The result is the number of files removed, so nothing from the kept list was counted either.
  EXPECT_EQ(remove_atomic_write_leftovers(dir.path()), leftovers.size());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({".folder.tmp-0123456789ab", ".link.tmp-0123456789ab", "sub"});
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / ".y.tmp-0123456789ab"));  // subfolders are not walked

  // In a shared folder only the named target's leftovers go.
  put(dir.path() / ".mine.desktop.tmp-0123456789ab", "half");
  put(dir.path() / ".theirs.desktop.tmp-0123456789ab", "half");
  // The second argument is the plain target name, without the leading dot or the ".tmp-" ending.
  EXPECT_EQ(remove_atomic_write_leftovers(dir.path(), "mine.desktop"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / ".theirs.desktop.tmp-0123456789ab"));
  // A folder that does not exist counts as having nothing to remove and is not an error.
  EXPECT_EQ(remove_atomic_write_leftovers(dir.path() / "missing"), 0u);
}

// Below the owner-only root every helper creates files 0600 (from 0644) and folders 0700;
// outside it the modes stay as asked.
TEST(OwnerOnlyRoot, HelpersNarrowModesBelowTheRootOnly) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  // The root is forgotten and the umask given back however the test ends.
  struct Reset {
    ::mode_t mask = ::umask(022);
    ~Reset() {
      set_owner_only_root({});
      ::umask(mask);
    }
  } reset;
  ASSERT_TRUE(create_dir_all(root));
  ASSERT_TRUE(create_dir_all(outside));
  // Passes the root in an untidy spelling, ending in "/./", while the paths below use the plain
  // one. The comparison must treat both as the same folder.
  set_owner_only_root(root / "." / "");
  const auto mode_of = [](const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  for (const fs::path& base : {root, outside}) {
    // The same calls run under both folders, so a difference in mode can come only from the root
    // setting.
    const bool narrowed = base == root;
    ASSERT_TRUE(create_dir_all(base / "a" / "b"));
    ASSERT_TRUE(create_dir_new(base / "a" / "new"));
    ASSERT_TRUE(write_file_atomic(base / "a" / "b" / "chat.json", "{}"));
    ASSERT_TRUE(write_file_replace(base / "a" / "replace.json", "{}"));
    ASSERT_TRUE(write_file_atomic_staged(base / "a" / "result.json", "{}"));
    ASSERT_TRUE(append_line(base / "a" / "index.jsonl", "{}"));
    // Nothing made "out" beforehand: this helper creates the missing parent itself, and that
    // folder's mode is checked along with the others.
    ASSERT_TRUE(write_file_atomically(base / "out" / "report.md", "x"));
    for (const char* folder : {"a", "a/b", "a/new", "out"}) {
      EXPECT_EQ(mode_of(base / folder), narrowed ? 0700u : 0755u) << base / folder;
    }
    for (const char* file : {"a/b/chat.json", "a/replace.json", "a/result.json", "a/index.jsonl", "out/report.md"}) {
      EXPECT_EQ(mode_of(base / file), narrowed ? 0600u : 0644u) << base / file;
    }
    // Only the owner's bits survive below the root, so 0755 becomes 0700 as 0644 becomes 0600. The
    // path "x" was never created; the answer depends on where it lies, not on what is there.
    EXPECT_EQ(file_mode_for(base / "x", 0755), narrowed ? 0700u : 0755u);
  }
  // A sibling whose name only starts like the root's is outside it.
  EXPECT_EQ(file_mode_for(dir.path() / "rootless" / "x", 0644), 0644u);
}

TEST(CreateDirAll, CreatesParentsAndReportsOsErrors) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(create_dir_all(deep));                   // existing folder is fine
  EXPECT_TRUE(create_dir_all(dir.path() / "x" / "y/"));  // trailing separator
  EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));

  put(dir.path() / "file", "f");
  // The error depends on where the file stands in the path. As the last part it occupies the
  // wanted name, which gives "File exists"; as a parent it cannot hold anything, which gives "Not
  // a directory".
  EXPECT_EQ(create_dir_all(dir.path() / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(dir.path() / "file" / "sub" / "deeper").error(), "Not a directory (os error 20)");

  // A link to a folder will do; a link to nothing is something in the way.
  fs::create_directory_symlink(deep, dir.path() / "to-folder");
  EXPECT_TRUE(create_dir_all(dir.path() / "to-folder"));
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_EQ(create_dir_all(dir.path() / "dangling").error(), "File exists (os error 17)");
  // The failed call must not have created the folder the dangling link points to.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Installs a fault injector for the life of the object.
class ScopedFileFaults {
 public:
  // The setter hands back the injector it replaces, which is kept for the destructor.
  explicit ScopedFileFaults(FileFaultInjector injector) : previous_(set_file_fault_injector(std::move(injector))) {}
  ~ScopedFileFaults() { set_file_fault_injector(std::move(previous_)); }

 private:
  // Put back on destruction, so nested objects restore one another in reverse order.
  FileFaultInjector previous_;
};

// Sorted because a folder is read in no particular order and the callers compare against a fixed
// list.
std::vector<std::string> atomically_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The outcome counts pieces of 1200 bytes, rounded up, with at least one: 1200 bytes make one
// piece, 1201 make two and 2401 make three. The flag is set when there is more than one piece, so
// an empty file gives {false, 1}.
TEST(WriteFileAtomically, PiecesCountedPerSize) {
  testing::TempDir dir;
  const struct {
    std::size_t size;
    bool chunked;
    std::uint64_t chunks;
  } cases[] = {{0, false, 1}, {1200, false, 1}, {1201, true, 2}, {2400, true, 2}, {2401, true, 3}};
  for (const auto& c : cases) {
    // The folders "deep" and "er" do not exist on the first round; the write has to create them.
    const fs::path target = dir.path() / "deep" / "er" / ("f" + std::to_string(c.size));
    const std::string bytes(c.size, 'x');
    auto outcome = write_file_atomically(target, bytes);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (AtomicWriteOutcome{c.chunked, c.chunks})) << c.size;
    EXPECT_EQ(testing::slurp(target), bytes);
  }
  // No temporary sibling is left after success.
  EXPECT_EQ(atomically_names_in(dir.path() / "deep" / "er"),
            (std::vector<std::string>{"f0", "f1200", "f1201", "f2400", "f2401"}));
}

TEST(WriteFileAtomically, TempNameFromPidAndClock) {
  EXPECT_EQ(atomically_temp_name("/x/report.md", 77, 5), ".report.md.tmp-77-5");
  // A file name that is not valid UTF-8 is replaced by "output" in the temporary name.
  EXPECT_EQ(atomically_temp_name(fs::path("/x/\xff\xfe"), 1, 0), ".output.tmp-1-0");
  // The time is passed as a 128-bit number. This value is a thousand times the largest 64-bit one
  // and must be printed in full, without wrapping.
  const unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) * 1000;
  EXPECT_EQ(atomically_temp_name("/a/b", 2, big), ".b.tmp-2-18446744073709551615000");

  // The write uses that name: with a fixed clock the renamed file was created under it.
  testing::TempDir dir;
  ScopedFakeClock clock(SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789LL)));
  const fs::path target = dir.path() / "r.txt";
  std::vector<fs::path> seen;
  // The injector is called just before the rename, when the temporary is complete and the target
  // does not exist yet. It serves here as a probe: it lists the folder and returns 0, which lets
  // the step go ahead.
  ScopedFileFaults faults([&](FileFault point, const fs::path&) {
    if (point == FileFault::rename) {
      for (const auto& e : fs::directory_iterator(dir.path())) seen.push_back(e.path().filename());
    }
    return 0;
  });
  ASSERT_TRUE(write_file_atomically(target, "abc"));
  const std::string expected = ".r.txt.tmp-" + std::to_string(::getpid()) + "-1700000000123456789";
  // A single entry proves that the bytes went to the expected temporary and that nothing had
  // appeared under the target's name.
  EXPECT_EQ(seen, std::vector<fs::path>{expected});
  EXPECT_EQ(atomically_names_in(dir.path()), std::vector<std::string>{"r.txt"});
}

TEST(WriteFileAtomically, TakenTempNameOrPlantedLinkIsNeverWrittenThrough) {
  testing::TempDir dir;
  ScopedFakeClock clock(SystemTime(std::chrono::nanoseconds(5)));
  const fs::path target = dir.path() / "t";
  const fs::path outside = dir.path() / "outside";
  put(outside, "keep");
  // The clock is fixed at 5 ns after the epoch, so the first name the writer will try is known and
  // can be occupied in advance.
  const std::string first = ".t.tmp-" + std::to_string(::getpid()) + "-5";
  fs::create_symlink(outside, dir.path() / first);
  // The write still succeeds, so it must have moved on to another name. Opening the planted link
  // would have overwritten the outside file, and renaming it would have turned the target into a
  // link.
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(testing::slurp(target), "new");
  EXPECT_EQ(testing::slurp(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / first));
}

TEST(WriteFileAtomically, FailuresKeepOldTargetAndLeaveNoTemporary) {
  const struct {
    FileFault point;
    // What the injector returns for the chosen step: an errno value makes the step fail with that
    // error, and -1 at the write step yields the short-write message instead of a system error.
    int error;
    const char* text;
  } cases[] = {{FileFault::write, ENOSPC, "No space left on device (os error 28)"},
               {FileFault::write, -1, "failed to write whole buffer"},
               {FileFault::fsync, EIO, "Input/output error (os error 5)"},
               {FileFault::rename, EACCES, "Permission denied (os error 13)"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "t.txt";
    put(target, "old");
    // Fails the one step under test and lets the others run. The object lives for one round, so
    // the next case starts without this fault.
    ScopedFileFaults faults([&](FileFault point, const fs::path&) { return point == c.point ? c.error : 0; });
    // 3000 bytes take more than one piece of 1200, so the failing write belongs to a file written
    // in several pieces.
    auto outcome = write_file_atomically(target, std::string(3000, 'n'));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    EXPECT_EQ(testing::slurp(target), "old");
    EXPECT_EQ(atomically_names_in(dir.path()), std::vector<std::string>{"t.txt"});
  }
}

TEST(WriteFileAtomically, FolderTargetFails) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "d");
  auto outcome = write_file_atomically(dir.path() / "d", "x");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Is a directory (os error 21)");
  EXPECT_EQ(atomically_names_in(dir.path()), std::vector<std::string>{"d"});
}

TEST(AppendLineNoFollow, AppendsOnlyToARegularFile) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  const fs::path regular = dir.path() / "log.jsonl";
  // The file does not exist yet, so the first append creates it, and each call adds its own
  // newline.
  ASSERT_TRUE(append_line_no_follow(regular, "a"));
  ASSERT_TRUE(append_line_no_follow(regular, "b"));
  EXPECT_EQ(slurp(regular), "a\nb\n");

  const fs::path link = dir.path() / "link.jsonl";
  fs::create_symlink(outside, link);
  // The fifo has no reader, and a plain blocking open for writing would wait for one. The call has
  // to return with an error instead.
  const fs::path fifo = dir.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.jsonl";
  fs::create_directory(folder);
  for (const fs::path& target : {link, fifo, folder}) {
    auto appended = append_line_no_follow(target, "x");
    ASSERT_FALSE(appended) << target;
    // The flag says that the failure came while opening, before a byte could be written.
    EXPECT_TRUE(appended.error().at_open);
    EXPECT_FALSE(appended.error().text.empty());
  }
  EXPECT_EQ(slurp(outside), "keep");
  // The following append still follows a link, as its callers expect.
  ASSERT_TRUE(append_line(link, "y"));
  EXPECT_EQ(slurp(outside), "keepy\n");
}

TEST(FileStamp, ChangesWithEveryReplacementAndSizeAndIsAbsentForMissingFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "s.json";
  EXPECT_EQ(file_stamp(file), std::nullopt);
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  const auto first = file_stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 2u);
  EXPECT_EQ(file_stamp(file), first);  // unchanged file, same stamp
  ASSERT_TRUE(write_file_atomic(file, "{}"));  // same bytes, a new file in its place
  const auto replaced = file_stamp(file);
  ASSERT_TRUE(replaced);
  // Size and bytes are equal, so the inode is what tells the new file from the old one.
  EXPECT_NE(replaced->inode, first->inode);
  // Growing in place is the opposite case: the inode stays and the size changes from 2 to 3.
  std::ofstream(file, std::ios::app) << " ";  // grown in place
  EXPECT_EQ(file_stamp(file)->size, 3u);
  EXPECT_EQ(file_stamp(file)->inode, replaced->inode);
}

TEST(FileStamp, SettledOnlyWhenTheLastChangeIsTwoSecondsBeforeTheReading) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  struct Case {
    std::int64_t changed_before_ns;
    bool settled;
  };
  // The limit is strict: a change exactly 2,000,000,000 ns before the reading is not settled, one
  // nanosecond more is. The negative value puts the change after the reading, which is not settled
  // either.
  for (const Case& c : std::vector<Case>{{0, false},
                                         {1'999'999'999, false},
                                         {2'000'000'000, false},
                                         {2'000'000'001, true},
                                         {60'000'000'000, true},
                                         {-5'000'000'000, false}}) {
    SCOPED_TRACE(c.changed_before_ns);
    // Only the change time is filled in, since the verdict must follow from it and the time of the
    // reading.
    FileStamp stamp;
    stamp.changed_ns = at_ns - c.changed_before_ns;
    EXPECT_EQ(file_stamp_settled(stamp, at), c.settled);
  }
}

}  // namespace
}  // namespace halvet
