/*
 * Runs LibreOfficeConverter against a shell script in place of soffice, to check its input checks,
 * error texts, time limit and cancellation. Each test gets its own temp folder, with the script
 * under bin, the converter's root under lo, and whatever evidence the script writes, such as a
 * pid, its profile path or an environment value. The script finds the output folder and the input
 * by position, so the order of the converter's arguments matters here. Several tests end by
 * checking that only the profile is left under the root.
 */
#include "platform/docx_to_pdf.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/files.h"
#include "infra/time.h"
#include "infra/zip_archive.h"
#include "support/stop_after.h"
#include "support/test_support.h"

namespace halvet::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time stamp comes from a value-initialised SystemTime, not the clock, so it does not vary
// between runs. Checks use EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string pdf_test_package(std::vector<std::pair<std::string, std::string>> entries) {
  Result<ZipWriter> zip = ZipWriter::create_in_memory(dos_time_utc(SystemTime{}));
  EXPECT_TRUE(zip);
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip->add_bytes(name, bytes));
  Result<std::string> bytes = zip->finish();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Just enough to pass the converter's input checks, which require word/document.xml; the scripts
// here never parse it.
std::string pdf_test_docx() { return pdf_test_package({{"word/document.xml", "<w:document/>"}}); }

// True once the process the file names is gone or a zombie (an orphan may wait for init
// to reap it); the kill is asynchronous, so it gets a few seconds to land.
bool pdf_child_ended(const fs::path& pid_file) {
  // stol throws on empty text, so the script must have written its pid before this is called.
  const pid_t pid = static_cast<pid_t>(std::stol(halvet::testing::slurp(pid_file)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // The command name in brackets may itself hold spaces or brackets, so the search is for the
    // last one. In "1234 (sleep) Z 1" it is at index 11 and the state at 13.
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A stand-in for soffice: a shell script in the test folder, run with the real arguments.
class DocxToPdfTest : public ::testing::Test {
 protected:
  // Each call replaces the same file, so within a test the last body written is the one that runs.
  fs::path fake_soffice(std::string_view body) {
    const fs::path script = dir_.path() / "bin" / "soffice";
    EXPECT_TRUE(create_dir_all(script.parent_path()));
    EXPECT_TRUE(write_file_replace(script, "#!/bin/sh\n" + std::string(body) + "\n", 0700));
    return script;
  }
  // The root is the same for each call, so converters made one after another in a test share one
  // profile.
  LibreOfficeOptions options(const fs::path& program) {
    LibreOfficeOptions o;
    o.program = program;
    o.root = dir_.path() / "lo";
    return o;
  }
  // Work folders left under the root (the profile is kept on purpose).
  std::vector<std::string> leftovers() const {
    // directory_iterator throws when the folder does not exist, so a root that was never created
    // fails the test instead of passing as empty.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "lo"))
      if (entry.path().filename() != "profile") names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path pid_file() const { return dir_.path() / "pid"; }

  halvet::testing::TempDir dir_;
};

TEST_F(DocxToPdfTest, InputChecksComeFirst) {
  // The program would fail the test if it ran.
  LibreOfficeConverter converter(options(fake_soffice("exit 99")));
  struct Case {
    std::string bytes;
    std::string error_start;
  };
  // A script that ran would end with exit code 99 and give a render error, which the
  // unsupported-format prefixes cannot match.
  const std::vector<Case> cases = {
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12), std::string(kDocxEncryptedError)},
      {"plain text", "unsupported file format: "},
      {"", "unsupported file format: "},
      {pdf_test_package({{"word/other.xml", "<x/>"}}), "unsupported file format: the package has no word/document.xml"},
      {"PK\x03\x04 but broken", "unsupported file format: "},
  };
  for (const Case& c : cases) {
    Result<std::string> pdf = converter.convert(c.bytes, {});
    ASSERT_FALSE(pdf);
    EXPECT_TRUE(pdf.error().starts_with(c.error_start)) << pdf.error();
  }
}

TEST_F(DocxToPdfTest, MissingSofficeIsAnIoError) {
  LibreOfficeOptions o;
  // This folder is never created, so the search finds nothing in it even where LibreOffice is
  // installed.
  o.search_path = (dir_.path() / "empty").string();
  o.root = dir_.path() / "lo";
  LibreOfficeConverter converter(o);
  Result<std::string> pdf = converter.convert(pdf_test_docx(), {});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), kSofficeMissingError);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DocxToPdfTest, ConverterOutcomes) {
  struct Case {
    std::string script;
    // nullopt means the conversion must fail with exactly the text in error.
    std::optional<std::string> pdf;
    std::string error;
  };
  // $7 is --outdir's value, $8 the input; the profile comes as $1.
  const std::vector<Case> cases = {
      {R"(test -f "$8" && test "$2" = --headless && printf '%%PDF-fake' > "$7/input.pdf")", "%PDF-fake", ""},
      {"echo 'first line' >&2; echo 'Error: source file could not be loaded' >&2; exit 3", std::nullopt,
       "render error: exit code 3: Error: source file could not be loaded"},
      {"exit 0", std::nullopt, "render error: LibreOffice wrote no PDF"},
  };
  // The second case shows that only the last stderr line reaches the error, the third that exit
  // code 0 without a PDF is still a failure. All cases share the root, so the later ones run with
  // the profile left by the first.
  for (const Case& c : cases) {
    LibreOfficeConverter converter(options(fake_soffice(c.script)));
    Result<std::string> pdf = converter.convert(pdf_test_docx(), {});
    if (c.pdf) {
      ASSERT_TRUE(pdf) << pdf.error();
      EXPECT_EQ(*pdf, *c.pdf);
    } else {
      ASSERT_FALSE(pdf);
      EXPECT_EQ(pdf.error(), c.error);
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // The profile the first conversion made stays private and is passed to every run.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "lo" / "profile").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DocxToPdfTest, TheProfileIsReusedAndAStaleLockRemoved) {
  const fs::path log = dir_.path() / "args";
  // The script recovers the profile path by cutting the prefix off its first argument. It exits
  // with 7 if a lock is already there, so the second conversion can succeed only if the converter
  // removed the lock first.
  const fs::path program = fake_soffice(
      "profile=${1#-env:UserInstallation=file://}\n"
      "test -e \"$profile/.lock\" && exit 7\n"
      "echo \"$profile\" >> '" + log.string() + "'\n"
      "touch \"$profile/.lock\"\n"
      "printf '%%PDF' > \"$7/input.pdf\"");
  LibreOfficeConverter converter(options(program));
  ASSERT_TRUE(converter.convert(pdf_test_docx(), {}));
  // The fake leaves its lock behind, as a killed LibreOffice does.
  Result<std::string> second = converter.convert(pdf_test_docx(), {});
  ASSERT_TRUE(second) << second.error();
  const std::string profile = (dir_.path() / "lo" / "profile").string();
  EXPECT_EQ(halvet::testing::slurp(log), profile + "\n" + profile + "\n");
}

// Without them LibreOffice's start-up spends most of its time faulting in memory it gave back.
TEST_F(DocxToPdfTest, SofficeRunsWithTheAllocatorKeepingFreedMemory) {
  const fs::path seen = dir_.path() / "tunables";
  LibreOfficeConverter converter(options(fake_soffice("printf '%s' \"$GLIBC_TUNABLES\" > '" + seen.string() +
                                                      "'\nprintf '%%PDF' > \"$7/input.pdf\"")));
  ASSERT_TRUE(converter.convert(pdf_test_docx(), {}));
  const char* own = std::getenv("GLIBC_TUNABLES");  // the user's setting is left alone
  // The expected text depends on the environment the test runs in: an inherited value must reach
  // the script unchanged. Otherwise both thresholds are 4294967296 bytes, which is 4 GiB.
  EXPECT_EQ(halvet::testing::slurp(seen),
            own != nullptr ? std::string(own)
                           : std::string("glibc.malloc.mmap_threshold=4294967296:glibc.malloc.trim_threshold=4294967296"));
}

TEST_F(DocxToPdfTest, TheLimitKillsTheWholeGroup) {
  // The recorded pid is that of the background sleep, not of the shell; the final wait keeps the
  // shell alive until the limit strikes.
  LibreOfficeOptions o = options(fake_soffice("sleep 60 & echo $! > '" + pid_file().string() +
                                              "'; echo 'still loading' >&2; wait"));
  o.timeout = 300ms;
  LibreOfficeConverter converter(o);
  Result<std::string> pdf = converter.convert(pdf_test_docx(), {});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), "render error: timed out after 0.3 s: still loading");
  // Killing the shell alone would leave the sleep running for 60 s, far longer than the 5 s this
  // check allows.
  EXPECT_TRUE(pdf_child_ended(pid_file()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DocxToPdfTest, AStopEndsTheConversionPromptly) {
  // The pid is written to a temporary name and then moved, so once the pid file exists it is
  // complete. exec keeps the shell's pid, so the recorded number is that of the sleep itself.
  LibreOfficeConverter converter(options(fake_soffice("echo $$ > '" + pid_file().string() + ".tmp'; mv '" +
                                                      pid_file().string() + ".tmp' '" + pid_file().string() +
                                                      "'; exec sleep 60")));
  std::stop_source stop;
  // Waiting for the pid file makes the stop arrive while the program is running, not before it has
  // started.
  halvet::testing::StopAfter stopper(stop, [this] {
    while (!fs::exists(pid_file())) std::this_thread::sleep_for(5ms);
  });
  Result<std::string> pdf = converter.convert(pdf_test_docx(), stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), "E_REQUEST_CANCELLED");
  // Measured from the stop request, so a slow start of the script does not count against the
  // second allowed.
  EXPECT_LT(ended - stopper.requested_at(), 1s);
  EXPECT_TRUE(pdf_child_ended(pid_file()));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace halvet::platform
